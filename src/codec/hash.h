// The content hash of stored and raw tensor bytes and its text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace tarnwick {

// XXH3-128 (seed 0, default secret) of all of `bytes`, computed in one pass on the calling
// thread, as 32 lowercase hexadecimal digits, most significant first.
std::string hash_hex(ByteView bytes);

// The 32-digit text of the 128-bit value high:low, as hash_hex writes it.
std::string hash128_hex(std::uint64_t high, std::uint64_t low);

// Whether `text` has the form hash_hex writes (32 lowercase hexadecimal digits), as opposed to a
// hash text of some other form that an older writer may have recorded.
bool is_hash_hex(std::string_view text);

// hash_hex of bytes that arrive in pieces: feeding the pieces in order gives the same text as
// hash_hex of their concatenation. One thread at a time. Construction throws std::bad_alloc when
// the state cannot be had.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(ByteView bytes);
  // The text of everything fed so far.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick
