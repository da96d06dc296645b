// The float casts on arbitrary element bytes: every whole-buffer conversion and every restore a
// hostile entry can ask for (any pair of dtype names, any scale) returns bytes or an error,
// and the in-place restore agrees with the allocating one. Single codes must round-trip. The
// input is: dtype, original dtype, scale (a flag, then a float), an 8-bit code, a 16-bit
// pattern, then the element bytes.
#include <algorithm>
#include <array>
#include <cmath>

#include "codec/cast.h"
#include "fuzz_input.h"

using namespace tarnwick;

namespace {

using fuzz::kDTypes;

std::optional<std::string_view> pick_original(fuzz::InputReader& input) {
  const std::size_t choice = input.choose(kDTypes.size() + 1);
  if (choice == kDTypes.size()) return std::nullopt;
  return kDTypes[choice];
}

std::optional<float> pick_scale(fuzz::InputReader& input) {
  if (input.choose(2) == 0) return std::nullopt;
  return input.take<float>();
}

// Codes that decode to a finite value or an infinity encode back to themselves.
void check_code_round_trips(std::uint8_t code, std::uint16_t half_bits) {
  for (const Float8Format* format : {&kFloat8E4M3FN, &kFloat8E5M2}) {
    const float value = float8_to_float(code, *format);
    if (!std::isnan(value)) fuzz::require(float_to_float8(value, *format) == code, "an 8-bit code round-trips");
  }
  const float half = half_to_float(half_bits);
  if (!std::isnan(half)) fuzz::require(float_to_half(half) == half_bits, "a float16 value round-trips");
  const float brain = bfloat16_to_float(half_bits);
  if (!std::isnan(brain)) fuzz::require(float_to_bfloat16(brain) == half_bits, "a bfloat16 value round-trips");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::string_view dtype = kDTypes[input.choose(kDTypes.size())];
  const std::optional<std::string_view> original = pick_original(input);
  const std::optional<float> scale = pick_scale(input);
  const auto code = input.take<std::uint8_t>();
  check_code_round_trips(code, input.take<std::uint16_t>());
  const ByteView stored = input.remaining();

  (void)widen_to_fp32(stored, dtype);
  (void)narrow_from_fp32(stored, dtype);
  (void)finite_amax(stored);
  if (const Float8Format* format = find_float8_format(dtype)) {
    const float quant = scale.value_or(quant_scale_for(finite_amax(stored), *format));
    (void)encode_float8(stored, *format, quant);
    (void)decode_float8(stored, *format, quant);
  }

  Result<std::uint64_t> size_restored = restored_size(stored.size(), dtype, original, scale);
  Result<Bytes> restored = restore_after_loading(Bytes(stored.begin(), stored.end()), dtype, original, scale);
  fuzz::require(size_restored.has_value() == restored.has_value(), "restored_size fails exactly when the restore does");
  if (!restored) return 0;
  fuzz::require(restored->size() == *size_restored, "the restore makes restored_size bytes");
  Bytes out(*size_restored);
  Status into = restore_into(stored, dtype, original, scale, out);
  fuzz::require(into.has_value(), "restore_into succeeds where restore_after_loading does");
  fuzz::require(std::equal(out.begin(), out.end(), restored->begin()), "both restores give the same bytes");
  return 0;
}
