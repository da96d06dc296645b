/*
 * Parses a snapshot id written as 32 hex digits, either bare or in hyphenated 8-4-4-4-12 groups,
 * in either letter case and with an optional lower-case urn:uuid: prefix, into the octets of a
 * Uuid.
 */
#include "python/uuid_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::python {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  // Only called on characters that passed is_hex, so these range tests only need to split digits,
  // upper-case and lower-case letters.
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// The 32 digits of the plain or the hyphenated form; nothing for any other text.
std::optional<std::string> digits_of(std::string_view body) {
  std::string digits;
  if (body.find('-') == std::string_view::npos) {
    digits = body;
  } else {
    std::size_t start = 0;
    for (std::size_t group = 0; group < kGroupLengths.size(); ++group) {
      // The first four groups end at the next hyphen and the last at the end of the text; a stray
      // hyphen in the last group passes its length test but fails the hex check below.
      const std::size_t end = group + 1 < kGroupLengths.size() ? body.find('-', start) : body.size();
      if (end == std::string_view::npos || end - start != kGroupLengths[group]) return std::nullopt;
      digits += body.substr(start, end - start);
      start = end + 1;
    }
  }
  if (digits.size() != 32) return std::nullopt;
  for (const char c : digits) {
    if (!is_hex(c)) return std::nullopt;
  }
  return digits;
}

}  // namespace

std::optional<Uuid> parse_snapshot_id(std::string_view text) {
  const std::string_view body = text.starts_with(kUrnPrefix) ? text.substr(kUrnPrefix.size()) : text;
  const std::optional<std::string> digits = digits_of(body);
  if (!digits) return std::nullopt;
  Uuid::Octets octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // Octet i comes from digits 2i and 2i+1: "a7" gives 10 << 4 | 7 = 167.
    octets[i] = static_cast<std::uint8_t>(hex_value((*digits)[2 * i]) << 4 | hex_value((*digits)[2 * i + 1]));
  }
  return Uuid(octets);
}

}  // namespace tarnwick::python
