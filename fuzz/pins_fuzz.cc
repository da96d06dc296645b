// The "pins.json" reader on arbitrary bytes: a list of steps or an error, and the list it
// accepts written back reads as the same set of steps.
#include <algorithm>

#include "coordinator/retention.h"
#include "fuzz_input.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<std::vector<std::uint64_t>> steps = parse_pins(fuzz::input_bytes(data, size));
  if (!steps) return 0;
  std::sort(steps->begin(), steps->end());
  steps->erase(std::unique(steps->begin(), steps->end()), steps->end());
  const std::string text = pins_text(*steps);
  Result<std::vector<std::uint64_t>> again = parse_pins(as_bytes(text));
  fuzz::require(again.has_value() && *again == *steps, "written pins read back as the same steps");
  return 0;
}
