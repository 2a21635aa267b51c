#pragma once
// The secret mask's two versions before the one in use, each over a key list of its own: the benchmark measures the
// mask beside them, and the fuzz target checks that what either caught is still caught.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/secret_mask.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace corvane::bench::mask_before {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any run of backslashes before an escape's letter, one pass per key.
namespace previous {

struct Secret {
  std::string value;
  std::string mask;
  std::string escaped_mask;
};
using SecretList = std::vector<Secret>;

// After a run of backslashes at `at` (one or more: a text escaped again, as an error quoted inside another, has
// more), "u" and four hex digits: their value, with `at` moved past them.
inline std::optional<char32_t> escaped_unit(std::string_view text, std::size_t& at) {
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
inline char short_escape(char32_t code) {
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
inline bool match_char(std::string_view text, std::size_t& at, std::string_view unit, char32_t code, bool& escaped) {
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
inline std::optional<std::size_t> secret_form_end(std::string_view text, std::size_t at, std::string_view secret,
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
inline std::string json_escaped(std::string_view text) {
  std::string quoted;
  json::append_json_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}


inline std::string mask_secrets(std::string text, const SecretList& list) {
  for (const Secret& secret : list) {
    const char first[] = {secret.value.front(), '\\'};
    const std::string_view starts(first, 2);
    for (std::size_t at = text.find_first_of(starts); at != std::string::npos; at = text.find_first_of(starts, at)) {
      bool escaped = false;
      const auto end = secret_form_end(text, at, secret.value, escaped);
      if (!end) {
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

}  // namespace previous

// Each depth read with a closed form, one pass per depth up to the longest run of backslashes.
namespace current {

struct Secret {
  std::string value;
  std::string mask;
  std::vector<char32_t> codes;
};
using SecretList = std::vector<Secret>;

// A byte that starts no character stands for itself only; a run of backslashes that spells nothing stands for
// nothing a key holds.
constexpr char32_t kRawByte = 0x200000;
constexpr char32_t kNothing = 0xFFFFFFFF;

// One character of a text as it reads at some depth of JSON quoting, and where its spelling lies.
struct Unit {
  std::size_t begin;
  std::size_t end;
  char32_t code;
};

// The character a JSON short escape letter stands for; nothing for any other letter ("\\" is read as a run).
inline std::optional<char32_t> short_escaped(char letter) {
  switch (letter) {
    case '"': return U'"';
    case '/': return U'/';
    case 'b': return U'\b';
    case 'f': return U'\f';
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    default: return std::nullopt;
  }
}

// The four hex digits at `at`, when they are.
inline std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Reads a text as characters spelt at one depth of quoting: depth 0 is the text itself; depth 1 a JSON string's
// content, where "\" is spelt "\\" and any character may be "\uXXXX" or its short escape; each further depth is
// the one before written into a JSON string again, which doubles every backslash. At depth d a backslash is 2^d
// backslashes, a short escape 2^d - 1 and its letter, a "\u" escape 2^(d-1) and "u": a run of backslashes reads
// the same from its start whatever the depth, so a key is found in one pass per depth.
class DepthReader {
 public:
  DepthReader(std::string_view text, unsigned depth) : text_(text), depth_(depth) {}

  bool done() const { return at_ >= text_.size(); }

  Unit next() {
    const std::size_t begin = at_;
    if (depth_ == 0 || text_[at_] != '\\') return literal(begin);
    if (begin >= run_end_) {
      run_end_ = begin;
      while (run_end_ < text_.size() && text_[run_end_] == '\\') ++run_end_;
    }
    const std::size_t run = run_end_ - begin;
    const std::size_t doubled = std::size_t{1} << depth_;
    if (run >= doubled) return take(begin, begin + doubled, U'\\');
    if (run == doubled - 1 && run_end_ < text_.size()) {
      if (const auto code = short_escaped(text_[run_end_])) return take(begin, run_end_ + 1, *code);
    }
    if (run == doubled / 2) {
      if (auto unit = u_escape(begin)) return take(begin, unit->end, unit->code);
    }
    return take(begin, run_end_, kNothing);
  }

 private:
  Unit take(std::size_t begin, std::size_t end, char32_t code) {
    at_ = end;
    return Unit{begin, end, code};
  }

  Unit literal(std::size_t begin) {
    const auto byte = static_cast<unsigned char>(text_[begin]);
    if (byte < 0x80) return take(begin, begin + 1, byte);
    if (const auto decoded = json::decode_utf8_at(text_, begin)) {
      return take(begin, begin + decoded->length, decoded->code);
    }
    return take(begin, begin + 1, kRawByte + byte);
  }

  // "u" and four hex digits after the run that ends at run_end_, a surrogate pair joined when its second half is
  // spelt at the same depth right after it.
  std::optional<Unit> u_escape(std::size_t begin) const {
    if (run_end_ >= text_.size() || text_[run_end_] != 'u') return std::nullopt;
    const auto first = hex4(text_, run_end_ + 1);
    if (!first) return std::nullopt;
    std::size_t end = run_end_ + 5;
    char32_t code = *first;
    if (code >= 0xD800 && code < 0xDC00) {
      const std::size_t run = std::size_t{1} << (depth_ - 1);
      std::size_t pos = end;
      while (pos < text_.size() && pos < end + run && text_[pos] == '\\') ++pos;
      if (pos == end + run && pos < text_.size() && text_[pos] == 'u') {
        if (const auto second = hex4(text_, pos + 1); second && *second >= 0xDC00 && *second < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
          end = pos + 5;
        }
      }
    }
    return Unit{begin, end, code};
  }

  std::string_view text_;
  unsigned depth_;
  std::size_t at_ = 0;
  std::size_t run_end_ = 0;  // the end of the backslash run last met
};

inline std::vector<char32_t> key_codes(std::string_view key) {
  std::vector<char32_t> codes;
  for (DepthReader reader(key, 0); !reader.done();) codes.push_back(reader.next().code);
  return codes;
}

// The longest run of backslashes in `text`: no key is spelt deeper than it can reach.
inline std::size_t longest_backslash_run(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const std::size_t end = std::min(text.find_first_not_of('\\', at), text.size());
    longest = std::max(longest, end - at);
    at = end;
  }
  return longest;
}

// The mask as it stands at a depth: written into a JSON string once per depth, so the text around it still reads.
inline std::string mask_at_depth(std::string mask, unsigned depth) {
  for (unsigned d = 0; d < depth; ++d) {
    std::string quoted;
    json::append_json_string(quoted, mask);
    mask = quoted.substr(1, quoted.size() - 2);
  }
  return mask;
}

struct Span {
  std::size_t begin;
  std::size_t end;
  const Secret* secret;
};

// Every spelling of each secret at one depth, longest secrets first, none overlapping another.
inline std::vector<Span> spans_at_depth(std::string_view text, unsigned depth, const SecretList& list) {
  std::vector<Unit> units;
  for (DepthReader reader(text, depth); !reader.done();) units.push_back(reader.next());
  std::vector<Span> spans;  // in text order
  const auto by_begin = [](const Span& a, const Span& b) { return a.begin < b.begin; };
  for (const Secret& secret : list) {
    const std::vector<char32_t>& key = secret.codes;
    // Knuth-Morris-Pratt over the characters: linear however the text repeats the key's beginnings.
    std::vector<std::size_t> fallback(key.size(), 0);
    for (std::size_t i = 1, k = 0; i < key.size(); ++i) {
      while (k > 0 && key[i] != key[k]) k = fallback[k - 1];
      if (key[i] == key[k]) ++k;
      fallback[i] = k;
    }
    const std::size_t longer = spans.size();  // the spans of longer secrets, which this one may not cut into
    for (std::size_t i = 0, k = 0; i < units.size(); ++i) {
      while (k > 0 && units[i].code != key[k]) k = fallback[k - 1];
      if (units[i].code == key[k]) ++k;
      if (k < key.size()) continue;
      k = 0;
      const Span span{units[i + 1 - key.size()].begin, units[i].end, &secret};
      const auto after = std::partition_point(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(longer),
                                              [&](const Span& other) { return other.end <= span.begin; });
      if (after == spans.begin() + static_cast<std::ptrdiff_t>(longer) || after->begin >= span.end) {
        spans.push_back(span);
      }
    }
    std::inplace_merge(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(longer), spans.end(), by_begin);
  }
  return spans;
}


inline std::string mask_secrets(std::string text, const SecretList& list) {
  if (list.empty()) return text;
  const std::size_t longest = longest_backslash_run(text);
  for (unsigned depth = 0; depth == 0 || (depth < 63 && (std::size_t{1} << (depth - 1)) <= longest); ++depth) {
    const std::vector<Span> spans = spans_at_depth(text, depth, list);
    if (spans.empty()) continue;
    std::string masked;
    masked.reserve(text.size());
    std::size_t at = 0;
    for (const Span& span : spans) {
      masked.append(text, at, span.begin - at);
      masked += mask_at_depth(span.secret->mask, depth);
      at = span.end;
    }
    masked.append(text, at);
    text = std::move(masked);
  }
  return text;
}

}  // namespace current

// One key list as both kept it: trimmed, none under 8 bytes, longest first.
class Masks {
 public:
  void add(std::string_view key) {
    while (!key.empty() && (key.front() == ' ' || key.front() == '\n')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\n')) key.remove_suffix(1);
    if (key.size() < 8) return;
    const std::string mask = gateway::mask_key(key);
    previous_.push_back(previous::Secret{std::string(key), mask, previous::json_escaped(mask)});
    current_.push_back(current::Secret{std::string(key), mask, current::key_codes(key)});
    const auto longer = [](const auto& a, const auto& b) { return a.value.size() > b.value.size(); };
    std::stable_sort(previous_.begin(), previous_.end(), longer);
    std::stable_sort(current_.begin(), current_.end(), longer);
  }
  std::string previous(std::string text) const { return previous::mask_secrets(std::move(text), previous_); }
  std::string current(std::string text) const { return current::mask_secrets(std::move(text), current_); }

 private:
  previous::SecretList previous_;
  current::SecretList current_;
};

}  // namespace corvane::bench::mask_before
