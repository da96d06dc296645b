#include "coordinator/put_manifest.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "formats/manifest.h"

namespace tarnwick {
namespace {

// The store as the user can name it from any directory: absolute, and quoted for a shell when it
// holds anything but the characters paths are usually made of.
std::string shell_path(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  const std::string text = (error ? root : absolute.lexically_normal()).string();
  const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string large_manifest_line(const std::string& store, std::uint64_t bytes, std::chrono::nanoseconds took) {
  char figures[96];
  std::snprintf(figures, sizeof figures, "%.1f MiB, and writing it took %.0f ms", static_cast<double>(bytes) / (1024.0 * 1024.0),
                std::chrono::duration<double, std::milli>(took).count());
  return "[Tarnwick] manifest.json of " + store + " is " + figures +
         ", which every save pays again: store format 2 keeps every tensor entry of every snapshot in it. "
         "`tarnwick convert " + store + " --to 3` keeps it to a short record per snapshot (readers that know only "
         "format 2 then refuse the store)\n";
}

// Whether this process has not yet spoken of the store at `root`; from now on it has.
bool first_word_of(const std::string& root) {
  static std::mutex mutex;
  static std::set<std::string> spoken;
  std::lock_guard guard(mutex);
  return spoken.insert(root).second;
}

}  // namespace

Status put_manifest(const StorageBackend& storage, std::uint32_t format_version, std::string_view text,
                    std::uint64_t threshold) {
  const auto start = std::chrono::steady_clock::now();
  TW_RETURN_IF_ERROR(storage.put(kManifestKey, as_bytes(text)));
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;
  // A store that is no directory here has no path to convert.
  const std::optional<std::filesystem::path> root = storage.local_root();
  if (entries_in_packs(format_version) || text.size() <= threshold || !root) return {};
  const std::string store = shell_path(*root);
  if (first_word_of(store)) std::fputs(large_manifest_line(store, text.size(), took).c_str(), stderr);
  return {};
}

}  // namespace tarnwick
