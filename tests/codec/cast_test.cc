/*
 * Checks the float casting layer used when tensors are saved and loaded: how save_dtype spellings
 * parse, how the glob matcher and a first-match rule list pick a target dtype per tensor name, the
 * per-element narrowing and widening functions, float8 encoding with a scale, and whole-buffer
 * conversions with their length and dtype errors. Element functions are compared with plain
 * reference versions over a large probe set and over every 16-bit and 8-bit code. Buffer tests go
 * through cast_for_storage and back through restored_size, restore_into or restore_after_loading,
 * so the save path and the load path are held to agree. The pack and unpack helpers move values to
 * and from raw bytes with memcpy, in host byte order.
 */
#include "codec/cast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Found by argument-dependent lookup because it sits in the DType's namespace, so gtest failure
// messages show the dtype's name instead of its raw bytes.
void PrintTo(DType dtype, std::ostream* os) { *os << dtype_name(dtype); }

namespace {

using ::testing::ElementsAreArray;
using ::testing::Optional;

// Table rows print as their name.
template <class Case>
  requires requires(const Case& c) { std::string_view(c.name); }
// The requires clause limits this overload to rows that have a name convertible to string_view.
// Parameters such as the Float8Format pointers used below therefore keep gtest's default printing.
void PrintTo(const Case& row, std::ostream* os) {
  *os << row.name;
}

// NaN compares unequal to itself, so the tests check NaN results with isnan or by their bits,
// never with plain equality.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class T>
Bytes pack(const std::vector<T>& values) {
  // Every byte is written by the memcpy, so leaving the buffer uninitialised is fine. The size
  // check keeps memcpy away from data() of an empty vector, which may be null.
  Bytes out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

template <class T>
std::vector<T> unpack(ByteView bytes) {
  // The division rounds down, so a trailing partial element is dropped: 7 bytes read as uint16
  // give 3 values.
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Comparing bit patterns tells -0.0 from 0.0 and one NaN payload from another, which float
// equality cannot.
std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }
float float_of(std::uint32_t bits) { return std::bit_cast<float>(bits); }

template <class T>
void expect_invalid_config(const Result<T>& result, const std::string& text) {
  // A failed ASSERT here returns only from this helper. The calling test still goes on to its next
  // statement.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_EQ(result.error().text(), text);
}

// ---------------------------------------------------------------------------------------------
// DType::parse

struct ParseCase {
  const char* name;
  const char* text;
  // nullopt stands for the spellings that mean "do not cast".
  std::optional<DType> expected;
};

class DTypeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DTypeParse, AcceptsSpelling) {
  // parse yields a Result holding an optional DType. Success with nullopt is how "none" and the
  // empty string come back, so the comparison below covers both kinds of row.
  auto parsed = DType::parse(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, GetParam().expected);
}

// Matching ignores case ("NONE", "Double", "FLOAT32"), and the bare "fp8" and "float8" select
// E4M3FN. Each row's name becomes the test-name suffix, so names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Spellings, DTypeParse,
    ::testing::Values(ParseCase{"empty_is_none", "", std::nullopt}, ParseCase{"none", "none", std::nullopt},
                      ParseCase{"upper_none", "NONE", std::nullopt}, ParseCase{"fp64", "fp64", DType::Float64},
                      ParseCase{"float64", "float64", DType::Float64}, ParseCase{"double", "Double", DType::Float64},
                      ParseCase{"fp32", "fp32", DType::Float32}, ParseCase{"float32", "FLOAT32", DType::Float32},
                      ParseCase{"bf16_upper", "BF16", DType::BFloat16},
                      ParseCase{"bfloat16", "bfloat16", DType::BFloat16}, ParseCase{"fp16", "fp16", DType::Float16},
                      ParseCase{"float16_mixed", "Float16", DType::Float16},
                      ParseCase{"fp8", "fp8", DType::Float8E4M3FN}, ParseCase{"float8", "float8", DType::Float8E4M3FN},
                      ParseCase{"fp8_e4m3", "fp8_E4M3", DType::Float8E4M3FN},
                      ParseCase{"float8_e4m3fn", "float8_e4m3fn", DType::Float8E4M3FN},
                      ParseCase{"fp8_e5m2", "FP8_E5M2", DType::Float8E5M2},
                      ParseCase{"float8_e5m2", "float8_e5m2", DType::Float8E5M2}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseErrorCase {
  const char* name;
  const char* text;
  // The message lower-cases the input but does not trim it: "HALF" appears as "half", and " bf16"
  // keeps its leading space.
  const char* shown;  // the input as the message shows it
};

class DTypeParseError : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(DTypeParseError, NamesLowerCasedInput) {
  // The whole message is compared, so any change to its wording or to the list of spellings must
  // be made here as well.
  expect_invalid_config(DType::parse(GetParam().text),
                        std::string("unknown save_dtype '") + GetParam().shown +
                            "'. Use one of: none, bf16, fp16, fp32, fp64, fp8 (= fp8_e4m3), fp8_e5m2. Integer, bool "
                            "and complex tensors are stored unchanged and need no setting; they are not cast targets.");
}

// "float8_e4m3fnuz" begins with an accepted name and is still refused, so only whole spellings
// match.
INSTANTIATE_TEST_SUITE_P(Unknown, DTypeParseError,
                         ::testing::Values(ParseErrorCase{"half", "half", "half"},
                                           ParseErrorCase{"upper_half_shown_lower", "HALF", "half"},
                                           ParseErrorCase{"integer_type", "Int64", "int64"},
                                           ParseErrorCase{"no_trimming", " bf16", " bf16"},
                                           ParseErrorCase{"near_miss_fnuz", "float8_e4m3fnuz", "float8_e4m3fnuz"}),
                         [](const auto& info) { return std::string(info.param.name); });

// These long names are also the dtype strings that cast_for_storage reports and that the restore
// functions take.
TEST(DTypeName, NamesEveryTarget) {
  EXPECT_EQ(dtype_name(DType::Float64), "float64");
  EXPECT_EQ(dtype_name(DType::Float32), "float32");
  EXPECT_EQ(dtype_name(DType::BFloat16), "bfloat16");
  EXPECT_EQ(dtype_name(DType::Float16), "float16");
  EXPECT_EQ(dtype_name(DType::Float8E4M3FN), "float8_e4m3fn");
  EXPECT_EQ(dtype_name(DType::Float8E5M2), "float8_e5m2");
}

// ---------------------------------------------------------------------------------------------
// glob_match

struct GlobCase {
  const char* name;
  std::string pattern;
  std::string text;
  bool matches;
};

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

// The argument order is pattern first, then text.
TEST_P(GlobMatch, Decides) { EXPECT_EQ(glob_match(GetParam().pattern, GetParam().text), GetParam().matches); }

// Only '*' is special: '?' is a literal, '*' crosses '/', and letters are case-sensitive. The
// units are UTF-8 code points, and a byte that starts no valid sequence is a unit of its own. So
// "*\xa9" fails on "\xc3\xa9": the star may give up the whole é but never just its lead byte,
// which a byte-wise match would allow. In "a*b*c" on "aXbYbZc", the second star has to stretch
// past the first later "b" to reach the final "c".
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    ::testing::Values(GlobCase{"star_matches_empty_name", "*", "", true},
                      GlobCase{"stars_match_empty_name", "**", "", true},
                      GlobCase{"empty_pattern_matches_empty_name", "", "", true},
                      GlobCase{"empty_pattern_rejects_name", "", "a", false},
                      GlobCase{"literal_then_star_needs_literal", "a*", "", false},
                      GlobCase{"stars_backtrack", "a*b*c", "aXbYbZc", true},
                      GlobCase{"question_mark_is_literal", "layer.?", "layer.1", false},
                      GlobCase{"question_mark_matches_itself", "layer.?", "layer.?", true},
                      GlobCase{"star_crosses_slashes", "*/weight", "model/layer/0/weight", true},
                      GlobCase{"prefix_star", "optimizer/*", "optimizer/m", true},
                      GlobCase{"case_sensitive", "Model/*", "model/w", false},
                      GlobCase{"trailing_literal_must_end_name", "*ab", "aabx", false},
                      GlobCase{"retries_after_partial_suffix", "*ab", "aab", true},
                      GlobCase{"exact_literal", "model.w", "model.w", true},
                      GlobCase{"pattern_longer_than_name", "model.w.x", "model.w", false},
                      GlobCase{"multibyte_literal", "gewicht/ä*", "gewicht/äpfel", true},
                      GlobCase{"star_swallows_multibyte", "*ß", "straße", false},
                      GlobCase{"star_then_multibyte_suffix", "*ße", "straße", true},
                      GlobCase{"different_code_points", "é", "e", false},
                      // A lone lead byte is its own unit: it never matches the first half of a
                      // two-byte code point, as a byte-wise match would.
                      GlobCase{"no_partial_code_point", "\xc3*", "\xc3\xa9", false},
                      GlobCase{"invalid_byte_matches_itself", "\xc3*", "\xc3x", true},
                      // A star gives up whole code points, never a lone lead byte of one.
                      GlobCase{"star_swallows_whole_code_points", "*\xa9", "\xc3\xa9", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// DTypePolicy

using RuleList = std::initializer_list<std::pair<const char*, const char*>>;

// Copies the C-string pairs into owned strings in the form from_rules takes.
std::vector<std::pair<std::string, std::string>> rules(RuleList list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [pattern, dtype] : list) out.emplace_back(pattern, dtype);
  return out;
}

TEST(DTypePolicy, NoneRuleExemptsFromLaterRules) {
  // "none" is a real match: it ends the search for optimizer names, so the later catch-all "*" →
  // bf16 never applies to them.
  auto policy = DTypePolicy::from_rules(rules({{"optimizer/*", "none"}, {"*", "bf16"}}));
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->target_for("optimizer/m"), std::nullopt);
  EXPECT_THAT(policy->target_for("model/w"), Optional(DType(DType::BFloat16)));
}

TEST(DTypePolicy, FirstMatchingRuleWins) {
  auto policy = DTypePolicy::from_rules(rules({{"model/*", "fp16"}, {"*", "fp8"}, {"model/w", "bf16"}}));
  ASSERT_TRUE(policy.has_value());
  EXPECT_THAT(policy->target_for("model/w"), Optional(DType(DType::Float16)));
  EXPECT_THAT(policy->target_for("head/b"), Optional(DType(DType::Float8E4M3FN)));
}

// Three ways of casting nothing: a name that no rule matches, a default-constructed policy, and a
// policy built from an empty rule list.
TEST(DTypePolicy, UnmatchedNameAndEmptyPolicyCastNothing) {
  auto policy = DTypePolicy::from_rules(rules({{"model/*", "bf16"}}));
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->target_for("optimizer/m"), std::nullopt);
  EXPECT_EQ(DTypePolicy().target_for("model/w"), std::nullopt);
  auto empty = DTypePolicy::from_rules({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->target_for(""), std::nullopt);
}

TEST(DTypePolicy, EmptyPatternIsRejectedWherever) {
  // The empty pattern comes after a catch-all that would win every lookup, yet from_rules still
  // refuses it. Every rule is checked up front, not only the ones a lookup would reach.
  expect_invalid_config(DTypePolicy::from_rules(rules({{"*", "bf16"}, {"", "fp16"}})),
                        "save_dtype has an empty pattern; use \"*\" to mean every tensor");
}

TEST(DTypePolicy, UnknownDtypeTextIsPassedOn) {
  // The error must equal parse's error for lower-case "half": the policy hands parse's error on
  // unchanged, and that message already shows the input lower-cased.
  auto policy = DTypePolicy::from_rules(rules({{"*", "Half"}}));
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error(), DType::parse("half").error());
}

// ---------------------------------------------------------------------------------------------
// Element conversions

struct NarrowCase {
  const char* name;
  float input;
  std::uint16_t expected;
};

class BFloat16Narrowing : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(BFloat16Narrowing, RoundsTiesToEven) {
  // The element function and the buffer function narrow_from_fp32 must give the same bits for
  // every row.
  EXPECT_EQ(float_to_bfloat16(GetParam().input), GetParam().expected);
  // The buffer form gives the same bits.
  auto narrowed = narrow_from_fp32(pack(std::vector<float>{GetParam().input}), "bfloat16");
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_THAT(unpack<std::uint16_t>(*narrowed), ElementsAreArray({GetParam().expected}));
}

// A bfloat16 ulp at 1 is 2^-7, so 1 + 2^-8 lies exactly halfway between 0x3f80 and 0x3f81 and goes
// to the even 0x3f80. 1 + 3·2^-8 lies halfway between 0x3f81 and 0x3f82 and goes to the even
// 0x3f82. Cutting the signalling NaN 0x7f800001 to its top half would give infinity, 0x7f80, so
// the quiet bit is set and the result is 0x7fc0. For 0xffa10000 the top half 0xffa1 gains the same
// bit and becomes 0xffe1.
INSTANTIATE_TEST_SUITE_P(
    Edges, BFloat16Narrowing,
    ::testing::Values(NarrowCase{"half_ulp_tie_rounds_to_even_down", 1.0f + 0x1p-8f, 0x3f80},
                      NarrowCase{"one_and_a_half_ulp_tie_rounds_up", 1.0f + 3 * 0x1p-8f, 0x3f82},
                      NarrowCase{"above_half_rounds_up", 1.0f + 0x1p-8f + 0x1p-20f, 0x3f81},
                      NarrowCase{"negative_zero", -0.0f, 0x8000},
                      NarrowCase{"largest_float_overflows", std::numeric_limits<float>::max(), 0x7f80},
                      NarrowCase{"negative_infinity", -kInf, 0xff80},
                      NarrowCase{"signalling_nan_is_quieted", float_of(0x7f800001), 0x7fc0},
                      NarrowCase{"negative_nan_keeps_payload_top", float_of(0xffa10000), 0xffe1}),
    [](const auto& info) { return std::string(info.param.name); });

class HalfNarrowing : public ::testing::TestWithParam<NarrowCase> {};

// Unlike bfloat16, ties here go away from zero: 1 + 2^-11 is half a float16 ulp (2^-10) above 1,
// and it still gives 0x3c01 although 0x3c00 is the even neighbour.
TEST_P(HalfNarrowing, RoundsHalfAwayFromZero) {
  EXPECT_EQ(float_to_half(GetParam().input), GetParam().expected);
  auto narrowed = narrow_from_fp32(pack(std::vector<float>{GetParam().input}), "float16");
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_THAT(unpack<std::uint16_t>(*narrowed), ElementsAreArray({GetParam().expected}));
}

// 65520 lies halfway between 65504, the largest finite value, and 65536. The carry from rounding
// runs into the exponent and gives infinity, 0x7c00. Among subnormals, 2.5·2^-24 rounds away to 3,
// not to the even 2. 2^-25, half the smallest subnormal, rounds up to 1, while 2^-26 becomes a
// zero that keeps its sign. Every NaN becomes 0x7e00 with its sign, whatever its payload.
INSTANTIATE_TEST_SUITE_P(
    Edges, HalfNarrowing,
    ::testing::Values(NarrowCase{"half_ulp_rounds_up", 1.0f + 0x1p-11f, 0x3c01},
                      NarrowCase{"negative_half_ulp_rounds_away", -(1.0f + 0x1p-11f), 0xbc01},
                      NarrowCase{"below_half_ulp_rounds_down", 1.0f + 0x1p-11f - 0x1p-23f, 0x3c00},
                      NarrowCase{"largest_finite_stays", 65504.0f, 0x7bff},
                      NarrowCase{"rounding_carry_overflows", 65520.0f, 0x7c00},
                      NarrowCase{"large_overflows", 1e10f, 0x7c00},
                      NarrowCase{"smallest_normal", 0x1p-14f, 0x0400},
                      NarrowCase{"largest_subnormal", 1023 * 0x1p-24f, 0x03ff},
                      NarrowCase{"subnormal_carry_into_normal", 1023.5f * 0x1p-24f, 0x0400},
                      NarrowCase{"subnormal_tie_rounds_away_not_even", 2.5f * 0x1p-24f, 0x0003},
                      NarrowCase{"smallest_subnormal", 0x1p-24f, 0x0001},
                      NarrowCase{"half_smallest_subnormal_rounds_up", 0x1p-25f, 0x0001},
                      NarrowCase{"quarter_smallest_subnormal_is_zero", 0x1p-26f, 0x0000},
                      NarrowCase{"negative_underflow_keeps_sign", -0x1p-26f, 0x8000},
                      NarrowCase{"infinity", kInf, 0x7c00}, NarrowCase{"negative_infinity", -kInf, 0xfc00},
                      NarrowCase{"nan_payload_dropped", float_of(0x7f800001), 0x7e00},
                      NarrowCase{"negative_nan", float_of(0xffc12345), 0xfe00}),
    [](const auto& info) { return std::string(info.param.name); });

// The value of a 16-bit float computed from its fields, independently of the bit manipulation.
std::uint32_t half_reference_bits(std::uint16_t code) {
  // Decodes the fields with plain arithmetic rather than shifts, so widening is checked against a
  // separate derivation.
  const bool negative = code & 0x8000;
  const int exponent = (code >> 10) & 0x1f;
  const int mantissa = code & 0x3ff;
  // For exponent field 31, the 10 mantissa bits move to the top of a float's 23 (a shift of 13).
  // Infinity maps to infinity, and a NaN keeps its payload unquieted: 0x7c01 maps to 0x7f802000.
  if (exponent == 31) {
    return (negative ? 0x80000000u : 0u) | 0x7f800000u | (static_cast<std::uint32_t>(mantissa) << 13);
  }
  // Subnormals are mantissa·2^-24 and normals (1 + m/1024)·2^(e-15); for 0x3c00, e = 15 and m = 0
  // give 1.0. Each such value fits a float exactly, so ldexp adds no rounding.
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                        : std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
  return bits_of(negative ? -magnitude : magnitude);
}

TEST(HalfWidening, EveryCodeIsExactAndNarrowsBack) {
  // All 65536 codes go into one buffer, which is widened and then narrowed back.
  std::vector<std::uint16_t> codes(65536);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint16_t>(i);
  auto widened = widen_to_fp32(pack(codes), "float16");
  ASSERT_TRUE(widened.has_value());
  const auto values = unpack<float>(*widened);
  ASSERT_EQ(values.size(), codes.size());
  auto narrowed = narrow_from_fp32(*widened, "float16");
  ASSERT_TRUE(narrowed.has_value());
  const auto back = unpack<std::uint16_t>(*narrowed);

  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint16_t code = codes[i];
    ASSERT_EQ(bits_of(values[i]), half_reference_bits(code)) << std::hex << code;
    // NaN codes cannot come back bit for bit, because narrowing drops the payload and keeps only
    // the sign: 0x7c01 returns as 0x7e00 and 0xfd00 as 0xfe00. Every other code, infinities and
    // subnormals included, must return itself.
    const bool nan = (code & 0x7c00) == 0x7c00 && (code & 0x03ff) != 0;
    const std::uint16_t expected_back = nan ? static_cast<std::uint16_t>((code & 0x8000) | 0x7e00) : code;
    ASSERT_EQ(back[i], expected_back) << std::hex << code;
  }
}

TEST(BFloat16Widening, UpperHalfOfTheFloat) {
  // Widening bfloat16 just places the code in the top 16 bits. The signalling NaN 0x7f81 stays
  // 0x7f810000 and is not quieted, and 0x0001 becomes a float subnormal.
  auto widened = widen_to_fp32(pack(std::vector<std::uint16_t>{0x3f80, 0x8000, 0xff80, 0x7f81, 0x0001}), "bfloat16");
  ASSERT_TRUE(widened.has_value());
  const auto values = unpack<std::uint32_t>(*widened);
  EXPECT_THAT(values, ElementsAreArray({0x3f800000u, 0x80000000u, 0xff800000u, 0x7f810000u, 0x00010000u}));
}

// widen_to_fp32 converts from the named dtype to float32 whichever way that goes, so with
// "float64" it narrows. narrow_from_fp32 to "float64" likewise widens.
TEST(DoubleConversions, NarrowingRoundsToEvenAndWideningIsExact) {
  // A float ulp at 1 is 2^-23. 1 + 2^-24 is a tie and goes to the even 1.0, while 1 + 3·2^-24 sits
  // between 1 + 2^-23 and 1 + 2^-22 and goes to the even 1 + 2^-22. 1e39 is beyond float's range
  // and becomes infinity. 2^-151, a quarter of the smallest float subnormal, becomes zero.
  const std::vector<double> doubles{1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24, 1e39, -1e39, -0.0,
                                    std::numeric_limits<double>::quiet_NaN(), 0x1p-149, 0x1p-151};
  auto narrowed = widen_to_fp32(pack(doubles), "float64");
  ASSERT_TRUE(narrowed.has_value());
  const auto floats = unpack<float>(*narrowed);
  ASSERT_EQ(floats.size(), doubles.size());
  EXPECT_EQ(bits_of(floats[0]), bits_of(1.0f));
  EXPECT_EQ(bits_of(floats[1]), bits_of(1.0f + 0x1p-22f));
  EXPECT_EQ(floats[2], kInf);
  EXPECT_EQ(floats[3], -kInf);
  EXPECT_EQ(bits_of(floats[4]), 0x80000000u);
  EXPECT_TRUE(std::isnan(floats[5]));
  EXPECT_EQ(bits_of(floats[6]), 1u);  // smallest subnormal float survives
  EXPECT_EQ(bits_of(floats[7]), 0u);

  // Every float is exactly a double, so this direction must keep each value, the smallest
  // subnormal and -infinity included.
  const std::vector<float> exact{1.0f + 0x1p-23f, 0x1p-149f, -kInf, 3.0e38f};
  auto widened = narrow_from_fp32(pack(exact), "float64");
  ASSERT_TRUE(widened.has_value());
  EXPECT_THAT(unpack<double>(*widened), ElementsAreArray({1.0 + 0x1p-23, 0x1p-149,
                                                          -std::numeric_limits<double>::infinity(),
                                                          static_cast<double>(3.0e38f)}));
}

// ---------------------------------------------------------------------------------------------
// Literal readings of the rounding rules, one decision at a time, against which the
// branch-free element functions are compared over many inputs.

std::uint32_t round_shift_ties_to_even(std::uint32_t value, int shift) {
  // Drops the low `shift` bits, rounding up when they exceed half or equal half with an odd kept
  // part. For 0b1011 with shift 2: kept is 0b10, rest 0b11 exceeds half 0b10, and the result is
  // 0b11. Callers keep shift between 1 and 31 so that neither 1u shift is undefined.
  const std::uint32_t kept = value >> shift;
  const std::uint32_t rest = value & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  return kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
}

std::uint8_t reference_float8(float y, const Float8Format& format) {
  const std::uint32_t x = bits_of(y);
  // The float's sign bit moves to bit 7 of the code.
  const std::uint32_t sign = (x >> 31) << 7;
  if (std::isnan(y)) return static_cast<std::uint8_t>(sign | format.nan_code);
  if (y == 0.0f) return static_cast<std::uint8_t>(sign);
  // A format with no infinity code sends infinities to its NaN code, with their sign.
  if (std::isinf(y)) return static_cast<std::uint8_t>(sign | format.infinity_code.value_or(format.nan_code));
  // Rebiases the exponent field. For E4M3FN, 1.0 (field 127) must come out as code 0x38, field 7
  // with m = 3, which is what this expression yields.
  int exponent = static_cast<int>((x >> 23) & 0xff) + format.exponent_bias - 127;
  // Adds the implicit leading 1 at bit 23.
  const std::uint32_t significand = (x & 0x7fffff) | 0x800000;
  const int m = format.mantissa_bits;
  // A rebiased exponent of 0 or below is under the format's normal range. The extra -exponent in
  // the shift scales the significand down to subnormal steps. A rounded result of 1 << m is the
  // smallest normal code as it stands, so a carry into the normal range needs no special case.
  // Example, E4M3FN 7.5·2^-9: exponent 0, significand 0xF00000, shift 21, which is 7 and a half,
  // so the tie goes to the even 8, giving 0x08.
  if (exponent <= 0) {
    const int shift = 24 - m - exponent;
    // With a shift of 32 or more the whole significand falls below the rounding point, and the
    // shift would be undefined, so the result is a zero with the sign.
    if (shift >= 32) return static_cast<std::uint8_t>(sign);
    return static_cast<std::uint8_t>(sign | round_shift_ties_to_even(significand, shift));
  }
  const std::uint32_t rounded = round_shift_ties_to_even(significand, 23 - m);
  std::uint32_t mantissa;
  // A carry that reaches bit m + 1 means the significand rounded up into the next power of two:
  // the exponent goes up by one and the mantissa starts again at 0.
  if (rounded >> (m + 1)) {
    exponent += 1;
    mantissa = 0;
  } else {
    mantissa = rounded & ((1u << m) - 1);
  }
  // Values past the largest finite code saturate to it rather than becoming infinity, in both
  // formats. For E4M3FN, 480 gives exponent 15 with mantissa 7, above the largest mantissa allowed
  // at that exponent, and so returns 0x7e.
  if (exponent > format.largest_finite_exponent_field ||
      (exponent == format.largest_finite_exponent_field &&
       static_cast<int>(mantissa) > format.largest_mantissa_field_at_that_exponent)) {
    return static_cast<std::uint8_t>(sign | format.largest_finite_code);
  }
  return static_cast<std::uint8_t>(sign | (static_cast<std::uint32_t>(exponent) << m) | mantissa);
}

std::uint16_t reference_half(float value) {
  const std::uint32_t x = bits_of(value);
  // The sign moves from bit 31 to bit 15.
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::uint32_t exponent = (x >> 23) & 0xff;
  const std::uint32_t fraction = x & 0x7fffff;
  // NaN becomes 0x7e00 and infinity 0x7c00, each with its sign.
  if (exponent == 255) return static_cast<std::uint16_t>(sign | (fraction ? 0x7e00 : 0x7c00));
  // Field 143 is 2^16 and above, past every finite float16, so the result is infinity.
  if (exponent >= 143) return static_cast<std::uint16_t>(sign | 0x7c00);
  // Fields 113 to 142 are float16 normals, whose field is the float field minus 112. The result
  // keeps 10 fraction bits and adds bit 12, the half bit, without looking at lower bits: that is
  // half away from zero. Because of the +, a carry can run into the exponent. For 65520: field
  // 142, fraction 0x7ff000, and 0x7800 + 0x3ff + 1 = 0x7c00.
  if (exponent >= 113) {
    return static_cast<std::uint16_t>(sign + ((exponent - 112) << 10) + (fraction >> 13) + ((fraction >> 12) & 1));
  }
  // Fields 102 to 112 are float16 subnormals. Shifting the full significand leaves bit 13 of g
  // worth 2^-24. For 2^-25: field 102, g = 0x800000 >> 11 = 0x1000, so g >> 13 is 0, plus the half
  // bit 1, giving 1.
  if (exponent >= 102) {
    const std::uint32_t g = (fraction | 0x800000) >> (113 - exponent);
    return static_cast<std::uint16_t>(sign | ((g >> 13) + ((g >> 12) & 1)));
  }
  // Below 2^-25 every value rounds to a zero that keeps its sign.
  return static_cast<std::uint16_t>(sign);
}

// Float patterns that cover every sign and exponent, every rounding position's exact ties and
// their neighbours (mantissas k * 2^j and one ulp either side), and a pseudo-random spread.
std::vector<float> rounding_probe_values() {
  std::vector<float> values;
  // The fixed seed makes the probe list the same on every run, so a failure shows up again with
  // the same input.
  std::mt19937 random(12345);
  for (std::uint32_t sign = 0; sign < 2; ++sign) {
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
      const std::uint32_t base = (sign << 31) | (exponent << 23);
      // For each sign and exponent, this takes every mantissa that is a multiple of 2^step, for
      // step 14 to 22, with its neighbours one below and one above, plus 512 random mantissas.
      // That gives 3578 values per exponent and 1,831,936 in all.
      for (std::uint32_t step = 14; step <= 22; ++step) {
        for (std::uint32_t k = 0; k < (1u << (23 - step)); ++k) {
          const std::uint32_t mantissa = k << step;
          // For k = 0, mantissa - 1 wraps around, and the 0x7fffff mask turns it into the all-ones
          // mantissa of the same exponent, so the neighbour stays within the same sign and
          // exponent.
          for (std::uint32_t nearby : {mantissa - 1, mantissa, mantissa + 1}) {
            values.push_back(float_of(base | (nearby & 0x7fffff)));
          }
        }
      }
      for (int i = 0; i < 512; ++i) values.push_back(float_of(base | (random() & 0x7fffff)));
    }
  }
  return values;
}

class Float8Rules : public ::testing::TestWithParam<const Float8Format*> {};

TEST_P(Float8Rules, EncoderFollowsTheRoundingRules) {
  const Float8Format& format = *GetParam();
  for (float value : rounding_probe_values()) {
    // ASSERT stops at the first mismatch and prints its bits in hex rather than flooding the log.
    ASSERT_EQ(float_to_float8(value, format), reference_float8(value, format)) << std::hex << bits_of(value);
  }
}

TEST_P(Float8Rules, EveryCodeDecodesAndEncodesBack) {
  const Float8Format& format = *GetParam();
  std::vector<std::uint8_t> codes(256);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i);
  // Decoding with scale 1 and then encoding gives each code's own value straight back to the
  // encoder.
  auto decoded = decode_float8(pack(codes), format, 1.0f);
  ASSERT_TRUE(decoded.has_value());
  auto encoded = encode_float8(*decoded, format, 1.0f);
  ASSERT_TRUE(encoded.has_value());
  const auto values = unpack<float>(*decoded);
  const auto back = unpack<std::uint8_t>(*encoded);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint8_t code = codes[i];
    const std::uint8_t sign = code & 0x80;
    // NaN codes return as the format's NaN code with their sign. Every other code must be its own
    // round trip, infinities and negative zero included.
    if (std::isnan(values[i])) {
      EXPECT_EQ(back[i], sign | format.nan_code) << std::hex << int{code};
    } else {
      EXPECT_EQ(back[i], code) << std::hex << int{code};
    }
  }
}

// Each format's dtype_name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Formats, Float8Rules, ::testing::Values(&kFloat8E4M3FN, &kFloat8E5M2),
                         [](const auto& info) { return std::string(info.param->dtype_name); });

TEST(HalfRules, NarrowingFollowsTheRoundingRules) {
  for (float value : rounding_probe_values()) {
    ASSERT_EQ(float_to_half(value), reference_half(value)) << std::hex << bits_of(value);
  }
}

struct Float8EncodeCase {
  const char* name;
  const Float8Format* format;
  float value;
  float scale;
  std::uint8_t expected;
};

class Float8Encoding : public ::testing::TestWithParam<Float8EncodeCase> {};

// A scale of 2 halves the value, so 896 encodes as 448, 0x7e.
TEST_P(Float8Encoding, GivesCode) {
  const auto& c = GetParam();
  auto encoded = encode_float8(pack(std::vector<float>{c.value}), *c.format, c.scale);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_THAT(unpack<std::uint8_t>(*encoded), ElementsAreArray({c.expected}));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Float8Encoding,
    ::testing::Values(
        Float8EncodeCase{"e4m3_largest", &kFloat8E4M3FN, 448.0f, 1.0f, 0x7e},
        Float8EncodeCase{"e4m3_negative_largest", &kFloat8E4M3FN, -448.0f, 1.0f, 0xfe},
        Float8EncodeCase{"e4m3_tie_above_largest_rounds_to_even", &kFloat8E4M3FN, 464.0f, 1.0f, 0x7e},
        Float8EncodeCase{"e4m3_would_be_nan_saturates", &kFloat8E4M3FN, 480.0f, 1.0f, 0x7e},
        Float8EncodeCase{"e4m3_far_above_saturates", &kFloat8E4M3FN, -1e30f, 1.0f, 0xfe},
        Float8EncodeCase{"e4m3_infinity_is_nan_code", &kFloat8E4M3FN, kInf, 1.0f, 0x7f},
        Float8EncodeCase{"e4m3_negative_infinity", &kFloat8E4M3FN, -kInf, 1.0f, 0xff},
        Float8EncodeCase{"e4m3_nan", &kFloat8E4M3FN, kNaN, 1.0f, 0x7f},
        Float8EncodeCase{"e4m3_negative_nan_keeps_sign", &kFloat8E4M3FN, -kNaN, 1.0f, 0xff},
        Float8EncodeCase{"e4m3_negative_zero", &kFloat8E4M3FN, -0.0f, 1.0f, 0x80},
        Float8EncodeCase{"e4m3_one", &kFloat8E4M3FN, 1.0f, 1.0f, 0x38},
        Float8EncodeCase{"e4m3_tie_rounds_to_even_down", &kFloat8E4M3FN, 1.0625f, 1.0f, 0x38},
        Float8EncodeCase{"e4m3_tie_rounds_to_even_up", &kFloat8E4M3FN, 1.1875f, 1.0f, 0x3a},
        Float8EncodeCase{"e4m3_smallest_subnormal", &kFloat8E4M3FN, 0x1p-9f, 1.0f, 0x01},
        Float8EncodeCase{"e4m3_half_subnormal_ties_to_zero", &kFloat8E4M3FN, 0x1p-10f, 1.0f, 0x00},
        Float8EncodeCase{"e4m3_subnormal_tie_rounds_up_to_even", &kFloat8E4M3FN, 3 * 0x1p-10f, 1.0f, 0x02},
        Float8EncodeCase{"e4m3_subnormal_carries_into_normal", &kFloat8E4M3FN, 7.5f * 0x1p-9f, 1.0f, 0x08},
        Float8EncodeCase{"e4m3_scale_divides", &kFloat8E4M3FN, 896.0f, 2.0f, 0x7e},
        Float8EncodeCase{"e5m2_largest", &kFloat8E5M2, 57344.0f, 1.0f, 0x7b},
        Float8EncodeCase{"e5m2_above_largest_saturates", &kFloat8E5M2, 60000.0f, 1.0f, 0x7b},
        Float8EncodeCase{"e5m2_tie_carry_saturates", &kFloat8E5M2, 61440.0f, 1.0f, 0x7b},
        Float8EncodeCase{"e5m2_negative_saturates", &kFloat8E5M2, -1e9f, 1.0f, 0xfb},
        Float8EncodeCase{"e5m2_infinity", &kFloat8E5M2, kInf, 1.0f, 0x7c},
        Float8EncodeCase{"e5m2_negative_infinity", &kFloat8E5M2, -kInf, 1.0f, 0xfc},
        Float8EncodeCase{"e5m2_nan", &kFloat8E5M2, kNaN, 1.0f, 0x7e},
        Float8EncodeCase{"e5m2_one", &kFloat8E5M2, 1.0f, 1.0f, 0x3c},
        Float8EncodeCase{"e5m2_smallest_subnormal", &kFloat8E5M2, 0x1p-16f, 1.0f, 0x01},
        Float8EncodeCase{"e5m2_half_subnormal_ties_to_zero", &kFloat8E5M2, 0x1p-17f, 1.0f, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

struct Float8DecodeCase {
  const char* name;
  const Float8Format* format;
  std::uint8_t code;
  float scale;
  float expected;  // NaN means any NaN of the code's sign
};

class Float8Decoding : public ::testing::TestWithParam<Float8DecodeCase> {};

TEST_P(Float8Decoding, GivesValue) {
  const auto& c = GetParam();
  auto decoded = decode_float8(pack(std::vector<std::uint8_t>{c.code}), *c.format, c.scale);
  ASSERT_TRUE(decoded.has_value());
  const auto values = unpack<float>(*decoded);
  ASSERT_EQ(values.size(), 1u);
  // NaN rows check only NaN-ness and the code's sign, since the payload is left open. Other rows
  // compare bits, so -0.0 must stay negative.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(values[0]));
    EXPECT_EQ(std::signbit(values[0]), (c.code & 0x80) != 0);
  } else {
    EXPECT_EQ(bits_of(values[0]), bits_of(c.expected));
  }
}

// Decoding multiplies by the scale: 0x7e is 448, and times 0.5 that is 224. Infinities stay
// infinite under any scale, and negative zero stays -0.0 under a scale of 3.
INSTANTIATE_TEST_SUITE_P(
    Edges, Float8Decoding,
    ::testing::Values(Float8DecodeCase{"e4m3_largest", &kFloat8E4M3FN, 0x7e, 1.0f, 448.0f},
                      Float8DecodeCase{"e4m3_negative_one", &kFloat8E4M3FN, 0xb8, 1.0f, -1.0f},
                      Float8DecodeCase{"e4m3_smallest_subnormal", &kFloat8E4M3FN, 0x01, 1.0f, 0x1p-9f},
                      Float8DecodeCase{"e4m3_smallest_normal", &kFloat8E4M3FN, 0x08, 1.0f, 0x1p-6f},
                      Float8DecodeCase{"e4m3_negative_zero", &kFloat8E4M3FN, 0x80, 3.0f, -0.0f},
                      Float8DecodeCase{"e4m3_nan", &kFloat8E4M3FN, 0x7f, 2.0f, kNaN},
                      Float8DecodeCase{"e4m3_negative_nan", &kFloat8E4M3FN, 0xff, 2.0f, kNaN},
                      Float8DecodeCase{"e4m3_scaled", &kFloat8E4M3FN, 0x7e, 0.5f, 224.0f},
                      Float8DecodeCase{"e5m2_largest", &kFloat8E5M2, 0x7b, 1.0f, 57344.0f},
                      Float8DecodeCase{"e5m2_infinity_unscaled", &kFloat8E5M2, 0x7c, 0.25f, kInf},
                      Float8DecodeCase{"e5m2_negative_infinity", &kFloat8E5M2, 0xfc, 4.0f, -kInf},
                      Float8DecodeCase{"e5m2_nan_codes", &kFloat8E5M2, 0x7d, 1.0f, kNaN},
                      Float8DecodeCase{"e5m2_smallest_subnormal_scaled", &kFloat8E5M2, 0x01, 2.0f, 0x1p-15f}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Whole buffers

TEST(FiniteAmax, SkipsNonFiniteValues) {
  // The result is the largest magnitude among finite elements; NaN and infinities are skipped.
  // With none left, or an empty buffer, the result is 0.
  EXPECT_EQ(finite_amax(pack(std::vector<float>{1.0f, -7.5f, kInf, -kInf, kNaN, 3.0f})), 7.5f);
  EXPECT_EQ(finite_amax(pack(std::vector<float>{kNaN, -kInf})), 0.0f);
  EXPECT_EQ(finite_amax({}), 0.0f);
}

TEST(QuantScale, FallsBackToOneUnlessNormal) {
  // The scale is amax divided by the format's largest finite value: 896 / 448 = 2 and 57344 /
  // 57344 = 1. When the quotient is zero or subnormal, as 1e-37 / 448 ≈ 2.2e-40 is, the scale is
  // 1.
  EXPECT_EQ(quant_scale_for(896.0f, kFloat8E4M3FN), 2.0f);
  EXPECT_EQ(quant_scale_for(57344.0f, kFloat8E5M2), 1.0f);
  EXPECT_EQ(quant_scale_for(0.0f, kFloat8E4M3FN), 1.0f);
  EXPECT_EQ(quant_scale_for(1e-37f, kFloat8E4M3FN), 1.0f);  // the quotient is subnormal
}

// Buffers spanning several parallel chunks and a partial one come out element by element the
// same as the element functions, with nothing lost at the chunk seams.
class ChunkedBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed with a spread of 40 makes the data repeatable, with magnitudes mostly far below
    // the planted -1000.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 40.0f);
    // 3 · 16384 + 5 elements, so the buffer does not divide evenly and the last chunk is partial.
    values_.resize(3 * 16384 + 5);
    for (float& v : values_) v = normal(random);
    values_.back() = -1000.0f;  // the largest magnitude sits in the partial last chunk
    bytes_ = pack(values_);
  }
  std::vector<float> values_;
  Bytes bytes_;
};

TEST_F(ChunkedBuffers, NarrowingAndWideningCoverEveryElement) {
  auto bf16 = narrow_from_fp32(bytes_, "bfloat16");
  auto f16 = narrow_from_fp32(bytes_, "float16");
  ASSERT_TRUE(bf16.has_value());
  ASSERT_TRUE(f16.has_value());
  const auto bf16_codes = unpack<std::uint16_t>(*bf16);
  const auto f16_codes = unpack<std::uint16_t>(*f16);
  ASSERT_EQ(bf16_codes.size(), values_.size());
  ASSERT_EQ(f16_codes.size(), values_.size());
  auto bf16_back = widen_to_fp32(*bf16, "bfloat16");
  auto f16_back = widen_to_fp32(*f16, "float16");
  ASSERT_TRUE(bf16_back.has_value());
  ASSERT_TRUE(f16_back.has_value());
  const auto bf16_values = unpack<float>(*bf16_back);
  const auto f16_values = unpack<float>(*f16_back);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // Each element is checked against the element function, with its index printed, so a seam that
    // skips or moves an element shows up by position.
    ASSERT_EQ(bf16_codes[i], float_to_bfloat16(values_[i])) << i;
    ASSERT_EQ(f16_codes[i], float_to_half(values_[i])) << i;
    ASSERT_EQ(bits_of(bf16_values[i]), bits_of(bfloat16_to_float(bf16_codes[i]))) << i;
    ASSERT_EQ(bits_of(f16_values[i]), bits_of(half_to_float(f16_codes[i]))) << i;
  }
}

TEST_F(ChunkedBuffers, Float8CoversEveryElement) {
  EXPECT_EQ(finite_amax(bytes_), 1000.0f);
  // The scale is 1000 / 448, so -1000 encodes to -448, E4M3FN's largest negative code 0xfe.
  const float scale = quant_scale_for(1000.0f, kFloat8E4M3FN);
  auto codes = encode_float8(bytes_, kFloat8E4M3FN, scale);
  ASSERT_TRUE(codes.has_value());
  const auto code_list = unpack<std::uint8_t>(*codes);
  ASSERT_EQ(code_list.size(), values_.size());
  EXPECT_EQ(code_list.back(), 0xfe);
  auto decoded = decode_float8(*codes, kFloat8E4M3FN, scale);
  ASSERT_TRUE(decoded.has_value());
  const auto decoded_values = unpack<float>(*decoded);
  ASSERT_EQ(decoded_values.size(), values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // The reference multiplies by 1/scale instead of dividing. The buffer encoder must use the
    // same reciprocal for the codes to match bit for bit, and decoding multiplies by the scale.
    ASSERT_EQ(code_list[i], float_to_float8(values_[i] * (1.0f / scale), kFloat8E4M3FN)) << i;
    ASSERT_EQ(bits_of(decoded_values[i]), bits_of(float8_to_float(code_list[i], kFloat8E4M3FN) * scale)) << i;
  }
}

struct LengthErrorCase {
  const char* name;
  bool widen;
  const char* dtype;
  std::size_t length;
  const char* message;
};

class ConversionErrors : public ::testing::TestWithParam<LengthErrorCase> {};

TEST_P(ConversionErrors, AreInvalidConfig) {
  const auto& c = GetParam();
  // The zero-filled buffer has the row's length. The widen flag chooses which function is called.
  const Bytes bytes(c.length, std::byte{0});
  expect_invalid_config(c.widen ? widen_to_fp32(bytes, c.dtype) : narrow_from_fp32(bytes, c.dtype), c.message);
}

// A length must be a multiple of the source element size, which the message names by its short
// spelling. Dtype names here must be exact canonical names, so "Float16" is refused, unlike
// DType::parse. Float8 and integer dtypes are refused in either direction.
INSTANTIATE_TEST_SUITE_P(
    Messages, ConversionErrors,
    ::testing::Values(
        LengthErrorCase{"odd_bf16", true, "bfloat16", 3, "bf16 data length 3 is not a multiple of 2"},
        LengthErrorCase{"odd_fp16", true, "float16", 5, "fp16 data length 5 is not a multiple of 2"},
        LengthErrorCase{"short_fp64", true, "float64", 12, "fp64 data length 12 is not a multiple of 8"},
        LengthErrorCase{"widen_integer", true, "int64", 8, "'int64' is not a float dtype this build can cast"},
        LengthErrorCase{"widen_float8", true, "float8_e4m3fn", 1,
                        "'float8_e4m3fn' is not a float dtype this build can cast"},
        LengthErrorCase{"narrow_to_bf16", false, "bfloat16", 6, "fp32 data length 6 is not a multiple of 4"},
        LengthErrorCase{"narrow_to_fp16", false, "float16", 2, "fp32 data length 2 is not a multiple of 4"},
        LengthErrorCase{"narrow_to_fp64", false, "float64", 7, "fp32 data length 7 is not a multiple of 4"},
        LengthErrorCase{"narrow_to_float8", false, "float8_e5m2", 4,
                        "'float8_e5m2' is not a float dtype this build can cast"},
        LengthErrorCase{"dtype_names_are_exact", false, "Float16", 4,
                        "'Float16' is not a float dtype this build can cast"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Float8Buffers, EncodingNeedsWholeFloats) {
  // Encoding reads whole float32 elements, so 10 bytes are refused before anything is encoded.
  expect_invalid_config(encode_float8(Bytes(10, std::byte{0}), kFloat8E5M2, 1.0f),
                        "fp32 data length 10 is not a multiple of 4");
}

#if !defined(__SANITIZE_ADDRESS__)
// 2^60 bytes of bfloat16 are 2^59 elements, which need 2^61 bytes of float32. That failed
// allocation must come back as an InvalidConfig error, not an exception. The test is left out of
// AddressSanitizer builds.
TEST(Allocation, OutOfMemoryIsAnError) {
  // Never read: the output allocation (2^61 bytes) fails first.
  static const std::byte one{};
  const ByteView huge(&one, std::size_t{1} << 60);
  auto widened = widen_to_fp32(huge, "bfloat16");
  ASSERT_FALSE(widened.has_value());
  EXPECT_EQ(widened.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_THAT(widened.error().text(), ::testing::StartsWith("out of memory"));
}
#endif

// ---------------------------------------------------------------------------------------------
// Cast for storage

DTypePolicy policy_of(RuleList list) {
  auto policy = DTypePolicy::from_rules(rules(list));
  // A bad rule list is recorded as a test failure, but an empty policy is returned so the test can
  // go on.
  EXPECT_TRUE(policy.has_value());
  return policy.value_or(DTypePolicy());
}

struct UnchangedCase {
  const char* name;
  const char* policy_dtype;
  const char* tensor_dtype;
  const char* tensor_name;
};

class CastUnchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(CastUnchanged, StoresTheInputAsItIs) {
  const auto& c = GetParam();
  // The "none" rule exempts optimizer names, and every other name gets the row's dtype.
  const auto policy = policy_of({{"optimizer/*", "none"}, {"*", c.policy_dtype}});
  // 16 bytes is a whole number of elements for every dtype in the table.
  const Bytes input(16, std::byte{0x3c});
  auto cast = cast_for_storage(c.tensor_name, c.tensor_dtype, input, policy);
  ASSERT_TRUE(cast.has_value()) << cast.error().message();
  EXPECT_EQ(cast->dtype, c.tensor_dtype);
  EXPECT_FALSE(cast->converted.has_value());
  EXPECT_EQ(cast->original_dtype, std::nullopt);
  EXPECT_EQ(cast->quant_scale, std::nullopt);
  // The stored bytes are the caller's own buffer, not a copy.
  EXPECT_EQ(cast->stored_bytes(input).data(), input.data());
}

// A tensor stays as it is when it already has the target dtype, when it is not a float (integers,
// bool, unknown names such as complex64), when it is already float8, or when a "none" rule exempts
// it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CastUnchanged,
    ::testing::Values(UnchangedCase{"same_dtype_as_target", "float16", "float16", "model/w"},
                      UnchangedCase{"integer_under_fp8_rule", "fp8", "int64", "model/step"},
                      UnchangedCase{"bool_under_bf16_rule", "bf16", "bool", "model/mask"},
                      UnchangedCase{"float8_tensor_is_not_recast", "bf16", "float8_e5m2", "model/w"},
                      UnchangedCase{"unknown_dtype", "fp16", "complex64", "model/w"},
                      UnchangedCase{"exempted_by_none_rule", "bf16", "float32", "optimizer/m"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CastForStorage, Float64ToFloat16IsRoundedTwice) {
  // Just under half a float16 ulp above 1: direct rounding would give 1.0, but the value first
  // becomes the float 1 + 2^-11, which then rounds half away to 1 + 2^-10.
  const Bytes input = pack(std::vector<double>{1.0 + 0x1p-11 - 0x1p-40, -2.0});
  // -2.0 is exact in float16, as 0xc000.
  auto cast = cast_for_storage("w", "float64", input, policy_of({{"*", "fp16"}}));
  ASSERT_TRUE(cast.has_value()) << cast.error().message();
  EXPECT_EQ(cast->dtype, "float16");
  EXPECT_EQ(cast->original_dtype, "float64");
  EXPECT_EQ(cast->quant_scale, std::nullopt);
  ASSERT_TRUE(cast->converted.has_value());
  EXPECT_THAT(unpack<std::uint16_t>(*cast->converted), ElementsAreArray({0x3c01, 0xc000}));
}

TEST(CastForStorage, Float32ToBFloat16) {
  const std::vector<float> values{1.0f + 0x1p-8f, -3.0f, 0.0f};
  // 1 + 2^-8 is a bfloat16 tie and goes to the even 0x3f80. -3 is 0xc040, and 0.0 stays all zero
  // bits.
  auto cast = cast_for_storage("w", "float32", pack(values), policy_of({{"*", "bf16"}}));
  ASSERT_TRUE(cast.has_value());
  EXPECT_EQ(cast->dtype, "bfloat16");
  EXPECT_EQ(cast->original_dtype, "float32");
  ASSERT_TRUE(cast->converted.has_value());
  EXPECT_THAT(unpack<std::uint16_t>(*cast->converted), ElementsAreArray({0x3f80, 0xc040, 0x0000}));
}

TEST(CastForStorage, WideningTargetsAreExact) {
  // bfloat16 0x3f81 widens to 0x3f810000 with no change in value.
  auto to_float32 = cast_for_storage("w", "bfloat16", pack(std::vector<std::uint16_t>{0x3f81, 0xc040}),
                                     policy_of({{"*", "fp32"}}));
  ASSERT_TRUE(to_float32.has_value());
  EXPECT_EQ(to_float32->dtype, "float32");
  EXPECT_EQ(to_float32->original_dtype, "bfloat16");
  ASSERT_TRUE(to_float32->converted.has_value());
  EXPECT_THAT(unpack<std::uint32_t>(*to_float32->converted), ElementsAreArray({0x3f810000u, 0xc0400000u}));

  // The policy takes the "double" spelling. The float 0.1f widens to its own double value, which
  // is not the double nearest 0.1.
  auto to_float64 =
      cast_for_storage("w", "float32", pack(std::vector<float>{0.1f}), policy_of({{"*", "double"}}));
  ASSERT_TRUE(to_float64.has_value());
  EXPECT_EQ(to_float64->dtype, "float64");
  ASSERT_TRUE(to_float64->converted.has_value());
  EXPECT_THAT(unpack<double>(*to_float64->converted), ElementsAreArray({static_cast<double>(0.1f)}));
}

TEST(CastForStorage, Float8ScaleComesFromTheFiniteMaximum) {
  // NaN and the infinities are skipped, so the finite maximum is 3 and the scale 3 / 448.
  const std::vector<float> values{1.0f, -3.0f, 0.5f, kNaN, kInf, -kInf};
  auto cast = cast_for_storage("w", "float32", pack(values), policy_of({{"*", "fp8"}}));
  ASSERT_TRUE(cast.has_value());
  EXPECT_EQ(cast->dtype, "float8_e4m3fn");
  EXPECT_EQ(cast->original_dtype, "float32");
  EXPECT_THAT(cast->quant_scale, Optional(3.0f / 448.0f));
  ASSERT_TRUE(cast->converted.has_value());
  const auto codes = unpack<std::uint8_t>(*cast->converted);
  ASSERT_EQ(codes.size(), values.size());
  // -3 / (3 / 448) = -448 gives 0xfe. NaN and +infinity become the NaN code 0x7f, and -infinity
  // becomes 0xff.
  EXPECT_EQ(codes[1], 0xfe);  // the largest magnitude lands on the largest finite code
  EXPECT_EQ(codes[3], 0x7f);
  EXPECT_EQ(codes[4], 0x7f);
  EXPECT_EQ(codes[5], 0xff);
}

TEST(CastForStorage, Float8FromNarrowSourcesWidensFirst) {
  // float16 57344 is 0x7b00, -1 is 0xbc00.
  auto cast = cast_for_storage("w", "float16", pack(std::vector<std::uint16_t>{0x7b00, 0xbc00}),
                               policy_of({{"*", "fp8_e5m2"}}));
  ASSERT_TRUE(cast.has_value());
  EXPECT_EQ(cast->dtype, "float8_e5m2");
  EXPECT_EQ(cast->original_dtype, "float16");
  EXPECT_THAT(cast->quant_scale, Optional(1.0f));
  ASSERT_TRUE(cast->converted.has_value());
  EXPECT_THAT(unpack<std::uint8_t>(*cast->converted), ElementsAreArray({0x7b, 0xbc}));
}

struct ScaleFallbackCase {
  const char* name;
  std::vector<float> values;
};

class Float8ScaleFallback : public ::testing::TestWithParam<ScaleFallbackCase> {};

// Whenever no finite nonzero value exists, the scale is 1 and the output still has one byte per
// element: none for an empty tensor.
TEST_P(Float8ScaleFallback, IsOne) {
  auto cast = cast_for_storage("w", "float32", pack(GetParam().values), policy_of({{"*", "fp8"}}));
  ASSERT_TRUE(cast.has_value());
  EXPECT_THAT(cast->quant_scale, Optional(1.0f));
  ASSERT_TRUE(cast->converted.has_value());
  EXPECT_EQ(cast->converted->size(), GetParam().values.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Float8ScaleFallback,
                         ::testing::Values(ScaleFallbackCase{"all_zero", {0.0f, -0.0f, 0.0f}},
                                           ScaleFallbackCase{"all_non_finite", {kNaN, kInf, -kInf}},
                                           ScaleFallbackCase{"empty", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CastForStorage, LengthErrorsAreReported) {
  // Lengths are checked against the source dtype's element size, whatever the target is.
  expect_invalid_config(cast_for_storage("w", "float32", Bytes(7, std::byte{0}), policy_of({{"*", "fp8"}})),
                        "fp32 data length 7 is not a multiple of 4");
  expect_invalid_config(cast_for_storage("w", "float32", Bytes(6, std::byte{0}), policy_of({{"*", "bf16"}})),
                        "fp32 data length 6 is not a multiple of 4");
  expect_invalid_config(cast_for_storage("w", "float16", Bytes(3, std::byte{0}), policy_of({{"*", "bf16"}})),
                        "fp16 data length 3 is not a multiple of 2");
}

// ---------------------------------------------------------------------------------------------
// Restore after loading

TEST(RestoreAfterLoading, MovesTheBufferThroughWhenNothingApplies) {
  Bytes stored(12, std::byte{0x41});
  const std::byte* address = stored.data();
  // With no original dtype, the stored buffer is handed back moved, not copied, so its data
  // pointer is unchanged.
  auto restored = restore_after_loading(std::move(stored), "float32", std::nullopt, std::nullopt);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->data(), address);

  Bytes same(8, std::byte{0x41});
  address = same.data();
  // An original dtype equal to the stored one also passes the buffer through unchanged.
  auto restored_same = restore_after_loading(std::move(same), "bfloat16", "bfloat16", std::nullopt);
  ASSERT_TRUE(restored_same.has_value());
  EXPECT_EQ(restored_same->data(), address);
}

TEST(RestoreAfterLoading, Float8WithoutScaleFails) {
  // Float8 bytes cannot be decoded without their scale, and the message names both the stored and
  // the wanted dtype.
  expect_invalid_config(restore_after_loading(Bytes(4, std::byte{0}), "float8_e4m3fn", "float32", std::nullopt),
                        "tensor stored as float8_e4m3fn carries no quant_scale; its bytes cannot be turned back "
                        "into float32 without it");
  expect_invalid_config(restore_after_loading(Bytes(4, std::byte{0}), "float8_e5m2", "bfloat16", std::nullopt),
                        "tensor stored as float8_e5m2 carries no quant_scale; its bytes cannot be turned back "
                        "into bfloat16 without it");
}

// The size is the number of stored elements times the original element size. 6 bytes of bfloat16
// are 3 elements, so 12 bytes as float32 and 24 as float64. 8 bytes of float32 are 2 elements, so
// 4 bytes as float16. With no original dtype the size stays as it is, even for int8.
TEST(RestoredSize, IsTheSameElementsInTheOriginalDtypeAndRefusesPartialElements) {
  EXPECT_EQ(restored_size(6, "bfloat16", "float32", std::nullopt), 12u);
  EXPECT_EQ(restored_size(6, "bfloat16", "float64", std::nullopt), 24u);
  EXPECT_EQ(restored_size(8, "float32", "float16", std::nullopt), 4u);
  EXPECT_EQ(restored_size(3, "float8_e4m3fn", "float32", 1.0f), 12u);
  EXPECT_EQ(restored_size(7, "int8", std::nullopt, std::nullopt), 7u);
  // restored_size and restore_after_loading refuse a partial element with the same message.
  expect_invalid_config(restored_size(7, "bfloat16", "float32", std::nullopt),
                        "bf16 data length 7 is not a multiple of 2");
  expect_invalid_config(restore_after_loading(Bytes(7, std::byte{0}), "bfloat16", "float32", std::nullopt),
                        "bf16 data length 7 is not a multiple of 2");
  expect_invalid_config(restored_size(6, "float32", "float64", std::nullopt),
                        "fp32 data length 6 is not a multiple of 4");
}

// Saving and loading through every target gives back the caller's dtype; these values are exact
// in every format, so the bits come back too.
struct RoundTripCase {
  const char* name;
  const char* policy_dtype;
  const char* tensor_dtype;
};

class CastRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CastRoundTrip, RestoresTheCallersDtype) {
  const auto& c = GetParam();
  // Every value here is exact in every format. Their maximum of 448 gives a scale of 1 for E4M3FN
  // and 2^-7 for E5M2, so scaling changes only exponents.
  const std::vector<float> values{1.0f, -2.0f, 0.5f, 0.0f, 448.0f};
  auto as_source = narrow_from_fp32(pack(values), c.tensor_dtype);
  ASSERT_TRUE(as_source.has_value());
  auto cast = cast_for_storage("w", c.tensor_dtype, *as_source, policy_of({{"*", c.policy_dtype}}));
  ASSERT_TRUE(cast.has_value()) << cast.error().message();
  ASSERT_TRUE(cast->converted.has_value());
  ASSERT_TRUE(cast->original_dtype.has_value());

  const std::optional<std::string_view> original(*cast->original_dtype);
  // Into a destination the caller sized with restored_size: the same bytes.
  auto size = restored_size(cast->converted->size(), cast->dtype, original, cast->quant_scale);
  ASSERT_TRUE(size.has_value()) << size.error().message();
  ASSERT_EQ(*size, as_source->size());
  // The fill of 0x5A makes any byte restore_into leaves unwritten show up as a mismatch.
  Bytes into(*size, std::byte{0x5A});
  auto written = restore_into(*cast->converted, cast->dtype, original, cast->quant_scale, into);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_THAT(into, ElementsAreArray(*as_source));

  // The converted buffer is moved, so this must come after the restore_into check, which reads it.
  auto restored = restore_after_loading(std::move(*cast->converted), cast->dtype, original, cast->quant_scale);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_THAT(*restored, ElementsAreArray(*as_source));
}

INSTANTIATE_TEST_SUITE_P(Targets, CastRoundTrip,
                         ::testing::Values(RoundTripCase{"float32_via_bf16", "bf16", "float32"},
                                           RoundTripCase{"float32_via_fp16", "fp16", "float32"},
                                           RoundTripCase{"float32_via_fp64", "fp64", "float32"},
                                           RoundTripCase{"float32_via_e4m3", "fp8", "float32"},
                                           RoundTripCase{"float32_via_e5m2", "fp8_e5m2", "float32"},
                                           RoundTripCase{"float16_via_bf16", "bf16", "float16"},
                                           RoundTripCase{"float16_via_fp32", "fp32", "float16"},
                                           RoundTripCase{"bfloat16_via_e4m3", "fp8", "bfloat16"},
                                           RoundTripCase{"float64_via_e5m2", "fp8_e5m2", "float64"},
                                           RoundTripCase{"float64_via_fp16", "fp16", "float64"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreAfterLoading, Float8AppliesTheScale) {
  // 0x7e is 448 and 0xb8 is -1, and times 0.5 they give 224 and -0.5.
  auto restored = restore_after_loading(pack(std::vector<std::uint8_t>{0x7e, 0xb8}), "float8_e4m3fn", "float32",
                                        std::optional<float>(0.5f));
  ASSERT_TRUE(restored.has_value());
  EXPECT_THAT(unpack<float>(*restored), ElementsAreArray({224.0f, -0.5f}));
}

struct RefusedPairCase {
  const char* name;
  const char* dtype;
  const char* original;
  const char* message;
};

class RestoreRefused : public ::testing::TestWithParam<RefusedPairCase> {};

TEST_P(RestoreRefused, NamesTheDtypeItCannotCast) {
  const auto& c = GetParam();
  // A scale is passed, so refusal must come from the dtype pair alone. Both functions must give
  // the same message.
  expect_invalid_config(restore_after_loading(Bytes(8, std::byte{0}), c.dtype, std::string_view(c.original), 1.0f),
                        c.message);
  // A load sizes its destination first, and is refused there alike.
  expect_invalid_config(restored_size(8, c.dtype, std::string_view(c.original), 1.0f), c.message);
}

// Refused pairs: an integer stored dtype, an integer original, and float8 named as the original,
// since float8 is only ever a stored form.
INSTANTIATE_TEST_SUITE_P(
    Pairs, RestoreRefused,
    ::testing::Values(
        RefusedPairCase{"integer_stored", "int64", "float32", "'int64' is not a float dtype this build can cast"},
        RefusedPairCase{"integer_original", "bfloat16", "int32", "'int32' is not a float dtype this build can cast"},
        RefusedPairCase{"float8_to_integer", "float8_e4m3fn", "int64",
                        "'int64' is not a float dtype this build can cast"},
        RefusedPairCase{"float_to_float8", "float32", "float8_e5m2",
                        "'float8_e5m2' is not a float dtype this build can cast"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
