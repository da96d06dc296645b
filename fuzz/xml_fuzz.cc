// The S3 listing and error-body parsers on arbitrary response bodies. The first byte picks the
// element extracted (the ones the S3 backend reads, or a tag taken from the input); after
// redaction no element that echoes signed material may open anywhere in the body, and no secret
// (one taken from the body itself) may be left in it.
#include <array>

#include "fuzz_input.h"
#include "storage/s3.h"

using namespace tarnwick;

namespace {
constexpr std::array<std::string_view, 4> kReadTags = {"Key", "NextContinuationToken", "UploadId", "Code"};
constexpr std::array<std::string_view, 7> kEchoingTags = {"StringToSign",     "StringToSignBytes",
                                                          "CanonicalRequest", "CanonicalRequestBytes",
                                                          "SignatureProvided", "Signature", "Authorization"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::input_text(data + 1, size - 1);
  std::string_view tag = kReadTags[data[0] % kReadTags.size()];
  if (data[0] >= 128) {
    // A tag of up to 8 bytes from the start of the body.
    const std::size_t length = std::min<std::size_t>(data[0] % 8 + 1, body.size());
    tag = body.substr(0, length);
  }
  const std::vector<std::string> values = extract_xml_values(body, tag);
  for (const std::string& value : values) fuzz::require(value.size() <= body.size(), "a value comes from the body");

  // A secret taken from the end of the body, so that the body holds it at least once.
  const std::string secret(body.substr(body.size() - std::min<std::size_t>(body.size(), data[0] % 24 + 1)));
  const std::string secrets[] = {secret, "AKIDEXAMPLE/20250102/us-east-1/s3/aws4_request"};
  const std::string redacted = redact_error_body(body, secrets);
  for (std::string_view echoing : kEchoingTags) {
    const std::string open = "<" + std::string(echoing) + ">";
    fuzz::require(redacted.find(open) == std::string::npos, "no echoing element survives redaction");
  }
  // Each hidden run becomes "***", so only a secret holding a '*' could span one and reappear.
  if (!secret.empty() && secret.find('*') == std::string::npos) {
    fuzz::require(redacted.find(secret) == std::string::npos, "no secret survives redaction");
  }
  return 0;
}
