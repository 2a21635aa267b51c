/*
 * Checks how a replay scope gets its account key and its model family, and how a scope becomes a
 * time-stamped origin. The account tests pass a hand-built scope through with_account_key and look
 * at the account that comes back. The family test goes through replay_scope, which relies on a
 * process-wide catalogue, so it runs in a child process that sets its environment first and
 * reports by exit code.
 */
#include "gateway/replay_scope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/env.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::gateway {
namespace CORVANE_UNITY_ID {

namespace fs = std::filesystem;
using model::WireFormat;

// Family and account both start empty, so an account seen later was put there by with_account_key.
ReplayScope scope_of(std::string provider) {
  return ReplayScope{std::move(provider), "m", WireFormat::openai_chat, std::nullopt, std::nullopt};
}

std::optional<std::string> account(std::string provider, std::string_view base_url,
                                   std::optional<std::string_view> credential) {
  return with_account_key(scope_of(std::move(provider)), base_url, credential).account;
}

TEST(AccountKey, KnownVector) {
  // The other tests compare keys with each other and would still pass if every key changed in the
  // same way; this fixed digest catches a change in what is hashed or in its order.
  EXPECT_EQ(account("openai", "https://o.invalid/v1///", "sk-secret"),
            "sha256:adeee992c14685b2b8d575a83ef959ded844500332b67ca34cea5112db87b381");
}

// The last case joins to the same bytes as the first, ".../v" + "1sk-secret" against ".../v1" +
// "sk-secret", so a digest over the plain concatenation would give both the same key.
TEST(AccountKey, TrailingSlashesOnlyAreIgnored) {
  const auto key = account("openai", "https://o.invalid/v1", "sk-secret");
  // Two empty optionals compare equal, so without this check the EXPECT_EQ lines below would pass
  // even if no key were made.
  ASSERT_TRUE(key);
  // "sha256:" is 7 characters and the digest 64 hex digits, 71 together.
  EXPECT_EQ(key->size(), 71u);
  EXPECT_EQ(key->find("sk-secret"), std::string::npos);
  EXPECT_EQ(account("openai", "https://o.invalid/v1/", "sk-secret"), key);
  EXPECT_EQ(account("openai", "https://o.invalid/v1//", "sk-secret"), key);
  EXPECT_NE(account("openai", "https://o.invalid/v2", "sk-secret"), key);
  EXPECT_NE(account("openai", "https://o.invalid/V1", "sk-secret"), key);
  EXPECT_NE(account("xai", "https://o.invalid/v1", "sk-secret"), key);
  EXPECT_NE(account("openai", "https://o.invalid/v1", "sk-secret2"), key);
  // The fields are framed: moving a byte from one to the next changes the key.
  EXPECT_NE(account("openai", "https://o.invalid/v", "1sk-secret"), key);
}

TEST(AccountKey, NoCredentialLeavesNoAccount) {
  ReplayScope scope = with_account_key(scope_of("openai"), "https://o.invalid/v1", "sk-secret");
  ASSERT_TRUE(scope.account);
  // An empty credential counts as none, and both forms remove an account the scope already had
  // instead of leaving the old one in place.
  EXPECT_EQ(with_account_key(scope, "https://o.invalid/v1", "").account, std::nullopt);
  EXPECT_EQ(with_account_key(scope, "https://o.invalid/v1", std::nullopt).account, std::nullopt);
  // Only the account changes.
  ReplayScope cleared = with_account_key(scope, "https://o.invalid/v1", "");
  // Putting the account back lets one comparison cover all the other fields.
  cleared.account = scope.account;
  EXPECT_EQ(cleared, scope);
}

TEST(StampOrigin, CopiesTheScopeAndStampsTheTime) {
  ReplayScope scope = with_account_key(scope_of("anthropic"), "https://a.invalid", "key");
  // Set by hand because scope_of leaves it empty, and an empty family would not show whether it is
  // copied.
  scope.family = model::ModelFamily::claude;
  const auto first = stamp_origin(scope);
  auto second = stamp_origin(scope);
  EXPECT_EQ(first.provider, "anthropic");
  EXPECT_EQ(first.model, "m");
  EXPECT_EQ(first.family, model::ModelFamily::claude);
  EXPECT_EQ(first.wire, WireFormat::openai_chat);
  EXPECT_EQ(first.account, scope.account);
  // Two stamps may fall on the same clock reading, so equal times pass. The times are then made
  // the same so that the last comparison covers the remaining fields.
  EXPECT_LE(first.received_at, second.received_at);
  second.received_at = first.received_at;
  EXPECT_EQ(second, first);
}

// Asked again and again, in turn with more names than a thread remembers, the answers stay the same.
bool answers_repeat() {
  struct Asked {
    const char* provider;
    const char* model;
    std::optional<model::ModelFamily> family;
  };
  const Asked asked[] = {{"acme", "zz-one", model::ModelFamily::gemma}, {"other", "zz-one", model::ModelFamily::gemma},
                         {"acme", "zz-unknown", std::nullopt},          {"acme", "zz-one:free", model::ModelFamily::gemma},
                         {"b", "zz-two", std::nullopt},                 {"zz", "one", std::nullopt}};
  // The first round asks for the names afresh and later rounds may meet remembered answers, so an
  // answer kept under the wrong provider and model pair shows up as a mismatch.
  for (int round = 0; round < 3; ++round) {
    for (const Asked& a : asked) {
      // Failure goes back as a bool, not an EXPECT, because the caller runs in the death-test
      // child, whose result reaches the parent as an exit code.
      if (replay_scope(a.provider, a.model, WireFormat::openai_chat).family != a.family) return false;
    }
  }
  return true;
}

// The catalogue is process-wide and built once, so the family lookups run in a child with a catalogue of its own.
TEST(ReplayScopeFamily, FromTheProviderEntryElseTheBareModel) {
  // The threadsafe style starts the test binary anew for the child, so no catalogue built by an
  // earlier test is inherited, as it would be after a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir dir;
  // The environment must be set before the first replay_scope call, because the catalogue is built
  // once and later changes would not reach it. Codes 2 to 7 tell which check failed; a later
  // failure overwrites an earlier one. _Exit runs no destructors, so the child removes its
  // directory itself.
  EXPECT_EXIT(
      {
        const fs::path root = dir.path();
        fs::create_directories(root / "project");
        std::ofstream(root / "project/models.toml") << "[models.\"acme/zz-one\"]\nfamily = \"gemma\"\n";
        platform::env_set("HOME", root.string());
        platform::env_set("XDG_CONFIG_HOME", (root / "config").string());
        platform::env_set("XDG_CACHE_HOME", (root / "cache").string());
        platform::env_set("CORVANE_CATALOG_PROJECT", (root / "project/models.toml").string());
        platform::env_set("CORVANE_CATALOG_OFFLINE", "1");
        int code = 0;
        if (replay_scope("acme", "zz-one", WireFormat::openai_chat).family != model::ModelFamily::gemma) code = 2;
        // Known only under the bare id.
        if (replay_scope("other", "zz-one", WireFormat::openai_chat).family != model::ModelFamily::gemma) code = 3;
        // A variant suffix resolves to its model.
        if (replay_scope("acme", "zz-one:free", WireFormat::openai_chat).family != model::ModelFamily::gemma) code = 4;
        if (replay_scope("acme", "zz-unknown", WireFormat::openai_chat).family) code = 5;
        const auto plain = replay_scope("acme", "zz-one", WireFormat::anthropic_messages);
        if (plain.provider != "acme" || plain.model != "zz-one" || plain.account ||
            plain.wire != WireFormat::anthropic_messages) {
          // Here the wire format differs from the one used above, to show that it is taken from
          // the argument; the account must stay empty because no credential was given.
          code = 6;
        }
        if (!answers_repeat()) code = 7;
        std::error_code ec;
        fs::remove_all(root, ec);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::gateway
