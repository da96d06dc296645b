// Per-tensor encoding (cast, hash, skip / XOR delta / full decision, compression) and decoding
// (fetch, verify, decompress, undo shuffle and delta, restore the caller's dtype).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cast.h"
#include "codec/compression.h"
#include "formats/manifest.h"
#include "formats/uuid.h"
#include "runtime/bytes.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

// One input tensor of a save: bytes the save owns, or a view of memory that its caller keeps
// alive and unchanged until the save returns (a save that waits for its own completion needs no
// copy of the caller's tensors).
struct TensorData {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype;
  Bytes data;                        // the bytes, unless `borrowed` is set
  std::optional<ByteView> borrowed;  // the caller's memory, used instead of `data`

  ByteView bytes() const { return borrowed ? *borrowed : ByteView(data); }
};

// Raw bytes of the last full snapshot's uncast Full tensors, kept in memory by the coordinator;
// immutable once shared.
using RetainedTensors = std::unordered_map<std::string, Bytes>;

// What the encoder knows about the base snapshot of a delta save; shared read-only by all
// encoder tasks.
struct BaseCache {
  CompressionAlgo compression;  // decodes base bytes only; new bytes use the save's own
  std::unordered_map<std::string, TensorEntry> entries;
  std::optional<std::string> pack_key;  // absent: base tensors are objects named by `filename`
  StorageHandle storage;                // must be set
  std::shared_ptr<const RetainedTensors> retained;
};

// Intermediate buffers (XOR, shuffle) reused across the tensors of one save, so that each delta
// does not fault in fresh memory. Shared by the encoder tasks; the memory goes with the pool.
class ScratchPool {
 public:
  // A buffer of exactly `size` bytes, uninitialised; reuses a released one when there is one.
  Bytes acquire(std::size_t size);
  void release(Bytes buffer);

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
};

// Tensors of at least this many raw bytes are never held whole in their stored form: a save
// streams their frames out as they are made, a load reads their stored bytes a window at a time.
inline constexpr std::size_t kLargeTensorBytes = std::size_t{256} << 20;
// The stored bytes a load reads at a time for such a tensor.
inline constexpr std::size_t kStoredWindowBytes = std::size_t{32} << 20;

// Raw bytes of the tensors that process_tensors_parallel may have started but not yet handed to
// its sink, by default; the first undelivered tensor may always start, whatever its size.
inline constexpr std::size_t kDefaultEncodeWindowBytes = std::size_t{64} << 20;

// Settings shared by every tensor of one save.
struct EncodeParams {
  const BaseCache* base = nullptr;  // absent: every tensor is Full
  CompressionAlgo compression;
  double delta_max_ratio = 0.95;
  const DTypePolicy* policy = nullptr;  // absent: nothing is cast
  ScratchPool* scratch = nullptr;       // absent: intermediates are allocated per tensor
  std::size_t window_bytes = kDefaultEncodeWindowBytes;
  // Format 3: a Full tensor is byte-shuffled before compression when a sample says it pays.
  bool shuffle_full = false;
  // Tensors at least this long stream their stored bytes when given a place to put them.
  std::size_t stream_from_bytes = kLargeTensorBytes;
};

// The stored bytes of a Full entry holding `raw` (elements of `dtype`) and whether they were
// byte-shuffled: compressed, after a byte shuffle when `may_shuffle` and a sample says it pays.
struct FullBytes {
  Bytes stored;
  bool shuffled = false;
};
[[nodiscard]] Result<FullBytes> encode_full(ByteView raw, std::string_view dtype, const CompressionAlgo& compression,
                                            bool may_shuffle);

// One encoder result: the entry (offset 0 until the pack layout assigns it) and, for Full and
// DeltaXor, the stored bytes. A Full tensor that is neither compressed nor cast stores its input
// bytes as they are: `stored_input` then views the input instead of a copy in `stored`, and is
// valid for as long as the input is.
struct ProcessedTensor {
  TensorEntry entry;
  std::optional<Bytes> stored;
  std::optional<ByteView> stored_input;
  // The stored bytes have already been passed on, as they were made, and are held nowhere.
  bool streamed = false;

  // The stored bytes wherever they are; nothing for Skipped entries.
  std::optional<ByteView> stored_view() const {
    if (stored) return ByteView(*stored);
    return stored_input;
  }
};

// hash_hex of every tensor's bytes as received, in input order, computed in parallel.
std::vector<std::string> dedup_plan(std::span<const TensorData> tensors);

// Casts, hashes and stores one tensor as Skipped, DeltaXor or Full. No failure (allocation
// included) escapes as an exception. With `direct`, a tensor of at least
// params.stream_from_bytes whose stored bytes would be made passes them to `direct` in order as
// its frames are made, instead of holding them, and comes back marked `streamed`; the bytes are
// exactly those it would have held.
// `received_hash`, when given, is hash_hex of the tensor's bytes as received (the dedup plan
// computed it already); it is reused as the raw hash when the cast leaves the bytes unchanged.
[[nodiscard]] Result<ProcessedTensor> process_tensor(const TensorData& tensor, const EncodeParams& params,
                                                     const std::string* received_hash = nullptr,
                                                     const StoredPieceSink* direct = nullptr);

// Called with each encoded tensor's index and result, in input order and one call at a time (on
// whichever encoding thread completed the run of tensors up to it); an error it returns fails the
// whole call like an encoding error.
using EncodedSink = std::function<Status(std::size_t index, const ProcessedTensor& result)>;

// Encodes the listed tensors in parallel, started in input order; results in input order, or the
// first error (the remaining tasks stop early). `received_hashes`, when not empty, holds each
// tensor's received_hash. With a sink, every result goes to it as soon as it and all before it
// are done, its stored bytes are released once the sink returns (the results returned keep the
// entries), and a tensor starts only while the tensors started but not yet handed to the sink
// hold at most `params.window_bytes` raw bytes, so that the encoded bytes waiting for the sink
// and the encoders' buffers stay bounded whatever the number of tensors. With `direct` as well, a
// tensor that starts when every tensor before it has gone to the sink (as a large tensor always
// does) is encoded with process_tensor's `direct`: its stored bytes go there as they are made,
// before it reaches the sink marked `streamed`.
[[nodiscard]] Result<std::vector<ProcessedTensor>> process_tensors_parallel(
    std::span<const TensorData* const> tensors, const EncodeParams& params,
    std::span<const std::string> received_hashes = {}, const EncodedSink* sink = nullptr,
    const StoredPieceSink* direct = nullptr);

// The entry of a tensor that duplicates an already encoded target of the same save.
TensorEntry alias_entry(const TensorData& alias, const TensorEntry& target);

// Where the stored bytes of one rank entry come from: the whole pack in memory, the pack's key
// (ranged reads), or nothing (tensors are separate objects named by `filename`).
struct OwnedPack {
  std::variant<std::monostate, std::shared_ptr<const Bytes>, std::string> source;

  static OwnedPack none() { return {}; }
  static OwnedPack in_memory(std::shared_ptr<const Bytes> bytes) { return {std::move(bytes)}; }
  static OwnedPack by_key(std::string key) { return {std::move(key)}; }
};

// A tensor's stored bytes: a view into an in-memory pack, or bytes read for this tensor alone.
// Move-only, because `view` may point into `owned`: a copy would view the original's buffer.
struct StoredBytes {
  Bytes owned;
  ByteView view;  // always the bytes to use; points into `owned` or into the shared pack

  StoredBytes() = default;
  StoredBytes(StoredBytes&&) = default;
  StoredBytes& operator=(StoredBytes&&) = default;
  StoredBytes(const StoredBytes&) = delete;
  StoredBytes& operator=(const StoredBytes&) = delete;

  // Bytes that this value owns and views whole.
  static StoredBytes owning(Bytes bytes) {
    StoredBytes stored;
    stored.owned = std::move(bytes);
    stored.view = stored.owned;
    return stored;
  }
  // A slice of a buffer that outlives this value (an in-memory pack).
  static StoredBytes borrowing(ByteView slice) {
    StoredBytes stored;
    stored.view = slice;
    return stored;
  }
  // Whether `view` is exactly `owned`, so that the buffer can be handed on without a copy.
  bool owns_view() const { return view.data() == owned.data() && view.size() == owned.size(); }
};

// The base entry that holds a name's bytes, with the base snapshot's compression and pack.
struct BaseLookup {
  TensorEntry entry;
  CompressionAlgo compression;
  OwnedPack pack;
};

using BaseResolver = std::function<Result<BaseLookup>(const Uuid& base_id, std::string_view name)>;

// What decoding one entry needs besides the entry. `storage` and `pack` must be set; `resolver`
// is consulted only for Skipped and DeltaXor entries of a snapshot with a base. `snapshot_id`,
// the snapshot that holds the entry, is named in integrity errors. `scratch`, when set, lends the intermediate buffers (stored bytes read from a pack, a delta, a narrowed tensor
// before widening), so that the tensors of one load reuse them instead of faulting in new ones.
struct DecodeContext {
  const StorageBackend* storage = nullptr;
  CompressionAlgo compression;
  const OwnedPack* pack = nullptr;
  std::optional<Uuid> base_id;
  const BaseResolver* resolver = nullptr;
  std::optional<Uuid> snapshot_id;
  ScratchPool* scratch = nullptr;
  // Tensors at least this long whose stored bytes are not in memory are read `window_bytes` of
  // stored bytes at a time and decoded piece by piece, never held whole in their stored form.
  std::size_t windowed_from_bytes = kLargeTensorBytes;
  std::size_t window_bytes = kStoredWindowBytes;
};

// Where an entry's stored bytes are at rest: `length` bytes from `offset` of the object `key`,
// which is the rank's pack when `pack` names one, else the entry's own object named by
// `filename` (from its start; `length` is absent when no compressed size was recorded, meaning
// the whole object). CheckpointNotFound "No filename for tensor '<name>'" when it has neither.
// The one lookup of stored bytes: every reader of them (loads, merges, the checks of a base or a
// recovered snapshot) finds them here.
struct StoredRange {
  std::string key;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};
[[nodiscard]] Result<StoredRange> stored_range(const TensorEntry& entry, const OwnedPack& pack);

// The entry's stored bytes: a slice of an in-memory pack that holds them, or the bytes of their
// stored_range.
[[nodiscard]] Result<StoredBytes> extract_compressed(const TensorEntry& entry, const StorageBackend& storage,
                                                     const OwnedPack& pack);
// The bytes in the stored dtype; refuses Alias entries. Every decompression is bounded by the
// entry's raw_size, and no failure (allocation included) escapes as an exception, so a damaged
// or hostile entry costs an error, never the process. The bytes returned are checked: their
// length must be raw_size, and where hash_raw has the form hash_hex writes, their hash must match
// it (hash texts of other forms, from older writers, are not checked on Full entries). A failed
// check is an Integrity error naming the tensor and, when the context gives it, the snapshot.
[[nodiscard]] Result<Bytes> load_tensor_raw(const TensorEntry& entry, const DecodeContext& context);
// load_tensor_raw followed by the restore of the caller's dtype.
[[nodiscard]] Result<Bytes> load_tensor(const TensorEntry& entry, const DecodeContext& context);
// The length of load_tensor's result: raw_size, as the caller's dtype when it was narrowed.
// Fails as restore_after_loading does for an entry whose dtypes no save produces.
[[nodiscard]] Result<std::uint64_t> loaded_size(const TensorEntry& entry);
// load_tensor written straight into `out`, which must be loaded_size(entry) long (else the
// program stops). Raw bytes are decoded in place (with None compression, read in place); a
// narrowed tensor is decoded into a scratch buffer and widened into `out`. The stored form is
// checked as load_tensor_raw checks it (a Full tensor's hash_raw as it is decoded), before any
// widening. On an error `out` holds no meaningful bytes.
[[nodiscard]] Status load_tensor_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out);
// CheckpointNotFound for an alias whose target is not in its rank: "Alias '<name>' has no target"
// when it names none, else "Alias '<name>' points at '<target>', which is not in this snapshot".
TarnwickError missing_alias_target(const TensorEntry& alias);

// Whether `alias` may read back as its decoded `target` of the same snapshot: the same length
// and, where the alias's hash text has the form hash_hex writes, the same hash. An Integrity error
// naming the alias and the snapshot otherwise.
[[nodiscard]] Status check_alias(const TensorEntry& alias, const TensorEntry& target, const Uuid& snapshot_id);

// Follows Alias entries inside the base (at most seven hops).
[[nodiscard]] Result<BaseLookup> resolve_base_entry(const Uuid& base_id, std::string_view name,
                                                    const BaseResolver& resolver);

}  // namespace tarnwick
