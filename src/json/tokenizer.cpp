/*
 * Walks JSON text with a single cursor that only moves forward over memory the caller owns, so the
 * text must outlive the tokenizer and the views it hands out. peek() classifies the next value by
 * its first byte and remembers the place; each reader confirms that kind, then passes the bytes to
 * the literal, number or string scanner. Arrays and objects are opened first and then stepped
 * through, with depth, path and a first-item flag kept between calls. Skipping uses the same
 * scanners but tracks brackets in a stack of its own. The first failure is stored as an offset and
 * a message, and makes later reads fail.
 */
#include "json/tokenizer.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

#include "json/utf8.hpp"

namespace corvane::json {
namespace {

constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'C' (0x43)
// becomes 'c' (0x63) and gives 12. Anything that is not a hex digit gives -1.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// The rare path of a double that from_chars calls out of range: a huge value is an error, a tiny one is zero
// (or a subnormal). strtod_l decides which, under the C locale whatever the process locale is.
bool parse_out_of_range_double(std::string_view text, double& out) {
  // Made on the first call and kept for the life of the process, so later calls pay nothing for
  // it. If it cannot be created, plain strtod stands in.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod needs a terminating NUL, which a view into the middle of the input does not have.
  const std::string copy(text);
  const double d = c_locale != static_cast<locale_t>(nullptr) ? ::strtod_l(copy.c_str(), nullptr, c_locale)
                                                               : std::strtod(copy.c_str(), nullptr);
  // Overflow comes back as infinity and is refused; underflow comes back as zero or a subnormal,
  // both finite, and is kept.
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

}  // namespace

JsonError Tokenizer::position_of(std::size_t offset, std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start + 1};
}

JsonError Tokenizer::error() const { return position_of(error_offset_, error_message_); }

// Keeps the first error only, since whatever fails afterwards is a consequence of it. The constant
// false lets a caller record the error and leave in one return statement.
[[gnu::cold, gnu::noinline]] bool Tokenizer::fail_at(const char* where, const char* message) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = static_cast<std::size_t>(where - begin_);
    error_message_ = message;
  }
  return false;
}

void Tokenizer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_offset_ = offset();
  error_message_ = std::move(message);
}

inline void Tokenizer::skip_ws() noexcept {
  while (cur_ != end_ && is_ws(*cur_)) ++cur_;
}

// Consumes white space but not the value itself. One byte decides the kind, so "nul" is still
// announced as null and is refused later by expect_literal().
ValueStart Tokenizer::peek() {
  if (failed_) return ValueStart::error;
  skip_ws();
  if (cur_ == end_) {
    fail_at(cur_, "EOF while parsing a value");
    return ValueStart::error;
  }
  ValueStart kind;
  switch (*cur_) {
    case '"': kind = ValueStart::string; break;
    case '{': kind = ValueStart::object; break;
    case '[': kind = ValueStart::array; break;
    case 'n': kind = ValueStart::null; break;
    case 't':
    case 'f': kind = ValueStart::boolean; break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      kind = ValueStart::number;
      break;
    default:
      fail_at(cur_, "expected value");
      return ValueStart::error;
  }
  peeked_at_ = cur_;
  peeked_ = kind;
  return kind;
}

// The cursor moves only when the whole word matches, and the error points at the first byte that
// differs: "trux" fails at its 'x'. What follows the word is not looked at, so "nullx" passes here
// and the 'x' is left for the next step to refuse.
bool Tokenizer::expect_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char* p = cur_ + i;
    if (p == end_) return fail_at(p, "EOF while parsing a value");
    if (*p != word[i]) return fail_at(p, "expected ident");
  }
  cur_ += word.size();
  return true;
}

// The readers below expect peek() to have announced their kind; called otherwise they fail, never misread.
bool Tokenizer::at_value_start(ValueStart kind) {
  if (failed_) return false;
  // The position only moves forward, so a value classified here before is the one still ahead.
  const ValueStart found = cur_ == peeked_at_ ? peeked_ : peek();
  if (found == kind) return true;
  // When peek() itself failed, its more exact error is already recorded; only a valid value of
  // another kind needs one here.
  if (found != ValueStart::error) fail_at(cur_, "expected value");
  return false;
}

bool Tokenizer::read_null() {
  if (!at_value_start(ValueStart::null)) return false;
  return expect_literal("null");
}

bool Tokenizer::read_bool(bool& out) {
  if (!at_value_start(ValueStart::boolean)) return false;
  // Written before the rest of the word is checked, so `out` may have changed even when the call
  // fails.
  out = *cur_ == 't';
  return expect_literal(out ? std::string_view("true") : std::string_view("false"));
}

bool Tokenizer::read_number(Number& out) {
  if (!at_value_start(ValueStart::number)) return false;
  return scan_number(&out);
}

// Checks the number grammar and, when `out` is given, converts it. Integers without fraction or exponent are
// accumulated directly; everything else goes through from_chars, which rounds correctly.
bool Tokenizer::scan_number(Number* out) {
  const char* p = cur_;
  const char* start = p;
  // The first byte can be read without an end check: callers get here only after peek() has seen a
  // '-' or a digit.
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return fail_at(p, "EOF while parsing a value");
  const char* digits = p;
  if (*p == '0') {
    ++p;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the '1'.
    if (p != end_ && is_digit(*p)) return fail_at(p, "invalid number");
  } else if (is_digit(*p)) {
    while (p != end_ && is_digit(*p)) ++p;
  } else {
    return fail_at(p, "invalid number");
  }
  const char* digits_end = p;
  bool integral = true;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_) return fail_at(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    while (p != end_ && is_digit(*p)) ++p;
    integral = false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail_at(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    while (p != end_ && is_digit(*p)) ++p;
    integral = false;
  }
  // The token is grammatical from here on, so the cursor passes it before conversion. A range
  // error below is still reported at `start`, not at the cursor.
  cur_ = p;
  // A number passed over is still one the reader would take: past 19 digits, or with a fraction or exponent, it
  // may be out of range, and is checked as a read checks it.
  Number passed;
  if (out == nullptr) {
    if (integral && digits_end - digits <= 19) return true;
    out = &passed;
  }

  if (integral) {
    const auto count = static_cast<std::size_t>(digits_end - digits);
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (count <= 19) {  // 19 digits always fit 64 bits
      for (const char* d = digits; d != digits_end; ++d) magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');
    } else {
      // Twenty digits may or may not fit: 18446744073709551615 does, one more does not. When it
      // does not, the number falls through to the conversion to double.
      fits = std::from_chars(digits, digits_end, magnitude).ec == std::errc{};
    }
    if (fits) {
      if (!negative) {
        out->kind = Number::Kind::unsigned_integer;
        out->u = magnitude;
        return true;
      }
      if (magnitude == 0) {  // "-0" keeps its sign as a double
        out->kind = Number::Kind::floating;
        out->d = -0.0;
        return true;
      }
      // 2^63 is the magnitude of the lowest int64, so it is still allowed. Subtracting from zero
      // in unsigned arithmetic avoids the signed overflow that negating it would cause.
      // -9223372036854775809 is one too far and becomes a double.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        out->kind = Number::Kind::signed_integer;
        out->i = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
  }
  double d = 0.0;
  // Converts from `start`, sign included. The check that it stopped at `p` makes sure the whole
  // token scanned above went into the value.
  const auto [ptr, ec] = std::from_chars(start, p, d);
  if (ec == std::errc::result_out_of_range) {
    if (!parse_out_of_range_double(std::string_view(start, static_cast<std::size_t>(p - start)), d)) {
      return fail_at(start, "number out of range");
    }
  } else if (ec != std::errc{} || ptr != p) {
    return fail_at(start, "invalid number");
  }
  if (!std::isfinite(d)) return fail_at(start, "invalid JSON number");
  out->kind = Number::Kind::floating;
  out->d = d;
  return true;
}

// `cur_` is on the opening quote. With Decode, `out` receives the text: a view into the input when there are no
// escapes, else the decoded copy in `scratch`.
template <bool Decode>
bool Tokenizer::scan_string(std::string_view* out, std::string* scratch) {
  // Most strings have nothing to decode or check: the first byte that needs care is their closing quote. This
  // path stays small; the rest of the work is out of line.
  const char* start = cur_ + 1;
#if defined(__SSE2__)
  // Member names and short values end within 16 bytes: that one test is made here, in line.
  const char* p;
  // Sixteen bytes are tested at once only when that many remain, so nothing is read past the end.
  // The lowest set bit of the mask is the offset of the first byte needing care; an empty mask
  // moves the search on by 16.
  if (end_ - start >= 16) {
    const unsigned mask = special_bytes_16(start);
    p = mask != 0 ? start + __builtin_ctz(mask) : find_string_special(start + 16, end_);
  } else {
    p = find_string_special(start, end_);
  }
#else
  const char* p = find_string_special(start, end_);
#endif
  // A quote as the first special byte means that no escape, control character or non-ASCII byte
  // came before it, so the view needs no further check. Otherwise the cursor stays on the opening
  // quote, where scan_string_rest() expects it.
  if (p != end_ && *p == '"') [[likely]] {
    if constexpr (Decode) *out = std::string_view(start, static_cast<std::size_t>(p - start));
    cur_ = p + 1;
    return true;
  }
  return scan_string_rest<Decode>(p, out, scratch);
}

// scan_string from `p`, the first byte after the opening quote that needs care.
template <bool Decode>
[[gnu::noinline]] bool Tokenizer::scan_string_rest(const char* p, std::string_view* out, std::string* scratch) {
  const char* run = cur_ + 1;  // start of the bytes not yet copied into scratch
  bool escaped = false;
  // Each step handles the byte at p, then finds the next one that needs care.
  for (;; p = find_string_special(p, end_)) {
    if (p == end_) return fail_at(p, "EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (Decode) {
        // Without an escape, `run` never moved, so the view covers the whole string in the input.
        // Otherwise the tail after the last escape is still to be copied.
        if (!escaped) {
          *out = std::string_view(run, static_cast<std::size_t>(p - run));
        } else {
          scratch->append(run, p);
          *out = *scratch;
        }
      }
      cur_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if constexpr (Decode) {
        // Scratch is cleared at the first escape only. For ab\ncd, the backslash copies "ab", the
        // escape adds a newline and `run` moves to 'c'; the closing quote then adds "cd".
        if (!escaped) {
          scratch->clear();
          escaped = true;
        }
        scratch->append(run, p);
      }
      // Surrogate errors point at this backslash, while a bad escape letter or hex digit is
      // reported at its own byte.
      const char* esc = p;
      if (++p == end_) return fail_at(p, "EOF while parsing a string");
      char simple = 0;
      switch (*p) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return fail_at(p, "invalid escape");
      }
      ++p;
      if (simple != 0) {
        if constexpr (Decode) scratch->push_back(simple);
        run = p;
        continue;
      }
      // Reads four hex digits at `p` into `cp`, most significant first, and steps over them only
      // if all are valid.
      auto hex4 = [&](std::uint32_t& cp) {
        if (end_ - p < 4) return fail_at(end_, "EOF while parsing a string");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(p[i]);
          if (h < 0) return fail_at(p + i, "invalid escape");
          cp = (cp << 4) | static_cast<std::uint32_t>(h);
        }
        p += 4;
        return true;
      };
      std::uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(esc, "lone trailing surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') {
          return fail_at(esc, "lone leading surrogate in hex escape");
        }
        p += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at(esc, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if constexpr (Decode) append_utf8(*scratch, cp);
      run = p;
      continue;
    }
    if (c < 0x20) return fail_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
    // Non-ASCII text tends to come in runs: check the whole run before going back to the vector scan.
    do {
      // These bytes are checked, not copied: they stay between `run` and `p` until the next escape
      // or the closing quote deals with them.
      const std::size_t n = utf8_sequence_length(p, end_);
      if (n == 0) return fail_at(p, "invalid UTF-8 in string");
      p += n;
    } while (p != end_ && static_cast<unsigned char>(*p) >= 0x80);
  }
}

bool Tokenizer::read_string(std::string_view& out, std::string& scratch) {
  if (!at_value_start(ValueStart::string)) return false;
  return scan_string<true>(&out, &scratch);
}

bool Tokenizer::read_string(std::string& out) {
  if (!at_value_start(ValueStart::string)) return false;
  std::string_view view;
  if (!scan_string<true>(&view, &out)) return false;
  // `out` served as the scratch buffer, so after an escape the view already points into it and
  // nothing is left to copy. Otherwise the view lies in the input.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

void Tokenizer::open(bool array) {
  ++depth_;
  if (depth_ > deepest_) deepest_ = depth_;
  ++cur_;
  // One flag serves all levels: the first step inside a container clears it before any nested
  // value is read, so it is false again when an inner container closes and its parent goes on.
  first_ = true;
  if (track_path_) path_.push_back(PathSegment{array, 0, {}});
}

void Tokenizer::close() noexcept {
  --depth_;
  ++cur_;
  // Tracking can be switched on while containers are already open, so `path_` may hold fewer
  // segments than `depth_` counts.
  if (track_path_ && !path_.empty()) path_.pop_back();
}

bool Tokenizer::begin_array() {
  if (!at_value_start(ValueStart::array)) return false;
  // Tested before opening, so exactly `max_nesting_` containers may be open. The message constant
  // views a string literal, so its data() ends in the NUL that fail_at() relies on.
  if (depth_ >= max_nesting_) return fail_at(cur_, kNestingLimitMessage.data());
  open(true);
  return true;
}

bool Tokenizer::begin_object() {
  if (!at_value_start(ValueStart::object)) return false;
  if (depth_ >= max_nesting_) return fail_at(cur_, kNestingLimitMessage.data());
  open(false);
  return true;
}

Step Tokenizer::next_element() {
  if (failed_) return Step::error;
  skip_ws();
  if (cur_ == end_) {
    fail_at(cur_, "EOF while parsing a list");
    return Step::error;
  }
  if (first_) {
    first_ = false;
    if (*cur_ == ']') {
      close();
      return Step::end;
    }
    // Promises an element without checking its first byte; the read that follows does that, so
    // "[,1]" fails there with "expected value".
    return Step::item;
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_ws();
    if (cur_ != end_ && *cur_ == ']') {
      fail_at(cur_, "trailing comma");
      return Step::error;
    }
    // The index moves on the comma, not on the value, so the first element keeps the 0 set by
    // open().
    if (track_path_ && !path_.empty()) ++path_.back().index;
    return Step::item;
  }
  if (*cur_ == ']') {
    close();
    return Step::end;
  }
  fail_at(cur_, "expected `,` or `]`");
  return Step::error;
}

Step Tokenizer::next_member(std::string_view& name, std::string& scratch) {
  if (failed_) return Step::error;
  skip_ws();
  if (cur_ == end_) {
    fail_at(cur_, "EOF while parsing an object");
    return Step::error;
  }
  if (first_) {
    first_ = false;
    if (*cur_ == '}') {
      close();
      return Step::end;
    }
  } else if (*cur_ == ',') {
    ++cur_;
    skip_ws();
    if (cur_ != end_ && *cur_ == '}') {
      fail_at(cur_, "trailing comma");
      return Step::error;
    }
  } else if (*cur_ == '}') {
    close();
    return Step::end;
  } else {
    fail_at(cur_, "expected `,` or `}`");
    return Step::error;
  }
  if (cur_ == end_) {
    fail_at(cur_, "EOF while parsing an object");
    return Step::error;
  }
  if (*cur_ != '"') {
    fail_at(cur_, "key must be a string");
    return Step::error;
  }
  // Scans the name directly, without peek(), because the quote has just been seen.
  if (!scan_string<true>(&name, &scratch)) return Step::error;
  skip_ws();
  if (cur_ == end_) {
    fail_at(cur_, "EOF while parsing an object");
    return Step::error;
  }
  if (*cur_ != ':') {
    fail_at(cur_, "expected `:`");
    return Step::error;
  }
  ++cur_;
  // Copied, since `name` may view a scratch buffer that the caller reuses for the member's value.
  if (track_path_ && !path_.empty()) path_.back().name.assign(name);
  return Step::item;
}

// Alternates between reading a value and closing or continuing the containers around it. In
// [{"a":1}] the stack grows to array, object; after the 1, '}' and ']' each pop one, and the empty
// stack ends the walk. `depth_`, `first_` and `path_` stay untouched, so the caller's own stepping
// resumes as if a scalar had been read.
template <bool Nested>
bool Tokenizer::skip_value_as() {
  if (failed_) return false;
  // One bit per open container (set for an object); a vector, not the call stack, so depth costs heap, not stack.
  std::vector<bool> open_objects;
  for (;;) {
    // A value.
    switch (peek()) {
      case ValueStart::error: return false;
      case ValueStart::null:
        if (!expect_literal("null")) return false;
        break;
      case ValueStart::boolean:
        if (!expect_literal(*cur_ == 't' ? "true" : "false")) return false;
        break;
      case ValueStart::number:
        if (!scan_number(nullptr)) return false;
        break;
      case ValueStart::string:
        if (!scan_string<false>(nullptr, nullptr)) return false;
        break;
      case ValueStart::array:
        // Containers open before the skip and those opened by it count together: with a limit of
        // 127, 126 already open and one opened here, the next is refused.
        if (Nested && depth_ + open_objects.size() >= max_nesting_) return fail_at(cur_, kNestingLimitMessage.data());
        note_skipped_open(open_objects.size());
        ++cur_;
        skip_ws();
        // An empty array ends at once and never enters the stack, though it has been counted
        // towards `deepest_`. Dealing with it here also means that a ']' met later after a comma
        // is always a trailing comma.
        if (cur_ != end_ && *cur_ == ']') {
          ++cur_;
          break;
        }
        open_objects.push_back(false);
        continue;
      case ValueStart::object:
        if (Nested && depth_ + open_objects.size() >= max_nesting_) return fail_at(cur_, kNestingLimitMessage.data());
        note_skipped_open(open_objects.size());
        ++cur_;
        skip_ws();
        if (cur_ != end_ && *cur_ == '}') {
          ++cur_;
          break;
        }
        open_objects.push_back(true);
        goto member_name;
    }
    // After a value: close what ends here, then find the next value.
    for (;;) {
      // With nothing left open, the value that just ended is the one the caller asked to skip.
      if (open_objects.empty()) return true;
      skip_ws();
      if (cur_ == end_) {
        return fail_at(cur_, open_objects.back() ? "EOF while parsing an object" : "EOF while parsing a list");
      }
      const bool in_object = open_objects.back();
      if (*cur_ == (in_object ? '}' : ']')) {
        ++cur_;
        open_objects.pop_back();
        continue;
      }
      if (*cur_ != ',') return fail_at(cur_, in_object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++cur_;
      skip_ws();
      if (cur_ != end_ && *cur_ == (in_object ? '}' : ']')) return fail_at(cur_, "trailing comma");
      // In an object a name and colon must come before the next value; in an array the outer loop
      // goes straight to it.
      if (in_object) goto member_name;
      break;
    }
    continue;
  member_name:
    skip_ws();
    if (cur_ == end_) return fail_at(cur_, "EOF while parsing an object");
    if (*cur_ != '"') return fail_at(cur_, "key must be a string");
    if (!scan_string<false>(nullptr, nullptr)) return false;
    skip_ws();
    if (cur_ == end_) return fail_at(cur_, "EOF while parsing an object");
    if (*cur_ != ':') return fail_at(cur_, "expected `:`");
    // Runs off the end of the loop body, back to the top, where the member's value is read.
    ++cur_;
  }
}

bool Tokenizer::skip_value() { return skip_value_as<false>(); }

bool Tokenizer::skip_value_nested() { return skip_value_as<true>(); }

bool Tokenizer::finish() {
  if (failed_) return false;
  skip_ws();
  if (cur_ != end_) return fail_at(cur_, "trailing characters");
  return true;
}

// An index follows its parent directly and a name takes a dot unless it comes first. Containers
// left open by an error keep their segments, so the path can still be asked for after a failure.
// Names go in as they are, so one that contains a dot looks like two.
std::string Tokenizer::path() const {
  std::string out;
  for (const auto& segment : path_) {
    if (segment.in_array) {
      out += '[';
      out += std::to_string(segment.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += segment.name;
    }
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace corvane::json
