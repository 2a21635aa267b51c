/*
 * Walks a JSON value one pointer token at a time and returns the address of the node it ends on,
 * which belongs to the caller's document. The type of the node reached decides whether a token
 * serves as member name or array index. The first step that fails ends the walk with nullptr.
 */
#include "json/pointer.hpp"

#include <string>

namespace corvane::json {

namespace {

// One pass from left to right, so "~01" gives "~1" and not "/".
bool unescape_token(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 == token.size()) return false;
    const char next = token[++i];
    if (next == '0') {
      out += '~';
    } else if (next == '1') {
      out += '/';
    } else {
      return false;
    }
  }
  return true;
}

// Nothing (as the size) when `token` is not an index in canonical decimal form.
std::size_t array_index(std::string_view token) {
  constexpr auto kNone = static_cast<std::size_t>(-1);
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return kNone;
  std::size_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return kNone;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before the multiplication so that it cannot wrap; the result stays below kNone.
    if (value > (kNone - 1 - digit) / 10) return kNone;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

const nlohmann::json* evaluate_json_pointer(const nlohmann::json& document, std::string_view pointer) {
  const nlohmann::json* node = &document;
  if (pointer.empty()) return node;
  if (pointer.front() != '/') return nullptr;
  std::string unescaped;
  std::size_t start = 1;
  for (;;) {
    const auto slash = pointer.find('/', start);
    const auto raw = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Most tokens hold no escape and are looked up as they stand.
    std::string_view token = raw;
    if (raw.find('~') != std::string_view::npos) {
      if (!unescape_token(raw, unescaped)) return nullptr;
      token = unescaped;
    }
    if (node->is_object()) {
      const auto& object = node->get_ref<const nlohmann::json::object_t&>();
      const auto it = object.find(token);
      if (it == object.end()) return nullptr;
      node = &it->second;
    } else if (node->is_array()) {
      const std::size_t index = array_index(token);
      // kNone is the largest size_t, so a token that is no index fails this same check.
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return node;
    // After a trailing slash one empty token remains: "/a/" asks for member "" inside "a".
    start = slash + 1;
  }
}

}  // namespace corvane::json
