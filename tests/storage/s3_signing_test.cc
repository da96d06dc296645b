// Signature Version 4 signing, checked against the worked examples that AWS publishes for S3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "storage/s3.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 2013-05-24T00:00:00Z, the time of the published examples.
std::chrono::system_clock::time_point example_time() {
  return std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
}

S3Config example_config() {
  S3Config config;
  config.bucket = "examplebucket";
  config.region = "us-east-1";
  config.endpoint = "https://s3.amazonaws.com";
  config.access_key = "AKIAIOSFODNN7EXAMPLE";
  config.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  return config;
}

std::string header(const SignedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return {};
}

struct PublishedExample {
  const char* name;
  std::vector<QueryPair> query;
  const char* url;
  const char* signature;
};

void PrintTo(const PublishedExample& example, std::ostream* out) { *out << example.name; }

class PublishedExamples : public ::testing::TestWithParam<PublishedExample> {};

TEST_P(PublishedExamples, ReproduceThePublishedSignature) {
  const PublishedExample& example = GetParam();
  const SignedRequest request =
      sign_request(example_config(), "GET", "", kEmptyHash, example.query, false, 0, example_time());
  EXPECT_EQ(request.url, example.url);
  EXPECT_THAT(request.headers,
              ElementsAre(Pair("Authorization",
                               std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                           "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                                           "Signature=") +
                                   example.signature),
                          Pair("x-amz-content-sha256", kEmptyHash), Pair("x-amz-date", "20130524T000000Z")));
}

INSTANTIATE_TEST_SUITE_P(
    Aws, PublishedExamples,
    ::testing::Values(
        PublishedExample{"get_bucket_lifecycle",
                         {{"lifecycle", ""}},
                         "https://examplebucket.s3.amazonaws.com/?lifecycle=",
                         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        PublishedExample{"get_bucket_list_objects",
                         // Given out of order: the signature holds only when they are sorted.
                         {{"prefix", "J"}, {"max-keys", "2"}},
                         "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
                         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Hex, HashesTheWholeInput) {
  EXPECT_EQ(sha256_hex({}), kEmptyHash);
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, MatchesTheRfc4231Vector) {
  // RFC 4231 test case 2.
  const auto mac = hmac_sha256(as_bytes("Jefe"), "what do ya want for nothing?");
  std::string hex;
  for (unsigned char b : mac) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

struct PrefixCase {
  const char* prefix;
  const char* normalized;
};

class NormalizedPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(NormalizedPrefix, StripsSlashesAndEndsWithOne) {
  S3Config config;
  config.prefix = GetParam().prefix;
  EXPECT_EQ(config.normalized_prefix(), GetParam().normalized);
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizedPrefix,
                         ::testing::Values(PrefixCase{"ckpt", "ckpt/"}, PrefixCase{"/ckpt/", "ckpt/"},
                                           PrefixCase{"a/b//", "a/b/"}, PrefixCase{"", ""},
                                           PrefixCase{"///", ""}));

TEST(UriEncode, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(uri_encode("snapshots/x y/rank_0.pack", true), "snapshots/x%20y/rank_0.pack");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(uri_encode("\xC3\xA9", true), "%C3%A9");
  EXPECT_EQ(uri_encode("AZaz09-._~+=&", false), "AZaz09-._~%2B%3D%26");
}

S3Config local_config() {
  S3Config config = example_config();
  config.endpoint = "http://LocalHost:9000/";
  config.bucket = "b";
  return config;
}

TEST(SignRequest, PathStyleAddsTheBucketToThePath) {
  S3Config config = local_config();
  config.path_style = true;
  const SignedRequest request = sign_request(config, "GET", "k", kEmptyHash, {}, false, 0, example_time());
  EXPECT_EQ(request.url, "http://LocalHost:9000/b/k");
}

TEST(SignRequest, VirtualHostedPutsTheBucketInTheHostName) {
  const SignedRequest request = sign_request(local_config(), "GET", "k", kEmptyHash, {}, false, 0, example_time());
  EXPECT_EQ(request.url, "http://b.LocalHost:9000/k");
}

TEST(SignRequest, WithoutEndpointUsesTheRegionalOne) {
  S3Config config = example_config();
  config.endpoint.reset();
  config.region = "eu-west-3";
  const SignedRequest request = sign_request(config, "GET", "k", kEmptyHash, {}, false, 0, example_time());
  EXPECT_EQ(request.url, "https://examplebucket.s3.eu-west-3.amazonaws.com/k");
  EXPECT_THAT(header(request, "Authorization"), HasSubstr("/20130524/eu-west-3/s3/aws4_request"));
}

TEST(SignRequest, ABodySignsItsContentLength) {
  const SignedRequest empty_put = sign_request(local_config(), "PUT", "k", kEmptyHash, {}, true, 0, example_time());
  EXPECT_THAT(header(empty_put, "Authorization"),
              HasSubstr("SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-date,"));
  const SignedRequest longer = sign_request(local_config(), "PUT", "k", kEmptyHash, {}, true, 1, example_time());
  EXPECT_NE(header(empty_put, "Authorization"), header(longer, "Authorization"));
}

TEST(SignRequest, QueryGoesOutSortedByName) {
  const std::vector<QueryPair> query = {{"uploadId", "u/1"}, {"partNumber", "2"}};
  const SignedRequest request = sign_request(local_config(), "PUT", "k", kEmptyHash, query, true, 5, example_time());
  EXPECT_EQ(request.url, "http://b.LocalHost:9000/k?partNumber=2&uploadId=u%2F1");
}

TEST(SignRequest, EverySecretChangesTheSignature) {
  const auto sign = [](const S3Config& config) {
    return header(sign_request(config, "GET", "k", kEmptyHash, {}, false, 0, example_time()), "Authorization");
  };
  S3Config other = local_config();
  other.secret_key += "x";
  EXPECT_NE(sign(local_config()), sign(other));
  EXPECT_THAT(sign(local_config()), ::testing::Not(HasSubstr(local_config().secret_key)));
}

TEST(ExtractXmlValues, ReturnsEveryValueDecoded) {
  const std::string document =
      "<R><Key>a&amp;b</Key><Other/><Key>&lt;x&gt; &quot;q&quot; &apos;s&apos; &amp;lt;</Key><Key>open";
  EXPECT_THAT(extract_xml_values(document, "Key"), ElementsAre("a&b", "<x> \"q\" 's' &lt;"));
  EXPECT_THAT(extract_xml_values(document, "Missing"), ::testing::IsEmpty());
}

TEST(RedactErrorBody, RemovesWhatTheServiceEchoesOfTheSignature) {
  const std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AK</AWSAccessKeyId>"
      "<StringToSign>AWS4-HMAC-SHA256\n20130524T000000Z</StringToSign>"
      "<SignatureProvided>deadbeef</SignatureProvided><StringToSignBytes>41 57</StringToSignBytes>"
      "<CanonicalRequest>GET\n/k</CanonicalRequest><CanonicalRequestBytes>47 45</CanonicalRequestBytes>"
      "<RequestId>r1</RequestId></Error>";
  const std::string redacted = redact_error_body(body, {});
  for (const char* echoed : {"deadbeef", "20130524T000000Z", "41 57", "GET\n/k", "47 45"}) {
    EXPECT_THAT(redacted, ::testing::Not(HasSubstr(echoed)));
  }
  EXPECT_THAT(redacted, HasSubstr("<Code>SignatureDoesNotMatch</Code>"));
  EXPECT_THAT(redacted, HasSubstr("<RequestId>r1</RequestId>"));
  EXPECT_EQ(redact_error_body("<Error><SignatureProvided>cut short", {}), "<Error><SignatureProvided/>");
}

// The published example's request with its secret key and every value derived from it, which no
// shape of error body may carry into a message.
struct Echo {
  SignedRequest request = sign_request(example_config(), "GET", "test.txt", kEmptyHash, {}, false, 0, example_time());
  std::string authorization = header(request, "Authorization");
  std::string secret = example_config().secret_key;
};

// Builds a body that echoes what was signed, the way some service or proxy in between might.
struct EchoShape {
  const char* name;
  std::string (*body)(const Echo& echo);
};

void PrintTo(const EchoShape& shape, std::ostream* out) { *out << shape.name; }

std::string with_escaped_slashes(std::string text) {
  for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
  return text;
}

class RedactEchoes : public ::testing::TestWithParam<EchoShape> {};

TEST_P(RedactEchoes, LeaveNoSignedValueAndKeepTheRest) {
  const Echo echo;
  const std::string body = GetParam().body(echo);
  ASSERT_THAT(body, HasSubstr(echo.request.signature)) << "the shape echoes the signature";
  const std::string redacted = redact_error_body(body, signing_secrets(echo.request, example_config()));
  for (const std::string& secret : {echo.authorization, echo.request.signature, echo.request.credential,
                                    uri_encode(echo.request.credential, false),
                                    with_escaped_slashes(echo.request.credential), echo.secret}) {
    EXPECT_THAT(redacted, ::testing::Not(HasSubstr(secret))) << redacted;
  }
  EXPECT_THAT(redacted, HasSubstr("SignatureDoesNotMatch")) << "the service's own words stay";
  EXPECT_THAT(redacted, HasSubstr("***"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RedactEchoes,
    ::testing::Values(
        EchoShape{"NamespacedXmlElements",
                  [](const Echo& e) {
                    return "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>SignatureDoesNotMatch</Code>"
                           "<SignatureProvided xmlns=\"\">" + e.request.signature +
                           "</SignatureProvided><s3:Authorization>" + e.authorization + "</s3:Authorization></Error>";
                  }},
        EchoShape{"PlainTextPageEchoingTheHeaders",
                  [](const Echo& e) {
                    return "400 SignatureDoesNotMatch\nRequest headers:\nAuthorization: " + e.authorization +
                           "\nx-amz-date: 20130524T000000Z\n";
                  }},
        EchoShape{"Json",
                  [](const Echo& e) {
                    return "{\"code\": \"SignatureDoesNotMatch\", \"headers\": {\"authorization\": \"" +
                           e.authorization + "\"}, \"signature\": \"" + e.request.signature + "\"}";
                  }},
        EchoShape{"JsonWithEscapedSlashes",
                  [](const Echo& e) {
                    return "{\"code\":\"SignatureDoesNotMatch\",\"authorization\":\"" +
                           with_escaped_slashes(e.authorization) + "\"}";
                  }},
        EchoShape{"EchoedQueryString",
                  [](const Echo& e) {
                    return "SignatureDoesNotMatch for /test.txt?X-Amz-Credential=" +
                           uri_encode(e.request.credential, false) + "&X-Amz-Signature=" + e.request.signature;
                  }},
        EchoShape{"SecretKeyBesideTheSignature",
                  [](const Echo& e) {
                    return "SignatureDoesNotMatch: signed " + e.request.signature + " with " + e.secret;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

struct RetryCase {
  std::string text;
  bool retried;
};

class IsRetryable : public ::testing::TestWithParam<RetryCase> {};

TEST_P(IsRetryable, RetriesOnlyTransientFailures) {
  EXPECT_EQ(is_retryable(TarnwickError::storage(GetParam().text)), GetParam().retried);
}

INSTANTIATE_TEST_SUITE_P(Cases, IsRetryable,
                         ::testing::Values(RetryCase{"S3 transport error: timeout", true},
                                           RetryCase{"S3 HTTP 429: slow down", true},
                                           RetryCase{"S3 HTTP 500: ", true}, RetryCase{"S3 HTTP 503: x", true},
                                           RetryCase{"S3 HTTP 599: x", true}, RetryCase{"S3 HTTP 403: x", false},
                                           RetryCase{"S3 HTTP 404: x", false}, RetryCase{"S3 HTTP 600: x", false},
                                           RetryCase{"S3 HTTP x: x", false}, RetryCase{"S3 list parse error", false}));

TEST(IsRetryable, OnlyStorageErrorsAreRetried) {
  EXPECT_FALSE(is_retryable(TarnwickError::not_found("S3 transport error")));
}

}  // namespace
}  // namespace tarnwick
