/*
 * Rewrites an ECMA-262 expression in PCRE2 syntax, compiles it and searches subjects with it under
 * resource limits. The translation is a single left-to-right pass that remembers only whether it
 * is inside a character class; where it gives up, compilation yields nothing. A compiled pattern
 * is immutable and shared by its copies, while the match scratch data belongs to the thread, so
 * several threads can search with one pattern at once.
 */
#include "schema/pattern_regex.hpp"

#include <pcre2.h>

namespace corvane::schema::detail {
namespace {

// ECMA-262 \s: Unicode white space and line terminators, not only ASCII.
constexpr std::string_view kEcmaSpace =
    "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly count digits or gives nothing, both when the text is too short and when a
// character is no hex digit. Callers ask for at most six digits, so the 32-bit value cannot
// overflow.
std::optional<std::uint32_t> read_hex(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int h = hex_value(s[pos + i]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

// ECMA-262 accepts the long Unicode property names; PCRE2 wants the short ones.
std::string_view short_property_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Letter", "L"}, {"Lowercase_Letter", "Ll"}, {"Uppercase_Letter", "Lu"}, {"Titlecase_Letter", "Lt"},
      {"Cased_Letter", "L&"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
      {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
      {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"},
      {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
      {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
      {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
      {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
      {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
      {"Unassigned", "Cn"}};
  // At most one prefix is dropped, leaving the bare value: "gc=Letter" becomes "Letter" and then
  // "L", while "Script=Greek" becomes "Greek", which the table lacks and the last line returns as
  // it is.
  for (auto prefix : {"General_Category=", "gc=", "Script=", "sc="}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(std::string_view(prefix).size());
      break;
    }
  }
  for (auto [long_name, short_name] : kNames) {
    if (name == long_name) return short_name;
  }
  return name;
}

// The braces mark where the number ends, so a digit that follows in the pattern is not absorbed;
// 0x1F600 gives \x{1f600}.
void append_code_point(std::string& out, std::uint32_t cp) { out += fmt::format("\\x{{{:x}}}", cp); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One block per thread, reused by each search and freed at thread exit, because pcre2_match writes
// into it. One offset pair is enough, since search reads only the return code.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
  return data.get();
}

}  // namespace

// in_class is needed because the same character calls for different output inside and outside
// brackets. Each branch leaves i on the last byte it consumed, and the loop's increment moves past
// it.
std::optional<std::string> translate_ecma_pattern(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      const char n = s[++i];
      switch (n) {
        case 's':
          if (in_class) {
            out += kEcmaSpace;
          } else {
            out += '[';
            out += kEcmaSpace;
            out += ']';
          }
          break;
        case 'S':
          if (in_class) {
            out += "\\S";
          } else {
            out += "[^";
            out += kEcmaSpace;
            out += ']';
          }
          break;
        case 'u': {
          if (i + 1 < s.size() && s[i + 1] == '{') {
            auto close = s.find('}', i + 2);
            if (close == std::string_view::npos || close == i + 2 || close - i - 2 > 6) return std::nullopt;
            auto v = read_hex(s, i + 2, close - i - 2);
            if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
            append_code_point(out, *v);
            i = close;
            break;
          }
          auto v = read_hex(s, i + 1, 4);
          if (!v) {
            out += 'u';
            break;
          }
          i += 4;
          std::uint32_t cp = *v;
          if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i + 1, 2) == "\\u") {
            auto lo = read_hex(s, i + 3, 4);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // a lone surrogate cannot occur in UTF-8 text
          append_code_point(out, cp);
          break;
        }
        case 'x':
          if (read_hex(s, i + 1, 2)) {
            out += "\\x";
            out += s.substr(i + 1, 2);
            i += 2;
          } else {
            out += 'x';
          }
          break;
        case 'c':
          if (i + 1 < s.size() && ((s[i + 1] >= 'a' && s[i + 1] <= 'z') || (s[i + 1] >= 'A' && s[i + 1] <= 'Z'))) {
            // The letter's code modulo 32 is the control character: J is 74 and j is 106, and both
            // give 10, a line feed.
            append_code_point(out, static_cast<std::uint32_t>(s[i + 1]) % 32);
            ++i;
          } else {
            out += "\\\\c";
          }
          break;
        case 'v':
          out += "\\x{0b}";
          break;
        case '0':
          // A digit after \0 would make it a legacy octal escape, which is refused rather than
          // translated.
          if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return std::nullopt;
          out += "\\x{0}";
          break;
        case 'p':
        case 'P': {
          auto close = s.find('}', i);
          if (i + 1 < s.size() && s[i + 1] == '{' && close != std::string_view::npos) {
            out += '\\';
            out += n;
            out += '{';
            out += short_property_name(s.substr(i + 2, close - i - 2));
            out += '}';
            i = close;
          } else {
            // Without a closed brace pair this is just the letter. The backslash has to go,
            // because PCRE2 would read \pL as a property.
            out += n;
          }
          break;
        }
        case 'd': case 'D': case 'w': case 'W': case 'b': case 'B': case 'f': case 'n': case 'r': case 't':
        case 'k':
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          out += '\\';
          out += n;
          break;
        default:
          if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
            // ECMA identity escape of a letter that PCRE2 would read as a special sequence.
            out += n;
          } else if (static_cast<unsigned char>(n) >= 0x80) {
            out += n;  // identity escape of a non-ASCII character: copy it, its other bytes follow unchanged
          } else {
            out += '\\';
            out += n;
          }
      }
      continue;
    }
    if (!in_class) {
      if (c == '[') {
        // ECMA reads [^] as any character and [] as a class that never matches, whereas PCRE2 by
        // default takes a ] in first place as a literal member and would look further on for the
        // end of the class.
        if (s.substr(i, 3) == "[^]") {
          out += "[\\s\\S]";
          i += 2;
          continue;
        }
        if (s.substr(i, 2) == "[]") {
          out += "(?!)";
          i += 1;
          continue;
        }
        in_class = true;
        out += '[';
        if (i + 1 < s.size() && s[i + 1] == '^') {
          out += '^';
          ++i;
        }
        continue;
      }
      // The ECMA dot stops at four line terminators, PCRE2's own dot only at its configured
      // newline. Inside a class the dot is literal and is copied below.
      if (c == '.') {
        out += "[^\\n\\r\\x{2028}\\x{2029}]";
        continue;
      }
      if (c == '(' && i + 1 < s.size() && s[i + 1] == '?') {
        // ECMA-262 groups: (?: (?= (?! (?<= (?<! and (?<name>; PCRE2's other forms (flags, comments, (?P...)) are not.
        auto rest = s.substr(i + 2);
        const bool ok = rest.starts_with(':') || rest.starts_with('=') || rest.starts_with('!') ||
                        rest.starts_with("<=") || rest.starts_with("<!") ||
                        (rest.starts_with('<') && rest.size() > 1 && rest[1] != '>');
        if (!ok) return std::nullopt;
      }
    } else if (c == ']') {
      in_class = false;
    } else if (c == '[') {
      out += "\\[";  // literal in an ECMA class; PCRE2 could read "[:" as a POSIX class
      continue;
    }
    out += c;
  }
  if (in_class) return std::nullopt;
  return out;
}

// Owns both PCRE2 handles; the null checks let the destructor release an Impl that compile
// abandons halfway.
struct Pattern::Impl {
  std::string source;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;

  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::optional<Pattern> Pattern::compile(std::string_view ecma_source, const PatternLimits& limits) {
  auto translated = translate_ecma_pattern(ecma_source);
  if (!translated) return std::nullopt;
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(ecma_source);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_DOLLAR_ENDONLY keeps $ from matching before a final newline, as in ECMA. PCRE2_UCP is
  // left out, so \d, \w and \b stay ASCII-only.
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                             PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (!impl->code) return std::nullopt;
  // JIT is an optional speed-up: when it is unavailable, the pattern still works through the
  // interpreter.
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  impl->context = pcre2_match_context_create(nullptr);
  if (!impl->context) return std::nullopt;
  pcre2_set_match_limit(impl->context, limits.match_limit);
  pcre2_set_depth_limit(impl->context, limits.depth_limit);
  pcre2_set_heap_limit(impl->context, limits.heap_limit_kib);
  Pattern p;
  p.impl_ = std::move(impl);
  return p;
}

PatternMatch Pattern::search(std::string_view subject) const {
  pcre2_match_data* data = thread_match_data();
  if (!data) return PatternMatch::Error;
  auto run = [&](std::uint32_t options) {
    return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, data,
                       impl_->context);
  };
  int rc = run(0);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);  // the interpreter keeps its frames on the heap
  // Zero is a match too: PCRE2 returns it when the captured groups do not fit the single offset
  // pair.
  if (rc >= 0) return PatternMatch::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return PatternMatch::NoMatch;
  return PatternMatch::Error;
}

const std::string& Pattern::source() const { return impl_->source; }

}  // namespace corvane::schema::detail
