// Objects in a bucket of an S3-compatible object store: Signature Version 4 request signing and
// the storage backend built on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/error.h"
#include "storage/storage.h"

namespace tarnwick {

struct S3Config {
  std::string bucket;
  std::string prefix;
  std::string region = "us-east-1";
  // Scheme and authority of a service other than the provider's regional endpoint.
  std::optional<std::string> endpoint;
  std::string access_key;
  std::string secret_key;
  // Objects longer than this go up as a multipart upload.
  std::uint64_t multipart_threshold = std::uint64_t{1} << 32;
  bool path_style = false;

  // The prefix without leading and trailing "/", followed by one "/" when anything remains.
  std::string normalized_prefix() const;
};

using QueryPair = std::pair<std::string, std::string>;
using Header = std::pair<std::string, std::string>;

struct SignedRequest {
  std::string url;
  // "Authorization", "x-amz-content-sha256" and "x-amz-date", in this order.
  std::vector<Header> headers;
  // Parts of the "Authorization" value, which no message may show: the signature (hex) and the
  // credential (access key id and scope).
  std::string signature;
  std::string credential;
};

// Percent-encodes every byte except A-Z, a-z, 0-9, "-", ".", "_", "~" and, when
// `keep_slashes`, "/".
std::string uri_encode(std::string_view text, bool keep_slashes);
std::string sha256_hex(ByteView bytes);
std::array<unsigned char, 32> hmac_sha256(ByteView key, std::string_view message);

// Signs one request with AWS Signature Version 4 at the time `now` (whole seconds, UTC). `key` is
// the full object key, prefix included; `payload_hash` is sha256_hex of the body (of nothing
// when there is no body).
SignedRequest sign_request(const S3Config& config, std::string_view method, std::string_view key,
                           std::string_view payload_hash, std::span<const QueryPair> query, bool has_body,
                           std::uint64_t body_length,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The texts of every <tag>...</tag> element of `document`, in document order, with the five
// predefined entities decoded. Attributes, namespaces and nesting are not recognised.
std::vector<std::string> extract_xml_values(std::string_view document, std::string_view tag);

// An S3 error body made fit for a message. Every occurrence of a `secrets` value (as it is, with
// its "/" escaped for JSON, and percent-encoded) becomes "***", whatever the body's shape (XML
// of any namespace, JSON, a plain page echoing the request's headers); the elements in which
// services echo what was signed (the string to sign, the canonical request, the provided
// signature) are emptied as well, which keeps such messages short.
std::string redact_error_body(std::string_view body, std::span<const std::string> secrets);

// What a message about `request` must never show: the whole "Authorization" value, the
// signature, the credential and the secret key.
std::vector<std::string> signing_secrets(const SignedRequest& request, const S3Config& config);

struct HttpResponse {
  long status = 0;
  Bytes body;
  std::optional<std::string> etag;
};

struct S3Timeouts {
  std::chrono::milliseconds connect{30'000};
  // How long a transfer may make no progress at all, sending or receiving.
  std::chrono::milliseconds stall{300'000};
};

class S3Storage final : public StorageBackend {
 public:
  // `ca_file` names extra certificate authorities to trust for an HTTPS endpoint (the system's
  // store is used when it is empty).
  explicit S3Storage(S3Config config, S3Timeouts timeouts = {}, std::string ca_file = {});
  ~S3Storage() override;
  S3Storage(const S3Storage&) = delete;
  S3Storage& operator=(const S3Storage&) = delete;

  const S3Config& config() const { return config_; }

  [[nodiscard]] Status put_parts(std::string_view key, std::span<const ByteView> parts) const override;
  // Streams the pieces: parts of a multipart upload go out as they fill, so memory stays bounded
  // by a few parts whatever the object's size. The first part stays in memory until commit, so
  // that a header at the start can still be overwritten.
  [[nodiscard]] Result<std::unique_ptr<ObjectWriter>> open_writer(std::string_view key) const override;
  [[nodiscard]] Result<Bytes> get(std::string_view key) const override;
  [[nodiscard]] Result<Bytes> get_range(std::string_view key, std::uint64_t offset,
                                        std::uint64_t length) const override;
  [[nodiscard]] Result<bool> exists(std::string_view key) const override;
  [[nodiscard]] Status delete_object(std::string_view key) const override;
  [[nodiscard]] Status remove_dir(std::string_view prefix) const override;
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view prefix) const override;

  // One signed request with up to three attempts; statuses of 400 and above are errors.
  [[nodiscard]] Result<HttpResponse> do_request(std::string_view method, std::string_view full_key,
                                                std::optional<ByteView> body,
                                                std::span<const QueryPair> query = {}) const;

  // Whether the bucket can be used, asked once: InvalidConfig naming it when the service refuses
  // (no such bucket, wrong keys or region); a service that cannot be reached now is only named
  // on standard error, since the syncer retries.
  [[nodiscard]] Status check_bucket() const;

  // Part size of a multipart upload of `length` bytes: at least 16 MiB, and few enough parts.
  static std::uint64_t part_size_for(std::uint64_t length);

  class Transport;

 private:
  friend class S3ObjectWriter;

  std::string full_key(std::string_view key) const { return config_.normalized_prefix() + std::string(key); }
  Status put_whole(const std::string& full, ByteView bytes) const;
  Result<std::string> start_multipart(const std::string& full) const;
  Result<std::string> upload_part(const std::string& full, const std::string& upload_id,
                                  std::uint64_t number, ByteView slice) const;
  Status complete_multipart(const std::string& full, const std::string& upload_id,
                            const std::string& parts_document) const;
  void abort_multipart(const std::string& full, const std::string& upload_id) const;

  S3Config config_;
  std::unique_ptr<Transport> transport_;
};

// The certificate authorities an HTTPS endpoint is checked against: the file named by
// AWS_CA_BUNDLE, else by SSL_CERT_FILE, else the first bundle found where Linux distributions
// keep theirs; empty (the TLS library's own default) when there is none.
std::string trusted_ca_file();

// Whether a failed attempt is worth another: transport failures, 429 and 5xx.
bool is_retryable(const TarnwickError& error);

}  // namespace tarnwick
