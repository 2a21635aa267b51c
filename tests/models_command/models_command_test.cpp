/*
 * Runs the models command against captured streams and checks its exit status, listing and error
 * text. The fixture clears the environment variables the command may react to and points HOME at a
 * temporary directory, so a test sets up just the providers it needs. Some tests use the default
 * services with those variables; others pass a scripted catalogue to fix what is listed and what a
 * refresh reports. Listings go to stdout and refresh reports to stderr, and each run is followed
 * by taking the output so that runs do not mix.
 */
#include "cli/models_command.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "catalog/builtin.hpp"
#include "catalog/carried.hpp"
#include "catalog/models_json.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A variable that a test sets must be in this table. Otherwise SetUp does not clear it and
// TearDown does not put it back, and it leaks into later tests in the same process.
constexpr const char* kTouchedVariables[] = {
    "HOME",           "OPENAI_API_KEY", "ANTHROPIC_API_KEY",  "GEMINI_API_KEY",   "XAI_API_KEY",
    "OPENROUTER_API_KEY", "VLLM_BASE_URL", "SGLANG_BASE_URL", "CHATGPT_TOKEN_DIR", "CHATGPT_AUTH_FILE",
    "CORVANE_CATALOG_OFFLINE", "CORVANE_CATALOG_URL", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "CORVANE_OPENAI_BASE_URL"};

// Holds the isolated environment, the captured console and the helpers that drive one run of the
// command.
class ModelsTest : public ::testing::Test {
 protected:
  // HOME is saved with the rest before it is redirected, so the order of the loop and the final
  // setenv matters.
  void SetUp() override {
    for (const char* name : kTouchedVariables) {
      const char* value = ::getenv(name);
      // The value is copied before unsetenv, after which the pointer from getenv may no longer be
      // valid. nullopt stands for unset, which differs from set but empty.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // Variables that were unset before are unset again, not left empty, so later tests find the
  // environment as it was.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Writes to the place under the temporary HOME where the command looks for its configuration,
  // replacing an earlier file.
  void write_config(std::string_view text) {
    fs::create_directories(home_.path() / ".corvane");
    std::ofstream(home_.path() / ".corvane" / "config.toml", std::ios::binary) << text;
  }

  // Drives the coroutine to its end on this thread. io.run() must come before done.get(), since
  // nothing else would advance the coroutine and get() would wait forever. Args and services are
  // passed on by reference and outlive the run because this call blocks. An exception from the
  // command is rethrown by get().
  int run(const Args& args, const ModelsServices& services) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run_models(console_, args, services), boost::asio::use_future);
    io.run();
    return done.get();
  }
  int run(const Args& args) { return run(args, default_models_services()); }

  // stdout and stderr of one run, then cleared.
  std::pair<std::string, std::string> take_output() {
    // Copies both texts before emptying the streams, so the next call returns just what was
    // written since this one.
    auto result = std::pair{out_.str(), err_.str()};
    out_.str("");
    err_.str("");
    return result;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  test_support::TempDir home_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  // Declared after the three streams because members are built in declaration order and this one
  // is built from them.
  Console console_{in_, out_, err_, false, -1};
};

// Takes the expected listing from the built-in table itself, so these tests survive changes to its
// entries. The lines follow the order that builtin_models returns.
std::string builtin_lines(std::vector<std::string_view> providers) {
  std::string text;
  for (const auto* entry : catalog::builtin_models(providers)) text += fmt::format("  {} ({})\n", entry->id, entry->label);
  return text;
}

// A catalogue of our own and a scripted refresh, to see exactly what the command does with them.
class FakeCatalog final : public ModelsCatalog {
 public:
  explicit FakeCatalog(RefreshReport report) : report_(std::move(report)) {}
  // Marks the catalogue as refreshed whatever the report says, even a failed one. Whether to go on
  // listing is then up to the command.
  boost::asio::awaitable<RefreshReport> refresh_forced() override {
    ++refreshes;
    refreshed_ = true;
    co_return report_;
  }
  // Builds a new snapshot for each call, so one taken before a refresh never gains the extra
  // model. That reveals whether the command lists before or after refreshing.
  std::shared_ptr<const catalog::CatalogSnapshot> snapshot() override {
    auto snapshot = std::make_shared<catalog::CatalogSnapshot>();
    const auto add = [&](std::string id, std::string label) {
      catalog::CatalogModel model;
      model.id = id;
      // Splits at the first slash: "zeta/b" gives provider "zeta" and name "b". Without a slash
      // both would be the whole id, because npos + 1 wraps to 0.
      model.provider = id.substr(0, id.find('/'));
      model.name = id.substr(id.find('/') + 1);
      model.label = std::move(label);
      snapshot->models.emplace(id, std::move(model));
    };
    // The ids are added out of order and with mixed case so that the sorting shows: capital Z
    // comes before small a in byte order. The second entry carries an escape character and a
    // carriage return, the third a tab.
    add("zeta/b", "Plain");
    add("alpha/a\x1b[31m", "Red\x1b[0m\rover");
    add("Zeta/c", "Upper \t tab");
    if (refreshed_) add("new/model", "Arrived with the refresh");
    return snapshot;
  }
  // Public so that tests can check that a refresh ran exactly once, or not at all.
  int refreshes = 0;

 private:
  RefreshReport report_;
  bool refreshed_ = false;
};

// The test and the command share one catalogue object through the captured pointer, so the test
// can read its refresh count afterwards. With no providers given, the command sees none
// configured.
ModelsServices fake_services(std::shared_ptr<FakeCatalog> catalog, std::vector<std::string> providers = {}) {
  ModelsServices services;
  services.open_catalog = [catalog]() -> std::expected<std::shared_ptr<ModelsCatalog>, catalog::CatalogError> {
    return catalog;
  };
  services.provider_names = [providers] { return providers; };
  return services;
}

TEST(ModelsFlagsTest, FlagsAreFoundAnywhereAndJsonNeedsAll) {
  // The expected flags are in the order all, json, refresh. --json alone leaves json false,
  // repeated flags do no harm, and spelling must match exactly, so "--all " with a trailing blank
  // is ignored.
  const std::pair<Args, std::array<bool, 3>> cases[] = {
      {{}, {false, false, false}},
      {{"--json"}, {false, false, false}},
      {{"--json", "--all"}, {true, true, false}},
      {{"--all", "--json"}, {true, true, false}},
      {{"--refresh", "--refresh"}, {false, false, true}},
      {{"--ALL", "-all", "--all "}, {false, false, false}},
      {{"--refresh", "--all"}, {true, false, true}},
  };
  for (const auto& [args, expected] : cases) {
    const ModelsFlags flags = parse_models_flags(args);
    EXPECT_EQ((std::array{flags.all, flags.json, flags.refresh}), expected) << fmt::format("{}", fmt::join(args, " "));
  }
}

TEST_F(ModelsTest, NoProviderConfiguredListsNothing) {
  // Having nothing to list is a success: status 0, and not a word on either stream.
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(take_output(), (std::pair<std::string, std::string>{"", ""}));
  ::setenv("OPENAI_API_KEY", " \t ", 1);  // blank keys configure nothing
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(take_output(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(ModelsTest, OpenAiKeyListsExactlyTheOpenAiEntries) {
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  EXPECT_EQ(run({}), 0);
  const auto [out, err] = take_output();
  // Written out rather than taken from the table, so this test pins the real ids, labels and
  // order. It must be updated when those entries change.
  EXPECT_EQ(out,
            "  openai/gpt-6-astra (GPT-6 Astra)\n"
            "  openai/gpt-6-sol (GPT-6 Sol)\n"
            "  openai/gpt-6-luna (GPT-6 Luna)\n");
  EXPECT_EQ(err, "");
  // --json without --all has no effect.
  EXPECT_EQ(run({"--json"}), 0);
  EXPECT_EQ(take_output().first, out);
}

TEST_F(ModelsTest, ProviderTheRegistryRefusesIsNotListed) {
  struct Case {
    const char* name;
    const char* key;
    const char* base_url;  // nullptr: unset
  };
  // The refusal is silent: the run still returns 0 and lists nothing. The first key is split into
  // two literals because "\x01bad" would read the letters b, a and d as further hex digits.
  const Case cases[] = {
      {"key with a control character", "sk-\x01" "bad", nullptr},
      {"key with a line break", "sk-a\nb", nullptr},
      {"plain http to a host that is not loopback", "sk-test", "http://198.51.100.7/v1"},
      {"not an address", "sk-test", "not a url"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::setenv("OPENAI_API_KEY", tc.key, 1);
    // The address is cleared when a case has none, or the one from an earlier case would still be
    // in force.
    if (tc.base_url) {
      ::setenv("CORVANE_OPENAI_BASE_URL", tc.base_url, 1);
    } else {
      ::unsetenv("CORVANE_OPENAI_BASE_URL");
    }
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(take_output().first, "");
  }
  // The same key through a usable loopback address is listed.
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  ::setenv("CORVANE_OPENAI_BASE_URL", "http://127.0.0.1:9/v1", 1);
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(take_output().first, builtin_lines({"openai"}));
}

TEST_F(ModelsTest, ProvidersFromTheConfigurationFileAndTheChatgptLogin) {
  // One provider comes from each source: anthropic from the file, gemini from the environment,
  // chatgpt from the token directory. The empty xai key configures nothing, so xai must be missing
  // from the listing.
  write_config("[keys]\nanthropic = \"sk-ant\"\nxai = \"\"\n");
  ::setenv("GEMINI_API_KEY", "g", 1);
  const fs::path tokens = home_.path() / "tokens";
  fs::create_directories(tokens);
  // An empty JSON object is enough here for the login to count as present.
  std::ofstream(tokens / "auth.json") << "{}";
  ::setenv("CHATGPT_TOKEN_DIR", tokens.c_str(), 1);
  EXPECT_EQ(run({}), 0);
  // In table order, whatever the order of the providers.
  EXPECT_EQ(take_output().first, builtin_lines({"chatgpt", "gemini", "anthropic"}));
  // Guards the comparison above, which would prove nothing about the login if the table had no
  // chatgpt entries.
  EXPECT_NE(builtin_lines({"chatgpt"}), "");
}

TEST_F(ModelsTest, OfflineRefreshReportsThenLists) {
  ::setenv("CORVANE_CATALOG_OFFLINE", "1", 1);
  ::setenv("XAI_API_KEY", "x", 1);
  EXPECT_EQ(run({"--refresh"}), 0);
  auto [out, err] = take_output();
  // Being offline is not a failure: the outcome goes to stderr, the status stays 0 and the listing
  // follows on stdout.
  EXPECT_EQ(err, "Catalog refresh: Offline\n");
  EXPECT_EQ(out, builtin_lines({"xai"}));

  EXPECT_EQ(run({"--all", "--refresh"}), 0);
  std::tie(out, err) = take_output();
  EXPECT_EQ(err, "Catalog refresh: Offline\n");
  // Text output has one line per model, so counting line breaks gives the number listed. Without a
  // provider filter this is the whole carried catalogue, not just the xai entries.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
            static_cast<std::ptrdiff_t>(catalog::carried_catalog().models.size()));
}

TEST_F(ModelsTest, AllAsJsonIsTheCatalogueWrittenInIdOrder) {
  EXPECT_EQ(run({"--json", "--all"}), 0);
  const auto [out, err] = take_output();
  // Must stay alive as long as models below, which holds pointers into it.
  const catalog::CatalogSnapshot snapshot = catalog::carried_catalog();
  std::vector<const catalog::CatalogModel*> models;
  for (const auto& [id, model] : snapshot.models) models.push_back(&model);
  // An empty catalogue would make the order check pass without testing anything.
  ASSERT_FALSE(models.empty());
  EXPECT_TRUE(std::is_sorted(models.begin(), models.end(), [](auto* a, auto* b) { return a->id < b->id; }));
  // The command adds one line break after the JSON text, which the writer itself does not end
  // with.
  EXPECT_EQ(out, catalog::write_models_json(models) + "\n");
  EXPECT_TRUE(out.starts_with("[\n  {\n    \"id\": \"")) << out.substr(0, 40);
  EXPECT_EQ(err, "");
  EXPECT_EQ(run({"--all", "--json"}), 0);
  EXPECT_EQ(take_output().first, out);
}

TEST_F(ModelsTest, AllEscapesControlCharactersInText) {
  auto fake = std::make_shared<FakeCatalog>(RefreshReport{"Offline", false});
  EXPECT_EQ(run({"--all"}, fake_services(fake)), 0);
  const auto [out, err] = take_output();
  EXPECT_EQ(out,
            "  Zeta/c (Upper \t tab)\n"
            "  alpha/a\\u{1b}[31m (Red\\u{1b}[0m\\rover)\n"
            "  zeta/b (Plain)\n");
  EXPECT_EQ(err, "");
}

TEST_F(ModelsTest, AllAsJsonUsesJsonEscaping) {
  auto fake = std::make_shared<FakeCatalog>(RefreshReport{"Offline", false});
  EXPECT_EQ(run({"--all", "--json"}, fake_services(fake)), 0);
  const auto out = take_output().first;
  EXPECT_NE(out.find("\"label\": \"Red\\u001b[0m\\rover\""), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST_F(ModelsTest, RefreshOutcomes) {
  struct Case {
    RefreshReport report;
    Args args;
    int status;
    std::string err;
    bool listed;
  };
  // The bool in the report decides the result: true gives status 1 and no listing, false gives
  // status 0 and a listing. The report text is printed as it stands after "Catalog refresh: ". The
  // first case repeats --refresh, which must still refresh once.
  const Case cases[] = {
      {{"Updated { models: 7 }", false}, {"--refresh", "--all", "--refresh"}, 0,
       "Catalog refresh: Updated { models: 7 }\n", true},
      {{"NotModified", false}, {"--all", "--refresh"}, 0, "Catalog refresh: NotModified\n", true},
      {{"Stale { reason: \"invalid catalog: catalog redirects are not allowed\" }", true}, {"--refresh", "--all"}, 1,
       "Catalog refresh: Stale { reason: \"invalid catalog: catalog redirects are not allowed\" }\n", false},
      {{"Stale { reason: \"catalog HTTP: timed out\" }", true}, {"--refresh"}, 1,
       "Catalog refresh: Stale { reason: \"catalog HTTP: timed out\" }\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // A new fake for each case, so the count starts from 0 and no earlier refresh shows in the
    // snapshot.
    auto fake = std::make_shared<FakeCatalog>(c.report);
    // With openai configured, the last case would have something to list, so its empty stdout is
    // due to the failed refresh.
    EXPECT_EQ(run(c.args, fake_services(fake, {"openai"})), c.status);
    EXPECT_EQ(fake->refreshes, 1);
    const auto [out, err] = take_output();
    EXPECT_EQ(err, c.err);
    if (c.listed) {
      // The listing is taken after the refresh, so it shows the refreshed catalogue.
      EXPECT_NE(out.find("  new/model (Arrived with the refresh)\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // Without --refresh the catalogue is listed as it is, and no refresh is started.
  auto fake = std::make_shared<FakeCatalog>(RefreshReport{"Updated { models: 1 }", false});
  EXPECT_EQ(run({"--all"}, fake_services(fake)), 0);
  EXPECT_EQ(fake->refreshes, 0);
}

TEST_F(ModelsTest, CatalogueThatCannotBeOpenedFailsEveryForm) {
  ModelsServices services;
  services.open_catalog = []() -> std::expected<std::shared_ptr<ModelsCatalog>, catalog::CatalogError> {
    // The kind of error supplies the prefix "catalog TOML: " seen in the message below.
    return std::unexpected(catalog::CatalogError::toml("expected '=' at line 2"));
  };
  // Records whether the command asked for the providers, which must not happen once opening has
  // failed.
  bool asked_providers = false;
  services.provider_names = [&] {
    asked_providers = true;
    return std::vector<std::string>{"openai"};
  };
  // Even the plain listing opens the catalogue first, so the four forms fail alike, with the
  // message on stderr and nothing on stdout.
  for (const Args& args : {Args{}, Args{"--all"}, Args{"--refresh"}, Args{"--all", "--json"}}) {
    EXPECT_EQ(run(args, services), 1);
    EXPECT_EQ(take_output(), (std::pair<std::string, std::string>{"", "catalog TOML: expected '=' at line 2\n"}));
  }
  EXPECT_FALSE(asked_providers);
}

// Nothing listens on port 1 of the loopback address, so the download fails; the command fails with it.
TEST_F(ModelsTest, FailedRefreshIsReportedAsStaleAndFailsTheCommand) {
  ::setenv("OPENAI_API_KEY", "sk", 1);
  ::setenv("CORVANE_CATALOG_URL", "http://127.0.0.1:1/api.json", 1);
  EXPECT_EQ(run({"--refresh"}), 1);
  const auto [out, err] = take_output();
  EXPECT_EQ(out, "");
  // Just the start is compared, because the rest of the message depends on how the connection
  // fails.
  EXPECT_TRUE(err.starts_with("Catalog refresh: Stale { reason: \"catalog HTTP: ")) << err;
  // The download address must not appear in the report.
  EXPECT_EQ(err.find("127.0.0.1"), std::string::npos) << err;
}

}  // namespace
}  // namespace corvane::cli
