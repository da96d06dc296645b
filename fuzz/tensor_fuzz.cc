// The tensor decoder on a hostile pack: every entry of the pack's own descriptor is decoded
// against the pack's bytes, with the pack's other entries standing in as the base snapshot's.
// Each entry decodes or fails with an error; the allocating and the in-place decoders agree.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "codec/tensor.h"
#include "formats/pack.h"
#include "fuzz_input.h"

using namespace tarnwick;

namespace {

// The largest output the in-place decoder is given; larger entries go through load_tensor only.
constexpr std::uint64_t kLargestOut = std::uint64_t{16} << 20;

// An empty directory: entries that name their own objects find nothing there.
const LocalStorage& empty_storage() {
  static const LocalStorage storage([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }());
  return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input = fuzz::input_bytes(data, size);
  auto pack = std::make_shared<const Bytes>(input.begin(), input.end());
  const ReadRange read_range = [&](std::uint64_t offset, std::uint64_t length) -> Result<Bytes> {
    if (offset >= pack->size()) return Bytes{};
    const auto begin = pack->begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, pack->size() - offset)));
  };
  Result<PackDescriptor> descriptor = read_pack_descriptor("snapshots/fuzz/rank_0.pack", read_range, std::nullopt);
  if (!descriptor) return 0;

  const OwnedPack owned = OwnedPack::in_memory(pack);
  const std::vector<TensorEntry>& entries = descriptor->rank.tensors;
  const BaseResolver resolver = [&](const Uuid&, std::string_view name) -> Result<BaseLookup> {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    if (found == entries.end()) return fail(TarnwickError::not_found("no base tensor " + std::string(name)));
    return BaseLookup{*found, descriptor->compression, owned};
  };
  const DecodeContext context{.storage = &empty_storage(),
                              .compression = descriptor->compression,
                              .pack = &owned,
                              .base_id = descriptor->base_snapshot_id,
                              .resolver = &resolver,
                              .snapshot_id = descriptor->snapshot_id};

  for (const TensorEntry& entry : entries) {
    Result<Bytes> loaded = load_tensor(entry, context);
    Result<std::uint64_t> size_loaded = loaded_size(entry);
    if (loaded) fuzz::require(size_loaded && loaded->size() == *size_loaded, "load_tensor makes loaded_size bytes");
    if (!size_loaded || *size_loaded > kLargestOut) continue;
    Bytes out(*size_loaded);
    Status into = load_tensor_into(entry, context, out);
    fuzz::require(into.has_value() == loaded.has_value(), "load_tensor_into fails exactly when load_tensor does");
    if (into) fuzz::require(std::equal(out.begin(), out.end(), loaded->begin()), "both decoders give the same bytes");
  }
  return 0;
}
