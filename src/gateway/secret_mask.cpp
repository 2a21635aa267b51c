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
  std::vector<char32_t> codes;  // the value's characters, as a text's are read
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
std::optional<char32_t> short_escaped(char letter) {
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
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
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

std::vector<char32_t> key_codes(std::string_view key) {
  std::vector<char32_t> codes;
  for (DepthReader reader(key, 0); !reader.done();) codes.push_back(reader.next().code);
  return codes;
}

// The longest run of backslashes in `text`: no key is spelt deeper than it can reach.
std::size_t longest_backslash_run(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const std::size_t end = std::min(text.find_first_not_of('\\', at), text.size());
    longest = std::max(longest, end - at);
    at = end;
  }
  return longest;
}

// The mask as it stands at a depth: written into a JSON string once per depth, so the text around it still reads.
std::string mask_at_depth(std::string mask, unsigned depth) {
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
std::vector<Span> spans_at_depth(std::string_view text, unsigned depth, const SecretList& list) {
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
  next->push_back(Secret{std::string(secret), mask_key(secret), key_codes(secret)});
  // A key that contains another must be replaced before the shorter one breaks it up.
  std::stable_sort(next->begin(), next->end(),
                   [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
  all.list.store(std::move(next));
}

std::string mask_secrets(std::string text) {
  const auto list = secrets().list.load();
  if (list->empty()) return text;
  // Depth 0 reads the text as it is; each deeper one needs a run of backslashes long enough to spell an escape.
  const std::size_t longest = longest_backslash_run(text);
  for (unsigned depth = 0; depth == 0 || (depth < 63 && (std::size_t{1} << (depth - 1)) <= longest); ++depth) {
    const std::vector<Span> spans = spans_at_depth(text, depth, *list);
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

}  // namespace corvane::gateway
