/*
 * Turns one comma-separated setting into the list of origins that request origins are compared
 * with. Each piece is trimmed, parsed as a URL, checked and written back by the serializer, so the
 * list holds the serialized form and not the spelling in the setting. The first bad piece ends the
 * reading with an empty list and a warning, so a typo cannot leave a partial list in force.
 */
#include "proxy/origin/trusted_origins.hpp"

#include <algorithm>
#include <cstdio>
#include <expected>

#include <fmt/format.h>

#include "json/utf8.hpp"
#include "platform/env.hpp"
#include "proxy/origin/absolute_url.hpp"

namespace corvane::proxy::origin {
namespace {

constexpr std::string_view kVariable = "CORVANE_TRUSTED_ORIGINS";

// Unicode White_Space.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto c = json::decode_utf8_at(text, begin);
    if (!c || !white_space(c->code)) break;
    begin += c->length;
  }
  // The end moves only past a character that is not white space, so inner spaces stay and trailing
  // ones fall off. Text that is all white space comes out empty.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const auto c = json::decode_utf8_at(text, at);
    if (!c) break;
    at += c->length;
    if (!white_space(c->code)) end = at;
  }
  return text.substr(begin, end - begin);
}

// Tab and bytes from 0x80 up pass. Without the cast, a signed char would make those high bytes
// negative and they would count as control characters.
bool usable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::expected<std::string, std::string> read_entry(std::string_view piece, std::size_t n) {
  const std::string_view text = trim_white_space(piece);
  if (text.empty()) return std::unexpected(fmt::format("origin entry {} is empty", n));
  const auto url = parse_absolute_url(text);
  if (!url) return std::unexpected(fmt::format("origin entry {} is not a valid origin", n));
  if ((url->scheme != "http" && url->scheme != "https") || url->has_credentials || !url->path_is_root ||
      url->has_query || url->has_fragment) {
    return std::unexpected(fmt::format(
        "origin entry {} must be an http or https origin without credentials, a path, query, or fragment", n));
  }
  std::string origin = serialize_origin(*url);
  if (!usable_header_value(origin)) return std::unexpected(fmt::format("origin entry {} is not a valid origin", n));
  return origin;
}

std::string refusal(std::string_view reason) {
  return fmt::format("Ignoring {}: {}. Browser-origin requests will be rejected.", kVariable, reason);
}

}  // namespace

bool TrustedOrigins::contains(std::string_view origin) const {
  return std::find(entries.begin(), entries.end(), origin) != entries.end();
}

TrustedOriginsReading read_trusted_origins(const std::optional<std::string>& value) {
  if (!value) return {};
  // Must come before the split, because trimming relies on valid UTF-8. Cutting at commas keeps
  // each piece valid, since a comma byte never occurs inside a multi-byte character.
  if (!json::is_valid_utf8(*value)) return {{}, refusal("value is not valid Unicode")};
  TrustedOrigins origins;
  std::string_view rest = *value;
  // Entries count from 1 for the warning. A good entry followed by a trailing comma is refused
  // with "origin entry 2 is empty".
  for (std::size_t n = 1;; ++n) {
    const auto comma = rest.find(',');
    auto entry = read_entry(rest.substr(0, comma), n);
    if (!entry) return {{}, refusal(entry.error())};
    // Compared after serializing, so two spellings that serialize alike are kept once.
    if (!origins.contains(*entry)) origins.entries.push_back(std::move(*entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {std::move(origins), std::nullopt};
}

TrustedOrigins trusted_origins_from_env() {
  auto reading = read_trusted_origins(platform::env_get(kVariable));
  if (reading.warning) {
    const std::string line = *reading.warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return std::move(reading.origins);
}

}  // namespace corvane::proxy::origin
