// What only the local filesystem backend does: padding, files on disk and their modes, the walk
// of `list`, versions, the fsync switch, and keeping every operation inside the store root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "storage/scratch_dir.h"
#include "storage/storage.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// An unopenable path leaves the stream failed, so its iterator starts at end and the result is an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
  // The temporary stream creates or truncates the file and closes it at the end of this statement,
  // so the bytes are on disk before the next line runs.
  std::ofstream(path, std::ios::binary) << text;
}

// The names directly inside `dir`.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Members initialize in declaration order, which is why `scratch_` comes first: `root_` is built
// from its path and `store_` from `root_`.
class LocalStorageTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "store";
  LocalStorage store_{root_};
};

struct PaddingCase {
  const char* name;
  std::uint64_t block_size;
  std::vector<std::size_t> part_sizes;
  // The expected file length on disk after zero padding, not the payload length.
  std::size_t file_size;
};

// Gives gtest the row's name in failure output in place of a byte dump of the struct.
void PrintTo(const PaddingCase& row, std::ostream* out) { *out << row.name; }

class Padding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, FileIsThePartsThenZerosUpToABlockMultiple) {
  const PaddingCase& row = GetParam();
  testing::ScratchDir scratch;
  const LocalStorage store(scratch.path(), row.block_size);
  std::vector<std::string> contents;
  std::string payload;
  for (std::size_t i = 0; i < row.part_sizes.size(); ++i) {
    // Each part is filled with its own letter ('a', 'b', ...), so parts written out of order or
    // dropped show up in the comparison.
    contents.emplace_back(row.part_sizes[i], static_cast<char>('a' + i));
    payload += contents.back();
  }
  std::vector<ByteView> parts;
  for (const auto& content : contents) parts.push_back(as_bytes(content));

  ASSERT_TRUE(store.put_parts("object", parts));

  std::string expected = payload;
  // The payload is extended with zero bytes to `file_size`; `get` must return those padding zeros
  // as well, not only the payload.
  expected.resize(row.file_size, '\0');
  EXPECT_EQ(read_file(scratch.path() / "object"), expected);
  const auto got = store.get("object");
  ASSERT_TRUE(got);
  EXPECT_EQ(as_text(*got), expected);
}

// Worked: 5 bytes in 4096-byte blocks give 4096; 4097 give 8192; one empty part stays 0 bytes;
// parts 3+0+2 = 5 give 4096; 25 bytes in 16-byte blocks give 32; block size 0 turns padding off,
// leaving 5.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Padding,
    ::testing::Values(PaddingCase{"five_bytes", 4096, {5}, 4096}, PaddingCase{"exactly_one_block", 4096, {4096}, 4096},
                      PaddingCase{"one_byte_over", 4096, {4097}, 8192}, PaddingCase{"nothing", 4096, {0}, 0},
                      PaddingCase{"parts_3_0_2", 4096, {3, 0, 2}, 4096},
                      PaddingCase{"many_blocks_of_a_small_size", 16, {5, 20}, 32},
                      PaddingCase{"padding_off", 0, {5}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Files are created 0666 and directories 0777, narrowed by the umask as any tool's are, so that
// the people sharing a store's machine can read it as they read their other files.
struct ModeCase {
  const char* name;
  // The umask set for the whole process while this row runs.
  mode_t umask;
  mode_t file;
  mode_t directory;
};

void PrintTo(const ModeCase& row, std::ostream* out) { *out << row.name; }

class CreatedModes : public ::testing::TestWithParam<ModeCase> {
 protected:
  // The umask is process-wide, so it is saved here and restored in `TearDown` to keep it from
  // leaking into later tests.
  void SetUp() override { saved_umask_ = ::umask(GetParam().umask); }
  void TearDown() override { ::umask(saved_umask_); }

  mode_t saved_umask_ = 0;
};

TEST_P(CreatedModes, AreTheUsualOnesLessTheUmask) {
  testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "store";
  const LocalStorage store(root);
  // The nested key makes the store create every missing directory on the way, and the loop below
  // checks the mode of each one.
  ASSERT_TRUE(store.put("snapshots/x/y/rank_0.pack", as_bytes("pack")));
  auto writer = store.open_writer("streamed.pack");
  ASSERT_TRUE(writer);
  const ByteView parts[] = {as_bytes("pack")};
  // The streamed object only appears under its key on `commit`, so its mode is checked against the
  // same rule as `put`.
  ASSERT_TRUE((*writer)->append(parts));
  ASSERT_TRUE((*writer)->commit());

  // The empty name checks the root itself, which the store created too.
  for (const char* dir : {"", "snapshots", "snapshots/x", "snapshots/x/y"}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(fs::is_directory(root / dir));
    EXPECT_EQ(static_cast<mode_t>(fs::status(root / dir).permissions()), GetParam().directory);
  }
  for (const char* file : {"snapshots/x/y/rank_0.pack", "streamed.pack"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(static_cast<mode_t>(fs::status(root / file).permissions()), GetParam().file);
  }
  // Only the object itself is left in its directory, so no temporary file survives a successful
  // `put`.
  EXPECT_THAT(names_in(root / "snapshots/x/y"), UnorderedElementsAre("rank_0.pack"));
}

// Worked: umask 022 turns 0666 into 0644 and 0777 into 0755; umask 077 turns them into 0600 and
// 0700.
INSTANTIATE_TEST_SUITE_P(Umasks, CreatedModes,
                         ::testing::Values(ModeCase{"group_and_others_read", 022, 0644, 0755},
                                           ModeCase{"group_writes", 002, 0664, 0775},
                                           ModeCase{"owner_only", 077, 0600, 0700}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalStorageTest, DeletingADirectoryIsAnIoErrorAndKeepsIt) {
  fs::create_directories(root_ / "snapshots/a");
  // A key that names a directory is not removed recursively: the call fails with Io and leaves the
  // directory as it was.
  const auto status = store_.delete_object("snapshots/a");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(root_ / "snapshots/a"));
}

TEST_F(LocalStorageTest, RemoveDirRemovesOnlyAnEmptyDirectoryAndNeverFails) {
  ASSERT_TRUE(store_.put("snapshots/full/rank_0.pack", as_bytes("x")));
  fs::create_directories(root_ / "snapshots/empty");

  // The calls on a non-empty directory, a missing one and a file all report success without
  // changing anything; only the empty directory is actually removed.
  EXPECT_TRUE(store_.remove_dir("snapshots/full"));
  EXPECT_TRUE(store_.remove_dir("snapshots/empty"));
  EXPECT_TRUE(store_.remove_dir("snapshots/missing"));
  EXPECT_TRUE(store_.remove_dir("snapshots/full/rank_0.pack"));

  EXPECT_TRUE(fs::is_regular_file(root_ / "snapshots/full/rank_0.pack"));
  EXPECT_FALSE(fs::exists(root_ / "snapshots/empty"));
}

TEST_F(LocalStorageTest, ListIncludesStrayTemporaryFilesAndNoKeyStartsWithASlash) {
  ASSERT_TRUE(store_.put("manifest.json", as_bytes("{}")));
  ASSERT_TRUE(store_.put("snapshots/a/rank_0.pack", as_bytes("x")));
  // The file name follows the store's temporary naming, the kind a write cut short would leave
  // behind.
  write_file(root_ / "snapshots/a/.tmpAbC123", "interrupted");

  const auto keys = store_.list("").value();
  EXPECT_THAT(keys, UnorderedElementsAre("manifest.json", "snapshots/a/rank_0.pack", "snapshots/a/.tmpAbC123"));
  for (const auto& key : keys) EXPECT_FALSE(key.starts_with('/')) << key;
  // A leading slash in the prefix is rejected as a Storage error rather than read as an absolute
  // path.
  EXPECT_THAT(store_.list("/").error().kind(), ErrorKind::Storage);
}

std::vector<std::string> described(const Result<std::vector<ListedChild>>& children) {
  std::vector<std::string> out;
  // Adds "/" to directory names so one string comparison checks both the name and whether it is a
  // directory.
  for (const auto& child : children.value()) out.push_back(child.name + (child.is_directory ? "/" : ""));
  return out;
}

// One level below the prefix, directories marked. Only the local listing sees a directory that
// holds nothing; the listing every backend inherits derives the level from the objects.
TEST_F(LocalStorageTest, ListChildrenShowsOneLevelAndEmptyDirectories) {
  ASSERT_TRUE(store_.put("manifest.json", as_bytes("{}")));
  ASSERT_TRUE(store_.put("snapshots/a/rank_0.pack", as_bytes("x")));
  ASSERT_TRUE(store_.put("snapshots/a/rank_1.pack", as_bytes("x")));
  ASSERT_TRUE(store_.put("snapshots/b/deeper/file", as_bytes("x")));
  ASSERT_TRUE(store_.put("snapshots/notes.txt", as_bytes("x")));
  fs::create_directories(root_ / "snapshots/empty");

  EXPECT_THAT(described(store_.list_children("snapshots")),
              UnorderedElementsAre("a/", "b/", "notes.txt", "empty/"));
  // The qualified call skips virtual dispatch and runs the base class listing, which derives the
  // level from the object keys and so cannot see "empty".
  EXPECT_THAT(described(store_.StorageBackend::list_children("snapshots")),
              UnorderedElementsAre("a/", "b/", "notes.txt"));
  EXPECT_THAT(described(store_.list_children("")), UnorderedElementsAre("manifest.json", "snapshots/"));
  EXPECT_THAT(described(store_.StorageBackend::list_children("")), UnorderedElementsAre("manifest.json", "snapshots/"));
  // A missing prefix gives an empty listing, not an error; a prefix that climbs out of the root is
  // a Storage error.
  EXPECT_THAT(described(store_.list_children("snapshots/missing")), IsEmpty());
  EXPECT_THAT(store_.list_children("../up").error().kind(), ErrorKind::Storage);
}

struct TemporaryNameCase {
  const char* name;
  bool temporary;
};

class TemporaryNames : public ::testing::TestWithParam<TemporaryNameCase> {};

TEST_P(TemporaryNames, MatchOnlyTheStoresOwnNaming) {
  EXPECT_EQ(is_temporary_name(GetParam().name), GetParam().temporary) << GetParam().name;
}

// By these rows, a temporary name is ".tmp" followed by exactly six letters or digits: five or
// seven characters, a hyphen, no leading dot or anything before the dot all fail to match.
INSTANTIATE_TEST_SUITE_P(Names, TemporaryNames,
                         ::testing::Values(TemporaryNameCase{".tmpAbC123", true}, TemporaryNameCase{".tmp000000", true},
                                           TemporaryNameCase{".tmpAbC12", false},
                                           TemporaryNameCase{".tmpAbC1234", false},
                                           TemporaryNameCase{".tmpAb-123", false}, TemporaryNameCase{"tmpAbC1234", false},
                                           TemporaryNameCase{"x.tmpAbC123", false},
                                           TemporaryNameCase{"manifest.json", false}));

TEST_F(LocalStorageTest, ListSkipsSymbolicLinksAndWhatTheyPointAt) {
  ASSERT_TRUE(store_.put("snapshots/a/rank_0.pack", as_bytes("x")));
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret", "s");
  // The outside directory lies under the scratch directory, not under the root, so listing it
  // through the link would report files that are not the store's.
  fs::create_directory_symlink(outside, root_ / "snapshots/linked_dir");
  fs::create_symlink(outside / "secret", root_ / "snapshots/a/linked_file");

  EXPECT_THAT(store_.list("").value(), UnorderedElementsAre("snapshots/a/rank_0.pack"));
}

TEST_F(LocalStorageTest, ListReplacesInvalidUtf8InNames) {
  fs::create_directories(root_ / "snapshots");
  write_file(root_ / "snapshots/bad\xff.pack", "x");
  // The invalid byte 0xff is replaced by U+FFFD, whose UTF-8 encoding is EF BF BD, so every listed
  // key is valid UTF-8.
  EXPECT_THAT(store_.list("snapshots").value(), UnorderedElementsAre("snapshots/bad\xEF\xBF\xBD.pack"));
}

TEST_F(LocalStorageTest, ListOfAFileGivesThatFile) {
  ASSERT_TRUE(store_.put("manifest.json", as_bytes("{}")));
  // A prefix that names an object lists just that object.
  EXPECT_THAT(store_.list("manifest.json").value(), UnorderedElementsAre("manifest.json"));
}

TEST_F(LocalStorageTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory already sits where the object should go, so the final rename of the
  // temporary file onto it fails.
  fs::create_directories(root_ / "snapshots/a/rank_0.pack/occupied");

  const auto status = store_.put("snapshots/a/rank_0.pack", as_bytes("x"));

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Storage);
  // The message names the destination path followed by ": " and the system's reason.
  EXPECT_THAT(status.error().message(),
              ::testing::StartsWith("Storage backend error: Failed to persist " +
                                    (root_ / "snapshots/a/rank_0.pack").string() + ": "));
  // Only the blocking directory remains, so the temporary file was removed after the rename
  // failed.
  EXPECT_THAT(names_in(root_ / "snapshots/a"), UnorderedElementsAre("rank_0.pack"));
  EXPECT_THAT(names_in(root_ / "snapshots/a/rank_0.pack"), UnorderedElementsAre("occupied"));
}

struct SwitchCase {
  const char* name;
  const char* value;
  bool enabled;
};

class FsyncSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(FsyncSwitch, IsOffOnlyForExactlyZeroOrFalse) {
  // fsync stays on unless the value is exactly "0" or "false"; other case, trailing space, other
  // words, a non-UTF-8 byte and an unset variable (null) all keep it on.
  EXPECT_EQ(fsync_switch_from(GetParam().value), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(Values, FsyncSwitch,
                         ::testing::Values(SwitchCase{"zero", "0", false}, SwitchCase{"false", "false", false},
                                           SwitchCase{"capital_False", "False", true},
                                           SwitchCase{"upper_FALSE", "FALSE", true}, SwitchCase{"no", "no", true},
                                           SwitchCase{"off", "off", true}, SwitchCase{"empty", "", true},
                                           SwitchCase{"unset", nullptr, true}, SwitchCase{"one", "1", true},
                                           SwitchCase{"zero_with_space", "0 ", true},
                                           SwitchCase{"not_utf8", "\xff", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The death tests below run their statement in a freshly started copy of the test binary, so
// that process-wide state (the cached fsync switch, resource limits) starts clean and stays
// contained.
TEST(FsyncSwitchDeathTest, IsReadOnceFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first call caches "false"; the environment changed afterwards must not reach the second
  // call. `_Exit` ends the child without running destructors or exit handlers, and the empty
  // matcher accepts any stderr.
  EXPECT_EXIT(
      {
        ::setenv("TARNWICK_FSYNC", "false", 1);
        const bool first = fsync_enabled();
        ::setenv("TARNWICK_FSYNC", "1", 1);
        const bool second = fsync_enabled();
        std::fprintf(stderr, "first=%d second=%d\n", first, second);
        std::_Exit(!first && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// `SetUp` replaces the base's, which this fixture does not rely on, and sets the style for every
// death test that uses it.
class LocalStorageDeathTest : public LocalStorageTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends a death test's child, which skips destructors, so its scratch directory is removed here.
[[noreturn]] void exit_child(bool passed, const fs::path& scratch) {
  std::error_code ignored;
  // The error_code overload keeps a failing removal from throwing in the child, so the exit code
  // alone reports the result.
  fs::remove_all(scratch, ignored);
  std::_Exit(passed ? 0 : 1);
}

// Writes past a file size limit of 8 KiB; exits 0 when the write failed with Io and left no
// temporary file behind.
[[noreturn]] void write_past_file_size_limit(const LocalStorage& store, const fs::path& scratch) {
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of killing the
  // process, so the store gets to see the failure.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{8192, 8192};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // 100000 bytes is far beyond the 8192-byte soft and hard limit set just above.
  const std::string payload(100000, 'x');
  const auto status = store.put("snapshots/a/rank_0.pack", as_bytes(payload));
  const bool io = !status && status.error().kind() == ErrorKind::Io;
  // The directory must hold neither the object nor a temporary file.
  const bool clean = fs::is_empty(store.root() / "snapshots/a");
  std::fprintf(stderr, "%s clean=%d\n", status ? "ok" : status.error().message().c_str(), clean);
  exit_child(io && clean, scratch);
}

TEST_F(LocalStorageDeathTest, FailedWriteIsIoAndRemovesTheTemporaryFile) {
  // "File too large" is the strerror text of EFBIG; it must appear in the stderr line the child
  // prints.
  EXPECT_EXIT(write_past_file_size_limit(store_, scratch_.path()), ::testing::ExitedWithCode(0), "File too large");
}

std::uint64_t address_space_in_use() {
  // The first field of statm is the total program size in pages; multiplying by the page size
  // gives the bytes of address space in use.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Reads the 1 GiB object "big.pack" with only 64 MiB of address space to spare; exits 0 when both reads
// failed with Io instead of throwing.
[[noreturn]] void read_beyond_address_space(const LocalStorage& store, const fs::path& scratch) {
  // Only 64 MiB are left above the current use, so reading the 1 GiB object into memory cannot be
  // allocated.
  const std::uint64_t cap = address_space_in_use() + (std::uint64_t{64} << 20);
  const rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
  const auto whole = store.get("big.pack");
  const auto range = store.get_range("big.pack", 0, std::uint64_t{1} << 30);
  const bool refused =
      !whole && whole.error().kind() == ErrorKind::Io && !range && range.error().kind() == ErrorKind::Io;
  std::fprintf(stderr, "%s\n", whole ? "ok" : whole.error().message().c_str());
  exit_child(refused, scratch);
}

TEST_F(LocalStorageDeathTest, AllocationFailureIsAnIoError) {
#if defined(__SANITIZE_ADDRESS__)
  // Skipped under the address sanitizer, whose own reservations already exceed the limit set in
  // the child.
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  fs::create_directories(root_);
  std::ofstream(root_ / "big.pack").close();
  // The file is grown to 1 GiB of zeros without the test writing those bytes itself.
  fs::resize_file(root_ / "big.pack", std::uint64_t{1} << 30);
  // "Cannot allocate memory" is the strerror text of ENOMEM, expected in the message the child
  // prints.
  EXPECT_EXIT(read_beyond_address_space(store_, scratch_.path()), ::testing::ExitedWithCode(0), "Cannot allocate memory");
}

// The version of an object changes with every write, also one of the same size and content,
// and stays while nothing writes it.
TEST_F(LocalStorageTest, VersionChangesWithEveryWriteAndOnlyThen) {
  // An object that was never written has no version.
  EXPECT_EQ(store_.version("manifest.json"), std::nullopt);
  ASSERT_TRUE(store_.put("manifest.json", as_bytes("{}")));
  const std::optional<std::string> first = store_.version("manifest.json");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(store_.version("manifest.json"), first);
  ASSERT_TRUE(store_.get("manifest.json"));
  EXPECT_EQ(store_.version("manifest.json"), first) << "a read changes nothing";

  std::set<std::string> seen{*first};
  // Twenty rewrites with the same two bytes must each give a version not seen before; `insert`
  // returning false means one was repeated.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store_.put("manifest.json", as_bytes("{}")));
    const std::optional<std::string> next = store_.version("manifest.json");
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(seen.insert(*next).second) << "write " << i << " kept an earlier version: " << *next;
  }
  // A key that climbs out of the root gives no version rather than an error.
  EXPECT_EQ(store_.version("../manifest.json"), std::nullopt);
  EXPECT_EQ(store_.StorageBackend::version("manifest.json"), std::nullopt) << "the default knows no version";
}

// A directory of the store replaced by a link to one outside it: the outside directory holds a
// sentinel and what the store's key names there. Reads follow the link; no change does.
struct LinkCase {
  const char* name;
  std::string linked;  // the store directory that is a link
  std::string key;     // an object below it
};

void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }

class LinkedDirectory : public ::testing::TestWithParam<LinkCase> {
 protected:
  // Worked: for key "snapshots/a/inner/rank_0.pack" linked at "snapshots/a", `below` is
  // "inner/rank_0.pack", since the substring skips the linked prefix and its slash; that file is
  // written outside, and then root/snapshots/a becomes a link to the outside directory.
  void SetUp() override {
    const LinkCase& row = GetParam();
    fs::create_directories(outside_ / "inner");
    write_file(outside_ / "sentinel", "keep me");
    const std::string below = row.key.substr(row.linked.size() + 1);
    fs::create_directories((outside_ / below).parent_path());
    write_file(outside_ / below, "outside bytes");
    fs::create_directories((root_ / row.linked).parent_path());
    fs::create_directory_symlink(outside_, root_ / row.linked);
  }

  // The relative paths of everything under the outside directory, compared before and after, prove
  // that nothing there was created or removed.
  std::set<std::string> outside_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) {
      names.insert(fs::relative(entry.path(), outside_).string());
    }
    return names;
  }

  testing::ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "store";
  fs::path outside_ = scratch_.path() / "outside";
  LocalStorage store_{root_};
};

TEST_P(LinkedDirectory, IsReadThroughButNeverChanged) {
  const LinkCase& row = GetParam();
  const std::set<std::string> before = outside_names();
  // The key up to its last slash, e.g. "snapshots/a/inner" for the deeper case.
  const std::string directory = row.key.substr(0, row.key.rfind('/'));

  const auto read = store_.get(row.key);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(as_text(*read).substr(0, 13), "outside bytes");
  EXPECT_TRUE(store_.exists(row.key).value());

  // An ASSERT inside the lambda only returns from the lambda, so the later calls are still
  // checked. Each refusal must be a Storage error that names the key and the linked directory and
  // says the change would fall outside the store.
  const auto refused = [&](const auto& result, const std::string& key) {
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().kind(), ErrorKind::Storage);
    EXPECT_THAT(result.error().message(), HasSubstr("refusing to change \"" + key + "\""));
    EXPECT_THAT(result.error().message(), HasSubstr("symbolic link \"" + row.linked + "\""));
    EXPECT_THAT(result.error().message(), HasSubstr("outside the store"));
  };
  refused(store_.delete_object(row.key), row.key);
  refused(store_.put(row.key, as_bytes("overwritten")), row.key);
  // Even an empty object and new nested directories below the link are refused, so no directory is
  // created outside.
  refused(store_.put(directory + "/dropped", {}), directory + "/dropped");
  refused(store_.put(directory + "/new/deeper/file", as_bytes("x")), directory + "/new/deeper/file");
  refused(store_.open_writer(directory + "/streamed.pack"), directory + "/streamed.pack");
  refused(store_.remove_dir(row.linked + "/inner"), row.linked + "/inner");
  // The link itself is not a directory of the store, so removing it succeeds without touching
  // anything; the check below confirms the link is still there.
  EXPECT_TRUE(store_.remove_dir(row.linked)) << "the link itself is no directory to remove";
  EXPECT_FALSE(store_.changes_stay_inside(directory));
  EXPECT_FALSE(store_.changes_stay_inside(row.linked));

  EXPECT_EQ(outside_names(), before);
  EXPECT_EQ(read_file(outside_ / "sentinel"), "keep me");
  EXPECT_TRUE(fs::is_symlink(root_ / row.linked));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedDirectory,
    ::testing::Values(LinkCase{"snapshot_directory", "snapshots/a", "snapshots/a/rank_0.pack"},
                      LinkCase{"snapshots_directory", "snapshots", "snapshots/a/rank_0.pack"},
                      LinkCase{"deeper_below_the_link", "snapshots/a", "snapshots/a/inner/rank_0.pack"}),
    [](const auto& info) { return std::string(info.param.name); });

// A store kept on a linked disk: the root itself may be a link, and everything works through it.
TEST(LinkedRoot, IsFollowedByEveryOperation) {
  // Unlike a link inside the store, a linked root is accepted: every change lands in the directory
  // it points at.
  testing::ScratchDir scratch;
  fs::create_directories(scratch.path() / "disk");
  fs::create_directory_symlink(scratch.path() / "disk", scratch.path() / "store");
  const LocalStorage store(scratch.path() / "store");

  ASSERT_TRUE(store.put("snapshots/a/rank_0.pack", as_bytes("pack")));
  ASSERT_TRUE(store.put("snapshots/a/dropped", {}));
  EXPECT_TRUE(store.changes_stay_inside("snapshots/a"));
  // The stored object may carry zero padding after its payload, so only the four payload bytes are
  // compared.
  EXPECT_EQ(as_text(store.get("snapshots/a/rank_0.pack").value()).substr(0, 4), "pack");
  EXPECT_TRUE(fs::is_regular_file(scratch.path() / "disk/snapshots/a/rank_0.pack"));
  ASSERT_TRUE(store.delete_object("snapshots/a/rank_0.pack"));
  ASSERT_TRUE(store.delete_object("snapshots/a/dropped"));
  ASSERT_TRUE(store.remove_dir("snapshots/a"));
  // The object, the empty marker and the directory "a" are all gone through the link, leaving
  // "snapshots" empty on the real disk.
  EXPECT_THAT(names_in(scratch.path() / "disk/snapshots"), IsEmpty());
}

// A link in place of an object is replaced or removed itself; what it points at stays as it was.
TEST_F(LocalStorageTest, ALinkInPlaceOfAnObjectIsNeverFollowedByAChange) {
  const fs::path outside = scratch_.path() / "outside_file";
  write_file(outside, "keep me");
  fs::create_directories(root_ / "snapshots/a");
  fs::create_symlink(outside, root_ / "snapshots/a/rank_0.pack");
  fs::create_symlink(outside, root_ / "snapshots/a/rank_1.pack");

  // The write replaces the link with a regular file, and the delete removes the second link
  // itself.
  ASSERT_TRUE(store_.put("snapshots/a/rank_0.pack", as_bytes("new")));
  ASSERT_TRUE(store_.delete_object("snapshots/a/rank_1.pack"));

  EXPECT_FALSE(fs::is_symlink(root_ / "snapshots/a/rank_0.pack"));
  // `symlink_status` does not follow the link, so this checks that the link itself is gone, not
  // only its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "snapshots/a/rank_1.pack")));
  EXPECT_EQ(read_file(outside), "keep me");
}

// Keys that, joined to the root as they are, would name the sentinel outside the root, the
// directory holding the root, or (cut short at a NUL) another object inside it.
struct EscapeCase {
  const char* name;
  // "<base>" stands for the directory that holds the root.
  std::string key;
};

void PrintTo(const EscapeCase& escape, std::ostream* out) { *out << escape.name; }

class HostileKeys : public ::testing::TestWithParam<EscapeCase> {
 protected:
  void SetUp() override {
    write_file(base_ / "sentinel", "keep me");
    fs::create_directories(base_ / "empty_sibling");
    fs::create_directories(root_ / "a");
    ASSERT_TRUE(store_.put("victim", as_bytes("victim bytes")));
  }

  // "<base>" is six characters long and is replaced by the absolute path of the directory holding
  // the root.
  std::string key() const {
    std::string key = GetParam().key;
    if (key.starts_with("<base>")) key.replace(0, 6, base_.string());
    return key;
  }

  testing::ScratchDir scratch_;
  fs::path base_ = scratch_.path();
  fs::path root_ = base_ / "store";
  LocalStorage store_{root_};
};

// Every operation must fail as a Storage error before touching the file system; `version` and
// `changes_stay_inside` report no version and false instead.
TEST_P(HostileKeys, NothingOutsideTheRootOrBehindTheKeyIsTouched) {
  const std::string key = this->key();
  const ByteView parts[] = {as_bytes("overwritten")};
  EXPECT_EQ(store_.put(key, as_bytes("overwritten")).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.put_parts(key, parts).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.get(key).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.get_range(key, 0, 64).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.exists(key).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.delete_object(key).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.remove_dir(key).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.list(key).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(store_.version(key), std::nullopt);
  EXPECT_FALSE(store_.changes_stay_inside(key));

  EXPECT_EQ(read_file(base_ / "sentinel"), "keep me");
  EXPECT_TRUE(fs::is_directory(base_ / "empty_sibling"));
  // Nothing was created or removed next to the root or inside it, and directory "a" stayed empty.
  EXPECT_THAT(names_in(base_), UnorderedElementsAre("sentinel", "empty_sibling", "store"));
  EXPECT_THAT(names_in(root_), UnorderedElementsAre("a", "victim"));
  EXPECT_THAT(names_in(root_ / "a"), IsEmpty());
  // The victim was written through the store and may be padded, so only its twelve payload bytes
  // are compared.
  EXPECT_EQ(read_file(root_ / "victim").substr(0, 12), "victim bytes");
}

// The NUL rows are built with an explicit length (12 and 4) so the string keeps the NUL; cut
// there, the keys would name "victim" and directory "a".
INSTANTIATE_TEST_SUITE_P(
    Keys, HostileKeys,
    ::testing::Values(EscapeCase{"parent_sentinel", "../sentinel"},
                      EscapeCase{"through_a_subdirectory", "a/../../sentinel"},
                      EscapeCase{"absolute_sentinel", "<base>/sentinel"},
                      EscapeCase{"parent_empty_directory", "../empty_sibling"},
                      EscapeCase{"absolute_base", "<base>"}, EscapeCase{"parent_of_root", ".."},
                      EscapeCase{"nul_cuts_to_another_object", std::string("victim\0.pack", 12)},
                      EscapeCase{"nul_cuts_to_a_directory", std::string("a\0/x", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
