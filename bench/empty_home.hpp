#pragma once
// Benchmarks that touch the catalogue see only the carried one, offline, with none of the user's files.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/env.hpp"

namespace corvane::bench {

struct TempHome {
  std::string path;
  TempHome() : path((std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string()) {
    if (::mkdtemp(path.data()) == nullptr) std::perror("mkdtemp");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void use_empty_home() {
  static const TempHome temp;
  const std::string& home = temp.path;
  platform::env_set("HOME", home);
  platform::env_set("XDG_CONFIG_HOME", home + "/config");
  platform::env_set("XDG_CACHE_HOME", home + "/cache");
  platform::env_set("CORVANE_CATALOG_PROJECT", home + "/models.toml");
  platform::env_set("CORVANE_CATALOG_OFFLINE", "1");
}

}  // namespace corvane::bench
