/*
 * Builds and reads rank packs. assemble_pack checks each tensor's bytes against its entry, gives
 * data offsets in entry order after the 32-byte header, totals the rank entry, serializes the
 * descriptor and then encodes a header that points at that descriptor. read_pack_descriptor works
 * the other way: it decodes the header, fetches only the byte range the header names, parses it
 * and can check the snapshot id. Header fields go through the little-endian helpers, so their byte
 * order is fixed by shifts rather than by the host.
 */
#include "formats/pack.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace tarnwick {
namespace {

// Writes the low `width` bytes of `value`, least significant first; for example, width 4 and value
// 0x0102 give the bytes 02 01 00 00.
void store_le(std::byte* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

// Reverses store_le for the same width; the callers here pass only 4 or 8, which keeps every shift
// below 64 bits.
std::uint64_t load_le(const std::byte* in, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// Checks run before any offset is given. A tensor must not be both stored and streamed. It has
// bytes exactly when its storage is Full or DeltaXor. Its compressed_size must equal its byte
// count.
Status check_stored_bytes(const std::string& pack_key, const PackTensor& tensor) {
  const TensorEntry& entry = tensor.entry;
  const auto problem = [&](const std::string& what) {
    return fail(TarnwickError::serialization("cannot assemble " + pack_key + ": tensor `" + entry.name + "` " + what));
  };
  // The optionals are tested for presence, so an empty stored view or a streamed size of 0 still
  // counts as having bytes.
  if (tensor.stored && tensor.streamed_size) return problem("has stored bytes and was streamed as well");
  const bool has_bytes = tensor.stored || tensor.streamed_size;
  if (has_stored_bytes(entry.storage) != has_bytes) {
    return problem(std::string("is `") + std::string(tensor_storage_name(entry.storage)) +
                   (has_bytes ? "` but has stored bytes" : "` but has no stored bytes"));
  }
  // With neither present the size is 0, so a Skipped or Alias entry passes only with
  // compressed_size 0.
  const std::uint64_t stored_size = tensor.stored ? tensor.stored->size() : tensor.streamed_size.value_or(0);
  if (entry.compressed_size != stored_size) {
    return problem("records compressed_size " + std::to_string(entry.compressed_size) + " but has " +
                   std::to_string(stored_size) + " stored bytes");
  }
  return {};
}

TarnwickError truncated(std::string_view pack_key) {
  return TarnwickError::storage(std::string(pack_key) + " is truncated: the rank that wrote it did not finish");
}

// Reads exactly `length` bytes at `offset` in bounded pieces, so that a damaged length field
// never makes a backend or this reader allocate more than what is really there; fails as
// truncated when the object ends first.
Result<Bytes> read_descriptor_bytes(std::string_view pack_key, const ReadRange& read_range, std::uint64_t offset,
                                    std::uint64_t length) {
  // A range whose end would wrap past 2^64 cannot exist in any object, so it is reported as
  // truncated before any read.
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) return fail(truncated(pack_key));
  Bytes text;
  std::uint64_t done = 0;
  while (done < length) {
    // Each request is capped at kDescriptorReadPieceSize; a 40 MiB descriptor is fetched as 16, 16
    // and 8 MiB pieces.
    const std::uint64_t want = std::min(length - done, kDescriptorReadPieceSize);
    TW_ASSIGN_OR_RETURN(Bytes piece, read_range(offset + done, want));
    // A short piece means the object ended early, and this is caught before the buffer grows
    // further.
    if (piece.size() < want) return fail(truncated(pack_key));
    // A descriptor that fits in one piece is returned as read, without a copy; resize trims it to
    // `want`.
    if (done == 0 && want == length) {
      piece.resize(want);
      return piece;
    }
    try {
      // Only the first `want` bytes of a piece are kept, and an allocation failure becomes a
      // Storage error rather than an exception.
      text.insert(text.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(want));
    } catch (const std::bad_alloc&) {
      return fail(TarnwickError::storage("out of memory reading the descriptor of " + std::string(pack_key)));
    }
    done += want;
  }
  return text;
}

}  // namespace

// Bytes 12 to 15 are the reserved word, written as 0. The offset the caller passes is where the
// data region ends and the descriptor starts.
PackHeaderBytes encode_pack_header(const PackHeader& header) {
  PackHeaderBytes bytes{};
  std::memcpy(bytes.data(), kPackMagic.data(), kPackMagic.size());
  store_le(bytes.data() + 8, kPackVersion, 4);
  store_le(bytes.data() + 12, 0, 4);
  store_le(bytes.data() + 16, header.descriptor_offset, 8);
  store_le(bytes.data() + 24, header.descriptor_length, 8);
  return bytes;
}

// Only size, magic and version are checked; offset and length come back as stored and are bounded
// later by read_descriptor_bytes.
std::optional<PackHeader> decode_pack_header(ByteView bytes) {
  if (bytes.size() < kPackHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kPackMagic.data(), kPackMagic.size()) != 0) return std::nullopt;
  if (load_le(bytes.data() + 8, 4) != kPackVersion) return std::nullopt;
  return PackHeader{load_le(bytes.data() + 16, 8), load_le(bytes.data() + 24, 8)};
}

bool is_pack_key(std::string_view key) { return key.ends_with(".pack"); }

// Slice order must follow the offsets assemble_pack gave: header, then stored views in entry
// order, then the descriptor.
std::vector<ByteView> AssembledPack::parts() const {
  std::vector<ByteView> slices;
  slices.reserve(stored.size() + 2);
  slices.emplace_back(header);
  slices.insert(slices.end(), stored.begin(), stored.end());
  slices.push_back(as_bytes(descriptor_text));
  return slices;
}

Result<AssembledPack> assemble_pack(const Snapshot& snapshot, std::uint32_t world_size, std::uint32_t rank,
                                    std::string pack_key, std::vector<PackTensor> tensors,
                                    std::uint32_t format_version) {
  AssembledPack pack;
  RankEntry& entry = pack.descriptor.rank;
  entry.rank = rank;
  entry.tensors.reserve(tensors.size());
  pack.stored.reserve(tensors.size());
  // For example, tensors with 10 and 0 stored bytes get offsets 32 and 42, and the descriptor then
  // starts at 42.
  std::uint64_t position = kPackHeaderSize;
  for (PackTensor& tensor : tensors) {
    TW_RETURN_IF_ERROR(check_stored_bytes(pack_key, tensor));
    TensorEntry& placed = entry.tensors.emplace_back(std::move(tensor.entry));
    // Any offset the incoming entry carried is discarded; only entries with bytes get a position.
    placed.offset = 0;
    if (tensor.stored || tensor.streamed_size) {
      placed.offset = position;
      position += placed.compressed_size;
      // A streamed tensor moves the position on without adding a view, because its bytes are
      // already in the pack.
      if (tensor.stored) pack.stored.push_back(*tensor.stored);
    }
    entry.total_compressed += placed.compressed_size;
    entry.total_raw += placed.raw_size;
    // Every storage kind lands in exactly one count, so full, delta and skipped counts add up to
    // the number of tensors.
    switch (placed.storage) {
      case TensorStorage::Full: ++entry.full_count; break;
      case TensorStorage::DeltaXor: ++entry.delta_count; break;
      case TensorStorage::Skipped:
      case TensorStorage::Alias: ++entry.skipped_count; break;
    }
  }
  entry.pack_file = std::move(pack_key);

  pack.descriptor.snapshot_id = snapshot.id;
  pack.descriptor.step = snapshot.step;
  pack.descriptor.created_at = snapshot.created_at;
  pack.descriptor.base_snapshot_id = snapshot.base_snapshot_id;
  pack.descriptor.metadata = snapshot.metadata;
  pack.descriptor.compression = snapshot.compression;
  pack.descriptor.world_size = world_size;
  pack.descriptor.format_version = format_version;
  // The descriptor is serialized before the header because the header records its length;
  // `position` is now the descriptor offset.
  TW_ASSIGN_OR_RETURN(pack.descriptor_text, write_pack_descriptor(pack.descriptor));
  pack.header = encode_pack_header({position, pack.descriptor_text.size()});
  return pack;
}

Result<PackDescriptor> read_pack_descriptor(std::string_view pack_key, const ReadRange& read_range,
                                            std::optional<Uuid> expected_snapshot) {
  // A pack shorter than 32 bytes gives a short read, which decode rejects and which is reported as
  // having no header.
  TW_ASSIGN_OR_RETURN(const Bytes header_bytes, read_range(0, kPackHeaderSize));
  const std::optional<PackHeader> header = decode_pack_header(header_bytes);
  if (!header) return fail(TarnwickError::storage(std::string(pack_key) + " has no pack header"));

  TW_ASSIGN_OR_RETURN(
      const Bytes text,
      read_descriptor_bytes(pack_key, read_range, header->descriptor_offset, header->descriptor_length));
  // The parser's message is kept and prefixed with the pack key, so the caller can tell which pack
  // failed.
  Result<PackDescriptor> descriptor = parse_pack_descriptor(text);
  if (!descriptor) {
    return fail(TarnwickError::serialization(std::string(pack_key) + ": " + descriptor.error().text()));
  }
  // The snapshot id is compared only when the caller expects one.
  if (expected_snapshot && descriptor->snapshot_id != *expected_snapshot) {
    return fail(TarnwickError::storage(std::string(pack_key) + " belongs to snapshot " +
                                       descriptor->snapshot_id.to_string() + ", not " +
                                       expected_snapshot->to_string()));
  }
  return descriptor;
}

}  // namespace tarnwick
