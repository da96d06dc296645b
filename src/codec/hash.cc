#include "codec/hash.h"

#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
// The library's XXH3 entry points that pick the widest vector unit this CPU has at run time
// (about twice the default build's speed on AVX2): same hashes, faster checks.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <array>
#include <new>

namespace tarnwick {
namespace {

// The two hexadecimal digits of every byte value, so that formatting costs one lookup per byte.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t value = 0; value < 256; ++value) pairs[value] = {kDigits[value >> 4], kDigits[value & 15]};
  return pairs;
}();

void write_hex(std::uint64_t value, char* out) {
  for (int byte = 7; byte >= 0; --byte) {
    const auto& pair = kHexPairs[(value >> (8 * byte)) & 0xff];
    *out++ = pair[0];
    *out++ = pair[1];
  }
}

}  // namespace

struct Hasher::State {
  struct Free {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, Free> xxh{XXH3_createState()};
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  if (!state_->xxh) throw std::bad_alloc();
  XXH3_128bits_reset(state_->xxh.get());
}
Hasher::~Hasher() = default;

void Hasher::update(ByteView bytes) { XXH3_128bits_update(state_->xxh.get(), bytes.data(), bytes.size()); }

std::string Hasher::hex() const {
  const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh.get());
  return hash128_hex(hash.high64, hash.low64);
}

bool is_hash_hex(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hash128_hex(std::uint64_t high, std::uint64_t low) {
  std::string text(32, '\0');
  write_hex(high, text.data());
  write_hex(low, text.data() + 16);
  return text;
}

std::string hash_hex(ByteView bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return hash128_hex(hash.high64, hash.low64);
}

}  // namespace tarnwick
