#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tarnwick::testing {

// The format the suites create their stores in. The suites that do not depend on the stored
// layout run once as they are and once more with TARNWICK_TEST_FORMAT=3 (tests/CMakeLists.txt).
inline std::uint32_t test_format_version() {
  const char* chosen = std::getenv("TARNWICK_TEST_FORMAT");
  return chosen != nullptr && std::string_view(chosen) == "3" ? 3 : 2;
}

}  // namespace tarnwick::testing

// Skips a test that reads or edits the rank entries a format-2 manifest holds, which a format-3
// store keeps in its packs' descriptors instead.
#define SKIP_WHERE_ENTRIES_LIVE_IN_PACKS()                      \
  if (::tarnwick::testing::test_format_version() == 3)          \
  GTEST_SKIP() << "edits rank entries in the manifest, where format 3 keeps none"

