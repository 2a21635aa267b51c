#pragma once
// HOME pointed at a fresh folder for one test (each test runs in its own process), with helpers for config.toml.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "test_support/temp_dir.hpp"

namespace corvane::cli::test_home {

class ConfigHome {
 public:
  ConfigHome() { ::setenv("HOME", home_.path().c_str(), 1); }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path dir() const { return home_.path() / ".corvane"; }
  std::filesystem::path file() const { return dir() / "config.toml"; }

  void write(std::string_view text) const {
    std::filesystem::create_directories(dir());
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  test_support::TempDir home_;
};

}  // namespace corvane::cli::test_home
