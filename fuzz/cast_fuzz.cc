// The float casts on arbitrary element bytes: every whole-buffer conversion and every restore a
// hostile entry can ask for (any pair of dtype names, any scale) returns bytes or an error,
// and the in-place restore agrees with the allocating one. Single codes must round-trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "codec/cast.h"
#include "fuzz_input.h"

using namespace tarnwick;

namespace {

constexpr std::array<std::string_view, 9> kDTypes = {"float32",       "float16",     "bfloat16", "float64", "float8_e4m3fn",
                                                     "float8_e5m2",   "uint8",       "int64",    "complex64"};

std::optional<std::string_view> pick_original(FuzzedDataProvider& input) {
  const std::size_t choice = input.ConsumeIntegralInRange<std::size_t>(0, kDTypes.size());
  if (choice == kDTypes.size()) return std::nullopt;
  return kDTypes[choice];
}

std::optional<float> pick_scale(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) return std::nullopt;
  std::uint32_t bits = input.ConsumeIntegral<std::uint32_t>();
  float scale = 0;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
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
  FuzzedDataProvider input(data, size);
  const std::string_view dtype = input.PickValueInArray(kDTypes);
  const std::optional<std::string_view> original = pick_original(input);
  const std::optional<float> scale = pick_scale(input);
  check_code_round_trips(input.ConsumeIntegral<std::uint8_t>(), input.ConsumeIntegral<std::uint16_t>());
  const std::vector<std::uint8_t> element_bytes = input.ConsumeRemainingBytes<std::uint8_t>();
  const ByteView stored = fuzz::input_bytes(element_bytes.data(), element_bytes.size());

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
