// The process-wide handle is created once per process, so each case runs in a child process of its own.
#include "catalog/global.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "catalog/lookup.hpp"
#include "platform/env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using corvane::test_support::write_file;

namespace fs = std::filesystem;

fs::path g_child_dir;

// Ends the child process; _Exit skips destructors, so the child removes its own folder first.
[[noreturn]] void child_exit(int code) {
  std::error_code ec;
  fs::remove_all(g_child_dir, ec);
  std::_Exit(code);
}

// Points every catalog setting into `dir`, with `project` as the project models.toml.
void use_folder(const fs::path& dir, std::string_view project) {
  g_child_dir = dir;
  platform::env_set("HOME", dir.string());
  platform::env_set("XDG_CONFIG_HOME", (dir / "config").string());
  platform::env_set("XDG_CACHE_HOME", (dir / "cache").string());
  platform::env_set("CORVANE_CATALOG_PROJECT", (dir / "project/models.toml").string());
  platform::env_set("CORVANE_CATALOG_OFFLINE", "1");
  write_file(dir / "project/models.toml", project);
}

// Every call reports the same stored error, then the child exits with 0.
[[noreturn]] void report_global_error_and_exit() {
  const auto& first = catalog_global();
  const auto& second = catalog_global();
  if (first || &first != &second || catalog_lookup("openai/gpt-4o") != nullptr) child_exit(3);
  std::fprintf(stderr, "[%s]\n", catalog_error_display(first.error()).c_str());
  child_exit(0);
}

class CatalogGlobal : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test_support::TempDir dir_;
};

TEST_F(CatalogGlobal, BadModelIdsDisableTheCatalog) {
  for (const char* key : {"gpt-4o", "/gpt-4o", "openai/"}) {
    const std::string toml = fmt::format("[models.\"{}\"]\nlabel = \"x\"\n", key);
    EXPECT_EXIT(
        {
          use_folder(dir_.path(), toml);
          report_global_error_and_exit();
        },
        ::testing::ExitedWithCode(0), "\\[invalid catalog: local model id must be provider/model\\]")
        << key;
  }
}

TEST_F(CatalogGlobal, OtherOverrideErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[models.\"a/b\"]\nfamily = \"foo\"\n", "\\[invalid catalog: unrecognized local model family\\]"},
      {"aliases = 5\n", "\\[invalid catalog: aliases must be a table\\]"},
      {"[models\n", "\\[catalog TOML: "},
  };
  for (const auto& [toml, pattern] : cases) {
    EXPECT_EXIT(
        {
          use_folder(dir_.path(), toml);
          report_global_error_and_exit();
        },
        ::testing::ExitedWithCode(0), pattern)
        << toml;
  }
}

TEST_F(CatalogGlobal, LookupsUseTheOverrides) {
  EXPECT_EXIT(
      {
        use_folder(dir_.path(), R"(
[models."openai/gpt-4o"]
label = "Local label"
[models."openrouter/x"]
[aliases]
mine = "openai/gpt-4o"
)");
        const auto& handle = catalog_global();
        if (!handle || &handle != &catalog_global()) child_exit(2);
        auto by_alias = catalog_lookup("mine");
        if (!by_alias || by_alias->id != "openai/gpt-4o" || by_alias->label != "Local label") child_exit(3);
        if (catalog_lookup("openrouter/x:free") != nullptr) child_exit(4);
        auto resolved = catalog_resolve("openrouter/x:free");
        if (!resolved || resolved->id != "openrouter/x") child_exit(5);
        // The snapshot the lookups read finds the same entries in place.
        auto snapshot = catalog_snapshot();
        const CatalogModel* in_place = snapshot ? snapshot_resolve(*snapshot, "openrouter/x:free") : nullptr;
        if (in_place == nullptr || in_place->id != "openrouter/x") child_exit(7);
        // Changing the environment afterwards changes nothing.
        platform::env_set("CORVANE_CATALOG_OFFLINE", "0");
        if (!catalog_global()->settings().offline) child_exit(6);
        child_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::catalog
