#include "client/http_types.hpp"

namespace corvane::client {

namespace {
char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Mostly the same bytes: only those that differ are lowered.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // A response head has a handful of fields: one allocation instead of growing one entry at a time.
  if (entries_.capacity() == 0) entries_.reserve(8);
  // Built in place: no temporaries to move into the list.
  auto& h = entries_.emplace_back();
  // The count handed to the writer is not used: GCC 12's library may pass the grown capacity instead.
  h.name.resize_and_overwrite(name.size(), [name](char* out, std::size_t) {
    for (std::size_t i = 0; i < name.size(); ++i) out[i] = lower_ascii(name[i]);
    return name.size();
  });
  h.value.assign(value);
}

void HeaderMap::append_to_last(std::string_view more) {
  if (entries_.empty()) return;
  entries_.back().value += ' ';
  entries_.back().value += more;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const noexcept {
  for (const auto& h : entries_)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_)
    if (h.name == name) out.emplace_back(h.value);
  return out;
}

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

bool valid_header_value(std::string_view value) noexcept {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

HttpRequest make_json_request(std::string url, gateway::HeaderList headers, std::string json_body) {
  bool has_type = false;
  for (const auto& h : headers)
    if (iequals_ascii(h.name, "content-type")) has_type = true;
  if (!has_type) headers.push_back({"content-type", "application/json"});
  return HttpRequest{"POST", std::move(url), std::move(headers), std::move(json_body)};
}

}  // namespace corvane::client
