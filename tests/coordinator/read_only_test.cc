// The read-only opening: it reads what writers saved, as any rank, and changes not one byte of
// the store, not even to tidy a crash's leftovers or to take the writer lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>

#include "coordinator/coordinator.h"
#include "coordinator/retention.h"
#include "coordinator/store_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::same_tensors;
using testing::shard;

// Every directory and every file with its bytes, by path relative to the root.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[relative + "/"] = "";
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      tree[relative] = std::string(std::istreambuf_iterator<char>(file), {});
    }
  }
  return tree;
}

// Fixture whose storage_ counts calls by operation name; plain_ is the uncounted storage under the
// same root.
class ReadOnlyTest : public testing::StoreTest {
 protected:
  // Saves rank 0's shard for `step` under a fresh random id, with the step also stored as
  // metadata.
  Uuid save(Coordinator& coordinator, std::uint64_t step) {
    Uuid id = Uuid::random_v4();
    auto saved = coordinator.save(id, step, shard(0, step), {{"step", std::to_string(step)}});
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    return id;
  }
  // A store of a full snapshot at step 1 (pinned) and a delta at step 2, its writer closed. The
  // writer works on the plain storage, so that the wrapper sees only the reader's calls.
  std::pair<Uuid, Uuid> two_snapshots() {
    // Opened unwrapped, so the writer's own puts and deletes do not count against the reader.
    auto writer = open(config(1, 0), /*wrapped=*/false);
    std::pair ids{save(*writer, 1), save(*writer, 2)};
    // Step 1 is pinned, so the readers' pinned_steps() must return {1}.
    EXPECT_TRUE(writer->pin(1).value_or(false));
    return ids;
  }
  std::unique_ptr<Coordinator> open_read_only(std::uint32_t rank = 0) {
    // On failure the error is reported and nullptr is returned, so later uses in that test fail
    // loudly.
    auto opened = Coordinator::open_read_only(storage_, rank);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  void expect_no_write_calls() const {
    // The four storage operations that would change the store; after any reader, each must show
    // zero calls.
    for (const char* op : {"put_parts", "open_writer", "delete_object", "remove_dir"}) {
      EXPECT_EQ(storage_->calls_of(op), 0u) << op;
    }
  }
};

TEST_F(ReadOnlyTest, StoreWithoutManifestIsNotFoundAndNothingIsCreated) {
  auto in_empty_dir = Coordinator::open_read_only(storage_, 0);
  ASSERT_FALSE(in_empty_dir.has_value());
  EXPECT_EQ(in_empty_dir.error().kind(), ErrorKind::CheckpointNotFound);
  // A failed opening must not even create files in the empty root.
  EXPECT_TRUE(fs::is_empty(root()));

  const fs::path missing = root() / "no-such-store";
  auto in_missing_dir = Coordinator::open_read_only(std::make_shared<LocalStorage>(missing), 0);
  ASSERT_FALSE(in_missing_dir.has_value());
  EXPECT_EQ(in_missing_dir.error().message(),
            "Checkpoint not found: no store at " + missing.string() + " (no manifest.json there)");
  // The missing directory is not created either.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ReadOnlyTest, UnreadableManifestFailsTheOpening) {
  // Truncated JSON: the opening fails with a Serialization error whose message names
  // manifest.json.
  std::ofstream(root() / "manifest.json") << "{\"format_version\": 2,";
  auto opened = Coordinator::open_read_only(storage_, 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Serialization);
  EXPECT_NE(opened.error().message().find("manifest.json"), std::string::npos) << opened.error().message();
}

TEST_F(ReadOnlyTest, ReadsWhatTheWriterSavedWithoutChangingAByte) {
  const auto [full, delta] = two_snapshots();
  // Snapshot of every byte before the reader opens, compared after it is closed.
  const auto before = tree_of(root());
  auto reader = open_read_only();

  const auto listed = reader->list_snapshots();
  ASSERT_EQ(listed.size(), 2u);
  // The full snapshot is listed first, and the delta second.
  EXPECT_EQ(listed[0].id, full);
  EXPECT_TRUE(listed[1].is_delta);
  for (const auto& [id, step] : {std::pair{full, 1}, std::pair{delta, 2}}) {
    auto loaded = reader->load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(0, step))) << "step " << step;
  }
  const std::string names[] = {"b"};
  auto picked = reader->load_tensors(delta, names);
  ASSERT_TRUE(picked.has_value()) << picked.error().message();
  auto described = reader->describe(delta);
  ASSERT_TRUE(described.has_value());
  // The delta records the full snapshot as its base.
  EXPECT_EQ(described->base_snapshot_id, full);
  EXPECT_EQ(reader->pinned_steps(), std::vector<std::uint64_t>{1});

  // The reader is destroyed first, so anything it does while closing is also covered by the byte
  // comparison.
  reader.reset();
  EXPECT_EQ(tree_of(root()), before);
  expect_no_write_calls();
}

TEST_F(ReadOnlyTest, OrphansAndLeftoversStayWhereTheyAre) {
  const auto [full, delta] = two_snapshots();
  // The delta's record taken out, as if its save had been killed before recording it, and a
  // temporary file of an interrupted manifest write: a writer's opening would tidy both.
  auto manifest = read_manifest(*plain_->get(kManifestKey));
  ASSERT_TRUE(manifest.has_value());
  (void)remove_snapshots(*manifest, std::vector<Uuid>{delta});
  ASSERT_TRUE(persist_manifest(*plain_, *manifest).has_value());
  std::ofstream(root() / ".tmpAbC123") << "half a manifest";
  const auto before = tree_of(root());

  auto reader = open_read_only();
  ASSERT_EQ(reader->list_snapshots().size(), 1u);
  // The unrecorded delta cannot be loaded, yet its files stay in place.
  EXPECT_FALSE(reader->load(delta).has_value());
  reader.reset();

  EXPECT_EQ(tree_of(root()), before);
  expect_no_write_calls();
  // A writer's opening does recover the orphan: it was one.
  ::testing::internal::CaptureStderr();
  auto writer = open(config(1, 0), /*wrapped=*/false);
  // "Recovered 1" shows that the writer found and tidied the orphan the reader left alone.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Recovered 1"), std::string::npos);
}

TEST_F(ReadOnlyTest, OpensAndReadsBesideALiveWriter) {
  auto writer = open(config(1, 0));
  const Uuid first = save(*writer, 1);
  auto reader = open_read_only();
  // Though saved after the reader opened, this snapshot still loads through the reader.
  const Uuid second = save(*writer, 2);  // recorded after the reader read the manifest
  auto loaded = reader->load(second);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(same_tensors(*loaded, shard(0, 2)));
  EXPECT_TRUE(reader->load(first).has_value());
}

TEST_F(ReadOnlyTest, EachRankReadsItsOwnShard) {
  auto creator = open(config(2, 0));
  auto other = open(config(2, 1));
  // Rank 0 creates the snapshot, each rank saves its own shard, and rank 0 finalizes it.
  auto id = creator->create_snapshot(5, {});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(creator->save_rank(*id, shard(0, 5)).has_value());
  ASSERT_TRUE(other->save_rank(*id, shard(1, 5)).has_value());
  ASSERT_TRUE(creator->finalize_snapshot(*id).has_value());
  // Both writers are closed before any reader opens.
  creator.reset();
  other.reset();

  for (std::uint32_t rank : {0u, 1u}) {
    auto reader = open_read_only(rank);
    auto loaded = reader->load(*id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(same_tensors(*loaded, shard(rank, 5))) << "rank " << rank;
  }
  // A reader may ask for any rank: a store's older snapshots may have more ranks than it has now.
  auto outsider = Coordinator::open_read_only(storage_, 2);
  ASSERT_TRUE(outsider.has_value()) << outsider.error().message();
  auto missing_rank = (*outsider)->load(*id);
  ASSERT_FALSE(missing_rank.has_value());
  EXPECT_EQ(missing_rank.error().kind(), ErrorKind::CheckpointNotFound);
  EXPECT_NE(missing_rank.error().message().find("Rank 2 not found in snapshot"), std::string::npos)
      << missing_rank.error().message();
}

// A named change attempted on a reader; `existing` is the delta from two_snapshots.
struct Change {
  const char* name;
  std::function<Status(Coordinator&, const Uuid& existing)> apply;
};

// Lets gtest print a parameter by its name.
void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class ReadOnlyRefusal : public ReadOnlyTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ReadOnlyRefusal, IsRefusedAndTheStoreStaysAsItWas) {
  const auto [full, delta] = two_snapshots();
  const auto before = tree_of(root());
  auto reader = open_read_only();

  const Status changed = GetParam().apply(*reader, delta);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), ErrorKind::InvalidConfig);
  EXPECT_NE(changed.error().message().find("read-only"), std::string::npos) << changed.error().message();

  // A refused change leaves the pins and the snapshot list as they were.
  EXPECT_EQ(reader->pinned_steps(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(reader->list_snapshots().size(), 2u);
  reader.reset();
  EXPECT_EQ(tree_of(root()), before);
  expect_no_write_calls();
}

// Turns a Result of any value type into a Status, keeping its error.
Status status_of(auto result) {
  if (!result) return fail(result.error());
  return {};
}

// Six changing operations, each expected to fail with InvalidConfig mentioning "read-only". Save
// and CreateSnapshot use step 3, and SaveRank and FinalizeSnapshot target the delta.
INSTANTIATE_TEST_SUITE_P(
    EveryChange, ReadOnlyRefusal,
    ::testing::Values(
        Change{"Save", [](Coordinator& c, const Uuid&) { return c.save(Uuid::random_v4(), 3, shard(0, 3), {}); }},
        Change{"Pin", [](Coordinator& c, const Uuid&) { return status_of(c.pin(2)); }},
        Change{"Unpin", [](Coordinator& c, const Uuid&) { return status_of(c.unpin(1)); }},
        Change{"CreateSnapshot", [](Coordinator& c, const Uuid&) { return status_of(c.create_snapshot(3, {})); }},
        Change{"SaveRank", [](Coordinator& c, const Uuid& existing) { return c.save_rank(existing, shard(0, 3)); }},
        Change{"FinalizeSnapshot", [](Coordinator& c, const Uuid& existing) { return c.finalize_snapshot(existing); }}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
