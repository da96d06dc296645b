/*
 * Checks the byte shuffle and every routine built on it against reference_shuffle, a direct
 * transpose. The shuffle regroups packed n-byte elements into n planes of same-position bytes. The
 * tests cover element_size's dtype table, small known cases, lengths around the vector width and
 * the parallel block, the fused XOR form, the forms that write into a caller's buffer, ranged
 * pieces placed back in any order, and the misuse that aborts. Every kernel result is compared
 * with the reference, and each unshuffle must give back the original input.
 */
#include "codec/shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "codec/random_bytes.h"

namespace tarnwick {
namespace {

using testing::random_bytes;

// Each int becomes one byte through static_cast, so only values 0 to 255 keep their value; every
// case below stays in that range.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes bytes;
  for (int value : values) bytes.push_back(static_cast<std::byte>(value));
  return bytes;
}

// The transpose written straight from its definition, to check the vectorised kernels against.
Bytes reference_shuffle(ByteView in, std::size_t n) {
  // The output starts as a copy of the input, so the tail past the last whole element keeps its
  // bytes and place, as does any input the early return leaves alone.
  Bytes out(in.begin(), in.end());
  // An element size of 0 or 1, or an input shorter than one element, has nothing to regroup and
  // comes back unchanged.
  if (n < 2 || in.size() < n) return out;
  // Only whole elements count: with n = 3 and 8 bytes there are 2 elements and a 2-byte tail.
  const std::size_t elements = in.size() / n;
  for (std::size_t p = 0; p < n; ++p) {
    // Byte p of element e lands at plane p, slot e. For n = 2 and input 1 2 3 4 5: elements = 2,
    // out[0] = in[0] = 1, out[1] = in[2] = 3, out[2] = in[1] = 2, out[3] = in[3] = 4, and the tail
    // byte 5 stays last.
    for (std::size_t e = 0; e < elements; ++e) out[p * elements + e] = in[e * n + p];
  }
  return out;
}

struct DtypeCase {
  std::string dtype;
  std::size_t size;
};

class ElementSizeTest : public ::testing::TestWithParam<DtypeCase> {};

// The table's last rows show that any name not matched exactly, the empty name included, gives 1.
TEST_P(ElementSizeTest, MatchesTheDtypeTable) { EXPECT_EQ(element_size(GetParam().dtype), GetParam().size); }

INSTANTIATE_TEST_SUITE_P(
    Dtypes, ElementSizeTest,
    ::testing::Values(DtypeCase{"complex128", 16}, DtypeCase{"float64", 8}, DtypeCase{"int64", 8},
                      DtypeCase{"uint64", 8}, DtypeCase{"complex64", 8}, DtypeCase{"float32", 4},
                      DtypeCase{"int32", 4}, DtypeCase{"uint32", 4}, DtypeCase{"complex32", 4},
                      DtypeCase{"float16", 2}, DtypeCase{"bfloat16", 2}, DtypeCase{"int16", 2},
                      DtypeCase{"uint16", 2}, DtypeCase{"int8", 1}, DtypeCase{"uint8", 1}, DtypeCase{"bool", 1},
                      DtypeCase{"float8_e4m3fn", 1}, DtypeCase{"float8_e5m2", 1},
                      DtypeCase{"float8_e8m0fnu", 1}, DtypeCase{"float8_e4m3fnuz", 1},
                      DtypeCase{"float8_e5m2fnuz", 1},
                      // Only the exact, whole name counts.
                      DtypeCase{"Float32", 1}, DtypeCase{"float32 ", 1}, DtypeCase{"torch.float32", 1},
                      DtypeCase{"", 1}, DtypeCase{"float128", 1}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so the empty dtype
      // becomes 'empty' and characters such as '.' or ' ' become '_'; the mapped names stay
      // distinct.
      std::string name = info.param.dtype.empty() ? "empty" : info.param.dtype;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

struct KnownCase {
  std::string name;
  Bytes packed;
  std::size_t n;
  Bytes planar;
};

class ShuffleKnownTest : public ::testing::TestWithParam<KnownCase> {};

// Each case is checked in both directions: shuffle must give the planar bytes, and unshuffle of
// those planar bytes must give back the packed ones.
TEST_P(ShuffleKnownTest, ShufflesToThePlanesAndBack) {
  const auto& c = GetParam();
  auto planar = shuffle(c.packed, c.n);
  ASSERT_TRUE(planar);
  EXPECT_EQ(*planar, c.planar);
  auto packed = unshuffle(c.planar, c.n);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, c.packed);
}

// ThreeByteElementsWithTail traces as follows: 8 bytes at n = 3 are 2 elements, giving planes
// (1,4) (2,5) (3,6), and the tail 7 8 is copied after them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShuffleKnownTest,
    ::testing::Values(
        KnownCase{"TwoFloat32", bytes_of({0xb0, 0xb1, 0xb2, 0xb3, 0xc0, 0xc1, 0xc2, 0xc3}), 4,
                  bytes_of({0xb0, 0xc0, 0xb1, 0xc1, 0xb2, 0xc2, 0xb3, 0xc3})},
        KnownCase{"SingleByteElementsAreCopied", bytes_of({1, 2, 3, 4, 5}), 1, bytes_of({1, 2, 3, 4, 5})},
        KnownCase{"ElementSizeZeroIsACopy", bytes_of({1, 2, 3}), 0, bytes_of({1, 2, 3})},
        KnownCase{"ShorterThanOneElementIsCopied", bytes_of({1, 2, 3}), 4, bytes_of({1, 2, 3})},
        KnownCase{"TailStaysAtTheEnd", bytes_of({1, 2, 3, 4, 5}), 2, bytes_of({1, 3, 2, 4, 5})},
        KnownCase{"ThreeByteElementsWithTail", bytes_of({1, 2, 3, 4, 5, 6, 7, 8}), 3,
                  bytes_of({1, 4, 2, 5, 3, 6, 7, 8})},
        KnownCase{"Empty", Bytes{}, 4, Bytes{}}),
    [](const auto& info) { return info.param.name; });

// Lengths around the 16-element vector width and the 8192-element parallel block, with and
// without a tail, for every element size the dtypes use and a few they do not.
class ShuffleReferenceTest : public ::testing::TestWithParam<std::size_t> {};

// Element counts cover one element, both sides of 16 and of 8192, and three blocks plus 31, so
// each kernel path and its remainder handling run.
TEST_P(ShuffleReferenceTest, MatchesTheDefinitionAndRoundTrips) {
  const std::size_t n = GetParam();
  for (std::size_t elements : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{100},
                               std::size_t{8191}, std::size_t{8192}, std::size_t{8193}, std::size_t{3 * 8192 + 31}}) {
    // Tails are none, half an element, and one byte short of an element; for n = 1 all three are
    // 0.
    for (std::size_t tail : {std::size_t{0}, n / 2, n > 1 ? n - 1 : 0}) {
      // random_bytes gives the same bytes for the same arguments, so a failing length reproduces;
      // the trace names n and the length.
      const Bytes input = random_bytes(elements * n + tail, elements + tail);
      SCOPED_TRACE(::testing::Message() << "n=" << n << " length=" << input.size());
      auto planar = shuffle(input, n);
      ASSERT_TRUE(planar);
      ASSERT_EQ(*planar, reference_shuffle(input, n));
      auto packed = unshuffle(*planar, n);
      ASSERT_TRUE(packed);
      ASSERT_EQ(*packed, input);

      // The XOR of two inputs shuffled in one pass is the shuffle of their XOR.
      const Bytes other = random_bytes(input.size(), elements + tail + 1000);
      Bytes both(input.size());
      for (std::size_t i = 0; i < input.size(); ++i) both[i] = input[i] ^ other[i];
      // The buffer is prefilled with 0x5A, so any output byte the fused kernel leaves unwritten
      // shows as a mismatch.
      Bytes fused(input.size(), std::byte{0x5A});
      xor_shuffle_into(input, other, n, fused);
      ASSERT_EQ(fused, reference_shuffle(both, n));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, ShuffleReferenceTest, ::testing::Values(1, 2, 3, 4, 5, 8, 16, 24),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

TEST(ShuffleIntoTest, WritesIntoTheCallersBuffer) {
  // 4000 bytes of whole 4-byte elements plus a 3-byte tail, which both directions must leave in
  // place.
  const Bytes input = random_bytes(4 * 1000 + 3);
  Bytes planar(input.size()), packed(input.size());
  shuffle_into(input, 4, planar);
  EXPECT_EQ(planar, reference_shuffle(input, 4));
  unshuffle_into(planar, 4, packed);
  EXPECT_EQ(packed, input);
}

// A range of the shuffled whole, made alone from the packed inputs, is that slice of the whole
// shuffle; placing every range back in any order rebuilds the input. Cuts fall inside planes,
// across plane boundaries and into the unshuffled tail.
struct RangeCase {
  std::string name;
  std::size_t n;
  std::size_t length;
  std::size_t piece;
};

class ShuffledRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ShuffledRangeTest, SlicesMatchTheWholeShuffleAndPlaceBack) {
  // The `length` bytes are cut into `piece`-sized ranges; the last range is shorter when piece
  // does not divide length.
  const auto& [name, n, length, piece] = GetParam();
  const Bytes a = random_bytes(length, 7), b = random_bytes(length, 8);
  Bytes both(length);
  for (std::size_t i = 0; i < length; ++i) both[i] = a[i] ^ b[i];
  // The whole shuffles, of a alone and of a XOR b, that each ranged result must match slice for
  // slice.
  const Bytes whole_xor = reference_shuffle(both, n), whole_plain = reference_shuffle(a, n);

  // The buffer is prefilled with 0x5A, so a byte that no range wrote back makes the final
  // comparison with a fail.
  Bytes placed(length, std::byte{0x5A});
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < length; offset += piece) offsets.push_back(offset);
  std::reverse(offsets.begin(), offsets.end());  // placing back-to-front shows order does not matter
  for (std::size_t offset : offsets) {
    const std::size_t count = std::min(piece, length - offset);
    Bytes xored(count), plain(count);
    shuffled_range_into(a, b, n, offset, xored);
    // An empty second input asks for the plain shuffle of a, with nothing XORed in.
    shuffled_range_into(a, {}, n, offset, plain);
    ASSERT_TRUE(std::equal(xored.begin(), xored.end(), whole_xor.begin() + offset)) << "offset " << offset;
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), whole_plain.begin() + offset)) << "offset " << offset;
    // Each shuffled range goes back to its packed positions in the whole buffer.
    unshuffle_range_into(plain, n, offset, placed);
  }
  EXPECT_EQ(placed, a);
}

// In ShorterThanAnElement, 5 bytes at n = 8 are all tail, so each 2-byte range is a plain copy. In
// OneBytePieces, every byte of 9 elements and a 7-byte tail is its own range.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ShuffledRangeTest,
    ::testing::Values(RangeCase{"Float32PiecesCrossPlanes", 4, 4 * 1000 + 3, 777},
                      RangeCase{"Float32OnePiece", 4, 4 * 1000, 4 * 1000},
                      RangeCase{"PieceIsOnePlane", 2, 2 * 500, 500}, RangeCase{"OddElementSize", 3, 3 * 101 + 2, 64},
                      RangeCase{"SingleByteElements", 1, 999, 100}, RangeCase{"ShorterThanAnElement", 8, 5, 2},
                      RangeCase{"OneBytePieces", 8, 8 * 9 + 7, 1}),
    [](const auto& info) { return info.param.name; });

TEST(ShuffledRangeDeathTest, ARangePastTheEndIsAProgrammingError) {
  const Bytes input = random_bytes(64);
  Bytes out(8), whole(64);
  // A range of 8 bytes at offset 60 of a 64-byte input would end at 68, past the end, so the call
  // aborts.
  EXPECT_DEATH(shuffled_range_into(input, {}, 4, 60, out), "must lie inside its tensor");
  // 8 bytes placed at offset 57 of a 64-byte buffer would end at 65.
  EXPECT_DEATH(unshuffle_range_into(out, 4, 57, whole), "must lie inside its tensor");
}

TEST(ShuffleIntoDeathTest, OutputOfAnotherLengthIsAProgrammingError) {
  const Bytes input = random_bytes(64);
  Bytes shorter(63);
  // The output must be exactly as long as the input, so 63 bytes for a 64-byte input aborts.
  EXPECT_DEATH(shuffle_into(input, 4, shorter), "require an output as long as the input");
}

}  // namespace
}  // namespace tarnwick
