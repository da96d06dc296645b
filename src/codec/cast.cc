/*
 * Converts tensor bytes between float dtypes for storage and back. A DTypePolicy built from
 * (pattern, dtype) rules picks a target per tensor name, where the first glob that matches
 * decides. cast_for_storage passes every conversion through 32-bit floats and then either narrows
 * them or encodes 8-bit codes with a scale taken from the largest finite magnitude. It records the
 * original dtype and scale so that restored_size, restore_into and restore_after_loading can
 * rebuild the original element type. Element loops run in chunks through parallel_for, and
 * allocation failures are returned as error values rather than thrown.
 */
#include "codec/cast.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "codec/buffers.h"
#include "runtime/pool.h"

// The 8-bit encoder and the 64-to-32-bit narrowing let the FPU do their round-to-nearest-even;
// they assume the default rounding mode, which nothing in the process is expected to change.

namespace tarnwick {
namespace {

// Elements per unit of parallel work: 64 KiB of 32-bit floats, 16 KiB of 8-bit codes.
constexpr std::size_t kChunkElements = 16384;

// dtype_name(Float32) returns this same view, and cast_for_storage compares dtype text against it
// to skip widening and to choose the plain float32 path.
constexpr std::string_view kFloat32 = "float32";

// Runs body(begin, end) over [0, count) in chunks of kChunkElements on the worker pool.
template <class Body>
void for_each_chunk(std::size_t count, const Body& body) {
  // The chunk count is rounded up, so 40000 elements give 3 chunks: [0,16384), [16384,32768) and
  // [32768,40000). A count of 0 gives no chunks, and the body never runs.
  parallel_for((count + kChunkElements - 1) / kChunkElements, [&](std::size_t chunk) {
    const std::size_t begin = chunk * kChunkElements;
    body(begin, std::min(count, begin + kChunkElements));
  });
}

TarnwickError not_castable(std::string_view dtype) {
  std::string text = "'";
  text.append(dtype).append("' is not a float dtype this build can cast");
  return TarnwickError::invalid_config(std::move(text));
}

// For example, bad_length("bf16", 7, 2) reads "bf16 data length 7 is not a multiple of 2".
TarnwickError bad_length(std::string_view short_name, std::size_t length, std::size_t multiple) {
  return TarnwickError::invalid_config(std::string(short_name) + " data length " + std::to_string(length) +
                                       " is not a multiple of " + std::to_string(multiple));
}

TarnwickError out_of_memory(std::size_t count, std::size_t element_size) {
  return TarnwickError::invalid_config("out of memory: cannot allocate " + std::to_string(count) + " elements of " +
                                       std::to_string(element_size) + " bytes for a float cast");
}

// The one allocation of an output buffer of `count` elements; running out of memory becomes an
// error value.
Result<Bytes> allocate(std::size_t count, std::size_t element_size) {
  // Checked before multiplying, because count * element_size could wrap around and request a small
  // buffer for a huge count.
  if (count > Bytes().max_size() / element_size) return fail(out_of_memory(count, element_size));
  try {
    Bytes out;
    out.resize(count * element_size);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory(count, element_size));
  }
}

Result<Bytes> copy_of(ByteView bytes) {
  TW_ASSIGN_OR_RETURN(Bytes out, allocate(bytes.size(), 1));
  // An empty input is not copied, so memcpy is never handed the data pointer of an empty view.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// One element at a time through `convert`, with unaligned loads and stores, over buffers that do
// not overlap: a loop the compiler can vectorise.
template <class In, class Out, class Convert>
void convert_range(const std::byte* __restrict src, std::byte* __restrict dst, std::size_t count, Convert convert) {
  for (std::size_t i = 0; i < count; ++i) {
    In value;
    // memcpy loads and stores place no alignment requirement on the byte buffers, which may start
    // at any offset.
    std::memcpy(&value, src + i * sizeof(In), sizeof(In));
    const Out converted = convert(value);
    std::memcpy(dst + i * sizeof(Out), &converted, sizeof(Out));
  }
}

// Converts every whole In element of `in` into `out`, which holds exactly as many Out elements,
// in parallel chunks.
template <class In, class Out, class Convert>
void convert_into(ByteView in, MutableByteView out, Convert convert) {
  // Trailing bytes short of a whole In element are dropped by this division, but the output must
  // still match count * sizeof(Out) exactly.
  const std::size_t count = in.size() / sizeof(In);
  if (out.size() != count * sizeof(Out)) programming_error("a cast's output must hold exactly its elements");
  const std::byte* src = in.data();
  std::byte* dst = out.data();
  // Each chunk reads and writes its own disjoint element range, so the chunks share no state.
  for_each_chunk(count, [&](std::size_t begin, std::size_t end) {
    convert_range<In, Out>(src + begin * sizeof(In), dst + begin * sizeof(Out), end - begin, convert);
  });
}

// convert_into a new buffer.
template <class In, class Out, class Convert>
Result<Bytes> convert_elements(ByteView in, Convert convert) {
  TW_ASSIGN_OR_RETURN(Bytes out, allocate(in.size() / sizeof(In), sizeof(Out)));
  convert_into<In, Out>(in, out, convert);
  return out;
}

// The largest finite magnitude in a run of floats, as its bit pattern: for non-negative floats
// the order of the patterns is the order of the values.
std::uint32_t finite_amax_bits(const std::byte* __restrict src, std::size_t count) {
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, src + i * sizeof(bits), sizeof(bits));
    // Clearing the sign bit gives the magnitude: -3.0f (0xc0400000) becomes 0x40400000. Patterns
    // at or above 0x7f800000 are infinities and NaNs, and they count as 0 so they never raise the
    // result.
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    largest = std::max(largest, magnitude < 0x7f800000u ? magnitude : 0u);
  }
  return largest;
}

// The float types casting passes through 32-bit float: float32, bfloat16, float16, float64.
std::optional<DType> castable_float(std::string_view dtype) {
  // The float8 dtypes are not listed, so they are never a widening source or a narrowing target.
  // Only restore_into decodes them, through the float8 path.
  for (DType candidate : {DType::Float32, DType::BFloat16, DType::Float16, DType::Float64}) {
    if (dtype_name(candidate) == dtype) return candidate;
  }
  return std::nullopt;
}

// Decodes the code point starting at `pos` of a UTF-8 text and says how many bytes it spans. A
// byte that does not start a valid sequence is one unit of its own, distinct from every code
// point.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Requires pos < text.size(). An invalid byte decodes to 0x110000 + lead, which is above every
// real code point, so in glob_match it matches only the same invalid byte.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const CodePoint invalid{0x110000u + lead, 1};
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xe0) == 0xc0) {
    // For example, 0xC3 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80
    // and so valid with length 2. The overlong 0xC0 0x80 gives 0, which is below 0x80 and invalid.
    length = 2, value = lead & 0x1fu, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0fu, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07u, smallest = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut short by the end of the text is treated as one invalid byte.
  if (text.size() - pos < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return invalid;
    value = (value << 6) | (byte(pos + i) & 0x3fu);
  }
  // UTF-16 surrogate values are rejected as code points even when their bytes are well formed.
  const bool surrogate = value >= 0xd800 && value <= 0xdfff;
  if (value < smallest || value > 0x10ffff || surrogate) return invalid;
  return {value, length};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::optional<DType>> DType::parse(std::string_view text) {
  // Only ASCII letters are lowered; other bytes pass through unchanged, so spellings match
  // case-insensitively.
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  // An empty setting or "none" parses to no target, which means the tensor is stored unchanged.
  if (lowered.empty() || lowered == "none") return std::optional<DType>();
  struct Spelling {
    std::string_view text;
    DType::Value target;
  };
  static constexpr Spelling kSpellings[] = {
      {"fp64", Float64},           {"float64", Float64},          {"double", Float64},
      {"fp32", Float32},           {"float32", Float32},          {"bf16", BFloat16},
      {"bfloat16", BFloat16},      {"fp16", Float16},             {"float16", Float16},
      {"fp8", Float8E4M3FN},       {"float8", Float8E4M3FN},      {"fp8_e4m3", Float8E4M3FN},
      {"float8_e4m3fn", Float8E4M3FN}, {"fp8_e5m2", Float8E5M2}, {"float8_e5m2", Float8E5M2},
  };
  for (const Spelling& spelling : kSpellings) {
    if (spelling.text == lowered) return std::optional<DType>(spelling.target);
  }
  // The message quotes the lowered text, not the text exactly as given.
  return fail(TarnwickError::invalid_config(
      "unknown save_dtype '" + lowered +
      "'. Use one of: none, bf16, fp16, fp32, fp64, fp8 (= fp8_e4m3), fp8_e5m2. Integer, bool and complex tensors "
      "are stored unchanged and need no setting; they are not cast targets."));
}

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::Float64: return "float64";
    case DType::Float32: return kFloat32;
    case DType::BFloat16: return "bfloat16";
    case DType::Float16: return "float16";
    case DType::Float8E4M3FN: return kFloat8E4M3FN.dtype_name;
    case DType::Float8E5M2: return kFloat8E5M2.dtype_name;
  }
  // Reached only for a value outside the listed cases, and it gives an empty name.
  return {};
}

// Only '*' is special, and it matches any run of code points, including an empty one. Other
// characters compare whole code points. On a mismatch, the last star swallows one more code point
// and matching restarts after it. For example, "a*c" against "abbc" retries the star at "b", then
// at "bb", and then matches "c".
bool glob_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> after_star;  // pattern position just after the last `*` seen
  std::size_t star_name = 0;              // name position that star currently swallows up to

  while (n < name.size()) {
    // '*' is compared as a byte, which is correct because a UTF-8 multi-byte sequence never
    // contains 0x2A.
    if (p < pattern.size() && pattern[p] == '*') {
      after_star = ++p;
      star_name = n;
      continue;
    }
    if (p < pattern.size()) {
      const CodePoint want = code_point_at(pattern, p);
      const CodePoint got = code_point_at(name, n);
      if (want.value == got.value) {
        p += want.length;
        n += got.length;
        continue;
      }
    }
    // Without an earlier star there is nothing to backtrack into, and that includes a pattern that
    // has run out while the name has not.
    if (!after_star) return false;
    star_name += code_point_at(name, star_name).length;
    n = star_name;
    p = *after_star;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Rules keep their given order, because target_for takes the first one that matches. Any dtype
// parse error fails the whole policy.
Result<DTypePolicy> DTypePolicy::from_rules(std::span<const std::pair<std::string, std::string>> rules) {
  std::vector<Rule> parsed;
  parsed.reserve(rules.size());
  for (const auto& [pattern, dtype_text] : rules) {
    if (pattern.empty()) {
      return fail(TarnwickError::invalid_config("save_dtype has an empty pattern; use \"*\" to mean every tensor"));
    }
    TW_ASSIGN_OR_RETURN(std::optional<DType> target, DType::parse(dtype_text));
    parsed.push_back(Rule{pattern, target});
  }
  return DTypePolicy(std::move(parsed));
}

std::optional<DType> DTypePolicy::target_for(std::string_view name) const {
  for (const Rule& rule : rules_) {
    // The matching rule's target may be empty (from "none"), and that still ends the search, so
    // the tensor is kept as it is even if a later rule would cast it.
    if (glob_match(rule.pattern, name)) return rule.target;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

const Float8Format* find_float8_format(std::string_view dtype) {
  if (dtype == kFloat8E4M3FN.dtype_name) return &kFloat8E4M3FN;
  if (dtype == kFloat8E5M2.dtype_name) return &kFloat8E5M2;
  return nullptr;
}

float float8_to_float(std::uint8_t code, const Float8Format& format) {
  // Bit 7 is the sign, the exponent sits above the low mantissa_bits, and the mantissa fills those
  // low bits.
  const int exponent = (code & 0x7f) >> format.mantissa_bits;
  const int mantissa = code & ((1 << format.mantissa_bits) - 1);
  const int exponent_all_ones = (1 << format.exponent_bits) - 1;
  const int mantissa_all_ones = (1 << format.mantissa_bits) - 1;

  float magnitude;
  // Formats with infinities reserve the all-ones exponent for infinity and NaN. Formats without
  // them lose only the code with all-ones exponent and all-ones mantissa to NaN, and the other
  // all-ones-exponent codes are ordinary finite values.
  if (format.has_infinities() && exponent == exponent_all_ones) {
    magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  } else if (!format.has_infinities() && exponent == exponent_all_ones && mantissa == mantissa_all_ones) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (exponent != 0) {
    magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / static_cast<float>(1 << format.mantissa_bits),
                           exponent - format.exponent_bias);
  } else {
    // When the exponent is zero the code is subnormal: the mantissa times the format's smallest
    // subnormal, so mantissa 0 gives zero.
    magnitude = static_cast<float>(mantissa) * format.smallest_subnormal;
  }
  // The sign applies to every code, so 0x80 decodes to -0.0.
  return (code & 0x80) ? -magnitude : magnitude;
}

namespace {

// The 32-bit floats of `bytes` of a castable `source` written into `out`, which must hold exactly
// as many of them (`checked_length` has refused a length short of whole elements).
void widen_into(ByteView bytes, DType source, MutableByteView out) {
  switch (source) {
    case DType::Float32:
      // A float32 source is copied byte for byte, and the output must be exactly as long.
      if (out.size() != bytes.size()) programming_error("a cast's output must hold exactly its elements");
      if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
      return;
    case DType::BFloat16:
      return convert_into<std::uint16_t, float>(bytes, out, [](std::uint16_t v) { return bfloat16_to_float(v); });
    case DType::Float16:
      return convert_into<std::uint16_t, float>(bytes, out, [](std::uint16_t v) { return half_to_float(v); });
    case DType::Float64:
      return convert_into<double, float>(bytes, out, [](double v) { return static_cast<float>(v); });
    default:
      programming_error("widen_into of a dtype that is not castable");
  }
}

// The inverse direction, from packed 32-bit floats to a castable `target`.
void narrow_into(ByteView f32_bytes, DType target, MutableByteView out) {
  switch (target) {
    case DType::Float32:
      // Narrowing to float32 is the same byte copy as widening from it.
      return widen_into(f32_bytes, DType::Float32, out);
    case DType::BFloat16:
      return convert_into<float, std::uint16_t>(f32_bytes, out, [](float v) { return float_to_bfloat16(v); });
    case DType::Float16:
      return convert_into<float, std::uint16_t>(f32_bytes, out, [](float v) { return float_to_half(v); });
    case DType::Float64:
      return convert_into<float, double>(f32_bytes, out, [](float v) { return static_cast<double>(v); });
    default:
      programming_error("narrow_into of a dtype that is not castable");
  }
}

std::size_t castable_size(DType dtype) {
  switch (dtype) {
    case DType::BFloat16:
    case DType::Float16:
      return 2;
    case DType::Float64:
      return 8;
    default:
      // Float32 falls into this case.
      return 4;
  }
}

std::string_view castable_short_name(DType dtype) {
  switch (dtype) {
    case DType::BFloat16: return "bf16";
    case DType::Float16: return "fp16";
    case DType::Float64: return "fp64";
    default: return "fp32";
  }
}

// The length of `bytes` of `dtype` when it is whole elements; the error casts give otherwise.
Status checked_length(std::size_t length, DType dtype) {
  // Refuses a length that is not a whole number of elements, before any buffer is sized from it.
  if (length % castable_size(dtype) != 0) {
    return fail(bad_length(castable_short_name(dtype), length, castable_size(dtype)));
  }
  return {};
}

// The length of the `stored_size / element` elements as `target`; a length no buffer could have
// is refused like an allocation that fails.
Result<std::uint64_t> scaled_size(std::uint64_t stored_size, std::size_t element, DType target) {
  // For example, 10 stored bf16 bytes with element 2 give count 5, which restored as float64 is 40
  // bytes. The division rounds down, so a partial element is not counted.
  const std::uint64_t count = stored_size / element;
  if (count > std::numeric_limits<std::uint64_t>::max() / castable_size(target)) {
    return fail(out_of_memory(count, castable_size(target)));
  }
  return count * castable_size(target);
}

void decode_float8_into(ByteView codes, const Float8Format& format, float scale, MutableByteView out) {
  // All 256 codes are decoded and scaled once, so each element becomes a table lookup. Non-finite
  // values stay unscaled, so infinity and NaN keep their meaning.
  std::array<float, 256> table;
  for (std::size_t code = 0; code < table.size(); ++code) {
    const float value = float8_to_float(static_cast<std::uint8_t>(code), format);
    table[code] = std::isfinite(value) ? value * scale : value;
  }
  convert_into<std::uint8_t, float>(codes, out, [&table](std::uint8_t code) { return table[code]; });
}

}  // namespace

// The flow is: recognise the source dtype, refuse lengths short of whole elements, allocate count
// floats, then convert in parallel chunks.
Result<Bytes> widen_to_fp32(ByteView bytes, std::string_view source_dtype) {
  const std::optional<DType> source = castable_float(source_dtype);
  if (!source) return fail(not_castable(source_dtype));
  TW_RETURN_IF_ERROR(checked_length(bytes.size(), *source));
  const std::size_t count = bytes.size() / castable_size(*source);
  TW_ASSIGN_OR_RETURN(Bytes out, allocate(count, sizeof(float)));
  widen_into(bytes, *source, out);
  return out;
}

Result<Bytes> narrow_from_fp32(ByteView f32_bytes, std::string_view target_dtype) {
  const std::optional<DType> target = castable_float(target_dtype);
  if (!target) return fail(not_castable(target_dtype));
  // A float32 target is a plain copy, without the whole-element length check.
  if (*target == DType::Float32) return copy_of(f32_bytes);
  TW_RETURN_IF_ERROR(checked_length(f32_bytes.size(), DType::Float32));
  TW_ASSIGN_OR_RETURN(Bytes out, allocate(f32_bytes.size() / sizeof(float), castable_size(*target)));
  narrow_into(f32_bytes, *target, out);
  return out;
}

float finite_amax(ByteView f32_bytes) {
  const std::byte* src = f32_bytes.data();
  std::atomic<std::uint32_t> largest{0};
  // Each chunk takes its own maximum and raises the shared one only when it is larger. On failure,
  // compare_exchange_weak reloads seen, so the loop stops once the shared value is at least local.
  // With no elements the result is 0.0f.
  for_each_chunk(f32_bytes.size() / sizeof(float), [&](std::size_t begin, std::size_t end) {
    const std::uint32_t local = finite_amax_bits(src + begin * sizeof(float), end - begin);
    std::uint32_t seen = largest.load(std::memory_order_relaxed);
    while (local > seen && !largest.compare_exchange_weak(seen, local, std::memory_order_relaxed)) {
    }
  });
  return std::bit_cast<float>(largest.load(std::memory_order_relaxed));
}

float quant_scale_for(float amax, const Float8Format& format) {
  // The scale maps amax onto the format's largest finite value. If the scale is zero or subnormal
  // (exponent 0) or infinite or NaN (exponent 0xff), 1.0 is used instead. So an all-zero tensor,
  // where amax is 0, gets scale 1.0 and a finite inverse.
  const float scale = amax / format.largest_finite;
  const std::uint32_t exponent = (std::bit_cast<std::uint32_t>(scale) >> 23) & 0xffu;
  return exponent == 0 || exponent == 0xff ? 1.0f : scale;
}

Result<Bytes> encode_float8(ByteView f32_bytes, const Float8Format& format, float scale) {
  if (f32_bytes.size() % 4 != 0) return fail(bad_length("fp32", f32_bytes.size(), 4));
  // Each element is multiplied by the inverse rather than divided by the scale.
  const float inverse = 1.0f / scale;
  // The format is captured by value so the loop sees its fields as constants that no store to
  // the output can change.
  return convert_elements<float, std::uint8_t>(
      f32_bytes, [format, inverse](float v) { return float_to_float8(v * inverse, format); });
}

Result<Bytes> decode_float8(ByteView codes, const Float8Format& format, float scale) {
  TW_ASSIGN_OR_RETURN(Bytes out, allocate(codes.size(), sizeof(float)));
  decode_float8_into(codes, format, scale, out);
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string_view stored_dtype_for(std::string_view name, std::string_view dtype, const DTypePolicy& policy) {
  const std::optional<DType> target = policy.target_for(name);
  // Dtypes that are not castable floats, such as integers or float8, are kept even when a rule
  // names a target for them.
  if (!target || !castable_float(dtype)) return dtype;
  return dtype_name(*target);
}

Result<CastResult> cast_for_storage(std::string_view name, std::string_view dtype, ByteView bytes,
                                    const DTypePolicy& policy) {
  const std::string_view target_name = stored_dtype_for(name, dtype, policy);
  // When there is no cast, converted and original_dtype stay empty, which marks the bytes as
  // stored as given.
  if (target_name == dtype) {
    return CastResult{.dtype = std::string(dtype), .converted = {}, .original_dtype = {}, .quant_scale = {}};
  }

  CastResult result{.dtype = std::string(target_name), .converted = {}, .original_dtype = std::string(dtype),
                    .quant_scale = {}};
  // Every conversion goes through 32-bit floats; a float32 source is read in place.
  Bytes widened;
  // widened stays empty for a float32 source, and f32 then points at the caller's bytes.
  ByteView f32 = bytes;
  if (dtype != kFloat32) {
    TW_ASSIGN_OR_RETURN(widened, widen_to_fp32(bytes, dtype));
    f32 = widened;
  }

  if (const Float8Format* format = find_float8_format(target_name)) {
    // A float32 source skipped widen_to_fp32 and its length check, so the float8 path checks whole
    // floats here.
    if (f32.size() % 4 != 0) return fail(bad_length("fp32", f32.size(), 4));
    const float scale = quant_scale_for(finite_amax(f32), *format);
    TW_ASSIGN_OR_RETURN(result.converted, encode_float8(f32, *format, scale));
    result.quant_scale = scale;
  } else if (target_name == kFloat32) {
    // This branch is reached only for a non-float32 source, because float32 to float32 returned
    // earlier, so widened holds the converted floats and is moved rather than copied.
    result.converted = std::move(widened);
  } else {
    TW_ASSIGN_OR_RETURN(result.converted, narrow_from_fp32(f32, target_name));
  }
  return result;
}

Result<std::uint64_t> restored_size(std::uint64_t stored_size, std::string_view dtype,
                                    std::optional<std::string_view> original_dtype,
                                    std::optional<float> quant_scale) {
  // With no recorded original, or the same dtype, the stored bytes are already the restored bytes.
  if (!original_dtype || *original_dtype == dtype) return stored_size;

  const std::optional<DType> original = castable_float(*original_dtype);
  if (find_float8_format(dtype)) {
    if (!quant_scale) {
      return fail(TarnwickError::invalid_config("tensor stored as " + std::string(dtype) +
                                                " carries no quant_scale; its bytes cannot be turned back into " +
                                                std::string(*original_dtype) + " without it"));
    }
    if (!original) return fail(not_castable(*original_dtype));
    // Float8 codes take one byte per element: 100 codes with an original of bf16 restore to 200
    // bytes.
    return scaled_size(stored_size, 1, *original);
  }

  // No save stores a tensor under any other pair of dtypes; handing such bytes back as if they
  // were in `original_dtype` would mislabel them, so the pair is refused.
  const std::optional<DType> stored = castable_float(dtype);
  if (!stored) return fail(not_castable(dtype));
  if (!original) return fail(not_castable(*original_dtype));
  // For example, 6 stored fp16 bytes with an original of float32 give 3 elements and 12 bytes.
  TW_RETURN_IF_ERROR(checked_length(stored_size, *stored));
  return scaled_size(stored_size, castable_size(*stored), *original);
}

Status restore_into(ByteView stored, std::string_view dtype, std::optional<std::string_view> original_dtype,
                    std::optional<float> quant_scale, MutableByteView out) {
  // This call does all the dtype, length and quant_scale checks, so the code below can dereference
  // castable_float and quant_scale directly.
  TW_ASSIGN_OR_RETURN(const std::uint64_t size, restored_size(stored.size(), dtype, original_dtype, quant_scale));
  // The caller must size out from restored_size, and any other length is a programming error.
  if (size != out.size()) programming_error("restore_into needs an output of the restored size");
  if (!original_dtype || *original_dtype == dtype) {
    if (!stored.empty()) std::memcpy(out.data(), stored.data(), stored.size());
    return {};
  }
  const DType original = *castable_float(*original_dtype);
  const std::size_t count = size / castable_size(original);

  // Every pair passes through 32-bit floats; only a pair that ends elsewhere needs a buffer for them.
  auto through_fp32 = [&](auto to_fp32) -> Status {
    // When the original is float32, the decoder writes straight into out, and no intermediate
    // buffer is needed.
    if (original == DType::Float32) {
      to_fp32(out);
      return {};
    }
    TW_ASSIGN_OR_RETURN(Bytes f32, allocate(count, sizeof(float)));
    to_fp32(MutableByteView(f32));
    narrow_into(f32, original, out);
    return {};
  };
  if (const Float8Format* format = find_float8_format(dtype)) {
    return through_fp32([&](MutableByteView f32) { decode_float8_into(stored, *format, *quant_scale, f32); });
  }
  const DType source = *castable_float(dtype);
  // Stored float32 needs only a single narrowing into the original dtype.
  if (source == DType::Float32) {
    narrow_into(stored, original, out);
    return {};
  }
  return through_fp32([&](MutableByteView f32) { widen_into(stored, source, f32); });
}

Result<Bytes> restore_after_loading(Bytes stored, std::string_view dtype,
                                    std::optional<std::string_view> original_dtype,
                                    std::optional<float> quant_scale) {
  // Returns the loaded buffer itself when nothing was cast, with no allocation or copy.
  if (!original_dtype || *original_dtype == dtype) return stored;
  TW_ASSIGN_OR_RETURN(const std::uint64_t size, restored_size(stored.size(), dtype, original_dtype, quant_scale));
  // restored_size has passed, so the buffer is sized exactly as restore_into demands.
  TW_ASSIGN_OR_RETURN(Bytes out, allocate(static_cast<std::size_t>(size), 1));
  TW_RETURN_IF_ERROR(restore_into(stored, dtype, original_dtype, quant_scale, out));
  return out;
}

}  // namespace tarnwick
