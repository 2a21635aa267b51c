/*
 * Holds the single-node edits used when a target does not take a schema as written: moving
 * constraints into the description, flattening nullable unions and cutting lookaround from
 * patterns. The functions work on the node passed in and share no state. Nodes of an unexpected
 * shape are mostly left alone rather than reported.
 */
#include "schema/node_rewrites.hpp"

#include <algorithm>

#include "json/text.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace corvane::schema {

namespace {

// Stops at the first character that is not white space, and also where decoding yields nothing,
// which includes the end of the text.
std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (auto ch = json::decode_utf8_at(text, pos)) {
    if (!json::is_unicode_white_space(ch->code)) break;
    pos += ch->length;
  }
  return text.substr(pos);
}

bool is_null_type(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  const auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "null";
}

}  // namespace

void fold_constraint_into_description(nlohmann::json& node, std::string_view keyword, const nlohmann::json& value) {
  if (!node.is_object()) return;
  if (std::ranges::find(FOLDED_CONSTRAINT_KEYWORDS, keyword) == FOLDED_CONSTRAINT_KEYWORDS.end()) return;
  // The marker has no space after the colon, so it matches text written by an earlier call and
  // makes folding the same keyword twice harmless.
  std::string marker = "(";
  marker += keyword;
  marker += ':';

  std::string_view existing;
  const auto it = node.find("description");
  if (it != node.end() && it->is_string()) existing = it->get_ref<const std::string&>();
  if (existing.find(marker) != std::string_view::npos) return;

  // Copied before "description" is assigned, because `existing` points into the string being
  // replaced. "Age" with minimum 3 becomes "Age (minimum: 3)"; with no description the leading
  // space is trimmed, leaving "(minimum: 3)".
  std::string text(existing);
  text += " (";
  text += keyword;
  text += ": ";
  // These two are added as plain text; other values are written as JSON, so a string among them
  // keeps its quotes.
  if ((keyword == "format" || keyword == "pattern") && value.is_string()) {
    text += value.get_ref<const std::string&>();
  } else {
    json::append_json(text, value);
  }
  text += ')';
  const auto trimmed = trim_leading_white_space(text);
  node["description"] = std::string(trimmed);
}

std::vector<const nlohmann::json*> non_null_members(const nlohmann::json& members) {
  std::vector<const nlohmann::json*> out;
  if (!members.is_array()) return out;
  for (const auto& member : members)
    if (!is_null_type(member)) out.push_back(&member);
  return out;
}

bool collapse_nullable_any_of(nlohmann::json& node, bool add_nullable) {
  if (!node.is_object()) return false;
  const auto it = node.find("anyOf");
  if (it == node.end() || !it->is_array()) return false;
  const auto rest = non_null_members(*it);
  // Nothing to collapse without exactly one non-null member, or when that member stands alone with
  // no null beside it.
  if (rest.size() != 1 || it->size() == 1) return false;
  if (!rest.front()->is_object()) return true;
  // `rest` points into "anyOf", so the member is copied before the erase destroys it.
  nlohmann::json copy = *rest.front();
  node.erase("anyOf");
  for (auto& [key, value] : copy.items())
    if (!node.contains(key)) node[key] = std::move(value);
  if (add_nullable) node["nullable"] = true;
  return false;
}

bool schema_allows_null(const nlohmann::json& schema) {
  if (!schema.is_object()) return false;
  if (const auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string() && type->get_ref<const std::string&>() == "null") return true;
    if (type->is_array() &&
        std::ranges::any_of(*type, [](const nlohmann::json& t) { return t.is_string() && t == "null"; }))
      return true;
  }
  if (const auto any_of = schema.find("anyOf"); any_of != schema.end() && any_of->is_array())
    return std::ranges::any_of(*any_of, [](const nlohmann::json& m) { return schema_allows_null(m); });
  return false;
}

// Byte by byte: every character with a meaning here is ASCII and UTF-8 continuation bytes are never ASCII, so the
// result is the same as reading the pattern as characters.
std::optional<std::string> strip_lookaround(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  const std::size_t n = pattern.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\') {
      // Nothing follows the backslash to be escaped.
      if (i + 1 == n) return std::nullopt;
      out += c;
      out += pattern[i + 1];
      i += 2;
      continue;
    }
    if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (!in_class && c == '(' && i + 2 < n && pattern[i + 1] == '?' &&
               (pattern[i + 2] == '=' || pattern[i + 2] == '!' ||
                (pattern[i + 2] == '<' && i + 3 < n && (pattern[i + 3] == '=' || pattern[i + 3] == '!')))) {
      // Finds the matching parenthesis, skipping escaped characters and those inside a class. In
      // "a(?=b(c))d" the depth goes 1, 2, 1, 0 and the result is "ad".
      std::size_t depth = 1;
      bool inner_class = false;
      std::size_t j = i + 2;
      for (; j < n && depth > 0; ++j) {
        const char d = pattern[j];
        if (d == '\\') {
          ++j;
        } else if (d == '[') {
          inner_class = true;
        } else if (d == ']') {
          inner_class = false;
        } else if (!inner_class && d == '(') {
          ++depth;
        } else if (!inner_class && d == ')') {
          --depth;
        }
      }
      if (depth > 0) return std::nullopt;
      // The loop steps once more after the closing parenthesis, so j is already the first
      // character behind the group.
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  if (in_class) return std::nullopt;
  return out;
}

}  // namespace corvane::schema
