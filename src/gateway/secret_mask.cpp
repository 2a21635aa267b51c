#include "gateway/secret_mask.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/text.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace corvane::gateway {
namespace {

constexpr std::size_t kShortestSecret = 8;
constexpr unsigned kNoNeighbour = 0x80;  // no character: the key's end, or one no ASCII key holds

// A byte that starts no character stands for itself only; a backslash that starts no escape stands for nothing a
// key holds.
constexpr char32_t kRawByte = 0x200000;
constexpr char32_t kNothing = 0xFFFFFFFF;

struct Secret {
  std::string value;
  std::string reversed;               // the value back to front
  std::string mask;
  std::vector<char32_t> codes;        // the value's characters, as a text's are read
  std::vector<std::size_t> fallback;  // Knuth-Morris-Pratt table over `codes`
  std::size_t period = 0;             // bytes: the shortest shift after which the value goes on as itself
};

}  // namespace

// The list and what every reading of a text needs from it, made once when a key is added.
struct SecretList {
  std::vector<Secret> secrets;  // longest first
  std::size_t longest = 0;      // characters of the longest key
  bool any_backslash = false;   // some key holds "\"
  std::bitset<128> ascii;       // the ASCII characters the keys hold
  std::vector<char32_t> others; // the other characters, sorted
  std::string ends;              // the ASCII characters keys end with, once each
  std::string end_letters;       // "u" and the short escape letters whose character a key ends with
  // For each ASCII character, where it stands in each key: (index in the list, position).
  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 128> places;
  // For each of those places, the first place of the same character where a key goes on alike after it, and the
  // first where a key began alike before it.
  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 128> alike;
  // For each of those places, the characters either side of it in its key (kNoNeighbour at an end), as
  // before << 8 | after: the places are sorted by it.
  std::array<std::vector<unsigned>, 128> neighbours;

  bool holds(char32_t code) const {
    if (code < 128) return ascii.test(code);
    return std::binary_search(others.begin(), others.end(), code);
  }
};

namespace {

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

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The character each JSON short escape letter stands for ("\\" is read in pairs); 0 for the other ASCII bytes.
constexpr std::array<char32_t, 128> kShortEscapes = [] {
  std::array<char32_t, 128> table{};
  table['"'] = U'"';
  table['/'] = U'/';
  table['b'] = U'\b';
  table['f'] = U'\f';
  table['n'] = U'\n';
  table['r'] = U'\r';
  table['t'] = U'\t';
  return table;
}();

// The character a JSON short escape letter stands for; nothing for any other letter.
std::optional<char32_t> short_escaped(char32_t letter) {
  if (letter >= 128 || kShortEscapes[letter] == 0) return std::nullopt;
  return kShortEscapes[letter];
}

// One character of a text as it reads at some depth of quoting, and the bytes of the text that spell it.
struct Unit {
  std::size_t begin;
  std::size_t end;
  char32_t code;
};

Unit raw_unit(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return Unit{at, at + 1, byte};
  if (const auto decoded = json::decode_utf8_at(text, at)) return Unit{at, at + decoded->length, decoded->code};
  return Unit{at, at + 1, kRawByte + byte};
}

bool continuation(std::string_view text, std::size_t at) {
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Whether [begin, end) holds only ASCII bytes, read eight at a time.
bool all_ascii(std::string_view text, std::size_t begin, std::size_t end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (; begin + 8 <= end; begin += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + begin, 8);
    if ((word & kHighBits) != 0) return false;
  }
  for (; begin < end; ++begin) {
    if (static_cast<unsigned char>(text[begin]) >= 0x80) return false;
  }
  return true;
}

// `count` characters of raw text back from `at`, not before `floor`; it may step back further, never less far.
std::size_t raw_back(std::string_view text, std::size_t at, std::size_t floor, std::size_t count) {
  const std::size_t ascii_to = at - std::min(count, at - floor);
  if (all_ascii(text, ascii_to, at)) return ascii_to;
  for (; count > 0 && at > floor; --count) {
    --at;
    for (int extra = 0; extra < 3 && at > floor && continuation(text, at); ++extra) --at;
  }
  return at;
}

// `count` characters of raw text on from `at`, not past `limit`; it may step on further, never less far.
std::size_t raw_forward(std::string_view text, std::size_t at, std::size_t limit, std::size_t count) {
  if (at >= limit) return at;
  const std::size_t ascii_to = at + std::min(count, limit - at);
  if (all_ascii(text, at, std::min(limit, ascii_to + 1))) return ascii_to;
  for (; count > 0 && at < limit; --count) {
    ++at;
    while (at < limit && continuation(text, at)) ++at;
  }
  return at;
}

// A depth of quoting is read as a list of items: stretches of the text that read as themselves (no backslash in
// them), single characters spelt otherwise, and runs of backslashes each spelt by `width` bytes, so that a run costs
// the same at every depth. A piece is a part of the text read this way; past its last item, up to `limit`, the text
// reads as itself at every depth.
enum class Kind : std::uint8_t { raw, unit, run };

struct Item {
  Kind kind;
  bool changed;  // read at this depth from an escape of the depth above
  char32_t code;
  std::size_t begin;
  std::size_t end;
  std::size_t width;

  bool backslash() const { return kind == Kind::run || (kind == Kind::unit && code == U'\\'); }
  std::size_t count() const { return kind == Kind::run ? (end - begin) / width : 1; }
};

struct Piece {
  std::vector<Item> items;
  std::size_t limit = 0;
};

Item raw_item(std::size_t begin, std::size_t end) { return Item{Kind::raw, false, 0, begin, end, 0}; }
Item unit_item(const Unit& unit, bool changed) {
  return Item{Kind::unit, changed, unit.code, unit.begin, unit.end, 0};
}

// Characters of a piece one by one from an item (and a byte within it), on past the last item up to the limit.
class UnitReader {
 public:
  UnitReader(std::string_view text, const Piece& piece, std::size_t item, std::size_t at)
      : text_(text), piece_(&piece), item_(item), at_(at) {}

  std::optional<Unit> next() {
    const auto& items = piece_->items;
    if (item_ >= items.size()) {
      if (at_ >= piece_->limit) return std::nullopt;
      const Unit unit = raw_unit(text_, at_);
      at_ = std::min(unit.end, piece_->limit);
      return Unit{unit.begin, at_, at_ == unit.end ? unit.code : kRawByte};
    }
    const Item& item = items[item_];
    Unit unit{};
    switch (item.kind) {
      case Kind::raw: unit = raw_unit(text_, at_); unit.end = std::min(unit.end, item.end); break;
      case Kind::unit: unit = Unit{item.begin, item.end, item.code}; break;
      case Kind::run: unit = Unit{at_, at_ + item.width, U'\\'}; break;
    }
    at_ = unit.end;
    if (at_ >= item.end) {
      ++item_;
      at_ = item_ < items.size() ? items[item_].begin : item.end;
    }
    return unit;
  }

 private:
  std::string_view text_;
  const Piece* piece_;
  std::size_t item_;
  std::size_t at_;
};

// "u" and four hex digits read on from `reader`: their value and the end of their spelling.
std::optional<Unit> read_u_escape(UnitReader& reader) {
  const auto u = reader.next();
  if (!u || u->code != U'u') return std::nullopt;
  char32_t value = 0;
  std::size_t end = u->end;
  for (int i = 0; i < 4; ++i) {
    const auto digit = reader.next();
    if (!digit) return std::nullopt;
    const int v = hex_value(digit->code);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(v);
    end = digit->end;
  }
  return Unit{0, end, value};
}

// The escape a lone backslash at `slash` begins, its letters read from item `item` on; a broken one spells nothing.
Unit read_escape(std::string_view text, const Piece& piece, std::size_t item, const Unit& slash) {
  const std::size_t from = item < piece.items.size() ? piece.items[item].begin : slash.end;
  UnitReader reader(text, piece, item, std::max(from, slash.end));
  UnitReader letters = reader;
  const auto letter = letters.next();
  if (!letter) return Unit{slash.begin, slash.end, kNothing};
  if (const auto code = short_escaped(letter->code)) return Unit{slash.begin, letter->end, *code};
  auto first = read_u_escape(reader);
  if (!first) return Unit{slash.begin, slash.end, kNothing};
  Unit unit{slash.begin, first->end, first->code};
  if (first->code >= 0xD800 && first->code < 0xDC00) {
    const auto second_slash = reader.next();
    if (second_slash && second_slash->code == U'\\') {
      if (const auto second = read_u_escape(reader); second && second->code >= 0xDC00 && second->code < 0xE000) {
        unit.code = 0x10000 + ((first->code - 0xD800) << 10) + (second->code - 0xDC00);
        unit.end = second->end;
      }
    }
  }
  return unit;
}

// The piece as the next depth of quoting reads it: backslashes pair up, a lone one reads the escape after it.
Piece read_deeper(std::string_view text, const Piece& piece) {
  Piece out;
  out.limit = piece.limit;
  out.items.reserve(piece.items.size() + 1);
  const auto& items = piece.items;
  std::size_t eaten = 0;  // bytes an escape's letters took
  for (std::size_t i = 0; i < items.size();) {
    const Item& item = items[i];
    if (item.end <= eaten) {
      ++i;
      continue;
    }
    if (!item.backslash()) {
      if (item.kind == Kind::raw) {
        out.items.push_back(raw_item(std::max(item.begin, eaten), item.end));
      } else {
        out.items.push_back(item);
        out.items.back().changed = false;
      }
      ++i;
      continue;
    }
    std::optional<Unit> pending;
    for (; i < items.size() && items[i].backslash(); ++i) {
      const Item& run = items[i];
      std::size_t at = run.begin;
      std::size_t left = run.count();
      const std::size_t width = run.kind == Kind::run ? run.width : run.end - run.begin;
      if (pending) {
        out.items.push_back(Item{Kind::unit, true, U'\\', pending->begin, at + width, 0});
        pending.reset();
        at += width;
        --left;
      }
      if (left >= 2) {
        const std::size_t pairs = left / 2;
        out.items.push_back(pairs == 1 ? Item{Kind::unit, true, U'\\', at, at + 2 * width, 0}
                                       : Item{Kind::run, true, U'\\', at, at + pairs * 2 * width, 2 * width});
        at += pairs * 2 * width;
        left -= pairs * 2;
      }
      if (left == 1) pending = Unit{at, at + width, U'\\'};
    }
    if (pending) {
      const Unit escape = read_escape(text, piece, i, *pending);
      out.items.push_back(unit_item(escape, true));
      eaten = escape.end;
    }
  }
  if (eaten > piece.limit) out.limit = eaten;
  return out;
}

// Characters an item stands for, at most `cap`; a raw stretch is counted by the bytes that start a character, which
// is never more than it reads as.
std::size_t units_in(std::string_view text, const Item& item, std::size_t cap) {
  if (item.kind != Kind::raw) return std::min(item.count(), cap);
  if (item.end - item.begin >= 4 * cap) return cap;
  if (all_ascii(text, item.begin, item.end)) return std::min(item.end - item.begin, cap);
  std::size_t n = 0;
  for (std::size_t at = item.begin; at < item.end; ++at) n += continuation(text, at) ? 0 : 1;
  return std::min(n, cap);
}

struct Match {
  std::size_t begin;
  std::size_t end;
  std::size_t secret;  // index in the list
  unsigned depth;
};

// Every key spelt in `window`, a run of characters read at `depth`.
// A key's spelling that overlaps the one before it joins it: what is masked is the stretch they cover together.
void add_match(std::vector<Match>& matches, const Match& match) {
  if (!matches.empty()) {
    Match& last = matches.back();
    if (last.secret == match.secret && last.depth == match.depth && last.begin <= match.begin &&
        match.begin < last.end) {
      last.end = std::max(last.end, match.end);
      return;
    }
  }
  matches.push_back(match);
}

// Every key spelt in `window`, a run of characters read at `depth`, overlapping spellings too.
void find_keys(const std::vector<Unit>& window, unsigned depth, const SecretList& list, std::vector<Match>& matches) {
  for (std::size_t s = 0; s < list.secrets.size(); ++s) {
    const Secret& secret = list.secrets[s];
    const auto& key = secret.codes;
    for (std::size_t i = 0, k = 0; i < window.size(); ++i) {
      if (k == 0) {
        // Nothing matched yet: on to the next first character.
        while (i < window.size() && window[i].code != key[0]) ++i;
        if (i == window.size()) break;
      }
      while (k > 0 && window[i].code != key[k]) k = secret.fallback[k - 1];
      if (window[i].code == key[k]) ++k;
      if (k < key.size()) continue;
      k = secret.fallback[k - 1];
      add_match(matches, Match{window[i + 1 - key.size()].begin, window[i].end, s, depth});
    }
  }
}

// Every spelling of each key in the text as it stands, overlapping ones too (a key that ends as it begins, echoed
// twice, is one stretch); a stretch where the key repeats by its period is taken a period at a time.
void match_plain(std::string_view text, const SecretList& list, std::vector<Match>& matches) {
  for (std::size_t s = 0; s < list.secrets.size(); ++s) {
    const std::string_view key = list.secrets[s].value;
    const std::size_t period = list.secrets[s].period;
    const std::string_view repeat = key.substr(key.size() - period);
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      std::size_t end = at + key.size();
      // Only a shift shorter than the key overlaps; one the key's length apart is a spelling of its own.
      while (period < key.size() && text.substr(end, period) == repeat) end += period;
      add_match(matches, Match{at, end, s, 0});
      at = end - key.size();
    }
  }
}

constexpr std::size_t kWindowChunk = 4096;

// Finds the keys in the windows of a depth's reading around the characters it changed that a key may hold: a key
// read there and not at the depth above holds such a character.
void match_changed(std::string_view text, const Piece& piece, unsigned depth, const SecretList& list,
                   std::vector<Match>& matches, std::vector<Unit>& window) {
  const auto& items = piece.items;
  const std::size_t reach = list.longest;  // characters either side of a changed one
  const auto relevant = [&](const Item& item) {
    return item.changed && (item.backslash() ? list.any_backslash : list.holds(item.code));
  };
  std::size_t done = 0;  // changed items before this are in a window already read
  for (std::size_t first = 0; first < items.size(); ++first) {
    if (first < done || !relevant(items[first])) continue;
    // Back `reach` characters from the first changed item.
    std::size_t item = first;
    std::size_t at = items[first].begin;
    for (std::size_t need = reach; need > 0 && item > 0;) {
      const Item& before = items[item - 1];
      const std::size_t n = units_in(text, before, need);
      if (before.kind == Kind::raw) {
        // Counted short of `need`, the whole stretch is taken.
        at = n < need ? before.begin : raw_back(text, before.end, before.begin, n);
      } else {
        at = before.kind == Kind::run ? before.end - n * before.width : before.begin;
      }
      --item;
      need -= n;
      if (need > 0 || at == before.begin) continue;
      break;
    }
    // Forward until `reach` characters pass with no changed one; a long run reads as its two ends.
    window.clear();
    UnitReader reader(text, piece, item, at);
    std::size_t quiet = 0;
    std::size_t index = item;
    bool reached = false;  // the back context may hold more than `reach` characters
    while (!reached || quiet <= reach) {
      const std::size_t before = window.size();
      const auto unit = reader.next();
      if (!unit) break;
      while (index < items.size() && items[index].end <= unit->begin) ++index;
      const bool inside = index < items.size() && items[index].begin <= unit->begin;
      if (inside && items[index].kind == Kind::run && !list.any_backslash) {
        // No key holds a backslash: the run reads as one character no key holds.
        window.push_back(Unit{unit->begin, items[index].end, kNothing});
        reader = UnitReader(text, piece, index + 1, index + 1 < items.size() ? items[index + 1].begin : items[index].end);
      } else if (inside && items[index].kind == Kind::run &&
                 (items[index].end - unit->begin) / items[index].width > 2 * reach + 2) {
        const Item& run = items[index];
        window.push_back(*unit);
        for (std::size_t k = 1; k < reach; ++k) window.push_back(*reader.next());
        const std::size_t tail = run.end - reach * run.width;
        window.push_back(Unit{window.back().end, tail, kNothing});
        reader = UnitReader(text, piece, index, tail);
      } else {
        window.push_back(*unit);
        if (inside && items[index].kind == Kind::raw && unit->end < items[index].end) {
          // The ASCII characters after it in the stretch, straight from the text, as many as the loop would take.
          const std::size_t end = items[index].end;
          std::size_t room = kWindowChunk > window.size() ? kWindowChunk - window.size() : 0;
          if (reached) room = std::min(room, reach - std::min(reach, quiet));
          std::size_t byte = unit->end;
          for (; room > 0 && byte < end && static_cast<unsigned char>(text[byte]) < 0x80; ++byte, --room) {
            window.push_back(Unit{byte, byte + 1, static_cast<unsigned char>(text[byte])});
          }
          if (byte != unit->end) {
            reader = byte < end ? UnitReader(text, piece, index, byte)
                                : UnitReader(text, piece, index + 1, index + 1 < items.size() ? items[index + 1].begin : end);
          }
        }
      }
      // Changed items in the back context had their own window.
      const bool changed_here = inside && index >= first && relevant(items[index]);
      quiet = changed_here ? 0 : quiet + (window.size() - before);
      if (changed_here) {
        done = index + 1;
        reached = true;
      }
      if (window.size() >= kWindowChunk) {
        // A long window is read in parts, each after the last key's length of the one before.
        find_keys(window, depth, list, matches);
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(reach));
      }
    }
    find_keys(window, depth, list, matches);
  }
}

// Whether `match_changed` may find a key in `piece`, told cheaply. It looks only around the characters the depth
// changed that a key holds; a spelling it finds without such a character is one a depth above found already, over the
// same bytes. So where no key was found over the piece's bytes, a key read there holds a changed character. With ASCII
// keys the piece is written out a byte a character (one no key holds as 0x80, a long run cut to the longest key), and
// each key is tried only where the changed characters it holds could stand in it.
bool may_find_key(std::string_view text, const Piece& piece, const SecretList& list,
                  const std::vector<Match>& matches, std::string& spelt,
                  std::vector<std::pair<std::size_t, bool>>& changed) {
  const auto& items = piece.items;
  const auto relevant = [&](const Item& item) {
    return item.changed && (item.backslash() ? list.any_backslash : list.holds(item.code));
  };
  if (std::none_of(items.begin(), items.end(), relevant)) return false;
  if (!list.others.empty()) return true;
  const std::size_t begin = items.front().begin;
  const std::size_t end = std::max(piece.limit, items.back().end);
  constexpr std::size_t kFewMatches = 64;
  if (matches.size() > kFewMatches) return true;
  for (const Match& match : matches) {
    if (match.begin < end && begin < match.end) return true;
  }
  spelt.clear();
  changed.clear();
  for (const Item& item : items) {
    if (relevant(item)) changed.emplace_back(spelt.size(), item.kind == Kind::run);
    switch (item.kind) {
      case Kind::raw: spelt.append(text, item.begin, item.end - item.begin); break;
      case Kind::unit: spelt += item.code < 128 ? static_cast<char>(item.code) : '\x80'; break;
      case Kind::run: spelt.append(std::min(item.count(), list.longest), '\\'); break;
    }
  }
  if (items.back().end < piece.limit) spelt.append(text, items.back().end, piece.limit - items.back().end);
  const std::string_view bytes(spelt);
  for (const auto& [at, run] : changed) {
    const auto code = static_cast<unsigned char>(bytes[at]);
    if (run) {
      // A run stands for several characters: the keys holding a backslash are looked for all around it.
      std::size_t last = at;
      while (last + 1 < bytes.size() && bytes[last + 1] == '\\') ++last;
      std::size_t tried = list.secrets.size();
      for (const auto& [s, place] : list.places['\\']) {
        if (s == tried) continue;
        tried = s;
        const std::string_view key = list.secrets[s].value;
        const std::size_t from = at + 1 >= key.size() ? at + 1 - key.size() : 0;
        if (bytes.substr(from, last + key.size() - from).find(key) != std::string_view::npos) return true;
      }
      continue;
    }
    for (const auto& [s, place] : list.places[code]) {
      const std::string_view key = list.secrets[s].value;
      if (at >= place && bytes.substr(at - place, key.size()) == key) return true;
    }
  }
  return false;
}

// The parts of a depth's reading the next depth can differ in: around each backslash, as far as a key and an
// escape's letters reach either side. Far stretches are cut out, so a deeper depth reads only near its backslashes.
std::vector<Piece> near_backslashes(std::string_view text, const Piece& piece, std::size_t reach) {
  const auto& items = piece.items;
  const std::size_t n = items.size();
  constexpr std::size_t kFar = static_cast<std::size_t>(-1);
  std::vector<std::size_t> left(n, kFar);  // characters back to the nearest backslash before, capped at reach
  std::vector<std::size_t> right(n, kFar);
  for (std::size_t i = 0, d = kFar; i < n; ++i) {
    if (items[i].backslash()) {
      d = 0;
      continue;
    }
    left[i] = d;
    if (d != kFar) d = std::min(reach, d + units_in(text, items[i], reach));
    if (d >= reach) d = kFar;
  }
  for (std::size_t i = n, d = kFar; i-- > 0;) {
    if (items[i].backslash()) {
      d = 0;
      continue;
    }
    right[i] = d;
    if (d != kFar) d = std::min(reach, d + units_in(text, items[i], reach));
    if (d >= reach) d = kFar;
  }
  std::vector<Piece> pieces;
  bool open = false;
  const auto close = [&](std::size_t limit) {
    if (open) pieces.back().limit = limit;
    open = false;
  };
  const auto keep = [&](const Item& item) {
    if (!open) pieces.emplace_back();
    open = true;
    pieces.back().items.push_back(item);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Item& item = items[i];
    if (item.backslash()) {
      keep(item);
      continue;
    }
    const bool near_left = left[i] != kFar && left[i] < reach;
    const bool near_right = right[i] != kFar && right[i] < reach;
    if (item.kind != Kind::raw) {
      if (near_left || near_right) {
        keep(item);
      } else {
        close(item.begin);
      }
      continue;
    }
    const std::size_t front = near_left ? raw_forward(text, item.begin, item.end, reach - left[i]) : item.begin;
    const std::size_t back = near_right ? raw_back(text, item.end, item.begin, reach - right[i]) : item.end;
    if (front >= back) {
      keep(item);
      continue;
    }
    // The text between reads as itself, so a piece may read on into it.
    if (front > item.begin) keep(raw_item(item.begin, front));
    close(i + 1 < n ? item.end : piece.limit);
    if (back < item.end) keep(raw_item(back, item.end));
  }
  close(piece.limit);
  return pieces;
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

std::vector<char32_t> key_codes(std::string_view key) {
  std::vector<char32_t> codes;
  for (std::size_t at = 0; at < key.size();) {
    const Unit unit = raw_unit(key, at);
    codes.push_back(unit.code);
    at = unit.end;
  }
  return codes;
}

std::vector<std::size_t> kmp_fallback(const std::vector<char32_t>& key) {
  std::vector<std::size_t> fallback(key.size(), 0);
  for (std::size_t i = 1, k = 0; i < key.size(); ++i) {
    while (k > 0 && key[i] != key[k]) k = fallback[k - 1];
    if (key[i] == key[k]) ++k;
    fallback[i] = k;
  }
  return fallback;
}

// The end of the run of backslashes at `at`, eight bytes at a time.
std::size_t run_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kSlashes = 0x5C5C5C5C5C5C5C5CULL;
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (word != kSlashes) break;
    at += 8;
  }
  while (at < text.size() && text[at] == '\\') ++at;
  return at;
}

// The escape a lone backslash right before `at` begins, read straight from the text: its character and where its
// spelling ends. A broken one stands for nothing a key holds and takes no letters; one whose hex digits run into
// another backslash is not told (what that spells one level down may give the rest).
struct Escape {
  bool known;
  char32_t code;
  std::size_t end;
};

[[gnu::always_inline]] inline Escape escape_at(std::string_view text, std::size_t at) {
  const Escape broken{true, kNothing, at};
  if (at >= text.size()) return broken;
  const auto letter = static_cast<unsigned char>(text[at]);
  if (letter < 128 && kShortEscapes[letter] != 0) return Escape{true, kShortEscapes[letter], at + 1};
  if (letter != 'u') return broken;
  char32_t value = 0;
  for (std::size_t digit = at + 1; digit < at + 5; ++digit) {
    if (digit >= text.size()) return broken;
    if (text[digit] == '\\') return Escape{false, 0, 0};
    const int v = hex_value(static_cast<unsigned char>(text[digit]));
    if (v < 0) return broken;
    value = value * 16 + static_cast<char32_t>(v);
  }
  return Escape{true, value, at + 5};
}

// A run of backslashes in the text: [begin, end).
struct Run {
  std::size_t begin;
  std::size_t end;
};

// What a run reads as at one depth, told from the run and the letters after it alone, where that can be told.
struct RunReading {
  bool known = false;
  char32_t code = 0;
  std::size_t count = 0;        // backslashes may be many, an escape's character is one
  std::size_t end = 0;          // where its spelling ends: the text after reads as itself at this depth
  bool differs_deeper = false;  // the next depth reads it otherwise
};

// A run of 2^b times an odd number of backslashes reads at depths up to b as backslashes. With the odd number 1, its
// one backslash at depth b begins an escape with the letters after it, read at depth b + 1 and below as that one
// character; a broken escape there stands for nothing a key holds. Hex digits the next run may spell, an odd number
// above one, and a backslash the escape gives, read on deeper, are not told here.
RunReading read_run(std::string_view text, const Run& run, unsigned depth) {
  const std::size_t length = run.end - run.begin;
  const auto low = static_cast<unsigned>(std::countr_zero(length));
  if (depth <= low) return RunReading{true, U'\\', length >> depth, run.end, true};
  if ((length & (length - 1)) != 0) return RunReading{};
  const Escape escape = escape_at(text, run.end);
  if (!escape.known) return RunReading{};
  const char32_t value = escape.code;
  if (value == U'\\') return depth == low + 1 ? RunReading{true, U'\\', 1, escape.end, true} : RunReading{};
  // A half of a pair reads as a character no ASCII key holds, alone or joined with the other half.
  return RunReading{true, value, 1, escape.end, false};
}

// Whether the run of backslashes [begin, end), with the text after it read as itself, gives at some depth a character
// a key holds or a backslash before something other than itself: most runs in a text (a quote or a line break
// escaped, a long run before plain words) give neither, and are read no further than this.
bool run_may_spell(std::string_view text, std::size_t begin, std::size_t end, std::size_t next_run,
                   const SecretList& list) {
  if (list.any_backslash && end - begin >= 2) return true;
  const std::size_t length = end - begin;
  if ((length & (length - 1)) == 0 && end < text.size()) {
    // Pairs down to one backslash, which reads its letters from the text after the run: the common case of an
    // escaped quote or line break, read straight from the text. Cut short by the next run, the two are read together;
    // a high half may be joined by a low one after it, spelt with another backslash.
    if (const auto code = short_escaped(static_cast<unsigned char>(text[end]))) return list.holds(*code);
    if (text[end] != 'u') return false;  // broken: nothing a key holds
    const Escape escape = escape_at(text, end);
    return !escape.known || escape.code == U'\\' || list.holds(escape.code) ||
           (escape.code >= 0xD800 && escape.code < 0xDC00);
  }
  // The characters after the pairs at the current depth: escapes read at the depths above, then the text up to the
  // next run. Each odd depth's lone backslash reads its letters from the front.
  constexpr std::size_t kAhead = 64;
  const std::size_t limit = std::min({text.size(), end + kAhead, next_run});
  const bool cut = limit < text.size();  // the letters may run on into the next run
  std::array<Unit, 64> read;  // escapes already read, the nearest last: at most one a depth
  std::size_t reads = 0;
  std::size_t raw = end;  // the text on from here reads as itself
  const auto unit_at = [&](std::size_t i) -> std::optional<Unit> {
    if (i < reads) return read[reads - 1 - i];
    std::size_t at = raw;
    for (std::size_t k = reads; at < limit; ++k) {
      const Unit unit = raw_unit(text, at);
      if (k == i) return unit;
      at = unit.end;
    }
    return std::nullopt;
  };
  const auto take = [&](std::size_t count, const Unit& escape) {
    reads -= std::min(count, reads);
    raw = std::max(raw, escape.end);
    read[reads++] = escape;
  };
  for (std::size_t run = end - begin; run > 0; run /= 2) {
    if (run % 2 == 0) continue;
    const auto letter = unit_at(0);
    if (!letter) {
      if (cut) return true;
      take(0, Unit{end - 1, end, kNothing});
      continue;
    }
    if (const auto code = short_escaped(letter->code)) {
      if (*code == U'\\' || list.holds(*code)) return true;
      take(1, Unit{end - 1, letter->end, *code});
      continue;
    }
    char32_t value = 0;
    std::size_t taken = 0;
    if (letter->code == U'u') {
      for (taken = 1; taken <= 4; ++taken) {
        const auto digit = unit_at(taken);
        if (!digit) {
          if (cut) return true;
          break;
        }
        const int v = hex_value(digit->code);
        if (v < 0) break;
        value = value * 16 + static_cast<char32_t>(v);
      }
    }
    if (taken != 5) {
      take(0, Unit{end - 1, end, kNothing});
      continue;
    }
    // A high half may be joined by a low one after it, spelt with another backslash: read the runs together.
    if (value == U'\\' || list.holds(value) || (value >= 0xD800 && value < 0xDC00)) return true;
    take(5, Unit{end - 1, unit_at(4)->end, value});
  }
  return false;
}

// How one side of a key compares with the text beside a run: differs, agrees, or reads too intricately to tell.
enum class Side : std::uint8_t { differs, agrees, untold };

// A walk along one side of a run at one depth: its verdict, whether a run it read reads otherwise at the next
// depth, and the first run it passed on the way on (with the key's place there).
struct Walk {
  Side side = Side::agrees;
  bool deeper = false;
  std::size_t passed = std::string_view::npos;
  std::size_t passed_offset = 0;  // the key's place there, counted from the place checked
};

// The key's characters after `place` against the text on from `to`, the next run at `next_run`, read at `depth`.
Walk walk_on(std::string_view text, std::size_t next_run, std::size_t to, std::string_view key, std::size_t place,
             unsigned depth) {
  Walk walk;
  for (std::size_t q = place + 1, r = to, at_run = next_run; q < key.size();) {
    if (r == at_run) {
      const Run passing{r, run_end(text, r)};
      const std::size_t after = passing.end < text.size() ? text.find('\\', passing.end) : std::string_view::npos;
      const RunReading got = read_run(text, passing, depth);
      if (!got.known) {
        walk.side = Side::untold;
        return walk;
      }
      walk.deeper = walk.deeper || got.differs_deeper;
      if (walk.passed == std::string_view::npos) {
        walk.passed = r;
        walk.passed_offset = q - place;
      }
      for (std::size_t k = 0; k < got.count && q < key.size(); ++k, ++q) {
        if (static_cast<unsigned char>(key[q]) != got.code) {
          walk.side = Side::differs;
          return walk;
        }
      }
      r = got.end;
      at_run = after;
      continue;
    }
    const std::size_t n = std::min(std::min(at_run, text.size()) - r, key.size() - q);
    if (r >= text.size() || std::memcmp(text.data() + r, key.data() + q, n) != 0) {
      walk.side = Side::differs;
      return walk;
    }
    q += n;
    r += n;
  }
  return walk;
}

// The text before the last of `runs` as one depth reads it, nearest character first, read as far as the keys
// checked there ask and shared by them all. With ASCII keys only: any other character is written as 0x80.
class ReadingBack {
 public:
  void start(std::string_view text, std::span<const Run> runs, unsigned depth, std::size_t cap) {
    text_ = text;
    runs_ = runs;
    run_ = runs.size() - 1;
    at_ = runs.back().begin;
    depth_ = depth;
    cap_ = cap;
    read_ = false;
    untold_ = edge_ = false;
    first_deeper_ = std::string::npos;
    chars_.clear();
  }
  // How the key's characters before `place` (`want`, nearest first) compare with the text there.
  Walk compare(std::string_view want) {
    read(want.size());
    Walk walk;
    const std::size_t n = std::min(chars_.size(), want.size());
    walk.deeper = first_deeper_ < n;
    if (std::memcmp(chars_.data(), want.data(), n) != 0) {
      walk.side = Side::differs;
      // Only what was compared up to the difference counts for the next depth.
      std::size_t k = 0;
      while (chars_[k] == want[k]) ++k;
      walk.deeper = first_deeper_ <= k;
    } else if (n < want.size()) {
      walk.side = untold_ ? Side::untold : Side::differs;
      walk.deeper = walk.deeper || untold_;
    }
    return walk;
  }

 private:
  void read(std::size_t count) {
    const auto& runs = runs_;
    while (chars_.size() < count && !untold_ && !edge_) {
      std::size_t plain_from = 0;  // the text from here up to at_ reads as itself
      if (run_ > 0) {
        if (!read_) {
          reading_ = read_run(text_, runs[run_ - 1], depth_);
          read_ = true;
        }
        if (!reading_.known) {
          untold_ = true;
          break;
        }
        plain_from = reading_.end;
      }
      if (at_ > plain_from) {
        const std::size_t n = std::min(at_ - plain_from, count - chars_.size());
        for (std::size_t k = 0; k < n; ++k) chars_ += text_[at_ - 1 - k];
        at_ -= n;
        continue;
      }
      if (run_ == 0) {
        edge_ = true;
        break;
      }
      if (reading_.differs_deeper) first_deeper_ = std::min(first_deeper_, chars_.size());
      const char c = reading_.code < 128 ? static_cast<char>(reading_.code) : '\x80';
      chars_.append(std::min(reading_.count, cap_), c);
      at_ = runs[run_ - 1].begin;
      --run_;
      read_ = false;
    }
  }

  std::string_view text_;
  std::span<const Run> runs_;
  std::size_t run_ = 0;
  std::size_t at_ = 0;
  unsigned depth_ = 0;
  std::size_t cap_ = 0;
  bool read_ = false;
  RunReading reading_;
  bool untold_ = false;
  bool edge_ = false;
  std::size_t first_deeper_ = std::string::npos;
  std::string chars_;
};

// Where a key's failed check at one depth passed a run first on its way on, so the check at that run with the same
// alignment is known to fail; whether a run it read reads otherwise deeper.
struct PassedRun {
  std::size_t begin = std::string_view::npos;
  std::size_t place = 0;
  unsigned depth = 0;
  bool deeper = false;
};

// A walk done at the run and depth of `stamp`.
struct Slot {
  std::uint64_t stamp = 0;
  Walk walk;
};

// Scratch of `escape_may_spell`, kept across the runs of a text: per key, the run its last failed check passed;
// per place of the character checked, the walks done at this run (keys that go on, or began, alike share them).
struct EscapeCheck {
  std::vector<PassedRun> passed;
  std::uint64_t stamp = 0;  // one a run and depth checked: a slot stamped otherwise is not walked yet
  std::vector<Slot> on;
  std::vector<Slot> back;
  ReadingBack reading_back;
};

// Whether the last of `runs`, one whose character a key holds by `run_may_spell`, may spell a key at some depth with
// the characters around it: with ASCII keys and a run that reads as one character at each depth, each key holding
// that character is compared with the text either side, read at that depth through the runs that read simply
// there, depth by depth while a run read reads otherwise deeper. Escapes of quotes and slashes all through a text
// are read no further than this.
bool escape_may_spell(std::string_view text, std::span<const Run> runs, std::size_t next_run,
                      const SecretList& list, EscapeCheck& check) {
  const Run& run = runs.back();
  const std::size_t length = run.end - run.begin;
  if (!list.others.empty() || (length & (length - 1)) != 0 || run.end >= text.size() ||
      (list.any_backslash && length > 2)) {
    return true;
  }
  check.passed.resize(list.secrets.size());
  const auto low = static_cast<unsigned>(std::countr_zero(length));
  const std::size_t limit = std::min(next_run, text.size());
  constexpr unsigned kDeepest = 64;
  for (unsigned depth = list.any_backslash ? std::max(1u, low) : low + 1; depth < kDeepest; ++depth) {
    const RunReading got = read_run(text, run, depth);
    if (!got.known || got.count != 1) return true;
    // The text before it reads as itself back to where the run before ends its spelling at this depth.
    std::size_t plain_from = runs.size() > 1 ? runs[runs.size() - 2].end + 5 : 0;  // past any letters
    if (runs.size() > 1 && run.begin <= plain_from) {
      const RunReading before = read_run(text, runs[runs.size() - 2], depth);
      plain_from = before.known ? before.end : run.begin;
    }
    bool deeper = got.differs_deeper;
    const bool held = got.code == U'\\' ? list.any_backslash : got.code < 128 && list.holds(got.code);
    if (held) {
      const auto& places = list.places[got.code];
      const auto& alike = list.alike[got.code];
      ++check.stamp;
      check.reading_back.start(text, runs, depth, list.longest);
      if (check.on.size() < places.size()) {
        check.on.resize(places.size());
        check.back.resize(places.size());
      }
      const auto walked = [&](Slot& slot, auto&& walk) -> const Walk& {
        if (slot.stamp != check.stamp) {
          slot.walk = walk();
          slot.stamp = check.stamp;
        }
        return slot.walk;
      };
      // Whether the key at places[i] may be spelt here.
      const auto may_spell_at = [&](std::size_t i) {
        const auto [s, place] = places[i];
        // A key that goes on as one already found to differ here differs too.
        const Slot& on_slot = check.on[alike[i].first];
        if (on_slot.stamp == check.stamp && on_slot.walk.side == Side::differs) return false;
        const std::string_view key = list.secrets[s].value;
        PassedRun& seen = check.passed[s];
        if (seen.begin == run.begin && seen.place == place && seen.depth == depth) {
          deeper = deeper || seen.deeper;
          return false;
        }
        const Walk& on =
            walked(check.on[alike[i].first], [&] { return walk_on(text, next_run, got.end, key, place, depth); });
        bool walk_deeper = on.deeper;
        if (on.side == Side::untold) return true;
        if (on.side == Side::agrees) {
          const Walk& back = walked(check.back[alike[i].second], [&] {
            return check.reading_back.compare(std::string_view(list.secrets[s].reversed).substr(key.size() - place));
          });
          walk_deeper = walk_deeper || back.deeper;
          if (back.side != Side::differs) return true;
        }
        deeper = deeper || walk_deeper;
        if (on.passed != std::string_view::npos) {
          seen = PassedRun{on.passed, place + on.passed_offset, depth, walk_deeper || got.differs_deeper};
        }
        return false;
      };
      // The characters right beside it first, where they read as themselves: most places fail there, and the
      // places are found by them.
      const bool at_start = run.begin == 0;
      const bool at_end = got.end >= text.size();
      if ((at_start || run.begin > plain_from) && (at_end || got.end < limit)) {
        // Beside a character each side that reads as itself, or the text's edge.
        const auto side = [](bool edge, char c) {
          return edge || static_cast<unsigned char>(c) >= 128 ? kNoNeighbour : static_cast<unsigned char>(c);
        };
        const unsigned before = side(at_start, at_start ? 0 : text[run.begin - 1]);
        const unsigned after = side(at_end, at_end ? 0 : text[got.end]);
        const auto& keys = list.neighbours[got.code];
        for (const unsigned b : {before, kNoNeighbour}) {
          for (const unsigned a : {after, kNoNeighbour}) {
            const auto [first, last] = std::equal_range(keys.begin(), keys.end(), (b << 8) | a);
            for (auto it = first; it != last; ++it) {
              if (may_spell_at(static_cast<std::size_t>(it - keys.begin()))) return true;
            }
            if (a == kNoNeighbour) break;
          }
          if (b == kNoNeighbour) break;
        }
      } else {
        for (std::size_t i = 0; i < places.size(); ++i) {
          const auto [s, place] = places[i];
          const std::string_view key = list.secrets[s].value;
          if (place > 0 && run.begin > plain_from && key[place - 1] != text[run.begin - 1]) continue;
          if (place + 1 < key.size() && got.end < limit && key[place + 1] != text[got.end]) continue;
          if (may_spell_at(i)) return true;
        }
      }
    }
    if (!deeper) return false;
  }
  return true;
}

// Runs of backslashes no further apart than a key can pass, up to a stretch of text it cannot: a key spelt through
// one of them, at any depth, lies within them and that stretch's first `reach` bytes.
struct Chain {
  std::size_t end;     // the end of its last run
  std::size_t anchor;  // a key's end may lie after each of its runs that begins before this
};

// The characters keys end with, looked for after runs of backslashes. A key spelt through a run ends at a character
// a later run (or that one) gives, or at one the text between runs holds as itself, and passes whole every stretch
// between: a run with none of the keys' last characters after it, before a stretch no key passes, is part of no
// key. A text of escaped quotes and slashes is passed so at a few instructions for each 16 bytes. With ASCII keys
// none of which ends with a backslash, and few last characters; else every run may be part of a key.
class KeyEnds {
 public:
  KeyEnds(std::string_view text, const SecretList& list)
      : text_(text),
        usable_(list.others.empty() && list.ends.size() <= kFew && list.ends.find('\\') == std::string::npos),
        reach_(list.longest + 8),
        ends_(list.ends),
        letters_(list.end_letters) {
    if (!usable_) return;
    for (const char end : ends_) ending_.set(static_cast<unsigned char>(end));
  }

  // From the run at `at` on, where its chain ends and how far into it a key's end may lie; without a usable list,
  // the whole text and everywhere. Calls come in the order of the text, each past the chain before.
  Chain chain_from(std::size_t at) {
    if (!usable_) return Chain{text_.size(), std::string_view::npos};
    const std::size_t size = text_.size();
    std::size_t last = at;  // the last backslash of the chain so far
    std::size_t anchor = 0;
    bool after_slash = true;  // the byte before the block is a backslash
    for (std::size_t p = at + 1; p < size;) {
      const std::size_t n = std::min<std::size_t>(16, size - p);
      const auto [slashes, letters] = masks(p, n);
      if (slashes == 0xFFFF) {
        // Inside a long run: on to its end eight bytes a step.
        p = run_end(text_, p + 16);
        last = p - 1;
        after_slash = true;
        continue;
      }
      std::uint32_t escapes = ((slashes << 1) | (after_slash ? 1u : 0u)) & letters;
      // The chain ends where the text goes on `reach` bytes without a backslash: then only the letter right after
      // its last run is its own.
      const std::size_t first = slashes == 0 ? p + n : p + static_cast<std::size_t>(std::countr_zero(slashes));
      if (first - last - 1 >= reach_) {
        if ((escapes & 1u) != 0 && run_may_give(p)) anchor = p;
        break;
      }
      for (; escapes != 0; escapes &= escapes - 1) {
        const std::size_t letter = p + static_cast<std::size_t>(std::countr_zero(escapes));
        if (run_may_give(letter)) anchor = letter;
      }
      if (slashes != 0) last = p + 31 - static_cast<std::size_t>(std::countl_zero(slashes));
      after_slash = ((slashes >> (n - 1)) & 1u) != 0;
      p += n;
    }
    // A last character the text holds as itself, in the chain or in the stretch after it.
    const std::size_t limit = std::min(size, last + 1 + reach_);
    for (std::size_t k = 0; k < ends_.size(); ++k) {
      // Searched first when needed (a run's first byte is never one: none ends with a backslash).
      if (next_[k] <= at) next_[k] = text_.find(ends_[k], at);
      if (next_[k] >= limit) continue;
      // The last of them counts: searched back to the first, so each byte is read once however many there are.
      anchor = std::max(anchor, next_[k] + text_.substr(next_[k], limit - next_[k]).rfind(ends_[k]));
      next_[k] = limit < size ? text_.find(ends_[k], limit) : std::string_view::npos;
    }
    return Chain{last + 1, anchor};
  }

 private:
  static constexpr std::size_t kFew = 8;

  // Of the `n` (at most 16) bytes at `p`: which are backslashes, and which letters may begin an escape that gives
  // a last character.
  std::pair<std::uint32_t, std::uint32_t> masks(std::size_t p, std::size_t n) const {
    const char* at = text_.data() + p;
#if defined(__SSE2__)
    if (n == 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i letters = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('u'));
      for (std::size_t k = 1; k < letters_.size(); ++k) {
        letters = _mm_or_si128(letters, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(letters_[k])));
      }
      return {static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))),
              static_cast<std::uint32_t>(_mm_movemask_epi8(letters))};
    }
#endif
    std::uint32_t slashes = 0;
    std::uint32_t letters = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (at[i] == '\\') slashes |= 1u << i;
      if (letters_.find(at[i]) != std::string_view::npos) letters |= 1u << i;
    }
    return {slashes, letters};
  }

  bool ends_with(char32_t code) const { return code < 128 && ending_.test(code); }

  // Whether the run before `letter` may give a last character. A run gives backslashes and, at the depth its last
  // one begins an escape, the escape's character; with more backslashes before it, that character read as an
  // escape's letter once more. An escape that gives a backslash or a "u" may give anything deeper, and so may hex
  // digits a deeper reading gives.
  bool run_may_give(std::size_t letter) const {
    const Escape escape = escape_at(text_, letter);
    if (!escape.known) return true;
    const char32_t value = escape.code;
    if (value == U'\\' || value == U'u' || (value >= 0xD800 && value < 0xE000)) return true;
    if (ends_with(value)) return true;
    return value < 128 && ends_with(kShortEscapes[value]);
  }

  std::string_view text_;
  bool usable_;
  std::size_t reach_;
  std::string_view ends_;
  std::string_view letters_;  // "u" first, then the short escape letters whose character a key ends with
  std::bitset<128> ending_;
  std::array<std::size_t, kFew> next_{};  // per last character, where the text next holds it once searched
};

// The reading of `piece` at depth 1 and every deeper one, each from the one above and only near its backslashes.
void match_piece(std::string_view text, Piece top, const SecretList& list, std::vector<Match>& matches) {
  // Each escape's letters and a key's length either side of each backslash.
  const std::size_t reach = list.longest + 12;
  std::vector<Unit> window;
  std::string spelt;
  std::vector<std::pair<std::size_t, bool>> changed;
  std::vector<Piece> pieces;
  pieces.push_back(std::move(top));
  for (unsigned depth = 1; !pieces.empty(); ++depth) {
    std::vector<Piece> next;
    for (const Piece& piece : pieces) {
      const Piece deeper = read_deeper(text, piece);
      if (may_find_key(text, deeper, list, matches, spelt, changed)) {
        match_changed(text, deeper, depth, list, matches, window);
      }
      for (Piece& part : near_backslashes(text, deeper, reach)) {
        if (std::any_of(part.items.begin(), part.items.end(), [](const Item& item) { return item.backslash(); })) {
          next.push_back(std::move(part));
        }
      }
    }
    pieces = std::move(next);
  }
}

// Every reading of the text past depth 0, around the runs of backslashes that may spell part of a key. The text
// far from them reads the same at every depth as at depth 0.
void match_deeper(std::string_view text, const SecretList& list, std::vector<Match>& matches) {
  const std::size_t margin = 4 * (list.longest + 12) + 16;  // bytes: at least that many characters
  std::size_t from = std::string_view::npos;
  std::size_t to = 0;
  const auto read_region = [&] {
    if (from == std::string_view::npos) return;
    // Begin where no character is cut, and before a run of backslashes the margin falls in or just after: read
    // from inside, the run would pair up otherwise and could take a key's first character for an escape's letter.
    for (int extra = 0; extra < 3 && from > 0 && continuation(text, from); ++extra) --from;
    while (from > 0 && text[from - 1] == '\\') --from;
    // End past the escape a run there begins.
    while (to < text.size() && text[to - 1] == '\\') ++to;
    Piece top;
    top.limit = to;
    for (std::size_t at = from; at < to;) {
      const std::size_t slash = std::min(to, text.find('\\', at));
      if (slash > at) top.items.push_back(raw_item(at, slash));
      if (slash == to) break;
      const std::size_t end = std::min(to, run_end(text, slash));
      top.items.push_back(Item{Kind::run, false, U'\\', slash, end, 1});
      at = end;
    }
    match_piece(text, std::move(top), list, matches);
    from = std::string_view::npos;
  };
  std::vector<Run> runs;
  EscapeCheck check;
  KeyEnds ends(text, list);
  Chain chain{0, 0};  // the chain read last, from a run whose character a key holds on
  for (std::size_t at = text.find('\\'); at != std::string_view::npos;) {
    if (at < chain.end && at >= chain.anchor) {
      // The rest of the chain is part of no key; none passes the stretch after it, so a reading back from a
      // later run never needs the runs before.
      at = chain.end < text.size() ? text.find('\\', chain.end) : std::string_view::npos;
      runs.clear();
      continue;
    }
    const std::size_t end = run_end(text, at);
    const std::size_t next_run = end < text.size() ? text.find('\\', end) : std::string_view::npos;
    runs.push_back(Run{at, end});
    if (run_may_spell(text, at, end, next_run, list)) {
      if (at >= chain.end) chain = ends.chain_from(at);
      if (at < chain.anchor && escape_may_spell(text, runs, next_run, list, check)) {
        const std::size_t begin = at > margin ? at - margin : 0;
        if (from != std::string_view::npos && begin > to) read_region();
        if (from == std::string_view::npos) from = begin;
        to = std::min(text.size(), end + margin);
      }
    }
    at = next_run;
  }
  read_region();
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

namespace {

// The list with `secret` added, or nothing when it is too short or known already.
std::shared_ptr<const SecretList> with_secret(const SecretList& current, std::string_view secret) {
  while (!secret.empty() && ascii_space(secret.front())) secret.remove_prefix(1);
  while (!secret.empty() && ascii_space(secret.back())) secret.remove_suffix(1);
  if (secret.size() < kShortestSecret) return nullptr;
  const auto& known = current.secrets;
  if (std::any_of(known.begin(), known.end(), [&](const Secret& s) { return s.value == secret; })) return nullptr;
  auto next = std::make_shared<SecretList>(current);
  std::vector<char32_t> codes = key_codes(secret);
  std::vector<std::size_t> fallback = kmp_fallback(codes);
  const std::vector<char32_t> bytes(secret.begin(), secret.end());
  const std::size_t period = secret.size() - kmp_fallback(bytes).back();
  next->secrets.push_back(
      Secret{std::string(secret), std::string(secret.rbegin(), secret.rend()), mask_key(secret), std::move(codes),
             std::move(fallback), period});
  // Of overlapping spellings the longest key gives the mask.
  std::stable_sort(next->secrets.begin(), next->secrets.end(),
                   [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
  const Secret& added = *std::find_if(next->secrets.begin(), next->secrets.end(),
                                      [&](const Secret& s) { return s.value == secret; });
  next->longest = std::max(next->longest, added.codes.size());
  if (const char32_t last = added.codes.back(); last < 128 && next->ends.find(static_cast<char>(last)) == std::string::npos) {
    next->ends += static_cast<char>(last);
    next->end_letters = "u";
    for (unsigned letter = 0; letter < 128; ++letter) {
      const char32_t code = kShortEscapes[letter];
      if (code != 0 && next->ends.find(static_cast<char>(code)) != std::string::npos) {
        next->end_letters += static_cast<char>(letter);
      }
    }
  }
  for (const char32_t code : added.codes) {
    if (code == U'\\') next->any_backslash = true;
    if (code < 128) {
      next->ascii.set(code);
    } else if (!std::binary_search(next->others.begin(), next->others.end(), code)) {
      next->others.insert(std::upper_bound(next->others.begin(), next->others.end(), code), code);
    }
  }
  for (auto& places : next->places) places.clear();
  for (std::size_t s = 0; s < next->secrets.size(); ++s) {
    const auto& codes = next->secrets[s].codes;
    for (std::size_t at = 0; at < codes.size(); ++at) {
      if (codes[at] < 128) next->places[codes[at]].emplace_back(s, at);
    }
  }
  for (std::size_t c = 0; c < 128; ++c) {
    auto& places = next->places[c];
    const auto neighbours_of = [&](const std::pair<std::uint32_t, std::uint32_t>& at) {
      const std::string_view value = next->secrets[at.first].value;
      const unsigned before = at.second > 0 ? static_cast<unsigned char>(value[at.second - 1]) : kNoNeighbour;
      const unsigned after =
          at.second + 1 < value.size() ? static_cast<unsigned char>(value[at.second + 1]) : kNoNeighbour;
      return (before << 8) | after;
    };
    std::stable_sort(places.begin(), places.end(),
                     [&](const auto& x, const auto& y) { return neighbours_of(x) < neighbours_of(y); });
    auto& neighbours = next->neighbours[c];
    neighbours.clear();
    for (const auto& at : places) neighbours.push_back(neighbours_of(at));
    auto& alike = next->alike[c];
    alike.clear();
    std::map<std::string_view, std::uint32_t> first_on;
    std::map<std::string_view, std::uint32_t> first_back;
    for (std::size_t i = 0; i < places.size(); ++i) {
      const std::string_view value = next->secrets[places[i].first].value;
      const auto index = static_cast<std::uint32_t>(i);
      alike.emplace_back(first_on.try_emplace(value.substr(places[i].second + 1), index).first->second,
                         first_back.try_emplace(value.substr(0, places[i].second), index).first->second);
    }
  }
  return next;
}

// One pass: every spelling of every key, overlapping ones joined into one stretch written as the mask of the
// longest key among them, at that key's depth. Nothing when no key is spelt.
std::optional<std::string> mask_once(const SecretList& list, const std::string& text) {
  std::vector<Match> matches;
  match_plain(text, list, matches);
  if (text.find('\\') != std::string::npos) match_deeper(text, list, matches);
  if (matches.empty()) return std::nullopt;
  // By begin; at one place the longest key (the list's order), then the shallower reading.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return std::tie(a.begin, a.secret, a.depth) < std::tie(b.begin, b.secret, b.depth);
  });
  std::string masked;
  masked.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < matches.size();) {
    const Match* longest = &matches[i];
    std::size_t end = matches[i].end;
    std::size_t j = i + 1;
    for (; j < matches.size() && matches[j].begin < end; ++j) {
      end = std::max(end, matches[j].end);
      // The longest key; of its spellings the widest (a deeper one, where a shallower reading finds the key
      // inside its escapes), so the mask goes in at the depth whose escapes it replaces.
      const Match& other = matches[j];
      if (other.secret < longest->secret ||
          (other.secret == longest->secret && other.end - other.begin > longest->end - longest->begin))
        longest = &other;
    }
    masked.append(text, at, matches[i].begin - at);
    masked += mask_at_depth(list.secrets[longest->secret].mask, longest->depth);
    at = end;
    i = j;
  }
  masked.append(text, at);
  return masked;
}

// The ends a mask keeps may spell a key with the text beside them: the text is masked again until it holds none.
constexpr int kMaskPasses = 8;

std::string mask_with(const SecretList& list, std::string text) {
  if (list.secrets.empty()) return text;
  for (int pass = 0; pass < kMaskPasses; ++pass) {
    auto once = mask_once(list, text);
    if (!once || *once == text) break;
    text = std::move(*once);
  }
  return text;
}

}  // namespace

SecretMask::SecretMask() : list_(std::make_shared<const SecretList>()) {}

void SecretMask::remember(std::string_view secret) {
  if (auto next = with_secret(*list_, secret)) list_ = std::move(next);
}

std::string SecretMask::mask(std::string text) const { return mask_with(*list_, std::move(text)); }

void remember_secret(std::string_view secret) {
  Secrets& all = secrets();
  std::lock_guard lock(all.writing);
  if (auto next = with_secret(*all.list.load(), secret)) all.list.store(std::move(next));
}

std::string mask_secrets(std::string text) { return mask_with(*secrets().list.load(), std::move(text)); }

}  // namespace corvane::gateway
