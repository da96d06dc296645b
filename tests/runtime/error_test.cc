/*
 * Checks the text each error kind renders, the conversion from an errno value, the two propagation
 * macros and how a message is pulled out of a caught exception. A parameterized table pairs each
 * factory call with the exact string `message()` must return. That string is always the kind's
 * prefix followed by the payload. `with_context` appends its text in parentheses, and a second
 * context joins the first with ", ". The small `half`/`quarter`/`check_even` helpers show that
 * each macro stops at the first failing `Result` and returns its error unchanged.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwick {
namespace {

// One row of the rendering table; `name` becomes the test's name suffix, so it must be unique and
// made only of letters, digits and underscores.
struct RenderCase {
  const char* name;
  TarnwickError error;
  const char* message;
};

class ErrorRendering : public ::testing::TestWithParam<RenderCase> {};

// `message()` is the full rendered text, kind prefix included, not just the payload passed to the
// factory.
TEST_P(ErrorRendering, RendersPayloadAsIs) { EXPECT_EQ(GetParam().error.message(), GetParam().message); }

// The last argument turns each row's `name` into the generated test name, so a failure names the
// error kind rather than a row index.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ErrorRendering,
    ::testing::Values(RenderCase{"io", TarnwickError::io("disk full"), "IO error: disk full"},
                      RenderCase{"serialization", TarnwickError::serialization("x"), "Serialization error: x"},
                      RenderCase{"compression", TarnwickError::compression("bad"), "Compression error: bad"},
                      RenderCase{"not_found", TarnwickError::not_found("manifest.json"),
                                 "Checkpoint not found: manifest.json"},
                      RenderCase{"integrity", TarnwickError::integrity("abc", "def"),
                                 "Integrity check failed: expected abc, got def"},
                      RenderCase{"delta", TarnwickError::delta("d"), "Delta error: d"},
                      RenderCase{"storage", TarnwickError::storage("s"), "Storage backend error: s"},
                      RenderCase{"invalid_config", TarnwickError::invalid_config("c"), "Invalid configuration: c"},
                      RenderCase{"integrity_with_context",
                                 TarnwickError::integrity("abc", "def").with_context("tensor 'w' of snapshot s"),
                                 "Integrity check failed: expected abc, got def (tensor 'w' of snapshot s)"},
                      RenderCase{"context_added_twice",
                                 TarnwickError::storage("s").with_context("first").with_context("second"),
                                 "Storage backend error: s (first, second)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Errno, CarriesSystemTextAndContext) {
  // ENOENT is 2 on Linux, which is where the expected "(os error 2)" and the strerror text "No
  // such file or directory" come from; the context comes first, then the system text.
  auto error = TarnwickError::from_errno(ENOENT, "opening x");
  EXPECT_EQ(error.kind(), ErrorKind::Io);
  EXPECT_EQ(error.message(), "IO error: opening x: No such file or directory (os error 2)");
}

// Any odd value fails, negative ones too, since a nonzero `v % 2` is true for them; an even value
// gives `v / 2`.
Result<int> half(int v) {
  if (v % 2) return fail(TarnwickError::delta("odd"));
  return v / 2;
}
// Worked: quarter(8) halves 8 to 4 and then to 2. quarter(6) halves 6 to 3, then `half(3)` fails
// and the second macro returns that "odd" error before `q` is assigned.
Result<int> quarter(int v) {
  TW_ASSIGN_OR_RETURN(int h, half(v));
  TW_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}
// Only the error of `half` matters here, since its value is thrown away; `{}` is a successful
// `Status`.
Status check_even(int v) {
  TW_RETURN_IF_ERROR(half(v));
  return {};
}

TEST(Macros, PropagateFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // `text()` is the bare payload, unlike `message()`, which adds the kind prefix.
  EXPECT_EQ(quarter(6).error().text(), "odd");
  EXPECT_TRUE(check_even(4).has_value());
  EXPECT_FALSE(check_even(5).has_value());
}

// A `std::exception` yields `what()`, a thrown `std::string` or C string yields its text, and any
// other type falls back to "unknown payload".
TEST(PanicMessage, TextPayloadsAndOthers) {
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("text"))), "text");
  // `make_exception_ptr` takes its argument by value, so the literal is thrown as a `const char*`.
  EXPECT_EQ(panic_message(std::make_exception_ptr("literal")), "literal");
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "unknown payload");
}

}  // namespace
}  // namespace tarnwick
