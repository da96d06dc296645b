/*
 * Exercises Coordinator end to end over a LocalStorage in a per-test temporary directory, wrapped
 * in FaultStorage so tests can inject storage failures per operation and key and count reads of a
 * snapshot's keys. The tests cover full saves with aliases, delta saves with skipped and XOR-delta
 * tensors, planned loads into caller buffers, saves of borrowed memory, base choice under the
 * retention policy, stores whose manifest or bytes were damaged or rewritten as unsized zstd
 * frames, and background-save failure reporting through flush, the next save, close and
 * destruction. Helpers read and rewrite manifest.json directly, so a test can close one
 * coordinator, alter the store and open a fresh one over the same storage_.
 */
#include "coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "codec/compression.h"
#include "codec/hash.h"
#include "codec/streamed_zstd.h"
#include "coordinator/fault_storage.h"
#include "coordinator/float_tensors.h"
#include "formats/pack.h"
#include "storage/storage.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::FaultStorage;
using testing::float_tensor;
using testing::perturbed;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent test processes and tests apart, and remove_all clears
    // anything left by an earlier run that did not reach TearDown.
    root_ = fs::temp_directory_path() / ("tarnwick-coord-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Every coordinator a test opens shares this storage_, so a reopened coordinator sees what an
    // earlier one wrote and faults set here apply to both.
    storage_ = std::make_shared<FaultStorage>(std::make_shared<LocalStorage>(root_));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Coordinator> open(CoordinatorConfig config) {
    auto opened = Coordinator::open(storage_, std::move(config));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::move(*opened);
  }
  // With async_save off, save has written the snapshot by the time it returns, so a test can
  // inspect storage or read counts straight after. Tests using CoordinatorConfig{} instead see
  // saves queued and failures surfacing later.
  static CoordinatorConfig sync_config() {
    CoordinatorConfig config;
    config.async_save = false;
    return config;
  }
  // Attaches the step as metadata under "step", which FirstSaveIsFullWithAliasesAndLoadsBack reads
  // back.
  Uuid save(Coordinator& coordinator, std::uint64_t step, std::vector<TensorData> tensors) {
    Uuid id = Uuid::random_v4();
    auto saved = coordinator.save(id, step, std::move(tensors), {{"step", std::to_string(step)}});
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return id;
  }
  // Matches tensors by name, so the loaded order does not matter. The size check first makes extra
  // or missing tensors fail.
  static void expect_same(const LoadedTensors& loaded, const std::vector<TensorData>& expected) {
    ASSERT_EQ(loaded.size(), expected.size());
    for (const auto& tensor : expected) {
      auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& l) { return l.first == tensor.name; });
      ASSERT_NE(it, loaded.end()) << tensor.name;
      EXPECT_TRUE(it->second == tensor.data) << tensor.name << " differs";
    }
  }
  const TensorDescription& described(const SnapshotDescription& description, std::string_view name) {
    auto it = std::find_if(description.tensors.begin(), description.tensors.end(),
                           [&](const auto& t) { return t.name == name; });
    EXPECT_NE(it, description.tensors.end()) << name;
    return *it;
  }

  fs::path root_;
  std::shared_ptr<FaultStorage> storage_;
};

TEST_F(CoordinatorTest, FirstSaveIsFullWithAliasesAndLoadsBack) {
  auto coordinator = open(sync_config());
  EXPECT_FALSE(fs::exists(root_ / "manifest.json")) << "opening writes nothing";
  TensorData weight = float_tensor("model/w", 4096, 1);
  // A byte-identical copy under another name, so the save stores it as an Alias of model/w rather
  // than a second copy.
  TensorData tied = weight;
  tied.name = "model/tied";
  TensorData small = float_tensor("model/b", 16, 2);
  std::vector<TensorData> state{weight, tied, small};
  Uuid id = save(*coordinator, 10, state);

  EXPECT_TRUE(fs::exists(root_ / "manifest.json"));
  auto infos = coordinator->list_snapshots();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id, id);
  EXPECT_FALSE(infos[0].is_delta);
  // Of the three tensors, model/w and model/b are stored Full and the alias is counted among the
  // skipped ones, giving 2, 1 and 0.
  EXPECT_EQ(infos[0].full_tensors, 2u);
  EXPECT_EQ(infos[0].skipped_tensors, 1u);
  EXPECT_EQ(infos[0].delta_tensors, 0u);
  EXPECT_EQ(infos[0].metadata.at("step"), "10");

  auto description = coordinator->describe(id);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(described(*description, "model/tied").storage, TensorStorage::Alias);
  EXPECT_EQ(described(*description, "model/tied").alias_of, "model/w");

  auto loaded = coordinator->load(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  expect_same(*loaded, state);

  // Loading only the alias must return its target's bytes.
  auto partial = coordinator->load_tensors(id, std::vector<std::string>{"model/tied"});
  ASSERT_TRUE(partial.has_value()) << partial.error().message();
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_TRUE((*partial)[0].second == weight.data);
}

class DeltaSaves : public CoordinatorTest, public ::testing::WithParamInterface<bool> {};

// The second save of a changed state is a delta against the first: unchanged tensors are
// skipped, nudged ones stored as XOR deltas, and both read back bit-exact. With the base kept in
// memory the delta save reads nothing of the base pack.
TEST_P(DeltaSaves, SkipAndDeltaAgainstTheBase) {
  bool keep_base = GetParam();
  CoordinatorConfig config = sync_config();
  config.keep_base_in_memory = keep_base;
  auto coordinator = open(config);
  // "a" and "b" hold 65536 floats each and "c" holds 100, each from its own seed.
  std::vector<TensorData> first{float_tensor("a", 1 << 16, 1), float_tensor("b", 1 << 16, 2),
                                float_tensor("c", 100, 3)};
  Uuid base_id = save(*coordinator, 1, first);
  // "a" and "c" are the same bytes as in the base, so they are expected Skipped. "b" is perturbed,
  // so it is expected as DeltaXor.
  std::vector<TensorData> second{first[0], perturbed(first[1]), first[2]};
  // Taking the count before the delta save isolates the base reads made by that save alone.
  std::uint64_t base_reads_before = storage_->reads_of(base_id.to_string());
  Uuid delta_id = save(*coordinator, 2, second);
  std::uint64_t base_reads = storage_->reads_of(base_id.to_string()) - base_reads_before;
  if (keep_base) {
    EXPECT_EQ(base_reads, 0u) << "the retained base answers every delta";
  } else {
    EXPECT_GT(base_reads, 0u) << "without the retained base the pack is read";
  }

  auto description = coordinator->describe(delta_id);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->base_snapshot_id, base_id);
  EXPECT_EQ(described(*description, "a").storage, TensorStorage::Skipped);
  EXPECT_EQ(described(*description, "b").storage, TensorStorage::DeltaXor);
  EXPECT_EQ(described(*description, "c").storage, TensorStorage::Skipped);

  auto loaded = coordinator->load(delta_id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  expect_same(*loaded, second);
  // A delta tensor loaded on its own must also be rebuilt from its base.
  auto picked = coordinator->load_tensors(delta_id, std::vector<std::string>{"b"});
  ASSERT_TRUE(picked.has_value()) << picked.error().message();
  EXPECT_TRUE((*picked)[0].second == second[1].data);
}

INSTANTIATE_TEST_SUITE_P(BaseInMemory, DeltaSaves, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "retained" : "from_storage"; });

// The bytes a float32 tensor comes back as after being stored as bfloat16.
Bytes through_bf16(const Bytes& f32) {
  // Each whole 4-byte float is rounded to bfloat16 and widened back, which gives the expected
  // bytes of a tensor narrowed on save. Any trailing bytes short of 4 stay unchanged.
  Bytes out = f32;
  for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
    float v;
    std::memcpy(&v, out.data() + i, 4);
    v = bfloat16_to_float(float_to_bfloat16(v));
    std::memcpy(out.data() + i, &v, 4);
  }
  return out;
}

// A planned load fills destinations the caller made: every result kind (Full, DeltaXor,
// Skipped, Alias, narrowed Full and narrowed DeltaXor), whole and selected, compressed or not.
class PlannedLoads : public CoordinatorTest, public ::testing::WithParamInterface<CompressionAlgo> {
 protected:
  // Runs the plan into destinations prefilled with a pattern and returns them by name.
  std::map<std::string, Bytes> load_into(Coordinator& coordinator, const LoadPlan& plan) {
    // std::map never moves its values on insertion, so the views pushed into destinations stay
    // valid as later names are added. Prefilling with 0xA5 makes any byte the load leaves
    // unwritten show up as a mismatch.
    std::map<std::string, Bytes> results;
    std::vector<MutableByteView> destinations;
    for (const PlannedTensor& planned : plan.tensors()) {
      Bytes& buffer = results[planned.name];
      buffer.assign(planned.size, std::byte{0xA5});
      destinations.emplace_back(buffer);
    }
    // Destinations are in the plan's order, one per planned tensor, each sized to planned.size.
    Status loaded = coordinator.core().load_into(plan, destinations);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return results;
  }
  static std::vector<std::string> names_of(const LoadPlan& plan) {
    std::vector<std::string> names;
    for (const PlannedTensor& planned : plan.tensors()) names.push_back(planned.name);
    return names;
  }
};

TEST_P(PlannedLoads, FillCallerDestinationsBitExact) {
  CoordinatorConfig config = sync_config();
  config.compression = GetParam();
  std::pair<std::string, std::string> rule{"half/*", "bf16"};
  config.save_dtype = DTypePolicy::from_rules(std::span(&rule, 1)).value();
  auto coordinator = open(config);

  TensorData moved = float_tensor("moved", 1 << 15, 1);
  TensorData same = float_tensor("same", 1 << 12, 2);
  TensorData half = float_tensor("half/w", 1 << 14, 3);
  // In both saves "tied" is byte-identical to "moved" (tied2 copies moved2), so it stays an Alias
  // in the delta as well.
  TensorData tied = moved;
  tied.name = "tied";
  const Uuid full_id = save(*coordinator, 1, {moved, same, half, tied});
  TensorData moved2 = perturbed(moved);
  TensorData half2 = perturbed(half);
  TensorData tied2 = moved2;
  tied2.name = "tied";
  const Uuid delta_id = save(*coordinator, 2, {moved2, same, half2, tied2});

  auto description = coordinator->describe(delta_id);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(described(*description, "same").storage, TensorStorage::Skipped);
  EXPECT_EQ(described(*description, "tied").storage, TensorStorage::Alias);
  EXPECT_EQ(described(*description, "half/w").stored_dtype, "bfloat16");
  // Only under zstd are the changed tensors required to be deltas. The BorrowedSaves case notes
  // that uncompressed, a delta does not pay off, so the storage may be Full there.
  if (GetParam().kind == CompressionAlgo::Kind::Zstd) {
    EXPECT_EQ(described(*description, "moved").storage, TensorStorage::DeltaXor);
    EXPECT_EQ(described(*description, "half/w").storage, TensorStorage::DeltaXor);
  }

  // The same expectations run against the full snapshot and the delta, so every result kind is
  // filled from both.
  for (const auto& [id, state] : {std::pair{full_id, std::vector<TensorData>{moved, same, half, tied}},
                                  std::pair{delta_id, std::vector<TensorData>{moved2, same, half2, tied2}}}) {
    auto plan = coordinator->plan_load(id);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->id(), id);
    // Stored tensors in the snapshot's order, then the aliases; lengths as the caller's dtype.
    EXPECT_EQ(names_of(*plan), (std::vector<std::string>{"moved", "same", "half/w", "tied"}));
    std::map<std::string, Bytes> loaded = load_into(*coordinator, *plan);
    EXPECT_TRUE(loaded["moved"] == state[0].data);
    EXPECT_TRUE(loaded["same"] == state[1].data);
    EXPECT_TRUE(loaded["half/w"] == through_bf16(state[2].data));
    EXPECT_TRUE(loaded["tied"] == state[3].data);

    // Selected: a name twice is loaded once, in its first place; an alias under its own name.
    const std::vector<std::string> names{"half/w", "tied", "half/w", "same"};
    auto picked = coordinator->plan_load_tensors(id, names);
    ASSERT_TRUE(picked.has_value()) << picked.error().message();
    // The repeated "half/w" appears once, at its first position.
    EXPECT_EQ(names_of(*picked), (std::vector<std::string>{"half/w", "tied", "same"}));
    std::map<std::string, Bytes> selected = load_into(*coordinator, *picked);
    EXPECT_TRUE(selected["half/w"] == through_bf16(state[2].data));
    EXPECT_TRUE(selected["tied"] == state[3].data);
    EXPECT_TRUE(selected["same"] == state[1].data);
  }

  // The delta was saved last, so it is the plan for the latest snapshot.
  auto latest = coordinator->plan_load_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id(), delta_id);
}

INSTANTIATE_TEST_SUITE_P(Compression, PlannedLoads,
                         ::testing::Values(CompressionAlgo::zstd(3), CompressionAlgo::none()),
                         [](const auto& info) {
                           return info.param.kind == CompressionAlgo::Kind::None ? "none" : "zstd";
                         });
// A synchronous save reads the caller's memory where it lies, with or without compression. The
// retained base is a copy, so that a caller changing its tensors in place after the full save
// still gets deltas against what that save stored.
class BorrowedSaves : public CoordinatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(BorrowedSaves, ReadBackBitExactAndDeltaAgainstWhatWasSaved) {
  CoordinatorConfig config = sync_config();
  // A parameter of 0 selects no compression; any other value is the zstd level.
  config.compression = GetParam() == 0 ? CompressionAlgo::none() : CompressionAlgo::zstd(GetParam());
  auto coordinator = open(config);
  std::vector<TensorData> owned{float_tensor("a", 1 << 16, 1), float_tensor("b", 1 << 16, 2),
                                float_tensor("c", 100, 3)};
  std::vector<TensorData> first = owned;  // what the caller's memory holds at the first save
  // Each TensorData has empty owned data and a ByteView into owned's buffer, so the save reads the
  // caller's memory directly.
  auto borrowing = [&] {
    std::vector<TensorData> views;
    for (const TensorData& tensor : owned) {
      views.push_back({tensor.name, tensor.shape, tensor.dtype, {}, ByteView(tensor.data)});
    }
    return views;
  };
  Uuid base_id = save(*coordinator, 1, borrowing());
  // The caller changes "b" in place, as a training step would.
  std::memcpy(owned[1].data.data(), perturbed(first[1]).data.data(), owned[1].data.size());
  std::uint64_t base_reads_before = storage_->reads_of(base_id.to_string());
  Uuid delta_id = save(*coordinator, 2, borrowing());
  // The retained base must be a copy taken at the first save. The in-place change to owned[1]
  // would otherwise have altered it, and the delta would be computed against the wrong bytes.
  EXPECT_EQ(storage_->reads_of(base_id.to_string()), base_reads_before) << "the retained base answers";

  auto description = coordinator->describe(delta_id);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(described(*description, "a").storage, TensorStorage::Skipped);
  // Uncompressed, a delta is no smaller than the tensor, so none pays off.
  EXPECT_EQ(described(*description, "b").storage, GetParam() == 0 ? TensorStorage::Full : TensorStorage::DeltaXor);
  auto loaded_base = coordinator->load(base_id);
  ASSERT_TRUE(loaded_base.has_value()) << loaded_base.error().message();
  // The base must load as the pre-change state, even though the memory it was saved from has since
  // been overwritten.
  expect_same(*loaded_base, first);
  auto loaded = coordinator->load(delta_id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  expect_same(*loaded, owned);
}

INSTANTIATE_TEST_SUITE_P(Levels, BorrowedSaves, ::testing::Values(0, 3),
                         [](const auto& info) { return "level" + std::to_string(info.param); });

// A finalized manifest entry with no ranks or tensors, enough for choose_base to judge by step,
// base and policy.
Snapshot finalized_snapshot(std::uint64_t step, std::optional<Uuid> base = std::nullopt) {
  Snapshot snapshot;
  snapshot.id = Uuid::random_v4();
  snapshot.step = step;
  snapshot.base_snapshot_id = base;
  snapshot.finalized = true;
  return snapshot;
}

struct BaseChoiceCase {
  const char* name;
  RetentionPolicy retention;
  std::vector<int> layout;  // steps; negative = a delta on the last full at that step
  std::uint64_t step;
  // When true, the last full snapshot is claimed in the InFlight set before the base is chosen.
  bool doomed;
  bool expects_base;
};

class BaseChoice : public ::testing::TestWithParam<BaseChoiceCase> {};

TEST_P(BaseChoice, FollowsTheRetentionPolicy) {
  const auto& c = GetParam();
  Manifest manifest;
  manifest.retention = c.retention;
  std::optional<Uuid> last_full;
  // A non-negative step adds a full snapshot. A negative -n adds a delta at step n on the most
  // recent full, so {0, -1, -2} is a full at 0 with two deltas on it.
  for (int step : c.layout) {
    if (step >= 0) {
      manifest.snapshots.push_back(finalized_snapshot(static_cast<std::uint64_t>(step)));
      last_full = manifest.snapshots.back().id;
    } else {
      manifest.snapshots.push_back(finalized_snapshot(static_cast<std::uint64_t>(-step), last_full));
    }
  }
  auto inflight = InFlight::create();
  // The claim is held until the end of the test, so choose_base runs while it is in force.
  auto claim = c.doomed ? inflight->claim({*last_full}) : std::nullopt;
  const Snapshot* base = choose_base(manifest, c.step, *inflight);
  EXPECT_EQ(base != nullptr, c.expects_base);
  // last_full is the only full snapshot in every layout that expects a base.
  if (base) EXPECT_EQ(base->id, *last_full);
}

constexpr RetentionPolicy kPolicy{.max_full_snapshots = 5, .max_deltas_per_full = 2, .full_snapshot_every_steps = 100};

// With kPolicy, a full at step 0 is a base for step 99 but not for step 100, since the gap reaches
// full_snapshot_every_steps. A full at step 50 still serves step 10. A full with two deltas
// already on it is not a base under max_deltas_per_full = 2, while one with a single delta is. A
// cap of one full or one snapshot in total always forces a full save.
INSTANTIATE_TEST_SUITE_P(
    Rules, BaseChoice,
    ::testing::Values(
        BaseChoiceCase{"empty_store_is_full", kPolicy, {}, 1, false, false},
        BaseChoiceCase{"delta_on_last_full", kPolicy, {0}, 99, false, true},
        BaseChoiceCase{"gap_reaches_full_every", kPolicy, {0}, 100, false, false},
        BaseChoiceCase{"lower_step_counts_as_gap_zero", kPolicy, {50}, 10, false, true},
        BaseChoiceCase{"too_many_trailing_deltas", kPolicy, {0, -1, -2}, 3, false, false},
        BaseChoiceCase{"one_trailing_delta_allowed", kPolicy, {0, -1}, 2, false, true},
        BaseChoiceCase{"capacity_one_is_always_full",
                       {.max_full_snapshots = 1, .max_deltas_per_full = 0, .full_snapshot_every_steps = 100},
                       {0},
                       1,
                       false,
                       false},
        BaseChoiceCase{"total_cap_one_is_always_full",
                       {.max_full_snapshots = 5, .max_deltas_per_full = 5, .full_snapshot_every_steps = 100,
                        .max_total_snapshots = 1},
                       {0},
                       1,
                       false,
                       false},
        BaseChoiceCase{"doomed_candidate_is_not_a_base", kPolicy, {0}, 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, CorruptedPackFailsIntegrity) {
  auto coordinator = open(sync_config());
  Uuid id = save(*coordinator, 1, {float_tensor("w", 1 << 14, 7)});
  // Flipping one byte of the only tensor's pack must make the load fail the Integrity check rather
  // than return the altered bytes.
  fs::path pack = root_ / "snapshots" / id.to_string() / "rank_0.pack";
  {
    std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(40);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(40);
    byte = static_cast<char>(byte ^ 0x5a);
    file.write(&byte, 1);
  }
  auto loaded = coordinator->load(id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity) << loaded.error().message();
}

// ---- Stores written elsewhere, and stores that do not hold what they claim ----------------------

Manifest read_store_manifest(const StorageBackend& storage) {
  // Throws instead of asserting, because the helpers that call it return values or run inside
  // parameter lambdas.
  Result<Bytes> text = storage.get("manifest.json");
  if (!text) throw std::runtime_error(text.error().message());
  Result<Manifest> manifest = read_manifest(*text);
  if (!manifest) throw std::runtime_error(manifest.error().message());
  return std::move(*manifest);
}

void write_store_manifest(const StorageBackend& storage, const Manifest& manifest) {
  Result<std::string> text = write_manifest(manifest);
  if (!text) throw std::runtime_error(text.error().message());
  if (Status put = storage.put("manifest.json", as_bytes(*text)); !put) throw std::runtime_error(put.error().message());
}

// Rewrites every pack of the store the way a writer with a streaming zstd compressor would have
// written it: each tensor's stored bytes become frames that do not declare their content size
// (one frame per tensor when `frame_bytes` is 0, else one per `frame_bytes` of its bytes), and
// the manifest's entries follow the new layout.
void restream_store(const StorageBackend& storage, std::size_t frame_bytes) {
  Manifest manifest = read_store_manifest(storage);
  for (Snapshot& snapshot : manifest.snapshots) {
    for (auto& [rank_number, rank] : snapshot.ranks) {
      Result<Bytes> pack = storage.get(*rank.pack_file);
      if (!pack) throw std::runtime_error(pack.error().message());
      std::vector<Bytes> restreamed;
      // Reserved for every tensor so that adding a buffer never reallocates while earlier pack
      // parts still view the buffers already added.
      restreamed.reserve(rank.tensors.size());  // the pack parts view these buffers
      std::vector<PackTensor> parts;
      for (TensorEntry entry : rank.tensors) {
        // Entries with no stored bytes carry their entry into the new pack with no payload.
        if (!has_stored_bytes(entry.storage)) {
          parts.push_back({std::move(entry), std::nullopt});
          continue;
        }
        const ByteView stored = ByteView(*pack).subspan(entry.offset, entry.compressed_size);
        // The entry's raw_size tells decompress the expected length under the snapshot's recorded
        // compression.
        Result<Bytes> raw = decompress(stored, snapshot.compression, entry.raw_size);
        if (!raw) throw std::runtime_error(raw.error().message());
        restreamed.push_back(testing::streamed_frames(*raw, frame_bytes));
        // The new frames change the stored length and bytes, so the size and, where one was
        // recorded, the compressed hash are recomputed over them.
        entry.compressed_size = restreamed.back().size();
        if (entry.hash_compressed) entry.hash_compressed = hash_hex(restreamed.back());
        parts.push_back({std::move(entry), ByteView(restreamed.back())});
      }
      Result<AssembledPack> assembled = assemble_pack(snapshot, manifest.world_size, rank_number, *rank.pack_file,
                                                      std::move(parts));
      if (!assembled) throw std::runtime_error(assembled.error().message());
      if (Status put = storage.put_parts(*rank.pack_file, assembled->parts()); !put) {
        throw std::runtime_error(put.error().message());
      }
      // The assembled descriptor carries the new offsets, and replacing the rank with it keeps the
      // manifest in step with the rewritten pack.
      rank = assembled->descriptor.rank;
    }
  }
  // The manifest is written after every pack, so it describes the new layout only once all packs
  // match it.
  write_store_manifest(storage, manifest);
}

class ForeignFrames : public CoordinatorTest, public ::testing::WithParamInterface<std::size_t> {};

// Full and DeltaXor tensors whose byte lengths lie just below, at and above multiples of 8 KiB,
// stored as frames without a declared size, load bit-exact whole, one by one and as the latest.
TEST_P(ForeignFrames, FramesWithoutADeclaredSizeLoad) {
  std::vector<TensorData> first;
  // At 4 bytes per float, these give 8188, 8192, 8196, 16380, 16384, 16388 and 49152 bytes, named
  // "w" plus that length. "w8192" is the 2048-float tensor.
  for (std::size_t count : {2047, 2048, 2049, 4095, 4096, 4097, 6 * 2048}) {
    first.push_back(float_tensor("w" + std::to_string(count * 4), count, static_cast<unsigned>(count)));
  }
  // An alias of "w8192", so the restreamed stores also hold an Alias entry with no bytes of its
  // own.
  TensorData tied = first[1];
  tied.name = "tied";
  first.push_back(tied);
  std::vector<TensorData> second;
  for (const TensorData& tensor : first) second.push_back(perturbed(tensor));
  Uuid full_id, delta_id;
  {
    auto coordinator = open(sync_config());
    full_id = save(*coordinator, 1, first);
    delta_id = save(*coordinator, 2, second);
  }
  // 0 writes one frame per tensor; 8192 and 5000 split each tensor's bytes into frames of that
  // size.
  restream_store(*storage_, GetParam());

  auto coordinator = open(sync_config());
  auto description = coordinator->describe(delta_id);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->base_snapshot_id, full_id);
  EXPECT_EQ(described(*description, "w8192").storage, TensorStorage::DeltaXor);
  EXPECT_EQ(described(*description, "w49152").storage, TensorStorage::DeltaXor);
  for (const auto& [id, state] : {std::pair{full_id, &first}, std::pair{delta_id, &second}}) {
    auto loaded = coordinator->load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    expect_same(*loaded, *state);
    for (const TensorData& tensor : *state) {
      auto picked = coordinator->load_tensors(id, std::vector<std::string>{tensor.name});
      ASSERT_TRUE(picked.has_value()) << tensor.name << ": " << picked.error().message();
      EXPECT_TRUE((*picked)[0].second == tensor.data) << tensor.name;
    }
  }
  auto latest = coordinator->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, delta_id);
  expect_same(latest->second, second);
}

INSTANTIATE_TEST_SUITE_P(FramesPerTensor, ForeignFrames, ::testing::Values(0, 8192, 5000), [](const auto& info) {
  return info.param == 0 ? std::string("one_frame") : "frames_of_" + std::to_string(info.param);
});

// A store whose records do not match its bytes. Each row saves a full snapshot ("w", its alias
// "tied" and "b") and a delta over it, then damages the store; loading the named tensor of the
// named snapshot, on every load path, fails Integrity naming that tensor and the snapshot whose
// bytes failed.
struct UnsoundStoreCase {
  std::string label;
  bool in_delta;       // the tensor is loaded from the delta snapshot, else from the full one
  std::string tensor;  // the tensor loaded
  bool base_fails;     // the failure is in the full snapshot's bytes, reached through the delta
  // Receives the manifest, which is written back afterwards, and the store root, so it can also
  // flip bytes in pack files on disk.
  std::function<void(Manifest&, const fs::path& root, const Uuid& full_id, const Uuid& delta_id)> damage;
};

// Lets gtest name a row by its label.
void PrintTo(const UnsoundStoreCase& row, std::ostream* out) { *out << row.label; }

class UnsoundStore : public CoordinatorTest, public ::testing::WithParamInterface<UnsoundStoreCase> {};

// Looks only in rank 0, the one rank these saves write, and throws when the snapshot or name is
// absent.
TensorEntry& entry_of(Manifest& manifest, const Uuid& id, std::string_view name) {
  for (Snapshot& snapshot : manifest.snapshots) {
    if (snapshot.id != id) continue;
    for (TensorEntry& entry : snapshot.ranks.at(0).tensors) {
      if (entry.name == name) return entry;
    }
  }
  throw std::runtime_error("no entry " + std::string(name));
}

Snapshot& snapshot_of(Manifest& manifest, const Uuid& id) {
  for (Snapshot& snapshot : manifest.snapshots) {
    if (snapshot.id == id) return snapshot;
  }
  throw std::runtime_error("no snapshot " + id.to_string());
}

// XOR with 0x5a changes the byte at the offset wherever it lies in the file.
void flip_byte(const fs::path& file, std::uint64_t at) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  stream.seekg(static_cast<std::streamoff>(at));
  stream.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  stream.seekp(static_cast<std::streamoff>(at));
  stream.write(&byte, 1);
}

TEST_P(UnsoundStore, LoadsFailIntegrityNamingTheTensorAndSnapshot) {
  const UnsoundStoreCase& row = GetParam();
  TensorData weight = float_tensor("w", 1 << 14, 7);
  TensorData tied = weight;
  tied.name = "tied";
  std::vector<TensorData> first{weight, tied, float_tensor("b", 1 << 12, 8)};
  // "w" and "tied" change in the delta and "b" does not, so "b" is Skipped there and "w" has its
  // full snapshot as its base.
  std::vector<TensorData> second{perturbed(first[0]), perturbed(first[1]), first[2]};
  Uuid full_id, delta_id;
  {
    auto coordinator = open(sync_config());
    full_id = save(*coordinator, 1, first);
    delta_id = save(*coordinator, 2, second);
  }
  // The damage is made between two coordinator lifetimes, so the coordinator opened below sees
  // only the damaged store.
  Manifest manifest = read_store_manifest(*storage_);
  row.damage(manifest, root_, full_id, delta_id);
  write_store_manifest(*storage_, manifest);

  auto coordinator = open(sync_config());
  const Uuid loaded_id = row.in_delta ? delta_id : full_id;
  // When the base's bytes fail, the message must name "w" and the full snapshot even though the
  // delta was loaded. In flipped_byte_in_the_base_of_a_delta, loading "w" of the delta expects
  // "tensor 'w' of snapshot <full id>".
  const std::string about =
      "tensor '" + std::string(row.base_fails ? "w" : row.tensor) + "' of snapshot " +
      (row.base_fails ? full_id : loaded_id).to_string();
  auto expect_integrity = [&](const TarnwickError& error, std::string_view path) {
    EXPECT_EQ(error.kind(), ErrorKind::Integrity) << path << ": " << error.message();
    EXPECT_TRUE(error.message().starts_with("Integrity check failed: expected ")) << path << ": " << error.message();
    EXPECT_TRUE(error.message().ends_with(" (" + about + ")")) << path << ": " << error.message();
  };
  auto whole = coordinator->load(loaded_id);
  ASSERT_FALSE(whole.has_value()) << "whole load returned unchecked bytes";
  expect_integrity(whole.error(), "load");
  auto picked = coordinator->load_tensors(loaded_id, std::vector<std::string>{row.tensor});
  ASSERT_FALSE(picked.has_value()) << "load_tensors returned unchecked bytes";
  expect_integrity(picked.error(), "load_tensors");
  // The delta is the newest snapshot, so load_latest takes the same failing path only for delta
  // rows.
  if (row.in_delta) {
    auto latest = coordinator->load_latest();
    ASSERT_FALSE(latest.has_value()) << "load_latest returned unchecked bytes";
    expect_integrity(latest.error(), "load_latest");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsoundStore,
    ::testing::Values(
        UnsoundStoreCase{"full_entry_longer_than_its_bytes", false, "w", false,
                         [](Manifest& manifest, const fs::path&, const Uuid& full, const Uuid&) {
                           // The entry claims 4 bytes more than its stored bytes decode to.
                           entry_of(manifest, full, "w").raw_size += 4;
                         }},
        UnsoundStoreCase{"alias_longer_than_its_target", false, "tied", false,
                         [](Manifest& manifest, const fs::path&, const Uuid& full, const Uuid&) {
                           // Only the alias's entry is changed, so "tied" fails while its target
                           // "w" stays sound.
                           entry_of(manifest, full, "tied").raw_size += 4;
                         }},
        UnsoundStoreCase{"alias_hash_other_than_its_target", false, "tied", false,
                         [](Manifest& manifest, const fs::path&, const Uuid& full, const Uuid&) {
                           entry_of(manifest, full, "tied").hash_raw = std::string(32, '0');
                         }},
        UnsoundStoreCase{"snapshot_claiming_no_compression", false, "w", false,
                         [](Manifest& manifest, const fs::path&, const Uuid& full, const Uuid&) {
                           // The snapshot records no compression for bytes that were written
                           // compressed.
                           snapshot_of(manifest, full).compression = CompressionAlgo::none();
                         }},
        UnsoundStoreCase{"raw_hash_of_other_bytes", false, "w", false,
                         [](Manifest& manifest, const fs::path&, const Uuid& full, const Uuid&) {
                           entry_of(manifest, full, "w").hash_raw = hash_hex(as_bytes("other bytes"));
                         }},
        UnsoundStoreCase{"flipped_stored_byte", false, "w", false,
                         [](Manifest& manifest, const fs::path& root, const Uuid& full, const Uuid&) {
                           const TensorEntry& entry = entry_of(manifest, full, "w");
                           // Offset + 8 lies inside the stored bytes of "w", past their first
                           // byte.
                           flip_byte(root / *snapshot_of(manifest, full).ranks.at(0).pack_file, entry.offset + 8);
                         }},
        UnsoundStoreCase{"flipped_byte_in_the_base_of_a_delta", true, "w", true,
                         [](Manifest& manifest, const fs::path& root, const Uuid& full, const Uuid&) {
                           const TensorEntry& entry = entry_of(manifest, full, "w");
                           // The same flip in the full snapshot, reached by loading "w" through
                           // the delta that is based on it.
                           flip_byte(root / *snapshot_of(manifest, full).ranks.at(0).pack_file, entry.offset + 8);
                         }},
        UnsoundStoreCase{"delta_raw_hash_of_other_bytes", true, "w", false,
                         [](Manifest& manifest, const fs::path&, const Uuid&, const Uuid& delta) {
                           entry_of(manifest, delta, "w").hash_raw = hash_hex(as_bytes("other bytes"));
                         }}),
    [](const auto& info) { return info.param.label; });

// Of several tensors that fail, a load reports the first in the snapshot's order, whichever
// failed first in time: here the first one takes by far the longest to decode before its check
// fails, while the small ones after it fail at once.
TEST_F(CoordinatorTest, LoadReportsTheFirstFailedTensorInOrder) {
  // "first" holds 1 << 22 floats (16 MiB) and each of the 32 small tensors holds 256, so "first"
  // takes by far the longest to decode.
  std::vector<TensorData> state{float_tensor("first", 1 << 22, 1)};
  std::vector<std::string> names{"first"};
  for (unsigned i = 0; i < 32; ++i) {
    state.push_back(float_tensor("small" + std::to_string(i), 256, 10 + i));
    names.push_back(state.back().name);
  }
  Uuid id;
  {
    auto coordinator = open(sync_config());
    id = save(*coordinator, 1, state);
  }
  Manifest manifest = read_store_manifest(*storage_);
  // Every tensor's raw hash is replaced by the hash of its own name, so all 33 fail their checks.
  for (const std::string& name : names) entry_of(manifest, id, name).hash_raw = hash_hex(as_bytes(name));
  write_store_manifest(*storage_, manifest);

  auto coordinator = open(sync_config());
  const std::string about = " (tensor 'first' of snapshot " + id.to_string() + ")";
  // Repeated because which tensor fails first in time can vary from run to run, while the reported
  // one must not.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto whole = coordinator->load(id);
    ASSERT_FALSE(whole.has_value());
    EXPECT_TRUE(whole.error().message().ends_with(about)) << whole.error().message();
    auto picked = coordinator->load_tensors(id, names);
    ASSERT_FALSE(picked.has_value());
    EXPECT_TRUE(picked.error().message().ends_with(about)) << picked.error().message();
  }
}

// A tensor that fails to encode after others were already streamed into the pack leaves no pack
// and no snapshot behind.
TEST_F(CoordinatorTest, FailedEncodingLeavesNoPack) {
  CoordinatorConfig config = sync_config();
  std::pair<std::string, std::string> rule{"*", "bf16"};
  config.save_dtype = DTypePolicy::from_rules(std::span(&rule, 1)).value();
  auto coordinator = open(config);
  TensorData broken{"z_broken", {3}, "float32", {}};
  broken.data.assign(6, std::byte{1});  // not a whole number of float32 values
  Uuid id = Uuid::random_v4();
  // "a" and "b" come before the broken tensor, so they are already encoded when the bf16 cast of a
  // 6-byte float32 tensor fails. The error must be InvalidConfig.
  auto saved = coordinator->save(id, 1, {float_tensor("a", 1 << 16, 1), float_tensor("b", 1 << 16, 2), broken}, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidConfig) << saved.error().message();
  EXPECT_TRUE(coordinator->list_snapshots().empty());
  auto left = storage_->list("snapshots");
  ASSERT_TRUE(left.has_value());
  // Listing the snapshots prefix empty means no partially written pack was left in storage.
  EXPECT_TRUE(left->empty()) << "found " << left->front();
}

// Two byte-identical float32 tensors under a narrowing policy: the later one aliases the earlier
// only when both are stored alike, and each reads back as its own policy says.
struct AliasNarrowingCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> rules;
  std::string first;
  std::string second;
  // Whether the second tensor is expected to be stored as an Alias of the first.
  bool aliased;
};

class AliasUnderNarrowing : public CoordinatorTest, public ::testing::WithParamInterface<AliasNarrowingCase> {};

TEST_P(AliasUnderNarrowing, AliasesOnlyTensorsStoredAlike) {
  const AliasNarrowingCase& c = GetParam();
  CoordinatorConfig config = sync_config();
  config.save_dtype = DTypePolicy::from_rules(c.rules).value();
  auto coordinator = open(config);
  const TensorData original = float_tensor(c.first, 4096, 7);
  TensorData duplicate = original;
  duplicate.name = c.second;
  Uuid id = save(*coordinator, 1, {original, duplicate});

  auto description = coordinator->describe(id);
  ASSERT_TRUE(description.has_value()) << description.error().message();
  // Byte-identical inputs alias only when both are stored alike. In ExemptAfterNarrowed, "ema/w"
  // is stored as bf16 and "model/w" as float32, so no alias.
  EXPECT_EQ(described(*description, c.second).storage == TensorStorage::Alias, c.aliased);

  auto loaded = coordinator->load(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& policy = config.save_dtype;
  for (const auto& [name, bytes] : *loaded) {
    ASSERT_EQ(bytes.size(), original.data.size()) << name;
    // A narrowed tensor comes back at float32 length but rounded, so it differs from the original.
    // An unnarrowed one must match exactly.
    const bool narrowed = policy.target_for(name).has_value();
    EXPECT_EQ(bytes == original.data, !narrowed) << name << (narrowed ? " should be rounded" : " should be exact");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AliasUnderNarrowing,
    ::testing::Values(AliasNarrowingCase{"NoPolicy", {}, "model/w", "ema/w", true},
                      AliasNarrowingCase{"ExemptAfterNarrowed", {{"ema/*", "bf16"}}, "ema/w", "model/w", false},
                      AliasNarrowingCase{"NarrowedAfterExempt", {{"ema/*", "bf16"}}, "model/w", "ema/w", false},
                      AliasNarrowingCase{"BothNarrowedAlike", {{"*/w", "bf16"}}, "model/w", "ema/w", true},
                      AliasNarrowingCase{"NarrowedDifferently", {{"ema/*", "fp16"}, {"*", "bf16"}}, "model/w",
                                         "ema/w", false}),
    [](const auto& info) { return info.param.label; });

TEST_F(CoordinatorTest, UnmatchedNarrowingPatternsAreNamedOnceOnTheFirstSave) {
  CoordinatorConfig config = sync_config();
  std::vector<std::pair<std::string, std::string>> rules{{"optim/*", "bf16"}, {"model/*", "none"}, {"ema/*", "fp16"}};
  config.save_dtype = DTypePolicy::from_rules(rules).value();
  auto coordinator = open(config);
  ::testing::internal::CaptureStderr();
  save(*coordinator, 1, {float_tensor("model/w", 16, 1), float_tensor("model/b", 4, 2)});
  std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first,
            "[Tarnwick] save_dtype pattern(s) optim/*, ema/* matched none of this rank's 2 tensors, so they cast "
            "nothing. Patterns are globs over the full tensor name (e.g. 'model/w'); '*' matches any run of "
            "characters.\n");
  ::testing::internal::CaptureStderr();
  save(*coordinator, 2, {float_tensor("model/w", 16, 3)});
  // The second save uses the same policy, and the coordinator checks the patterns once, so nothing
  // is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "checked once per coordinator";
}

TEST_F(CoordinatorTest, LookupFailuresNameWhatIsMissing) {
  auto coordinator = open(sync_config());
  Uuid missing = Uuid::random_v4();
  auto loaded = coordinator->load(missing);
  ASSERT_FALSE(loaded.has_value());
  // Each lookup failure names exactly what was missing: the snapshot id, the absence of any
  // finalized snapshot, or the tensor with its snapshot.
  EXPECT_EQ(loaded.error().message(), "Checkpoint not found: Snapshot " + missing.to_string());
  auto latest = coordinator->load_latest();
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().message(), "Checkpoint not found: No finalized snapshots");

  Uuid id = save(*coordinator, 1, {float_tensor("w", 8, 1)});
  auto picked = coordinator->load_tensors(id, std::vector<std::string>{"nope"});
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message(), "Checkpoint not found: Tensor 'nope' not in snapshot " + id.to_string());
}

TEST_F(CoordinatorTest, ConcurrentSavesAndLoadsFromSeveralThreads) {
  auto coordinator = open(sync_config());
  // Four threads make three saves each with distinct steps t * 100 + s. "shared" gets the same
  // name and seed across threads for a given s, and "own" differs per thread.
  constexpr int kThreads = 4;
  constexpr int kSavesPerThread = 3;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::pair<Uuid, std::vector<TensorData>>> saved;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSavesPerThread; ++s) {
        std::vector<TensorData> state{float_tensor("shared", 1 << 12, 100 + s),
                                      float_tensor("own", 1 << 12, static_cast<unsigned>(t * 10 + s))};
        Uuid id = Uuid::random_v4();
        // Each thread loads its own snapshot right after saving it. The shared vector is guarded
        // by the mutex and failures is atomic.
        if (!coordinator->save(id, static_cast<std::uint64_t>(t * 100 + s), state, {})) ++failures;
        auto loaded = coordinator->load(id);
        if (!loaded) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mutex);
        saved.emplace_back(id, std::move(state));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Every snapshot still listed after retention loads back exactly what was saved.
  auto listed = coordinator->list_snapshots();
  EXPECT_FALSE(listed.empty());
  for (const auto& info : listed) {
    auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.first == info.id; });
    ASSERT_NE(it, saved.end());
    auto loaded = coordinator->load(info.id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    expect_same(*loaded, it->second);
  }
}

TEST_F(CoordinatorTest, BackgroundFailureIsReportedOnceThenSavesResume) {
  // With the default configuration the save is queued, so the pack-write fault shows up only once
  // the background work runs.
  auto coordinator = open(CoordinatorConfig{});
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "put_parts" && key.ends_with(".pack")) return TarnwickError::io("disk on fire");
    return std::nullopt;
  });
  Uuid lost = Uuid::random_v4();
  ASSERT_TRUE(coordinator->save(lost, 1, {float_tensor("w", 64, 1)}, {}).has_value()) << "queued";
  // wait_idle lets the queued save run and fail before the snapshot is inspected.
  coordinator->wait_idle();
  auto described = coordinator->describe(lost);
  EXPECT_FALSE(described.has_value()) << "the failed save never became a snapshot";

  auto flushed = coordinator->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().message(), "Storage backend error: Background save failed: IO error: disk on fire (step 1 was not saved)");
  // A failure is reported once, so a second flush succeeds.
  EXPECT_TRUE(coordinator->flush().has_value()) << "reported once";

  storage_->set_fault(nullptr);
  Uuid kept = Uuid::random_v4();
  ASSERT_TRUE(coordinator->save(kept, 2, {float_tensor("w", 64, 2)}, {}).has_value());
  auto loaded = coordinator->load(kept);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // After the fault is cleared, saves work again, and only the new snapshot exists.
  EXPECT_EQ(coordinator->list_snapshots().size(), 1u);
}

TEST_F(CoordinatorTest, NextSaveReportsTheBackgroundFailureAndIsNotQueued) {
  auto coordinator = open(CoordinatorConfig{});
  storage_->set_fault([](std::string_view op, std::string_view) -> std::optional<TarnwickError> {
    if (op == "put_parts") return TarnwickError::io("read-only");
    return std::nullopt;
  });
  // Every put_parts fails, so the queued step 1 fails in the background.
  ASSERT_TRUE(coordinator->save(Uuid::random_v4(), 1, {float_tensor("w", 64, 1)}, {}).has_value());
  coordinator->wait_idle();
  storage_->set_fault(nullptr);
  // The fault is already cleared, yet this save returns step 1's failure and queues nothing of its
  // own.
  auto second = coordinator->save(Uuid::random_v4(), 2, {float_tensor("w", 64, 2)}, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Storage backend error: Background save failed: IO error: read-only (step 1 was not saved); "
            "this call saved nothing: step 2 was not saved either");
  // The failure was reported by the save call above, so flush has nothing left to report.
  EXPECT_TRUE(coordinator->flush().has_value());
  EXPECT_TRUE(coordinator->list_snapshots().empty()) << "neither save exists";
}

// A background save that failed unreported is not dropped when the manager closes: close()
// returns it, naming the lost step; a coordinator destroyed without close() prints it as one
// line; one a call already reported is not reported again.
enum class Closing { Close, Destroy, FlushThenClose };

class ClosingAfterAFailedSave : public CoordinatorTest, public ::testing::WithParamInterface<Closing> {};

TEST_P(ClosingAfterAFailedSave, ReportsItOnce) {
  const std::string failure =
      "Storage backend error: Background save failed: IO error: disk on fire (step 7 was not saved)";
  auto coordinator = open(CoordinatorConfig{});
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    if (op == "put_parts" && key.ends_with(".pack")) return TarnwickError::io("disk on fire");
    return std::nullopt;
  });
  ASSERT_TRUE(coordinator->save(Uuid::random_v4(), 7, {float_tensor("w", 64, 1)}, {}).has_value()) << "queued";
  // What close() and a second close() return, each message or "" for success.
  std::vector<std::string> returned;
  // Records "" for a successful close or the error message otherwise.
  auto close = [&] {
    const Status closed = coordinator->close();
    returned.push_back(closed ? "" : closed.error().message());
  };
  ::testing::internal::CaptureStderr();
  switch (GetParam()) {
    case Closing::Close:
      close();
      close();
      break;
    case Closing::Destroy:
      break;
    case Closing::FlushThenClose:
      // Flush reports the failure, so the later close returns success.
      EXPECT_FALSE(coordinator->flush().has_value());
      close();
      break;
  }
  // Destroying the coordinator inside the stderr capture lets the Destroy case observe the one
  // line the destructor prints.
  coordinator.reset();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  switch (GetParam()) {
    case Closing::Close:
      EXPECT_EQ(returned, (std::vector<std::string>{failure, ""}));
      EXPECT_EQ(printed, "");
      break;
    case Closing::Destroy:
      EXPECT_EQ(printed, "[Tarnwick] Closing the manager: " + failure + "\n");
      break;
    case Closing::FlushThenClose:
      EXPECT_EQ(returned, std::vector<std::string>{""});
      EXPECT_EQ(printed, "");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingAfterAFailedSave,
                         ::testing::Values(Closing::Close, Closing::Destroy, Closing::FlushThenClose),
                         [](const auto& info) {
                           switch (info.param) {
                             case Closing::Close: return "Close";
                             case Closing::Destroy: return "Destroy";
                             case Closing::FlushThenClose: return "FlushThenClose";
                           }
                           // Not reached for the three enumerators; it keeps every path returning
                           // a name.
                           return "";
                         });

// A save whose pack was written but whose manifest could not be persisted is not listed, and
// its failure surfaces exactly once.
TEST_F(CoordinatorTest, UnpersistedSnapshotIsNeverListed) {
  auto coordinator = open(CoordinatorConfig{});
  Uuid first = save(*coordinator, 1, {float_tensor("w", 64, 1)});
  // The first save is flushed before the fault is set, so it is already persisted when the
  // manifest writes start failing.
  ASSERT_TRUE(coordinator->flush().has_value());
  storage_->set_fault([](std::string_view op, std::string_view key) -> std::optional<TarnwickError> {
    // The manifest is written through put_parts, so only the second save's manifest write fails
    // and its pack write goes through.
    if (op == "put_parts" && key == "manifest.json") return TarnwickError::io("quota exceeded");
    return std::nullopt;
  });
  Uuid second = save(*coordinator, 2, {float_tensor("w", 64, 2)});
  auto flushed = coordinator->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().message(), "Storage backend error: Background save failed: IO error: quota exceeded (step 2 was not saved)");
  // The second snapshot's pack exists, but since its manifest write failed it must not be listed
  // or described.
  auto listed = coordinator->list_snapshots();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, first);
  EXPECT_FALSE(coordinator->describe(second).has_value());
  EXPECT_TRUE(coordinator->flush().has_value());
}

TEST_F(CoordinatorTest, PinWaitsForTheQueuedSave) {
  auto coordinator = open(CoordinatorConfig{});
  save(*coordinator, 100, {float_tensor("w", 1 << 16, 1)});
  // Called right after a queued save of step 100, pin must wait for it and report the step as
  // found.
  auto pinned = coordinator->pin(100);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  EXPECT_TRUE(*pinned);
  EXPECT_EQ(coordinator->pinned_steps(), std::vector<std::uint64_t>{100});
}

TEST_F(CoordinatorTest, NewestSnapshotSurvivesTheFullCapWithAPinnedOlderOne) {
  CoordinatorConfig config = sync_config();
  // At most one full snapshot and no deltas, so every save is full and the cap is already reached
  // by the second save.
  config.retention = {.max_full_snapshots = 1, .max_deltas_per_full = 0, .full_snapshot_every_steps = 100};
  auto coordinator = open(config);
  save(*coordinator, 1, {float_tensor("w", 64, 1)});
  ASSERT_TRUE(coordinator->pin(1).value());
  // Step 1 is pinned, and the cap must not make retention drop the snapshot this save has just
  // created.
  Uuid newest = save(*coordinator, 2, {float_tensor("w", 64, 2)});
  auto loaded = coordinator->load(newest);
  EXPECT_TRUE(loaded.has_value()) << "the id just returned must still load";
  auto latest = coordinator->load_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->first, newest);
}

TEST_F(CoordinatorTest, ReopenedStoreKeepsItsSnapshotsAndPolicy) {
  Uuid id;
  std::vector<TensorData> state{float_tensor("w", 1 << 12, 3)};
  {
    CoordinatorConfig config = sync_config();
    config.retention.max_full_snapshots = 7;
    auto coordinator = open(config);
    id = save(*coordinator, 5, state);
  }
  // Reopened with the default retention instead of the 7 used above.
  auto reopened = open(sync_config());
  auto latest = reopened->load_latest();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->first, id);
  expect_same(latest->second, state);
  save(*reopened, 6, state);
  auto manifest = read_manifest(storage_->get("manifest.json").value());
  ASSERT_TRUE(manifest.has_value());
  // The second save rewrote the manifest, and it still holds the policy stored by the first
  // coordinator.
  EXPECT_EQ(manifest->retention.max_full_snapshots, 7u) << "the stored policy wins over the new configuration";
}

}  // namespace
}  // namespace tarnwick
