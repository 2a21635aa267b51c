// The secret mask on keys the input makes (with and without "\\", '"', "/", "+" and non-ASCII; some inside others,
// some overlapping others), spelt at depth 0 to 3 of quoting among fillers of several KiB that hold long runs of
// backslashes, each level written by a writer the input picks: ordinary, one that escapes "/", one that writes
// characters as "\uXXXX", or any JSON spelling character by character. The masked text decoded at that depth
// still decodes and holds no key, read plainly at any depth; masking twice changes nothing; read at the keys'
// depth, every stretch of key spellings is replaced by the mask of the longest key among them; a text in which the
// plain reading finds no key comes back unchanged; and what the mask's two earlier versions caught that the reading
// confirms, the mask catches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/secret_mask_before.hpp"
#include "fuzz/support/fuzz.hpp"
#include "gateway/secret_mask.hpp"
#include "json/utf8.hpp"

namespace {

using namespace corvane;

// The input's bytes as a stream of choices, going round when they run out.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned next(unsigned n) {
    if (bytes_.empty() || n <= 1) return 0;
    const auto byte = static_cast<unsigned char>(bytes_[at_++ % bytes_.size()]);
    return byte % n;
  }
  // A number below `n` from two choices, for lengths beyond a byte.
  unsigned wide(unsigned n) { return (next(256) * 256 + next(256)) % (n == 0 ? 1 : n); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Characters keys are made of: mostly plain, then those JSON writers may escape, and two beyond ASCII. No "." or
// "*", which masks hold: a key spelt by another's mask could never be masked for good.
const char* const kKeyCharacters[] = {
    "a", "b", "c", "k", "s", "x", "0", "1", "7", "9", "Q", "Z", "-", "_", "/", "+", "\"", "\\", "\xC3\xA9",
    "\xF0\x9F\x94\x91",
};
constexpr unsigned kBackslashCharacter = 17;

std::string fresh_key_part(Choices& choices, std::size_t length, bool backslash) {
  std::string out;
  while (out.size() < length) {
    unsigned pick = choices.next(std::size(kKeyCharacters));
    if (pick == kBackslashCharacter && !backslash) pick = 0;
    out += kKeyCharacters[pick];
  }
  return out;
}

std::string_view prefix_chars(std::string_view key, std::size_t bytes) {
  while (bytes < key.size() && (static_cast<unsigned char>(key[bytes]) & 0xC0) == 0x80) ++bytes;
  return key.substr(0, std::min(bytes, key.size()));
}

// The keys: fresh ones, or made from one before (a part of it, or its end or start shared with a fresh part).
std::vector<std::string> make_keys(Choices& choices) {
  const bool backslash = choices.next(2) == 0;
  const unsigned count = 1 + choices.next(4);
  std::vector<std::string> keys;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t length = 8 + choices.next(24);
    const unsigned how = keys.empty() ? 0 : choices.next(4);
    const std::string& other = keys.empty() ? std::string() : keys[choices.next(static_cast<unsigned>(keys.size()))];
    std::string key;
    if (how == 1 && other.size() > 9) {  // inside another
      std::size_t from = choices.next(static_cast<unsigned>(other.size() - 8));
      while (from > 0 && (static_cast<unsigned char>(other[from]) & 0xC0) == 0x80) --from;
      const std::string_view rest = std::string_view(other).substr(from);
      key = std::string(prefix_chars(rest, 8 + choices.next(static_cast<unsigned>(rest.size() - 7))));
    } else if (how == 2) {  // another's end, then more
      std::size_t from = choices.next(static_cast<unsigned>(other.size()));
      while (from > 0 && (static_cast<unsigned char>(other[from]) & 0xC0) == 0x80) --from;
      key = other.substr(from) + fresh_key_part(choices, length, backslash);
    } else if (how == 3) {  // more, then another's start
      key = fresh_key_part(choices, length, backslash) +
            std::string(prefix_chars(other, 1 + choices.next(static_cast<unsigned>(other.size()))));
    } else {
      key = fresh_key_part(choices, length, backslash);
    }
    if (key.size() >= 8) keys.push_back(std::move(key));
  }
  return keys;
}

// The longest part of `b`'s start that ends `a`, short of either whole.
std::size_t overlap(const std::string& a, const std::string& b) {
  for (std::size_t k = std::min(a.size(), b.size()) - 1; k > 0; --k) {
    if (a.compare(a.size() - k, k, b, 0, k) == 0) return k;
  }
  return 0;
}

// The content at the keys' depth: keys, two keys run into each other where one ends as the other starts, short
// fillers from the input, fillers of several KiB, and runs of backslashes long enough to pass the region a key's
// spelling is read in.
std::string make_content(Choices& choices, std::string_view bytes, const std::vector<std::string>& keys) {
  std::string content;
  const unsigned pieces = 1 + choices.next(8);
  for (unsigned i = 0; i < pieces; ++i) {
    const std::string& key = keys[choices.next(static_cast<unsigned>(keys.size()))];
    switch (choices.next(6)) {
      case 0: content += key; break;
      case 1: {
        const std::string& second = keys[choices.next(static_cast<unsigned>(keys.size()))];
        const std::size_t shared = overlap(key, second);
        content += key;
        content += second.substr(shared);
        break;
      }
      case 2: {
        const std::size_t from = bytes.empty() ? 0 : choices.next(static_cast<unsigned>(bytes.size()));
        content += bytes.substr(from, choices.next(64));
        break;
      }
      case 3: {
        const std::size_t from = bytes.empty() ? 0 : choices.next(static_cast<unsigned>(bytes.size()));
        const std::string_view unit = bytes.substr(from, 1 + choices.next(16));
        const std::size_t length = choices.wide(4000);
        for (std::size_t n = 0; n < length && !unit.empty(); n += unit.size()) content += unit;
        break;
      }
      default: content.append(choices.next(2) == 0 ? choices.next(256) : choices.wide(2500), '\\'); break;
    }
  }
  return content;
}

enum Writer { kOrdinary, kSlash, kUnicode, kAny };

void append_u(std::string& out, char32_t code, bool upper) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  const auto one = [&](char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
  };
  if (code >= 0x10000) {
    one(0xD800 + ((code - 0x10000) >> 10));
    one(0xDC00 + ((code - 0x10000) & 0x3FF));
  } else {
    one(code);
  }
}

// `content` written into a JSON string by `writer`; a byte that starts no character goes as it is.
std::string write_level(std::string_view content, Writer writer, Choices& choices) {
  std::string out;
  for (std::size_t at = 0; at < content.size();) {
    const auto decoded = json::decode_utf8_at(content, at);
    if (!decoded) {
      out += content[at++];
      continue;
    }
    const char32_t code = decoded->code;
    const std::string_view itself = content.substr(at, decoded->length);
    at += decoded->length;
    const char letter = bench::mask_before::previous::short_escape(code);
    const bool must = code == '"' || code == '\\' || code < 0x20;
    unsigned pick = 0;  // 0 itself, 1 its short escape, 2 "\u" lower, 3 "\u" upper
    switch (writer) {
      case kOrdinary: pick = must ? (letter != 0 ? 1 : 2) : 0; break;
      case kSlash: pick = must || code == '/' ? (letter != 0 ? 1 : 2) : 0; break;
      case kUnicode: pick = must || code == '/' || choices.next(4) == 0 ? 2 + choices.next(2) : 0; break;
      case kAny:
        pick = choices.next(4);
        if (pick == 0 && must) pick = 2;
        if (pick == 1 && letter == 0) pick = must ? 3 : 0;
        break;
    }
    if (pick == 0) {
      out += itself;
    } else if (pick == 1) {
      out += '\\';
      out += letter;
    } else {
      append_u(out, code, pick == 3);
    }
  }
  return out;
}

// One character of a text as a depth reads it, and where its spelling lies.
struct Unit {
  std::size_t begin;
  std::size_t end;
  char32_t code;
};
constexpr char32_t kNothing = 0xFFFFFFFF;

std::optional<char32_t> hex4(const std::vector<Unit>& units, std::size_t at) {
  if (at + 4 > units.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char32_t c = units[at + i].code;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') digit = static_cast<int>(c - 'A' + 10);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The plain reading the mask must agree with: depth 0 the text's characters, each deeper depth the one above read
// whole as JSON string content, a broken escape standing for nothing. `broken` counts broken escapes.
std::vector<Unit> read_deeper(const std::vector<Unit>& units, std::size_t* broken) {
  std::vector<Unit> out;
  for (std::size_t i = 0; i < units.size();) {
    if (units[i].code != '\\') {
      out.push_back(units[i++]);
      continue;
    }
    if (i + 1 < units.size()) {
      const char32_t letter = units[i + 1].code;
      const char32_t shorts[][2] = {{'"', '"'},   {'\\', '\\'}, {'/', '/'},   {'b', '\b'},
                                    {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};
      bool done = false;
      for (const auto& pair : shorts) {
        if (letter == pair[0]) {
          out.push_back(Unit{units[i].begin, units[i + 1].end, pair[1]});
          i += 2;
          done = true;
          break;
        }
      }
      if (done) continue;
      if (letter == 'u') {
        if (const auto first = hex4(units, i + 2)) {
          Unit unit{units[i].begin, units[i + 5].end, *first};
          std::size_t next = i + 6;
          if (*first >= 0xD800 && *first < 0xDC00 && next + 1 < units.size() && units[next].code == '\\' &&
              units[next + 1].code == 'u') {
            if (const auto second = hex4(units, next + 2); second && *second >= 0xDC00 && *second < 0xE000) {
              unit.code = 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
              unit.end = units[next + 5].end;
              next += 6;
            }
          }
          out.push_back(unit);
          i = next;
          continue;
        }
      }
    }
    if (broken) ++*broken;
    out.push_back(Unit{units[i].begin, units[i].end, kNothing});
    ++i;
  }
  return out;
}

std::vector<Unit> read_text(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = json::decode_utf8_at(text, at);
    const std::size_t length = decoded ? decoded->length : 1;
    units.push_back(Unit{at, at + length, decoded ? decoded->code : 0x200000 + static_cast<unsigned char>(text[at])});
    at += length;
  }
  return units;
}

std::vector<char32_t> codes_of(std::string_view key) {
  std::vector<char32_t> codes;
  for (const Unit& unit : read_text(key)) codes.push_back(unit.code);
  return codes;
}

bool holds(const std::vector<Unit>& units, const std::vector<char32_t>& key) {
  if (key.size() > units.size()) return false;
  for (std::size_t i = 0; i + key.size() <= units.size(); ++i) {
    std::size_t k = 0;
    while (k < key.size() && units[i + k].code == key[k]) ++k;
    if (k == key.size()) return true;
  }
  return false;
}

// The plain reading of every depth, from the text's own down to the last that holds a backslash.
std::vector<std::vector<Unit>> readings(std::string_view text) {
  std::vector<std::vector<Unit>> out{read_text(text)};
  for (int depth = 1; depth < 16; ++depth) {
    const auto& above = out.back();
    if (std::none_of(above.begin(), above.end(), [](const Unit& unit) { return unit.code == '\\'; })) break;
    out.push_back(read_deeper(above, nullptr));
  }
  return out;
}

using Keys = std::vector<std::vector<char32_t>>;

// Whether any depth of the plain reading holds a key.
bool any_key_read(std::string_view text, const Keys& keys) {
  for (const auto& units : readings(text)) {
    for (const auto& key : keys) {
      if (holds(units, key)) return true;
    }
  }
  return false;
}

struct Stretch {
  std::size_t first;  // units
  std::size_t last;
  std::size_t longest;  // the index of the longest key spelt in it (keys are in order of length, longest first)
};

// The stretches of one reading where keys are spelt, overlapping spellings joined.
std::vector<Stretch> stretches(const std::vector<Unit>& units, const Keys& keys) {
  std::vector<Stretch> found;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto& key = keys[k];
    for (std::size_t i = 0; i + key.size() <= units.size(); ++i) {
      std::size_t n = 0;
      while (n < key.size() && units[i + n].code == key[n]) ++n;
      if (n == key.size()) found.push_back(Stretch{i, i + key.size(), k});
    }
  }
  std::sort(found.begin(), found.end(), [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
  std::vector<Stretch> joined;
  for (const Stretch& stretch : found) {
    if (!joined.empty() && stretch.first < joined.back().last) {
      joined.back().last = std::max(joined.back().last, stretch.last);
      joined.back().longest = std::min(joined.back().longest, stretch.longest);
    } else {
      joined.push_back(stretch);
    }
  }
  return joined;
}

// The characters of a reading with each stretch of keys replaced by the mask of its longest key, again until no key
// is left.
std::vector<char32_t> masked_reading(std::vector<char32_t> codes, const std::vector<std::string>& keys, const Keys& key_codes) {
  for (int pass = 0; pass < 8; ++pass) {
    std::vector<Unit> units;
    for (const char32_t code : codes) units.push_back(Unit{0, 0, code});
    const auto found = stretches(units, key_codes);
    if (found.empty()) break;
    std::vector<char32_t> out;
    std::size_t at = 0;
    for (const Stretch& stretch : found) {
      out.insert(out.end(), codes.begin() + static_cast<std::ptrdiff_t>(at),
                 codes.begin() + static_cast<std::ptrdiff_t>(stretch.first));
      for (const char32_t code : codes_of(gateway::mask_key(keys[stretch.longest]))) out.push_back(code);
      at = stretch.last;
    }
    out.insert(out.end(), codes.begin() + static_cast<std::ptrdiff_t>(at), codes.end());
    if (out == codes) break;
    codes = std::move(out);
  }
  return codes;
}

std::vector<char32_t> without_backslashes(std::vector<char32_t> codes) {
  std::erase(codes, U'\\');
  return codes;
}

std::vector<char32_t> codes_at(std::string_view text, unsigned depth, std::size_t* broken) {
  std::vector<Unit> units = read_text(text);
  for (unsigned level = 0; level < depth; ++level) units = read_deeper(units, broken);
  std::vector<char32_t> codes;
  for (const Unit& unit : units) codes.push_back(unit.code);
  return codes;
}

// Whether every spelling of a key at any depth lies inside a stretch the reading at `depth` finds: then the mask's
// work is told whole by that reading.
bool told_at(std::string_view text, unsigned depth, const Keys& keys) {
  const auto all = readings(text);
  if (depth >= all.size()) return false;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // bytes
  for (const Stretch& stretch : stretches(all[depth], keys))
    spans.emplace_back(all[depth][stretch.first].begin, all[depth][stretch.last - 1].end);
  for (std::size_t d = 0; d < all.size(); ++d) {
    for (const Stretch& stretch : stretches(all[d], keys)) {
      const std::size_t begin = all[d][stretch.first].begin;
      const std::size_t end = all[d][stretch.last - 1].end;
      if (std::none_of(spans.begin(), spans.end(), [&](const auto& span) {
            return span.first <= begin && end <= span.second;
          }))
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (input.size() < 4 || input.size() > 4096) return 0;
  Choices choices(input);
  std::vector<std::string> keys = make_keys(choices);
  if (keys.empty()) return 0;
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  gateway::SecretMask mask;
  Keys key_codes;
  for (const std::string& key : keys) {
    mask.remember(key);
    key_codes.push_back(codes_of(key));
  }
  const unsigned depth = choices.next(4);
  const std::string content = make_content(choices, input, keys);

  // Each level out from the content to the text.
  std::string text = content;
  for (unsigned level = 0; level < depth; ++level) text = write_level(text, static_cast<Writer>(choices.next(4)), choices);
  // Kept to a size the plain reading below goes through quickly.
  if (text.size() > 64 * 1024) return 0;

  const std::string masked = mask.mask(text);
  CORVANE_FUZZ_CHECK(mask.mask(masked) == masked);
  CORVANE_FUZZ_CHECK(!any_key_read(masked, key_codes));
  // Decoded at the keys' depth, the masked text still reads with no more broken escapes where every spelling of a
  // key lies in a stretch that depth reads: a key spelt shallower over part of an escape of that depth is masked
  // there, and the escape goes with it.
  std::size_t broken = 0;
  std::size_t broken_before = 0;
  const std::vector<char32_t> read = codes_at(masked, depth, &broken);
  const std::vector<char32_t> plain = codes_at(text, depth, &broken_before);
  const bool told = told_at(text, depth, key_codes);
  if (told) CORVANE_FUZZ_CHECK(broken == broken_before);
  // There, each stretch of spellings reads as the mask of the longest key in it (backslashes aside: where the key
  // is also spelt a level deeper over more of the text, its mask goes in at that level and reads escaped here).
  // Not told for keys holding a backslash quoted: a mask's kept end and the escapes beside it may spell such a key
  // at another level, which the mask masks again and this reading does not see.
  const bool backslash_keys = std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
    return key.find('\\') != std::string::npos;
  });
  if ((depth == 0 || !backslash_keys) && told) {
    CORVANE_FUZZ_CHECK(without_backslashes(read) == without_backslashes(masked_reading(plain, keys, key_codes)));
  }

  // The text cut in the middle, and with its keys' first characters changed: unchanged where no key is read.
  std::string changed = content;
  for (const std::string& key : keys) {
    for (std::size_t at = changed.find(key); at != std::string::npos; at = changed.find(key, at + 1)) changed[at] = '.';
  }
  for (const std::string& other : {text.substr(0, text.size() / 2), changed}) {
    const std::string once = mask.mask(other);
    if (!any_key_read(other, key_codes)) CORVANE_FUZZ_CHECK(once == other);
    CORVANE_FUZZ_CHECK(!any_key_read(once, key_codes));
    // What an earlier version caught and the plain reading confirms, the mask catches (on short texts: the
    // earliest version's cost grows fast).
    if (other.size() <= 2048) {
      bench::mask_before::Masks before;
      for (const std::string& key : keys) before.add(key);
      if ((before.previous(other) != other || before.current(other) != other) && any_key_read(other, key_codes))
        CORVANE_FUZZ_CHECK(once != other);
    }
  }
  return 0;
}
