// The secret mask on remembered keys (holding "\", '"', "/" and non-ASCII) spelt at depth 0 to 3 of quoting inside
// filler, each level written by a writer the input picks: ordinary, one that escapes "/", one that writes
// characters as "\uXXXX", or any JSON spelling a character by character. The masked text decoded at that depth
// still decodes and holds no key; a plain reading of every depth finds no key left in it; masking twice changes
// nothing; a text in which that reading finds no key comes back unchanged; and what the mask's two earlier
// versions caught that the reading confirms, the mask catches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/secret_mask_before.hpp"
#include "fuzz/support/fuzz.hpp"
#include "gateway/secret_mask.hpp"
#include "json/utf8.hpp"

namespace {

using namespace corvane;

const char* const kKeys[] = {
    "sk-abc/def+ghi/0123456789",
    R"(sk-q"s\lash/0123456789AB)",
    "k\xC3\xA9y/\xF0\x9F\x94\x91-fuzzprobe-0042",
    R"(sk-q"uote-ABCDEFGHIJKLMNOP)",
    "uote-ABCDEFGHIJKLMNOP",
    R"(tok\\back"slash-99999)",
};

const bench::mask_before::Masks& remembered() {
  static const bench::mask_before::Masks masks = [] {
    bench::mask_before::Masks made;
    for (const char* key : kKeys) {
      gateway::remember_secret(key);
      made.add(key);
    }
    return made;
  }();
  return masks;
}

// The input's bytes as a stream of choices, going round when they run out.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned next(unsigned n) {
    if (bytes_.empty() || n <= 1) return 0;
    const auto byte = static_cast<unsigned char>(bytes_[at_++ % bytes_.size()]);
    return byte % n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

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

// Whether any depth of the plain reading holds a remembered key.
bool any_key_read(std::string_view text) {
  std::vector<Unit> units = read_text(text);
  for (int depth = 0; depth < 12; ++depth) {
    for (const char* key : kKeys) {
      if (holds(units, codes_of(key))) return true;
    }
    bool slash = false;
    for (const Unit& unit : units) slash = slash || unit.code == '\\';
    if (!slash) break;
    units = read_deeper(units, nullptr);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (input.size() < 4 || input.size() > 4096) return 0;
  const auto& before = remembered();
  const auto head = static_cast<unsigned char>(input[0]);
  const auto writers = static_cast<unsigned char>(input[1]);
  const std::string_view rest = input.substr(4);
  const std::size_t split = std::min<std::size_t>(rest.size(), static_cast<unsigned char>(input[2]) % 64);
  const std::size_t after = std::min<std::size_t>(rest.size() - split, static_cast<unsigned char>(input[3]) % 64);
  const std::size_t key_index = head % std::size(kKeys);
  const unsigned depth = (head / std::size(kKeys)) % 4;
  Choices choices(rest);

  // The content at the key's depth, then each level out to the text.
  std::string content(rest.substr(0, split));
  content += kKeys[key_index];
  content += rest.substr(split, after);
  std::string text = content;
  for (unsigned level = 0; level < depth; ++level) {
    const Writer writer = level == 0 ? kAny : static_cast<Writer>((writers >> (2 * level)) & 3);
    text = write_level(text, writer, choices);
  }

  const std::string masked = gateway::mask_secrets(text);
  CORVANE_FUZZ_CHECK(gateway::mask_secrets(masked) == masked);
  CORVANE_FUZZ_CHECK(!any_key_read(masked));
  // Decoded at the key's depth, the masked text still reads with no broken escape.
  std::vector<Unit> units = read_text(masked);
  std::size_t broken = 0;
  for (unsigned level = 0; level < depth; ++level) units = read_deeper(units, &broken);
  std::size_t broken_before = 0;
  std::vector<Unit> plain = read_text(text);
  for (unsigned level = 0; level < depth; ++level) plain = read_deeper(plain, &broken_before);
  CORVANE_FUZZ_CHECK(broken == broken_before);

  // The filler alone, and the text cut in the middle of its key: unchanged where no key is read.
  for (const std::string& other : {std::string(input.substr(4)), text.substr(0, text.size() / 2)}) {
    const std::string once = gateway::mask_secrets(other);
    if (!any_key_read(other)) CORVANE_FUZZ_CHECK(once == other);
    // What an earlier version caught and the plain reading confirms, the mask catches.
    if ((before.previous(other) != other || before.current(other) != other) && any_key_read(other)) {
      CORVANE_FUZZ_CHECK(once != other);
    }
    CORVANE_FUZZ_CHECK(!any_key_read(once));
  }
  return 0;
}
