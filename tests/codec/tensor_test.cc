/*
 * Exercises the tensor codec end to end against a LocalStorage in a scratch directory. The
 * TensorCodec fixture encodes as a save does, through process_tensors_parallel with a result sink
 * and a sink for streamed pieces. It then assembles rank 0's pack, writes it, and keeps every
 * snapshot by id. Its resolver serves those records as bases, so a snapshot must be saved before a
 * later save or load names it as a base. Its load helper decodes each entry twice, whole with
 * load_tensor and into a pattern-filled destination from one shared scratch pool, and requires the
 * two results to agree. The tests run from storage choice and profile phases, through integrity
 * and hostile-entry failures, to multi-frame, unsized-frame and windowed large tensors.
 */
#include "codec/tensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/cast.h"
#include "codec/compression.h"
#include "codec/hash.h"
#include "codec/random_bytes.h"
#include "codec/shuffle.h"
#include "codec/streamed_zstd.h"
#include "formats/pack.h"
#include "runtime/profile.h"
#include "storage/scratch_dir.h"

namespace tarnwick {

// Failed comparisons show the rendered message.
void PrintTo(const TarnwickError& error, std::ostream* out) { *out << error.message(); }

namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using testing::random_bytes;

// Profiling is switched on once per process, at its first use; switching it on before any test
// runs lets the phase counters show which steps an encode took.
const bool kProfilingOn = [] {
  ::setenv("TARNWICK_PROFILE", "1", 1);
  // The variable's initialiser runs setenv with overwrite set during static initialisation, before
  // main and so before any test.
  return true;
}();

constexpr CompressionAlgo kZstd = CompressionAlgo::zstd(3);
constexpr CompressionAlgo kNone = CompressionAlgo::none();

// ---- Data ---------------------------------------------------------------------------------------

TensorData tensor(std::string name, std::string dtype, Bytes data) {
  // The shape is one-dimensional, data.size() / element_size(dtype) elements, and the division
  // drops a remainder. So 6 bytes of float32 get shape {1} while the data keeps all 6 bytes, which
  // the narrowing-failure test relies on.
  std::vector<std::uint64_t> shape{data.size() / element_size(dtype)};
  return {std::move(name), std::move(shape), std::move(dtype), std::move(data)};
}

// `bytes` with every `stride`-th byte flipped: a small change whose XOR delta is mostly zeros.
Bytes changed(Bytes bytes, std::size_t stride = 97) {
  // Flips indices 0, stride, 2*stride and so on. With the default 97 over 65536 bytes that is 676
  // bytes, since 97 * 675 = 65475 is the last index below the length.
  for (std::size_t i = 0; i < bytes.size(); i += stride) bytes[i] ^= std::byte{0x5a};
  return bytes;
}

Bytes float_bytes(const std::vector<float>& values) {
  Bytes bytes(values.size() * sizeof(float));
  // Copies in host byte order, the same order floats_of reads back; floats_of drops a trailing
  // partial float.
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<float> floats_of(ByteView bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Slowly varying weights, as a model's parameters look to a compressor.
std::vector<float> weights(std::size_t count, float phase = 0.0f) {
  std::vector<float> values(count);
  // Neighbouring values differ by 0.001 in the sine's argument, so bytes change slowly along the
  // tensor; a different phase gives each tensor its own values.
  for (std::size_t i = 0; i < count; ++i) values[i] = std::sin(static_cast<float>(i) * 0.001f + phase);
  return values;
}

// The error of a result that must have failed.
template <class T>
TarnwickError error_of(const Result<T>& result) {
  // On an unexpected success the failure is recorded without aborting. An io error with the text
  // 'no error' is returned, which no expected error equals, so the caller's comparison fails too
  // instead of reading error() of a value.
  if (result) {
    ADD_FAILURE() << "expected an error, got a value";
    return TarnwickError::io("no error");
  }
  return result.error();
}

// ---- Profile counters ---------------------------------------------------------------------------

// Calls per phase label since the last report, read from the report's phase lines.
std::map<std::string, std::uint64_t> phase_calls() {
  std::map<std::string, std::uint64_t> calls;
  // Taking a report also resets the counters, which is how SetUp and the phase tests drop earlier
  // counts.
  std::istringstream report(profile::take_report(0, std::chrono::nanoseconds(0), 0));
  for (std::string line; std::getline(report, line);) {
    // Only phase lines end in ' calls'; a shorter line cannot hold the 18-column label that starts
    // at column 2.
    if (!line.ends_with(" calls") || line.size() < 20) continue;
    std::string label = line.substr(2, 18);
    // Trailing spaces that pad the label column are trimmed. A label of all spaces becomes empty,
    // since npos + 1 wraps to 0.
    label.erase(label.find_last_not_of(' ') + 1);
    const std::size_t end = line.size() - std::string_view(" calls").size();
    // The count is the last space-separated token before ' calls': a line ending '  3 calls' gives
    // 3.
    const std::size_t start = line.find_last_of(' ', end - 1) + 1;
    calls[label] = std::stoull(line.substr(start, end - start));
  }
  return calls;
}

// ---- Snapshots on disk --------------------------------------------------------------------------

// One snapshot's rank 0 as written by a save: its pack on disk and the entries that index it.
struct Written {
  Uuid id;
  CompressionAlgo compression;
  std::optional<Uuid> base_id;
  std::string pack_key;
  OwnedPack pack;
  std::vector<TensorEntry> entries;
  std::vector<ProcessedTensor> processed;

  // A linear search by name. A missing name records a failure and returns a default entry held in
  // a function-local static, so callers can go on comparing.
  const TensorEntry& entry(std::string_view name) const {
    for (const TensorEntry& entry : entries) {
      if (entry.name == name) return entry;
    }
    ADD_FAILURE() << "no entry " << name;
    static const TensorEntry kNone;
    return kNone;
  }
};

struct SaveOptions {
  CompressionAlgo compression = kZstd;
  // The snapshot this save is encoded against, or null for a save with no base.
  const Written* base = nullptr;
  // Raw bytes of base tensors held in memory, handed to the BaseCache.
  std::shared_ptr<const RetainedTensors> retained;
  // Dtype narrowing rules, or null to store every dtype as given.
  const DTypePolicy* policy = nullptr;
  // Tensors stored as aliases of an encoded tensor of the same save: (alias, target name).
  std::vector<std::pair<TensorData, std::string>> aliases;
  // Lets Full tensors be byte-shuffled before compression where a sample says it pays.
  bool shuffle_full = false;
  // Tensors at least this long stream their stored bytes (as a save's pack receives them).
  std::size_t stream_from_bytes = kLargeTensorBytes;
};

class TensorCodec : public ::testing::Test {
 protected:
  // Drains the profile counters so each test counts only its own phases; kProfilingOn has already
  // switched profiling on.
  void SetUp() override { profile::take_report(0, std::chrono::nanoseconds(0), 0); }

  BaseCache base_cache(const Written& base, std::shared_ptr<const RetainedTensors> retained = nullptr) const {
    // The cache reads base entries through the fixture's storage at the base's pack key. Its
    // entries are copies keyed by name, so a test can edit one without touching the recorded
    // snapshot.
    BaseCache cache{base.compression, {}, base.pack_key, storage_, std::move(retained)};
    for (const TensorEntry& entry : base.entries) cache.entries.emplace(entry.name, entry);
    return cache;
  }

  EncodeParams params(const SaveOptions& options, const BaseCache* cache) const {
    // delta_max_ratio is fixed at 0.95 for every save, and window_bytes keeps its default.
    return {.base = cache,
            .compression = options.compression,
            .delta_max_ratio = 0.95,
            .policy = options.policy,
            .shuffle_full = options.shuffle_full,
            .stream_from_bytes = options.stream_from_bytes};
  }

  // Encodes as a save does, with a sink and a place for streamed stored bytes; each result holds
  // a copy of its stored bytes however they came (the record outlives the inputs they may view).
  Result<std::vector<ProcessedTensor>> encode(std::span<const TensorData* const> inputs, const EncodeParams& params) {
    std::vector<Bytes> delivered(inputs.size());
    Bytes streaming;
    // Streamed stored bytes arrive piece by piece before their tensor's result reaches the sink;
    // they collect in `streaming` until then.
    const StoredPieceSink direct = [&](ByteView piece) -> Status {
      streaming.insert(streaming.end(), piece.begin(), piece.end());
      return {};
    };
    const EncodedSink sink = [&](std::size_t index, const ProcessedTensor& result) -> Status {
      // Pieces must be waiting exactly when the result says it was streamed, so no piece is
      // counted toward a tensor whose bytes were held.
      EXPECT_EQ(result.streamed, !streaming.empty()) << result.entry.name;
      // std::exchange gives the collected pieces to this index and empties the buffer for the next
      // streamed tensor.
      if (result.streamed) delivered[index] = std::exchange(streaming, {});
      // A held result's bytes are copied inside the sink, because the encoder releases them once
      // the sink has taken them.
      if (const std::optional<ByteView> stored = result.stored_view()) delivered[index] = to_bytes(*stored);
      return {};
    };
    TW_ASSIGN_OR_RETURN(std::vector<ProcessedTensor> processed,
                        process_tensors_parallel(inputs, params, {}, &sink, &direct));
    for (std::size_t i = 0; i < processed.size(); ++i) {
      // Only storage kinds with stored bytes get their copy back; Skipped and Alias results keep
      // none.
      if (has_stored_bytes(processed[i].entry.storage)) processed[i].stored = std::move(delivered[i]);
    }
    return processed;
  }

  // Encodes `tensors`, lays out and writes the pack the way a save does, and remembers the
  // snapshot so that later snapshots can decode through it.
  const Written& save(const std::vector<TensorData>& tensors, SaveOptions options = {}) {
    // The cache lives in this frame for the whole encode, and its address goes into the params.
    std::optional<BaseCache> cache;
    if (options.base) cache = base_cache(*options.base, options.retained);
    std::vector<const TensorData*> inputs;
    for (const TensorData& tensor : tensors) inputs.push_back(&tensor);
    Result<std::vector<ProcessedTensor>> processed = encode(inputs, params(options, cache ? &*cache : nullptr));
    EXPECT_TRUE(processed.has_value()) << processed.error().message();
    // The test has already failed here; an empty snapshot is still written so the caller gets a
    // reference.
    if (!processed) return write({}, options);
    return write(std::move(*processed), options);
  }

  const Written& write(std::vector<ProcessedTensor> processed, const SaveOptions& options) {
    // Aliases are planned after encoding. Each entry is built from its target's encoded entry by
    // alias_entry and added without stored bytes, so the target must be encoded in the same save.
    for (const auto& [alias, target] : options.aliases) {
      auto found = std::find_if(processed.begin(), processed.end(),
                                [&](const ProcessedTensor& item) { return item.entry.name == target; });
      EXPECT_NE(found, processed.end()) << "no alias target " << target;
      if (found != processed.end()) {
        TensorEntry entry = alias_entry(alias, found->entry);
        processed.push_back({std::move(entry), std::nullopt});
      }
    }
    Snapshot snapshot;
    snapshot.id = Uuid::random_v4();
    snapshot.compression = options.compression;
    if (options.base) snapshot.base_snapshot_id = options.base->id;
    std::vector<PackTensor> parts;
    // Each part pairs an entry with a view of its stored bytes, or none for Skipped and Alias. The
    // views point into `processed`, which outlives the assembly.
    for (const ProcessedTensor& item : processed) {
      parts.push_back({item.entry, item.stored ? std::optional<ByteView>(*item.stored) : std::nullopt});
    }
    const std::string key = rank_pack_key(snapshot.id, 0);
    Result<AssembledPack> pack = assemble_pack(snapshot, 1, 0, key, std::move(parts));
    // gtest reports an exception as the test's failure; nothing after this can go on without a pack.
    if (!pack) throw std::runtime_error(pack.error().message());
    // put_parts writes the assembled pieces as one object under the rank's key.
    Status written = storage_->put_parts(key, pack->parts());
    if (!written) throw std::runtime_error(written.error().message());

    // Each Written sits behind a unique_ptr in a map that is never erased from, so the returned
    // reference stays valid through later saves. Tests that alter a base edit it through this map.
    auto& slot = snapshots_[snapshot.id];
    // The recorded entries are the pack descriptor's, which carry each tensor's offset in the
    // pack. `processed` keeps the encoder's results with their stored bytes.
    slot = std::make_unique<Written>(Written{snapshot.id, snapshot.compression, snapshot.base_snapshot_id, key,
                                             OwnedPack::by_key(key), pack->descriptor.rank.tensors,
                                             std::move(processed)});
    return *slot;
  }

  // The resolver the loader provides: a base snapshot's recorded entry for a name.
  BaseResolver resolver() const {
    // The resolver captures `this`, so it must not outlive the fixture. It reads snapshots_ when
    // called, so entries edited after a save are what later loads see.
    return [this](const Uuid& base_id, std::string_view name) -> Result<BaseLookup> {
      auto found = snapshots_.find(base_id);
      if (found == snapshots_.end()) return fail(TarnwickError::not_found("Base snapshot " + base_id.to_string()));
      const Written& base = *found->second;
      for (const TensorEntry& entry : base.entries) {
        // A found entry comes with its own snapshot's compression and pack, so a base is decoded
        // with its own settings, not the loading snapshot's.
        if (entry.name == name) return BaseLookup{entry, base.compression, base.pack};
      }
      return fail(TarnwickError::not_found("Tensor '" + std::string(name) + "' not in base snapshot " +
                                           base_id.to_string()));
    };
  }

  Result<Bytes> load(const Written& snapshot, std::string_view name) {
    // Decodes through the snapshot's own pack; the three-argument overload lets a test pass an
    // altered entry or pack.
    return load(snapshot, snapshot.entry(name), snapshot.pack);
  }

  // load_tensor's result, checked against a load of the same entry into a destination the
  // caller sized with loaded_size, prefilled with a pattern, its intermediates lent by a scratch
  // pool that every load of the test shares (so that a stale scratch buffer would show).
  Result<Bytes> load(const Written& snapshot, const TensorEntry& entry, const OwnedPack& pack) {
    const BaseResolver resolve = resolver();
    // The context names the base id, the resolver and the snapshot id; errors use that id in their
    // 'tensor ... of snapshot ...' context.
    const DecodeContext plain{storage_.get(), snapshot.compression, &pack, snapshot.base_id, &resolve, snapshot.id};

    DecodeContext windowed = plain;
    // Windowed reads start from the fixture's threshold and window size, which the large-tensor
    // tests lower.
    windowed.windowed_from_bytes = windowed_from_bytes_;
    windowed.window_bytes = window_bytes_;
    const DecodeContext& context = windowed;
    Result<Bytes> loaded = load_tensor(entry, context);

    DecodeContext into_context = context;
    into_context.scratch = &scratch_;
    // loaded_size gives the destination's length. If it fails, its error becomes the destination
    // load's result, so the two outcomes still compare.
    Result<std::uint64_t> size = loaded_size(entry);
    Status into = size ? Status{} : Status(fail(size.error()));
    Bytes destination;
    if (size) {
      // The destination is filled with 0x5A, so a byte the decoder leaves unwritten makes it
      // differ from the fresh result.
      destination.assign(*size, std::byte{0x5A});
      into = load_tensor_into(entry, into_context, destination);
    }
    // Both loads must succeed or fail together; two failures must be equal errors, and two
    // successes equal bytes.
    EXPECT_EQ(into.has_value(), loaded.has_value()) << entry.name;
    if (loaded && into) {
      EXPECT_TRUE(destination == *loaded) << entry.name << ": a load into a destination differs";
    } else if (!loaded && !into) {
      EXPECT_EQ(into.error(), loaded.error()) << entry.name;
    }
    // Only the whole-buffer result goes back to the test.
    return loaded;
  }

  // Reads a whole object, padding included, so a test can damage a pack and put it back.
  Result<Bytes> object(std::string_view key) const { return storage_->get(key); }

  // dir_ must stay declared before storage_, which is built from its path in declaration order.
  testing::ScratchDir dir_;
  StorageHandle storage_ = std::make_shared<LocalStorage>(dir_.path());
  std::map<Uuid, std::unique_ptr<Written>> snapshots_;
  // All loads of a test share one scratch pool, so a reused buffer with stale contents would show
  // in a later destination.
  ScratchPool scratch_;
  // How loads read large tensors; tests of the windowed reads make small tensors count as large.
  std::size_t windowed_from_bytes_ = kLargeTensorBytes;
  std::size_t window_bytes_ = kStoredWindowBytes;
};

// =================================================================================================
// Encoding: the storage each tensor gets against its base, and that every kind reads back.

struct ChoiceCase {
  std::string label;
  TensorData base;          // saved first, as "t" or as the target of an alias "t"
  bool base_is_alias;       // the base's "t" is an Alias entry of "target"
  TensorData updated;       // the tensor "t" of the next save
  CompressionAlgo compression;
  // The storage kind the updated tensor's entry must get.
  TensorStorage expected;
  // Whether that entry must be marked shuffled.
  bool shuffled;
};

void PrintTo(const ChoiceCase& row, std::ostream* out) { *out << row.label; }

class StorageChoice : public TensorCodec, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(StorageChoice, ChoosesStorageAndReadsBackExactly) {
  const ChoiceCase& row = GetParam();
  SaveOptions base_options{.compression = row.compression};
  std::vector<TensorData> base_tensors{row.base};
  // The base's bytes are saved as 'target', and its 't' becomes an Alias of that target.
  if (row.base_is_alias) {
    base_tensors[0].name = "target";
    base_options.aliases.push_back({row.base, "target"});
  }
  const Written& base = save(base_tensors, base_options);
  // The second save encodes 't' against the first snapshot with the same compression.
  const Written& next = save({row.updated}, {.compression = row.compression, .base = &base});

  const TensorEntry& entry = next.entry("t");
  const ProcessedTensor& processed = next.processed.at(0);
  // Storage kind, shuffle flag, raw size and raw hash are checked for every row; the stored-bytes
  // fields depend on whether anything was stored.
  EXPECT_EQ(entry.storage, row.expected) << tensor_storage_name(entry.storage);
  EXPECT_EQ(entry.shuffled, row.shuffled);
  EXPECT_EQ(entry.raw_size, row.updated.data.size());
  EXPECT_EQ(entry.hash_raw, hash_hex(row.updated.data));
  // A Skipped entry stores nothing: its compressed size is zero and it has no stored hash.
  if (row.expected == TensorStorage::Skipped) {
    EXPECT_EQ(entry.compressed_size, 0u);
    EXPECT_FALSE(processed.stored.has_value());
    EXPECT_FALSE(entry.hash_compressed.has_value());
  } else {
    ASSERT_TRUE(processed.stored.has_value());
    // Otherwise compressed_size and hash_compressed describe exactly the stored bytes the sink
    // delivered.
    EXPECT_EQ(entry.compressed_size, processed.stored->size());
    EXPECT_EQ(entry.hash_compressed, hash_hex(*processed.stored));
  }

  // Whatever the storage kind, the load must give the updated bytes back exactly, reading through
  // the base where it needs to.
  Result<Bytes> loaded = load(next, "t");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == row.updated.data);
}

// Random bytes fixed by their arguments; kWeights is 262144 floats, 1 MiB.
const Bytes kRandom64K = random_bytes(65536, 7);
const Bytes kWeights = float_bytes(weights(262144));

Bytes prefix(const Bytes& bytes, std::size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

// Identical bytes are Skipped, also against a base alias. A changed base alias, a resized tensor
// and unrelated bytes are Full. With zstd, a changed int8 tensor of 4095 bytes is Full and one of
// 4096 is a delta. Uncompressed, 8192 bytes is Full and 8191 is a delta. Deltas are shuffled only
// for elements over one byte, so int8 and float8 are not. A bfloat16 tensor of the float32 base's
// byte length still deltas bytewise.
INSTANTIATE_TEST_SUITE_P(
    Table, StorageChoice,
    ::testing::Values(
        ChoiceCase{"identical_is_skipped", tensor("t", "float32", kRandom64K), false,
                   tensor("t", "float32", kRandom64K), kZstd, TensorStorage::Skipped, false},
        ChoiceCase{"identical_to_a_base_alias_is_skipped", tensor("t", "float32", kRandom64K), true,
                   tensor("t", "float32", kRandom64K), kZstd, TensorStorage::Skipped, false},
        ChoiceCase{"changed_4095_bytes_is_full", tensor("t", "int8", prefix(kRandom64K, 4095)), false,
                   tensor("t", "int8", changed(prefix(kRandom64K, 4095))), kZstd, TensorStorage::Full, false},
        ChoiceCase{"changed_4096_bytes_is_a_delta", tensor("t", "int8", prefix(kRandom64K, 4096)), false,
                   tensor("t", "int8", changed(prefix(kRandom64K, 4096))), kZstd, TensorStorage::DeltaXor, false},
        ChoiceCase{"float8_delta_is_not_shuffled", tensor("t", "float8_e4m3fn", kRandom64K), false,
                   tensor("t", "float8_e4m3fn", changed(kRandom64K)), kZstd, TensorStorage::DeltaXor, false},
        ChoiceCase{"float32_delta_is_shuffled", tensor("t", "float32", kRandom64K), false,
                   tensor("t", "float32", changed(kRandom64K)), kZstd, TensorStorage::DeltaXor, true},
        ChoiceCase{"changed_against_a_base_alias_is_full", tensor("t", "float32", kRandom64K), true,
                   tensor("t", "float32", changed(kRandom64K)), kZstd, TensorStorage::Full, false},
        ChoiceCase{"resized_is_full", tensor("t", "float32", kRandom64K), false,
                   tensor("t", "float32", prefix(kRandom64K, 32768)), kZstd, TensorStorage::Full, false},
        ChoiceCase{"float32_base_and_bfloat16_of_same_length_xor_bytewise", tensor("t", "float32", kRandom64K),
                   false, tensor("t", "bfloat16", changed(kRandom64K)), kZstd, TensorStorage::DeltaXor, true},
        ChoiceCase{"unrelated_bytes_are_full_by_the_sample", tensor("t", "float32", kRandom64K), false,
                   tensor("t", "float32", random_bytes(65536, 8)), kZstd, TensorStorage::Full, false},
        ChoiceCase{"large_small_change_is_a_delta", tensor("t", "float32", kWeights), false,
                   tensor("t", "float32", changed(kWeights, 4001)), kZstd, TensorStorage::DeltaXor, true},
        ChoiceCase{"uncompressed_8192_bytes_is_full", tensor("t", "int8", prefix(kRandom64K, 8192)), false,
                   tensor("t", "int8", changed(prefix(kRandom64K, 8192))), kNone, TensorStorage::Full, false},
        ChoiceCase{"uncompressed_8191_bytes_is_a_delta", tensor("t", "int8", prefix(kRandom64K, 8191)), false,
                   tensor("t", "int8", changed(prefix(kRandom64K, 8191))), kNone, TensorStorage::DeltaXor, false},
        ChoiceCase{"uncompressed_4096_bytes_is_a_delta", tensor("t", "int16", prefix(kRandom64K, 4096)), false,
                   tensor("t", "int16", changed(prefix(kRandom64K, 4096))), kNone, TensorStorage::DeltaXor, true}),
    [](const auto& info) { return info.param.label; });

TEST_F(TensorCodec, WithoutBaseEveryTensorIsFullAndReadsBack) {
  // 1,500,000 floats are 6,000,000 bytes.
  const Bytes big = float_bytes(weights(1'500'000));  // more than one 4 MiB frame
  // Each compression gets its own snapshot; the empty tensor is also Full and reads back empty.
  for (CompressionAlgo compression : {kZstd, kNone}) {
    const Written& snapshot =
        save({tensor("big", "float32", big), tensor("empty", "int8", {})}, {.compression = compression});
    for (const auto& [name, data] : {std::pair{"big", big}, std::pair{"empty", Bytes{}}}) {
      EXPECT_EQ(snapshot.entry(name).storage, TensorStorage::Full);
      Result<Bytes> loaded = load(snapshot, name);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_TRUE(*loaded == data) << name;
    }
  }
}

TEST_F(TensorCodec, SkippedReadsNothingFromTheBase) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  BaseCache cache = base_cache(base);
  // The pack key now names an object that does not exist, so any read of the base would fail;
  // identical bytes are still Skipped.
  cache.pack_key = "snapshots/missing/rank_0.pack";
  Result<ProcessedTensor> processed = process_tensor(tensor("t", "float32", kRandom64K), {&cache, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::Skipped);
}

// With the base's raw bytes retained in memory, a delta reads nothing from storage.
TEST_F(TensorCodec, RetainedBaseBytesMakeADeltaWithoutStorage) {
  const Written& base = save({tensor("t", "float32", kWeights)});
  auto retained = std::make_shared<RetainedTensors>();
  // The retained bytes are keyed by tensor name and equal the base's raw bytes.
  retained->emplace("t", kWeights);
  BaseCache cache = base_cache(base, retained);
  // With the pack key unreadable, only the retained bytes can supply the base.
  cache.pack_key = "snapshots/missing/rank_0.pack";

  const TensorData updated = tensor("t", "float32", changed(kWeights, 1000));
  Result<ProcessedTensor> processed = process_tensor(updated, {&cache, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::DeltaXor);

  // The delta is written against the real base snapshot, whose record points at its real pack, so
  // the load reads the base from storage.
  const Written& next = write({std::move(*processed)}, {.base = &base});
  Result<Bytes> loaded = load(next, "t");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == updated.data);
}

// What an unreadable base does to a delta-eligible tensor: through a pack it fails the save with
// the backend's error; through per-tensor objects it only removes the delta option.
// A base that cannot give its bytes costs the delta, never the save: the tensor is stored in full.
TEST_F(TensorCodec, UnreadableBase) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  const TensorData updated = tensor("t", "float32", changed(kRandom64K));

  BaseCache missing_pack = base_cache(base);
  // A pack key that names no object: the base cannot be read, so the tensor is stored Full.
  missing_pack.pack_key = "snapshots/missing/rank_0.pack";
  Result<ProcessedTensor> full = process_tensor(updated, {&missing_pack, kZstd});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->entry.storage, TensorStorage::Full);

  BaseCache missing_object = base_cache(base);
  // With no pack key, the base entry is read through its filename, here an object that does not
  // exist.
  missing_object.pack_key.reset();
  missing_object.entries.at("t").filename = "snapshots/missing/t.bin";
  full = process_tensor(updated, {&missing_object, kZstd});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->entry.storage, TensorStorage::Full);

  BaseCache no_filename = base_cache(base);
  // With neither a pack key nor a filename, there is nowhere to read the base from.
  no_filename.pack_key.reset();
  full = process_tensor(updated, {&no_filename, kZstd});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->entry.storage, TensorStorage::Full);
}

TEST_F(TensorCodec, BaseReadThroughItsOwnObjectMakesADelta) {
  const Written& base = save({tensor("t", "float32", kWeights)});
  BaseCache cache = base_cache(base);
  // With no pack key, the encoder reads the base through the entry's filename, which is set to the
  // object written next.
  cache.pack_key.reset();
  TensorEntry& entry = cache.entries.at("t");
  entry.filename = "snapshots/base/t.bin";
  // The base's stored bytes are put on their own under that filename; the entry keeps its sizes
  // and hashes.
  ASSERT_TRUE(storage_->put(*entry.filename, *base.processed.at(0).stored).has_value());  // padded on disk

  Result<ProcessedTensor> processed = process_tensor(tensor("t", "float32", changed(kWeights, 1000)), {&cache, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::DeltaXor);
}

// A damaged base entry costs the delta, never an unbounded read or allocation, nor a delta
// against bytes its hashes do not vouch for.
TEST_F(TensorCodec, DamagedBaseEntry) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  const TensorData updated = tensor("t", "float32", changed(kRandom64K));

  BaseCache past_end = base_cache(base);
  // A 2^50-byte size runs past the pack, so the ranged read comes back short.
  past_end.entries.at("t").compressed_size = std::uint64_t{1} << 50;
  Result<ProcessedTensor> processed = process_tensor(updated, {&past_end, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::Full) << "a short read makes the base unavailable";

  BaseCache garbage = base_cache(base);
  // Offset 0 starts the read at the pack header.
  garbage.entries.at("t").offset = 0;  // the pack header is no zstd frame
  processed = process_tensor(updated, {&garbage, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::Full);

  BaseCache wrong_hash = base_cache(base);
  // The stored bytes decode soundly but do not hash to this recorded raw hash, so they are not
  // used as a base.
  wrong_hash.entries.at("t").hash_raw = std::string(32, '0');  // decodes, but not to what was recorded
  processed = process_tensor(updated, {&wrong_hash, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::Full);
}

// Format 3: a Full tensor is byte-shuffled before compression when a sample says it pays, and
// reads back, alone and as the base of a delta, bit-exact.
TEST_F(TensorCodec, Format3ShufflesFullTensorsWhenItPays) {
  // 65536 slowly varying floats, which compress better shuffled; kRandom64K does not.
  const Bytes smooth = float_bytes(weights(1 << 16));
  const std::vector<TensorData> tensors{tensor("w", "float32", smooth), tensor("noise", "float32", kRandom64K)};
  const Written& plain = save(tensors);
  const Written& shuffled = save(tensors, {.shuffle_full = true});
  EXPECT_FALSE(plain.entry("w").shuffled);
  ASSERT_TRUE(shuffled.entry("w").shuffled);
  // The shuffled entry's stored bytes must be smaller than the plain entry's.
  EXPECT_LT(shuffled.entry("w").compressed_size, plain.entry("w").compressed_size);
  EXPECT_FALSE(shuffled.entry("noise").shuffled) << "random bytes gain nothing from a shuffle";
  EXPECT_EQ(load(shuffled, "w"), smooth);
  EXPECT_EQ(load(shuffled, "noise"), kRandom64K);

  const Bytes updated = changed(smooth, 1000);
  const Written& delta = save({tensor("w", "float32", updated)}, {.base = &shuffled, .shuffle_full = true});
  EXPECT_EQ(delta.entry("w").storage, TensorStorage::DeltaXor) << "the base was read unshuffled";
  EXPECT_EQ(load(delta, "w"), updated);

  // Damage after the shuffle shows on the hashes, as for any Full entry.
  TensorEntry damaged = shuffled.entry("w");
  // With the raw hash wrong and no stored hash, only the raw hash of the decoded, unshuffled bytes
  // is left to check, and the load fails Integrity.
  damaged.hash_raw = std::string(32, '0');
  damaged.hash_compressed.reset();
  EXPECT_EQ(error_of(load(shuffled, damaged, shuffled.pack)).kind(), ErrorKind::Integrity);
}

// ---- Profile phases ------------------------------------------------------------------------------

// How the base holds "t".
enum class BaseForm { InPack, Retained, Alias };

struct PhaseCase {
  std::string label;
  Bytes base;
  Bytes updated;
  BaseForm form;
  // Expected calls per phase label. The whole map must match, so a phase that ran but is not
  // listed fails the row.
  std::map<std::string, std::uint64_t> calls;
};

void PrintTo(const PhaseCase& row, std::ostream* out) { *out << row.label; }

class EncodePhases : public TensorCodec, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(EncodePhases, TimesEachStepTaken) {
  const PhaseCase& row = GetParam();
  SaveOptions base_options;
  TensorData base_tensor = tensor("t", "float32", row.base);
  // For an Alias base, the bytes are saved as 'target', and 't' is an Alias of it in the base.
  if (row.form == BaseForm::Alias) {
    base_options.aliases.push_back({base_tensor, "target"});
    base_tensor.name = "target";
  }
  const Written& base = save({base_tensor}, base_options);
  auto retained = std::make_shared<RetainedTensors>();
  // Only the Retained form puts the base's raw bytes in memory; the other forms get an empty set.
  if (row.form == BaseForm::Retained) retained->emplace("t", row.base);
  // The cache reads through the fixture's real storage at the base's pack key.
  const BaseCache cache = base_cache(base, retained);
  phase_calls();  // drops the base save's counts

  Result<ProcessedTensor> processed = process_tensor(tensor("t", "float32", row.updated), {&cache, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(phase_calls(), row.calls);
}

// A stored base costs a sample prefix and a probe before it is decompressed. A sample that refuses
// the delta goes straight to a full compression. Retained bytes skip the sample. An Alias or
// resized base goes to full compression without reading anything. Identical bytes cost only the
// raw hash.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodePhases,
    ::testing::Values(
        PhaseCase{"delta_after_sample_and_base_read", kWeights, changed(kWeights, 1000), BaseForm::InPack,
                  {{"raw hash", 1}, {"sample prefix", 1}, {"pays_off probe", 1}, {"base decompress", 1},
                   {"xor + shuffle", 1}, {"compress delta", 1}}},
        PhaseCase{"sample_refuses_before_the_base_is_read", kRandom64K, random_bytes(65536, 9), BaseForm::InPack,
                  {{"raw hash", 1}, {"sample prefix", 1}, {"pays_off probe", 1}, {"compress full", 1}}},
        PhaseCase{"retained_base_skips_the_sample", kWeights, changed(kWeights, 1000), BaseForm::Retained,
                  {{"raw hash", 1}, {"pays_off probe", 1}, {"xor + shuffle", 1}, {"compress delta", 1}}},
        PhaseCase{"base_alias_is_never_read", kWeights, changed(kWeights, 1000), BaseForm::Alias,
                  {{"raw hash", 1}, {"compress full", 1}}},
        PhaseCase{"resized_base_is_never_read", kWeights, prefix(kWeights, 65536), BaseForm::InPack,
                  {{"raw hash", 1}, {"compress full", 1}}},
        PhaseCase{"identical_costs_one_hash", kWeights, kWeights, BaseForm::InPack, {{"raw hash", 1}}}),
    [](const auto& info) { return info.param.label; });

// A backend that fails the way a library may: by throwing.
class ThrowingStorage final : public StorageBackend {
 public:
  // Every method throws std::bad_alloc instead of returning an error.
  Status put_parts(std::string_view, std::span<const ByteView>) const override { throw std::bad_alloc(); }
  Result<Bytes> get(std::string_view) const override { throw std::bad_alloc(); }
  Result<Bytes> get_range(std::string_view, std::uint64_t, std::uint64_t) const override { throw std::bad_alloc(); }
  Result<bool> exists(std::string_view) const override { throw std::bad_alloc(); }
  Status delete_object(std::string_view) const override { throw std::bad_alloc(); }
  Status remove_dir(std::string_view) const override { throw std::bad_alloc(); }
  Result<std::vector<std::string>> list(std::string_view) const override { throw std::bad_alloc(); }
};

TEST_F(TensorCodec, ThrownFailuresBecomeErrors) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  BaseCache cache = base_cache(base);
  cache.storage = std::make_shared<ThrowingStorage>();
  // The encoder reads its base through the throwing storage, and the thrown bad_alloc comes back
  // as a Compression error naming the tensor.
  Result<ProcessedTensor> encoded = process_tensor(tensor("t", "float32", changed(kRandom64K)), {&cache, kZstd});
  EXPECT_EQ(error_of(encoded), TarnwickError::compression("out of memory encoding tensor 't'"));

  const ThrowingStorage throwing;
  // The context uses the throwing backend, with no base id and no resolver; reading the Full entry
  // throws and must come back as this error.
  const DecodeContext context{&throwing, kZstd, &base.pack, std::nullopt, nullptr};
  EXPECT_EQ(error_of(load_tensor(base.entry("t"), context)),
            TarnwickError::compression("out of memory reading tensor 't'"));

  const Written& next = save({tensor("t", "float32", changed(kRandom64K))}, {.base = &base});
  // The resolver throws a std::runtime_error, whose what() text ends the resulting error's
  // message.
  const BaseResolver throws_text = [](const Uuid&, std::string_view) -> Result<BaseLookup> {
    throw std::runtime_error("resolver broke");
  };
  // The delta needs its base from the resolver, so the throw happens while resolving.
  const DecodeContext with_resolver{storage_.get(), kZstd, &next.pack, base.id, &throws_text};
  EXPECT_EQ(error_of(load_tensor(next.entry("t"), with_resolver)),
            TarnwickError::compression("unexpected failure resolving base tensor 't': resolver broke"));
}

// Notes every ranged read it passes on to the backend below it.
class RecordingStorage final : public StorageBackend {
 public:
  explicit RecordingStorage(StorageHandle inner) : inner_(std::move(inner)) {}

  Status put_parts(std::string_view key, std::span<const ByteView> parts) const override {
    return inner_->put_parts(key, parts);
  }
  Result<Bytes> get(std::string_view key) const override { return inner_->get(key); }
  Result<Bytes> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    // Encoding may read from several threads, so ranges_ is guarded. Both are mutable because the
    // overrides are const.
    std::lock_guard lock(mutex_);
    ranges_.emplace_back(offset, length);
    return inner_->get_range(key, offset, length);
  }
  Result<bool> exists(std::string_view key) const override { return inner_->exists(key); }
  Status delete_object(std::string_view key) const override { return inner_->delete_object(key); }
  Status remove_dir(std::string_view prefix) const override { return inner_->remove_dir(prefix); }
  Result<std::vector<std::string>> list(std::string_view prefix) const override { return inner_->list(prefix); }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges() const {
    // Returns a copy taken under the lock.
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  StorageHandle inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// The probe reads a bounded prefix of the base tensor; the whole tensor follows only because the
// sample says the delta pays off.
TEST_F(TensorCodec, ProbeReadsAtMost256KiBBeforeTheWholeBase) {
  // 1 MiB of random bytes barely compresses, so the stored bytes exceed the 262144-byte sample, as
  // the next assertion requires.
  const Bytes data = random_bytes(1 << 20, 12);
  const Written& base = save({tensor("t", "float32", data)});
  const TensorEntry& entry = base.entry("t");
  ASSERT_GT(entry.compressed_size, 262144u);
  BaseCache cache = base_cache(base);
  auto recording = std::make_shared<RecordingStorage>(storage_);
  cache.storage = recording;

  // A change at every 5000th byte is small enough for the delta to pay.
  Result<ProcessedTensor> processed = process_tensor(tensor("t", "float32", changed(data, 5000)), {&cache, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  EXPECT_EQ(processed->entry.storage, TensorStorage::DeltaXor);
  // Exactly two reads, both at the entry's offset: the 262144-byte prefix for the sample, then the
  // whole stored bytes.
  EXPECT_THAT(recording->ranges(), ElementsAre(Pair(entry.offset, 262144u), Pair(entry.offset, entry.compressed_size)));
}

// ---- Parallel driver, dedup hashes and aliases ------------------------------------------------------

TEST_F(TensorCodec, ParallelResultsComeInInputOrder) {
  std::vector<TensorData> tensors;
  for (int i = 0; i < 40; ++i) {
    // Forty tensors of 4 to 160 bytes, each with different bytes.
    tensors.push_back(tensor("t" + std::to_string(i), "int32", random_bytes(4 * (i + 1), i)));
  }
  std::vector<const TensorData*> inputs;
  for (const TensorData& t : tensors) inputs.push_back(&t);

  // With no base every tensor is Full, so each result depends only on its own input.
  Result<std::vector<ProcessedTensor>> processed = process_tensors_parallel(inputs, {nullptr, kZstd});
  ASSERT_TRUE(processed.has_value()) << processed.error().message();
  ASSERT_EQ(processed->size(), tensors.size());
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    Result<ProcessedTensor> alone = process_tensor(tensors[i], {nullptr, kZstd});
    ASSERT_TRUE(alone.has_value());
    // Each parallel result must equal the same tensor encoded alone, in both entry and stored
    // bytes.
    EXPECT_EQ((*processed)[i].entry, alone->entry);
    EXPECT_TRUE((*processed)[i].stored == alone->stored);
  }
}

// Records the offset of every ranged read of one pack, so that a test sees when the encoder
// started on a tensor: its first step against a stored base reads a sample at the entry's offset.
class ReadRecorder final : public StorageBackend {
 public:
  explicit ReadRecorder(StorageHandle inner) : inner_(std::move(inner)) {}
  // Returns a copy taken under the lock, since the sink reads it while encoding goes on.
  std::vector<std::uint64_t> offsets() const {
    std::lock_guard lock(mutex_);
    return offsets_;
  }
  Status put_parts(std::string_view key, std::span<const ByteView> parts) const override {
    return inner_->put_parts(key, parts);
  }
  Result<Bytes> get(std::string_view key) const override { return inner_->get(key); }
  Result<Bytes> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    {
      std::lock_guard lock(mutex_);
      offsets_.push_back(offset);
    }
    return inner_->get_range(key, offset, length);
  }
  Result<bool> exists(std::string_view key) const override { return inner_->exists(key); }
  Status delete_object(std::string_view key) const override { return inner_->delete_object(key); }
  Status remove_dir(std::string_view prefix) const override { return inner_->remove_dir(prefix); }
  Result<std::vector<std::string>> list(std::string_view prefix) const override { return inner_->list(prefix); }

 private:
  StorageHandle inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::uint64_t> offsets_;
};

// With a sink, results arrive in input order, and no tensor starts while the tensors started
// but not yet handed over would exceed the window; what was handed over is released.
TEST_F(TensorCodec, SinkGetsResultsInOrderAndTensorsStartWithinTheWindow) {
  constexpr std::size_t kCount = 24;
  constexpr std::size_t kBytes = 65536;
  constexpr std::size_t kWindowTensors = 3;
  std::vector<TensorData> base_tensors;
  std::vector<TensorData> tensors;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Phase i makes each tensor's values distinct; 65536 bytes are 16384 floats.
    const Bytes data = float_bytes(weights(kBytes / 4, static_cast<float>(i)));
    base_tensors.push_back(tensor("t" + std::to_string(i), "float32", data));
    tensors.push_back(tensor("t" + std::to_string(i), "float32", changed(data, 1001)));
  }
  const Written& base = save(base_tensors);
  auto recorder = std::make_shared<ReadRecorder>(storage_);
  BaseCache cache = base_cache(base);
  cache.storage = recorder;
  std::map<std::uint64_t, std::size_t> index_at_offset;
  // Maps each base entry's pack offset to its tensor index, so a recorded read tells which tensor
  // had started.
  for (std::size_t i = 0; i < kCount; ++i) index_at_offset[base.entry("t" + std::to_string(i)).offset] = i;

  std::vector<const TensorData*> inputs;
  for (const TensorData& t : tensors) inputs.push_back(&t);
  EncodeParams params{&cache, kZstd};
  // The window holds the stored bytes of three tensors.
  params.window_bytes = kWindowTensors * kBytes;
  std::vector<std::size_t> delivered;
  std::size_t furthest_ahead = 0;
  const EncodedSink sink = [&](std::size_t index, const ProcessedTensor& result) -> Status {
    delivered.push_back(index);
    EXPECT_TRUE(result.stored_view().has_value()) << index;
    // At each delivery, a tensor with a recorded read has started; furthest_ahead keeps how far
    // its index runs past the delivered one.
    for (std::uint64_t offset : recorder->offsets()) {
      const std::size_t started = index_at_offset.at(offset);
      if (started > index) furthest_ahead = std::max(furthest_ahead, started - index);
    }
    return {};
  };
  Result<std::vector<ProcessedTensor>> processed = process_tensors_parallel(inputs, params, {}, &sink);
  ASSERT_TRUE(processed.has_value()) << processed.error().message();

  std::vector<std::size_t> in_order(kCount);
  for (std::size_t i = 0; i < kCount; ++i) in_order[i] = i;
  EXPECT_EQ(delivered, in_order);
  // With a three-tensor window, tensors up to index + 2 may have started when index is handed
  // over, never index + 3.
  EXPECT_LT(furthest_ahead, kWindowTensors) << "a tensor started beyond the window";
  for (const ProcessedTensor& result : *processed) {
    EXPECT_EQ(result.entry.storage, TensorStorage::DeltaXor) << result.entry.name;
    // Once the sink has taken a result, the encoder no longer holds its stored bytes.
    EXPECT_FALSE(result.stored_view().has_value()) << "kept after the sink took it: " << result.entry.name;
  }
}

// The first error a sink returns fails the call, and no later result is handed over.
TEST_F(TensorCodec, SinkErrorStopsTheDeliveries) {
  std::vector<TensorData> tensors;
  // Twelve tensors of 5000 random bytes, with no base.
  for (int i = 0; i < 12; ++i) tensors.push_back(tensor("t" + std::to_string(i), "int8", random_bytes(5000, i)));
  std::vector<const TensorData*> inputs;
  for (const TensorData& t : tensors) inputs.push_back(&t);
  std::vector<std::size_t> delivered;
  const EncodedSink sink = [&](std::size_t index, const ProcessedTensor&) -> Status {
    delivered.push_back(index);
    // The sink fails at index 4.
    if (index == 4) return fail(TarnwickError::storage("disk full"));
    return {};
  };
  Result<std::vector<ProcessedTensor>> processed = process_tensors_parallel(inputs, {nullptr, kZstd}, {}, &sink);
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error(), TarnwickError::storage("disk full"));
  // Indices 0 to 4 were handed over, the failing one included, and nothing after it.
  EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// ---- Inputs and stored bytes without copies ------------------------------------------------------

// Bytes owned by the encoder's input, or the caller's memory that it only views.
TensorData borrowed_tensor(std::string name, std::string dtype, const Bytes& memory) {
  // The tensor's own data is empty, and its bytes are the caller's memory seen through `borrowed`;
  // that memory must outlive the tensor.
  TensorData data = tensor(std::move(name), std::move(dtype), {});
  // The shape is set here, since tensor() saw no data.
  data.shape = {memory.size() / element_size(data.dtype)};
  data.borrowed = ByteView(memory);
  return data;
}

class UncopiedBytes : public TensorCodec, public ::testing::WithParamInterface<bool> {};

// Without compression, a Full tensor's stored bytes are its input, viewed where it lies and
// hashed once; with compression or a cast they are the encoder's own.
TEST_P(UncopiedBytes, UncompressedFullStoresTheInputWhereItIs) {
  const bool borrowed = GetParam();
  const Bytes memory = float_bytes(weights(5000));
  const TensorData input = borrowed ? borrowed_tensor("t", "float32", memory) : tensor("t", "float32", memory);
  // A borrowed input owns no bytes; an owned one does.
  ASSERT_EQ(input.data.empty(), borrowed);

  Result<ProcessedTensor> plain = process_tensor(input, {nullptr, kNone});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->entry.storage, TensorStorage::Full);
  EXPECT_FALSE(plain->stored.has_value());
  ASSERT_TRUE(plain->stored_input.has_value());
  // bytes() gives the borrowed view or the owned data, and the stored view must point at that same
  // address.
  EXPECT_EQ(plain->stored_input->data(), input.bytes().data()) << "a view of the input, not a copy";
  EXPECT_EQ(plain->stored_input->size(), memory.size());
  EXPECT_EQ(plain->entry.compressed_size, memory.size());
  EXPECT_EQ(plain->entry.hash_raw, hash_hex(memory));
  // Uncompressed, the stored bytes are the raw bytes, so the two hashes are equal.
  EXPECT_EQ(plain->entry.hash_compressed, hash_hex(memory));

  Result<ProcessedTensor> compressed = process_tensor(input, {nullptr, kZstd});
  ASSERT_TRUE(compressed.has_value());
  EXPECT_TRUE(compressed->stored.has_value());
  EXPECT_FALSE(compressed->stored_input.has_value());

  // A rule narrowing every tensor to bf16: the cast makes new bytes, so they are the encoder's
  // own.
  Result<DTypePolicy> policy = DTypePolicy::from_rules(std::vector<std::pair<std::string, std::string>>{{"*", "bf16"}});
  ASSERT_TRUE(policy.has_value());
  Result<ProcessedTensor> narrowed = process_tensor(input, {nullptr, kNone, 0.95, &*policy});
  ASSERT_TRUE(narrowed.has_value());
  ASSERT_TRUE(narrowed->stored.has_value());
  EXPECT_FALSE(narrowed->stored_input.has_value());
  // bfloat16 takes 2 bytes where float32 takes 4, so 20000 bytes become 10000.
  EXPECT_EQ(narrowed->stored->size(), memory.size() / 2);

  for (CompressionAlgo compression : {kNone, kZstd}) {
    const Written& snapshot = save({input}, {.compression = compression});
    Result<Bytes> loaded = load(snapshot, "t");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(*loaded == memory);
  }
}

// An uncompressed delta (only short ones pay off) stores the shuffled XOR buffer itself, and
// reads back exactly.
TEST_P(UncopiedBytes, UncompressedDeltaReadsBack) {
  const Bytes before = random_bytes(8000, 5);
  // 8000 random bytes with every 97th byte flipped, a change small enough for a delta.
  const Bytes after = changed(before);
  const bool borrowed = GetParam();
  const Written& base = save({tensor("t", "int16", before)}, {.compression = kNone});
  const TensorData input = borrowed ? borrowed_tensor("t", "int16", after) : tensor("t", "int16", after);
  const Written& next = save({input}, {.compression = kNone, .base = &base});
  EXPECT_EQ(next.entry("t").storage, TensorStorage::DeltaXor);
  // Uncompressed, the stored XOR buffer is as long as the tensor.
  EXPECT_EQ(next.entry("t").compressed_size, after.size());
  Result<Bytes> loaded = load(next, "t");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == after);
}

INSTANTIATE_TEST_SUITE_P(Inputs, UncopiedBytes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "borrowed" : "owned"; });

TEST_F(TensorCodec, TwoFailingTasksGiveExactlyOneOfTheirErrors) {
  Result<DTypePolicy> policy = DTypePolicy::from_rules(std::vector<std::pair<std::string, std::string>>{{"*", "fp8"}});
  ASSERT_TRUE(policy.has_value());
  std::vector<TensorData> tensors;
  // Sixteen tensors that narrow without trouble.
  for (int i = 0; i < 16; ++i) tensors.push_back(tensor("ok" + std::to_string(i), "float32", float_bytes(weights(64))));
  // Two tensors whose byte length is not a multiple of 4, one at index 3 and one last; both fail
  // the fp8 cast.
  tensors.insert(tensors.begin() + 3, tensor("bad1", "float32", random_bytes(6)));
  tensors.push_back(tensor("bad2", "float32", random_bytes(10)));
  std::vector<const TensorData*> inputs;
  for (const TensorData& t : tensors) inputs.push_back(&t);

  Result<std::vector<ProcessedTensor>> processed = process_tensors_parallel(inputs, {nullptr, kZstd, 0.95, &*policy});
  ASSERT_FALSE(processed.has_value());
  // Which task fails first is not fixed, so either message is accepted, but exactly one error
  // comes back.
  EXPECT_THAT(processed.error(), AnyOf(TarnwickError::invalid_config("fp32 data length 6 is not a multiple of 4"),
                                       TarnwickError::invalid_config("fp32 data length 10 is not a multiple of 4")));
}

TEST(DedupPlan, HashesEveryTensorAsReceivedInOrder) {
  std::vector<TensorData> tensors;
  // Tensor i has 4 * i bytes, so tensor 0 is empty.
  for (int i = 0; i < 20; ++i) tensors.push_back(tensor("t" + std::to_string(i), "float32", random_bytes(4 * i, i)));
  // These are the same arguments as tensor 2's (8 bytes, second argument 2), so random_bytes gives
  // the same bytes and the same hash.
  tensors.push_back(tensor("again", "float32", random_bytes(8, 2)));
  std::vector<std::string> expected;
  for (const TensorData& t : tensors) expected.push_back(hash_hex(t.data));
  const std::vector<std::string> hashes = dedup_plan(tensors);
  EXPECT_EQ(hashes, expected);
  // A duplicate still gets its own hash, in its own position.
  EXPECT_EQ(hashes.back(), hashes[2]);
}

// The save plans an alias only between tensors the policy stores alike, here both narrowed.
TEST_F(TensorCodec, AliasOfANarrowedTargetReadsAsTheTarget) {
  Result<DTypePolicy> policy =
      DTypePolicy::from_rules(std::vector<std::pair<std::string, std::string>>{{"*/w", "bf16"}});
  ASSERT_TRUE(policy.has_value());
  const TensorData target = tensor("model/w", "float32", float_bytes(weights(2048)));
  // The alias has the target's bytes but another name and shape.
  TensorData alias = tensor("other/w", "float32", target.data);
  alias.shape = {32, 64};

  Result<ProcessedTensor> encoded = process_tensor(target, {nullptr, kZstd, 0.95, &*policy});
  ASSERT_TRUE(encoded.has_value());
  // The alias entry takes the target's stored form (dtype, original dtype, raw size and raw hash),
  // keeps its own name and shape, and stores nothing.
  const TensorEntry entry = alias_entry(alias, encoded->entry);
  EXPECT_EQ(entry.name, "other/w");
  EXPECT_THAT(entry.shape, ElementsAre(32u, 64u));
  EXPECT_EQ(entry.dtype, "bfloat16");
  EXPECT_EQ(entry.original_dtype, "float32");
  EXPECT_EQ(entry.quant_scale, std::nullopt);
  EXPECT_EQ(entry.storage, TensorStorage::Alias);
  EXPECT_EQ(entry.alias_of, "model/w");
  // 2048 floats narrowed to 2 bytes each give 4096.
  EXPECT_EQ(entry.raw_size, 4096u);
  EXPECT_EQ(entry.hash_raw, encoded->entry.hash_raw);
  EXPECT_EQ(entry.compressed_size, 0u);
  EXPECT_EQ(entry.hash_compressed, std::nullopt);
  EXPECT_EQ(entry.filename, std::nullopt);
  EXPECT_FALSE(entry.shuffled);
}

// ---- Narrowed tensors -----------------------------------------------------------------------------

TEST_F(TensorCodec, NarrowedTensorsRestoreTheirValues) {
  Result<DTypePolicy> policy = DTypePolicy::from_rules(
      std::vector<std::pair<std::string, std::string>>{{"bf/*", "bf16"}, {"e4m3/*", "fp8"}});
  ASSERT_TRUE(policy.has_value());
  // bfloat16 keeps 8 significant bits: 1 + 2^-7 survives, 1 + 2^-9 rounds to 1.
  std::vector<float> bf_values = weights(4096);
  // 1 + 2^-7 is the first step above 1 that bfloat16 can hold, while 2^-9 is a quarter of that
  // step and rounds away.
  bf_values[0] = 1.0f + 0x1p-7f;
  bf_values[1] = 1.0f + 0x1p-9f;
  std::vector<float> bf_expected(bf_values.size());
  // The expected values are each input rounded through bfloat16 and back, as the load must give
  // them.
  for (std::size_t i = 0; i < bf_values.size(); ++i) {
    bf_expected[i] = bfloat16_to_float(float_to_bfloat16(bf_values[i]));
  }
  ASSERT_EQ(bf_expected[0], 1.0f + 0x1p-7f);
  ASSERT_EQ(bf_expected[1], 1.0f);
  // With 448 the largest magnitude the scale is 1, and these values are all E4M3 codes.
  const std::vector<float> e4m3_values{448.0f, 1.0f, -1.5f, 0.25f, 0.0f, -448.0f, 3.5f, 0.015625f};

  // With the policy, 'bf/w' is stored as bfloat16 and 'e4m3/m' as float8_e4m3fn with a
  // quantization scale.
  const Written& base = save({tensor("bf/w", "float32", float_bytes(bf_values)),
                              tensor("e4m3/m", "float32", float_bytes(e4m3_values))},
                             {.policy = &*policy});
  EXPECT_EQ(base.entry("bf/w").dtype, "bfloat16");
  EXPECT_EQ(base.entry("e4m3/m").dtype, "float8_e4m3fn");
  EXPECT_EQ(base.entry("e4m3/m").quant_scale, 1.0f);
  for (const auto& [name, expected] : {std::pair{"bf/w", bf_expected}, std::pair{"e4m3/m", e4m3_values}}) {
    Result<Bytes> loaded = load(base, name);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_THAT(floats_of(*loaded), ElementsAreArray(expected)) << name;
  }

  // The next save narrows again and stores the bfloat16 bytes as a shuffled delta.
  std::vector<float> moved = bf_values;
  // Every 50th value moves by 0.25, a change the next save stores as a delta of the narrowed
  // bytes.
  for (std::size_t i = 0; i < moved.size(); i += 50) moved[i] += 0.25f;
  const Written& next = save({tensor("bf/w", "float32", float_bytes(moved))}, {.base = &base, .policy = &*policy});
  const TensorEntry& entry = next.entry("bf/w");
  EXPECT_EQ(entry.storage, TensorStorage::DeltaXor);
  EXPECT_TRUE(entry.shuffled);
  EXPECT_EQ(entry.original_dtype, "float32");
  Result<Bytes> loaded = load(next, "bf/w");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const std::vector<float> restored = floats_of(*loaded);
  ASSERT_EQ(restored.size(), moved.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    // The restored floats are the moved values rounded through bfloat16.
    ASSERT_EQ(restored[i], bfloat16_to_float(float_to_bfloat16(moved[i]))) << i;
  }
}

// =================================================================================================
// Decoding.

TEST_F(TensorCodec, TamperedFullFailsOnItsCompressedHashThenOnItsRawHash) {
  const Bytes data = random_bytes(5000, 3);
  const Written& snapshot = save({tensor("t", "int8", data)}, {.compression = kNone});
  const TensorEntry& entry = snapshot.entry("t");
  Result<Bytes> pack = object(snapshot.pack_key);
  ASSERT_TRUE(pack.has_value());
  (*pack)[entry.offset + 10] ^= std::byte{1};
  // Uncompressed, the flipped byte 10 of the stored bytes is also byte 10 of the tensor; these are
  // the bytes the error reports as found.
  const Bytes tampered(pack->begin() + entry.offset, pack->begin() + entry.offset + entry.compressed_size);
  // The tampered pack is read from memory, while storage keeps the sound pack.
  const OwnedPack in_memory = OwnedPack::in_memory(std::make_shared<const Bytes>(std::move(*pack)));

  const std::string about = "tensor 't' of snapshot " + snapshot.id.to_string();
  Result<Bytes> loaded = load(snapshot, entry, in_memory);
  ASSERT_FALSE(loaded.has_value());
  // The stored-bytes hash is checked first. The expected text is the recorded hash, the found text
  // is the tampered bytes' hash, and the context is the tensor and snapshot.
  EXPECT_EQ(loaded.error(), TarnwickError::integrity(*entry.hash_compressed, hash_hex(tampered)).with_context(about));

  // Without the stored-bytes hash, the decoded bytes still fail their raw hash.
  TensorEntry without_stored_hash = entry;
  without_stored_hash.hash_compressed.reset();
  loaded = load(snapshot, without_stored_hash, in_memory);
  ASSERT_FALSE(loaded.has_value());
  // Uncompressed, the decoded bytes equal the stored bytes, so the found hash is the same as
  // before.
  EXPECT_EQ(loaded.error(), TarnwickError::integrity(entry.hash_raw, hash_hex(tampered)).with_context(about));

  // A raw hash of another form (an older writer's) is not checked: the bytes come back as stored.
  TensorEntry older_writer = without_stored_hash;
  // 64 hex characters is not the 32-character form that is_hash_hex accepts.
  older_writer.hash_raw = std::string(64, 'a');
  loaded = load(snapshot, older_writer, in_memory);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == tampered);
}

TEST_F(TensorCodec, DeltaOverAChangedBaseFailsOnItsRawHash) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  const Written& next = save({tensor("t", "float32", changed(kRandom64K))}, {.base = &base});
  ASSERT_EQ(next.entry("t").storage, TensorStorage::DeltaXor);

  // The base pack is replaced by a sound pack of other bytes at the same place.
  const Written& other = save({tensor("t", "float32", random_bytes(65536, 11))});
  // A sound pack of other bytes is copied over the base's key, and the base's record takes that
  // snapshot's entries. The base then decodes without error, but to other bytes.
  Result<Bytes> other_pack = object(other.pack_key);
  ASSERT_TRUE(other_pack.has_value());
  ASSERT_TRUE(storage_->put(base.pack_key, *other_pack).has_value());
  snapshots_.at(base.id)->entries = other.entries;

  Result<Bytes> loaded = load(next, "t");
  ASSERT_FALSE(loaded.has_value());
  // XOR against the wrong base gives bytes with another raw hash. The error text is the delta's
  // recorded hash, and the context is the delta's snapshot.
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(loaded.error().text(), next.entry("t").hash_raw);
  EXPECT_EQ(loaded.error().context(), "tensor 't' of snapshot " + next.id.to_string());
}

// A Full tensor whose decoded bytes are not what its entry promises. Each row saves one float32
// tensor "t" soundly, then changes what the entry or the snapshot claims; the decoder must refuse
// the bytes with Integrity (expected, got) instead of returning them.
struct UncheckedBytesCase {
  std::string label;
  CompressionAlgo saved_with;
  // Damages the entry and the compression the snapshot claims.
  std::function<void(TensorEntry&, CompressionAlgo&)> damage;
  // The expected and found texts, from the sound entry, its stored bytes and the tensor's bytes.
  std::function<std::pair<std::string, std::string>(const TensorEntry&, ByteView stored, ByteView raw)> texts;
};

void PrintTo(const UncheckedBytesCase& row, std::ostream* out) { *out << row.label; }

class UncheckedBytes : public TensorCodec, public ::testing::WithParamInterface<UncheckedBytesCase> {};

TEST_P(UncheckedBytes, FailIntegrityNamingTheTensorAndSnapshot) {
  const UncheckedBytesCase& row = GetParam();
  const Written& snapshot = save({tensor("t", "float32", kWeights)}, {.compression = row.saved_with});
  const TensorEntry& sound = snapshot.entry("t");
  Result<Bytes> pack = object(snapshot.pack_key);
  ASSERT_TRUE(pack.has_value());
  // The sound stored bytes, sliced out of the pack, from which the rows build their expected
  // texts.
  const Bytes stored(pack->begin() + sound.offset, pack->begin() + sound.offset + sound.compressed_size);

  TensorEntry entry = sound;
  CompressionAlgo claimed = snapshot.compression;
  // Each row damages copies; the recorded snapshot keeps its sound entry.
  row.damage(entry, claimed);
  // With no base and no resolver, the Full entry decodes alone under the claimed compression.
  const DecodeContext context{storage_.get(), claimed, &snapshot.pack, std::nullopt, nullptr, snapshot.id};
  Result<Bytes> loaded = load_tensor(entry, context);
  // The message is built only when the assertion fires, that is, when a value came back, so
  // loaded->size() is valid there.
  ASSERT_FALSE(loaded.has_value()) << "returned " << loaded->size() << " unchecked bytes";
  const auto [expected, found] = row.texts(sound, stored, kWeights);
  EXPECT_EQ(loaded.error(), TarnwickError::integrity(expected, found).with_context("tensor 't' of snapshot " +
                                                                                   snapshot.id.to_string()));
}

// Lengths appear in errors as '<n> bytes'.
std::string bytes_text(std::size_t size) { return std::to_string(size) + " bytes"; }

// In decodes_shorter_than_raw_size the load expects raw + 4 bytes and finds raw. Under a snapshot
// claiming none, the zstd bytes are taken as they are, so their length meets the raw size. When
// the claimed raw size equals the stored length, the lengths agree and the raw hash catches the
// compressed bytes. A raw hash of other bytes fails with and without compression.
INSTANTIATE_TEST_SUITE_P(
    Rows, UncheckedBytes,
    ::testing::Values(
        UncheckedBytesCase{"decodes_shorter_than_raw_size", kZstd,
                           [](TensorEntry& entry, CompressionAlgo&) { entry.raw_size += 4; },
                           [](const TensorEntry&, ByteView, ByteView raw) {
                             return std::pair(bytes_text(raw.size() + 4), bytes_text(raw.size()));
                           }},
        UncheckedBytesCase{"compressed_bytes_under_a_snapshot_claiming_none", kZstd,
                           [](TensorEntry&, CompressionAlgo& claimed) { claimed = kNone; },
                           [](const TensorEntry&, ByteView stored, ByteView raw) {
                             return std::pair(bytes_text(raw.size()), bytes_text(stored.size()));
                           }},
        UncheckedBytesCase{"compressed_bytes_of_the_claimed_length", kZstd,
                           [](TensorEntry& entry, CompressionAlgo& claimed) {
                             claimed = kNone;
                             entry.raw_size = entry.compressed_size;
                           },
                           [](const TensorEntry& sound, ByteView stored, ByteView) {
                             return std::pair(sound.hash_raw, hash_hex(stored));
                           }},
        UncheckedBytesCase{"zstd_raw_hash_of_other_bytes", kZstd,
                           [](TensorEntry& entry, CompressionAlgo&) { entry.hash_raw = hash_hex(kRandom64K); },
                           [](const TensorEntry&, ByteView, ByteView raw) {
                             return std::pair(hash_hex(kRandom64K), hash_hex(raw));
                           }},
        UncheckedBytesCase{"uncompressed_raw_hash_of_other_bytes", kNone,
                           [](TensorEntry& entry, CompressionAlgo&) { entry.hash_raw = hash_hex(kRandom64K); },
                           [](const TensorEntry&, ByteView, ByteView raw) {
                             return std::pair(hash_hex(kRandom64K), hash_hex(raw));
                           }}),
    [](const auto& info) { return info.param.label; });

// The raw hash covers the stored form: a narrowed tensor is checked before it is widened back.
TEST_F(TensorCodec, NarrowedTensorIsCheckedInItsStoredForm) {
  const std::pair<std::string, std::string> rule{"*", "bf16"};
  const DTypePolicy policy = DTypePolicy::from_rules(std::span(&rule, 1)).value();
  const Written& snapshot = save({tensor("t", "float32", kWeights)}, {.policy = &policy});
  TensorEntry entry = snapshot.entry("t");
  ASSERT_EQ(entry.dtype, "bfloat16");
  // bfloat16 halves the stored raw size: 1 MiB becomes 512 KiB.
  ASSERT_EQ(entry.raw_size, kWeights.size() / 2);
  Result<Bytes> loaded = load(snapshot, entry, snapshot.pack);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The load widens back to float32, so the result is 1 MiB again.
  EXPECT_EQ(loaded->size(), kWeights.size());

  entry.hash_raw = hash_hex(*loaded);  // the widened bytes' hash is not the stored form's
  loaded = load(snapshot, entry, snapshot.pack);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity);
}

// A skipped tensor is its base tensor's bytes, which must be as long as the skipped entry says.
TEST_F(TensorCodec, SkippedOfAnotherLengthThanItsBaseFailsIntegrity) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  const Written& next = save({tensor("t", "float32", kRandom64K)}, {.base = &base});
  TensorEntry skipped = next.entry("t");
  ASSERT_EQ(skipped.storage, TensorStorage::Skipped);
  // The base's bytes are 65536 long, so a skipped entry claiming 1000 fails with expected '1000
  // bytes' and found '65536 bytes'.
  skipped.raw_size = 1000;
  Result<Bytes> loaded = load(next, skipped, next.pack);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), TarnwickError::integrity("1000 bytes", bytes_text(kRandom64K.size()))
                                .with_context("tensor 't' of snapshot " + next.id.to_string()));
}

TEST_F(TensorCodec, SkippedReadsTheBaseAndRestoresWithItsOwnDtypeFields) {
  const std::vector<float> values{1.0f, -2.5f, 0.125f, 3.0f};
  // Each value is exact in bfloat16, so narrowing loses nothing.
  Bytes bf16(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = float_to_bfloat16(values[i]);
    std::memcpy(bf16.data() + 2 * i, &bits, 2);
  }
  const Written& base = save({tensor("t", "bfloat16", bf16)});
  // Saved as bfloat16 from the start, the base has no original dtype.
  EXPECT_EQ(base.entry("t").original_dtype, std::nullopt);

  TensorEntry skipped = base.entry("t");
  skipped.storage = TensorStorage::Skipped;
  // The skipped entry claims float32 as its original dtype, and the load widens the base's bytes
  // by this field, not the base's.
  skipped.original_dtype = "float32";
  skipped.compressed_size = 0;
  skipped.hash_compressed.reset();
  // write() takes a hand-made result: this entry and no stored bytes.
  const Written& next = write({{skipped, std::nullopt}}, {.base = &base});

  Result<Bytes> loaded = load(next, "t");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_THAT(floats_of(*loaded), ElementsAreArray(values));
}

// A base resolver over a chain of `aliases` Alias entries a0 -> a1 -> ... ending at "target".
BaseResolver alias_chain(int aliases) {
  return [aliases](const Uuid&, std::string_view name) -> Result<BaseLookup> {
    // Names are 'a' followed by an index, and each points to the next until the last, which points
    // to 'target'. With aliases = 2 the chain is a0 -> a1 -> target. Any other name must have this
    // form for std::stoi to parse it.
    TensorEntry entry;
    entry.name = name;
    if (name != "target") {
      const int index = std::stoi(std::string(name.substr(1)));
      entry.storage = TensorStorage::Alias;
      entry.alias_of = index + 1 < aliases ? "a" + std::to_string(index + 1) : "target";
    }
    // 'target' keeps a default entry, and every lookup claims zstd and no pack.
    return BaseLookup{entry, kZstd, OwnedPack::none()};
  };
}

TEST(ResolveBaseEntry, FollowsSevenAliasesButNotEight) {
  const Uuid base_id = Uuid::random_v4();
  // Seven aliases, a0 to a6, end at target.
  Result<BaseLookup> seven = resolve_base_entry(base_id, "a0", alias_chain(7));
  ASSERT_TRUE(seven.has_value()) << seven.error().message();
  EXPECT_EQ(seven->entry.name, "target");

  // One more link than that, and the chain is reported as never ending.
  Result<BaseLookup> eight = resolve_base_entry(base_id, "a0", alias_chain(8));
  ASSERT_FALSE(eight.has_value());
  EXPECT_EQ(eight.error(), TarnwickError::delta("Alias chain starting at 'a0' in base snapshot " +
                                                base_id.to_string() + " does not end"));
}

TEST(ResolveBaseEntry, AliasWithoutTargetAndResolverErrors) {
  const Uuid base_id = Uuid::random_v4();
  BaseResolver dangling = [](const Uuid&, std::string_view name) -> Result<BaseLookup> {
    TensorEntry entry;
    entry.name = name;
    entry.storage = TensorStorage::Alias;
    // 'a' points to 'b', and 'b' is an Alias with no alias_of.
    if (name == "a") entry.alias_of = "b";
    return BaseLookup{entry, kZstd, OwnedPack::none()};
  };
  Result<BaseLookup> found = resolve_base_entry(base_id, "a", dangling);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), TarnwickError::not_found("Alias 'b' in the base has no target"));

  BaseResolver missing = [](const Uuid&, std::string_view) -> Result<BaseLookup> {
    return fail(TarnwickError::not_found("Tensor 'x' not in base snapshot y"));
  };
  found = resolve_base_entry(base_id, "x", missing);
  ASSERT_FALSE(found.has_value());
  // The resolver's own error comes back unchanged.
  EXPECT_EQ(found.error(), TarnwickError::not_found("Tensor 'x' not in base snapshot y"));
}

TEST_F(TensorCodec, EntriesThatCannotBeDecodedHere) {
  const Written& snapshot = save({tensor("t", "float32", kRandom64K)});
  const TensorEntry& full = snapshot.entry("t");
  const BaseResolver resolve = resolver();
  // This context has no base id, though it has a resolver.
  const DecodeContext no_base{storage_.get(), kZstd, &snapshot.pack, std::nullopt, &resolve};

  TensorEntry alias = full;
  alias.name = "copy";
  alias.storage = TensorStorage::Alias;
  alias.alias_of = "t";
  // load_tensor_raw refuses an Alias entry: aliases are read only after their targets.
  EXPECT_EQ(error_of(load_tensor_raw(alias, no_base)),
            TarnwickError::not_found(
                "Tensor 'copy' is an alias of 't' and must be resolved after the snapshot's other tensors"));
  // Without alias_of, the message names '?'.
  alias.alias_of.reset();
  EXPECT_EQ(error_of(load_tensor(alias, no_base)),
            TarnwickError::not_found(
                "Tensor 'copy' is an alias of '?' and must be resolved after the snapshot's other tensors"));

  TensorEntry delta = full;
  delta.storage = TensorStorage::DeltaXor;
  delta.hash_compressed.reset();
  EXPECT_EQ(error_of(load_tensor(delta, no_base)), TarnwickError::delta("Delta tensor 't' has no base snapshot"));

  TensorEntry skipped = full;
  skipped.storage = TensorStorage::Skipped;
  skipped.compressed_size = 0;
  skipped.hash_compressed.reset();
  EXPECT_EQ(error_of(load_tensor(skipped, no_base)),
            TarnwickError::delta("Tensor 't' is skipped but snapshot has no base"));

  // A base whose own entry is not Full is decoded without a base of its own, so it fails.
  const Written& next = write({{skipped, std::nullopt}}, {.base = &snapshot});
  // next is Skipped over the Full snapshot, and after is Skipped over next. Decoding after's entry
  // reaches next's Skipped entry, which is decoded with no base of its own, so it fails with the
  // same message.
  const Written& after = write({{skipped, std::nullopt}}, {.base = &next});
  EXPECT_EQ(error_of(load(after, "t")), TarnwickError::delta("Tensor 't' is skipped but snapshot has no base"));
}

// ---- Where stored bytes come from ----------------------------------------------------------------

TEST_F(TensorCodec, PackReadsReturnExactlyTheStoredBytes) {
  const Written& snapshot =
      save({tensor("a", "int8", random_bytes(3000, 1)), tensor("b", "int8", random_bytes(5000, 2))});
  Result<Bytes> pack = object(snapshot.pack_key);
  ASSERT_TRUE(pack.has_value());
  ASSERT_EQ(pack->size() % LocalStorage::kBlockSize, 0u) << "the local backend pads the pack";
  // The pack is shared so an in-memory OwnedPack can view it.
  const auto shared_pack = std::make_shared<const Bytes>(std::move(*pack));

  for (std::size_t i = 0; i < 2; ++i) {
    const TensorEntry& entry = snapshot.entries[i];
    const Bytes& expected = *snapshot.processed[i].stored;

    // Read by key, the stored bytes come from storage and must equal what the encoder made, with
    // the pack's padding left out.
    Result<StoredBytes> by_key = extract_compressed(entry, *storage_, snapshot.pack);
    ASSERT_TRUE(by_key.has_value()) << by_key.error().message();
    EXPECT_TRUE(to_bytes(by_key->view) == expected) << entry.name;

    Result<StoredBytes> in_memory = extract_compressed(entry, *storage_, OwnedPack::in_memory(shared_pack));
    ASSERT_TRUE(in_memory.has_value()) << in_memory.error().message();
    // From memory, the stored bytes are a view at the entry's offset in the shared pack.
    EXPECT_EQ(in_memory->view.data(), shared_pack->data() + entry.offset) << "a view into the pack, not a copy";
    EXPECT_EQ(in_memory->view.size(), entry.compressed_size);
  }
}

TEST_F(TensorCodec, ShortRangeReadIsAStorageError) {
  const Written& snapshot = save({tensor("t", "int8", random_bytes(3000, 1))});
  TensorEntry entry = snapshot.entry("t");
  Result<Bytes> pack = object(snapshot.pack_key);
  ASSERT_TRUE(pack.has_value());
  // The range starts 100 bytes before the pack's end and asks for 1000, so the read returns only
  // 100.
  entry.offset = pack->size() - 100;
  entry.compressed_size = 1000;
  Result<StoredBytes> stored = extract_compressed(entry, *storage_, snapshot.pack);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), TarnwickError::storage("Tensor 't' wanted 1000 bytes at offset " +
                                                   std::to_string(entry.offset) + " of '" + snapshot.pack_key +
                                                   "', got 100"));
}

TEST_F(TensorCodec, InMemoryPackTooShortFallsBackToTheFilename) {
  const Written& snapshot = save({tensor("t", "int8", random_bytes(3000, 1))});
  TensorEntry entry = snapshot.entry("t");
  // An in-memory pack of 100 bytes cannot hold the entry's range, so extraction falls back to the
  // entry's filename.
  const OwnedPack short_pack = OwnedPack::in_memory(std::make_shared<const Bytes>(random_bytes(100)));

  Result<StoredBytes> stored = extract_compressed(entry, *storage_, short_pack);
  ASSERT_FALSE(stored.has_value());
  // The saved entry has no filename, so the fallback fails not_found.
  EXPECT_EQ(stored.error(), TarnwickError::not_found("No filename for tensor 't'"));

  entry.filename = "snapshots/loose/t.bin";
  ASSERT_TRUE(storage_->put(*entry.filename, *snapshot.processed[0].stored).has_value());
  stored = extract_compressed(entry, *storage_, short_pack);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The loose object is padded on disk, yet the result equals the stored bytes exactly, so
  // compressed_size bounds the read.
  EXPECT_TRUE(to_bytes(stored->view) == *snapshot.processed[0].stored);
}

// Rank entries written without a pack keep each tensor in its own (padded) object.
TEST_F(TensorCodec, TensorsWithoutAPackReadTheirOwnObjects) {
  const Bytes data = float_bytes(weights(10000));
  Result<ProcessedTensor> processed = process_tensor(tensor("t", "float32", data), {nullptr, kZstd});
  ASSERT_TRUE(processed.has_value());
  TensorEntry entry = processed->entry;
  // With no pack, the entry names its own object.
  entry.filename = "snapshots/legacy/t.zst";
  ASSERT_TRUE(storage_->put(*entry.filename, *processed->stored).has_value());
  const OwnedPack none = OwnedPack::none();
  // OwnedPack::none() tells the decoder there is no pack to read from.
  const DecodeContext context{storage_.get(), kZstd, &none, std::nullopt, nullptr};

  Result<Bytes> loaded = load_tensor(entry, context);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == data);

  // Without a compressed_size the whole object, padding included, is the stored bytes.
  entry.compressed_size = 0;
  entry.hash_compressed.reset();
  Result<StoredBytes> whole = extract_compressed(entry, *storage_, none);
  ASSERT_TRUE(whole.has_value());
  const std::uint64_t block = LocalStorage::kBlockSize;
  // The padded length is the stored size rounded up to whole blocks: with a 512-byte block, 1000
  // stored bytes would read as 1024.
  EXPECT_EQ(whole->view.size(), (processed->stored->size() + block - 1) / block * block);
}

// ---- Damaged and hostile entries ------------------------------------------------------------------

// A frame that declares 2^40 bytes of content and holds none: trusted, it would make the
// decoder allocate a terabyte.
Bytes frame_declaring_a_terabyte() {
  const unsigned char frame[] = {
      0x28, 0xb5, 0x2f, 0xfd,                          // magic
      0xe0,                                            // 8-byte content size, single segment
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // content size 2^40, little-endian
      0x01, 0x00, 0x00,                                // last block, raw, empty
  };
  Bytes bytes(sizeof frame);
  std::memcpy(bytes.data(), frame, sizeof frame);
  return bytes;
}

Bytes compressed(ByteView raw) { return *compress(raw, kZstd); }

struct HostileCase {
  std::string label;
  Bytes pack;              // the pack object, in memory or on disk
  bool in_memory;
  TensorEntry entry;
  // The compression the snapshot claims.
  CompressionAlgo compression;
  // The error kind the load must fail with.
  ErrorKind expected;
  // Left empty, it matches any message, since HasSubstr of an empty string always holds.
  std::string message_part = {};
};

void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.label; }

TensorEntry hostile_entry(TensorStorage storage, std::uint64_t offset, std::uint64_t compressed_size,
                          std::uint64_t raw_size) {
  TensorEntry entry;
  entry.name = "t";
  entry.dtype = "float32";
  entry.storage = storage;
  entry.offset = offset;
  entry.compressed_size = compressed_size;
  entry.raw_size = raw_size;
  // Only a delta entry is marked shuffled. No entry gets hashes, so nothing stops the bytes before
  // they reach the decoder.
  entry.shuffled = storage == TensorStorage::DeltaXor;
  return entry;
}

Bytes with_header(ByteView stored) {
  // The pack is kPackHeaderSize zero bytes, with the stored bytes right after them.
  Bytes pack(kPackHeaderSize, std::byte{0});
  pack.insert(pack.end(), stored.begin(), stored.end());
  return pack;
}

class HostileEntry : public TensorCodec, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileEntry, FailsWithAnErrorAndNothingElse) {
  const HostileCase& row = GetParam();
  // Rows default to an in-memory pack; rows with in_memory false put the same bytes in storage and
  // read them by key.
  OwnedPack pack = OwnedPack::in_memory(std::make_shared<const Bytes>(row.pack));
  if (!row.in_memory) {
    ASSERT_TRUE(storage_->put("snapshots/hostile/rank_0.pack", row.pack).has_value());
    pack = OwnedPack::by_key("snapshots/hostile/rank_0.pack");
  }
  const Uuid base_id = Uuid::random_v4();
  const BaseResolver unused = alias_chain(0);
  const DecodeContext context{storage_.get(), row.compression, &pack, base_id, &unused};

  Result<Bytes> loaded = load_tensor(row.entry, context);
  // loaded->size() is read only when the assertion fires, that is, when a value came back.
  ASSERT_FALSE(loaded.has_value()) << "decoded " << loaded->size() << " bytes";
  EXPECT_EQ(loaded.error().kind(), row.expected) << loaded.error().message();
  EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr(row.message_part));
}

// A valid frame of 1000 random bytes.
const Bytes kFrame = compressed(random_bytes(1000, 4));
// Offsets near the largest uint64 make offset + size wrap around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TensorEntry with_filename(TensorEntry entry, std::string filename) {
  entry.filename = std::move(filename);
  return entry;
}

TensorEntry with_hash(TensorEntry entry, ByteView stored) {
  entry.hash_compressed = hash_hex(stored);
  return entry;
}

// The frame declaring 2^40 bytes is refused against a raw size of 100, from memory and from disk.
// A frame of 1000 bytes fails against 999 as Compression and against 1001 as Integrity.
// Uncompressed bytes past the raw size are a Compression error. A truncated frame, and random
// bytes vouched for by their own hash, both fail decompression. A wrapping range in memory falls
// back to an absent filename. An oversize range on disk is a short read. A filename leaving the
// store is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileEntry,
    ::testing::Values(
        HostileCase{"frame_declares_more_than_raw_size", with_header(frame_declaring_a_terabyte()), true,
                    hostile_entry(TensorStorage::Full, 32, 16, 100), kZstd, ErrorKind::Compression,
                    "exceeds the expected 100 bytes"},
        HostileCase{"delta_frame_declares_more_than_raw_size", with_header(frame_declaring_a_terabyte()), false,
                    hostile_entry(TensorStorage::DeltaXor, 32, 16, 100), kZstd, ErrorKind::Compression,
                    "exceeds the expected 100 bytes"},
        HostileCase{"frame_decodes_past_raw_size", with_header(kFrame), true,
                    hostile_entry(TensorStorage::Full, 32, kFrame.size(), 999), kZstd, ErrorKind::Compression},
        HostileCase{"frame_decodes_short_of_raw_size", with_header(kFrame), true,
                    hostile_entry(TensorStorage::Full, 32, kFrame.size(), 1001), kZstd, ErrorKind::Integrity,
                    "expected 1001 bytes, got 1000 bytes"},
        HostileCase{"uncompressed_bytes_short_of_raw_size", with_header(random_bytes(100)), false,
                    hostile_entry(TensorStorage::Full, 32, 100, 150), kNone, ErrorKind::Integrity,
                    "expected 150 bytes, got 100 bytes"},
        HostileCase{"uncompressed_bytes_past_raw_size", with_header(random_bytes(100)), true,
                    hostile_entry(TensorStorage::Full, 32, 100, 50), kNone, ErrorKind::Compression},
        HostileCase{"truncated_frame", with_header(kFrame), true,
                    hostile_entry(TensorStorage::Full, 32, kFrame.size() - 10, 1000), kZstd, ErrorKind::Compression},
        HostileCase{"garbage_with_a_matching_hash", with_header(random_bytes(64, 5)), true,
                    with_hash(hostile_entry(TensorStorage::Full, 32, 64, 1000), random_bytes(64, 5)), kZstd,
                    ErrorKind::Compression},
        HostileCase{"offset_and_size_wrap_around_in_memory", with_header(kFrame), true,
                    hostile_entry(TensorStorage::Full, kMax - 8, 16, 1000), kZstd, ErrorKind::CheckpointNotFound},
        HostileCase{"size_past_the_pack_on_disk", with_header(kFrame), false,
                    hostile_entry(TensorStorage::Full, 32, std::uint64_t{1} << 50, 1000), kZstd, ErrorKind::Storage},
        HostileCase{"offset_past_any_file", with_header(kFrame), false,
                    hostile_entry(TensorStorage::Full, kMax, 16, 1000), kZstd, ErrorKind::Io},
        HostileCase{"filename_outside_the_store", with_header(kFrame), true,
                    with_filename(hostile_entry(TensorStorage::Full, kMax, 16, 1000), "../outside"), kZstd,
                    ErrorKind::Storage}),
    [](const auto& info) { return info.param.label; });

// The encoder's results with every stored form recompressed into unsized frames.
std::vector<ProcessedTensor> with_unsized_frames(std::vector<ProcessedTensor> processed, std::size_t frame_bytes) {
  for (ProcessedTensor& item : processed) {
    // Entries without stored bytes are left as they are.
    if (!item.stored) continue;
    // The stored bytes are decoded with the entry's raw size and recompressed as streamed frames
    // of frame_bytes raw bytes each, whether they hold a full tensor or a shuffled XOR.
    const Bytes raw = *decompress(*item.stored, kZstd, item.entry.raw_size);
    item.stored = testing::streamed_frames(raw, frame_bytes);
    // The size and stored hash follow the new frames; the raw hash is unchanged because the
    // decoded bytes are.
    item.entry.compressed_size = item.stored->size();
    item.entry.hash_compressed = hash_hex(*item.stored);
  }
  return processed;
}

struct UnsizedCase {
  std::string label;
  std::size_t length;       // raw bytes of the tensor
  std::size_t frame_bytes;  // raw bytes per frame
};

void PrintTo(const UnsizedCase& row, std::ostream* out) { *out << row.label; }

class UnsizedFrames : public TensorCodec, public ::testing::WithParamInterface<UnsizedCase> {};

TEST_P(UnsizedFrames, FullAndDeltaTensorsLoadBitExact) {
  const UnsizedCase& row = GetParam();
  const Bytes first = random_bytes(row.length, 11);
  const Bytes second = changed(first);
  std::vector<const TensorData*> inputs;
  const TensorData base_tensor = tensor("t", "int8", first);
  inputs.push_back(&base_tensor);
  // With no base, the first snapshot's tensor is Full.
  Result<std::vector<ProcessedTensor>> encoded = process_tensors_parallel(inputs, {nullptr, kZstd});
  ASSERT_TRUE(encoded.has_value());
  // The base is written with its stored bytes recompressed into unsized frames.
  const Written& base = write(with_unsized_frames(std::move(*encoded), row.frame_bytes), {});

  // The encoder gets the base from memory: this is about reading such stores, not writing deltas.
  const BaseCache cache = base_cache(base, std::make_shared<const RetainedTensors>(RetainedTensors{{"t", first}}));
  const TensorData next_tensor = tensor("t", "int8", second);
  inputs = {&next_tensor};
  encoded = process_tensors_parallel(inputs, {&cache, kZstd});
  ASSERT_TRUE(encoded.has_value());
  // The delta is rewritten into unsized frames too before it is written.
  ASSERT_EQ(encoded->at(0).entry.storage, TensorStorage::DeltaXor);
  const Written& next = write(with_unsized_frames(std::move(*encoded), row.frame_bytes), {.base = &base});

  // Both snapshots read back: the base alone, and the delta through the unsized base.
  for (const auto& [snapshot, expected] : {std::pair{&base, &first}, std::pair{&next, &second}}) {
    Result<Bytes> loaded = load(*snapshot, "t");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(*loaded == *expected);
  }
}

// Around the 8192-byte steps of a streaming decoder's output, in one frame and in several.
INSTANTIATE_TEST_SUITE_P(Table, UnsizedFrames,
                         ::testing::Values(UnsizedCase{"one_frame_8191", 8191, 8191},
                                           UnsizedCase{"one_frame_8192", 8192, 8192},
                                           UnsizedCase{"one_frame_8193", 8193, 8193},
                                           UnsizedCase{"one_frame_65536", 65536, 65536},
                                           UnsizedCase{"frames_of_8192", 32768, 8192},
                                           UnsizedCase{"frames_of_8191", 32765, 8191},
                                           UnsizedCase{"frames_of_8193_ending_short", 20000, 8193}),
                         [](const auto& info) { return info.param.label; });

TEST_F(TensorCodec, DeltaOfAnotherLengthThanItsBaseIsADeltaError) {
  const Written& base = save({tensor("t", "float32", kRandom64K)});
  const Written& next = save({tensor("t", "float32", changed(kRandom64K))}, {.base = &base});
  TensorEntry entry = next.entry("t");
  ASSERT_EQ(entry.storage, TensorStorage::DeltaXor);
  // The base now holds a sound tensor of half the length.
  Written& base_record = *snapshots_.at(base.id);
  // The base record now points at an in-memory pack holding a sound 32768-byte tensor right after
  // the header, with matching sizes and hashes. Only its length differs from the delta's 65536.
  const Bytes shorter = compressed(random_bytes(32768, 1));
  TensorEntry& base_entry = base_record.entries.at(0);
  base_entry.offset = kPackHeaderSize;
  base_entry.compressed_size = shorter.size();
  base_entry.raw_size = 32768;
  // random_bytes gives the same bytes for the same arguments, so this hash matches what the frame
  // decodes to.
  base_entry.hash_raw = hash_hex(random_bytes(32768, 1));
  base_entry.hash_compressed = hash_hex(shorter);
  base_record.pack = OwnedPack::in_memory(std::make_shared<const Bytes>(with_header(shorter)));

  Result<Bytes> loaded = load(next, "t");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), TarnwickError::delta("base length 32768 != delta length 65536"));
}

// ---- Tensors of several frames ------------------------------------------------------------------

// Ten and a bit MiB: three frames, the last one short, so that the frames are decoded in parallel
// and passed on in order.
constexpr std::size_t kMultiFrameBytes = 10 * (std::size_t{1} << 20) + 4 * 33;

// A delta of several frames over a base of several frames reads back bit-exact, into a fresh
// buffer and into a destination (the `load` helper compares both), whatever the base's form.
struct MultiFrameDeltaCase {
  std::string label;
  std::string dtype;
  CompressionAlgo base_compression;
  bool base_shuffled;  // a format-3 Full base, byte-shuffled before compression
  Bytes data;
};

void PrintTo(const MultiFrameDeltaCase& row, std::ostream* out) { *out << row.label; }

class MultiFrameDelta : public TensorCodec, public ::testing::WithParamInterface<MultiFrameDeltaCase> {};

TEST_P(MultiFrameDelta, ReadsBackBitExact) {
  const MultiFrameDeltaCase& row = GetParam();
  // The base takes the row's compression and shuffle; the next save uses the defaults, zstd with
  // no full shuffle.
  const Written& base = save({tensor("t", row.dtype, row.data)},
                             {.compression = row.base_compression, .shuffle_full = row.base_shuffled});
  ASSERT_EQ(base.entry("t").shuffled, row.base_shuffled);
  // Every 61st byte is changed.
  const Bytes updated = changed(row.data, 61);
  const Written& next = save({tensor("t", row.dtype, updated)}, {.base = &base});
  ASSERT_EQ(next.entry("t").storage, TensorStorage::DeltaXor);
  // A delta is shuffled exactly when the dtype's elements are longer than one byte.
  EXPECT_EQ(next.entry("t").shuffled, element_size(row.dtype) > 1);
  Result<Bytes> loaded = load(next, "t");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == updated);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MultiFrameDelta,
    ::testing::Values(
        MultiFrameDeltaCase{"float32_shuffled_delta", "float32", kZstd, false, random_bytes(kMultiFrameBytes, 21)},
        MultiFrameDeltaCase{"int8_unshuffled_delta", "int8", kZstd, false, random_bytes(kMultiFrameBytes + 1, 22)},
        MultiFrameDeltaCase{"uncompressed_base", "float32", kNone, false, random_bytes(kMultiFrameBytes, 23)},
        MultiFrameDeltaCase{"shuffled_full_base", "float32", kZstd, true,
                            float_bytes(weights(kMultiFrameBytes / 4))}),
    [](const auto& info) { return info.param.label; });

// One damaged byte in the middle frame of a tensor of three frames, decoded in parallel, fails the
// load with an Integrity error that names the tensor and the snapshot whose bytes are wrong. The
// stored-bytes hashes are dropped so that the damage reaches the decoder. Random bytes compress to
// stored blocks, so the damage changes the decoded bytes instead of breaking the frame.
enum class Damaged { FullTensor, DeltasBase, Delta };

struct MiddleFrameCase {
  std::string label;
  Damaged damaged;
};

void PrintTo(const MiddleFrameCase& row, std::ostream* out) { *out << row.label; }

class MiddleFrameDamage : public TensorCodec, public ::testing::WithParamInterface<MiddleFrameCase> {};

TEST_P(MiddleFrameDamage, FailsNamingTheTensor) {
  const MiddleFrameCase& row = GetParam();
  // Every 8th byte changed: the delta is worth storing, and its stored bytes are mostly random too.
  const Bytes data = random_bytes(kMultiFrameBytes, 31);
  const Written& base = save({tensor("t", "float32", data)});
  const Written& next = save({tensor("t", "float32", changed(data, 8))}, {.base = &base});
  ASSERT_EQ(next.entry("t").storage, TensorStorage::DeltaXor);

  // The delta row damages the delta's pack; the other two damage the base's.
  const Written& hit = row.damaged == Damaged::Delta ? next : base;
  Written& record = *snapshots_.at(hit.id);
  // This is the record's single entry, and edits to it reach later loads through the resolver and
  // the load helper.
  TensorEntry& entry = record.entries.front();
  Result<Bytes> pack = object(hit.pack_key);
  ASSERT_TRUE(pack.has_value());
  (*pack)[entry.offset + entry.compressed_size / 2] ^= std::byte{0x10};
  // The byte flipped halfway into about 10 MiB of stored bytes lies in the second of three frames,
  // and the altered pack goes back under its key.
  ASSERT_TRUE(storage_->put(hit.pack_key, *pack).has_value());
  // Without a stored hash, the damage shows only after decoding, on the raw hash.
  entry.hash_compressed.reset();

  // A Full tensor is loaded from the base itself; the other rows load the delta, which reads the
  // base as well.
  const Written& loaded_from = row.damaged == Damaged::FullTensor ? base : next;
  Result<Bytes> loaded = load(loaded_from, "t");
  ASSERT_FALSE(loaded.has_value());
  // A delta's damaged byte may also break its (compressed) block, which the decompressor refuses.
  if (row.damaged == Damaged::Delta && loaded.error().kind() == ErrorKind::Compression) {
    EXPECT_EQ(loaded.error().context(), "tensor 't' of snapshot " + next.id.to_string());
    return;
  }
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity) << loaded.error().message();
  // The error gives the damaged entry's raw hash and names the snapshot that holds the damage,
  // which is the base's for a damaged base.
  EXPECT_EQ(loaded.error().text(), entry.hash_raw);
  EXPECT_EQ(loaded.error().context(), "tensor 't' of snapshot " + hit.id.to_string());
}

INSTANTIATE_TEST_SUITE_P(Rows, MiddleFrameDamage,
                         ::testing::Values(MiddleFrameCase{"full_tensor", Damaged::FullTensor},
                                           MiddleFrameCase{"base_of_a_delta", Damaged::DeltasBase},
                                           MiddleFrameCase{"delta", Damaged::Delta}),
                         [](const auto& info) { return info.param.label; });

// A frame the decompressor refuses names the tensor and the snapshot as well.
TEST_F(TensorCodec, BrokenFrameInTheMiddleNamesTheTensor) {
  const Bytes data = random_bytes(kMultiFrameBytes, 32);
  const Written& snapshot = save({tensor("t", "float32", data)});
  TensorEntry entry = snapshot.entry("t");
  // Without the stored hash, the broken bytes reach the decompressor.
  entry.hash_compressed.reset();
  Result<Bytes> pack = object(snapshot.pack_key);
  ASSERT_TRUE(pack.has_value());
  // The second frame starts where the first one's stored bytes end.
  const std::size_t first_frame = ZSTD_findFrameCompressedSize(pack->data() + entry.offset, entry.compressed_size);
  // ZSTD_findFrameCompressedSize gives the length of the first frame alone, which is where the
  // second frame begins.
  ASSERT_FALSE(ZSTD_isError(first_frame));
  (*pack)[entry.offset + first_frame] ^= std::byte{0xFF};  // its magic number
  const OwnedPack in_memory = OwnedPack::in_memory(std::make_shared<const Bytes>(std::move(*pack)));
  Result<Bytes> loaded = load(snapshot, entry, in_memory);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Compression) << loaded.error().message();
  EXPECT_EQ(loaded.error().context(), "tensor 't' of snapshot " + snapshot.id.to_string());
}

// =================================================================================================
// Large tensors: stored bytes streamed out as they are made, and read back a window at a time.

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Remembers the longest ranged read into a caller's buffer and the longest ranged read it had to
// allocate for, so that a test sees how much of a tensor's stored bytes a load held at once.
class LargestRead final : public StorageBackend {
 public:
  explicit LargestRead(StorageHandle inner) : inner_(std::move(inner)) {}
  // The largest length seen since the last reset.
  std::uint64_t largest() const { return largest_.load(); }
  void reset() { largest_ = 0; }

  Status put_parts(std::string_view key, std::span<const ByteView> parts) const override {
    return inner_->put_parts(key, parts);
  }
  // A whole-object read counts by the size it returned.
  Result<Bytes> get(std::string_view key) const override {
    Result<Bytes> bytes = inner_->get(key);
    if (bytes) note(bytes->size());
    return bytes;
  }
  Result<Bytes> get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const override {
    note(length);
    return inner_->get_range(key, offset, length);
  }
  // A read into the caller's buffer counts by the buffer's size.
  Result<std::size_t> read_range_into(std::string_view key, std::uint64_t offset, MutableByteView into) const override {
    note(into.size());
    return inner_->read_range_into(key, offset, into);
  }
  Result<bool> exists(std::string_view key) const override { return inner_->exists(key); }
  Status delete_object(std::string_view key) const override { return inner_->delete_object(key); }
  Status remove_dir(std::string_view prefix) const override { return inner_->remove_dir(prefix); }
  Result<std::vector<std::string>> list(std::string_view prefix) const override { return inner_->list(prefix); }

 private:
  // Raises largest_ to length without losing a larger value from another thread. A failed
  // compare_exchange_weak reloads seen, and the loop ends once seen is at least length.
  void note(std::uint64_t length) const {
    std::uint64_t seen = largest_.load();
    while (length > seen && !largest_.compare_exchange_weak(seen, length)) {
    }
  }
  StorageHandle inner_;
  mutable std::atomic<std::uint64_t> largest_{0};
};

struct LargeCase {
  std::string label;
  std::string dtype;
  Bytes data;
  CompressionAlgo compression = kZstd;
  bool with_base = false;      // saved once, then changed and saved again against it
  bool retained = false;       // the base's bytes are held in memory, as a synchronous save keeps them
  bool shuffle_full = false;   // format 3: Full tensors (the base included) shuffled where it pays
  bool narrowed = false;       // stored as bf16
  // The storage kind and shuffle flag the streamed entry must get.
  TensorStorage storage = TensorStorage::Full;
  bool shuffled = false;
};

void PrintTo(const LargeCase& row, std::ostream* out) { *out << row.label; }

class LargeTensor : public TensorCodec, public ::testing::WithParamInterface<LargeCase> {
 protected:
  // reads_ is initialised after the TensorCodec base, wrapping its LocalStorage. The body then
  // makes the wrapper the fixture's storage, so every save, load and cache read goes through it.
  LargeTensor() { storage_ = reads_; }
  std::shared_ptr<LargestRead> reads_ = std::make_shared<LargestRead>(storage_);
};

// Made ten frames long and counted as large, a tensor streams exactly the stored bytes and entry
// it would otherwise hold, and reads back bit-exact through windows smaller than one frame
// (which grow to hold it) and larger than all of it, never reading its stored bytes whole.
TEST_P(LargeTensor, StreamsWhatItWouldHoldAndReadsBackInWindows) {
  const LargeCase& row = GetParam();
  // A rule narrowing every tensor to bf16, built once for all rows.
  static const DTypePolicy kBf16 =
      *DTypePolicy::from_rules(std::vector<std::pair<std::string, std::string>>{{"*", "bf16"}});
  SaveOptions options{.compression = row.compression,
                      .policy = row.narrowed ? &kBf16 : nullptr,
                      .shuffle_full = row.shuffle_full};
  Bytes updated = row.data;
  if (row.with_base) {
    // The base is saved with these same options while options.base is still null, and then becomes
    // the base of both later saves.
    options.base = &save({tensor("t", row.dtype, row.data)}, options);
    if (row.retained) options.retained = std::make_shared<const RetainedTensors>(RetainedTensors{{"t", row.data}});
    updated = changed(row.data, 61);
  }
  // Saved with the default threshold, the tensor's stored bytes are held.
  const Written& held = save({tensor("t", row.dtype, updated)}, options);
  // With a 1 MiB threshold, the same tensor counts as large and streams.
  options.stream_from_bytes = kMiB;
  const Written& sent = save({tensor("t", row.dtype, updated)}, options);
  const ProcessedTensor& held_tensor = held.processed.front();
  const ProcessedTensor& sent_tensor = sent.processed.front();
  EXPECT_FALSE(held_tensor.streamed);
  EXPECT_TRUE(sent_tensor.streamed);
  EXPECT_EQ(sent_tensor.entry.storage, row.storage);
  EXPECT_EQ(sent_tensor.entry.shuffled, row.shuffled);
  // Streaming changes how the stored bytes leave the encoder, not what they are, so the entry and
  // the bytes must match the held save.
  EXPECT_EQ(sent_tensor.entry, held_tensor.entry);
  ASSERT_TRUE(held_tensor.stored && sent_tensor.stored);
  EXPECT_TRUE(*sent_tensor.stored == *held_tensor.stored);

  Result<Bytes> expected = load(held, "t");  // whole, as any tensor below the threshold reads
  ASSERT_TRUE(expected.has_value()) << expected.error().message();
  // A narrowed tensor reads back rounded, so it is compared only with the held load.
  if (!row.narrowed) EXPECT_TRUE(*expected == updated);
  // From here the loads treat the tensor as large and read it in windows.
  windowed_from_bytes_ = kMiB;
  // A 1 MiB window is smaller than a frame and must grow to hold one; 64 MiB is larger than all
  // the stored bytes.
  for (std::size_t window : {kMiB, 64 * kMiB}) {
    SCOPED_TRACE("window " + std::to_string(window));
    window_bytes_ = window;
    reads_->reset();
    Result<Bytes> loaded = load(sent, "t");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(*loaded == *expected);
    // A window grows only to hold one frame, and no read takes a tensor's stored bytes whole.
    EXPECT_LE(reads_->largest(), std::max(window, kFrameRawBytes * 2));
  }
}

// Rows cover Full tensors (plain, shuffled, and uncompressed with narrowing) and deltas against
// retained and stored bases. They also cover a delta of one-byte elements, which is not shuffled,
// and a delta over a shuffled base.
INSTANTIATE_TEST_SUITE_P(
    Rows, LargeTensor,
    ::testing::Values(
        LargeCase{.label = "full", .dtype = "float32", .data = random_bytes(kMultiFrameBytes, 41)},
        LargeCase{.label = "full_shuffled",
                  .dtype = "float32",
                  .data = float_bytes(weights(kMultiFrameBytes / 4)),
                  .shuffle_full = true,
                  .shuffled = true},
        LargeCase{.label = "full_uncompressed_narrowed",
                  .dtype = "float32",
                  .data = float_bytes(weights(kMultiFrameBytes / 4)),
                  .compression = kNone,
                  .narrowed = true},
        LargeCase{.label = "delta_against_retained_bytes",
                  .dtype = "float32",
                  .data = random_bytes(kMultiFrameBytes, 42),
                  .with_base = true,
                  .retained = true,
                  .storage = TensorStorage::DeltaXor,
                  .shuffled = true},
        LargeCase{.label = "delta_against_stored_base",
                  .dtype = "float32",
                  .data = random_bytes(kMultiFrameBytes, 43),
                  .with_base = true,
                  .storage = TensorStorage::DeltaXor,
                  .shuffled = true},
        LargeCase{.label = "delta_of_bytes",
                  .dtype = "int8",
                  .data = random_bytes(kMultiFrameBytes + 1, 44),
                  .with_base = true,
                  .storage = TensorStorage::DeltaXor},
        LargeCase{.label = "delta_over_a_shuffled_base",
                  .dtype = "float32",
                  .data = float_bytes(weights(kMultiFrameBytes / 4)),
                  .with_base = true,
                  .shuffle_full = true,
                  .storage = TensorStorage::DeltaXor,
                  .shuffled = true}),
    [](const auto& info) { return info.param.label; });

// Damage in the stored bytes of a large tensor read in windows fails the load naming the tensor
// and the snapshot: on the stored hash where the entry has one, else on the raw hash.
TEST_F(LargeTensor, DamageReadInWindowsFailsNamingTheTensor) {
  const Bytes data = random_bytes(kMultiFrameBytes, 46);
  const Written& base = save({tensor("t", "float32", data)});
  // With every 8th byte changed, a delta against the base still pays.
  const Written& next = save({tensor("t", "float32", changed(data, 8))}, {.base = &base});
  ASSERT_EQ(next.entry("t").storage, TensorStorage::DeltaXor);
  Written& record = *snapshots_.at(base.id);
  TensorEntry& entry = record.entries.front();
  Result<Bytes> pack = object(base.pack_key);
  ASSERT_TRUE(pack.has_value());
  (*pack)[entry.offset + entry.compressed_size / 2] ^= std::byte{0x10};
  // The base's Full stored bytes carry one flipped byte, halfway in.
  ASSERT_TRUE(storage_->put(base.pack_key, *pack).has_value());

  // Both loads read in 1 MiB windows.
  windowed_from_bytes_ = kMiB;
  window_bytes_ = kMiB;
  const std::string about = "tensor 't' of snapshot " + base.id.to_string();
  // Loading the base and loading the delta, which reads the base, both fail on the base's stored
  // hash and name the base snapshot.
  for (const Written* loaded_from : {&base, &next}) {
    Result<Bytes> loaded = load(*loaded_from, "t");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity) << loaded.error().message();
    EXPECT_EQ(loaded.error().text(), *entry.hash_compressed);
    EXPECT_EQ(loaded.error().context(), about);
  }
  // With the stored hash gone, the damage is caught only after decoding, by the raw hash.
  entry.hash_compressed.reset();
  Result<Bytes> loaded = load(base, "t");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity) << loaded.error().message();
  EXPECT_EQ(loaded.error().text(), entry.hash_raw);
  EXPECT_EQ(loaded.error().context(), about);
}

// A broken frame fails on the stored hash whether the stored bytes are held whole or read in
// windows, not on whatever the decoder makes of it.
TEST_F(LargeTensor, BrokenFrameFailsOnTheStoredHashEitherWay) {
  // Smooth floats of about 10 MiB, stored in several frames.
  const Written& snapshot = save({tensor("t", "float32", float_bytes(weights(kMultiFrameBytes / 4)))});
  const TensorEntry& entry = snapshot.entry("t");
  ASSERT_TRUE(entry.hash_compressed.has_value());
  Result<Bytes> pack = object(snapshot.pack_key);
  ASSERT_TRUE(pack.has_value());
  // The second frame's magic number: the decoder cannot even find that frame.
  const std::size_t first_frame = ZSTD_findFrameCompressedSize(pack->data() + entry.offset, entry.compressed_size);
  ASSERT_FALSE(ZSTD_isError(first_frame));
  (*pack)[entry.offset + first_frame] ^= std::byte{0xFF};
  ASSERT_TRUE(storage_->put(snapshot.pack_key, *pack).has_value());
  // kLargeTensorBytes leaves the tensor to be read whole, while 1 MiB makes it read in windows.
  for (std::size_t windowed_from : {kLargeTensorBytes, kMiB}) {
    windowed_from_bytes_ = windowed_from;
    window_bytes_ = kMiB;
    Result<Bytes> loaded = load(snapshot, "t");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity) << loaded.error().message();
    // Either way, the error reports the stored hash, so the stored bytes are checked before the
    // decoder's failure can count.
    EXPECT_EQ(loaded.error().text(), *entry.hash_compressed);
    EXPECT_EQ(loaded.error().context(), "tensor 't' of snapshot " + snapshot.id.to_string());
  }
}

}  // namespace
}  // namespace tarnwick
