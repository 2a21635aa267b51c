#pragma once
// A test program's catalogue: the carried one, offline, plus a project file of the program's own, with nothing of
// the user's files. The catalogue is built once per process, so this is registered as a global environment and
// runs before the first test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "test_support/temp_dir.hpp"

namespace corvane::test_support {

class CatalogEnvironment : public ::testing::Environment {
 public:
  explicit CatalogEnvironment(std::string project_models) : project_models_(std::move(project_models)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = std::make_unique<TempDir>();
    const fs::path root = dir_->path();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("CORVANE_CATALOG_OFFLINE", "1", 1);
    ::setenv("CORVANE_CATALOG_PROJECT", (root / "project/models.toml").c_str(), 1);
    fs::create_directories(root / "project");
    std::ofstream(root / "project/models.toml") << project_models_;
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::string project_models_;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace corvane::test_support
