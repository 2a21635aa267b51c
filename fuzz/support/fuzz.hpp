#pragma once
// What the fuzz targets share: the input as text, a check that stops the run with a message, the points at which
// a target cuts its input into pieces (taken from the input itself, so a saved input replays the same cuts), and a
// private home folder so no target reads or writes the user's files.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace corvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

#define CORVANE_FUZZ_CHECK(cond) ((cond) ? void(0) : ::corvane::fuzz::fail(#cond, __FILE__, __LINE__))

inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The input cut into pieces of 1 to 64 bytes (mostly small ones), the lengths drawn from a generator seeded with
// the input's own hash and `salt`.
inline std::vector<std::string_view> pieces(std::string_view input, std::uint64_t salt = 0) {
  std::vector<std::string_view> out;
  std::uint64_t state = fnv1a(input) ^ (salt * 0x9e3779b97f4a7c15ULL);
  std::size_t at = 0;
  while (at < input.size()) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const std::size_t len = (z & 3) == 0 ? 1 + (z >> 8) % 64 : 1 + (z >> 8) % 7;
    out.push_back(input.substr(at, len));
    at += out.back().size();
  }
  return out;
}

// The input byte by byte (for short inputs, where that stays cheap).
inline std::vector<std::string_view> single_bytes(std::string_view input) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < input.size(); ++i) out.push_back(input.substr(i, 1));
  return out;
}

// Points HOME and the settings folders at a fresh temporary folder, once per process, and keeps the catalogue
// offline. Returns that folder.
inline const std::filesystem::path& private_home() {
  static const std::filesystem::path home = [] {
    std::string path = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) fail("mkdtemp", __FILE__, __LINE__);
    platform::env_set("HOME", path);
    platform::env_set("XDG_CONFIG_HOME", path + "/config");
    platform::env_set("XDG_CACHE_HOME", path + "/cache");
    platform::env_set("CORVANE_CATALOG_PROJECT", path + "/models.toml");
    platform::env_set("CORVANE_CATALOG_OFFLINE", "1");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    return std::filesystem::path(path);
  }();
  return home;
}

}  // namespace corvane::fuzz
