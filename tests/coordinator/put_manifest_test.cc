/*
 * Tests that put_manifest stores the manifest text as given and, only for a format-2 store whose
 * manifest is above a byte threshold, prints one line on standard error naming the size, the write
 * time and the command that converts that store. Every case goes through said_writing, which
 * captures standard error around a single put_manifest call. The line is said once per store root
 * in a process: a second LocalStorage on the same root stays silent, while another root gets its
 * own line. The store path in the command is normalized and shell-quoted.
 */
#include "coordinator/put_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "formats/manifest.h"
#include "storage/scratch_dir.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The threshold is exclusive: the Sizes cases show 4097 bytes get a line and exactly 4096 bytes do
// not.
constexpr std::uint64_t kThreshold = 4096;

// What put_manifest printed on standard error for one write of `bytes` bytes.
std::string said_writing(const StorageBackend& storage, std::uint32_t format_version, std::uint64_t bytes,
                         std::uint64_t threshold = kThreshold) {
  // The manifest is `bytes` copies of 'x', so its size is exactly `bytes`.
  const std::string text(bytes, 'x');
  ::testing::internal::CaptureStderr();
  const Status put = put_manifest(storage, format_version, text, threshold);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(put) << put.error().message();
  Result<Bytes> stored = storage.get(kManifestKey);
  // Only a prefix is compared: the stored bytes must begin with the text that was passed in.
  EXPECT_TRUE(stored && as_text(*stored).starts_with(text)) << "the manifest is written as given";
  return said;
}

// One Sizes row: `name` becomes the test's suffix, and `said` tells whether any output is
// expected.
struct SizeCase {
  const char* name;
  std::uint32_t format_version;
  std::uint64_t bytes;
  bool said;
};

class LargeManifestTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LargeManifestTest, OnlyAFormat2ManifestAboveTheThresholdIsWorthAWord) {
  testing::ScratchDir dir;
  LocalStorage storage(dir.path());
  const std::string said = said_writing(storage, GetParam().format_version, GetParam().bytes);
  // Only whether something was printed is checked here; its wording is tested separately.
  EXPECT_EQ(!said.empty(), GetParam().said) << said;
}

// Format 3 at four times the threshold stays silent, so size alone is not enough to trigger the
// line.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeManifestTest,
    ::testing::Values(SizeCase{"Format2Above", kFormatEntriesInManifest, kThreshold + 1, true},
                      SizeCase{"Format2AtTheThreshold", kFormatEntriesInManifest, kThreshold, false},
                      SizeCase{"Format2Below", kFormatEntriesInManifest, 100, false},
                      SizeCase{"Format3Above", kFormatEntriesInPacks, kThreshold * 4, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(LargeManifest, TheLineNamesTheSizeTheWriteAndTheConversionOfThisStore) {
  testing::ScratchDir dir;
  LocalStorage storage(dir.path());
  // 3 MiB against a 1 MiB threshold, so the size is expected to read "3.0 MiB".
  const std::string said = said_writing(storage, kFormatEntriesInManifest, 3 * 1024 * 1024, 1024 * 1024);
  EXPECT_THAT(said, StartsWith("[Tarnwick] manifest.json of " + dir.path().string() + " is 3.0 MiB, and writing it took "));
  // The duration varies from run to run, so only its digits are matched.
  EXPECT_THAT(said, MatchesRegex(".* took [0-9]+ ms, which every save pays again: .*\n"));
  EXPECT_THAT(said, HasSubstr("`tarnwick convert " + dir.path().string() + " --to 3`"));
  // The only newline is the last character: the message is a single line.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line";
}

TEST(LargeManifest, IsSaidOncePerStoreInAProcess) {
  testing::ScratchDir dir;
  LocalStorage storage(dir.path());
  EXPECT_THAT(said_writing(storage, kFormatEntriesInManifest, kThreshold + 1), Not(IsEmpty()));
  EXPECT_THAT(said_writing(storage, kFormatEntriesInManifest, kThreshold * 2), IsEmpty());
  // A new object on the same root is still silent, so what was already said is remembered per
  // root, not per LocalStorage.
  LocalStorage again(dir.path());  // another manager of the same store
  EXPECT_THAT(said_writing(again, kFormatEntriesInManifest, kThreshold * 2), IsEmpty());

  testing::ScratchDir other;
  LocalStorage other_storage(other.path());
  EXPECT_THAT(said_writing(other_storage, kFormatEntriesInManifest, kThreshold + 1),
              HasSubstr("tarnwick convert " + other.path().string() + " --to 3"));
}

TEST(LargeManifest, TheStoreIsNamedSoThatAShellTakesItFromAnyDirectory) {
  testing::ScratchDir dir;
  struct PathCase {
    fs::path root;
    std::string named;
  };
  // The first case expects ".." to be resolved away. The second expects the path in single quotes,
  // with the embedded quote closed, escaped and reopened as '\''.
  const PathCase cases[] = {
      {dir.path() / "runs" / ".." / "plain", (dir.path() / "plain").string()},
      {dir.path() / "it's mine", "'" + dir.path().string() + "/it'\\''s mine'"},
  };
  for (const PathCase& path : cases) {
    fs::create_directories(path.root);
    LocalStorage storage(path.root);
    EXPECT_THAT(said_writing(storage, kFormatEntriesInManifest, kThreshold + 1),
                HasSubstr("`tarnwick convert " + path.named + " --to 3`"));
  }
}

}  // namespace
}  // namespace tarnwick
