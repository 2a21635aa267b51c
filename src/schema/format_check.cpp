/*
 * Decides whether a string fits a named format. check_format picks the checker by exact name, and
 * the checkers are built on one another: date-time splits into date and time, email leans on the
 * host name and IP checks, and a bracketed URI host on the IPv6 check. They work on views, keep no
 * state between calls and report failure only as false. Apart from the regex check, which hands
 * the text to Pattern, they scan bytes as ASCII.
 */
#include "schema/format_check.hpp"

#include "schema/pattern_regex.hpp"

namespace corvane::schema::detail {
namespace {

// Plain range tests do not depend on the locale, and a byte of 0x80 or above fails all three
// whether char is signed or not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `count` ASCII digits at `pos` as a number, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t count) {
  // The length is tested before any access. Callers ask for two or four digits, so the int cannot
  // overflow.
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return -1;
    v = v * 10 + (s[pos + i] - '0');
  }
  return v;
}

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table directly.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// RFC 3339 full-time; a leap second is valid only at 23:59:60 UTC.
bool valid_full_time(std::string_view s) {
  // Nine characters is the shortest form, as in "12:30:00Z". The length test comes first and makes
  // the fixed positions below readable.
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  const int h = digits(s, 0, 2), m = digits(s, 3, 2), sec = digits(s, 6, 2);
  if (h < 0 || m < 0 || sec < 0 || h > 23 || m > 59 || sec > 60) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A point needs at least one digit after it, with no upper limit on how many.
    if (i == start) return false;
  }
  // The offset is mandatory, so "12:30:00.5" ends here.
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    // A numeric offset is exactly six characters, as in "+01:00", and must end the string; the
    // size test also keeps the access to the colon in range.
    if (s.size() - i != 6 || s[i + 3] != ':') return false;
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
    offset_minutes = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (sec == 60) {
    // UTC is local time minus the offset. The remainder is taken twice because % keeps the sign in
    // C++: "00:59:60+01:00" gives 59 - 60 = -1, then 1439, which is 23:59 and so valid.
    const int utc = ((h * 60 + m - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool valid_label(std::string_view label, bool idna_labels) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  // "--" in the third and fourth place is reserved for A-labels ("xn--").
  if (idna_labels && label.size() >= 4 && label[2] == '-' && label[3] == '-') {
    const bool xn = (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N');
    if (!xn || label.size() == 4) return false;
  }
  return true;
}

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or a valid %XX escape.
bool uri_chars(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the string, so "%4" at the end fails. The skip of two plus
      // the loop's own step moves past the whole escape.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_authority(std::string_view a) {
  // The last "@" ends the user information. An earlier one stays in that part, where uri_chars
  // refuses it because only ":" is allowed as an extra.
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    if (!uri_chars(a.substr(0, at), ":")) return false;
    a = a.substr(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  // Colons inside brackets belong to the address, so a port is looked for only after the closing
  // bracket.
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (host.starts_with('v') || host.starts_with('V')) {
      auto dot = host.find('.');
      // The future address form needs at least one hex digit between "v" and the dot, and at least
      // one character after it: "v1.a" passes, "v.a" and "v1." do not.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 >= host.size()) return false;
      for (std::size_t i = 1; i < dot; ++i) {
        if (!is_hex(host[i])) return false;
      }
      if (!uri_chars(host.substr(dot + 1), ":")) return false;
    } else if (!is_valid_ipv6(host)) {
      return false;
    }
  } else {
    // The last colon starts the port. In "a:b:80" the host becomes "a:b", and its remaining colon
    // is then refused because no extra characters are allowed.
    auto colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (!uri_chars(host, "")) return false;
  }
  // The port may be empty or any run of digits; no numeric range applies.
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// RFC 3986 URI-reference; `need_scheme` asks for an absolute URI.
bool valid_uri(std::string_view s, bool need_scheme) {
  // Holds the position just after the scheme's colon, with 0 for no scheme: "mailto:a" gives 7. In
  // "a/b:c" the scan stops at the slash, so no scheme is found.
  std::size_t scheme_end = 0;
  if (!s.empty() && is_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') scheme_end = i + 1;
  }
  if (need_scheme && scheme_end == 0) return false;
  std::string_view rest = s.substr(scheme_end);
  std::string_view fragment, query;
  bool has_fragment = false;
  // The fragment is cut off before the query is sought, because a "?" after "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (has_fragment && !uri_chars(fragment, ":@/?")) return false;
  if (!uri_chars(query, ":@/?")) return false;
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    // The search starts after the two slashes. For "//host/x" it finds position 6, so the
    // authority is the four characters "host" and the path is "/x".
    auto end = rest.find('/', 2);
    if (!valid_authority(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2))) return false;
    path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  } else if (scheme_end == 0) {
    // A relative path may not have a colon in its first segment.
    auto first = path.substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  return uri_chars(path, ":@/");
}

// Dots may only separate non-empty runs: "a.b" passes, while ".a", "a." and "a..b" fail.
bool valid_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!is_alpha(c) && !is_digit(c) && std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) == std::string_view::npos) {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

bool is_valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  // A failed read gives -1, which these lower bounds catch too. The month has to be settled here
  // before days_in_month uses it as an index.
  if (y < 0 || m < 1 || m > 12 || d < 1) return false;
  // "2024-02-29" passes, while "2023-02-29" fails as 29 exceeds 28.
  return d <= days_in_month(y, m);
}

bool is_valid_time(std::string_view s) { return valid_full_time(s); }

bool is_valid_date_time(std::string_view s) {
  // The length test makes position 10 readable. What follows may still be empty, which
  // valid_full_time refuses.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return is_valid_date(s.substr(0, 10)) && valid_full_time(s.substr(11));
}

bool is_valid_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::size_t i = 1;
  // Units in the order they must appear; each element is digits followed by its unit.
  auto read_elements = [&](std::string_view units, bool& any) {
    std::size_t next_unit = 0;
    bool stopped = false;
    while (i < s.size() && s[i] != 'T') {
      const std::size_t start = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i == start || i >= s.size()) return false;
      auto pos = units.find(s[i], next_unit);
      // Each unit may only follow the one before it, without gaps.
      if (pos == std::string_view::npos || stopped || (any && pos != next_unit)) return false;
      next_unit = pos + 1;
      any = true;
      ++i;
      if (next_unit >= units.size()) stopped = true;
    }
    return true;
  };
  // Weeks stand alone and cannot be mixed with other units: "P3W" passes, "P1Y3W" fails at the
  // "Y".
  if (s.back() == 'W') {
    if (s.size() < 3) return false;
    for (std::size_t j = 1; j + 1 < s.size(); ++j) {
      if (!is_digit(s[j])) return false;
    }
    return true;
  }
  bool any_date = false;
  if (!read_elements("YMD", any_date)) return false;
  if (i == s.size()) return any_date;
  ++i;  // 'T'
  // A "T" must be followed by something, so "P1YT" fails.
  if (i == s.size()) return false;
  bool any_time = false;
  if (!read_elements("HMS", any_time)) return false;
  // The reader also stops at a second "T", so the end of the string has to be checked: "PT1HT2M"
  // fails here.
  return i == s.size() && any_time;
}

bool is_valid_email(std::string_view s, bool idna_labels) {
  // The last "@" is the separator, because a quoted local part may contain one itself, as in
  // "\"a@b\"@example.org".
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      // Without the cast, bytes from 0x80 up could be negative and would be refused as control
      // characters.
      const auto c = static_cast<unsigned char>(local[i]);
      if (c == '\\') {
        // A backslash may not escape the closing quote, which would leave the quoted part open.
        if (i + 2 >= local.size()) return false;
        ++i;
      } else if (c == '"' || c < 0x20 || c == 0x7f) {
        return false;
      }
    }
  } else if (!valid_dot_atom(local)) {
    return false;
  }
  if (domain.front() == '[') {
    // This also refuses a lone "[", so the subtraction of 2 below cannot wrap around.
    if (domain.back() != ']') return false;
    auto literal = domain.substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:")) return is_valid_ipv6(literal.substr(5));
    return is_valid_ipv4(literal);
  }
  return is_valid_hostname(domain, idna_labels);
}

bool is_valid_hostname(std::string_view s, bool idna_labels) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels fail here, so a leading, doubled or trailing dot makes the name invalid.
    if (!valid_label(label, idna_labels)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    // A leading zero is refused, so "0" passes and "01" does not.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool is_valid_ipv6(std::string_view s) {
  if (s.size() < 2) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s.front() == ':') {
    return false;
  }
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      // An IPv4 tail stands for the last two groups.
      if (!is_valid_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would make the number of omitted groups ambiguous.
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  // "::" must stand for at least one group, so seven written groups beside it pass and eight do
  // not.
  return compressed ? groups < 8 : groups == 8;
}

bool is_valid_uri(std::string_view s) { return valid_uri(s, true); }
bool is_valid_uri_reference(std::string_view s) { return valid_uri(s, false); }

bool is_valid_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes are required at these four positions and hex digits of either case everywhere else.
    // Version and variant digits are not examined.
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool is_valid_json_pointer(std::string_view s) {
  // The empty pointer is valid and means the whole document.
  if (s.empty()) return true;
  if (s.front() != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A tilde must be followed by 0 or 1: "/a~1b" passes, "/a~2" and a final "~" fail.
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool is_valid_relative_json_pointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // The count of levels is required and has no leading zero: "0#" and "1/a" pass, "01/a" fails.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  // An optional index shift such as "+1" follows the same digit rules, so "0-1/a" passes and
  // "0+/a" fails.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start || (i - start > 1 && s[start] == '0')) return false;
  }
  auto rest = s.substr(i);
  return rest == "#" || is_valid_json_pointer(rest);
}

// What Pattern::compile refuses under the default limits counts as an invalid regex.
bool is_valid_regex(std::string_view s) { return Pattern::compile(s, PatternLimits{}).has_value(); }

bool is_known_format(std::string_view name) {
  // This list and the branches of check_format must change together: a name added only here would
  // be reported as known and yet accept every value.
  static constexpr std::string_view kKnown[] = {"date-time", "date", "time", "duration", "email", "hostname", "ipv4",
                                                "ipv6", "uri", "uri-reference", "uuid", "json-pointer",
                                                "relative-json-pointer", "regex"};
  return std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
}

// The flag matters only to email and hostname; the other checkers do not receive it.
bool check_format(std::string_view name, std::string_view v, bool idna_labels) {
  if (name == "date-time") return is_valid_date_time(v);
  if (name == "date") return is_valid_date(v);
  if (name == "time") return is_valid_time(v);
  if (name == "duration") return is_valid_duration(v);
  if (name == "email") return is_valid_email(v, idna_labels);
  if (name == "hostname") return is_valid_hostname(v, idna_labels);
  if (name == "ipv4") return is_valid_ipv4(v);
  if (name == "ipv6") return is_valid_ipv6(v);
  if (name == "uri") return is_valid_uri(v);
  if (name == "uri-reference") return is_valid_uri_reference(v);
  if (name == "uuid") return is_valid_uuid(v);
  if (name == "json-pointer") return is_valid_json_pointer(v);
  if (name == "relative-json-pointer") return is_valid_relative_json_pointer(v);
  if (name == "regex") return is_valid_regex(v);
  return true;
}

}  // namespace corvane::schema::detail
