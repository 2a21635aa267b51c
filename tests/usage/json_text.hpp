#pragma once
// JSON read as upstream text is read (numbers keep the kind their literal gives them) and written back compactly.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::test_support {

inline nlohmann::json read(std::string_view text) {
  auto v = corvane::json::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

inline std::string text(const nlohmann::json& v) { return corvane::json::to_json_string(v); }

}  // namespace corvane::test_support
