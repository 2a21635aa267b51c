/*
 * Turns nlohmann::json values, strings and numbers into JSON text appended to a caller's string,
 * and counts the length such text would have. write_value picks a writer by the value's type and
 * recurses through write_array and write_object; write_pretty adds line breaks and hands scalars
 * and empty containers back to it. Strings and names first try append_short_plain, which writes
 * the whole piece or leaves the output untouched, and write_string takes the rest.
 * write_value_strict walks the same way but stops at the first value it refuses. The counting
 * functions repeat the writers' rules, so a change to one side needs the same change in the other.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/utf8.hpp"

namespace corvane::json {
namespace {

using Json = nlohmann::json;

void append_escaped_control(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

void write_value(std::string& out, const Json& v);
bool append_short_plain(std::string& out, char before, std::string_view text, char after);

void write_array(std::string& out, const Json::array_t& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_value(out, item);
  }
  out += ']';
}

void write_object(std::string& out, const Json::object_t& members) {
  out += '{';
  bool first = true;
  for (const auto& [name, member] : members) {
    // The separator, the name and the colon in one append when the name is short and plain.
    if (!append_short_plain(out, first ? '\0' : ',', name, ':')) {
      // A false from append_short_plain means nothing was appended, so the comma is still owed
      // here.
      if (!first) out += ',';
      append_json_string(out, name);
      out += ':';
    }
    first = false;
    write_value(out, member);
  }
  out += '}';
}

void write_binary(std::string& out, const Json::binary_t& bytes) {
  // Never produced by our readers; written as an array of byte values so the text stays JSON.
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    // The explicit std::uint64_t picks the overload; a bare byte would be ambiguous between the
    // signed and unsigned ones. Bytes 01 ff give [1,255].
    append_json_number(out, std::uint64_t{bytes[i]});
  }
  out += ']';
}

// Recursion follows the value's depth, which the bounded reader limits for everything read from outside.
void write_value(std::string& out, const Json& v) {
  // Signed and unsigned integers are kept apart so that numbers above the std::int64_t maximum
  // keep their value. get_ref lends strings and containers without copying them.
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: append_json_bool(out, v.get<bool>()); return;
    case Json::value_t::number_integer: append_json_number(out, v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: append_json_number(out, v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_json_double(out, v.get<double>()); return;
    case Json::value_t::string: append_json_string(out, v.get_ref<const Json::string_t&>()); return;
    case Json::value_t::array: write_array(out, v.get_ref<const Json::array_t&>()); return;
    case Json::value_t::object: write_object(out, v.get_ref<const Json::object_t&>()); return;
    case Json::value_t::binary: write_binary(out, v.get_binary()); return;
  }
}

// `level` is the depth of `v` itself: children go to level + 1 and the closing bracket returns to
// `level`. The caller has already placed the cursor, so nothing precedes the opening bracket. With
// indent 2, {"a":[1]} puts "a" after two spaces, 1 after four and the ] after two.
void write_pretty(std::string& out, const Json& v, std::size_t indent, std::size_t level) {
  auto newline = [&](std::size_t at) {
    out += '\n';
    out.append(indent * at, ' ');
  };
  if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.get_ref<const Json::array_t&>()) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      write_pretty(out, item, indent, level + 1);
    }
    newline(level);
    out += ']';
  } else if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      append_json_string(out, name);
      out += ": ";
      write_pretty(out, member, indent, level + 1);
    }
    newline(level);
    out += '}';
  } else {
    write_value(out, v);
  }
}

}  // namespace

namespace {

// Member names and most values are short and need no escape: such a text is checked in one go on a padded copy
// and written with one append (with the separator before and after it, for a member name). False when the text
// is longer or needs escaping, for the general path.
constexpr std::size_t kShortText = 32;

// '\0' for `before` or `after` means no separator. Nothing reaches `out` until the text has
// passed, so callers can fall back after a false. Non-ASCII text is refused too, even when valid.
bool append_short_plain(std::string& out, char before, std::string_view text, char after) {
  if (text.size() > kShortText) return false;
  // Room for the quotes and the separators around the text; the padding is a plain letter.
  char buf[kShortText + 4];
  // The tests below read 16 or 32 bytes whatever the text's length, so the bytes after it must be
  // set and must not look special. The longest layout, 32 bytes of text with two quotes and two
  // separators, fills the 36 exactly.
  std::memset(buf, 'a', sizeof buf);
  std::size_t n = 0;
  if (before != '\0') buf[n++] = before;
  buf[n++] = '"';
  const std::size_t start = n;
  // An empty string_view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(buf + start, text.data(), text.size());
#if defined(__SSE2__)
  // Up to 16 bytes take one vector test, longer ones two.
  unsigned special = special_bytes_16(buf + start);
  // `start` is at most 2, so this load ends by byte 34 of the 36.
  if (text.size() > 16) special |= special_bytes_16(buf + start + 16);
  if (special != 0) return false;
#else
  if (find_string_special(buf + start, buf + start + kShortText) != buf + start + kShortText) return false;
#endif
  n += text.size();
  buf[n++] = '"';
  if (after != '\0') buf[n++] = after;
  out.append(buf, n);
  return true;
}

// Malformed UTF-8 is written as U+FFFD, or with Strict refused (false, `out` partly written).
template <bool Strict>
bool write_string(std::string& out, std::string_view text) {
  if (append_short_plain(out, '\0', text, '\0')) return true;
  const char* p = text.data();
  const char* end = p + text.size();
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // `run` is the first byte not yet written. Plain bytes and well-formed sequences only move `p`;
  // the stretch is appended in one go when an escape, a malformed byte or the end is reached.
  const char* run = p;
  for (;;) {
    p = find_string_special(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      if constexpr (Strict) return false;
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      // Only one byte is given up before scanning resumes, so a text ending in the cut-off
      // sequence E2 82 gets two U+FFFD. string_text_length counts the same way.
      run = ++p;
      continue;
    }
    out.append(run, p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      append_escaped_control(out, c);
    }
    run = ++p;
  }
  out.append(run, end);
  out += '"';
  return true;
}

// Recursion follows the value's depth, which the bounded reader limits for everything read from outside.
bool write_value_strict(std::string& out, const Json& v) {
  // A refusal at any depth returns straight up without closing the brackets already opened. Floats
  // are refused by type, so 1.0 fails as well.
  switch (v.type()) {
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: append_json_bool(out, v.get<bool>()); return true;
    case Json::value_t::number_integer: append_json_number(out, v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: append_json_number(out, v.get<std::uint64_t>()); return true;
    case Json::value_t::string: return write_string<true>(out, v.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!write_value_strict(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
        // The separator, the name and the colon in one append when the name is short and plain.
        if (!append_short_plain(out, first ? '\0' : ',', name, ':')) {
          if (!first) out += ',';
          if (!write_string<true>(out, name)) return false;
          out += ':';
        }
        first = false;
        if (!write_value_strict(out, member)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { write_string<false>(out, text); }

bool append_json_without_doubles(std::string& out, const Json& v) { return write_value_strict(out, v); }

void append_json_number(std::string& out, std::uint64_t n) {
  char buf[24];
  // The longest result, 18446744073709551615, has 20 characters, so the buffer always suffices and
  // the error code is not consulted.
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_json_number(std::string& out, std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form ("-1.2345e+20"), then laid out by the rule in write.hpp.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  char buf[48];
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int count = 0;
  // Dropping the point leaves the digits as one integer: 123.45 arrives as 1.2345e+02 and gives
  // 12345 with count 5, so exp10 is 2, k is -2 and kk is 3.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exp10 = 0;
  ++p;
  // from_chars accepts a minus sign but no plus, and would leave exp10 at 0 if it met one.
  if (*p == '+') ++p;
  std::from_chars(p, r.ptr, exp10);
  const int k = exp10 - (count - 1);  // value = digits x 10^k
  const int kk = exp10 + 1;           // 10^(kk-1) <= |value| < 10^kk
  if (k >= 0 && kk <= 16) {
    // 100.0 has the digit 1 with k 2, so two zeros are added before ".0". Zero has the digit 0
    // with k 0 and kk 1, and also ends up here.
    o = std::copy(digits, digits + count, o);
    o = std::fill_n(o, k, '0');
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= 16) {
    // k is negative here, so kk is below `count` and at least one digit follows the point: 12345
    // with kk 3 gives 123.45.
    o = std::copy(digits, digits + kk, o);
    *o++ = '.';
    o = std::copy(digits + kk, digits + count, o);
  } else if (kk > -5 && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // 0.00123 has the digits 123 and kk -2, hence two zeros after the point.
    o = std::fill_n(o, -kk, '0');
    o = std::copy(digits, digits + count, o);
  } else {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      o = std::copy(digits + 1, digits + count, o);
    }
    *o++ = 'e';
    // kk - 1 is exp10 again; writing it as an integer drops the plus sign and the leading zeros
    // that `sci` has.
    o = std::to_chars(o, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, o);
}

void append_json(std::string& out, const Json& v) { write_value(out, v); }

std::string to_json_string(const Json& v) {
  std::string out;
  write_value(out, v);
  return out;
}

namespace {

// Bytes append_json_string writes for `s`.
std::size_t string_text_length(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  std::size_t n = s.size() + 2;
  for (;;) {
    p = find_string_special(p, end);
    if (p == end) return n;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(p, end);
      if (len != 0) {
        p += len;
      } else {
        n += 2;  // one byte becomes U+FFFD
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 1; break;
      default: n += 5;
    }
    ++p;
  }
}

}  // namespace

std::size_t json_string_text_length(std::string_view text) { return string_text_length(text); }

std::size_t json_text_length(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return 4;
    case Json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::binary: {
      // Numbers and binary values are really written and then measured, which keeps their layout
      // rules in one place.
      std::string text;
      write_value(text, v);
      return text.size();
    }
    case Json::value_t::string: return string_text_length(v.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      // Two brackets and a comma between neighbours; the empty case is split off because size() -
      // 1 would wrap around.
      std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const auto& item : items) n += json_text_length(item);
      return n;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
      // The 1 is the colon. {"a":1,"b":"x"} counts 3 + (3 + 1 + 1) + (3 + 1 + 3) = 15.
      for (const auto& [name, member] : members) n += string_text_length(name) + 1 + json_text_length(member);
      return n;
    }
  }
  return 0;
}

std::string to_json_pretty(const Json& v, int indent) {
  std::string out;
  // A negative indent counts as 0, which still breaks the lines but adds no spaces.
  write_pretty(out, v, indent > 0 ? static_cast<std::size_t>(indent) : 0, 0);
  return out;
}

std::string& JsonObjectWriter::key(std::string_view name) {
  // Read before first_ is cleared, since only the first member goes without a comma. The text
  // returned ends in a colon, so a value has to be appended before the next key() or finish().
  const char before = first_ ? '\0' : ',';
  first_ = false;
  if (append_short_plain(out_, before, name, ':')) return out_;
  if (before != '\0') out_ += before;
  append_json_string(out_, name);
  out_ += ':';
  return out_;
}

}  // namespace corvane::json
