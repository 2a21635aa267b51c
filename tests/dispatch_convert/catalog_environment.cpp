// Every test of this program sees the built-in catalogue only, offline, with no file of the user's; the catalogue
// is built once per process, so this is set up before the first test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "test_support/temp_dir.hpp"

namespace {

class CatalogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<corvane::test_support::TempDir>();
    const auto root = dir_->path();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("CORVANE_CATALOG_OFFLINE", "1", 1);
    ::setenv("CORVANE_CATALOG_PROJECT", (root / "none/models.toml").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<corvane::test_support::TempDir> dir_;
};

[[maybe_unused]] const auto* const kCatalogEnvironment = ::testing::AddGlobalTestEnvironment(new CatalogEnvironment);

}  // namespace
