// What a store keeps beyond its caps because its users asked for history: every snapshot whose
// step is a multiple of N, and one snapshot per period of time; and what of such a snapshot is
// worth keeping (the tensors whose names match `history_keep`; all of them when it is empty).
// Kept in "keep.json" at the store's root, beside "pins.json", so that every opening of the store
// (a job's, a command's) follows the same policy; the manifest's records stay as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

struct KeepPolicy {
  std::uint64_t every_n_steps = 0;  // 0: off
  std::uint64_t every_seconds = 0;  // 0: off
  std::vector<std::string> history_keep;  // globs over tensor names; empty: nothing is thinned

  friend bool operator==(const KeepPolicy&, const KeepPolicy&) = default;
};

// What a job asks for: each value it names replaces the recorded one; unnamed values stay.
struct KeepRequest {
  std::optional<std::uint64_t> every_n_steps;
  std::optional<std::uint64_t> every_seconds;
  std::optional<std::vector<std::string>> history_keep;

  bool any() const { return every_n_steps || every_seconds || history_keep; }
  KeepPolicy applied_to(KeepPolicy recorded) const;
};

// The policy in the text of "keep.json" (trailing zero bytes dropped); a Serialization error
// ending in " (in keep.json)" for anything else.
[[nodiscard]] Result<KeepPolicy> parse_keep_policy(ByteView bytes);
// The compact text of "keep.json", e.g.
// {"keep_every_n_steps":100,"keep_every_seconds":0,"history_keep":["model/*"]}.
[[nodiscard]] Result<std::string> keep_policy_text(const KeepPolicy& policy);

// The store's policy; everything off when "keep.json" does not exist.
[[nodiscard]] Result<KeepPolicy> read_keep_policy(const StorageBackend& storage);
// Records what `request` changes, writing "keep.json" only when the policy differs.
[[nodiscard]] Status record_keep_request(const StorageBackend& storage, const KeepRequest& request);

}  // namespace tarnwick
