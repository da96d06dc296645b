/*
 * Reads, writes and merges the store's keep policy stored under kKeepKey. read_keep_policy fetches
 * the bytes and parse_keep_policy trims trailing zero bytes before filling the policy field by
 * field. record_keep_request reads the recorded policy, overlays the values the request names, and
 * writes the text from keep_policy_text only when the result differs.
 */
#include "coordinator/keep_policy.h"

#include "formats/json_reader.h"
#include "formats/json_writer.h"
#include "formats/manifest.h"

namespace tarnwick {
namespace {

// The parser identifies fields by their position here: slots 0 and 1 are the two integers, slot 2
// the pattern list, so reordering breaks parse_keep_policy.
constexpr json::FieldSpec kKeepFields[] = {
    {"keep_every_n_steps", false},
    {"keep_every_seconds", false},
    {"history_keep", false},
};
constexpr json::RecordSpec kKeepSpec{"keep policy", kKeepFields};

}  // namespace

KeepPolicy KeepRequest::applied_to(KeepPolicy recorded) const {
  if (every_n_steps) recorded.every_n_steps = *every_n_steps;
  if (every_seconds) recorded.every_seconds = *every_seconds;
  if (history_keep) recorded.history_keep = *history_keep;
  return recorded;
}

Result<KeepPolicy> parse_keep_policy(ByteView padded) {
  // Trailing zero bytes are padding; e.g. 40 bytes ending in 3 zeros parse as 37 bytes of text,
  // with 3 passed as the padding count.
  std::size_t length = padded.size();
  while (length > 0 && padded[length - 1] == std::byte{0}) --length;
  KeepPolicy policy;
  auto read_policy = [&](json::Reader& reader, json::Value& root) -> Status {
    return reader.record(root, kKeepSpec, [&](std::size_t slot, json::Value& field) -> Status {
      if (slot == 2) {
        // Each list element is read into a new string appended to history_keep.
        return reader.elements(field, "a list of tensor name patterns", [&](json::Value& item) -> Status {
          TW_RETURN_IF_ERROR(reader.read(item, policy.history_keep.emplace_back()));
          return {};
        });
      }
      // Slot 0 fills every_n_steps, any other slot here every_seconds.
      return reader.read(field, slot == 0 ? policy.every_n_steps : policy.every_seconds);
    });
  };
  Status parsed = json::Reader::parse(padded.first(length), padded.size() - length, read_policy);
  if (!parsed) return fail(std::move(parsed).error().with_context("in " + std::string(kKeepKey)));
  return policy;
}

Result<std::string> keep_policy_text(const KeepPolicy& policy) {
  JsonWriter writer(JsonWriter::Style::Compact);
  writer.begin_object();
  writer.key("keep_every_n_steps");
  writer.uint_value(policy.every_n_steps);
  writer.key("keep_every_seconds");
  writer.uint_value(policy.every_seconds);
  writer.key("history_keep");
  writer.begin_array();
  for (const std::string& pattern : policy.history_keep) writer.string_value(pattern);
  writer.end_array();
  writer.end_object();
  return std::move(writer).finish();
}

Result<KeepPolicy> read_keep_policy(const StorageBackend& storage) {
  Result<Bytes> bytes = storage.get(kKeepKey);
  if (!bytes) {
    // A store without the file gets the all-off default; any other read error is returned.
    if (bytes.error().kind() == ErrorKind::CheckpointNotFound) return KeepPolicy{};
    return fail(std::move(bytes).error());
  }
  return parse_keep_policy(*bytes);
}

Status record_keep_request(const StorageBackend& storage, const KeepRequest& request) {
  if (!request.any()) return {};
  TW_ASSIGN_OR_RETURN(const KeepPolicy recorded, read_keep_policy(storage));
  const KeepPolicy wanted = request.applied_to(recorded);
  // An unchanged policy is not rewritten, e.g. asking for every_n_steps 100 when 100 is recorded
  // writes nothing.
  if (wanted == recorded) return {};
  TW_ASSIGN_OR_RETURN(const std::string text, keep_policy_text(wanted));
  return storage.put(kKeepKey, as_bytes(text));
}

}  // namespace tarnwick
