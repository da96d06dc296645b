// Writes the seed corpora of the fuzz targets from real stores: saves full, delta, aliased and
// narrowed snapshots with the coordinator into scratch directories, then copies what the
// readers meet in the field (manifests, pins, packs, zstd-stored tensor bytes, element bytes)
// into <corpus root>/<target>/.
//
//   fuzz_seeds <corpus root>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "fuzz_input.h"
#include "formats/pack.h"
#include "storage/storage.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Prints the failed step to standard error and exits with status 1; being noreturn, it lets both
// `must` overloads end without a value on the failing path.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "fuzz_seeds: " << what << "\n";
  std::exit(1);
}

// Unwraps a result or dies with the step's label before the error message, so each setup call in
// this program reads as one line with no error path of its own.
template <class T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

void must(Status status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error().message());
}

// Fills `count` float32 values with a sine of amplitude 3 stepping 0.37 radians per element,
// copied in host byte order; e.g. i = 0 with phase 0 gives 0.0, and the phase keeps the four
// narrowed tensors from having equal contents.
TensorData floats(std::string name, std::size_t count, float phase) {
  TensorData tensor{std::move(name), {count}, "float32", {}};
  tensor.data.resize(count * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    const float value = std::sin(static_cast<float>(i) * 0.37f + phase) * 3.0f;
    std::memcpy(tensor.data.data() + i * sizeof(float), &value, sizeof value);
  }
  return tensor;
}

// Byte i is (i * 31 + seed) % 251, e.g. seed 7 gives 7, 38, 69, ...; equal seeds and counts give
// equal contents, which is how layer.b and layer.b_copy match.
TensorData bytes(std::string name, std::size_t count, unsigned seed) {
  TensorData tensor{std::move(name), {count}, "uint8", {}};
  tensor.data.resize(count);
  for (std::size_t i = 0; i < count; ++i) tensor.data[i] = static_cast<std::byte>((i * 31 + seed) % 251);
  return tensor;
}

// Creates missing parent directories first, since each target gets its own subdirectory of the
// corpus root.
void write_file(const fs::path& path, ByteView contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  if (!out) die("cannot write " + path.string());
}

struct Store {
  fs::path root;
  std::shared_ptr<LocalStorage> storage;
};

// mkdtemp rewrites the trailing XXXXXX of `pattern` in place, so the returned root names the
// directory it actually created.
Store fresh_store() {
  std::string pattern = (fs::temp_directory_path() / "tarnwick-seeds-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  // No padding, so that the seeds stay as small as their contents.
  return {pattern, std::make_shared<LocalStorage>(fs::path(pattern), 0)};
}

// Saves are synchronous, so a snapshot's files exist once `save` returns and before `flush`.
CoordinatorConfig config(CompressionAlgo compression) {
  CoordinatorConfig config;
  config.async_save = false;
  config.compression = compression;
  config.lineage.max_rollback_snapshots = 0;
  return config;
}

// A zstd store: a full snapshot (with an alias), a delta with a skipped tensor, a pin.
Store zstd_store() {
  Store store = fresh_store();
  auto coordinator = must(Coordinator::open(store.storage, config(CompressionAlgo::zstd(3))), "open");
  std::vector<TensorData> first = {floats("layer.w", 256, 0.0f), bytes("layer.b", 96, 7), bytes("layer.b_copy", 96, 7)};
  must(coordinator->save(Uuid::random_v4(), 100, std::move(first), {{"epoch", "1"}}), "save 100");
  TensorData nudged = floats("layer.w", 256, 0.0f);
  // Flips the lowest bit of every 64th byte, 16 of the 1024 bytes, so step 200 differs slightly
  // from step 100 in layer.w only.
  for (std::size_t i = 0; i < nudged.data.size(); i += 64) nudged.data[i] ^= std::byte{1};
  std::vector<TensorData> second = {std::move(nudged), bytes("layer.b", 96, 7), bytes("layer.b_copy", 96, 7)};
  must(coordinator->save(Uuid::random_v4(), 200, std::move(second), {{"epoch", "2"}}), "save 200");
  // Pinning writes the pins.json that main copies into the pins corpus when it exists.
  must(coordinator->pin(100), "pin");
  must(coordinator->flush(), "flush");
  return store;
}

// An uncompressed store whose tensors are narrowed to bfloat16, float16 and both 8-bit formats.
Store narrowed_store() {
  Store store = fresh_store();
  CoordinatorConfig narrowed = config(CompressionAlgo::none());
  // Each tensor name below matches exactly one of these suffix patterns.
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"*.bf", "bf16"}, {"*.half", "fp16"}, {"*.e4m3", "fp8"}, {"*.e5m2", "fp8_e5m2"}};
  narrowed.save_dtype = must(DTypePolicy::from_rules(rules), "policy");
  auto coordinator = must(Coordinator::open(store.storage, std::move(narrowed)), "open");
  std::vector<TensorData> tensors = {floats("x.bf", 64, 0.5f), floats("x.half", 64, 1.0f), floats("x.e4m3", 64, 1.5f),
                                     floats("x.e5m2", 64, 2.0f)};
  must(coordinator->save(Uuid::random_v4(), 1, std::move(tensors), {}), "save");
  must(coordinator->flush(), "flush");
  return store;
}

// Walks the whole store, because packs sit inside snapshot subdirectories.
std::vector<fs::path> packs_of(const Store& store) {
  std::vector<fs::path> packs;
  for (const auto& file : fs::recursive_directory_iterator(store.root)) {
    if (file.is_regular_file() && is_pack_key(file.path().filename().string())) packs.push_back(file.path());
  }
  return packs;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// The stored bytes of every entry of a pack, each with the entry.
std::vector<std::pair<TensorEntry, Bytes>> stored_entries(const Bytes& pack) {
  // Dies on a pack without a decodable header, since the descriptor cannot be found without it.
  const PackHeader header = [&] {
    auto decoded = decode_pack_header(pack);
    if (!decoded) die("a pack without a header");
    return *decoded;
  }();
  const ByteView text = ByteView(pack).subspan(header.descriptor_offset, header.descriptor_length);
  const PackDescriptor descriptor = must(parse_pack_descriptor(text), "descriptor");
  std::vector<std::pair<TensorEntry, Bytes>> stored;
  for (const TensorEntry& entry : descriptor.rank.tensors) {
    // Entries without stored bytes of their own have no slice in the pack and give no seed.
    if (!has_stored_bytes(entry.storage)) continue;
    const ByteView slice = ByteView(pack).subspan(entry.offset, entry.compressed_size);
    stored.emplace_back(entry, Bytes(slice.begin(), slice.end()));
  }
  return stored;
}

// Returns the index into kDTypes, which the cast target reads back through choose(9) as byte % 9;
// any index below 9 maps to itself, e.g. "float16" gives 1.
std::uint8_t dtype_choice(std::string_view dtype) {
  const auto found = std::find(fuzz::kDTypes.begin(), fuzz::kDTypes.end(), dtype);
  if (found == fuzz::kDTypes.end()) die("no cast choice for " + std::string(dtype));
  return static_cast<std::uint8_t>(found - fuzz::kDTypes.begin());
}

// The cast target's input for restoring one stored entry: its dtypes and scale, a code and a
// 16-bit pattern, then its stored bytes.
Bytes cast_seed(const TensorEntry& entry, const Bytes& stored) {
  Bytes seed;
  auto push = [&](const void* value, std::size_t size) {
    const auto* begin = static_cast<const std::byte*>(value);
    seed.insert(seed.end(), begin, begin + size);
  };
  const std::uint8_t dtype = dtype_choice(entry.dtype);
  // With no original dtype the byte is 9, which the target's pick_original reads through
  // choose(10) as its no-original choice.
  const std::uint8_t original = entry.original_dtype ? dtype_choice(*entry.original_dtype) : fuzz::kDTypes.size();
  // The bytes must follow the order the cast target reads them in: dtype, original, scale flag,
  // the float only when the flag is 1, code, pattern, then the elements.
  const std::uint8_t has_scale = entry.quant_scale ? 1 : 0;
  push(&dtype, 1);
  push(&original, 1);
  push(&has_scale, 1);
  if (entry.quant_scale) push(&*entry.quant_scale, sizeof(float));
  const std::uint8_t code = 0x3c;
  const std::uint16_t pattern = 0x3c00;
  push(&code, 1);
  push(&pattern, 2);
  seed.insert(seed.end(), stored.begin(), stored.end());
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: fuzz_seeds <corpus root>");
  const fs::path out = argv[1];
  // Both stores are built before any copying, and each one is removed once its files have been
  // copied.
  const Store stores[] = {zstd_store(), narrowed_store()};

  for (std::size_t s = 0; s < std::size(stores); ++s) {
    const std::string tag = "store" + std::to_string(s);
    write_file(out / "manifest_fuzz" / (tag + "_manifest.json"), read_file(stores[s].root / "manifest.json"));
    if (fs::exists(stores[s].root / "pins.json")) {
      write_file(out / "pins_fuzz" / (tag + "_pins.json"), read_file(stores[s].root / "pins.json"));
    }
    int pack_index = 0;
    for (const fs::path& pack_path : packs_of(stores[s])) {
      const Bytes pack = read_file(pack_path);
      const std::string name = tag + "_pack" + std::to_string(pack_index++);
      write_file(out / "pack_fuzz" / (name + ".pack"), pack);
      // The same pack bytes seed two targets, one under pack_fuzz and one under tensor_fuzz.
      write_file(out / "tensor_fuzz" / (name + ".pack"), pack);
      for (const auto& [entry, stored] : stored_entries(pack)) {
        const std::string seed = name + "_" + entry.name;
        // The zstd target reads the caller's bound from its first four bytes.
        Bytes bounded(4);
        // The raw size is cut to 32 bits and copied in host byte order, the form the zstd target
        // reads back.
        const auto bound = static_cast<std::uint32_t>(entry.raw_size);
        std::memcpy(bounded.data(), &bound, 4);
        bounded.insert(bounded.end(), stored.begin(), stored.end());
        // zstd seeds come only from the first store, since the second is uncompressed; cast seeds
        // come only from the second, whose entries carry narrowed dtypes and scales.
        if (s == 0) write_file(out / "zstd_fuzz" / seed, bounded);
        if (s == 1) write_file(out / "cast_fuzz" / seed, cast_seed(entry, stored));
      }
    }
    fs::remove_all(stores[s].root);
  }
  std::cout << "fuzz_seeds: wrote the corpora under " << out << "\n";
  return 0;
}
