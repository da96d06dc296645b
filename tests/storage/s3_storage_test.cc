// The S3 backend's own behaviour: multipart uploads, streamed writes and paged listings against
// the local S3 server; retries, ranged-read checks and what error messages may show against a
// scripted loopback server of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/s3.h"
#include "storage/s3_test_server.h"

namespace tarnwick {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

Bytes random_bytes(std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  Bytes bytes(size);
  for (std::uint64_t i = 0; i < size; i += 8) {
    const std::uint64_t word = engine();
    std::memcpy(bytes.data() + i, &word, std::min<std::uint64_t>(8, size - i));
  }
  return bytes;
}

class S3Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::local_s3_config();
    if (!config) GTEST_SKIP() << "no local S3 server (TARNWICK_TEST_S3_SERVER)";
    config_ = *config;
  }

  std::unique_ptr<S3Storage> open(std::uint64_t multipart_threshold = std::uint64_t{1} << 32) const {
    S3Config config = config_;
    config.multipart_threshold = multipart_threshold;
    return std::make_unique<S3Storage>(std::move(config));
  }

  // The ETag the server gives the object: "<md5 of the parts' md5s>-<parts>" for a multipart one.
  static std::string etag_of(const S3Storage& store, std::string_view key) {
    auto head = store.do_request("HEAD", store.config().normalized_prefix() + std::string(key), std::nullopt);
    if (!head) return "error: " + head.error().message();
    return head->etag.value_or("none");
  }

  // The multipart uploads under this store's prefix that are neither completed nor aborted (tests
  // running beside it share the bucket, each under a prefix of its own).
  static std::string open_uploads(const S3Storage& store) {
    const QueryPair query[] = {{"uploads", ""}};
    auto listed = store.do_request("GET", "", std::nullopt, query);
    if (!listed) return "error: " + listed.error().message();
    const std::string prefix = store.config().normalized_prefix();
    std::string keys;
    for (const std::string& key : extract_xml_values(as_text(listed->body), "Key")) {
      if (key.starts_with(prefix)) keys += key + ";";
    }
    return keys;
  }

  S3Config config_;
};

TEST_F(S3Server, ObjectAtTheThresholdGoesUpInOnePut) {
  auto store = open(kMiB);
  const Bytes bytes = random_bytes(kMiB, 1);
  ASSERT_TRUE(store->put("at", bytes));
  EXPECT_EQ(store->get("at").value(), bytes);
  EXPECT_THAT(etag_of(*store, "at"), Not(HasSubstr("-")));
}

TEST_F(S3Server, ObjectAboveTheThresholdGoesUpInParts) {
  auto store = open(kMiB);
  // Two parts of 16 MiB and a shorter last one.
  const Bytes bytes = random_bytes(32 * kMiB + 5, 2);
  ASSERT_TRUE(store->put("above", bytes));
  EXPECT_EQ(store->get("above").value(), bytes);
  EXPECT_THAT(etag_of(*store, "above"), EndsWith("-3\""));
  const auto tail = store->get_range("above", 32 * kMiB, 100);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(*tail, Bytes(bytes.end() - 5, bytes.end()));
}

TEST_F(S3Server, StreamedObjectSendsPartsAsTheyFill) {
  auto store = open();
  const Bytes bytes = random_bytes(40 * kMiB, 3);
  auto writer = store->open_writer("snapshots/s/rank_0.pack");
  ASSERT_TRUE(writer) << writer.error().message();
  for (std::uint64_t offset = 0; offset < bytes.size(); offset += kMiB) {
    const ByteView piece[] = {ByteView(bytes).subspan(offset, kMiB)};
    ASSERT_TRUE((*writer)->append(piece));
  }
  // The second part (bytes 16 MiB to 32 MiB) is already in the bucket, the first is held back.
  EXPECT_THAT(open_uploads(*store), HasSubstr("snapshots/s/rank_0.pack"));
  EXPECT_FALSE(store->exists("snapshots/s/rank_0.pack").value());
  const auto late = (*writer)->overwrite(20 * kMiB, as_bytes("late"));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), HasSubstr("already sent"));
  ASSERT_TRUE((*writer)->overwrite(0, as_bytes("HEAD")));
  ASSERT_TRUE((*writer)->overwrite(39 * kMiB, as_bytes("TAIL")));
  ASSERT_TRUE((*writer)->commit());

  Bytes expected = bytes;
  std::memcpy(expected.data(), "HEAD", 4);
  std::memcpy(expected.data() + 39 * kMiB, "TAIL", 4);
  EXPECT_EQ(store->get("snapshots/s/rank_0.pack").value(), expected);
  EXPECT_THAT(etag_of(*store, "snapshots/s/rank_0.pack"), EndsWith("-3\""));
  EXPECT_EQ(open_uploads(*store), "");
}

TEST_F(S3Server, AbandonedStreamedObjectAbortsItsUpload) {
  auto store = open();
  {
    auto writer = store->open_writer("snapshots/s/rank_1.pack");
    ASSERT_TRUE(writer);
    const Bytes bytes = random_bytes(33 * kMiB, 4);
    const ByteView parts[] = {bytes};
    ASSERT_TRUE((*writer)->append(parts));
    ASSERT_THAT(open_uploads(*store), HasSubstr("snapshots/s/rank_1.pack"));
  }
  EXPECT_EQ(open_uploads(*store), "");
  EXPECT_FALSE(store->exists("snapshots/s/rank_1.pack").value());
}

TEST_F(S3Server, ListingFollowsEveryPage) {
  auto store = open();
  // The server answers at most 1000 keys a page.
  constexpr int kKeys = 1003;
  std::atomic<bool> failed = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < kKeys; i += 4) {
        if (!store->put("snapshots/k" + std::to_string(i), as_bytes("x"))) failed = true;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_FALSE(failed);
  auto keys = store->list("snapshots/").value();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys.size(), kKeys);
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), "snapshots/k1002"));
}

TEST_F(S3Server, WrongSecretFailsWithoutShowingIt) {
  S3Config config = config_;
  config.secret_key = "not-" + config_.secret_key;
  S3Storage store(config);
  const auto put = store.put("manifest.json", as_bytes("{}"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::Storage);
  EXPECT_THAT(put.error().message(), StartsWith("Storage backend error: S3 HTTP 403: "));
  EXPECT_THAT(put.error().message(), HasSubstr("SignatureDoesNotMatch"));
  EXPECT_THAT(put.error().message(), Not(HasSubstr(config.secret_key)));
  EXPECT_THAT(put.error().message(), Not(HasSubstr("Signature=")));
}

TEST_F(S3Server, BucketThatDoesNotExistIsAnErrorNamingIt) {
  S3Config config = config_;
  config.bucket = config_.bucket + "-typo";
  S3Storage store(config);
  const std::string named = "bucket \"" + config.bucket + "\"";
  const auto got = store.get("manifest.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Storage);
  EXPECT_THAT(got.error().message(), HasSubstr(named));
  EXPECT_THAT(got.error().message(), HasSubstr("NoSuchBucket"));
  const auto listed = store.list("");
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), HasSubstr(named));
  const auto put = store.put("manifest.json", as_bytes("{}"));
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().message(), HasSubstr(named));
}

TEST_F(S3Server, RoundTripOverTls) {
  const auto state = testing::local_s3_state();
  S3Config config = config_;
  config.endpoint = state.at("https_endpoint");
  ASSERT_THAT(*config.endpoint, StartsWith("https://127.0.0.1:"));
  const Bytes bytes = random_bytes(3 * kMiB + 7, 7);
  {
    S3Storage trusting(config, {}, state.at("ca_file"));
    ASSERT_TRUE(trusting.put("snapshots/t/rank_0.pack", bytes));
    EXPECT_EQ(trusting.get("snapshots/t/rank_0.pack").value(), bytes);
    EXPECT_THAT(trusting.list("snapshots").value(), ::testing::ElementsAre("snapshots/t/rank_0.pack"));
  }
  // Without the certificate the server is not trusted.
  S3Storage wary(config);
  const auto refused = wary.get("snapshots/t/rank_0.pack");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("Storage backend error: S3 transport error: "));
}

// A loopback HTTP server that answers each request with the next scripted response (then 200
// with an empty body) and records what it was sent. Every answer closes the connection.
class ScriptedServer {
 public:
  struct Answer {
    int status;
    std::string body;
    // Extra response header lines, each ending in "\r\n".
    std::string headers;
    // Close the connection without answering.
    bool drop = false;
  };

  explicit ScriptedServer(std::vector<Answer> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  S3Config config() const {
    S3Config config;
    config.bucket = "b";
    config.endpoint = "http://127.0.0.1:" + std::to_string(port_);
    config.path_style = true;
    config.access_key = "AKIDEXAMPLE";
    config.secret_key = "scripted-secret-key";
    return config;
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t served = 0;; ++served) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request = read_request(connection);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const Answer answer = served < script_.size() ? script_[served] : Answer{200, ""};
      if (!answer.drop) {
        // "{signature}" and "{authorization}" in a scripted body echo the request's signature and
        // its whole Authorization header, as services (or proxies before them) do.
        const std::string body = echoing(answer.body, "{authorization}", header_in(request, "Authorization"),
                                         "{signature}", signature_in(request));
        const std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n" + answer.headers +
                                     "Content-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(connection, response.data(), response.size());
      }
      ::close(connection);
    }
  }

  static std::string read_request(int connection) {
    std::string data;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const std::size_t at = data.find("Content-Length: ");
          if (at != std::string::npos && at < header_end) wanted = std::stoull(data.substr(at + 16));
          wanted += header_end + 4;
        }
      }
      if (header_end != std::string::npos && data.size() >= wanted) return data;
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }

  static std::string echoing(std::string body, std::string_view mark, const std::string& value,
                             std::string_view other_mark, const std::string& other_value) {
    for (const auto& [from, to] : {std::pair{mark, &value}, std::pair{other_mark, &other_value}}) {
      for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to->size())) {
        body.replace(at, from.size(), *to);
      }
    }
    return body;
  }

  static std::string header_in(const std::string& request, const std::string& name) {
    const std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
  }

  static std::string signature_in(const std::string& request) {
    const std::size_t at = request.find("Signature=");
    if (at == std::string::npos) return "";
    return request.substr(at + 10, 64);
  }

  std::vector<Answer> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct RetryCase {
  const char* name;
  std::vector<ScriptedServer::Answer> script;
  bool succeeds;
  std::size_t requests;
  const char* error;
};

void PrintTo(const RetryCase& retry, std::ostream* out) { *out << retry.name; }

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, TransientFailuresAreTriedThreeTimesInAll) {
  const RetryCase& retry = GetParam();
  ScriptedServer server(retry.script);
  S3Storage store(server.config());
  const auto got = store.get("manifest.json");
  EXPECT_EQ(got.has_value(), retry.succeeds) << (got ? "" : got.error().message());
  if (!got) EXPECT_EQ(got.error().message(), retry.error);
  EXPECT_EQ(server.requests().size(), retry.requests);
  for (const std::string& request : server.requests()) {
    EXPECT_THAT(request, StartsWith("GET /b/manifest.json HTTP/1.1\r\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(
        RetryCase{"unavailable_twice", {{503, "busy"}, {503, "busy"}}, true, 3, ""},
        RetryCase{"unavailable_thrice",
                  {{503, "busy"}, {503, "busy"}, {503, "still busy"}},
                  false,
                  3,
                  "Storage backend error: S3 HTTP 503: bucket \"b\": still busy"},
        RetryCase{"throttled_once", {{429, "slow down"}}, true, 2, ""},
        RetryCase{"dropped_once", {{0, "", "", true}}, true, 2, ""},
        RetryCase{"forbidden", {{403, "<Error><Code>AccessDenied</Code></Error>"}}, false, 1,
                  "Storage backend error: S3 HTTP 403: bucket \"b\": <Error><Code>AccessDenied</Code></Error>"},
        RetryCase{"missing", {{404, "<Error><Code>NoSuchKey</Code></Error>"}}, false, 1,
                  "Checkpoint not found: manifest.json"},
        RetryCase{"missing_bucket", {{404, "<?xml version=\"1.0\"?>\n<Error><Code>NoSuchBucket</Code></Error>"}}, false,
                  1,
                  "Storage backend error: S3 HTTP 404: bucket \"b\": <?xml version=\"1.0\"?> "
                  "<Error><Code>NoSuchBucket</Code></Error>"},
        RetryCase{"not_found_without_a_code", {{404, "Not Found"}}, false, 1,
                  "Storage backend error: S3 HTTP 404: bucket \"b\": Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that echo what was signed, in the shapes services and the proxies before them use.
struct EchoCase {
  const char* name;
  std::string body;
};

void PrintTo(const EchoCase& echo, std::ostream* out) { *out << echo.name; }

class ScriptedEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(ScriptedEcho, LeavesNothingSignedInTheMessage) {
  ScriptedServer server({{403, GetParam().body}});
  S3Storage store(server.config());
  const auto got = store.get("manifest.json");
  ASSERT_FALSE(got);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests().front();
  const std::string signature = request.substr(request.find("Signature=") + 10, 64);
  ASSERT_EQ(signature.size(), 64u);
  const std::size_t credential_at = request.find("Credential=") + 11;
  const std::string credential = request.substr(credential_at, request.find(',', credential_at) - credential_at);
  ASSERT_THAT(credential, StartsWith("AKIDEXAMPLE/"));
  const std::string message = got.error().message();
  EXPECT_THAT(message, HasSubstr("SignatureDoesNotMatch"));
  EXPECT_THAT(message, HasSubstr("bucket \"b\""));
  for (const std::string& secret : {signature, credential, std::string("scripted-secret-key"),
                                    std::string("AWS4-HMAC-SHA256 Credential")}) {
    EXPECT_THAT(message, Not(HasSubstr(secret))) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScriptedEcho,
    ::testing::Values(
        EchoCase{"ElementsOfTheErrorDocument",
                 "<Error><Code>SignatureDoesNotMatch</Code><StringToSign>AWS4-HMAC-SHA256\n20250102T030405Z"
                 "</StringToSign><SignatureProvided>{signature}</SignatureProvided>"
                 "<CanonicalRequest>GET\n/b/manifest.json</CanonicalRequest></Error>"},
        EchoCase{"NamespacedElements",
                 "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided xmlns=\"\">{signature}"
                 "</SignatureProvided><Authorization xmlns=\"urn:x\">{authorization}</Authorization></Error>"},
        EchoCase{"PlainTextPageEchoingTheHeaders",
                 "SignatureDoesNotMatch\r\nHost: 127.0.0.1\r\nAuthorization: {authorization}\r\n"},
        EchoCase{"Json", "{\"Code\":\"SignatureDoesNotMatch\",\"Headers\":{\"Authorization\":\"{authorization}\"}}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a 404 that says the key is absent (NoSuchKey, or any answer to a HEAD, which has no body to
// say more) means "not there"; a missing bucket is an error naming it.
TEST(ScriptedS3, HeadOfAnAbsentKeyIsFalseAndOtherRefusalsAreErrors) {
  ScriptedServer server({{404, ""}, {403, ""}});
  S3Storage store(server.config());
  const auto absent = store.exists("manifest.json");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(*absent);
  const auto refused = store.exists("manifest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Storage backend error: S3 HTTP 403: bucket \"b\": ");
}

TEST(ScriptedS3, RangedReadThatTheServerIgnoresFailsAwayFromTheStart) {
  ScriptedServer server({{200, "whole object"}, {200, "whole object"}});
  S3Storage store(server.config());
  const auto away = store.get_range("k", 4096, 10);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(),
            "Storage backend error: S3 answered 200 for a ranged read of k: the endpoint ignored Range, so bytes "
            "4096..4106 cannot be read a piece at a time");
  const auto start = store.get_range("k", 0, 5);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(as_text(*start), "whole");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr("\r\nRange: bytes=4096-4105\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nRange: bytes=0-4\r\n"));
}

TEST(ScriptedS3, EmptyRangeSendsNoRequest) {
  ScriptedServer server({});
  S3Storage store(server.config());
  EXPECT_TRUE(store.get_range("k", 10, 0).value().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(ScriptedS3, MultipartCompletionCarriesTheETagsAsReceived) {
  const std::string start = "<InitiateMultipartUploadResult><UploadId>u&amp;1</UploadId></InitiateMultipartUploadResult>";
  ScriptedServer server({{200, start},
                         {200, "", "ETag: \"first\"\r\n"},
                         {200, "", "ETag: \"second\"\r\n"},
                         {200, "<CompleteMultipartUploadResult/>"}});
  S3Config config = server.config();
  config.multipart_threshold = 16;
  S3Storage store(config);
  const Bytes bytes = random_bytes(16 * kMiB + 1, 5);
  ASSERT_TRUE(store.put("k", bytes));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[0], StartsWith("POST /b/k?uploads= HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], StartsWith("PUT /b/k?partNumber=1&uploadId=u%261 HTTP/1.1\r\n"));
  EXPECT_THAT(requests[2], StartsWith("PUT /b/k?partNumber=2&uploadId=u%261 HTTP/1.1\r\n"));
  EXPECT_THAT(requests[2], HasSubstr("\r\nContent-Length: 1\r\n"));
  EXPECT_THAT(requests[3], StartsWith("POST /b/k?uploadId=u%261 HTTP/1.1\r\n"));
  EXPECT_THAT(requests[3], EndsWith("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"first\"</ETag>"
                                    "</Part><Part><PartNumber>2</PartNumber><ETag>\"second\"</ETag></Part>"
                                    "</CompleteMultipartUpload>"));
}

TEST(ScriptedS3, FailedPartAbortsTheUpload) {
  ScriptedServer server({{200, "<UploadId>u</UploadId>"}, {403, "denied"}});
  S3Config config = server.config();
  config.multipart_threshold = 16;
  S3Storage store(config);
  const auto put = store.put("k", random_bytes(32, 6));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "Storage backend error: S3 HTTP 403: bucket \"b\": denied");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[2], StartsWith("DELETE /b/k?uploadId=u HTTP/1.1\r\n"));
}

TEST(ScriptedS3, ListingFollowsTheContinuationToken) {
  ScriptedServer server({{200,
                          "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>p/a</Key></Contents>"
                          "<Contents><Key>elsewhere</Key></Contents>"
                          "<NextContinuationToken>t&amp;2</NextContinuationToken></ListBucketResult>"},
                         {200,
                          "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/a&amp;b</Key>"
                          "</Contents></ListBucketResult>"}});
  S3Config config = server.config();
  config.prefix = "/p/";
  S3Storage store(config);
  EXPECT_THAT(store.list("").value(), ::testing::ElementsAre("a", "elsewhere", "a&b"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], StartsWith("GET /b/?list-type=2&prefix=p%2F HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1], StartsWith("GET /b/?continuation-token=t%262&list-type=2&prefix=p%2F HTTP/1.1\r\n"));
}

TEST(ScriptedS3, PathGoesOutAsSigned) {
  ScriptedServer server({});
  S3Storage store(server.config());
  ASSERT_TRUE(store.get("x/./y").has_value());
  EXPECT_THAT(server.requests().at(0), StartsWith("GET /b/x/./y HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace tarnwick
