#include "codec/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codec/hash.h"
#include "codec/random_bytes.h"
#include "codec/streamed_zstd.h"
#include "runtime/pool.h"

// Records the largest single request made through operator new, so that a test can show that
// decoding a hostile frame never asked for the memory the frame claims to need.
namespace {
std::atomic<std::size_t> largest_request{0};
}  // namespace

void* operator new(std::size_t size) {
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (size > seen && !largest_request.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

// Under AddressSanitizer, let a failed allocation reach the code under test as std::bad_alloc
// instead of stopping the process, as it would without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace tarnwick {
namespace {

using testing::random_bytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr auto kZstd3 = CompressionAlgo{CompressionAlgo::Kind::Zstd, 3};
constexpr auto kNone = CompressionAlgo{CompressionAlgo::Kind::None, 0};

// Half random, half repeated text: compressible, but not trivially.
Bytes mixed_bytes(std::size_t length, std::uint64_t seed = 1) {
  Bytes bytes = random_bytes(length, seed);
  constexpr std::string_view kText = "weights of layer 12, attention head 3; ";
  for (std::size_t i = 0; i < length; i += 2) bytes[i] = static_cast<std::byte>(kText[(i / 2) % kText.size()]);
  return bytes;
}

struct FrameInfo {
  std::size_t stored_size;
  unsigned long long content_size;
};

std::vector<FrameInfo> frames_of(ByteView stored) {
  std::vector<FrameInfo> frames;
  while (!stored.empty()) {
    const std::size_t size = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (ZSTD_isError(size)) ADD_FAILURE() << ZSTD_getErrorName(size);
    if (ZSTD_isError(size)) break;
    frames.push_back({size, ZSTD_getFrameContentSize(stored.data(), stored.size())});
    stored = stored.subspan(size);
  }
  return frames;
}

Bytes zstd_frame(ByteView raw, int level = 3) {
  Bytes frame(ZSTD_compressBound(raw.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), level));
  return frame;
}

// What compress must produce: the one-shot frame of every 4 MiB chunk, in order.
Bytes one_shot_frames(ByteView raw, int level) {
  Bytes all;
  std::size_t offset = 0;
  do {
    const std::size_t chunk = std::min(kFrameRawBytes, raw.size() - offset);
    const Bytes frame = zstd_frame(raw.subspan(offset, chunk), level);
    all.insert(all.end(), frame.begin(), frame.end());
    offset += chunk;
  } while (offset < raw.size());
  return all;
}

// A frame written by the streaming compressor with the content size left out of its header.
Bytes zstd_frame_without_size(ByteView raw) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_inBuffer input{raw.data(), raw.size(), 0};
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  while (ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(ctx);
  frame.resize(output.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return frame;
}

// A frame header that claims `declared` content bytes, followed by one raw block of `payload`
// bytes: zstd can measure and parse it, whatever it claims.
Bytes frame_claiming(std::uint64_t declared, std::size_t payload = 4) {
  Bytes frame;
  auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) frame.push_back(static_cast<std::byte>(value >> (8 * i)));
  };
  put(ZSTD_MAGICNUMBER, 4);
  put(0xE0, 1);  // 8-byte content size, single segment, no checksum, no dictionary
  put(declared, 8);
  put(1 | (payload << 3), 3);  // last block, raw, `payload` bytes
  for (std::size_t i = 0; i < payload; ++i) put(0xAB, 1);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), declared);
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  return frame;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes all;
  for (ByteView part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Lengths around the 4 MiB frame size; each chunk becomes its own frame.
class FrameLengthTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameLengthTest, CutsFourMiBFramesThatEachRecordTheirSize) {
  const Bytes raw = mixed_bytes(GetParam());
  auto stored = compress(raw, kZstd3);
  ASSERT_TRUE(stored);
  const auto frames = frames_of(*stored);
  const std::size_t expected_frames = raw.empty() ? 1 : (raw.size() + kFrameRawBytes - 1) / kFrameRawBytes;
  ASSERT_EQ(frames.size(), expected_frames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].content_size, std::min(kFrameRawBytes, raw.size() - i * kFrameRawBytes));
  }
  EXPECT_EQ(*stored, one_shot_frames(raw, 3));
  auto restored = decompress(*stored, kZstd3);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, raw);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameLengthTest,
                         ::testing::Values(0, 1, 1000, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 9 * kMiB + 123),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

TEST(CompressTest, FramesOfVeryDifferentSizesAreMovedTogetherInOrder) {
  // Chunks 0, 5 and 10 are incompressible and the others all zeros, so frames finish at
  // different times and most land far below their worst-case slots.
  Bytes raw = random_bytes(11 * kFrameRawBytes + 999, 5);
  for (std::size_t chunk = 1; chunk < 10; ++chunk) {
    if (chunk != 5) std::fill_n(raw.begin() + chunk * kFrameRawBytes, kFrameRawBytes, std::byte{0});
  }
  auto stored = compress(raw, kZstd3);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, one_shot_frames(raw, 3));
  auto restored = decompress(*stored, kZstd3, raw.size());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, raw);
}

class LevelTest : public ::testing::TestWithParam<int> {};

TEST_P(LevelTest, UsesTheLevelAndRoundTrips) {
  const Bytes raw = mixed_bytes(5 * kMiB + 7, 9);
  auto stored = compress(raw, CompressionAlgo::zstd(GetParam()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, one_shot_frames(raw, GetParam()));
  auto restored = decompress(*stored, CompressionAlgo::zstd(GetParam()));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, raw);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTest, ::testing::Values(-5, 0, 1, 3, 9), [](const auto& info) {
  return (info.param < 0 ? "minus" : "") + std::to_string(std::abs(info.param));
});

TEST(CompressNoneTest, StoresAndReturnsACopy) {
  const Bytes raw = mixed_bytes(1000);
  auto stored = compress(raw, kNone);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, raw);
  auto restored = decompress(*stored, kNone);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, raw);
}

TEST(DecompressTest, EmptyInputGivesEmptyOutputForEitherAlgorithm) {
  for (const auto& algo : {kNone, kZstd3}) {
    auto restored = decompress(ByteView{}, algo);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->empty());
  }
}

// Stored bytes made elsewhere: any sequence of zstd frames decodes to the concatenation.
struct ForeignCase {
  std::string name;
  std::vector<std::size_t> frame_lengths;
  // Which frames leave their content size out (decoded by the streaming path).
  std::vector<bool> without_size;
};

class ForeignFramesTest : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignFramesTest, DecodesToTheConcatenation) {
  const auto& c = GetParam();
  Bytes raw, stored;
  for (std::size_t i = 0; i < c.frame_lengths.size(); ++i) {
    const Bytes part = mixed_bytes(c.frame_lengths[i], i + 1);
    const Bytes frame = c.without_size[i] ? zstd_frame_without_size(part) : zstd_frame(part, 1 + static_cast<int>(i));
    raw.insert(raw.end(), part.begin(), part.end());
    stored.insert(stored.end(), frame.begin(), frame.end());
  }
  auto restored = decompress(stored, kZstd3);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, raw);
  // A bound of exactly the decoded size is accepted on either path.
  auto bounded = decompress(stored, kZstd3, raw.size());
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_EQ(*bounded, raw);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignFramesTest,
    ::testing::Values(ForeignCase{"SeveralFramesOfOddSizes", {1000, 3 * kMiB + 5, 0, 77}, {false, false, false, false}},
                      ForeignCase{"OneFrameWithoutSize", {300000}, {true}},
                      ForeignCase{"LargeFrameWithoutSize", {5 * kMiB + 1}, {true}},
                      ForeignCase{"SizedThenUnsized", {100000, 20000}, {false, true}},
                      ForeignCase{"UnsizedThenSized", {20000, 100000}, {true, false}}),
    [](const auto& info) { return info.param.name; });

// Frames written by a streaming compressor declare no content size, so they are decoded as a
// stream; lengths at and around multiples of the stream's 8 KiB output step once failed with
// "input ends inside a zstd frame". Each case is (length, bytes per frame; 0 for one frame).
class StreamedFramesTest : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(StreamedFramesTest, DecodeExactlyWithAndWithoutABound) {
  const auto [length, frame_bytes] = GetParam();
  const Bytes raw = mixed_bytes(length, length);
  const Bytes stored = testing::streamed_frames(raw, frame_bytes);

  auto unbounded = decompress(stored, kZstd3);
  ASSERT_TRUE(unbounded) << unbounded.error().message();
  EXPECT_EQ(*unbounded, raw);
  auto bounded = decompress(stored, kZstd3, raw.size());
  ASSERT_TRUE(bounded) << bounded.error().message();
  EXPECT_EQ(*bounded, raw);
  auto hashed = decompress_hashed(stored, kZstd3, raw.size());
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_EQ(hashed->bytes, raw);
  EXPECT_EQ(hashed->hash, hash_hex(raw));

  if (!raw.empty()) {
    auto short_bound = decompress(stored, kZstd3, raw.size() - 1);
    ASSERT_FALSE(short_bound);
    EXPECT_EQ(short_bound.error().kind(), ErrorKind::Compression);
  }
  if (stored.size() > 1) {
    auto cut = decompress(ByteView(stored).first(stored.size() - 1), kZstd3, raw.size());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::Compression);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LengthsAndFrames, StreamedFramesTest,
    ::testing::Combine(::testing::Values(1, 8191, 8192, 8193, 16383, 16384, 16385, 65536, 4 * kMiB, 4 * kMiB + 1),
                       ::testing::Values(0, 8192, 5000)),
    [](const auto& info) {
      const std::size_t frame_bytes = std::get<1>(info.param);
      return "bytes" + std::to_string(std::get<0>(info.param)) +
             (frame_bytes == 0 ? std::string("_one_frame") : "_frames_of_" + std::to_string(frame_bytes));
    });

// decompress_hashed gives what decompress gives, and hash_hex of it, on every decoding path.
struct HashedCase {
  std::string name;
  Bytes raw;
  CompressionAlgo compression;
  bool streamed;  // stored as streamed frames instead of by compress
};

class DecompressHashedTest : public ::testing::TestWithParam<HashedCase> {};

TEST_P(DecompressHashedTest, HashesTheDecodedBytes) {
  const HashedCase& c = GetParam();
  const Bytes stored = c.streamed ? testing::streamed_frames(c.raw, kMiB) : *compress(c.raw, c.compression);
  auto hashed = decompress_hashed(stored, c.compression, c.raw.size());
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_EQ(hashed->bytes, c.raw);
  EXPECT_EQ(hashed->hash, hash_hex(c.raw));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DecompressHashedTest,
    ::testing::Values(HashedCase{"Empty", {}, kZstd3, false},
                      HashedCase{"OneSizedFrame", mixed_bytes(1000), kZstd3, false},
                      // Eleven frames decoded in parallel and hashed in order as they finish.
                      HashedCase{"ManySizedFrames", mixed_bytes(42 * kMiB + 5, 3), kZstd3, false},
                      HashedCase{"IncompressibleSizedFrames", random_bytes(9 * kMiB, 4), CompressionAlgo::zstd(1), false},
                      HashedCase{"StreamedFrames", mixed_bytes(3 * kMiB + 17, 5), kZstd3, true},
                      HashedCase{"Uncompressed", mixed_bytes(5000), kNone, false}),
    [](const auto& info) { return info.param.name; });

TEST(DecompressHashedTest, SizedFramesOfNoContentAreHashedInOrder) {
  const Bytes a = mixed_bytes(3000, 1), b = mixed_bytes(5000, 2);
  const Bytes stored = concat({zstd_frame(a), zstd_frame(ByteView{}), zstd_frame(b), zstd_frame(ByteView{})});
  auto hashed = decompress_hashed(stored, kZstd3);
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_EQ(hashed->hash, hash_hex(concat({a, b})));
}

struct CorruptCase {
  std::string name;
  Bytes stored;
};

class CorruptInputTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptInputTest, IsACompressionError) {
  auto restored = decompress(GetParam().stored, kZstd3);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
  EXPECT_FALSE(restored.error().text().empty());
}

Bytes truncated(Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

Bytes with_flipped_byte(Bytes bytes, std::size_t at) {
  bytes[at] ^= std::byte{0xFF};
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptInputTest,
    ::testing::Values(CorruptCase{"NotZstd", mixed_bytes(100)},
                      CorruptCase{"TruncatedSizedFrame", truncated(zstd_frame(mixed_bytes(100000)), 10)},
                      CorruptCase{"TruncatedUnsizedFrame", truncated(zstd_frame_without_size(mixed_bytes(100000)), 10)},
                      CorruptCase{"TrailingGarbage", concat({zstd_frame(mixed_bytes(1000)), mixed_bytes(7)})},
                      CorruptCase{"DamagedBlock", with_flipped_byte(zstd_frame(mixed_bytes(100000)), 20)},
                      CorruptCase{"FrameShorterThanItClaims", frame_claiming(1000)},
                      CorruptCase{"FrameLongerThanItClaims", frame_claiming(2)}),
    [](const auto& info) { return info.param.name; });

// A corrupt or hostile frame may claim any content size. With the expected size given, decoding
// must fail before allocating what the frame claims; and claims that add up past 64 bits must
// not wrap around into a small buffer.
class DeclaredSizeBoundTest : public ::testing::Test {
 protected:
  void SetUp() override { largest_request = 0; }
  // Well below any claim the tests make, well above what the tests legitimately decode.
  static constexpr std::size_t kModestRequest = 64 * kMiB;
};

TEST_F(DeclaredSizeBoundTest, HugeClaimWithASmallBoundFailsWithoutAllocating) {
  const Bytes stored = frame_claiming(std::uint64_t{1} << 40);
  auto restored = decompress(stored, kZstd3, 4096);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
  EXPECT_LT(largest_request.load(), kModestRequest);
}

TEST_F(DeclaredSizeBoundTest, ClaimsAreSummedOverFrames) {
  const Bytes frame = zstd_frame(mixed_bytes(1000));
  const Bytes stored = concat({frame, frame, frame});
  auto restored = decompress(stored, kZstd3, 2999);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
  ASSERT_TRUE(decompress(stored, kZstd3, 3000));
}

TEST_F(DeclaredSizeBoundTest, ClaimsOverflowingSixtyFourBitsFailCleanly) {
  const Bytes half = frame_claiming(std::uint64_t{1} << 63);
  auto restored = decompress(concat({frame_claiming(4), half, half}), kZstd3);
  ASSERT_FALSE(restored);
  // Refused as unallocatable before any frame is decoded; a wrapped sum would have handed the
  // frames slices far outside a 4-byte buffer.
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
  EXPECT_TRUE(restored.error().text().starts_with("out of memory")) << restored.error().text();
  EXPECT_LT(largest_request.load(), kModestRequest);
}

TEST_F(DeclaredSizeBoundTest, UnallocatableClaimWithoutABoundIsAnErrorNotACrash) {
  // 256 GiB: more than this machine can back, less than what sanitizers refuse outright.
  auto restored = decompress(frame_claiming(std::uint64_t{1} << 38), kZstd3);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
}

TEST_F(DeclaredSizeBoundTest, StreamThatOutgrowsTheBoundStopsThere) {
  const Bytes stored = zstd_frame_without_size(Bytes(16 * kMiB, std::byte{0}));
  largest_request = 0;
  auto restored = decompress(stored, kZstd3, 4096);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
  EXPECT_LT(largest_request.load(), kMiB);
}

TEST_F(DeclaredSizeBoundTest, UncompressedLongerThanTheBoundFails) {
  auto restored = decompress(mixed_bytes(100), kNone, 99);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Compression);
}

// ---- decompress_into: decoding into a buffer the caller already has --------------------------

struct IntoCase {
  std::string name;
  std::vector<std::size_t> frame_lengths;
  std::vector<bool> without_size;  // which frames leave their content size out
};

class DecompressIntoTest : public ::testing::TestWithParam<IntoCase> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.frame_lengths.size(); ++i) {
      const Bytes part = mixed_bytes(c.frame_lengths[i], i + 7);
      const Bytes frame = c.without_size[i] ? zstd_frame_without_size(part) : zstd_frame(part);
      raw_.insert(raw_.end(), part.begin(), part.end());
      stored_.insert(stored_.end(), frame.begin(), frame.end());
    }
  }
  Bytes raw_, stored_;
};

TEST_P(DecompressIntoTest, FillsADestinationOfExactlyTheDecodedSize) {
  Bytes out(raw_.size(), std::byte{0x5A});
  auto produced = decompress_into(stored_, kZstd3, out);
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ(*produced, raw_.size());
  EXPECT_EQ(out, raw_);
}

TEST_P(DecompressIntoTest, ReportsFewerBytesThanALargerDestinationHolds) {
  Bytes out(raw_.size() + 3, std::byte{0x5A});
  auto produced = decompress_into(stored_, kZstd3, out);
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ(*produced, raw_.size());
  EXPECT_TRUE(std::equal(raw_.begin(), raw_.end(), out.begin()));
}

TEST_P(DecompressIntoTest, RefusesADestinationOneByteShort) {
  Bytes out(raw_.size() - 1);
  auto produced = decompress_into(stored_, kZstd3, out);
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error(), TarnwickError::compression("decompressed size exceeds the expected " +
                                                         std::to_string(out.size()) + " bytes"));
}

// decompress_to hands the decoded bytes on in order, each piece starting where the last ended
// and no longer than a frame, and accepts exactly the bound that decompress_into accepts.
TEST_P(DecompressIntoTest, PiecesComeInOrderAndMakeTheWhole) {
  Bytes joined;
  std::size_t largest = 0;
  auto produced = decompress_to(stored_, kZstd3, raw_.size(), [&](std::size_t offset, ByteView piece) {
    EXPECT_EQ(offset, joined.size());
    largest = std::max(largest, piece.size());
    joined.insert(joined.end(), piece.begin(), piece.end());
  });
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ(*produced, raw_.size());
  EXPECT_EQ(joined, raw_);
  EXPECT_LE(largest, kFrameRawBytes);

  auto short_bound = decompress_to(stored_, kZstd3, raw_.size() - 1, [](std::size_t, ByteView) {});
  ASSERT_FALSE(short_bound);
  EXPECT_EQ(short_bound.error().kind(), ErrorKind::Compression);
}

// Streaming compressors leave the content size out; lengths around the 8192-byte steps of a
// streaming decoder's output are where an end of input and a full output coincide.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressIntoTest,
    ::testing::Values(IntoCase{"SizedFrame", {100000}, {false}},
                      IntoCase{"SeveralSizedFrames", {4 * kMiB, 1000, 3 * kMiB + 5}, {false, false, false}},
                      IntoCase{"UnsizedBelow8K", {8191}, {true}}, IntoCase{"UnsizedAt8K", {8192}, {true}},
                      IntoCase{"UnsizedAbove8K", {8193}, {true}}, IntoCase{"UnsizedAt16K", {16384}, {true}},
                      IntoCase{"UnsizedAt128K", {131072}, {true}},
                      IntoCase{"SeveralUnsizedAt8K", {8192, 16384, 8192}, {true, true, true}},
                      IntoCase{"SizedThenUnsizedAt8K", {8192, 8192}, {false, true}},
                      IntoCase{"UnsizedThenSized", {24576, 1000}, {true, false}}),
    [](const auto& info) { return info.param.name; });

TEST(DecompressIntoNoneTest, CopiesAndRefusesMoreThanTheDestinationHolds) {
  const Bytes raw = mixed_bytes(100);
  Bytes exact(100);
  auto produced = decompress_into(raw, kNone, exact);
  ASSERT_TRUE(produced);
  EXPECT_EQ(*produced, 100u);
  EXPECT_EQ(exact, raw);
  Bytes short_out(99);
  EXPECT_FALSE(decompress_into(raw, kNone, short_out));
}

TEST(DecompressToTest, UncompressedBytesComeInFrameSizedPiecesAndCorruptFramesFail) {
  const Bytes raw = mixed_bytes(2 * kFrameRawBytes + 5);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  auto produced = decompress_to(raw, kNone, raw.size(), [&](std::size_t offset, ByteView piece) {
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset)));
    pieces.emplace_back(offset, piece.size());
  });
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{
                        {0, kFrameRawBytes}, {kFrameRawBytes, kFrameRawBytes}, {2 * kFrameRawBytes, 5}}));
  EXPECT_FALSE(decompress_to(raw, kNone, raw.size() - 1, [](std::size_t, ByteView) {}));

  // A damaged frame in the middle stops the pieces before it: none at or after it is passed on.
  const Bytes stored = one_shot_frames(mixed_bytes(3 * kFrameRawBytes, 5), 3);
  const std::vector<FrameInfo> frames = frames_of(stored);
  ASSERT_EQ(frames.size(), 3u);
  // The second frame's first block header, marked with the reserved block type.
  const std::size_t second = frames[0].stored_size;
  const auto descriptor = static_cast<unsigned>(stored[second + 4]);  // after the 4-byte magic number
  const bool single_segment = (descriptor >> 5) & 1;
  const std::size_t dictionary_id_bytes[] = {0, 1, 2, 4};
  const std::size_t content_size_bytes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  const std::size_t header = 4 + 1 + (single_segment ? 0 : 1) + dictionary_id_bytes[descriptor & 3] +
                             content_size_bytes[descriptor >> 6];
  Bytes damaged = stored;
  damaged[second + header] |= std::byte{0x06};
  std::size_t passed = 0;
  auto failed = decompress_to(damaged, kZstd3, 3 * kFrameRawBytes, [&](std::size_t offset, ByteView) {
    EXPECT_LT(offset, kFrameRawBytes);
    ++passed;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Compression);
  EXPECT_LE(passed, 1u);
}

TEST(DecompressIntoFailures, TruncatedUnsizedFrameAndOversizedClaimAreErrors) {
  Bytes truncated_frame = zstd_frame_without_size(mixed_bytes(8192));
  truncated_frame.resize(truncated_frame.size() - 3);
  Bytes out(8192);
  auto produced = decompress_into(truncated_frame, kZstd3, out);
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error().kind(), ErrorKind::Compression);

  // A frame claiming a terabyte fails before anything is written or allocated.
  produced = decompress_into(frame_claiming(std::uint64_t{1} << 40), kZstd3, out);
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error(), TarnwickError::compression("decompressed size exceeds the expected 8192 bytes"));
}

// ---- Streamed compression ---------------------------------------------------------------------

struct CompressToCase {
  std::string name;
  std::size_t length;
  CompressionAlgo compression;
  bool fill_buffer;  // the source copies into its buffer instead of viewing the input
};

class CompressToTest : public ::testing::TestWithParam<CompressToCase> {};

// The pieces passed on, joined, are exactly what compress returns, whichever way the source
// gives its raw bytes.
TEST_P(CompressToTest, PassesOnExactlyWhatCompressReturns) {
  const auto& [name, length, compression, fill_buffer] = GetParam();
  const Bytes raw = mixed_bytes(length, 9);
  Bytes joined;
  auto total = compress_to(
      raw.size(),
      [&](std::size_t offset, std::size_t size, Bytes& buffer) -> ByteView {
        const ByteView piece = ByteView(raw).subspan(offset, size);
        if (!fill_buffer) return piece;
        std::copy(piece.begin(), piece.end(), buffer.begin());
        return ByteView(buffer).first(size);
      },
      compression,
      [&](ByteView piece) -> Status {
        joined.insert(joined.end(), piece.begin(), piece.end());
        return {};
      });
  ASSERT_TRUE(total) << total.error().message();
  auto whole = compress(raw, compression);
  ASSERT_TRUE(whole);
  EXPECT_EQ(joined, *whole);
  EXPECT_EQ(*total, whole->size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressToTest,
    ::testing::Values(CompressToCase{"Empty", 0, kZstd3, false}, CompressToCase{"EmptyNone", 0, kNone, false},
                      CompressToCase{"OneShortFrame", 1000, kZstd3, true},
                      CompressToCase{"FramesAndATail", 3 * kFrameRawBytes + 17, kZstd3, false},
                      CompressToCase{"FramesAndATailLevel1", 2 * kFrameRawBytes + 1, {CompressionAlgo::Kind::Zstd, 1}, true},
                      CompressToCase{"UncompressedPieces", 2 * kFrameRawBytes + 3, kNone, true}),
    [](const auto& info) { return info.param.name; });

// A consumer slower than the compressors holds them back: no frame is asked for more than twice
// the pool's threads ahead of the frames passed on, so the frames waiting stay few.
TEST(CompressToFlowTest, FramesStartOnlyAFewAheadOfASlowConsumer) {
  constexpr std::size_t kFrames = 40;
  std::atomic<std::size_t> passed{0}, furthest_ahead{0};
  auto total = compress_to(
      kFrames * kFrameRawBytes,
      [&](std::size_t offset, std::size_t size, Bytes& buffer) -> ByteView {
        const std::size_t ahead = offset / kFrameRawBytes - passed.load();
        std::size_t seen = furthest_ahead.load();
        while (ahead > seen && !furthest_ahead.compare_exchange_weak(seen, ahead)) {
        }
        std::fill(buffer.begin(), buffer.end(), std::byte{7});
        return ByteView(buffer).first(size);
      },
      kZstd3,
      [&](ByteView) -> Status {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ++passed;
        return {};
      });
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(passed.load(), kFrames);
  EXPECT_LE(furthest_ahead.load(), 2 * available_cpus());
}

// The consumer's error ends the work and comes back as it was; nothing after it is passed on.
TEST(CompressToFlowTest, AConsumersErrorStopsItAndIsReturnedAsItIs) {
  const Bytes raw = mixed_bytes(6 * kFrameRawBytes, 4);
  std::size_t calls = 0;
  auto total = compress_to(
      raw.size(), [&](std::size_t offset, std::size_t size, Bytes&) { return ByteView(raw).subspan(offset, size); },
      kZstd3,
      [&](ByteView) -> Status {
        if (++calls == 2) return fail(TarnwickError::storage("disk full"));
        return {};
      });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), TarnwickError::storage("disk full"));
  EXPECT_EQ(calls, 2u);
}

// ---- Windowed decoding ------------------------------------------------------------------------

// Stored bytes behind a reader, as a pack on disk would give them.
StoredWindows windows_over(const Bytes& stored, std::size_t window, Hasher* hasher = nullptr) {
  return StoredWindows{.size = stored.size(),
                       .read =
                           [&stored](std::uint64_t offset, MutableByteView into) -> Result<std::size_t> {
                             const std::size_t count =
                                 std::min<std::size_t>(into.size(), stored.size() - static_cast<std::size_t>(offset));
                             std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
                             return count;
                           },
                       .window_bytes = window,
                       .hasher = hasher};
}

enum class Into { Destination, InOrderPieces, AnyOrderPieces };

std::string windowed_case_name(const std::tuple<std::size_t, Into>& param) {
  const auto [window, into] = param;
  const char* how = into == Into::Destination ? "Destination" : into == Into::InOrderPieces ? "InOrder" : "AnyOrder";
  return "Window" + std::to_string(window) + how;
}

class WindowedDecodeTest : public ::testing::TestWithParam<std::tuple<std::size_t, Into>> {};

// Windows smaller than one frame (which then grow), cutting frames, and holding everything, each
// way of receiving the bytes: the whole comes out, the stored and raw hashes match.
TEST_P(WindowedDecodeTest, DecodesTheWholeAndHashesWhatItReads) {
  const auto [window, into] = GetParam();
  const Bytes raw = mixed_bytes(3 * kFrameRawBytes + 12345, 21);
  auto compressed = compress(raw, kZstd3);
  ASSERT_TRUE(compressed);
  const Bytes& stored = *compressed;
  Hasher stored_hash, raw_hash;
  const StoredWindows windows = windows_over(stored, window, &stored_hash);
  Bytes out(raw.size(), std::byte{0});
  Result<std::size_t> produced = 0;
  if (into == Into::Destination) {
    produced = decompress_windows_into(windows, kZstd3, out, &raw_hash);
  } else {
    std::mutex mutex;
    std::size_t next_offset = 0;
    const PieceOrder order = into == Into::InOrderPieces ? PieceOrder::InOrder : PieceOrder::AnyOrder;
    produced = decompress_windows_to(windows, kZstd3, raw.size(), [&](std::size_t offset, ByteView piece) {
      std::lock_guard lock(mutex);
      if (order == PieceOrder::InOrder) EXPECT_EQ(offset, next_offset);
      next_offset = offset + piece.size();
      std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
      raw_hash.update(piece);  // in order only for InOrder; checked below just then
    }, order);
  }
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ(*produced, raw.size());
  EXPECT_EQ(out, raw);
  EXPECT_EQ(stored_hash.hex(), hash_hex(stored));
  if (into != Into::AnyOrderPieces) EXPECT_EQ(raw_hash.hex(), hash_hex(raw));
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowedDecodeTest,
                         ::testing::Combine(::testing::Values(std::size_t{100000}, 5 * kMiB, 64 * kMiB),
                                            ::testing::Values(Into::Destination, Into::InOrderPieces,
                                                              Into::AnyOrderPieces)),
                         [](const auto& info) { return windowed_case_name(info.param); });

TEST(WindowedDecodeTest, UncompressedBytesAreReadStraightIn) {
  const Bytes raw = mixed_bytes(3 * kMiB + 7, 2);
  Hasher stored_hash, raw_hash;
  Bytes out(raw.size());
  auto produced = decompress_windows_into(windows_over(raw, kMiB, &stored_hash), kNone, out, &raw_hash);
  ASSERT_TRUE(produced) << produced.error().message();
  EXPECT_EQ(out, raw);
  EXPECT_EQ(raw_hash.hex(), hash_hex(raw));
  EXPECT_EQ(stored_hash.hex(), hash_hex(raw));
  Bytes shorter(raw.size() - 1);
  EXPECT_FALSE(decompress_windows_into(windows_over(raw, kMiB), kNone, shorter));
}

// Damaged or cut stored bytes fail with an error of their kind, never a crash or a silent success.
TEST(WindowedDecodeFailures, CutDamagedUnsizedAndOversizedInputAreErrors) {
  const Bytes raw = mixed_bytes(2 * kFrameRawBytes + 99, 3);
  auto compressed = compress(raw, kZstd3);
  ASSERT_TRUE(compressed);
  Bytes out(raw.size());

  // The reader gives fewer bytes than the stored length promised: a storage fault.
  const Bytes cut(compressed->begin(), compressed->end() - 10);
  StoredWindows short_read = windows_over(cut, kMiB);
  short_read.size = compressed->size();
  auto produced = decompress_windows_into(short_read, kZstd3, out);
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error().kind(), ErrorKind::Storage);

  // The stored bytes end inside the last frame.
  produced = decompress_windows_into(windows_over(cut, kMiB), kZstd3, out);
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error(), TarnwickError::compression("input ends inside a zstd frame"));

  // Garbage after the frames, a frame without its size, and more than the destination holds.
  const Bytes garbage = concat({*compressed, mixed_bytes(100, 8)});
  const Bytes unsized = concat({*compressed, zstd_frame_without_size(mixed_bytes(100, 8))});
  Bytes one_short(raw.size() - 1);
  for (const auto& [stored, destination] :
       {std::pair<const Bytes*, Bytes*>{&garbage, &out}, {&unsized, &out}, {&*compressed, &one_short}}) {
    produced = decompress_windows_into(windows_over(*stored, kMiB), kZstd3, *destination);
    ASSERT_FALSE(produced);
    EXPECT_EQ(produced.error().kind(), ErrorKind::Compression) << produced.error().message();
  }
  auto pieces = decompress_windows_to(windows_over(*compressed, kMiB), kZstd3, raw.size() - 1,
                                      [](std::size_t, ByteView) {}, PieceOrder::AnyOrder);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().kind(), ErrorKind::Compression);
}

}  // namespace
}  // namespace tarnwick
