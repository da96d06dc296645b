// The bounded zstd decoder on arbitrary stored bytes. The first four bytes are the most bytes
// the caller accepts (at most 1 MiB); the rest is the stored data. The three decoding entry
// points must agree, stay within the bound and never crash.
#include <algorithm>
#include <cstring>

#include "codec/compression.h"
#include "codec/hash.h"
#include "fuzz_input.h"

using namespace tarnwick;

namespace {
constexpr std::uint64_t kLargestBound = std::uint64_t{1} << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t bound_bits = 0;
  std::memcpy(&bound_bits, data, 4);
  const std::uint64_t bound = bound_bits % (kLargestBound + 1);
  const ByteView stored = fuzz::input_bytes(data + 4, size - 4);
  const CompressionAlgo zstd = CompressionAlgo::zstd(3);

  Result<Bytes> decoded = decompress(stored, zstd, bound);
  if (decoded) fuzz::require(decoded->size() <= bound, "decompress stays within its bound");

  Result<HashedBytes> hashed = decompress_hashed(stored, zstd, bound);
  fuzz::require(hashed.has_value() == decoded.has_value(), "decompress_hashed fails exactly when decompress does");
  if (hashed) {
    fuzz::require(hashed->bytes == *decoded, "decompress_hashed decodes what decompress does");
    fuzz::require(hashed->hash == hash_hex(hashed->bytes), "decompress_hashed hashes what it decodes");
  }

  Bytes out(bound);
  Hasher hasher;
  Result<std::size_t> written = decompress_into(stored, zstd, out, &hasher);
  fuzz::require(written.has_value() == decoded.has_value(), "decompress_into fails exactly when decompress does");
  if (written) {
    fuzz::require(*written == decoded->size(), "decompress_into decodes as many bytes as decompress");
    fuzz::require(std::equal(decoded->begin(), decoded->end(), out.begin()), "decompress_into decodes the same bytes");
    fuzz::require(hasher.hex() == hash_hex(*decoded), "decompress_into hashes what it decodes");
  }
  return 0;
}
