// Every test of this program sees the same catalogue: the carried one, offline, plus a few priced models of our
// own, with nothing of the user's files. The catalogue is built once per process, so this runs before any test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kModels = R"(
[aliases]
"shared-name" = "other/shared-name"

[models."acme/priced"]
cost = { input = 3, output = 15 }

[models."acme/output-only"]
cost = { output = 10 }

[models."acme/unpriced"]
label = "no prices"

[models."acme/tiered"]
cost = { input = 1, output = 1 }
context_cost_tiers = [ { above_input_tokens = 1000, cost = { input = 2 } } ]

[models."elsewhere/only-bare"]
cost = { input = 1 }

[models."acme/shared-name"]
label = "qualified entry without prices"

[models."other/shared-name"]
cost = { input = 5 }
)";

class CatalogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<corvane::test_support::TempDir>();
    const fs::path root = dir_->path();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("CORVANE_CATALOG_OFFLINE", "1", 1);
    ::setenv("CORVANE_CATALOG_PROJECT", (root / "project/models.toml").c_str(), 1);
    fs::create_directories(root / "project");
    std::ofstream(root / "project/models.toml") << kModels;
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<corvane::test_support::TempDir> dir_;
};

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new CatalogEnvironment);

}  // namespace
