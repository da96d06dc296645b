// The pack header and descriptor reader on an arbitrary pack: the header decoder, the ranged
// descriptor reader (which must never ask for bytes past what it was told exists) and the
// descriptor parser, whose accepted descriptors survive a write and a second parse.
#include <algorithm>

#include "formats/pack.h"
#include "fuzz_input.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView pack = fuzz::input_bytes(data, size);
  (void)decode_pack_header(pack);

  const ReadRange read_range = [&](std::uint64_t offset, std::uint64_t length) -> Result<Bytes> {
    fuzz::require(length <= kDescriptorReadPieceSize, "descriptor reads stay within one piece");
    if (offset >= pack.size()) return Bytes{};
    const ByteView slice = pack.subspan(offset, std::min<std::uint64_t>(length, pack.size() - offset));
    return Bytes(slice.begin(), slice.end());
  };
  (void)read_pack_descriptor("snapshots/fuzz/rank_0.pack", read_range, std::nullopt);

  Result<PackDescriptor> descriptor = parse_pack_descriptor(pack);
  if (!descriptor) return 0;
  Result<std::string> text = write_pack_descriptor(*descriptor);
  fuzz::require(text.has_value(), "an accepted descriptor can be written");
  Result<PackDescriptor> again = parse_pack_descriptor(as_bytes(*text));
  fuzz::require(again.has_value() && *again == *descriptor, "a descriptor survives write and parse unchanged");
  return 0;
}
