#include "gateway/secret_mask.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace corvane::gateway {
namespace {

constexpr std::size_t kShortestSecret = 8;

struct Secret {
  std::string value;
  std::string mask;
  std::string escaped_mask;  // for a secret spelt with JSON escapes
};
using SecretList = std::vector<Secret>;

// Readers take the current list without a lock; a writer publishes a new list under the lock.
struct Secrets {
  std::mutex writing;
  std::atomic<std::shared_ptr<const SecretList>> list{std::make_shared<const SecretList>()};
};

Secrets& secrets() {
  static Secrets instance;
  return instance;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// After a run of backslashes at `at` (one or more: a text escaped again, as an error quoted inside another, has
// more), "u" and four hex digits: their value, with `at` moved past them.
std::optional<char32_t> escaped_unit(std::string_view text, std::size_t& at) {
  std::size_t pos = at;
  while (pos < text.size() && text[pos] == '\\') ++pos;
  if (pos == at || pos + 5 > text.size() || text[pos] != 'u') return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    const int digit = hex_value(text[pos + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  at = pos + 5;
  return value;
}

// The JSON short escape of a character, 0 when it has none.
char short_escape(char32_t code) {
  switch (code) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// Moves `at` past one character of a secret as the text spells it: its own bytes, or any JSON escape of it.
// Sets `escaped` when an escape was taken.
bool match_char(std::string_view text, std::size_t& at, std::string_view unit, char32_t code, bool& escaped) {
  if (text.substr(at, unit.size()) == unit) {
    at += unit.size();
    return true;
  }
  if (at >= text.size() || text[at] != '\\') return false;
  std::size_t pos = at;
  while (pos < text.size() && text[pos] == '\\') ++pos;
  if (const char letter = short_escape(code); letter != 0 && pos < text.size() && text[pos] == letter) {
    at = pos + 1;
    escaped = true;
    return true;
  }
  pos = at;
  const auto first = escaped_unit(text, pos);
  if (!first) return false;
  if (code < 0x10000) {
    if (*first != code) return false;
  } else {
    const char32_t high = 0xD800 + ((code - 0x10000) >> 10);
    const char32_t low = 0xDC00 + ((code - 0x10000) & 0x3FF);
    if (*first != high) return false;
    const auto second = escaped_unit(text, pos);
    if (!second || *second != low) return false;
  }
  at = pos;
  escaped = true;
  return true;
}

// The end of the secret spelt from `at` on, literally or with JSON escapes in any mix; nothing when it is not.
std::optional<std::size_t> secret_form_end(std::string_view text, std::size_t at, std::string_view secret,
                                           bool& escaped) {
  escaped = false;
  for (std::size_t i = 0; i < secret.size();) {
    std::size_t length = 1;
    char32_t code = static_cast<unsigned char>(secret[i]);
    if (code >= 0x80) {
      if (const auto decoded = json::decode_utf8_at(secret, i)) {
        code = decoded->code;
        length = decoded->length;
      } else {
        code = 0x110000;  // a byte of no character: only its own spelling matches
      }
    }
    if (!match_char(text, at, secret.substr(i, length), code, escaped)) return std::nullopt;
    i += length;
  }
  return at;
}

// The mask as it may stand inside a JSON string: where the secret was escaped, the text is JSON.
std::string json_escaped(std::string_view text) {
  std::string quoted;
  json::append_json_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string mask_key(std::string_view key) {
  if (key.size() < 9) return "****";
  std::size_t head = 4;
  while (head > 0 && !json::is_char_boundary(key, head)) --head;
  std::size_t tail = key.size() - 4;
  while (tail < key.size() && !json::is_char_boundary(key, tail)) ++tail;
  return fmt::format("{}...{}", key.substr(0, head), key.substr(tail));
}

void remember_secret(std::string_view secret) {
  while (!secret.empty() && ascii_space(secret.front())) secret.remove_prefix(1);
  while (!secret.empty() && ascii_space(secret.back())) secret.remove_suffix(1);
  if (secret.size() < kShortestSecret) return;
  Secrets& all = secrets();
  std::lock_guard lock(all.writing);
  const auto current = all.list.load();
  if (std::any_of(current->begin(), current->end(), [&](const Secret& s) { return s.value == secret; })) return;
  auto next = std::make_shared<SecretList>(*current);
  std::string mask = mask_key(secret);
  std::string escaped_mask = json_escaped(mask);
  next->push_back(Secret{std::string(secret), std::move(mask), std::move(escaped_mask)});
  // A key that contains another must be replaced before the shorter one breaks it up.
  std::stable_sort(next->begin(), next->end(),
                   [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
  all.list.store(std::move(next));
}

std::string mask_secrets(std::string text) {
  const auto list = secrets().list.load();
  for (const Secret& secret : *list) {
    // A form may begin with the secret's first byte or with an escape.
    const char first[] = {secret.value.front(), '\\'};
    const std::string_view starts(first, 2);
    for (std::size_t at = text.find_first_of(starts); at != std::string::npos; at = text.find_first_of(starts, at)) {
      bool escaped = false;
      const auto end = secret_form_end(text, at, secret.value, escaped);
      if (!end) {
        // Every escape reads a run of backslashes whole, so no form begins inside one that failed.
        const bool run = text[at] == '\\' && secret.value.front() != '\\';
        ++at;
        while (run && at < text.size() && text[at] == '\\') ++at;
        continue;
      }
      const std::string& mask = escaped ? secret.escaped_mask : secret.mask;
      text.replace(at, *end - at, mask);
      at += mask.size();
    }
  }
  return text;
}

}  // namespace corvane::gateway
