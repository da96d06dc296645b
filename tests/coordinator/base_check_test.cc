/*
 * Tests two checks on a base snapshot's stored bytes against a LocalStorage in a scratch
 * directory: verify_stored_bytes, which compares each tensor entry's recorded hash and size with
 * the bytes in its pack or in its own object, and check_pack_present, which reports a rank's
 * missing pack. The parameterized suite hashes entries over slices of an intact pack. It then lets
 * each case damage the pack or the separate object before writing them, and expects success or an
 * error message with the case's prefix.
 */
#include "coordinator/base_check.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/hash.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

// Keys relative to the storage root. The pack key appears word for word in the TruncatedPack
// message and in the suffix checked by the integrity test, so changing it changes those
// expectations.
constexpr std::string_view kPack = "snapshots/base/rank_0.pack";
constexpr std::string_view kOwnObject = "snapshots/base/loose.bin";

// What is done to the stored bytes after the entries were recorded.
struct StoredBytesCase {
  const char* name;
  // Called after the entries are hashed and before both buffers are stored, so any change it makes
  // is a mismatch against the recorded hashes.
  void (*damage)(std::string& pack, std::string& loose);
  bool loose_size_recorded;  // the separate object's entry names its size (older writers did not)
  const char* error;         // the start of the message; empty when the bytes are whole
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const StoredBytesCase& c, std::ostream* os) { *os << c.name; }

class StoredBytes : public ::testing::TestWithParam<StoredBytesCase> {
 protected:
  // Two tensors in the pack (one of them a Skipped entry with no bytes of its own) and one in an
  // object of its own, each entry hashed over its bytes as written.
  RankEntry write_rank(std::string pack, std::string loose) {
    RankEntry rank;
    rank.pack_file = std::string(kPack);
    // The pack is 32 header bytes, then "a" at offsets 32..131 and "b" at 132..181. No entry
    // covers the header, which is why flipping pack[3] is expected to pass.
    rank.tensors.push_back(entry("a", TensorStorage::Full, 32, pack.substr(32, 100)));
    rank.tensors.push_back(entry("b", TensorStorage::DeltaXor, 132, pack.substr(132, 50)));
    // A Skipped entry has offset 0, size 0 and no hash, so verification has nothing to read or
    // compare for it.
    rank.tensors.push_back(entry("same", TensorStorage::Skipped, 0, ""));
    GetParam().damage(pack, loose);
    EXPECT_TRUE(storage_.put(kPack, as_bytes(pack)));
    EXPECT_TRUE(storage_.put(kOwnObject, as_bytes(loose)));
    return rank;
  }
  static TensorEntry entry(std::string name, TensorStorage storage, std::uint64_t offset, std::string_view bytes) {
    TensorEntry entry;
    entry.name = std::move(name);
    entry.storage = storage;
    entry.offset = offset;
    entry.compressed_size = bytes.size();
    // Only entries with bytes of their own carry a compressed hash.
    if (storage != TensorStorage::Skipped) entry.hash_compressed = hash_hex(as_bytes(bytes));
    return entry;
  }

  testing::ScratchDir scratch_;
  LocalStorage storage_{scratch_.path(), /*block_size=*/0};
};

TEST_P(StoredBytes, AreCheckedAgainstTheirHashes) {
  const std::string pack = std::string(32, 'h') + std::string(100, 'a') + std::string(50, 'b');
  const std::string loose(300, 'l');
  RankEntry packed = write_rank(pack, loose);
  RankEntry separate;
  TensorEntry own = entry("own", TensorStorage::Full, 0, loose);
  own.filename = std::string(kOwnObject);
  // A size of 0 stands for an unrecorded size. In LongerOwnObjectWithoutRecordedSize the object
  // gains one byte, and the case expects the hash mismatch to be caught.
  if (!GetParam().loose_size_recorded) own.compressed_size = 0;
  separate.tensors.push_back(own);

  Status checked = verify_stored_bytes(storage_, packed);
  // The separate object is checked only if the pack passed, so a failing pack's message is the one
  // compared.
  if (checked) checked = verify_stored_bytes(storage_, separate);
  // An empty error prefix means the case expects the stored bytes to verify.
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
    return;
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().message().starts_with(GetParam().error)) << checked.error().message();
}

// The TruncatedPack case resizes the pack to 150 bytes. "b" starts at 132, so 150 - 132 = 18 of
// its 50 bytes remain, which is the count in the expected message. pack[140] lies inside "b".
INSTANTIATE_TEST_SUITE_P(
    BaseCheck, StoredBytes,
    ::testing::Values(
        StoredBytesCase{"Whole", [](std::string&, std::string&) {}, true, ""},
        StoredBytesCase{"WholeWithoutRecordedSize", [](std::string&, std::string&) {}, false, ""},
        StoredBytesCase{"FlippedByteInThePack", [](std::string& pack, std::string&) { pack[140] ^= 1; }, true,
                        "Integrity check failed: expected "},
        StoredBytesCase{"HeaderChangesNothing", [](std::string& pack, std::string&) { pack[3] ^= 1; }, true, ""},
        StoredBytesCase{"TruncatedPack", [](std::string& pack, std::string&) { pack.resize(150); }, true,
                        "Storage backend error: tensor \"b\" in snapshots/base/rank_0.pack ends after 18 of its 50 "
                        "stored bytes"},
        StoredBytesCase{"FlippedByteInItsOwnObject", [](std::string&, std::string& loose) { loose[0] ^= 1; }, true,
                        "Integrity check failed: expected "},
        StoredBytesCase{"LongerOwnObjectWithoutRecordedSize", [](std::string&, std::string& loose) { loose += 'x'; },
                        false, "Integrity check failed: expected "}),
    [](const auto& info) { return std::string(info.param.name); });

// The 64-byte pack holds 'x' at offsets 32..63, but the entry's hash was taken over 32 'y' bytes.
// The sizes agree and only the hash differs, so the error must be of the Integrity kind and end by
// naming the tensor and its pack.
TEST(BaseCheck, IntegrityFailureNamesTheTensorAndItsFile) {
  testing::ScratchDir scratch;
  LocalStorage storage(scratch.path(), 0);
  ASSERT_TRUE(storage.put(kPack, as_bytes(std::string(64, 'x'))));
  RankEntry rank;
  rank.pack_file = std::string(kPack);
  TensorEntry tensor;
  tensor.name = "w";
  tensor.offset = 32;
  tensor.compressed_size = 32;
  tensor.hash_compressed = hash_hex(as_bytes(std::string(32, 'y')));
  rank.tensors.push_back(tensor);
  Status checked = verify_stored_bytes(storage, rank);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), ErrorKind::Integrity);
  EXPECT_TRUE(checked.error().message().ends_with(" (tensor \"w\" in snapshots/base/rank_0.pack)"))
      << checked.error().message();
}

// The store starts empty, so the first check must fail with not-found. After the pack is written
// it must pass, and a default RankEntry with no pack_file must pass without a lookup target.
TEST(BaseCheck, PackPresenceIsOneLookup) {
  testing::ScratchDir scratch;
  LocalStorage storage(scratch.path());
  RankEntry rank;
  rank.pack_file = std::string(kPack);
  Status missing = check_pack_present(storage, rank);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Checkpoint not found: snapshots/base/rank_0.pack");
  ASSERT_TRUE(storage.put(kPack, as_bytes("pack")));
  EXPECT_TRUE(check_pack_present(storage, rank).has_value());
  EXPECT_TRUE(check_pack_present(storage, RankEntry{}).has_value()) << "a rank without a pack has nothing to look for";
}

}  // namespace
}  // namespace tarnwick
