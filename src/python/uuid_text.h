// Snapshot ids as callers type them: 32 hexadecimal digits, plain or hyphenated 8-4-4-4-12,
// either case, optionally behind "urn:uuid:".
#pragma once

#include <optional>
#include <string_view>

#include "formats/uuid.h"

namespace tarnwick::python {

// The id the text spells, or nothing when it spells none.
std::optional<Uuid> parse_snapshot_id(std::string_view text);

}  // namespace tarnwick::python
