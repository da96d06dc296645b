// Helpers shared by the fuzz targets: the input as bytes and text, and a check that stops the
// run (so libFuzzer keeps the input) when a property of a parser does not hold.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "runtime/bytes.h"

namespace tarnwick::fuzz {

inline ByteView input_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// The dtype names the cast target chooses among: every float a tensor may be stored or restored
// as, and some it never is.
inline constexpr std::array<std::string_view, 9> kDTypes = {
    "float32", "float16", "bfloat16", "float64", "float8_e4m3fn", "float8_e5m2", "uint8", "int64", "complex64"};

// Takes values off the front of the input; an exhausted input gives zeros. (The targets also
// build without clang, so libFuzzer's own data provider is not used.)
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  template <class T>
    requires std::is_trivially_copyable_v<T>
  T take() {
    T value{};
    const std::size_t count = std::min(sizeof value, rest_.size());
    std::memcpy(&value, rest_.data(), count);
    rest_ = rest_.subspan(count);
    return value;
  }
  // One of the `count` choices 0 .. count - 1.
  std::size_t choose(std::size_t count) { return take<std::uint8_t>() % count; }
  ByteView remaining() const { return {reinterpret_cast<const std::byte*>(rest_.data()), rest_.size()}; }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace tarnwick::fuzz
