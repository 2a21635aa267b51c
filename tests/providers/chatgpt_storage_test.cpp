#include "providers/chatgpt/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "providers/scoped_env.hpp"
#include "runtime/select.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"
#include "providers/chatgpt_clock.hpp"

namespace corvane::providers::chatgpt {
namespace CORVANE_UNITY_ID {

using corvane::test_support::mode_of;
using corvane::test_support::read_file;
using corvane::test_support::write_file;

using model::Tokens;
using test_support::TempDir;
using testing::ScopedEnv;
using namespace std::chrono_literals;

using test_support::kNow;

std::string base64(std::string_view bytes, bool url) {
  const std::string_view alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

std::string jwt(const nlohmann::json& claims) { return "h." + base64(claims.dump(), true) + ".sig"; }

nlohmann::json account_claim(std::string_view id) {
  return {{std::string(auth_claim_key), {{"chatgpt_account_id", id}}}};
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        T value = co_await std::move(task);
        out.emplace(std::move(value));
      },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    set_token_clock_override(corvane::json::UtcTime(std::chrono::seconds(kNow)));
    auth = oauth_client(dir.path() / "auth.json");
  }
  void TearDown() override { set_token_clock_override(std::nullopt); }

  void write_tokens(const nlohmann::json& document) { write_file(auth.token_path, document.dump()); }

  TempDir dir;
  ChatgptAuth auth;
};

TEST(TokenStorePaths, FromEnvironment) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("CHATGPT_TOKEN_DIR");
  env.unset("CHATGPT_AUTH_FILE");
  const auto config = home.path() / ".corvane";

  ChatgptAuth plain = chatgpt_auth_from_env();
  EXPECT_EQ(plain.token_path, config / "chatgpt" / "auth.json");
  EXPECT_EQ(plain.default_root, config);

  env.set("CHATGPT_AUTH_FILE", "x.json");
  ChatgptAuth named = chatgpt_auth_from_env();
  EXPECT_EQ(named.token_path, config / "chatgpt" / "x.json");
  EXPECT_FALSE(named.default_root);

  env.set("CHATGPT_TOKEN_DIR", "/somewhere");
  env.set("CHATGPT_AUTH_FILE", "/elsewhere/t.json");
  EXPECT_EQ(chatgpt_auth_from_env().token_path, "/elsewhere/t.json");

  env.set("CHATGPT_TOKEN_DIR", "");
  env.unset("CHATGPT_AUTH_FILE");
  ChatgptAuth here = chatgpt_auth_from_env();
  EXPECT_EQ(here.token_path, "auth.json");
  EXPECT_EQ(parent_dir_or_dot(here), ".");
  EXPECT_FALSE(here.default_root);
}

TEST(TokenStorePaths, IssuerSetting) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> issuer;
  };
  const Case cases[] = {
      {std::nullopt, std::string(kDefaultIssuer)},
      {"", std::string(kDefaultIssuer)},
      {"https://login.example.test/", "https://login.example.test"},
      {"http://127.0.0.1:8123//", "http://127.0.0.1:8123"},
      {"http://login.example.test", std::nullopt},  // plain http off the loopback
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("CORVANE_CHATGPT_ISSUER", c.value);
    const ChatgptAuth auth = oauth_client("auth.json");
    EXPECT_EQ(auth.issuer, c.issuer) << c.value.value_or("(unset)");
    auto issuer = oauth_issuer(auth);
    if (c.issuer) {
      ASSERT_TRUE(issuer);
      EXPECT_EQ(*issuer, *c.issuer);
    } else {
      ASSERT_FALSE(issuer);
      EXPECT_EQ(issuer.error().status, 500);
      EXPECT_EQ(issuer.error().text, "ChatGPT: CORVANE_CHATGPT_ISSUER is not a usable issuer address");
    }
  }
}

TEST_F(TokenStore, NoFile) {
  auto status = chatgpt_login_status(auth);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, LoginStatus::NotSignedIn);
  auto loaded = load_tokens(auth);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(saved_account_id(auth), std::nullopt);
  auto required = require_usable_tokens(auth);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().status, 401);
  EXPECT_EQ(required.error().text,
            "ChatGPT: a valid login is required; use `corvane login chatgpt`, then the async completion/stream entry "
            "points");
}

TEST_F(TokenStore, StatusFollowsExpiryAndRefreshToken) {
  struct Case {
    nlohmann::json tokens;
    LoginStatus status;
  };
  const Case cases[] = {
      {{{"access_token", "a"}, {"expires_at", kNow + 61}}, LoginStatus::Ready},
      {{{"access_token", "a"}, {"expires_at", kNow + 60}, {"refresh_token", "r"}}, LoginStatus::WillRefresh},
      {{{"access_token", "a"}, {"expires_at", kNow + 60}, {"refresh_token", ""}}, LoginStatus::Expired},
      {{{"access_token", "a"}, {"expires_at", kNow + 60}}, LoginStatus::Expired},
      {{{"access_token", ""}, {"expires_at", kNow + 10'000}}, LoginStatus::Expired},
      {{{"access_token", "a"}, {"refresh_token", "r"}}, LoginStatus::WillRefresh},
      // A wrapped file without expires_at takes the access token's exp.
      {{{"tokens", {{"access_token", jwt({{"exp", kNow + 61}})}}}}, LoginStatus::Ready},
      {{{"tokens", {{"access_token", jwt({{"exp", kNow + 60}})}, {"refresh_token", "r"}}}}, LoginStatus::WillRefresh},
  };
  for (const auto& c : cases) {
    write_tokens(c.tokens);
    auto status = chatgpt_login_status(auth);
    ASSERT_TRUE(status) << c.tokens.dump();
    EXPECT_EQ(*status, c.status) << c.tokens.dump();
    EXPECT_EQ(require_usable_tokens(auth).has_value(), c.status == LoginStatus::Ready) << c.tokens.dump();
  }
}

TEST_F(TokenStore, InvalidFilesAreTheLoginError) {
  const std::string expected =
      "ChatGPT: invalid OAuth cache " + auth.token_path.string() + "; run `corvane login chatgpt`";
  for (std::string_view text : {"{}", "[]", "null", "not json", "{\"tokens\":{}}", "{\"access_token\":5}"}) {
    write_file(auth.token_path, text);
    auto status = chatgpt_login_status(auth);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().status, 401);
    EXPECT_EQ(status.error().text, expected);
    EXPECT_EQ(load_tokens(auth).error().text, expected);
    EXPECT_EQ(saved_account_id(auth), std::nullopt);
  }
}

TEST_F(TokenStore, UnreadableFilesAreTheCacheError) {
  const std::string expected = "ChatGPT: cannot read or update the OAuth cache " + auth.token_path.string();
  // A FIFO must not hang the read.
  ASSERT_EQ(::mkfifo(auth.token_path.c_str(), 0600), 0);
  auto fifo = read_token_document(auth);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().status, 500);
  EXPECT_EQ(fifo.error().text, expected);
  std::filesystem::remove(auth.token_path);
  std::filesystem::create_directory(auth.token_path);
  EXPECT_EQ(chatgpt_login_status(auth).error().text, expected);
}

TEST_F(TokenStore, DefaultRootReadsTheSameFile) {
  std::filesystem::create_directories(dir.path() / "chatgpt");
  auth.token_path = dir.path() / "chatgpt" / "auth.json";
  auth.default_root = dir.path();
  write_tokens({{"access_token", "a"}, {"expires_at", kNow + 100}});
  auto status = chatgpt_login_status(auth);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, LoginStatus::Ready);
}

TEST_F(TokenStore, AccountIdFromClaims) {
  struct Case {
    nlohmann::json tokens;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {{{"access_token", "a"}, {"account_id", ""}}, std::nullopt},
      {{{"access_token", "a"}, {"account_id", "kept"}, {"id_token", jwt(account_claim("id"))}}, "kept"},
      {{{"access_token", jwt(account_claim("acc"))}, {"id_token", jwt(account_claim("id"))}}, "id"},
      {{{"access_token", jwt(account_claim("acc"))}, {"id_token", jwt(account_claim(""))}, {"account_id", ""}},
       "acc"},
      {{{"access_token", jwt(account_claim("acc"))}, {"id_token", "broken"}}, "acc"},
      {{{"access_token", jwt({{std::string(auth_claim_key), "flat"}})}}, std::nullopt},
  };
  for (const auto& c : cases) {
    write_tokens(c.tokens);
    auto loaded = load_tokens(auth);
    ASSERT_TRUE(loaded && *loaded) << c.tokens.dump();
    EXPECT_EQ((*loaded)->account_id, c.account) << c.tokens.dump();
    EXPECT_EQ(saved_account_id(auth), c.account);
  }
}

TEST(TokenClaims, ExpiryOnlyFromNonNegativeIntegers) {
  const std::pair<nlohmann::json, std::optional<std::uint64_t>> cases[] = {
      {-1, std::nullopt}, {1.5, std::nullopt}, {"5", std::nullopt}, {nullptr, std::nullopt}, {0, 0}, {5, 5},
  };
  for (const auto& [exp, expected] : cases) {
    Tokens tokens{jwt({{"exp", exp}}), {}, {}, {}, {}};
    complete_tokens_from_claims(tokens);
    EXPECT_EQ(tokens.expires_at, expected) << exp.dump();
  }
  Tokens saved{jwt({{"exp", 5}}), {}, {}, 9, {}};
  complete_tokens_from_claims(saved);
  EXPECT_EQ(saved.expires_at, 9u);  // a saved expiry is never replaced
}

TEST(TokenClaims, StrictBase64Url) {
  // "{}" is "e30"; its last character carries two zero bits that "e31" sets.
  EXPECT_EQ(decode_jwt_payload("h.e30.s"), nlohmann::json::object());
  EXPECT_EQ(decode_jwt_payload("h.e30=="), nlohmann::json::object());
  EXPECT_EQ(decode_jwt_payload("h.e31.s"), std::nullopt);
  EXPECT_EQ(decode_jwt_payload("e30"), std::nullopt);
  EXPECT_EQ(decode_jwt_payload("h.e30ab.s"), std::nullopt);  // a lone last character
  EXPECT_EQ(decode_jwt_payload("h..s"), std::nullopt);
  EXPECT_EQ(decode_jwt_payload("h.bm90IGpzb24.s"), std::nullopt);  // "not json"

  // The standard alphabet's "+" and "/" are refused where base64url has "-" and "_".
  const std::string payload = R"({"a":"???>>>~~~"})";
  const std::string standard = base64(payload, false);
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(decode_jwt_payload("h." + base64(payload, true) + ".s"), nlohmann::json::parse(payload));
  EXPECT_EQ(decode_jwt_payload("h." + standard + ".s"), std::nullopt);

  // The claims reader is bounded: 65 levels pass its depth.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(decode_jwt_payload("h." + base64(deep, true) + ".s"), std::nullopt);
}

TEST_F(TokenStore, SaveBareFormInPrivateFolders) {
  auth.token_path = dir.path() / "new" / "chatgpt" / "auth.json";
  {
    auto lock = run(lock_token_file(auth));
    ASSERT_TRUE(lock) << lock.error().text;
    ASSERT_TRUE(save_tokens(auth, Tokens{"a", "r", {}, 5, {}}, std::nullopt));
  }
  EXPECT_EQ(read_file(auth.token_path),
            R"({"access_token":"a","account_id":null,"expires_at":5,"id_token":null,"refresh_token":"r"})");
  EXPECT_EQ(mode_of(auth.token_path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "new" / "chatgpt"), 0700u);
  std::filesystem::path lock_file = auth.token_path;
  lock_file += ".lock";
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
  EXPECT_EQ(mode_of(lock_file), 0600u);
  EXPECT_EQ(std::filesystem::file_size(lock_file), 0u);

  // A previous bare document, or one of another shape, is replaced whole.
  for (const char* previous : {R"({"access_token":"old","extra":1})", R"({"tokens":"x","extra":1})", "[1]"}) {
    ASSERT_TRUE(save_tokens(auth, Tokens{"b", {}, {}, {}, {}}, nlohmann::json::parse(previous)));
    EXPECT_EQ(read_file(auth.token_path),
              R"({"access_token":"b","account_id":null,"expires_at":null,"id_token":null,"refresh_token":null})")
        << previous;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(auth.token_path.parent_path()), {}), 2);
}

TEST_F(TokenStore, SaveMergesIntoWrappedDocument) {
  set_token_clock_override(corvane::json::UtcTime(std::chrono::seconds(kNow) + 500ms));
  const auto previous = nlohmann::json::parse(R"({
    "z": {"b": 1, "a": [2, {"d": 1, "c": 0}]},
    "last_refresh": "2020-01-01T00:00:00Z",
    "tokens": {"refresh_token": "old-r", "id_token": "old-id", "access_token": "old-a", "extra": true,
               "account_id": "acct"}
  })");
  write_tokens(previous);
  ASSERT_TRUE(save_tokens(auth, Tokens{"a", "r", {}, 5, {}}, previous));
  EXPECT_EQ(read_file(auth.token_path),
            R"({"last_refresh":"2001-09-09T01:46:40.500Z","tokens":{"access_token":"a","account_id":"acct",)"
            R"("expires_at":5,"extra":true,"id_token":"old-id","refresh_token":"r"},"z":{"a":[2,{"c":0,"d":1}],"b":1}})");
  auto loaded = load_tokens(auth);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (Tokens{"a", "r", "old-id", 5, "acct"}));
}

TEST_F(TokenStore, FailedRenameKeepsTheOldStateAndNoTemporaryFile) {
  std::filesystem::create_directory(auth.token_path);
  write_file(auth.token_path / "inside", "x");
  auto saved = save_tokens(auth, Tokens{"a", {}, {}, {}, {}}, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status, 500);
  EXPECT_EQ(saved.error().text, "ChatGPT: cannot read or update the OAuth cache " + auth.token_path.string());
  EXPECT_EQ(read_file(auth.token_path / "inside"), "x");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(TokenStore, SecondWriterWaitsForTheFirst) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point released{};
  Clock::time_point second_acquired{};
  bool second_ok = false;
  boost::asio::io_context io;
  // Two tasks of one process: each acquisition has its own handle, so they exclude each other.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto first = co_await lock_token_file(auth);
        EXPECT_TRUE(first);
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [&]() -> boost::asio::awaitable<void> {
              auto second = co_await lock_token_file(auth);
              second_acquired = Clock::now();
              second_ok = second.has_value();
            },
            boost::asio::detached);
        const std::chrono::steady_clock::duration hold = 300ms;
        co_await runtime::sleep_for(hold);
        released = Clock::now();
        if (first) first->lock.unlock();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(second_ok);
  EXPECT_GE(second_acquired, released);
  EXPECT_LT(second_acquired - released, 2s);
}

TEST_F(TokenStore, LockHeldPastTheDeadlineIsBusy) {
  std::filesystem::path lock_file = auth.token_path;
  lock_file += ".lock";
  auto other = platform::FileLock::lock(lock_file);
  ASSERT_TRUE(other);
  const auto started = std::chrono::steady_clock::now();
  auto busy = run(lock_token_file(auth, 150ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(busy.error().text, "ChatGPT: OAuth cache is busy; retry shortly");
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  other->unlock();
  EXPECT_TRUE(run(lock_token_file(auth, 150ms)));
  EXPECT_TRUE(std::filesystem::exists(lock_file));
}

TEST_F(TokenStore, LockFolderThatCannotBeMadeIsTheCacheError) {
  write_file(dir.path() / "file", "x");
  auth.token_path = dir.path() / "file" / "sub" / "auth.json";
  auto lock = run(lock_token_file(auth));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().status, 500);
  EXPECT_EQ(lock.error().text, "ChatGPT: cannot read or update the OAuth cache " + auth.token_path.string());
}

TEST_F(TokenStore, ExistingFolderKeepsItsMode) {
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(run(lock_token_file(auth)));
  EXPECT_EQ(mode_of(dir.path()), 0755u);
}

}  // namespace
}  // namespace corvane::providers::chatgpt
