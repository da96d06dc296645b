#include "codec/tensor.h"

#include <oneapi/tbb/task_group.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "codec/buffers.h"
#include "codec/compression.h"
#include "codec/delta.h"
#include "codec/hash.h"
#include "codec/shuffle.h"
#include "runtime/pool.h"
#include "runtime/profile.h"

namespace tarnwick {
namespace {

// Tensors shorter than this are never stored as deltas.
constexpr std::size_t kMinDeltaBytes = 4096;
// The probe reads at most this many stored bytes of a base tensor ...
constexpr std::uint64_t kSamplePrefixBytes = 262144;
// ... and decodes at most this many raw bytes from them.
constexpr std::size_t kSampleBytes = 65536;
// A shorter sample says nothing pays_off would not say yes to anyway.
constexpr std::size_t kMinSampleBytes = 8192;
// Lookups made while following aliases inside a base: seven hops and the target.
constexpr int kMaxBaseLookups = 8;

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// Runs `op`, turning anything it throws into an error: a whole snapshot is decoded in parallel,
// and one damaged entry or one failed allocation must not take the process down.
template <class Op>
auto contained(std::string_view doing, Op&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (...) {
    return fail(TarnwickError::compression("unexpected failure " + std::string(doing) + ": " +
                                           panic_message(std::current_exception())));
  }
  return fail(TarnwickError::compression("out of memory " + std::string(doing)));
}

// ---- Encoding ---------------------------------------------------------------------------------

// One zstd stream decoder per thread, reused: its window buffer is worth keeping between probes.
ZSTD_DStream* thread_sample_decoder() {
  struct Free {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
  };
  thread_local std::unique_ptr<ZSTD_DStream, Free> stream{ZSTD_createDStream()};
  return stream.get();
}

// Up to kSampleBytes raw bytes decoded from the start of a tensor's stored bytes. The prefix
// usually ends inside a frame, so it is decoded as a stream and whatever came out before the
// input ran out, or before an error, is the sample.
std::optional<Bytes> decode_sample(ByteView prefix, const CompressionAlgo& compression) {
  if (compression.kind == CompressionAlgo::Kind::None) {
    return to_bytes(prefix.first(std::min(prefix.size(), kSampleBytes)));
  }
  ZSTD_DStream* stream = thread_sample_decoder();
  if (stream == nullptr || ZSTD_isError(ZSTD_initDStream(stream))) return std::nullopt;
  Bytes sample(kSampleBytes);
  ZSTD_inBuffer input{prefix.data(), prefix.size(), 0};
  ZSTD_outBuffer output{sample.data(), sample.size(), 0};
  while (output.pos < output.size && input.pos < input.size) {
    const std::size_t consumed = input.pos;
    const std::size_t produced = output.pos;
    if (ZSTD_isError(ZSTD_decompressStream(stream, &output, &input))) break;
    if (input.pos == consumed && output.pos == produced) break;
  }
  if (output.pos == 0) return std::nullopt;
  sample.resize(output.pos);
  return sample;
}

// The sample of a base tensor, or nothing when its bytes cannot be read or decoded. Read
// failures are dropped: they only leave the pays-off question open. A shuffled base has no
// sample: the start of its bytes holds the first byte of every element, not the first elements.
std::optional<Bytes> sample_base(const TensorEntry& base_entry, const BaseCache& base) {
  if (base_entry.shuffled) return std::nullopt;
  const std::uint64_t length = std::min(base_entry.compressed_size, kSamplePrefixBytes);
  Result<Bytes> prefix = fail(TarnwickError::not_found(base_entry.name));
  if (base.pack_key) {
    prefix = base.storage->get_range(*base.pack_key, base_entry.offset, length);
  } else if (base_entry.filename) {
    prefix = base.storage->get_range(*base_entry.filename, 0, length);
  }
  if (!prefix) return std::nullopt;
  return decode_sample(*prefix, base.compression);
}

// The whole base tensor's raw bytes, decoded and checked as a load decodes them, or nothing when
// the base cannot give them (gone, cut short, damaged): the tensor is then stored in full, which
// is always right, rather than as a delta that could never be decoded.
std::optional<Bytes> load_base_tensor(const TensorEntry& base_entry, const BaseCache& base) {
  const OwnedPack pack = base.pack_key ? OwnedPack::by_key(*base.pack_key) : OwnedPack::none();
  const DecodeContext context{.storage = base.storage.get(), .compression = base.compression, .pack = &pack};
  Result<Bytes> raw = load_tensor_raw(base_entry, context);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

// A base tensor's raw bytes, borrowed from the retained tensors or read for this tensor alone:
// the same owned-or-borrowed holder as stored bytes.
using BaseBytes = StoredBytes;

struct DeltaRequest {
  const std::string& name;
  ByteView raw;
  std::size_t element_size;
  const TensorEntry& base_entry;
  const BaseCache& base;
  const EncodeParams& params;
  const StoredPieceSink* direct;  // set: the stored bytes are streamed there
};

// Stored bytes that went to a direct sink as they were made.
struct StreamedBytes {
  std::uint64_t size = 0;
  std::string hash;
};

// Compresses the raw bytes `source` gives, a frame at a time, into `direct`, hashing the stored
// bytes on their way.
Result<StreamedBytes> stream_stored(std::size_t raw_size, const RawPieceSource& source,
                                    const CompressionAlgo& compression, const StoredPieceSink& direct) {
  Hasher hasher;
  TW_ASSIGN_OR_RETURN(const std::uint64_t size, compress_to(raw_size, source, compression, [&](ByteView piece) {
                        hasher.update(piece);
                        return direct(piece);
                      }));
  return StreamedBytes{size, hasher.hex()};
}

// The frames of shuffle_into(a XOR b) (plain shuffle_into(a) when b is empty), each made on its
// own into the compressor's frame buffer.
RawPieceSource shuffled_pieces(ByteView a, ByteView b, std::size_t n) {
  return [a, b, n](std::size_t offset, std::size_t size, Bytes& buffer) -> ByteView {
    const MutableByteView piece = MutableByteView(buffer).first(size);
    shuffled_range_into(a, b, n, offset, piece);
    return piece;
  };
}

bool delta_pays_off(ByteView base_bytes, const DeltaRequest& request) {
  return profile::time(profile::PaysOffProbe, [&] {
    return pays_off(base_bytes, request.raw, request.params.compression, request.element_size,
                    request.params.delta_max_ratio);
  });
}

// The base bytes to XOR against, or nothing when the tensor is to be stored Full: the delta does
// not pay off, or the base cannot be had.
Result<std::optional<BaseBytes>> base_for_delta(const DeltaRequest& request) {
  if (request.base.retained) {
    if (auto found = request.base.retained->find(request.name); found != request.base.retained->end()) {
      if (!delta_pays_off(found->second, request)) return std::nullopt;
      return BaseBytes::borrowing(found->second);
    }
  }

  const std::optional<Bytes> sample =
      profile::time(profile::SamplePrefix, [&] { return sample_base(request.base_entry, request.base); });
  const bool settled = sample && sample->size() >= kMinSampleBytes;
  if (settled && !delta_pays_off(*sample, request)) return std::nullopt;

  std::optional<Bytes> whole =
      profile::time(profile::BaseDecompress, [&] { return load_base_tensor(request.base_entry, request.base); });
  if (!whole) return std::nullopt;
  if (!settled && !delta_pays_off(*whole, request)) return std::nullopt;
  return BaseBytes::owning(std::move(*whole));
}

struct EncodedDelta {
  Bytes stored;
  bool shuffled = false;
  std::optional<StreamedBytes> streamed;  // set: `stored` is empty, the bytes went to the direct sink
};

// XOR against the base (which is released once used) and shuffle by element size, in one pass
// into one buffer, then compress. Nothing when the bytes cannot make a delta after all.
Result<std::optional<EncodedDelta>> encode_delta(const DeltaRequest& request, BaseBytes base_bytes) {
  const ByteView raw = request.raw;
  ScratchPool local_scratch;  // used when the save brings no pool of its own
  ScratchPool& scratch = request.params.scratch ? *request.params.scratch : local_scratch;
  // Equal bytes under another hash text come from a base hashed some other way.
  if (base_bytes.view.size() != raw.size() || raw.size() < kMinDeltaBytes || buffers_equal(base_bytes.view, raw)) {
    return std::nullopt;
  }
  const bool shuffled = request.element_size > 1;
  if (request.direct) {
    // Each frame is XORed and shuffled on its own: no buffer as long as the tensor.
    TW_ASSIGN_OR_RETURN(StreamedBytes streamed, profile::time(profile::CompressDelta, [&] {
                          return stream_stored(raw.size(), shuffled_pieces(raw, base_bytes.view, request.element_size),
                                               request.params.compression, *request.direct);
                        }));
    return EncodedDelta{.shuffled = shuffled, .streamed = std::move(streamed)};
  }
  Bytes delta = scratch.acquire(raw.size());
  if (shuffled) {
    profile::time(profile::XorShuffle, [&] { xor_shuffle_into(raw, base_bytes.view, request.element_size, delta); });
  } else {
    profile::time(profile::XorDelta, [&] { xor_into(raw, base_bytes.view, delta); });
  }
  base_bytes = BaseBytes();

  EncodedDelta encoded;
  encoded.shuffled = shuffled;
  if (request.params.compression.kind == CompressionAlgo::Kind::None) {
    encoded.stored = std::move(delta);  // stored as it is: no copy
    return encoded;
  }
  auto stored = profile::time(profile::CompressDelta, [&] { return compress(delta, request.params.compression); });
  scratch.release(std::move(delta));
  if (!stored) return fail(std::move(stored).error());
  encoded.stored = std::move(*stored);
  return encoded;
}

// Steps 5 to 8 of a tensor that has a same-named base entry with other content.
Result<std::optional<EncodedDelta>> try_delta(const DeltaRequest& request) {
  const TensorEntry& base_entry = request.base_entry;
  if (base_entry.storage != TensorStorage::Full || base_entry.raw_size != request.raw.size() ||
      request.raw.size() < kMinDeltaBytes) {
    return std::nullopt;
  }
  TW_ASSIGN_OR_RETURN(std::optional<BaseBytes> base_bytes, base_for_delta(request));
  if (!base_bytes) return std::nullopt;
  return encode_delta(request, std::move(*base_bytes));
}

// The stored bytes of a Full tensor, byte-shuffled first when `may_shuffle` and a sample says it
// pays. With None compression a buffer the cast produced is handed on as it is.
Result<FullBytes> compress_full(ByteView raw, std::optional<Bytes>& converted, std::size_t element_size,
                                const CompressionAlgo& compression, bool may_shuffle, ScratchPool& scratch) {
  return profile::time(profile::CompressFull, [&]() -> Result<FullBytes> {
    if (compression.kind == CompressionAlgo::Kind::None && converted) return FullBytes{std::move(*converted), false};
    if (!may_shuffle || !shuffling_pays_off(raw, compression, element_size)) {
      TW_ASSIGN_OR_RETURN(Bytes stored, compress(raw, compression));
      return FullBytes{std::move(stored), false};
    }
    Bytes shuffled = scratch.acquire(raw.size());
    shuffle_into(raw, element_size, shuffled);
    auto stored = compress(shuffled, compression);
    scratch.release(std::move(shuffled));
    if (!stored) return fail(std::move(stored).error());
    return FullBytes{std::move(*stored), true};
  });
}

ProcessedTensor with_stored_bytes(TensorEntry entry, TensorStorage storage, Bytes stored, bool shuffled) {
  entry.storage = storage;
  entry.shuffled = shuffled;
  entry.compressed_size = stored.size();
  entry.hash_compressed = hash_hex(stored);
  return {std::move(entry), std::move(stored)};
}

ProcessedTensor with_streamed_bytes(TensorEntry entry, TensorStorage storage, StreamedBytes streamed, bool shuffled) {
  entry.storage = storage;
  entry.shuffled = shuffled;
  entry.compressed_size = streamed.size;
  entry.hash_compressed = std::move(streamed.hash);
  return {.entry = std::move(entry), .streamed = true};
}

// A Full tensor streamed to `direct`, byte-shuffled frame by frame when `may_shuffle` and a sample
// says it pays, else compressed from where its bytes are.
Result<ProcessedTensor> stream_full(TensorEntry entry, ByteView raw, const EncodeParams& params,
                                    const StoredPieceSink& direct) {
  const std::size_t n = element_size(entry.dtype);
  const bool shuffled = params.shuffle_full && shuffling_pays_off(raw, params.compression, n);
  const RawPieceSource source =
      shuffled ? shuffled_pieces(raw, {}, n) : RawPieceSource([raw](std::size_t offset, std::size_t size, Bytes&) {
        return raw.subspan(offset, size);
      });
  TW_ASSIGN_OR_RETURN(StreamedBytes streamed, profile::time(profile::CompressFull, [&] {
                        return stream_stored(raw.size(), source, params.compression, direct);
                      }));
  return with_streamed_bytes(std::move(entry), TensorStorage::Full, std::move(streamed), shuffled);
}

Result<ProcessedTensor> encode_tensor(const TensorData& tensor, const EncodeParams& params,
                                      const std::string* received_hash, const StoredPieceSink* direct) {
  static const DTypePolicy kNoCasts;
  const ByteView input = tensor.bytes();
  TW_ASSIGN_OR_RETURN(CastResult cast, cast_for_storage(tensor.name, tensor.dtype, input,
                                                        params.policy ? *params.policy : kNoCasts));
  const ByteView raw = cast.stored_bytes(input);
  if (raw.size() < params.stream_from_bytes) direct = nullptr;

  TensorEntry entry;
  entry.name = tensor.name;
  entry.shape = tensor.shape;
  entry.dtype = cast.dtype;
  entry.original_dtype = cast.original_dtype;
  entry.quant_scale = cast.quant_scale;
  entry.raw_size = raw.size();
  if (received_hash && !cast.converted) {
    entry.hash_raw = *received_hash;
  } else {
    entry.hash_raw = profile::time(profile::RawHash, [&] { return hash_hex(raw); });
  }

  if (params.base) {
    if (auto found = params.base->entries.find(tensor.name); found != params.base->entries.end()) {
      const TensorEntry& base_entry = found->second;
      if (base_entry.hash_raw == entry.hash_raw) {
        entry.storage = TensorStorage::Skipped;
        return ProcessedTensor{std::move(entry), std::nullopt};
      }
      const DeltaRequest request{tensor.name, raw, element_size(entry.dtype), base_entry, *params.base, params, direct};
      TW_ASSIGN_OR_RETURN(std::optional<EncodedDelta> delta, try_delta(request));
      if (delta && delta->streamed) {
        return with_streamed_bytes(std::move(entry), TensorStorage::DeltaXor, std::move(*delta->streamed),
                                   delta->shuffled);
      }
      if (delta) {
        return with_stored_bytes(std::move(entry), TensorStorage::DeltaXor, std::move(delta->stored), delta->shuffled);
      }
    }
  }
  if (params.compression.kind == CompressionAlgo::Kind::None && !cast.converted) {
    // The input bytes are the stored bytes: written from where they are, hashed once.
    entry.storage = TensorStorage::Full;
    entry.compressed_size = raw.size();
    entry.hash_compressed = entry.hash_raw;
    return ProcessedTensor{std::move(entry), std::nullopt, raw};
  }
  if (direct) return stream_full(std::move(entry), raw, params, *direct);
  ScratchPool local_scratch;  // used when the save brings no pool of its own
  TW_ASSIGN_OR_RETURN(FullBytes full,
                      compress_full(raw, cast.converted, element_size(entry.dtype), params.compression,
                                    params.shuffle_full, params.scratch ? *params.scratch : local_scratch));
  return with_stored_bytes(std::move(entry), TensorStorage::Full, std::move(full.stored), full.shuffled);
}

}  // namespace

Result<FullBytes> encode_full(ByteView raw, std::string_view dtype, const CompressionAlgo& compression,
                              bool may_shuffle) {
  return contained("encoding a full tensor", [&]() -> Result<FullBytes> {
    std::optional<Bytes> unconverted;
    ScratchPool scratch;
    return compress_full(raw, unconverted, element_size(dtype), compression, may_shuffle, scratch);
  });
}

namespace {

// ---- Decoding ---------------------------------------------------------------------------------

// A buffer borrowed from a scratch pool for one step of one tensor, given back when it goes.
class Borrowed {
 public:
  Borrowed(ScratchPool& pool, std::size_t size) : pool_(pool), bytes_(pool.acquire(size)) {}
  ~Borrowed() { pool_.release(std::move(bytes_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Bytes& bytes() { return bytes_; }

 private:
  ScratchPool& pool_;
  Bytes bytes_;
};

// Stored bytes longer than this cannot have come from `raw_size` raw bytes (zstd adds far less
// per frame). A longer length is a damaged entry: it is read through get_range, which sizes its
// buffer by what the object holds, so that it costs a short-read error, not a huge allocation.
std::uint64_t largest_plausible_stored_size(std::uint64_t raw_size) { return raw_size + raw_size / 64 + 4096; }

TarnwickError short_read(const TensorEntry& entry, const std::string& key, std::uint64_t got) {
  return TarnwickError::storage("Tensor " + quoted_name(entry.name) + " wanted " + std::to_string(entry.compressed_size) +
                                " bytes at offset " + std::to_string(entry.offset) + " of " + quoted_name(key) +
                                ", got " + std::to_string(got));
}

// The pack key that the entry's bytes are read from by range, if that is where they are.
const std::string* pack_key(const DecodeContext& context) { return std::get_if<std::string>(&context.pack->source); }

// Reads the entry's stored bytes from its pack straight into `into`, which is compressed_size long.
Status read_stored_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView into) {
  return contained("reading tensor " + quoted_name(entry.name), [&]() -> Status {
    const std::string& key = *pack_key(context);
    TW_ASSIGN_OR_RETURN(const std::size_t got, context.storage->read_range_into(key, entry.offset, into));
    if (got != into.size()) return fail(short_read(entry, key, got));
    return {};
  });
}

// The entry's stored bytes: read into `buffer` (a scratch buffer) from a pack key, or as
// extract_compressed gives them.
Result<StoredBytes> fetch_stored(const TensorEntry& entry, const DecodeContext& context, Bytes& buffer) {
  if (pack_key(context) && entry.compressed_size <= largest_plausible_stored_size(entry.raw_size)) {
    buffer.resize(entry.compressed_size);
    TW_RETURN_IF_ERROR(read_stored_into(entry, context, buffer));
    return StoredBytes::borrowing(buffer);
  }
  return extract_compressed(entry, *context.storage, *context.pack);
}

// An Integrity error about `entry`, in the snapshot the context names.
TarnwickError integrity_failure(std::string expected, std::string found, const TensorEntry& entry,
                                const DecodeContext& context) {
  std::string about = "tensor " + quoted_name(entry.name);
  if (context.snapshot_id) about += " of snapshot " + context.snapshot_id->to_string();
  return TarnwickError::integrity(std::move(expected), std::move(found)).with_context(about);
}

std::string byte_count(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Every decoded tensor is exactly as long as its entry says.
Status check_length(std::uint64_t length, const TensorEntry& entry, const DecodeContext& context) {
  if (length == entry.raw_size) return {};
  return fail(integrity_failure(byte_count(entry.raw_size), byte_count(length), entry, context));
}

Status check_hash(const std::string& expected, std::string found, const TensorEntry& entry,
                  const DecodeContext& context) {
  if (found == expected) return {};
  return fail(integrity_failure(expected, std::move(found), entry, context));
}

Status check_stored_hash(const TensorEntry& entry, ByteView stored, const DecodeContext& context) {
  if (!entry.hash_compressed) return {};
  return check_hash(*entry.hash_compressed, hash_hex(stored), entry, context);
}

// The entry's stored bytes as windows to read, when the tensor is large enough to be read that
// way and they are neither in memory already nor of a length that a damaged entry could give.
std::optional<StoredWindows> windows_for(const TensorEntry& entry, const DecodeContext& context) {
  if (entry.raw_size < context.windowed_from_bytes) return std::nullopt;
  if (const auto* in_memory = std::get_if<std::shared_ptr<const Bytes>>(&context.pack->source); in_memory && *in_memory) {
    return std::nullopt;
  }
  Result<StoredRange> range = stored_range(entry, *context.pack);
  if (!range || !range->length || *range->length > largest_plausible_stored_size(entry.raw_size)) return std::nullopt;
  return StoredWindows{.size = *range->length,
                       .read = [storage = context.storage, key = range->key, start = range->offset](
                                   std::uint64_t offset, MutableByteView into) {
                         return storage->read_range_into(key, start + offset, into);
                       },
                       .window_bytes = context.window_bytes};
}

// hash_hex of stored bytes read a window at a time (passed through as they are, undecoded);
// nothing when they cannot be read.
std::optional<std::string> hash_in_windows(StoredWindows windows) {
  Hasher hasher;
  windows.hasher = &hasher;
  const Result<std::size_t> read = decompress_windows_to(windows, CompressionAlgo::none(), windows.size,
                                                         [](std::size_t, ByteView) {}, PieceOrder::InOrder);
  if (!read) return std::nullopt;
  return hasher.hex();
}

// What a failed decode of `entry` reports: the stored hash's Integrity error when its stored bytes,
// read again, no longer match hash_compressed (damage where they are kept is the cause to name),
// else the failure as it is. A Storage error stands: bytes that cannot be read cannot be hashed.
Status blame_stored_bytes(Status failure, const TensorEntry& entry, const DecodeContext& context,
                          ScratchPool& scratch) {
  if (failure || !entry.hash_compressed || failure.error().kind() == ErrorKind::Storage) return failure;
  std::optional<std::string> found;
  if (std::optional<StoredWindows> windows = windows_for(entry, context)) {
    found = hash_in_windows(std::move(*windows));
  } else {
    Borrowed buffer(scratch, 0);
    if (Result<StoredBytes> stored = fetch_stored(entry, context, buffer.bytes())) found = hash_hex(stored->view);
  }
  if (found) TW_RETURN_IF_ERROR(check_hash(*entry.hash_compressed, std::move(*found), entry, context));
  return failure;
}

// A decode of `entry` checked against its raw hash, which `raw_hash` gives once the decode has
// succeeded; a failure of either is blamed on the stored bytes where they no longer match.
template <class RawHash>
Status check_raw_hash(Status decoded, const RawHash& raw_hash, const TensorEntry& entry, const DecodeContext& context,
                      ScratchPool& scratch) {
  if (decoded) decoded = check_hash(entry.hash_raw, raw_hash(), entry, context);
  return blame_stored_bytes(std::move(decoded), entry, context, scratch);
}

// Decodes the entry's stored bytes, read in `windows`, with `decode`, which returns the number of
// bytes decoded. With `check_stored`, hash_compressed is checked as the windows are read: a
// decoding failure of stored bytes that do not match it is that Integrity error, not the decoder's.
template <class Decode>
Status decode_in_windows(const TensorEntry& entry, const DecodeContext& context, StoredWindows windows,
                         bool check_stored, ScratchPool& scratch, const Decode& decode) {
  std::optional<Hasher> stored_hash;
  const bool check = check_stored && entry.hash_compressed;
  if (check) windows.hasher = &stored_hash.emplace();
  Result<std::size_t> produced = decode(windows);
  if (!produced) {
    Status failure = fail(std::move(produced).error());
    return check ? blame_stored_bytes(std::move(failure), entry, context, scratch) : failure;
  }
  if (check) TW_RETURN_IF_ERROR(check_hash(*entry.hash_compressed, stored_hash->hex(), entry, context));
  return check_length(*produced, entry, context);
}

// Decodes the entry's stored bytes, which must come to exactly raw_size bytes, and passes them to
// `consume` piece by piece: in order for stored bytes held whole, in the order asked for when a
// large tensor's are read in windows. Checks hash_compressed when `check_stored`.
Status decode_stored_to(const TensorEntry& entry, const DecodeContext& context, ScratchPool& scratch,
                        bool check_stored, const DecodedPieceSink& consume, PieceOrder order) {
  if (std::optional<StoredWindows> windows = windows_for(entry, context)) {
    return decode_in_windows(entry, context, std::move(*windows), check_stored, scratch, [&](const StoredWindows& stored) {
      return decompress_windows_to(stored, context.compression, entry.raw_size, consume, order);
    });
  }
  Borrowed buffer(scratch, 0);
  TW_ASSIGN_OR_RETURN(StoredBytes stored, fetch_stored(entry, context, buffer.bytes()));
  if (check_stored) TW_RETURN_IF_ERROR(check_stored_hash(entry, stored.view, context));
  TW_ASSIGN_OR_RETURN(const std::size_t produced, decompress_to(stored.view, context.compression, entry.raw_size, consume));
  return check_length(produced, entry, context);
}

// Decompresses the entry's stored bytes into `out` (raw_size long), which they must fill; with a
// hasher, hashes the decoded bytes as they are decoded.
Status decompress_entry_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                             ScratchPool& scratch, bool check_stored, Hasher* hasher) {
  if (std::optional<StoredWindows> windows = windows_for(entry, context)) {
    return decode_in_windows(entry, context, std::move(*windows), check_stored, scratch, [&](const StoredWindows& stored) {
      return decompress_windows_into(stored, context.compression, out, hasher);
    });
  }
  Borrowed buffer(scratch, 0);
  TW_ASSIGN_OR_RETURN(StoredBytes stored, fetch_stored(entry, context, buffer.bytes()));
  if (check_stored) TW_RETURN_IF_ERROR(check_stored_hash(entry, stored.view, context));
  TW_ASSIGN_OR_RETURN(const std::size_t produced, decompress_into(stored.view, context.compression, out, hasher));
  return check_length(produced, entry, context);
}

// A shuffled entry's stored bytes decoded and unshuffled into `out`: a large tensor's frame by
// frame straight into place, any other's through a buffer beside `out`.
Status unshuffle_stored_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                             ScratchPool& scratch, bool check_stored) {
  const std::size_t n = element_size(entry.dtype);
  if (windows_for(entry, context)) {
    return decode_stored_to(entry, context, scratch, check_stored,
                            [&](std::size_t offset, ByteView piece) { unshuffle_range_into(piece, n, offset, out); },
                            PieceOrder::AnyOrder);
  }
  Borrowed shuffled(scratch, out.size());
  TW_RETURN_IF_ERROR(decompress_entry_into(entry, context, shuffled.bytes(), scratch, check_stored, nullptr));
  unshuffle_into(shuffled.bytes(), n, out);
  return {};
}

Status decode_raw_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                       ScratchPool& scratch);

// The base entry that holds `entry`'s name, with the context it decodes in (whose errors name
// the base snapshot). It must hold `size` raw bytes: a Skipped entry's base of another length is
// an Integrity error, a delta's base of another length a Delta error.
struct ResolvedBase {
  BaseLookup lookup;
  const DecodeContext& from;  // the context of the entry that needs the base
  Uuid base_id;

  // Points into this value: valid while it lives where it is.
  DecodeContext context() const {
    return DecodeContext{.storage = from.storage,
                         .compression = lookup.compression,
                         .pack = &lookup.pack,
                         .snapshot_id = base_id,
                         .windowed_from_bytes = from.windowed_from_bytes,
                         .window_bytes = from.window_bytes};
  }
};
Result<ResolvedBase> resolve_base(const TensorEntry& entry, const DecodeContext& context, std::size_t size) {
  if (context.resolver == nullptr) {
    return fail(TarnwickError::delta("Tensor " + quoted_name(entry.name) + " needs base snapshot " +
                                     context.base_id->to_string() + " but no base resolver was given"));
  }
  TW_ASSIGN_OR_RETURN(BaseLookup lookup, resolve_base_entry(*context.base_id, entry.name, *context.resolver));
  if (lookup.entry.raw_size != size) {
    if (entry.storage == TensorStorage::Skipped) {
      return fail(integrity_failure(byte_count(entry.raw_size), byte_count(lookup.entry.raw_size), entry, context));
    }
    return fail(TarnwickError::delta("base length " + std::to_string(lookup.entry.raw_size) + " != delta length " +
                                     std::to_string(size)));
  }
  return ResolvedBase{std::move(lookup), context, *context.base_id};
}

// The raw bytes of the base tensor that holds `entry`'s name into `out`, which must be as long as
// they are.
Status decode_base_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                        ScratchPool& scratch) {
  TW_ASSIGN_OR_RETURN(const ResolvedBase base, resolve_base(entry, context, out.size()));
  return decode_raw_into(base.lookup.entry, base.context(), out, scratch);
}

// A Full entry's stored form into `out`, checked against hash_raw where it has the form hash_hex
// writes, else against hash_compressed. The raw hash covers every stored byte, so with it the
// stored bytes are hashed only to name the cause when the decode or the raw check fails. With
// None compression the stored bytes are the raw bytes: read straight into `out` and hashed once
// for both checks. Compressed bytes are hashed as they decode.
Status decode_full_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                        ScratchPool& scratch) {
  const bool check_raw = is_hash_hex(entry.hash_raw);
  if (entry.shuffled) {
    // Byte-shuffled before compression (format 3): unshuffled into `out` (a large tensor piece by
    // piece, any other through a buffer beside it) and hashed there, since the raw hash is of the
    // tensor's own bytes.
    Status decoded = unshuffle_stored_into(entry, context, out, scratch, !check_raw);
    if (!check_raw) return decoded;
    return check_raw_hash(std::move(decoded), [&] { return hash_hex(out); }, entry, context, scratch);
  }
  if (context.compression.kind == CompressionAlgo::Kind::None && pack_key(context) &&
      entry.compressed_size == out.size()) {
    TW_RETURN_IF_ERROR(read_stored_into(entry, context, out));
    if (!entry.hash_compressed && !check_raw) return {};
    const std::string found = hash_hex(out);
    if (entry.hash_compressed) TW_RETURN_IF_ERROR(check_hash(*entry.hash_compressed, found, entry, context));
    if (check_raw) TW_RETURN_IF_ERROR(check_hash(entry.hash_raw, found, entry, context));
    return {};
  }
  if (!check_raw) return decompress_entry_into(entry, context, out, scratch, true, nullptr);
  Hasher hasher;
  Status decoded = decompress_entry_into(entry, context, out, scratch, false, &hasher);
  return check_raw_hash(std::move(decoded), [&] { return hasher.hex(); }, entry, context, scratch);
}

// XORs the base tensor's raw bytes into `out` (which holds the unshuffled delta) and feeds the
// result to `result` in order. A Full base stored unshuffled is decoded a frame at a time beside
// the XOR, each frame hashed for the base's own checks and XORed while it is in cache, so no
// base-sized buffer is needed; any other base is decoded whole into a scratch buffer first.
Status xor_base_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out, ScratchPool& scratch,
                     Hasher& result) {
  TW_ASSIGN_OR_RETURN(const ResolvedBase base, resolve_base(entry, context, out.size()));
  const TensorEntry& base_entry = base.lookup.entry;
  const DecodeContext base_context = base.context();
  if (base_entry.storage != TensorStorage::Full || base_entry.shuffled) {
    Borrowed whole(scratch, out.size());
    TW_RETURN_IF_ERROR(decode_raw_into(base_entry, base_context, whole.bytes(), scratch));
    xor_in_place(out, whole.bytes());
    result.update(out);
    return {};
  }
  // As for a Full entry decoded on its own: the base's raw hash, where it has one, is its check.
  std::optional<Hasher> base_hash;
  if (is_hash_hex(base_entry.hash_raw)) base_hash.emplace();
  Status decoded = decode_stored_to(base_entry, base_context, scratch, !base_hash,
                                    [&](std::size_t offset, ByteView piece) {
                                      if (base_hash) base_hash->update(piece);
                                      const MutableByteView target = out.subspan(offset, piece.size());
                                      xor_in_place(target, piece);
                                      result.update(target);
                                    },
                                    PieceOrder::InOrder);
  if (!base_hash) return decoded;
  return check_raw_hash(std::move(decoded), [&] { return base_hash->hex(); }, base_entry, base_context, scratch);
}

// Base XOR unshuffled delta, checked against hash_raw. The delta is decompressed into `out`
// (through a scratch buffer when it was shuffled, which goes before the base is read) and the
// base XORed into it, the result hashed as it is made.
Status decode_delta_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                         ScratchPool& scratch) {
  if (!context.base_id) {
    return fail(TarnwickError::delta("Delta tensor " + quoted_name(entry.name) + " has no base snapshot"));
  }
  if (entry.shuffled) {
    TW_RETURN_IF_ERROR(unshuffle_stored_into(entry, context, out, scratch, false));
  } else {
    TW_RETURN_IF_ERROR(decompress_entry_into(entry, context, out, scratch, false, nullptr));
  }
  Hasher result;
  TW_RETURN_IF_ERROR(xor_base_into(entry, context, out, scratch, result));
  return check_hash(entry.hash_raw, result.hex(), entry, context);
}

Status decode_raw_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out,
                       ScratchPool& scratch) {
  switch (entry.storage) {
    case TensorStorage::Full:
      return decode_full_into(entry, context, out, scratch);
    case TensorStorage::DeltaXor:
      return decode_delta_into(entry, context, out, scratch);
    case TensorStorage::Skipped:
      if (!context.base_id) {
        return fail(TarnwickError::delta("Tensor " + quoted_name(entry.name) + " is skipped but snapshot has no base"));
      }
      return decode_base_into(entry, context, out, scratch);
    case TensorStorage::Alias:
      break;
  }
  return fail(TarnwickError::not_found("Tensor " + quoted_name(entry.name) + " is an alias of " +
                                       quoted_name(entry.alias_of.value_or("?")) +
                                       " and must be resolved after the snapshot's other tensors"));
}

bool needs_restore(const TensorEntry& entry) {
  return entry.original_dtype && *entry.original_dtype != entry.dtype;
}

Result<std::size_t> buffer_size(std::uint64_t size) {
  if (size > Bytes().max_size()) return fail(TarnwickError::compression("out of memory"));
  return static_cast<std::size_t>(size);
}

// The decoded bytes of `entry` into `out`: raw bytes go there directly; a narrowed tensor is
// decoded into a scratch buffer of its stored form and widened into `out`.
Status decode_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out, bool restore) {
  ScratchPool local_scratch;  // used when the load brings no pool of its own
  ScratchPool& scratch = context.scratch ? *context.scratch : local_scratch;
  if (!restore || !needs_restore(entry)) {
    if (out.size() != entry.raw_size) programming_error("a tensor's destination must be its loaded size");
    return decode_raw_into(entry, context, out, scratch);
  }
  TW_ASSIGN_OR_RETURN(const std::size_t raw_size, buffer_size(entry.raw_size));
  Borrowed raw(scratch, raw_size);
  TW_RETURN_IF_ERROR(decode_raw_into(entry, context, raw.bytes(), scratch));
  return restore_into(raw.bytes(), entry.dtype, entry.original_dtype, entry.quant_scale, out);
}

// A decoding failure that does not say which tensor it hit (the decompressor's own errors) names
// the tensor and, when the context gives it, the snapshot, as the integrity checks do.
template <class T>
T naming_the_tensor(const TensorEntry& entry, const DecodeContext& context, T decoded) {
  if (decoded || decoded.error().kind() != ErrorKind::Compression || !decoded.error().context().empty() ||
      decoded.error().text().find(quoted_name(entry.name)) != std::string::npos) {
    return decoded;
  }
  std::string about = "tensor " + quoted_name(entry.name);
  if (context.snapshot_id) about += " of snapshot " + context.snapshot_id->to_string();
  return fail(std::move(decoded).error().with_context(about));
}

// A buffer of `size` bytes that `decode_into` fills.
Result<Bytes> decoded(const TensorEntry& entry, const DecodeContext& context, std::uint64_t size, bool restore) {
  TW_ASSIGN_OR_RETURN(const std::size_t length, buffer_size(size));
  TW_ASSIGN_OR_RETURN(Bytes out, allocate_bytes(length));
  TW_RETURN_IF_ERROR(decode_into(entry, context, out, restore));
  return out;
}

// Encodes a list of tensors as an ordered stream: tasks start in input order, at most one per
// worker, and only while the window allows; each result goes to the sink as soon as it and every
// tensor before it are done. Nothing here waits for another task (a task that cannot hand its
// result on leaves it for whichever task completes the run before it), so a worker is never
// held up inside the pool and can always help with the work of the tensor being waited for.
class OrderedEncoder {
 public:
  OrderedEncoder(std::span<const TensorData* const> tensors, const EncodeParams& params,
                 std::span<const std::string> received_hashes, const EncodedSink* sink, const StoredPieceSink* direct)
      : tensors_(tensors),
        params_(params),
        received_hashes_(received_hashes),
        sink_(sink),
        direct_(sink ? direct : nullptr),
        window_bytes_(sink ? params.window_bytes : std::numeric_limits<std::size_t>::max()),
        max_running_(static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()))),
        results_(tensors.size()),
        done_(tensors.size(), 0) {
    // Taken now: the sink may take a delivered tensor's buffer over.
    raw_sizes_.reserve(tensors.size());
    for (const TensorData* tensor : tensors) raw_sizes_.push_back(tensor->bytes().size());
  }

  Result<std::vector<ProcessedTensor>> run() {
    {
      std::lock_guard lock(mutex_);
      start_ready();
    }
    group_.wait();
    hand_off_.receive();
    if (first_error_) return fail(std::move(*first_error_));
    std::vector<ProcessedTensor> ordered;
    ordered.reserve(results_.size());
    for (auto& result : results_) ordered.push_back(std::move(*result));
    return ordered;
  }

 private:
  // Starts the next tensors while a worker is free and the window has room. Holds mutex_.
  void start_ready() {
    while (!first_error_ && next_start_ < tensors_.size() && running_ < max_running_ &&
           (next_start_ == next_delivery_ || window_used_ + raw_sizes_[next_start_] <= window_bytes_)) {
      const std::size_t index = next_start_++;
      // Every tensor before this one has gone to the sink: its stored bytes may go straight on.
      const StoredPieceSink* direct = index == next_delivery_ ? direct_ : nullptr;
      window_used_ += raw_sizes_[index];
      ++running_;
      hand_off_.publish();
      group_.run([this, index, direct] { encode(index, direct); });
    }
  }

  void encode(std::size_t index, const StoredPieceSink* direct) {
    hand_off_.receive();
    std::optional<Result<ProcessedTensor>> result;
    if (!stopped_.load(std::memory_order_relaxed)) {
      const std::string* known = received_hashes_.empty() ? nullptr : &received_hashes_[index];
      result = process_tensor(*tensors_[index], params_, known, direct);
    }
    std::unique_lock lock(mutex_);
    --running_;
    done_[index] = 1;
    if (result && *result) {
      results_[index] = std::move(**result);
    } else if (result) {
      record(std::move(*result).error());
    }
    deliver(lock);
    start_ready();
    hand_off_.publish();
  }

  // Hands every result that is next in order to the sink, unless another task is doing so.
  void deliver(std::unique_lock<std::mutex>& lock) {
    if (delivering_) return;
    delivering_ = true;
    while (!first_error_ && next_delivery_ < tensors_.size() && done_[next_delivery_]) {
      const std::size_t index = next_delivery_;
      if (sink_) {
        ProcessedTensor& result = *results_[index];
        lock.unlock();
        Status status = (*sink_)(index, result);
        result.stored.reset();
        result.stored_input.reset();
        lock.lock();
        if (!status) record(std::move(status).error());
      }
      ++next_delivery_;
      window_used_ -= raw_sizes_[index];
      start_ready();
    }
    delivering_ = false;
  }

  void record(TarnwickError error) {
    if (!first_error_) first_error_ = std::move(error);
    stopped_.store(true, std::memory_order_relaxed);
  }

  const std::span<const TensorData* const> tensors_;
  const EncodeParams& params_;
  const std::span<const std::string> received_hashes_;
  const EncodedSink* const sink_;
  const StoredPieceSink* const direct_;
  const std::size_t window_bytes_;
  const std::size_t max_running_;
  std::vector<std::size_t> raw_sizes_;
  oneapi::tbb::task_group group_;
  HandOff hand_off_;
  std::mutex mutex_;
  std::vector<std::optional<ProcessedTensor>> results_;
  std::vector<char> done_;
  std::size_t next_start_ = 0;
  std::size_t next_delivery_ = 0;
  std::size_t running_ = 0;
  std::size_t window_used_ = 0;
  bool delivering_ = false;
  std::optional<TarnwickError> first_error_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Bytes ScratchPool::acquire(std::size_t size) {
  Bytes buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  buffer.clear();  // growing an empty buffer copies nothing
  buffer.resize(size);
  return buffer;
}

void ScratchPool::release(Bytes buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

std::vector<std::string> dedup_plan(std::span<const TensorData> tensors) {
  std::vector<std::string> hashes(tensors.size());
  parallel_for(tensors.size(), [&](std::size_t i) { hashes[i] = hash_hex(tensors[i].bytes()); });
  return hashes;
}

Result<ProcessedTensor> process_tensor(const TensorData& tensor, const EncodeParams& params,
                                       const std::string* received_hash, const StoredPieceSink* direct) {
  return contained("encoding tensor " + quoted_name(tensor.name),
                   [&] { return encode_tensor(tensor, params, received_hash, direct); });
}

Result<std::vector<ProcessedTensor>> process_tensors_parallel(std::span<const TensorData* const> tensors,
                                                              const EncodeParams& params,
                                                              std::span<const std::string> received_hashes,
                                                              const EncodedSink* sink, const StoredPieceSink* direct) {
  return contained("encoding tensors", [&]() -> Result<std::vector<ProcessedTensor>> {
    // The encoder's tasks belong in the private pool, whoever calls.
    return run_in_pool([&] {
      OrderedEncoder encoder(tensors, params, received_hashes, sink, direct);
      return encoder.run();
    });
  });
}

TensorEntry alias_entry(const TensorData& alias, const TensorEntry& target) {
  TensorEntry entry;
  entry.name = alias.name;
  entry.shape = alias.shape;
  entry.dtype = target.dtype;
  entry.original_dtype = target.original_dtype;
  entry.quant_scale = target.quant_scale;
  entry.storage = TensorStorage::Alias;
  entry.alias_of = target.name;
  entry.raw_size = target.raw_size;
  entry.hash_raw = target.hash_raw;
  return entry;
}

Result<StoredRange> stored_range(const TensorEntry& entry, const OwnedPack& pack) {
  if (const auto* key = std::get_if<std::string>(&pack.source)) {
    return StoredRange{.key = *key, .offset = entry.offset, .length = entry.compressed_size};
  }
  if (!entry.filename) return fail(TarnwickError::not_found("No filename for tensor " + quoted_name(entry.name)));
  std::optional<std::uint64_t> length;
  if (entry.compressed_size != 0) length = entry.compressed_size;
  return StoredRange{.key = *entry.filename, .offset = 0, .length = length};
}

Result<StoredBytes> extract_compressed(const TensorEntry& entry, const StorageBackend& storage, const OwnedPack& pack) {
  return contained("reading tensor " + quoted_name(entry.name), [&]() -> Result<StoredBytes> {
    if (const auto* in_memory = std::get_if<std::shared_ptr<const Bytes>>(&pack.source); in_memory && *in_memory) {
      const ByteView bytes = **in_memory;
      const std::uint64_t offset = entry.offset;
      const std::uint64_t length = entry.compressed_size;
      // Written so that a damaged offset or length cannot overflow past the check.
      if (offset <= bytes.size() && length <= bytes.size() - offset) {
        return StoredBytes::borrowing(bytes.subspan(offset, length));
      }
    }
    TW_ASSIGN_OR_RETURN(const StoredRange range, stored_range(entry, pack));
    if (!range.length) {
      TW_ASSIGN_OR_RETURN(Bytes bytes, storage.get(range.key));
      return StoredBytes::owning(std::move(bytes));
    }
    TW_ASSIGN_OR_RETURN(Bytes bytes, storage.get_range(range.key, range.offset, *range.length));
    // A pack's range must be whole; a tensor's own object may be shorter (the decoder then fails
    // on its length or hash), and what follows its stored bytes (padding) is not read.
    if (std::holds_alternative<std::string>(pack.source) && bytes.size() != *range.length) {
      return fail(short_read(entry, range.key, bytes.size()));
    }
    return StoredBytes::owning(std::move(bytes));
  });
}

Result<Bytes> load_tensor_raw(const TensorEntry& entry, const DecodeContext& context) {
  return naming_the_tensor(entry, context, contained("decoding tensor " + quoted_name(entry.name), [&] {
                             return decoded(entry, context, entry.raw_size, false);
                           }));
}

Result<std::uint64_t> loaded_size(const TensorEntry& entry) {
  return restored_size(entry.raw_size, entry.dtype, entry.original_dtype, entry.quant_scale);
}

Result<Bytes> load_tensor(const TensorEntry& entry, const DecodeContext& context) {
  return naming_the_tensor(entry, context, contained("decoding tensor " + quoted_name(entry.name), [&]() -> Result<Bytes> {
                             TW_ASSIGN_OR_RETURN(const std::uint64_t size, loaded_size(entry));
                             return decoded(entry, context, size, true);
                           }));
}

Status load_tensor_into(const TensorEntry& entry, const DecodeContext& context, MutableByteView out) {
  return naming_the_tensor(entry, context, contained("decoding tensor " + quoted_name(entry.name), [&] {
                             return decode_into(entry, context, out, true);
                           }));
}

TarnwickError missing_alias_target(const TensorEntry& alias) {
  if (!alias.alias_of) return TarnwickError::not_found("Alias " + quoted_name(alias.name) + " has no target");
  return TarnwickError::not_found("Alias " + quoted_name(alias.name) + " points at " + quoted_name(*alias.alias_of) +
                                  ", which is not in this snapshot");
}

Status check_alias(const TensorEntry& alias, const TensorEntry& target, const Uuid& snapshot_id) {
  const std::string about = "tensor " + quoted_name(alias.name) + " of snapshot " + snapshot_id.to_string();
  if (alias.raw_size != target.raw_size) {
    return fail(TarnwickError::integrity(byte_count(alias.raw_size), byte_count(target.raw_size)).with_context(about));
  }
  if (is_hash_hex(alias.hash_raw) && alias.hash_raw != target.hash_raw) {
    return fail(TarnwickError::integrity(alias.hash_raw, target.hash_raw).with_context(about));
  }
  return {};
}

Result<BaseLookup> resolve_base_entry(const Uuid& base_id, std::string_view name, const BaseResolver& resolver) {
  return contained("resolving base tensor " + quoted_name(name), [&]() -> Result<BaseLookup> {
    std::string current(name);
    for (int lookup = 0; lookup < kMaxBaseLookups; ++lookup) {
      TW_ASSIGN_OR_RETURN(BaseLookup found, resolver(base_id, current));
      if (found.entry.storage != TensorStorage::Alias) return found;
      if (!found.entry.alias_of) {
        return fail(TarnwickError::not_found("Alias " + quoted_name(current) + " in the base has no target"));
      }
      current = *found.entry.alias_of;
    }
    return fail(TarnwickError::delta("Alias chain starting at " + quoted_name(name) + " in base snapshot " +
                                     base_id.to_string() + " does not end"));
  });
}

}  // namespace tarnwick
