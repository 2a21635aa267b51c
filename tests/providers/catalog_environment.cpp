// Every test of this program sees the same catalogue: the built-in one plus two aliases, offline, with nothing of
// the user's own files. The catalogue is built once per process, so this is set up before the first test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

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
    std::ofstream(root / "project/models.toml") << "[aliases]\n"
                                                   "\"google/flash\" = \"gemini/gemini-3.5-flash\"\n"
                                                   "\"anthropic/sol\" = \"openai/gpt-6-sol\"\n";
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<corvane::test_support::TempDir> dir_;
};

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new CatalogEnvironment);

}  // namespace
