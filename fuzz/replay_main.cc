// A main for the fuzz targets built without libFuzzer: runs the target once on every file
// named, or found directly inside a directory named, on the command line. The normal build
// replays each target's corpus this way under CTest, so every seed and every input that once
// failed is checked by the ordinary compiler and test command.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  // A copy of exactly the input's length, so that reads past its end are not hidden.
  std::vector<std::uint8_t> input(contents.begin(), contents.end());
  return LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named = argv[i];
    if (!std::filesystem::is_directory(named)) {
      inputs.push_back(named);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(named)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input given\n");
    return 1;
  }
  for (const auto& path : inputs) {
    if (replay(path) != 0) return 1;
  }
  std::printf("replay: %zu inputs, none failed\n", inputs.size());
  return 0;
}
