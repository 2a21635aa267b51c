#include "client/http_types.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::client {

namespace {
char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `n` bytes of `in` into `out` with "A".."Z" lowered, eight at a time.
void lower_into(char* out, const char* in, std::size_t n) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    // Per byte, on its low seven bits (no carry leaves a byte): the top bit says ">= 'A'" and "> 'Z'".
    const std::uint64_t low = w & (0x7f * ones);
    const std::uint64_t at_least_a = low + (0x80 - 'A') * ones;
    const std::uint64_t above_z = low + (0x80 - 'Z' - 1) * ones;
    const std::uint64_t upper = at_least_a & ~above_z & ~w & (0x80 * ones);
    w |= upper >> 2;  // 0x20 where the byte is an upper-case letter
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = lower_ascii(in[i]);
}
}  // namespace

void HeaderMap::add(std::string_view name, std::string_view value) {
  // A response head has a handful of fields: room for a usual one at once instead of growing field by field.
  if (spans_.capacity() == 0) reserve(8, 256);
  const std::size_t at = text_.size();
  // Not resize_and_overwrite: GCC 12's loses the text already there when it grows the buffer, and can pass the
  // grown capacity as the size to keep.
  text_.resize(at + name.size() + value.size());
  char* const out = text_.data() + at;
  lower_into(out, name.data(), name.size());
  if (!value.empty()) std::memcpy(out + name.size(), value.data(), value.size());
  spans_.push_back({at, name.size(), value.size()});
}

void HeaderMap::reserve(std::size_t fields, std::size_t text) {
  spans_.reserve(spans_.size() + fields);
  text_.reserve(text_.size() + text);
}

void HeaderMap::append_to_last(std::string_view more) {
  if (spans_.empty()) return;
  // The last value ends the text.
  text_ += ' ';
  text_ += more;
  spans_.back().value_size += 1 + more.size();
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const auto f = field(i);
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const auto f = field(i);
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

std::vector<gateway::HttpHeader> HeaderMap::entries() const {
  std::vector<gateway::HttpHeader> out;
  out.reserve(spans_.size());
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const auto f = field(i);
    out.push_back({std::string(f.name), std::string(f.value)});
  }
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
    if (json::ascii_iequals(h.name, "content-type")) has_type = true;
  if (!has_type) headers.push_back({"content-type", "application/json"});
  return HttpRequest{"POST", std::move(url), std::move(headers), std::move(json_body), false};
}

}  // namespace corvane::client
