// The engine work a load of one snapshot cannot avoid, timed on the worker pool: for every
// stored tensor the load needs (the snapshot's own Full and DeltaXor entries and, for Skipped and
// DeltaXor entries, their base's entries), a ranged read of its stored bytes, the hash of those
// bytes and their decompression.
//
//   ./build-bench/bench/load_reference_bench STORE_DIR SNAPSHOT_ID [REPEATS]
//
// Prints the fastest of REPEATS runs (default 3) in seconds, as "reference_seconds <s>" (each
// result dropped once made) and "reference_kept_seconds <s>" (every result kept to the end, so
// its memory is fresh, as a load's is), and the stored bytes read per run. `bench/load_memory_bench.py` runs it beside the loads it times.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "codec/hash.h"
#include "formats/manifest.h"
#include "runtime/pool.h"
#include "storage/storage.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

struct StoredTensor {
  std::string key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t raw_size = 0;
  CompressionAlgo compression;
};

const Snapshot* find_snapshot(const Manifest& manifest, const Uuid& id) {
  for (const auto& snapshot : manifest.snapshots) {
    if (snapshot.id == id) return &snapshot;
  }
  return nullptr;
}

void add_entry(std::vector<StoredTensor>& out, const Snapshot& snapshot, const TensorEntry& entry) {
  const RankEntry& rank = snapshot.ranks.at(0);
  const std::string key = rank.pack_file ? *rank.pack_file : entry.filename.value_or("");
  const std::uint64_t offset = rank.pack_file ? entry.offset : 0;
  out.push_back({key, offset, entry.compressed_size, entry.raw_size, snapshot.compression});
}

// The stored tensors a whole load of `snapshot` reads, base entries (aliases followed) included.
std::vector<StoredTensor> stored_tensors(const Manifest& manifest, const Snapshot& snapshot) {
  const Snapshot* base = snapshot.base_snapshot_id ? find_snapshot(manifest, *snapshot.base_snapshot_id) : nullptr;
  std::map<std::string, const TensorEntry*> base_entries;
  if (base) {
    for (const auto& entry : base->ranks.at(0).tensors) base_entries.emplace(entry.name, &entry);
  }
  std::vector<StoredTensor> out;
  for (const auto& entry : snapshot.ranks.at(0).tensors) {
    if (entry.storage == TensorStorage::Full || entry.storage == TensorStorage::DeltaXor) {
      add_entry(out, snapshot, entry);
    }
    if ((entry.storage == TensorStorage::Skipped || entry.storage == TensorStorage::DeltaXor) && base) {
      const TensorEntry* found = base_entries.at(entry.name);
      while (found->storage == TensorStorage::Alias) found = base_entries.at(*found->alias_of);
      add_entry(out, *base, *found);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORE_DIR SNAPSHOT_ID [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  LocalStorage storage(argv[1]);
  const std::optional<Uuid> id = Uuid::parse(argv[2]);
  Result<Bytes> manifest_bytes = storage.get("manifest.json");
  if (!id || !manifest_bytes) return 2;
  Result<Manifest> manifest = read_manifest(*manifest_bytes);
  const Snapshot* snapshot = manifest ? find_snapshot(*manifest, *id) : nullptr;
  if (!snapshot) return 2;
  const std::vector<StoredTensor> tensors = stored_tensors(*manifest, *snapshot);

  // Run with `keep`, every decompressed tensor stays until the end, as a load's results must: the
  // same work plus faulting in fresh memory for all of them, which the dropping run mostly
  // avoids by getting the pages of the tensor before back from the allocator.
  std::uint64_t read = 0;
  auto fastest = [&](bool keep) {
    double best = 1e30;
    for (int run = 0; run < repeats; ++run) {
      std::vector<Bytes> kept(keep ? tensors.size() : 0);
      std::atomic<std::uint64_t> bytes{0};
      std::atomic<bool> failed{false};
      const auto start = Clock::now();
      run_in_pool([&] {
        parallel_for(tensors.size(), [&](std::size_t i) {
          const StoredTensor& t = tensors[i];
          Result<Bytes> stored = storage.get_range(t.key, t.offset, t.length);
          if (!stored) return failed.store(true);
          bytes += stored->size();
          (void)hash_hex(*stored);
          Result<Bytes> raw = decompress(*stored, t.compression, t.raw_size);
          if (!raw) return failed.store(true);
          if (keep) kept[i] = std::move(*raw);
        });
      });
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (failed) {
        std::fprintf(stderr, "a stored tensor could not be read or decompressed\n");
        std::exit(1);
      }
      best = std::min(best, seconds);
      read = bytes;
    }
    return best;
  };
  const double dropped = fastest(false);
  const double kept = fastest(true);
  std::printf("reference_seconds %.4f\nreference_kept_seconds %.4f\nstored_bytes %llu\ntensors %zu\n", dropped, kept,
              static_cast<unsigned long long>(read), tensors.size());
  return 0;
}
