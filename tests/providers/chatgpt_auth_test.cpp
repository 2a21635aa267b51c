/*
 * Runs the ChatGPT device-code login against a mock issuer and checks what it sends, how long it
 * waits, which error it ends with and what it leaves in the token file. A test scripts the
 * issuer's replies by path, then runs the start step alone or the whole login: user code, polls,
 * token exchange, save. The token clock is fixed at kNow, outside the fixture object, so expiry
 * times come out exact and the override has to be cleared after each test. The last test needs no
 * issuer and passes token replies straight to tokens_from_oauth_response.
 */
#include "providers/chatgpt/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/client_fixture.hpp"
#include "test_support/mock_issuer.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::providers::chatgpt {
namespace {

using model::Tokens;
using test_support::IssuerReply;
using test_support::MockIssuer;
using namespace std::chrono_literals;

// In seconds since the epoch. A reply with expires_in 3600 therefore has to show up as expires_at
// 1000003600 in the token files below.
constexpr std::uint64_t kNow = 1'000'000'000;
constexpr std::string_view kUserCodePath = "/api/accounts/deviceauth/usercode";
constexpr std::string_view kPollPath = "/api/accounts/deviceauth/token";
constexpr std::string_view kTokenPath = "/oauth/token";

// The interval is a string here, and a pending poll in the standard login waits 7 seconds because
// of it.
const std::string kDeviceReply = R"({"device_auth_id":"d1","user_code":"ABCD-1234","interval":"7"})";
// The code contains a slash, a space, a plus and an ampersand, characters that would change a form
// body if they were sent raw.
const std::string kGrantReply = R"({"authorization_code":"code/1 +&","code_verifier":"verifier"})";
const std::string kTokenReply = R"({"access_token":"at","refresh_token":"rt","id_token":"it","expires_in":3600})";

// Reads the bytes as they are, so a comparison also notices a stray newline at the end. A file
// that cannot be opened reads as empty text and fails the comparison instead of throwing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string error_text(const gateway::GatewayError& error) { return error.display(); }

// GoogleTest makes a new fixture object for each test, so the directory, issuer and recorded waits
// start fresh. The rows of a table inside one test share them, though, and have to script their
// replies again.
class DeviceLogin : public client::testing::ClientFixture {
 protected:
  void SetUp() override {
    set_token_clock_override(json::UtcTime(std::chrono::seconds(kNow)));
    // The tokens directory is not created here, so a first login has to create it when it saves.
    // Tests that want a file in place beforehand create the directory themselves.
    auth = oauth_client(dir.path() / "tokens" / "auth.json");
    auth.issuer = issuer.base();
    auth.client = client();
    // Waits are recorded, not slept.
    options.sleep = [this](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<void> {
      // options and waits belong to the same fixture, so the captured this stays valid for as long
      // as the callback can be called through it. The cast drops fractions: a wait of 7.9 seconds
      // would be recorded as 7s.
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      co_return;
    };
  }
  // Without this the fixed time would stay in force for later tests in the same process.
  void TearDown() override { set_token_clock_override(std::nullopt); }

  GatewayResult<DeviceCode> start() { return run(start_device_login(auth)); }
  GatewayResult<void> complete(const DeviceCode& code) { return run(complete_device_login(auth, code, options)); }
  // Stops at the first step that fails and returns its error, so a refused user code means that no
  // poll is made.
  GatewayResult<void> sign_in() {
    auto code = start();
    if (!code) return std::unexpected(code.error());
    return complete(*code);
  }
  // Scripts a login that succeeds, with approval on the first poll. A test that wants one step to
  // differ calls this first and then scripts that path again; the later script replaces the
  // earlier one and the other steps stay good.
  void approve_at_once() {
    issuer.on(std::string(kUserCodePath), {{200, kDeviceReply, ""}});
    issuer.on(std::string(kPollPath), {{200, kGrantReply, ""}});
    issuer.on(std::string(kTokenPath), {{200, kTokenReply, ""}});
  }

  test_support::TempDir dir;
  MockIssuer issuer;
  ChatgptAuth auth;
  DeviceLoginOptions options;
  std::vector<std::chrono::seconds> waits;
};

TEST_F(DeviceLogin, IntervalIsClampedAndDefaultsToFiveSeconds) {
  struct Case {
    std::string interval;  // JSON text of the member, empty for none
    std::int64_t seconds;
  };
  // Numbers are held between 5 and 900 seconds: 2 becomes 5 and 3600 becomes 900. A string counts
  // if it is digits with an optional plus, so "+12" gives 12 and "007" gives 7. A fraction, a
  // minus sign, a leading space or null gives the default 5. So does a digit string too big for 64
  // bits, which is not cut to 900.
  const Case cases[] = {
      {"0", 5},      {"2", 5},     {"7.5", 5},     {"-3", 5},    {R"("abc")", 5}, {R"("+")", 5},
      {R"("-5")", 5}, {"", 5},      {"null", 5},    {R"(" 7")", 5}, {"7", 7},        {R"("10")", 10},
      {R"("+12")", 12}, {R"("007")", 7}, {"3600", 900}, {"10000", 900}, {R"("99999999999999999999")", 5},
  };
  for (const Case& c : cases) {
    std::string body = R"({"device_auth_id":"d1","user_code":"U")";
    if (!c.interval.empty()) body += R"(,"interval":)" + c.interval;
    body += "}";
    issuer.on(std::string(kUserCodePath), {{200, body, ""}});
    auto code = start();
    ASSERT_TRUE(code) << c.interval << ": " << error_text(code.error());
    EXPECT_EQ(code->interval.count(), c.seconds) << c.interval;
  }
}

TEST_F(DeviceLogin, DeviceCodeReplyNeedsAnIdAndAUserCode) {
  struct Case {
    std::string body;
    std::optional<std::string> user_code;  // nothing: 502 "invalid device-code response"
  };
  // user_code is preferred, and usercode steps in when it is absent, empty or not a string.
  // device_auth_id has no such substitute, and an empty one is refused like an absent one.
  const Case cases[] = {
      {R"({"device_auth_id":"d1","usercode":"OLD-1"})", "OLD-1"},
      {R"({"device_auth_id":"d1","user_code":"","usercode":"OLD-2"})", "OLD-2"},
      {R"({"device_auth_id":"d1","user_code":"NEW","usercode":"OLD"})", "NEW"},
      {R"({"device_auth_id":"d1","user_code":7,"usercode":"OLD-3"})", "OLD-3"},
      {R"({"device_auth_id":"d1"})", std::nullopt},
      {R"({"device_auth_id":"d1","user_code":"","usercode":""})", std::nullopt},
      {R"({"device_auth_id":"","user_code":"U"})", std::nullopt},
      {R"({"user_code":"U"})", std::nullopt},
      {R"(["d1","U"])", std::nullopt},
  };
  for (const Case& c : cases) {
    issuer.on(std::string(kUserCodePath), {{200, c.body, ""}});
    auto code = start();
    if (c.user_code) {
      ASSERT_TRUE(code) << c.body << ": " << error_text(code.error());
      EXPECT_EQ(code->user_code, *c.user_code);
      EXPECT_EQ(code->device_auth_id, "d1");
      // The replies carry no address for the user to visit; it is built from the issuer's base.
      EXPECT_EQ(code->verification_url, issuer.base() + "/codex/device");
    } else {
      ASSERT_FALSE(code) << c.body;
      EXPECT_EQ(error_text(code.error()), "provider error (502): ChatGPT: invalid device-code response") << c.body;
    }
  }
}

TEST_F(DeviceLogin, DeviceCodeRequestCarriesOnlyTheClientId) {
  issuer.on(std::string(kUserCodePath), {{200, kDeviceReply, ""}});
  ASSERT_TRUE(start());
  const auto requests = issuer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /api/accounts/deviceauth/usercode HTTP/1.1");
  // The whole body is compared, so an extra member would fail as well as a wrong id.
  EXPECT_EQ(requests[0].body, R"({"client_id":")" + std::string(oauth_client_id) + R"("})");
  // The comparison above takes its text from oauth_client_id and would follow a change to it, so
  // the length is pinned separately.
  EXPECT_EQ(oauth_client_id.size(), 28u);
  EXPECT_EQ(requests[0].values("content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(DeviceLogin, PendingPollsWaitTheIntervalThenTheGrantIsExchanged) {
  issuer.on(std::string(kUserCodePath), {{200, kDeviceReply, ""}});
  // 403 and 404 both mean that approval is still pending, whatever the body says. Each is followed
  // by one wait of the interval, so three polls cost two waits of 7 seconds.
  issuer.on(std::string(kPollPath), {{403, "slow down", ""}, {404, "", ""}, {200, kGrantReply, ""}});
  issuer.on(std::string(kTokenPath), {{200, kTokenReply, ""}});
  auto done = sign_in();
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{7s, 7s}));
  EXPECT_EQ(issuer.paths(), (std::vector<std::string>{std::string(kUserCodePath), std::string(kPollPath),
                                                      std::string(kPollPath), std::string(kPollPath),
                                                      std::string(kTokenPath)}));
  // The indices follow the order of paths above: 0 is the user code, 1 to 3 are the polls and 4 is
  // the exchange.
  const auto requests = issuer.requests();
  EXPECT_EQ(requests[1].body, R"({"device_auth_id":"d1","user_code":"ABCD-1234"})");
  const auto& exchange = requests[4];
  EXPECT_EQ(exchange.values("content-type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"grant_type", "authorization_code"},
      {"code", "code/1 +&"},
      {"redirect_uri", issuer.base() + "/deviceauth/callback"},
      {"client_id", std::string(oauth_client_id)},
      {"code_verifier", "verifier"},
  };
  EXPECT_EQ(test_support::form_fields(exchange.body), expected);
  // Reserved characters never reach the form raw, where they would split or change a field.
  EXPECT_EQ(exchange.body.find(' '), std::string::npos);
  // The space has to become %20 and the plus %2B, since form decoding reads a raw plus as a space.
  // The only raw ampersand is the one that ends the field.
  EXPECT_NE(exchange.body.find("code=code%2F1%20%2B%26&"), std::string::npos) << exchange.body;

  // The bare layout, with its members in key order. expires_at is kNow + 3600, and account_id is
  // written as null when no account is known.
  EXPECT_EQ(read_text(auth.token_path),
            R"({"access_token":"at","account_id":null,"expires_at":1000003600,"id_token":"it","refresh_token":"rt"})");
  struct stat st {};
  ASSERT_EQ(::stat(auth.token_path.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
  // exactly read and write for the owner. The file holds tokens that no other user may read.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DeviceLogin, FailedStepsEndWithTheirStatusAndLabel) {
  struct Case {
    std::string_view path;
    IssuerReply reply;
    std::string error;
  };
  // One byte over the limit and nothing but spaces. The size has to be refused before parsing, or
  // the error would be the one for invalid JSON.
  const std::string big(kOAuthBodyLimit + 1, ' ');
  // The path says which step fails. A refused status is passed on under that step's label, while a
  // 200 with an unusable body becomes 502. Redirects count as failures, and a 429 poll ends the
  // login instead of waiting. The hundred nested arrays are valid JSON and fail only for their
  // depth.
  const Case cases[] = {
      {kUserCodePath, {403, "{}", ""},
       "provider error (403): ChatGPT: device login could not start; check that device-code login is enabled in "
       "ChatGPT settings"},
      {kUserCodePath, {302, "", "location: http://127.0.0.1:1/elsewhere\r\n"},
       "provider error (302): ChatGPT: device login could not start; check that device-code login is enabled in "
       "ChatGPT settings"},
      {kUserCodePath, {200, "not json", ""}, "provider error (502): ChatGPT: invalid OAuth JSON response"},
      {kUserCodePath, {200, R"({"device_auth_id":"d1"} x)", ""},
       "provider error (502): ChatGPT: invalid OAuth JSON response"},
      {kUserCodePath, {200, std::string(100, '[') + std::string(100, ']'), ""},
       "provider error (502): ChatGPT: OAuth JSON response exceeds complexity limit"},
      {kUserCodePath, {200, big, ""}, "provider error (502): ChatGPT: OAuth JSON response exceeds size limit"},
      {kPollPath, {429, "{}", ""}, "provider error (429): ChatGPT: device authorization failed"},
      {kPollPath, {400, "{}", ""}, "provider error (400): ChatGPT: device authorization failed"},
      {kPollPath, {500, "{}", ""}, "provider error (500): ChatGPT: device authorization failed"},
      {kPollPath, {302, "", "location: /x\r\n"}, "provider error (302): ChatGPT: device authorization failed"},
      {kPollPath, {200, R"({"authorization_code":"a"})", ""},
       "provider error (502): ChatGPT: invalid device authorization response"},
      {kPollPath, {200, R"({"authorization_code":"","code_verifier":"v"})", ""},
       "provider error (502): ChatGPT: invalid device authorization response"},
      {kTokenPath, {401, "{}", ""}, "provider error (401): ChatGPT: device token exchange failed"},
      {kTokenPath, {200, R"({"access_token":"at","expires_in":30})", ""},
       "provider error (502): ChatGPT: OAuth response has no usable token expiry"},
      {kTokenPath, {200, R"({"access_token":"","expires_in":3600})", ""},
       "provider error (502): ChatGPT: OAuth token response has no access token"},
      {kTokenPath, {200, R"({"expires_in":3600})", ""}, "provider error (502): ChatGPT: invalid OAuth token response"},
      {kTokenPath, {200, R"("at")", ""}, "provider error (502): ChatGPT: invalid OAuth token response"},
  };
  for (const Case& c : cases) {
    // Scripts all three paths afresh, so the bad reply of the row before does not linger on its
    // path.
    approve_at_once();
    issuer.on(std::string(c.path), {c.reply});
    auto done = sign_in();
    ASSERT_FALSE(done) << c.path << " " << c.reply.status;
    EXPECT_EQ(error_text(done.error()), c.error) << c.path << " " << c.reply.status;
    // Holds even for rows where the exchange answered 200 with unusable tokens. The rows share one
    // directory, so a file left by one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(auth.token_path)) << c.path << " " << c.reply.status;
  }
  // The redirects were not followed: nothing ever asked for /elsewhere or /x.
  for (const auto& path : issuer.paths()) EXPECT_TRUE(path.starts_with("/api/") || path == kTokenPath) << path;
}

TEST_F(DeviceLogin, ReplyOfExactlyTheLimitIsRead) {
  std::string body = kDeviceReply;
  // Spaces after a JSON value are legal, so the padding changes the size and nothing else. With
  // the row of one byte more in the test above, this fixes the limit as inclusive.
  body.resize(kOAuthBodyLimit, ' ');
  issuer.on(std::string(kUserCodePath), {{200, body, ""}});
  auto code = start();
  ASSERT_TRUE(code) << error_text(code.error());
  EXPECT_EQ(code->user_code, "ABCD-1234");
}

TEST_F(DeviceLogin, UnusableIssuerSendsNothing) {
  // The mock issuer is still running, so the empty request list shows that the login stopped
  // before sending and did not merely fail to connect.
  auth.issuer = std::nullopt;
  auto code = start();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().status, 500);
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(DeviceLogin, SigningInOverAWrappedFileKeepsItsOtherMembers) {
  std::filesystem::create_directories(auth.token_path.parent_path());
  // The stream is a temporary, so it is closed at the end of the statement and the text is on disk
  // before the login reads it.
  std::ofstream(auth.token_path)
      << R"({"OPENAI_API_KEY":null,"last_refresh":"2000-01-01T00:00:00Z","tokens":{"access_token":"old",)"
      << R"("id_token":"old-id","extra":1}})";
  approve_at_once();
  // This reply has no id_token, so the one already in the file has to survive.
  issuer.on(std::string(kTokenPath), {{200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})", ""}});
  auto done = sign_in();
  ASSERT_TRUE(done) << error_text(done.error());
  // The new tokens go inside the tokens member. extra and the old id_token stay, expires_at is
  // added, and last_refresh becomes the fixed clock's time, kNow written as UTC.
  EXPECT_EQ(read_text(auth.token_path),
            R"({"OPENAI_API_KEY":null,"last_refresh":"2001-09-09T01:46:40Z","tokens":{"access_token":"at",)"
            R"("expires_at":1000003600,"extra":1,"id_token":"old-id","refresh_token":"rt"}})");
}

TEST_F(DeviceLogin, SigningInOverABrokenFileWritesABareOne) {
  std::filesystem::create_directories(auth.token_path.parent_path());
  std::ofstream(auth.token_path) << "not json";
  approve_at_once();
  auto done = sign_in();
  ASSERT_TRUE(done) << error_text(done.error());
  // A file that cannot be parsed holds nothing to keep, so the login replaces it with the bare
  // layout and does not fail.
  EXPECT_EQ(read_text(auth.token_path),
            R"({"access_token":"at","account_id":null,"expires_at":1000003600,"id_token":"it","refresh_token":"rt"})");
}

TEST_F(DeviceLogin, SaveWaitsForTheLockWithinItsLimit) {
  std::filesystem::create_directories(auth.token_path.parent_path());
  std::filesystem::path lock_path = auth.token_path;
  // Appends to the file name, giving auth.json.lock; the / operator would make a path below
  // auth.json instead.
  lock_path += ".lock";
  // Stays held until the test ends, so the save at the end of the login cannot get the lock.
  auto held = platform::FileLock::try_lock(lock_path);
  ASSERT_TRUE(held);
  approve_at_once();
  // Keeps the wait for the lock short. After it the save gives up with a 503 and writes nothing,
  // although the issuer has already granted the tokens.
  options.lock_timeout = 200ms;
  auto done = sign_in();
  ASSERT_FALSE(done);
  EXPECT_EQ(error_text(done.error()), "provider error (503): ChatGPT: OAuth cache is busy; retry shortly");
  EXPECT_FALSE(std::filesystem::exists(auth.token_path));
}

TEST(TokenReply, ExpiryAccountAndPreviousTokens) {
  // There is no fixture here, so the clock is set by hand and cleared at the end.
  set_token_clock_override(json::UtcTime(std::chrono::seconds(kNow)));
  const std::string claim = "\"" + std::string(auth_claim_key) + R"(":{"chatgpt_account_id":"acct-claim"})";
  const std::string access_exp = test_support::unsigned_jwt(R"({"exp":)" + std::to_string(kNow + 3600) + "}");
  // Exactly 60 seconds ahead, which is still too soon; the rows below accept 61.
  const std::string access_soon = test_support::unsigned_jwt(R"({"exp":)" + std::to_string(kNow + 60) + "}");
  const std::string id_with_account = test_support::unsigned_jwt("{" + claim + "}");
  // Supplies the values a reply may leave out. Its own expiry, ten seconds ahead, is not one of
  // them: a new access token needs an expiry of its own.
  const Tokens previous{"old-at", "old-rt", "old-id", kNow + 10, "old-acct"};
  struct Case {
    std::string name;
    nlohmann::json reply;
    bool with_previous;
    std::optional<Tokens> expected;  // nothing: 502 no usable expiry
  };
  // More than 60 seconds must remain. expires_at wins over both other sources: kNow + 100 is taken
  // despite an expires_in of 30. The access token's exp claim serves when expires_in is absent or
  // negative. kNow plus UINT64_MAX - 1 would wrap round, so the sum stops at UINT64_MAX. An empty
  // refresh_token counts as absent and the previous one is kept, and a new id token's claim
  // replaces the old account.
  const Case cases[] = {
      {"expires_in", {{"access_token", "at"}, {"expires_in", 3600}}, false,
       Tokens{"at", std::nullopt, std::nullopt, kNow + 3600, std::nullopt}},
      {"expires_in 30", {{"access_token", "at"}, {"expires_in", 30}}, false, std::nullopt},
      {"expires_in 61", {{"access_token", "at"}, {"expires_in", 61}}, false,
       Tokens{"at", std::nullopt, std::nullopt, kNow + 61, std::nullopt}},
      {"expires_in 60", {{"access_token", "at"}, {"expires_in", 60}}, false, std::nullopt},
      {"no expiry", {{"access_token", "at"}}, false, std::nullopt},
      {"fractional expires_in", {{"access_token", "at"}, {"expires_in", 3600.5}}, false, std::nullopt},
      {"string expires_in", {{"access_token", "at"}, {"expires_in", "3600"}}, false, std::nullopt},
      {"negative expires_in", {{"access_token", access_exp}, {"expires_in", -5}}, false,
       Tokens{access_exp, std::nullopt, std::nullopt, kNow + 3600, std::nullopt}},
      {"exp claim decides", {{"access_token", access_exp}}, false,
       Tokens{access_exp, std::nullopt, std::nullopt, kNow + 3600, std::nullopt}},
      {"exp claim too soon", {{"access_token", access_soon}}, false, std::nullopt},
      {"expires_at wins", {{"access_token", access_soon}, {"expires_at", kNow + 100}, {"expires_in", 30}}, false,
       Tokens{access_soon, std::nullopt, std::nullopt, kNow + 100, std::nullopt}},
      {"huge expires_in saturates", {{"access_token", "at"}, {"expires_in", UINT64_MAX - 1}}, false,
       Tokens{"at", std::nullopt, std::nullopt, UINT64_MAX, std::nullopt}},
      {"previous kept", {{"access_token", "at"}, {"refresh_token", ""}, {"expires_in", 3600}}, true,
       Tokens{"at", "old-rt", "old-id", kNow + 3600, "old-acct"}},
      {"new ones win",
       {{"access_token", "at"}, {"refresh_token", "rt"}, {"id_token", id_with_account}, {"expires_in", 3600}}, true,
       Tokens{"at", "rt", id_with_account, kNow + 3600, "acct-claim"}},
  };
  for (const Case& c : cases) {
    const std::optional<Tokens> prior = c.with_previous ? std::optional<Tokens>(previous) : std::nullopt;
    auto tokens = tokens_from_oauth_response(c.reply, prior);
    if (c.expected) {
      ASSERT_TRUE(tokens) << c.name << ": " << error_text(tokens.error());
      EXPECT_EQ(*tokens, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(tokens) << c.name;
      EXPECT_EQ(error_text(tokens.error()), "provider error (502): ChatGPT: OAuth response has no usable token expiry")
          << c.name;
    }
  }
  set_token_clock_override(std::nullopt);
}

}  // namespace
}  // namespace corvane::providers::chatgpt
