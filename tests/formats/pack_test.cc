/*
 * Tests the pack object format: assembling one rank's tensors into a 32-byte header, the stored
 * bytes in entry order and a descriptor text, and reading that descriptor back through a range
 * reader. The helpers build a fixed snapshot record and tensor entries. They join the parts the
 * way put_parts stores them and pad objects the way the local backend does. MemoryObject records
 * every range request, so the tests can check which byte ranges read_pack_descriptor fetches.
 * Table-driven suites pin the exact error for each bad entry or damaged object, including the pack
 * key in the message.
 */
#include "formats/pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

}  // namespace

// gtest calls this to print a TarnwickError in a failed assertion, so mismatches show the error's
// message.
void PrintTo(const TarnwickError& error, std::ostream* out) { *out << error.message(); }

namespace {

const Uuid kSnapshotId = *Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const Uuid kBaseId = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// Pack key for rank 1 of the test snapshot; it is passed to assembly and also appears in every
// expected error message.
const std::string kPackKey = rank_pack_key(kSnapshotId, 1);

// Fixed snapshot record whose id, step, time, base, metadata and compression the descriptor must
// copy, as checked after assembly.
Snapshot snapshot_record() {
  Snapshot snapshot;
  snapshot.id = kSnapshotId;
  snapshot.step = 42;
  // The added 5 ms gives the timestamp a sub-second part, which the descriptor must keep for the
  // equality checks to hold.
  snapshot.created_at = Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 5ms;
  snapshot.base_snapshot_id = kBaseId;
  snapshot.metadata = {{"epoch", "3"}};
  snapshot.compression = CompressionAlgo::zstd(3);
  return snapshot;
}

// Builds a one-dimensional uint8 entry of raw_size elements; only when stored is given do stored
// bytes, compressed_size (their length) and hash_compressed get set.
PackTensor tensor(std::string name, TensorStorage storage, std::optional<std::string_view> stored,
                  std::uint64_t raw_size) {
  PackTensor item;
  item.entry.name = std::move(name);
  item.entry.shape = {raw_size};
  item.entry.dtype = "uint8";
  item.entry.storage = storage;
  item.entry.raw_size = raw_size;
  item.entry.hash_raw = "00112233445566778899aabbccddeeff";
  item.entry.offset = 999;  // whatever the caller left here is replaced
  if (stored) {
    item.stored = as_bytes(*stored);
    item.entry.compressed_size = stored->size();
    item.entry.hash_compressed = "ffeeddccbbaa99887766554433221100";
  }
  // Every alias points at "a", which is the first tensor of mixed_tensors.
  if (storage == TensorStorage::Alias) item.entry.alias_of = "a";
  return item;
}

// Assembles as rank 1 of a world of 4; on failure it records a non-fatal failure and returns an
// empty pack, so the calling test goes on.
AssembledPack assemble(std::vector<PackTensor> tensors) {
  Result<AssembledPack> pack = assemble_pack(snapshot_record(), 4, 1, kPackKey, std::move(tensors));
  EXPECT_TRUE(pack.has_value()) << pack.error().message();
  return pack ? std::move(*pack) : AssembledPack{};
}

// What put_parts would store: the parts back to back.
Bytes join(const std::vector<ByteView>& parts) {
  Bytes object;
  for (ByteView part : parts) object.insert(object.end(), part.begin(), part.end());
  return object;
}

// As the local backend stores it: zero padding up to a multiple of 4096.
Bytes padded(Bytes object) {
  // Rounds up to the next multiple of 4096, for example 4097 bytes to 8192, while 4096 stays 4096.
  object.resize((object.size() + 4095) / 4096 * 4096, std::byte{0});
  return object;
}

// A range reader over an object in memory that notes every request.
struct MemoryObject {
  Bytes bytes;
  // Each (offset, length) asked of the reader, in call order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;

  ReadRange reader() {
    // The lambda captures this, so it sees later edits to bytes and must not outlive the
    // MemoryObject.
    return [this](std::uint64_t offset, std::uint64_t length) -> Result<Bytes> {
      requests.emplace_back(offset, length);
      // An offset at or past the end yields no bytes rather than an error, and a range running
      // past the end is cut short; with 100 bytes, (90, 32) returns 10.
      if (offset >= bytes.size()) return Bytes{};
      const std::uint64_t count = std::min<std::uint64_t>(length, bytes.size() - offset);
      return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
    };
  }
};

// Little-endian: the byte at `at` is the lowest, so 2C 00 00 00 00 00 00 00 reads as 44.
std::uint64_t load_u64(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::to_integer<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

// Inverse of load_u64; it writes the lowest byte first.
void store_u64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
}

// Stored bytes are a 5, c 0, e 3 and f 4, for 12 in all and a data region of 32..44; raw sizes sum
// to 8+16+0+8+4+32 = 68.
std::vector<PackTensor> mixed_tensors() {
  std::vector<PackTensor> tensors;
  tensors.push_back(tensor("a", TensorStorage::Full, "AAAAA", 8));
  tensors.push_back(tensor("b", TensorStorage::Skipped, std::nullopt, 16));
  tensors.push_back(tensor("c", TensorStorage::DeltaXor, "", 0));
  tensors.push_back(tensor("d", TensorStorage::Alias, std::nullopt, 8));
  tensors.push_back(tensor("e", TensorStorage::Full, "EEE", 4));
  tensors.push_back(tensor("f", TensorStorage::DeltaXor, "FFFF", 32));
  return tensors;
}

// ---- Assembly -----------------------------------------------------------------------------

TEST(PackAssembly, AssignsRunningOffsetsFrom32AndCompletesTheRankEntry) {
  const AssembledPack pack = assemble(mixed_tensors());
  const RankEntry& rank = pack.descriptor.rank;
  ASSERT_EQ(rank.tensors.size(), 6u);
  std::vector<std::uint64_t> offsets;
  for (const TensorEntry& entry : rank.tensors) offsets.push_back(entry.offset);
  // The empty DeltaXor entry still takes the running position; Skipped and Alias get 0.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{32, 0, 37, 0, 37, 40}));
  EXPECT_EQ(rank.rank, 1u);
  EXPECT_EQ(rank.pack_file, kPackKey);
  // 5 + 0 + 3 + 4 stored bytes from a, c, e and f.
  EXPECT_EQ(rank.total_compressed, 12u);
  // Raw sizes count every entry, Skipped and Alias included.
  EXPECT_EQ(rank.total_raw, 68u);
  EXPECT_EQ(rank.full_count, 2u);
  EXPECT_EQ(rank.delta_count, 2u);
  // b is Skipped and d is Alias, so an alias is counted with the skipped entries.
  EXPECT_EQ(rank.skipped_count, 2u);
  EXPECT_EQ(rank.tensors[3].alias_of, "a");

  const Snapshot snapshot = snapshot_record();
  EXPECT_EQ(pack.descriptor.snapshot_id, snapshot.id);
  EXPECT_EQ(pack.descriptor.step, snapshot.step);
  EXPECT_EQ(pack.descriptor.created_at, snapshot.created_at);
  EXPECT_EQ(pack.descriptor.base_snapshot_id, snapshot.base_snapshot_id);
  EXPECT_EQ(pack.descriptor.metadata, snapshot.metadata);
  EXPECT_EQ(pack.descriptor.compression, snapshot.compression);
  EXPECT_EQ(pack.descriptor.world_size, 4u);
  // The text that gets written is exactly the serialization of the returned descriptor.
  EXPECT_EQ(pack.descriptor_text, write_pack_descriptor(pack.descriptor).value());
}

TEST(PackAssembly, PartsAreHeaderStoredBytesInEntryOrderThenDescriptor) {
  const AssembledPack pack = assemble(mixed_tensors());
  const Bytes object = join(pack.parts());
  const std::string_view text = as_text(object);

  EXPECT_EQ(text.substr(0, 8), "TARNPACK");
  EXPECT_EQ(text.substr(8, 8), std::string_view("\x01\x00\x00\x00\x00\x00\x00\x00", 8));  // version 1, reserved 0
  // The field at 16 is the descriptor's offset: 32 header bytes plus 12 stored bytes.
  EXPECT_EQ(load_u64(object, 16), 44u);
  // The field at 24 is the descriptor's length.
  EXPECT_EQ(load_u64(object, 24), pack.descriptor_text.size());
  // Stored bytes in entry order; Skipped, Alias and the empty DeltaXor entry add nothing.
  EXPECT_EQ(text.substr(32, 12), "AAAAAEEEFFFF");
  EXPECT_EQ(text.substr(44), pack.descriptor_text);
  // The descriptor text is compact, with no spaces or newlines.
  EXPECT_EQ(pack.descriptor_text.find_first_of(" \n"), std::string::npos);
}

TEST(PackAssembly, AllSkippedRankPutsTheDescriptorRightAfterTheHeader) {
  std::vector<PackTensor> tensors;
  tensors.push_back(tensor("x", TensorStorage::Skipped, std::nullopt, 4));
  tensors.push_back(tensor("y", TensorStorage::Alias, std::nullopt, 4));
  const AssembledPack pack = assemble(std::move(tensors));
  const Bytes object = join(pack.parts());
  // With no stored bytes, the object is just the header and the descriptor, and the descriptor
  // offset is 32.
  EXPECT_EQ(object.size(), 32 + pack.descriptor_text.size());
  EXPECT_EQ(load_u64(object, 16), 32u);
  EXPECT_EQ(pack.descriptor.rank.skipped_count, 2u);
  EXPECT_EQ(pack.descriptor.rank.total_compressed, 0u);
}

// name becomes the test name suffix; message is the text that follows "cannot assemble <key>: ".
struct AssemblyFault {
  const char* name;
  PackTensor tensor;
  std::string message;
};

class PackAssemblyFault : public ::testing::TestWithParam<AssemblyFault> {};

TEST_P(PackAssemblyFault, StoredBytesMustMatchTheEntry) {
  std::vector<PackTensor> tensors;
  // A valid tensor precedes the faulty one, so a single bad entry anywhere fails the whole
  // assembly.
  tensors.push_back(tensor("ok", TensorStorage::Full, "x", 1));
  tensors.push_back(GetParam().tensor);
  Result<AssembledPack> pack = assemble_pack(snapshot_record(), 4, 1, kPackKey, std::move(tensors));
  ASSERT_FALSE(pack.has_value());
  EXPECT_EQ(pack.error(), TarnwickError::serialization("cannot assemble " + kPackKey + ": " + GetParam().message));
}

// The same tensor with its stored bytes already streamed into the pack: only their length.
PackTensor streamed(PackTensor item) {
  // Moves the stored bytes out and keeps only their count; for "abc" this gives streamed_size 3
  // and no stored bytes. Items without stored bytes pass through unchanged.
  if (item.stored) item.streamed_size = std::exchange(item.stored, std::nullopt)->size();
  return item;
}

// Sets the size without touching the stored bytes, so the two can disagree.
PackTensor with_compressed_size(PackTensor item, std::uint64_t size) {
  item.entry.compressed_size = size;
  return item;
}

// Changes the storage kind after tensor() has set the bytes to match the original kind.
PackTensor with_storage(PackTensor item, TensorStorage storage) {
  item.entry.storage = storage;
  return item;
}

// Streamed lengths count as stored bytes in these checks, as streamed_size_differs and
// skipped_streamed show. An Alias with no bytes is compared against 0.
INSTANTIATE_TEST_SUITE_P(
    Table, PackAssemblyFault,
    ::testing::Values(
        AssemblyFault{"full_without_bytes", tensor("t", TensorStorage::Full, std::nullopt, 4),
                      "tensor `t` is `Full` but has no stored bytes"},
        AssemblyFault{"delta_without_bytes", tensor("t", TensorStorage::DeltaXor, std::nullopt, 4),
                      "tensor `t` is `DeltaXor` but has no stored bytes"},
        AssemblyFault{"skipped_with_bytes", with_storage(tensor("t", TensorStorage::Full, "abc", 4), TensorStorage::Skipped),
                      "tensor `t` is `Skipped` but has stored bytes"},
        AssemblyFault{"size_differs", with_compressed_size(tensor("t", TensorStorage::Full, "abc", 4), 4),
                      "tensor `t` records compressed_size 4 but has 3 stored bytes"},
        AssemblyFault{"alias_with_size", with_compressed_size(tensor("t", TensorStorage::Alias, std::nullopt, 4), 2),
                      "tensor `t` records compressed_size 2 but has 0 stored bytes"},
        AssemblyFault{"streamed_size_differs", with_compressed_size(streamed(tensor("t", TensorStorage::Full, "abc", 4)), 2),
                      "tensor `t` records compressed_size 2 but has 3 stored bytes"},
        AssemblyFault{"skipped_streamed", with_storage(streamed(tensor("t", TensorStorage::Full, "abc", 4)), TensorStorage::Skipped),
                      "tensor `t` is `Skipped` but has stored bytes"},
        AssemblyFault{"stored_and_streamed",
                      [] {
                        PackTensor item = tensor("t", TensorStorage::Full, "abc", 4);
                        // stored is still set here, so the item has both stored bytes and a
                        // streamed length.
                        item.streamed_size = 3;
                        return item;
                      }(),
                      "tensor `t` has stored bytes and was streamed as well"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pack whose stored bytes were streamed ahead of the layout gets the same layout and descriptor.
TEST(PackAssembly, StreamedTensorsTakeTheSamePlacesAsStoredOnes) {
  std::vector<PackTensor> tensors;
  // Every tensor is turned into its streamed form, which keeps only the length.
  for (PackTensor& item : mixed_tensors()) tensors.push_back(streamed(std::move(item)));
  const AssembledPack from_lengths = assemble(std::move(tensors));
  const AssembledPack from_bytes = assemble(mixed_tensors());
  EXPECT_EQ(from_lengths.descriptor, from_bytes.descriptor);
  EXPECT_EQ(from_lengths.header, from_bytes.header);
  EXPECT_EQ(from_lengths.descriptor_text, from_bytes.descriptor_text);
  // No bytes are held in memory when every tensor was streamed.
  EXPECT_TRUE(from_lengths.stored.empty());
}

// ---- Reading ------------------------------------------------------------------------------

TEST(PackReading, ReadsTheDescriptorByTheHeaderWithOrWithoutPadding) {
  const AssembledPack pack = assemble(mixed_tensors());
  // Both unpadded and 4096-padded objects are tried.
  for (const bool pad : {false, true}) {
    MemoryObject object{pad ? padded(join(pack.parts())) : join(pack.parts())};
    Result<PackDescriptor> descriptor = read_pack_descriptor(kPackKey, object.reader(), kSnapshotId);
    ASSERT_TRUE(descriptor.has_value()) << descriptor.error().message();
    EXPECT_EQ(*descriptor, pack.descriptor);
    // Only the header and the descriptor are read, never the data region.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, 32}, {44, pack.descriptor_text.size()}};
    // The descriptor range comes from the header, so trailing padding is never requested.
    EXPECT_EQ(object.requests, expected);
  }
  MemoryObject object{join(pack.parts())};
  // With no expected snapshot id, the id check is not made.
  EXPECT_TRUE(read_pack_descriptor(kPackKey, object.reader(), std::nullopt).has_value());
}

TEST(PackReading, OffsetsInTheManifestAndTheDescriptorAreIdentical) {
  const AssembledPack pack = assemble(mixed_tensors());
  Manifest manifest;
  Snapshot snapshot = snapshot_record();
  snapshot.ranks[1] = pack.descriptor.rank;
  manifest.snapshots.push_back(snapshot);
  // Round-trips the manifest through its written form before comparing.
  const Manifest back = read_manifest(as_bytes(write_manifest(manifest).value())).value();

  MemoryObject object{padded(join(pack.parts()))};
  const PackDescriptor descriptor = read_pack_descriptor(kPackKey, object.reader(), kSnapshotId).value();
  // The rank entry read back from the manifest equals the one in the pack's descriptor, offsets
  // included.
  EXPECT_EQ(back.snapshots[0].ranks.at(1), descriptor.rank);
}

using Mutation = std::function<void(Bytes&)>;

struct ReadFault {
  const char* name;
  Mutation mutate;
  TarnwickError error;
};

class PackReadFault : public ::testing::TestWithParam<ReadFault> {};

// Each fault must produce the exact error, and no request may exceed one piece, even when the
// header claims an enormous length.
TEST_P(PackReadFault, IsReportedWithThePackKey) {
  MemoryObject object{join(assemble(mixed_tensors()).parts())};
  GetParam().mutate(object.bytes);
  Result<PackDescriptor> descriptor = read_pack_descriptor(kPackKey, object.reader(), kSnapshotId);
  ASSERT_FALSE(descriptor.has_value());
  EXPECT_EQ(descriptor.error(), GetParam().error);
  for (const auto& [offset, length] : object.requests) EXPECT_LE(length, kDescriptorReadPieceSize);
}

// Returned for objects shorter than 32 bytes or with the wrong magic or version.
const TarnwickError kNoHeader = TarnwickError::storage(kPackKey + " has no pack header");
// Returned whenever the descriptor range the header names does not fit inside the object.
const TarnwickError kTruncated =
    TarnwickError::storage(kPackKey + " is truncated: the rank that wrote it did not finish");

Mutation cut_to(std::size_t size) {
  return [size](Bytes& bytes) { bytes.resize(size); };
}
Mutation cut_last(std::size_t count) {
  return [count](Bytes& bytes) { bytes.resize(bytes.size() - count); };
}
Mutation set_u64(std::size_t at, std::uint64_t value) {
  return [at, value](Bytes& bytes) { store_u64(bytes, at, value); };
}

// Cutting to 40 leaves a header whose descriptor offset, 44, lies past the end; adding 1 to the
// length puts the descriptor's end one byte past the object.
INSTANTIATE_TEST_SUITE_P(
    Table, PackReadFault,
    ::testing::Values(
        ReadFault{"empty_object", cut_to(0), kNoHeader}, ReadFault{"header_cut_short", cut_to(31), kNoHeader},
        ReadFault{"other_magic", [](Bytes& bytes) { bytes[7] = std::byte{'X'}; }, kNoHeader},
        ReadFault{"other_version", [](Bytes& bytes) { bytes[8] = std::byte{2}; }, kNoHeader},
        ReadFault{"descriptor_cut_off", cut_last(1), kTruncated},
        ReadFault{"nothing_after_header", cut_to(32), kTruncated},
        ReadFault{"data_region_cut_off", cut_to(40), kTruncated},
        ReadFault{"length_past_the_end", [](Bytes& bytes) { store_u64(bytes, 24, load_u64(bytes, 24) + 1); },
                  kTruncated},
        ReadFault{"huge_length", set_u64(24, std::uint64_t{1} << 62), kTruncated},
        ReadFault{"largest_length", set_u64(24, std::numeric_limits<std::uint64_t>::max()), kTruncated},
        ReadFault{"offset_past_the_end", set_u64(16, std::uint64_t{1} << 40), kTruncated},
        ReadFault{"offset_and_length_overflow",
                  [](Bytes& bytes) {
                    // (2^64 − 11) + 100 wraps to 89 in 64 bits, and the expected kTruncated shows
                    // this sum is not accepted as a range inside the object.
                    store_u64(bytes, 16, std::numeric_limits<std::uint64_t>::max() - 10);
                    store_u64(bytes, 24, 100);
                  },
                  kTruncated},
        ReadFault{"descriptor_names_another_snapshot",
                  [](Bytes& bytes) {
                    const std::string id = kSnapshotId.to_string();
                    // The first occurrence of the id text lies in the descriptor; changing its
                    // first character gives the 1f0e… id in the expected message.
                    auto at = std::search(bytes.begin(), bytes.end(), as_bytes(id).begin(), as_bytes(id).end());
                    *at = std::byte{'1'};
                  },
                  TarnwickError::storage(kPackKey + " belongs to snapshot 1f0e0d0c-0b0a-4908-8706-050403020100, not " +
                                         kSnapshotId.to_string())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackReading, ReservedHeaderFieldIsNotExamined) {
  MemoryObject object{join(assemble(mixed_tensors()).parts())};
  // Byte 12 lies in the reserved header field, so a nonzero value there must still read.
  object.bytes[12] = std::byte{0xFF};
  EXPECT_TRUE(read_pack_descriptor(kPackKey, object.reader(), kSnapshotId).has_value());
}

TEST(PackReading, InvalidDescriptorIsASerializationErrorWithThePosition) {
  const AssembledPack pack = assemble(mixed_tensors());
  MemoryObject object{join(pack.parts())};
  const std::string_view step = R"("step":)";
  auto at = std::search(object.bytes.begin(), object.bytes.end(), as_bytes(step).begin(), as_bytes(step).end());
  at[2] = std::byte{'a'};  // "stap"
  // The changed field name leaves the descriptor without `step`.
  Result<PackDescriptor> descriptor = read_pack_descriptor(kPackKey, object.reader(), kSnapshotId);
  ASSERT_FALSE(descriptor.has_value());
  // Noticed at the descriptor's closing brace, its last byte.
  EXPECT_EQ(descriptor.error(),
            TarnwickError::serialization(kPackKey + ": missing field `step` at line 1 column " +
                                         std::to_string(pack.descriptor_text.size())));

  // Taking the zero padding of a padded object into the descriptor is not valid either.
  object.bytes = padded(join(pack.parts()));
  // One byte longer than the descriptor, so the range takes in a zero byte of padding.
  store_u64(object.bytes, 24, pack.descriptor_text.size() + 1);
  descriptor = read_pack_descriptor(kPackKey, object.reader(), kSnapshotId);
  ASSERT_FALSE(descriptor.has_value());
  EXPECT_EQ(descriptor.error().kind(), ErrorKind::Serialization);
  // The exact message depends on the parser, so only the kind and the key prefix are checked.
  EXPECT_TRUE(descriptor.error().text().starts_with(kPackKey + ": ")) << descriptor.error().text();
}

TEST(PackReading, StorageErrorsArePassedOnUnchanged) {
  const TarnwickError broken = TarnwickError::io("connection reset");
  // Offset 0 makes the header read fail; offset 44 makes the descriptor read fail.
  for (const std::uint64_t failing_offset : {std::uint64_t{0}, std::uint64_t{44}}) {
    MemoryObject object{join(assemble(mixed_tensors()).parts())};
    const ReadRange inner = object.reader();
    // Fails only requests at failing_offset and passes every other request to the memory reader.
    const ReadRange reader = [&](std::uint64_t offset, std::uint64_t length) -> Result<Bytes> {
      if (offset == failing_offset) return fail(broken);
      return inner(offset, length);
    };
    Result<PackDescriptor> descriptor = read_pack_descriptor(kPackKey, reader, kSnapshotId);
    ASSERT_FALSE(descriptor.has_value());
    // The reader's error comes back unwrapped, without the pack key.
    EXPECT_EQ(descriptor.error(), broken);
  }
}

TEST(PackReading, LongDescriptorIsFetchedInBoundedPieces) {
  // Whitespace after the descriptor value is allowed, which makes a long descriptor cheaply.
  const AssembledPack pack = assemble(mixed_tensors());
  MemoryObject object{join(pack.parts())};
  // The padding makes the descriptor longer than one piece.
  const std::size_t extra = kDescriptorReadPieceSize + 1000;
  object.bytes.resize(object.bytes.size() + extra, std::byte{' '});
  // The header length now covers the trailing spaces.
  store_u64(object.bytes, 24, pack.descriptor_text.size() + extra);
  Result<PackDescriptor> descriptor = read_pack_descriptor(kPackKey, object.reader(), kSnapshotId);
  ASSERT_TRUE(descriptor.has_value()) << descriptor.error().message();
  EXPECT_EQ(*descriptor, pack.descriptor);
  // The header plus two descriptor pieces, since the length exceeds one piece by the text size
  // plus 1000 bytes.
  ASSERT_EQ(object.requests.size(), 3u);
  for (const auto& [offset, length] : object.requests) EXPECT_LE(length, kDescriptorReadPieceSize);
}

TEST(PackHeader, EncodesAndDecodesLittleEndian) {
  // The offset is the first field and the length the second, written at bytes 16 and 24.
  const PackHeader header{0x0102030405060708, 0x1112131415161718};
  const PackHeaderBytes bytes = encode_pack_header(header);
  // The lowest byte of the offset comes first; 0x01, its highest byte, ends up at 23.
  EXPECT_EQ(bytes[16], std::byte{0x08});
  EXPECT_EQ(bytes[23], std::byte{0x01});
  EXPECT_EQ(decode_pack_header(bytes), header);
  // One byte short of a full header decodes to nothing.
  EXPECT_EQ(decode_pack_header(ByteView(bytes).first(31)), std::nullopt);
}

// The key must end in ".pack"; a ".pack.tmp" suffix or a key with no suffix does not count.
TEST(PackKeys, OnlyKeysEndingInDotPackArePacks) {
  EXPECT_TRUE(is_pack_key(kPackKey));
  EXPECT_TRUE(is_pack_key("snapshots/x/rank_12.pack"));
  EXPECT_FALSE(is_pack_key("snapshots/x/rank_0.pack.tmp"));
  EXPECT_FALSE(is_pack_key("snapshots/x/rank_0"));
}

}  // namespace
}  // namespace tarnwick
