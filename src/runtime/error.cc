/*
 * Builds and renders the engine's error values. from_errno turns an errno value into an Io error.
 * with_context adds comma-separated context to an error as it is moved along. message joins the
 * fixed text for the error's kind with that context. panic_message turns a caught exception
 * payload back into text.
 */
#include "runtime/error.h"

#include <cstring>
#include <string_view>

namespace tarnwick {

// Example: context "open x" and err 2 give "open x: <strerror text> (os error 2)". With an empty
// context the ": " is left out.
TarnwickError TarnwickError::from_errno(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  return io(std::move(text));
}

TarnwickError TarnwickError::with_context(std::string_view about) && {
  // Repeated calls accumulate: adding "a" and then "b" gives the context "a, b".
  if (!context_.empty()) context_ += ", ";
  context_ += about;
  return std::move(*this);
}

std::string TarnwickError::message() const {
  std::string rendered = fixed_message();
  if (!context_.empty()) rendered += " (" + context_ + ")";
  return rendered;
}

std::string TarnwickError::fixed_message() const {
  switch (kind_) {
    case ErrorKind::Io: return "IO error: " + text_;
    case ErrorKind::Serialization: return "Serialization error: " + text_;
    case ErrorKind::Compression: return "Compression error: " + text_;
    case ErrorKind::CheckpointNotFound: return "Checkpoint not found: " + text_;
    // Integrity is the only kind that renders both text_ (the expected value) and found_.
    case ErrorKind::Integrity: return "Integrity check failed: expected " + text_ + ", got " + found_;
    case ErrorKind::Delta: return "Delta error: " + text_;
    case ErrorKind::Storage: return "Storage backend error: " + text_;
    case ErrorKind::InvalidConfig: return "Invalid configuration: " + text_;
  }
  // Reached only for a kind_ value that is not one of the listed enumerators.
  return text_;
}

std::string panic_message(std::exception_ptr payload) {
  if (!payload) return "unknown payload";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null C string has no text to copy, so it is treated like an unknown payload.
    return s ? std::string(s) : std::string("unknown payload");
  } catch (...) {
    return "unknown payload";
  }
}

}  // namespace tarnwick
