// The managed server's parts in process: the token and its check, the readiness record's text, and the TLS
// identity's certificate.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "proxy/managed/readiness.hpp"
#include "proxy/managed/tls_material.hpp"
#include "proxy/managed/token_check.hpp"
#include "runtime/select.hpp"

namespace CORVANE_UNITY_ID {

namespace managed = corvane::proxy::managed;
namespace server = corvane::proxy::server;

// What one pass through the token check left behind, copied out as plain values so that nothing
// refers to the io_context once run_check returns. inner_calls separates a refusal, which must
// leave it at 0, from an answer that came from the wrapped service.
struct Checked {
  int status = 0;
  std::string body;
  std::string content_type;
  int inner_calls = 0;
};

// The check is built from the digest of token, while sent is what the request carries: nullopt
// sends no header and an empty string sends the header with an empty value. With twice, the
// correct token follows as a second value under a lower-case name, so the lookup has to treat both
// spellings as one header.
Checked run_check(const std::string& token, const std::optional<std::string>& sent, bool twice = false) {
  int calls = 0;
  // Holds calls by reference, which works because context.run() finishes the coroutine before
  // run_check leaves its scope.
  server::Service inner = [&calls](server::Request) -> boost::asio::awaitable<server::Response> {
    ++calls;
    co_return server::Response::text(200, "inner");
  };
  auto digest = std::make_shared<const managed::TokenDigest>(managed::token_digest(token));
  server::Service checked = managed::managed_token_check(inner, digest);
  server::Request request;
  request.method = "GET";
  request.target = "/health";
  if (sent) request.headers.add("X-Corvane-Managed-Token", *sent);
  if (twice) request.headers.add("x-corvane-managed-token", token);
  request.body = server::body_from_bytes("");
  boost::asio::io_context context;
  // co_spawn only queues the coroutine. It needs context.run() to make progress, so calling
  // done.get() before that would block this one thread for good.
  auto done = boost::asio::co_spawn(context, checked(std::move(request)), boost::asio::use_future);
  context.run();
  server::Response response = done.get();
  Checked out;
  out.status = response.status;
  // Throws if the response holds something other than a text body, so a streamed answer fails the
  // test instead of comparing as empty.
  out.body = std::get<std::string>(response.body);
  out.content_type = std::string(response.headers.get("content-type").value_or(""));
  out.inner_calls = calls;
  return out;
}

TEST(ManagedToken, IsTwoFreshVersionFourUuids) {
  std::set<std::string> seen;
  // Each half is 12 + 1 + 3 + 1 + 15 = 32 characters: a UUID without hyphens, with the version
  // digit 4 at position 13 and a variant digit of 8, 9, a or b at position 17. Two halves give the
  // 64 characters that the other token tests rely on.
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 50; ++i) {
    const auto token = managed::generate_managed_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(std::regex_match(*token, shape)) << *token;
    seen.insert(*token);
  }
  // A set drops repeats, so a single token generated twice would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ManagedToken, CheckLetsOnlyTheExactTokenThrough) {
  const auto token = managed::generate_managed_token();
  ASSERT_TRUE(token);
  std::string upper = *token;
  // The cast to unsigned char keeps the argument in the range toupper accepts; a negative char
  // would be undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string high = *token;
  // Replacing one character keeps the length at 64, so a refusal here cannot come from a length
  // comparison alone. The same holds for the control byte below.
  high[3] = '\xff';
  std::string control = *token;
  control[3] = '\x01';
  struct Case {
    const char* name;
    std::optional<std::string> sent;
    int status;
  };
  // The space and tab cases are 65 characters long and the prefix is 63, so they show that the
  // value is neither trimmed nor matched by its beginning. The upper case one shows that hex
  // digits are not compared without regard to case.
  const Case cases[] = {
      {"missing", std::nullopt, 401},
      {"empty", std::string(), 401},
      {"wrong", std::string(64, '0'), 401},
      {"upper case", upper, 401},
      {"high byte", high, 401},
      {"control byte", control, 401},
      {"leading space", " " + *token, 401},
      {"trailing tab", *token + "\t", 401},
      {"prefix", token->substr(0, 63), 401},
      {"exact", *token, 200},
  };
  for (const auto& c : cases) {
    const Checked got = run_check(*token, c.sent);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(got.inner_calls, 0) << c.name;
      EXPECT_EQ(got.content_type, "application/json") << c.name;
      EXPECT_EQ(got.body, R"({"error":{"code":"unauthorized","message":"managed proxy authentication required"}})")
          << c.name;
    } else {
      EXPECT_EQ(got.inner_calls, 1) << c.name;
      EXPECT_EQ(got.body, "inner");
    }
  }
  // Only the first value counts.
  EXPECT_EQ(run_check(*token, std::string("nope"), true).status, 401);
}

TEST(ManagedReadiness, IsCompactInDeclaredOrder) {
  managed::ReadinessRecord record;
  record.base_url = "https://127.0.0.1:4242";
  record.auth_token = std::string(64, 'a');
  record.certificate_pem = "-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n";
  // The raw strings hold a backslash followed by a letter, which is the JSON escape, while the
  // record above holds real carriage returns and line feeds. Comparing text rather than parsed
  // JSON makes member order and the lack of spaces part of the expectation.
  EXPECT_EQ(managed::readiness_json(record),
            R"({"protocol":"corvane-managed-v1","base_url":"https://127.0.0.1:4242","auth_token":")" +
                std::string(64, 'a') +
                R"(","certificate_pem":"-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n"})");
}

TEST(ManagedTls, PemLineEndsBecomeCrLf) {
  // The middle line already ends in CRLF and must not gain a second carriage return.
  EXPECT_EQ(managed::pem_with_crlf("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(managed::pem_with_crlf(""), "");
}

TEST(ManagedTls, CertificateIsAFreshP256LeafForLoopbackOnly) {
  auto identity = managed::generate_tls_identity();
  ASSERT_TRUE(identity) << identity.error();
  const std::string& pem = identity->certificate_pem();
  // Full base64 lines have 64 characters and the last has 1 to 64. Every line, the final one
  // included, must end in CRLF.
  const std::regex shape(
      "-----BEGIN CERTIFICATE-----\r\n([A-Za-z0-9+/=]{64}\r\n)*[A-Za-z0-9+/=]{1,64}\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_TRUE(std::regex_match(pem, shape)) << pem;

  // The BIO reads the bytes of pem in place, so pem has to outlive it. The parsed certificate is
  // independent of the BIO, which can therefore be freed at once.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // A borrowed pointer: it stays valid until X509_free(cert) and must not be freed on its own.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  std::size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  // The call returns 1 for a match, 0 for none and a negative value on error, hence a test against
  // 1 rather than for 0.
  EXPECT_NE(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_IPADD);
  GENERAL_NAMES_free(names);
  X509_free(cert);

  EXPECT_TRUE(identity->server_context());
  auto other = managed::generate_tls_identity();
  ASSERT_TRUE(other);
  EXPECT_NE(other->certificate_pem(), pem);
}

}  // namespace CORVANE_UNITY_ID

namespace CORVANE_UNITY_ID {

// Five requests compete for two permits. The counters are plain ints because the single
// context.run() call resumes all the coroutines on this thread.
TEST(ManagedRequestLimit, RunsAtMostThePermitCountAndQueuesTheRest) {
  boost::asio::io_context context;
  int active = 0;
  int most = 0;
  server::Service inner = [&](server::Request) -> boost::asio::awaitable<server::Response> {
    // The count goes up before the sleep and down after it, so requests that overlap are seen
    // together. Without a suspension between the two, each would finish before the next began and
    // most would stay at 1.
    most = std::max(most, ++active);
    co_await corvane::runtime::sleep_for(std::chrono::milliseconds(20));
    --active;
    co_return server::Response::text(200, "done");
  };
  server::Service limited = managed::request_limit(inner, context.get_executor(), 2);
  std::vector<std::future<server::Response>> answers;
  for (int i = 0; i < 5; ++i) {
    server::Request request;
    request.body = server::body_from_bytes("");
    answers.push_back(boost::asio::co_spawn(context, limited(std::move(request)), boost::asio::use_future));
  }
  context.run();
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
  // Equality checks both sides: 3 would mean that the limit leaks, and 1 that requests are run one
  // after another although a permit is free.
  EXPECT_EQ(most, 2);
}

}  // namespace CORVANE_UNITY_ID
