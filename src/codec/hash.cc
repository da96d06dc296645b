#include "codec/hash.h"

#include <xxhash.h>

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

std::string hash128_hex(std::uint64_t high, std::uint64_t low) {
  std::string text(32, '\0');
  write_hex(high, text.data());
  write_hex(low, text.data() + 16);
  return text;
}

// The library's state, which it allocates itself (its layout is not part of the stable API).
struct StreamingHash::State {
  XXH3_state_t* xxh = nullptr;
  ~State() { XXH3_freeState(xxh); }
};

StreamingHash::StreamingHash() : state_(std::make_unique<State>()) {
  state_->xxh = XXH3_createState();
  if (state_->xxh == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_->xxh);
}

StreamingHash::~StreamingHash() = default;

void StreamingHash::update(ByteView bytes) { XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size()); }

std::string StreamingHash::hex() const {
  const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh);
  return hash128_hex(hash.high64, hash.low64);
}

std::string hash_hex(ByteView bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return hash128_hex(hash.high64, hash.low64);
}

}  // namespace tarnwick
