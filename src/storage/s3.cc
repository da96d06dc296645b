/*
 * Stores objects in an S3-compatible bucket over HTTP. sign_request signs each request with AWS
 * Signature Version 4, and a Transport that pools libcurl handles sends it. attempt re-signs and
 * resends the request, with doubling pauses, when the failure is a transport error, a 429 or a
 * 5xx. S3Storage maps get, ranged get, put, exists, delete and list onto those requests, switching
 * a put above multipart_threshold to a multipart upload. Error bodies have echoed signing material
 * removed before they reach a message. S3ObjectWriter streams an object as multipart parts,
 * holding back the first part until commit.
 */
#include "storage/s3.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "runtime/pool.h"

namespace tarnwick {
namespace {

// Each request is sent at most this many times, with pauses of 200 ms and then 400 ms between the
// tries.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kFirstPause{200};
// 16 MiB: the smallest part size part_size_for returns, and the size of the first part that
// S3ObjectWriter holds back.
constexpr std::uint64_t kMinPartSize = std::uint64_t{16} << 20;
// part_size_for divides by this, so a put_whole upload never needs more than 9984 parts.
constexpr std::uint64_t kMaxParts = 9984;
// An error response is kept only this far for its message.
constexpr std::uint64_t kErrorBodyLimit = 16 * 1024;
// Parts of a streamed upload grow after every this many parts, so that an object of unknown
// length still fits in the service's 10000 parts.
constexpr std::uint64_t kPartsPerSize = 2000;

// Lowercase hex, two digits per byte, high nibble first, as the signature format expects.
std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// gmtime_r keeps the signing time independent of the local time zone. The 32-byte buffer fits both
// formats used here (16 and 8 characters); strftime returns 0 when the text does not fit.
std::string format_utc(std::chrono::system_clock::time_point now, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  const std::size_t written = std::strftime(buffer, sizeof buffer, format, &utc);
  return std::string(buffer, written);
}

// Runs one operation, turning an allocation failure into an error instead of letting it escape.
template <class Body>
auto without_throwing(std::string_view key, Body&& body) -> decltype(body()) {
  // Only bad_alloc is caught; other exceptions propagate. The key becomes the error's context,
  // giving "<key>: <strerror text> (os error 12)" on Linux.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(TarnwickError::from_errno(ENOMEM, key));
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t position = 0;
  // Matches are found left to right and never overlap. Text inserted from `to` is never searched
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, position)) {
    out.append(text, position, at - position).append(to);
    position = at + from.size();
  }
  out.append(text, position);
  text = std::move(out);
}

// "<tag>", "</tag>" or "<tag/>", built by appending (GCC 12 warns falsely on "<" + string).
std::string markup(std::string_view before, std::string_view tag, std::string_view after) {
  std::string out;
  out.append(before).append(tag).append(after);
  return out;
}

std::string as_string(const Bytes& bytes) { return std::string(as_text(bytes)); }

}  // namespace

// Strips leading and trailing slashes and then appends exactly one. "//a/b//" gives "a/b/", while
// an empty or all-slash prefix gives "", so keys sit at the bucket root.
std::string S3Config::normalized_prefix() const {
  const std::size_t first = prefix.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = prefix.find_last_not_of('/');
  return prefix.substr(first, last - first + 1) + "/";
}

// Keeps letters, digits, '-', '.', '_', '~' and, when asked, '/'. Every other byte becomes %XX in
// uppercase hex. Example: "a b/c" gives "a%20b%2Fc", or "a%20b/c" with keep_slashes.
std::string uri_encode(std::string_view text, bool keep_slashes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && keep_slashes)) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
  return out;
}

// An empty view is hashed too; that hash is the payload hash sent for GET, HEAD and DELETE.
std::string sha256_hex(ByteView bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::span(digest, length));
}

// The result is always 32 bytes, the SHA-256 output size. The key length is narrowed to int for
// the OpenSSL call.
std::array<unsigned char, 32> hmac_sha256(ByteView key, std::string_view message) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  return out;
}

// The canonical request joins the method, the encoded path, the sorted query, the sorted signed
// headers, their names and the payload hash. Its hash goes into the string to sign. That string is
// signed with a key derived through chained HMACs over the date, the region, "s3" and
// "aws4_request".
SignedRequest sign_request(const S3Config& config, std::string_view method, std::string_view key,
                           std::string_view payload_hash, std::span<const QueryPair> query, bool has_body,
                           std::uint64_t body_length, std::chrono::system_clock::time_point now) {
  const std::string request_time = format_utc(now, "%Y%m%dT%H%M%SZ");
  const std::string date_stamp = format_utc(now, "%Y%m%d");
  const std::string encoded_key = uri_encode(key, true);
  // Path style puts the bucket in the path ("/<bucket>/<key>"); otherwise the bucket is part of
  // the host name and the path is "/<key>".
  const std::string canonical_uri =
      config.path_style ? "/" + config.bucket + "/" + encoded_key : "/" + encoded_key;

  std::vector<QueryPair> sorted(query.begin(), query.end());
  // Sorted by name only and stably, so pairs with equal names keep the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_query;
  for (const auto& [name, value] : sorted) {
    if (!canonical_query.empty()) canonical_query += '&';
    // The URL below carries this same encoded query string, so the query that is sent matches the
    // one that was signed.
    canonical_query += uri_encode(name, false) + "=" + uri_encode(value, false);
  }

  // Without a configured endpoint, the regional AWS host is built from config.region. Trailing
  // slashes are dropped so that joining with "/" never doubles a slash.
  std::string base = config.endpoint.value_or("https://s3." + config.region + ".amazonaws.com");
  while (base.ends_with('/')) base.pop_back();
  std::string url;
  if (config.path_style) {
    url = base + "/" + config.bucket + "/" + encoded_key;
  } else {
    // Virtual-host style inserts "<bucket>." right after the scheme: "<scheme>://<host>" becomes
    // "<scheme>://<bucket>.<host>/<key>". A base with no scheme gets the bucket at its very start.
    const std::size_t separator = base.find("://");
    const std::size_t host_start = separator == std::string::npos ? 0 : separator + 3;
    url = base.substr(0, host_start) + config.bucket + "." + base.substr(host_start) + "/" + encoded_key;
  }
  if (!canonical_query.empty()) url += "?" + canonical_query;

  // The signed host is everything between "://" and the next '/', port included, lowercased.
  // libcurl builds its Host header from the same URL.
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = url.find('/', authority_start);
  const std::string host = lower(url.substr(authority_start, authority_end - authority_start));

  std::vector<Header> signed_headers = {
      {"host", host}, {"x-amz-content-sha256", std::string(payload_hash)}, {"x-amz-date", request_time}};
  if (has_body) signed_headers.emplace_back("content-length", std::to_string(body_length));
  // Sorting the pairs orders them by name, which canonical headers require. All names here are
  // lowercase and distinct.
  std::sort(signed_headers.begin(), signed_headers.end());
  std::string canonical_headers;
  std::string signed_names;
  for (const auto& [name, value] : signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }

  const std::string canonical_request = std::string(method) + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
                                        canonical_headers + "\n" + signed_names + "\n" + std::string(payload_hash);
  const std::string scope = date_stamp + "/" + config.region + "/s3/aws4_request";
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + request_time + "\n" + scope + "\n" + sha256_hex(as_bytes(canonical_request));

  // The secret key is used only as the start of this chain. The final signing key depends on the
  // date, region and service, so each day's key differs.
  const auto k1 = hmac_sha256(as_bytes("AWS4" + config.secret_key), date_stamp);
  const auto k2 = hmac_sha256(std::as_bytes(std::span(k1)), config.region);
  const auto k3 = hmac_sha256(std::as_bytes(std::span(k2)), "s3");
  const auto k4 = hmac_sha256(std::as_bytes(std::span(k3)), "aws4_request");
  const std::string signature = to_hex(hmac_sha256(std::as_bytes(std::span(k4)), string_to_sign));

  // The credential is returned along with the signature so that error bodies echoing either can be
  // redacted.
  std::string credential = config.access_key + "/" + scope;
  std::string authorization =
      "AWS4-HMAC-SHA256 Credential=" + credential + ", SignedHeaders=" + signed_names + ", Signature=" + signature;
  // Only Authorization and the two x-amz headers are handed over to be sent. libcurl supplies Host
  // and Content-Length itself from the URL and the body size.
  return SignedRequest{std::move(url),
                       {{"Authorization", std::move(authorization)},
                        {"x-amz-content-sha256", std::string(payload_hash)},
                        {"x-amz-date", request_time}},
                       signature,
                       std::move(credential)};
}

// A plain text scan, not an XML parser. It takes every "<tag>"…"</tag>" pair in document order and
// decodes the five predefined entities in each text. A tag with attributes does not match "<tag>",
// and an element with no close ends the scan.
std::vector<std::string> extract_xml_values(std::string_view document, std::string_view tag) {
  const std::string open = markup("<", tag, ">");
  const std::string close = markup("</", tag, ">");
  std::vector<std::string> values;
  std::size_t position = 0;
  while (true) {
    const std::size_t start = document.find(open, position);
    if (start == std::string_view::npos) break;
    const std::size_t content = start + open.size();
    const std::size_t end = document.find(close, content);
    if (end == std::string_view::npos) break;
    std::string value(document.substr(content, end - content));
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&apos;", "'");
    // &amp; is decoded last, so "&amp;lt;" becomes the literal "&lt;" instead of "<".
    replace_all(value, "&amp;", "&");
    values.push_back(std::move(value));
    position = end + close.size();
  }
  return values;
}

namespace {

// The body with every element named `tag` emptied to "<tag/>"; an element cut short loses
// everything after its opening tag.
std::string empty_elements(std::string text, std::string_view tag) {
  const std::string open = markup("<", tag, ">");
  const std::string close = markup("</", tag, ">");
  std::string kept;
  std::size_t position = 0;
  for (std::size_t start = text.find(open); start != std::string::npos; start = text.find(open, position)) {
    kept.append(text, position, start - position);
    kept += markup("<", tag, "/>");
    // With no closing tag, position jumps to the end of the text, so the next find fails and the
    // loop stops.
    const std::size_t end = text.find(close, start + open.size());
    position = end == std::string::npos ? text.size() : end + close.size();
  }
  kept.append(text, position);
  return kept;
}

// The forms in which a body may carry `value`: as it is, with "/" escaped as JSON allows, and
// percent-encoded as in an echoed URL.
std::vector<std::string> written_forms(const std::string& value) {
  // Example: the secret "a/b" yields "a/b", "a\/b" and "a%2Fb".
  std::string json = value;
  replace_all(json, "/", "\\/");
  return {value, std::move(json), uri_encode(value, false)};
}

}  // namespace

// First empties the elements known to echo signed material, then hides every remaining occurrence
// of each secret in each of its written forms. Empty secrets are skipped, since they would match
// everywhere.
std::string redact_error_body(std::string_view body, std::span<const std::string> secrets) {
  // Elements in which services echo the signed material back (AWS and its imitators).
  static constexpr std::string_view kEchoing[] = {"StringToSign",     "StringToSignBytes", "CanonicalRequest",
                                                  "CanonicalRequestBytes", "SignatureProvided", "Signature",
                                                  "Authorization"};
  std::string text(body);
  for (std::string_view tag : kEchoing) text = empty_elements(std::move(text), tag);

  // Every byte that belongs to an occurrence of a secret is hidden; each run of hidden bytes
  // becomes one "***", so that overlapping secrets (the signature inside the Authorization
  // value) leave no piece of either behind.
  std::vector<bool> hidden(text.size(), false);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& form : written_forms(secret)) {
      // Searching again from at + 1 also finds overlapping occurrences: "aa" in "aaa" is found at
      // 0 and at 1.
      for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), form.size(), true);
      }
    }
  }
  std::string redacted;
  redacted.reserve(text.size());
  // Example: "x SIG y" with SIG hidden becomes "x *** y". Adjacent or overlapping hidden runs
  // merge into a single "***".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      redacted += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      redacted += "***";
    }
  }
  return redacted;
}

// Returns everything from a signed request that must not reach a message: the signature, the
// credential, the secret key and the whole Authorization value.
std::vector<std::string> signing_secrets(const SignedRequest& request, const S3Config& config) {
  std::vector<std::string> secrets = {request.signature, request.credential, config.secret_key};
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization") secrets.push_back(value);
  }
  return secrets;
}

// Decides from the message text alone. "S3 transport error…" (no response at all) is retried. "S3
// HTTP <status>: …" is retried only for 429 or 5xx, so a 503 is retried and a 403 or 404 is not.
// Errors of any other kind are never retried.
bool is_retryable(const TarnwickError& error) {
  if (error.kind() != ErrorKind::Storage) return false;
  const std::string_view text = error.text();
  if (text.starts_with("S3 transport error")) return true;
  constexpr std::string_view kHttp = "S3 HTTP ";
  if (!text.starts_with(kHttp)) return false;
  std::string_view status = text.substr(kHttp.size());
  // The status is the text between the prefix and the first ':', trimmed of spaces; any other
  // character makes the check fail.
  status = status.substr(0, status.find(':'));
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
  int number = 0;
  const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), number);
  if (ec != std::errc() || end != status.data() + status.size()) return false;
  return number == 429 || (number >= 500 && number <= 599);
}

// The HTTP client: a pool of libcurl handles, each keeping its own idle connections, taken by one
// request at a time. The pool's lock is held only to take and return a handle.
class S3Storage::Transport {
 public:
  // Holds non-owning views: the signed request and the body must outlive the perform call that
  // uses them.
  struct Request {
    std::string_view method;
    const SignedRequest* signed_request;
    std::optional<ByteView> body;
    // Sent after the signed headers, unsigned.
    std::optional<std::string> range;
    // Bytes of a successful body kept at most; the transfer stops there.
    std::uint64_t body_limit = UINT64_MAX;
  };

  // curl_global_init runs once per process, before this or any later Transport creates a handle.
  Transport(S3Timeouts timeouts, std::string ca_file) : timeouts_(timeouts), ca_file_(std::move(ca_file)) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~Transport() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  // The response of any status; an error only when no response came.
  Result<HttpResponse> perform(const Request& request) {
    // The handle goes back to the idle list whatever the outcome. perform_on resets its options at
    // the start of the next use.
    CURL* handle = take();
    if (handle == nullptr) return fail(TarnwickError::storage("S3 transport error: cannot create an HTTP handle"));
    Result<HttpResponse> result = perform_on(handle, request);
    give_back(handle);
    return result;
  }

 private:
  // Per-transfer state that the libcurl callbacks reach through their user pointer. It lives on
  // perform_on's stack for the length of curl_easy_perform.
  struct Exchange {
    const Request* request;
    // What a PUT sends.
    ByteView upload;
    HttpResponse response;
    // Offset of the next upload byte to hand to libcurl; on_seek can rewind it when libcurl needs
    // to resend the body.
    std::uint64_t sent = 0;
    // Set when on_write dropped bytes at the body limit. It marks the write error libcurl then
    // reports as an expected stop, not a failure.
    bool cut_short = false;
    // Set by a callback whose buffer growth threw bad_alloc. perform_on reports it as ENOMEM
    // instead of a transport error.
    bool failed_allocation = false;
  };

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const ByteView body = exchange.upload;
    // Copies as much of the remaining upload as libcurl's buffer holds. Returning 0 once
    // everything is sent tells libcurl the body is complete.
    const std::size_t take = std::min<std::uint64_t>(size * count, body.size() - exchange.sent);
    std::copy_n(body.data() + exchange.sent, take, reinterpret_cast<std::byte*>(buffer));
    exchange.sent += take;
    return take;
  }

  // Only absolute positions inside the body are accepted; anything else tells libcurl it cannot
  // rewind.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > exchange.upload.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    exchange.sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Called once per header line, status lines and the blank line that ends the headers included;
  // returning less than length aborts the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim one) starts over.
      exchange.response.etag.reset();
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        // The status is parsed here so that limit_of already knows whether an error body is coming
        // when Content-Length arrives. perform_on later overwrites it with libcurl's own value.
        std::from_chars(line.data() + space + 1, line.data() + line.size(), exchange.response.status);
      }
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "etag") exchange.response.etag = std::string(value);
    // A HEAD answer announces the object's length but carries no body to make room for.
    if (name == "content-length" && exchange.request->method != "HEAD") {
      std::uint64_t announced = 0;
      // An unparsable length leaves 0, which reserves nothing.
      std::from_chars(value.data(), value.data() + value.size(), announced);
      try {
        // Reserves the smallest of the announced length, the body limit and 1 TiB. For example, an
        // error response announcing 1 MiB reserves only 16 KiB. A failed reservation returns 0,
        // which stops the transfer.
        exchange.response.body.reserve(std::min({announced, limit_of(exchange), std::uint64_t{1} << 40}));
      } catch (const std::bad_alloc&) {
        exchange.failed_allocation = true;
        return 0;
      }
    }
    return length;
  }

  static std::uint64_t limit_of(const Exchange& exchange) {
    // A successful ranged read keeps at most its requested length, while an error response keeps
    // at most 16 KiB, whatever body_limit says.
    return exchange.response.status >= 400 ? kErrorBodyLimit : exchange.request->body_limit;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::uint64_t limit = limit_of(exchange);
    Bytes& body = exchange.response.body;
    // take is what still fits under the limit: with a limit of 100, 90 bytes kept and a 30-byte
    // chunk, take is 10. Returning less than length makes libcurl stop with a write error.
    const std::size_t take = std::min<std::uint64_t>(length, limit - std::min<std::uint64_t>(limit, body.size()));
    try {
      body.insert(body.end(), reinterpret_cast<const std::byte*>(data),
                  reinterpret_cast<const std::byte*>(data) + take);
    } catch (const std::bad_alloc&) {
      exchange.failed_allocation = true;
      return 0;
    }
    if (take < length) exchange.cut_short = true;
    return take;
  }

  Result<HttpResponse> perform_on(CURL* handle, const Request& request) {
    // Clears every option left by this pooled handle's previous request while keeping its open
    // connections for reuse.
    curl_easy_reset(handle);
    // The upload view is empty unless the request carries a body.
    Exchange exchange{&request, request.body.value_or(ByteView{}), {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    const SignedRequest& signed_request = *request.signed_request;

    curl_slist* headers = nullptr;
    const auto add_header = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    for (const auto& [name, value] : signed_request.headers) add_header(name + ": " + value);
    if (request.range) add_header("Range: " + *request.range);
    // Headers libcurl would add on its own that are not wanted: no 100-continue round trip, and no
    // form encoding claimed for XML documents.
    add_header("Expect:");
    add_header("Content-Type:");

    curl_easy_setopt(handle, CURLOPT_URL, signed_request.url.c_str());
    // The path goes out exactly as it was signed, dot segments included.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    // No overall limit; a transfer fails when it moves nothing for the stall time, either way.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The stall time is rounded up to whole seconds, with a minimum of 1: 1500 ms gives 2 s, and 0
    // ms gives 1 s.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((timeouts_.stall.count() + 999) / 1000)));
    // An empty ca_file leaves libcurl's built-in certificate location in place.
    if (!ca_file_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

    // GET is libcurl's default and needs no option. attempt has already rejected any method not
    // handled below.
    if (request.method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      // The upload size is set up front so that libcurl sends the same Content-Length that was
      // signed.
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.upload.size()));
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, &exchange);
    } else if (request.method == "POST") {
      const ByteView body = request.body.value_or(ByteView{});
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // A non-null pointer is passed even for an empty body, so libcurl does not fall back to
      // reading the POST body through a read callback.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    } else if (request.method == "DELETE") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    }

    const CURLcode code = curl_easy_perform(handle);
    // The header list had to live through curl_easy_perform and is freed right after it, on every
    // path.
    curl_slist_free_all(headers);
    // Checked first: an allocation failure inside a callback also surfaces from libcurl as an
    // aborted transfer.
    if (exchange.failed_allocation) return fail(TarnwickError::from_errno(ENOMEM, "an S3 response"));
    // A write error caused only by the body limit is a normal end, and the response kept so far is
    // returned.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.cut_short)) {
      std::string description = curl_easy_strerror(code);
      if (error_buffer[0] != '\0') description += std::string(" (") + error_buffer + ")";
      return fail(TarnwickError::storage("S3 transport error: " + description));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = status;
    return std::move(exchange.response);
  }

  // The lock guards only the idle list, and new handles are created outside it. The pool therefore
  // grows to the largest number of requests running at once.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(mutex_);
    idle_.push_back(handle);
  }

  S3Timeouts timeouts_;
  std::string ca_file_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

namespace {

// Whether a 404 means that the key is absent, rather than, say, the bucket: the service says
// NoSuchKey, or the request was a HEAD, whose answers carry no body to say anything with.
bool key_is_absent(std::string_view method, const HttpResponse& response) {
  if (response.status != 404) return false;
  if (method == "HEAD") return true;
  const std::vector<std::string> codes = extract_xml_values(as_text(response.body), "Code");
  // Only the first Code element is looked at; a 404 with no parsable body is not treated as a
  // missing key.
  return !codes.empty() && codes.front() == "NoSuchKey";
}

// A 404 for a missing key becomes not_found naming full_key. Any other status becomes "S3 HTTP
// <status>: bucket "<bucket>": <redacted body>", a prefix that is_retryable parses. Line breaks
// are flattened to spaces.
TarnwickError status_error(const S3Config& config, const SignedRequest& request, std::string_view method,
                           std::string_view full_key, const HttpResponse& response) {
  if (key_is_absent(method, response)) return TarnwickError::not_found(std::string(full_key));
  std::string body = redact_error_body(as_text(response.body), signing_secrets(request, config));
  // The message may end up on standard error, where a diagnostic is one line.
  std::replace_if(body.begin(), body.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return TarnwickError::storage("S3 HTTP " + std::to_string(response.status) + ": bucket " +
                                tarnwick::quoted(config.bucket) + ": " + body);
}

// The same error with the store-relative key in place of the full one, for a missing object.
TarnwickError relative_not_found(TarnwickError error, std::string_view key) {
  if (error.kind() == ErrorKind::CheckpointNotFound) return TarnwickError::not_found(std::string(key));
  return error;
}

// One logical request for attempt. attempts is 1 for check_bucket and kAttempts otherwise.
// body_limit caps the body kept by ranged reads.
struct Attempts {
  std::string_view method;
  std::string_view full_key;
  std::optional<ByteView> body;
  std::span<const QueryPair> query;
  std::optional<std::string> range;
  std::uint64_t body_limit = UINT64_MAX;
  int attempts = kAttempts;
};

}  // namespace

// AWS_CA_BUNDLE takes precedence over SSL_CERT_FILE, and a set but empty variable is skipped.
// Otherwise returns the first listed bundle path that is a regular file, or empty so libcurl keeps
// its default.
std::string trusted_ca_file() {
  for (const char* variable : {"AWS_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* named = std::getenv(variable);
    if (named && *named) return named;
  }
  // libcurl looks only where it was built to look, which a wheel carries to other distributions.
  for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                             "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                             "/etc/ssl/cert.pem"}) {
    std::error_code error;
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    if (std::filesystem::is_regular_file(bundle, error)) return bundle;
  }
  return {};
}

S3Storage::S3Storage(S3Config config, S3Timeouts timeouts, std::string ca_file)
    : config_(std::move(config)), transport_(std::make_unique<Transport>(timeouts, std::move(ca_file))) {}

S3Storage::~S3Storage() = default;

// Example: a 1 GiB object gets 16 MiB parts (64 of them). A 200 GiB object gets ceil(214748364800
// / 9984) = 21509252-byte parts, about 20.5 MiB, so it still needs at most 9984 parts.
std::uint64_t S3Storage::part_size_for(std::uint64_t length) {
  return std::max(kMinPartSize, (length + kMaxParts - 1) / kMaxParts);
}

namespace {

Result<HttpResponse> attempt(const S3Config& config, S3Storage::Transport& transport, const Attempts& request) {
  // Checked before the loop, because perform_on sets no method option for an unlisted method and
  // libcurl would send it as a GET.
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD"};
  if (std::find(std::begin(kMethods), std::end(kMethods), request.method) == std::end(kMethods)) {
    return fail(TarnwickError::storage("Unknown method: " + std::string(request.method)));
  }
  std::chrono::milliseconds pause = kFirstPause;
  for (int attempt_number = 1;; ++attempt_number) {
    // The payload is hashed and the request re-signed on every try, so each try carries a fresh
    // x-amz-date.
    const std::string payload_hash = sha256_hex(request.body.value_or(ByteView{}));
    const SignedRequest signed_request =
        sign_request(config, request.method, request.full_key, payload_hash, request.query,
                     request.body.has_value(), request.body ? request.body->size() : 0);
    Result<HttpResponse> response = transport.perform(
        {request.method, &signed_request, request.body, request.range, request.body_limit});
    // Statuses below 400 are handed back for the caller to interpret, as get_range does with 206.
    if (response && response->status < 400) return response;
    TarnwickError error = response ? status_error(config, signed_request, request.method, request.full_key, *response)
                                   : std::move(response).error();
    // Example with 3 attempts and a 503 each time: tries start at about 0, 200 and 600 ms, and the
    // third error is returned.
    if (attempt_number >= request.attempts || !is_retryable(error)) return fail(std::move(error));
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace

Result<HttpResponse> S3Storage::do_request(std::string_view method, std::string_view full_key,
                                           std::optional<ByteView> body, std::span<const QueryPair> query) const {
  // Uses kAttempts, no Range header and no body limit.
  return attempt(config_, *transport_, {method, full_key, body, query, std::nullopt});
}

Status S3Storage::check_bucket() const {
  // One listing of at most one key under the store's prefix, tried once: an opening does not wait
  // out a network that is down, which the syncer retries later anyway.
  const QueryPair query[] = {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", config_.normalized_prefix()}};
  Result<HttpResponse> listed = without_throwing("", [&] {
    // The empty key makes the URL address the bucket itself, which list-type=2 turns into a
    // listing.
    return attempt(config_, *transport_, {"GET", "", std::nullopt, query, std::nullopt, UINT64_MAX, 1});
  });
  // A non-retryable failure (a 403, a 404, an unknown method) means the settings are wrong and
  // fails the opening. A retryable one only warns and lets the opening go on.
  if (listed) return {};
  if (!is_retryable(listed.error())) {
    return fail(TarnwickError::invalid_config("the bucket " + tarnwick::quoted(config_.bucket) + " cannot be used (" +
                                              listed.error().message() +
                                              "); check s3_bucket, s3_endpoint, s3_region and the keys"));
  }
  std::fputs(("[Tarnwick sync] The bucket " + tarnwick::quoted(config_.bucket) + " cannot be reached yet (" +
              listed.error().message() + "); saves go on locally and the syncer tries again\n")
                 .c_str(),
             stderr);
  return {};
}

Status S3Storage::put_whole(const std::string& full, ByteView bytes) const {
  // Objects up to multipart_threshold bytes go in a single PUT.
  if (bytes.size() <= config_.multipart_threshold) {
    TW_RETURN_IF_ERROR(do_request("PUT", full, bytes));
    return {};
  }
  // Once the upload is started, any later failure aborts it, so incomplete parts stay in the
  // bucket only if the abort itself fails.
  TW_ASSIGN_OR_RETURN(const std::string upload_id, start_multipart(full));
  const auto upload_all = [&]() -> Status {
    const std::uint64_t part_size = part_size_for(bytes.size());
    std::string document;
    std::uint64_t number = 1;
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += part_size, ++number) {
      // Example: a 40 MiB object with 16 MiB parts sends parts 1 and 2 of 16 MiB and part 3 of 8
      // MiB.
      const ByteView slice = bytes.subspan(offset, std::min(part_size, bytes.size() - offset));
      TW_ASSIGN_OR_RETURN(const std::string etag, upload_part(full, upload_id, number, slice));
      // Entries are appended in increasing part number, the order the completion document lists
      // them in.
      document += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    }
    return complete_multipart(full, upload_id, document);
  };
  Status uploaded = upload_all();
  // The upload's own error is returned; an abort failure is only printed by abort_multipart.
  if (!uploaded) abort_multipart(full, upload_id);
  return uploaded;
}

Result<std::string> S3Storage::start_multipart(const std::string& full) const {
  const QueryPair query[] = {{"uploads", ""}};
  auto response = do_request("POST", full, std::nullopt, query);
  // The original message is kept inside the new text, but the kind becomes Storage with a prefix
  // that is_retryable does not retry.
  if (!response) return fail(TarnwickError::storage("S3 multipart start: " + response.error().message()));
  const auto ids = extract_xml_values(as_text(response->body), "UploadId");
  if (ids.empty()) return fail(TarnwickError::storage("S3 multipart start returned no UploadId"));
  return ids.front();
}

Result<std::string> S3Storage::upload_part(const std::string& full, const std::string& upload_id,
                                           std::uint64_t number, ByteView slice) const {
  const QueryPair query[] = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  TW_ASSIGN_OR_RETURN(const HttpResponse response, do_request("PUT", full, slice, query));
  // Each part's ETag is needed later to list that part in the completion document.
  if (!response.etag) {
    return fail(TarnwickError::storage("S3 part " + std::to_string(number) + " came back without an ETag"));
  }
  return *response.etag;
}

Status S3Storage::complete_multipart(const std::string& full, const std::string& upload_id,
                                     const std::string& parts_document) const {
  const std::string document = "<CompleteMultipartUpload>" + parts_document + "</CompleteMultipartUpload>";
  const QueryPair query[] = {{"uploadId", upload_id}};
  auto response = do_request("POST", full, as_bytes(document), query);
  if (!response) return fail(TarnwickError::storage("S3 multipart complete: " + response.error().message()));
  // The service may answer 200 and still report a failure in the body.
  const std::string_view text = as_text(response->body);
  if (text.find("<Error>") != std::string_view::npos) {
    const auto codes = extract_xml_values(text, "Code");
    return fail(TarnwickError::storage("S3 refused to complete the multipart upload of " + full + ": " +
                                       (codes.empty() ? std::string("unknown") : codes.front())));
  }
  return {};
}

void S3Storage::abort_multipart(const std::string& full, const std::string& upload_id) const {
  const QueryPair query[] = {{"uploadId", upload_id}};
  const auto aborted = do_request("DELETE", full, std::nullopt, query);
  // A failed abort is only printed to standard error; the caller's own result stands.
  if (aborted) return;
  const std::string blanks(26, ' ');
  std::fprintf(stderr, "%s",
               ("[Tarnwick] could not abort the multipart upload of " + blanks + full + ": " +
                aborted.error().message() + ". Its parts are still in the bucket," + blanks +
                "invisible to a listing and still billed.\n")
                   .c_str());
}

// A single part is sent without copying. Several parts are first joined into one buffer of their
// total size, so put_whole sees one contiguous object.
Status S3Storage::put_parts(std::string_view key, std::span<const ByteView> parts) const {
  TW_RETURN_IF_ERROR(check_key(key));
  return without_throwing(key, [&]() -> Status {
    if (parts.size() == 1) return put_whole(full_key(key), parts.front());
    Bytes joined;
    std::uint64_t total = 0;
    for (ByteView part : parts) total += part.size();
    joined.reserve(total);
    for (ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return put_whole(full_key(key), joined);
  });
}

// A missing object comes back as not_found naming the store-relative key, not the prefixed one.
Result<Bytes> S3Storage::get(std::string_view key) const {
  TW_RETURN_IF_ERROR(check_key(key));
  return without_throwing(key, [&]() -> Result<Bytes> {
    auto response = do_request("GET", full_key(key), std::nullopt);
    if (!response) return fail(relative_not_found(std::move(response).error(), key));
    return std::move(response->body);
  });
}

Result<Bytes> S3Storage::get_range(std::string_view key, std::uint64_t offset, std::uint64_t length) const {
  TW_RETURN_IF_ERROR(check_key(key));
  // A zero length makes no request at all and returns an empty body.
  if (length == 0) return Bytes{};
  return without_throwing(key, [&]() -> Result<Bytes> {
    const std::string full = full_key(key);
    // A range reaching past the largest offset is open-ended: the rest of the object.
    const std::uint64_t last = length - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + (length - 1);
    std::string range = "bytes=" + std::to_string(offset) + "-";
    if (last != UINT64_MAX) range += std::to_string(last);
    // body_limit is the length, so even an endpoint that ignores Range transfers at most length
    // bytes into memory before libcurl is stopped.
    auto response = attempt(config_, *transport_, {"GET", full, std::nullopt, {}, std::move(range), length});
    if (!response) {
      TarnwickError error = std::move(response).error();
      // The range starts at or after the end of the object: nothing of it exists.
      if (error.text().starts_with("S3 HTTP 416:")) return Bytes{};
      return fail(relative_not_found(std::move(error), key));
    }
    // A 200 at offset 0 holds the object from its start, and cut at the body limit it is exactly
    // the requested range. At any other offset a full-object answer would be the wrong bytes.
    if (response->status != 206 && offset != 0) {
      return fail(TarnwickError::storage(
          "S3 answered " + std::to_string(response->status) + " for a ranged read of " + full +
          ": the endpoint ignored Range, so bytes " + std::to_string(offset) + ".." +
          std::to_string(last == UINT64_MAX ? UINT64_MAX : offset + length) + " cannot be read a piece at a time"));
    }
    return std::move(response->body);
  });
}

Result<bool> S3Storage::exists(std::string_view key) const {
  TW_RETURN_IF_ERROR(check_key(key));
  auto response = do_request("HEAD", full_key(key), std::nullopt);
  // A HEAD 404 always counts as missing (see key_is_absent), so it maps to false. Every other
  // error is passed through.
  if (response) return true;
  if (response.error().kind() == ErrorKind::CheckpointNotFound) return false;
  return fail(std::move(response).error());
}

Status S3Storage::delete_object(std::string_view key) const {
  TW_RETURN_IF_ERROR(check_key(key));
  TW_RETURN_IF_ERROR(do_request("DELETE", full_key(key), std::nullopt));
  return {};
}

// Nothing is deleted: only the prefix is checked.
Status S3Storage::remove_dir(std::string_view prefix) const { return check_key(prefix); }

Result<std::vector<std::string>> S3Storage::list(std::string_view prefix) const {
  TW_RETURN_IF_ERROR(check_key(prefix));
  return without_throwing(prefix, [&]() -> Result<std::vector<std::string>> {
    const std::string own = config_.normalized_prefix();
    // The caller's prefix is relative to the store. The store's own prefix is put in front for the
    // listing and taken off each returned key.
    const std::string full_prefix = own + std::string(prefix);
    std::vector<std::string> keys;
    std::optional<std::string> token;
    while (true) {
      std::vector<QueryPair> query = {{"list-type", "2"}, {"prefix", full_prefix}};
      if (token) query.emplace_back("continuation-token", *token);
      TW_ASSIGN_OR_RETURN(const HttpResponse response, do_request("GET", "", std::nullopt, query));
      const std::string text = as_string(response.body);
      for (std::string& key : extract_xml_values(text, "Key")) {
        // Example: own "runs/" and a listed key "runs/a/b" give "a/b".
        keys.push_back(key.starts_with(own) ? key.substr(own.size()) : std::move(key));
      }
      // Paging stops when a response is not marked truncated, or when a truncated one gives no
      // token to continue from.
      if (text.find("<IsTruncated>true</IsTruncated>") == std::string::npos) break;
      const auto next = extract_xml_values(text, "NextContinuationToken");
      if (next.empty()) break;
      token = next.front();
    }
    return keys;
  });
}

// Streams an object as a multipart upload whose parts go out as they fill. The first part is
// held back until commit, so that a header at the start of the object can be overwritten late;
// an object that never outgrows two parts goes up with one plain put instead.
class S3ObjectWriter final : public ObjectWriter {
 public:
  // full_ is computed from key_, which is already initialised because it is declared first.
  S3ObjectWriter(const S3Storage& storage, std::string key)
      : storage_(storage), key_(std::move(key)), full_(storage.full_key(key_)) {}
  ~S3ObjectWriter() override {
    // An upload that was started but never committed or failed is aborted here.
    if (upload_id_ && !finished_) storage_.abort_multipart(full_, *upload_id_);
  }

  Status append(std::span<const ByteView> parts) override {
    if (finished_) return fail(TarnwickError::storage("append after the upload of " + key_ + " ended"));
    return without_throwing(key_, [&]() -> Status {
      for (ByteView part : parts) {
        while (!part.empty()) {
          // Bytes fill head_ up to 16 MiB first; only after that does tail_ collect, up to the
          // current part size.
          Bytes& target = head_.size() < kMinPartSize ? head_ : tail_;
          const std::uint64_t room = (&target == &head_ ? kMinPartSize : current_part_size()) - target.size();
          const std::size_t take = std::min<std::uint64_t>(room, part.size());
          target.insert(target.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
          part = part.subspan(take);
          // A full tail is sent at once as the next part. Example: after a 16 MiB head, appending
          // 40 MiB sends one 16 MiB part (number 2) and keeps 8 MiB in tail_.
          if (&target == &tail_ && tail_.size() == current_part_size()) TW_RETURN_IF_ERROR(send_tail());
        }
      }
      return {};
    });
  }

  Status overwrite(std::uint64_t offset, ByteView bytes) override {
    // Object positions run through head_ first, then the sent_ bytes already uploaded, then tail_.
    // Only head_ and tail_ can still be rewritten.
    const std::uint64_t tail_start = head_.size() + sent_;
    const std::uint64_t end = tail_start + tail_.size();
    if (offset > end || bytes.size() > end - offset) {
      return fail(TarnwickError::storage("overwrite past the end of " + key_));
    }
    // A write may span head_ and tail_ when nothing has been sent yet (tail_start equals
    // head_.size()); the loop copies into each in turn.
    for (std::uint64_t done = 0; done < bytes.size();) {
      const std::uint64_t at = offset + done;
      std::byte* destination = nullptr;
      std::uint64_t room = 0;
      if (at < head_.size()) {
        destination = head_.data() + at;
        room = head_.size() - at;
      } else if (at >= tail_start) {
        destination = tail_.data() + (at - tail_start);
        room = end - at;
      } else {
        return fail(TarnwickError::storage("overwrite of bytes of " + key_ + " that were already sent"));
      }
      const std::uint64_t take = std::min(room, bytes.size() - done);
      std::copy_n(bytes.data() + done, take, destination);
      done += take;
    }
    return {};
  }

  Status commit() override {
    if (finished_) return fail(TarnwickError::storage("commit after the upload of " + key_ + " ended"));
    return without_throwing(key_, [&]() -> Status {
      // No part was ever sent, so the whole object goes up through put_parts. put_parts chooses
      // between one PUT and a multipart upload by size.
      if (!upload_id_) {
        finished_ = true;
        const ByteView parts[] = {head_, tail_};
        return storage_.put_parts(key_, parts);
      }
      // Sends head_ as part 1 and any partial tail, then completes the upload. On failure it
      // aborts once here, and finished_ stops the destructor from aborting again.
      Status done = finish_upload();
      finished_ = true;
      if (!done) storage_.abort_multipart(full_, *upload_id_);
      return done;
    });
  }

 private:
  // Parts 2 to 2001 are 16 MiB, parts 2002 to 4001 are 32 MiB, then 64 MiB, doubling every 2000
  // parts.
  std::uint64_t current_part_size() const { return kMinPartSize << ((next_part_ - 2) / kPartsPerSize); }

  // The multipart upload starts only when the first tail fills. A failure aborts it and marks the
  // writer finished, so later appends and commits fail at once.
  Status send_tail() {
    if (!upload_id_) {
      auto started = storage_.start_multipart(full_);
      if (!started) return fail_upload(std::move(started).error());
      upload_id_ = std::move(*started);
    }
    auto etag = storage_.upload_part(full_, *upload_id_, next_part_, tail_);
    if (!etag) return fail_upload(std::move(etag).error());
    // Entries collect from part 2 upward; part 1's entry is put in front at commit.
    parts_document_ += part_entry(next_part_, *etag);
    ++next_part_;
    sent_ += tail_.size();
    tail_.clear();
    return {};
  }

  Status finish_upload() {
    // Part 1 is sent only now, after every overwrite of the object's start has had its chance.
    TW_ASSIGN_OR_RETURN(const std::string first, storage_.upload_part(full_, *upload_id_, 1, head_));
    std::string document = part_entry(1, first) + parts_document_;
    if (!tail_.empty()) {
      // The leftover tail, smaller than a full part, goes up as the final part under the next
      // number.
      TW_ASSIGN_OR_RETURN(const std::string last, storage_.upload_part(full_, *upload_id_, next_part_, tail_));
      document += part_entry(next_part_, last);
    }
    return storage_.complete_multipart(full_, *upload_id_, document);
  }

  Status fail_upload(TarnwickError error) {
    finished_ = true;
    if (upload_id_) storage_.abort_multipart(full_, *upload_id_);
    return fail(std::move(error));
  }

  static std::string part_entry(std::uint64_t number, const std::string& etag) {
    return "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
  }

  // Held by reference: the storage must outlive the writer, whose destructor may still send an
  // abort through it.
  const S3Storage& storage_;
  std::string key_;
  std::string full_;
  Bytes head_;
  Bytes tail_;
  std::uint64_t sent_ = 0;
  // Starts at 2 because number 1 is reserved for head_.
  std::uint64_t next_part_ = 2;
  // Empty until the first full tail is sent; its presence decides between put_parts and a
  // multipart completion at commit.
  std::optional<std::string> upload_id_;
  std::string parts_document_;
  bool finished_ = false;
};

// Makes no request yet; the first one goes out when a tail part fills, or at commit.
Result<std::unique_ptr<ObjectWriter>> S3Storage::open_writer(std::string_view key) const {
  TW_RETURN_IF_ERROR(check_key(key));
  return std::unique_ptr<ObjectWriter>(new S3ObjectWriter(*this, std::string(key)));
}

}  // namespace tarnwick
