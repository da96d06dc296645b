// The manifest reader on arbitrary bytes: it returns a Manifest or an error, never crashes, and
// whatever it accepts survives a write and a second read unchanged.
#include "formats/manifest.h"
#include "fuzz_input.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Manifest> manifest = read_manifest(fuzz::input_bytes(data, size));
  if (!manifest) return 0;
  Result<std::string> text = write_manifest(*manifest);
  fuzz::require(text.has_value(), "an accepted manifest can be written");
  Result<Manifest> again = read_manifest(as_bytes(*text));
  fuzz::require(again.has_value(), "a written manifest can be read");
  fuzz::require(*again == *manifest, "a manifest survives write and read unchanged");
  return 0;
}
