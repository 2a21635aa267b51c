#pragma once
// Sets or removes environment variables for one scope and restores their earlier values at its end, so tests stay
// independent when a whole test program runs in one process.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace corvane::test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable: set to `value`, or removed when there is none.
  ScopedEnv(std::string_view name, std::optional<std::string_view> value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        platform::env_set(it->first, *it->second);
      } else {
        platform::env_unset(it->first);
      }
    }
  }

  // Nothing (or nullptr) removes the variable.
  void set(std::string_view name, std::optional<std::string_view> value) {
    saved_.emplace_back(std::string(name), platform::env_get(name));
    if (value) {
      platform::env_set(name, *value);
    } else {
      platform::env_unset(name);
    }
  }
  void set(std::string_view name, const char* value) {
    set(name, value ? std::optional<std::string_view>(value) : std::nullopt);
  }
  void set(std::string_view name, const std::string& value) { set(name, std::optional<std::string_view>(value)); }
  void unset(std::string_view name) { set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvane::test_support
