/*
 * Turns URL text into a normalised Url by running one state machine over the characters, then
 * keeps the serialised text beside the parts. Url::parse trims and filters the input,
 * UrlParser::run fills scheme, authority, path, query and fragment in that order, and serialize
 * builds href_ from them. A state hands a character on to the next state by stepping the position
 * back, so one character may be seen several times. Equality and without_fragment read only href_,
 * so code that changes a part must bring href_ up to date as well, as the fragment methods do in
 * place.
 */
#include "platform/url.hpp"

#include "json/utf8.hpp"
#include "platform/url_host.hpp"

namespace corvane::platform {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets, each a superset of the one before it where the standard builds them that way.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The first test covers control characters, DEL and every byte of a multi-byte UTF-8 sequence, so
// the cases below list printable ASCII only. '%' is in no set, which is why escapes already
// present in the input pass through unchanged and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Input is valid UTF-8, so encoding byte by byte is the UTF-8 percent-encoding of each code point.
void percent_encode(std::string& out, char c, EncodeSet set) {
  // Unsigned, so that bytes from 0x80 up compare as large values and the shift gives a table index
  // from 0 to 15. The byte 0xC3 becomes "%C3".
  const auto b = static_cast<unsigned char>(c);
  if (!in_set(b, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// "file" is special but has no default port. It never reaches the Port state: its host is read by
// FileHost, where a ':' ends up in the host text and makes parse_host fail.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter pair counts only when it is a whole segment, so the text must end there or go on with
// a delimiter: "C|/x" qualifies, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
// The encoded spellings are compared as text because path characters are never decoded: "%2E"
// reaches the buffer as it was typed.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The host parser; nothing on failure. Hosts of special schemes are domains (international ones mapped to their
// ASCII form), IPv4 or IPv6 addresses; other hosts stay opaque and are only percent-encoded.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  // A bracketed host is an IPv6 address under any scheme, so the opaque flag does not matter for
  // it. Other opaque hosts are validated before encoding, and their letter case is kept.
  if (!opaque || (!input.empty() && input.front() == '[')) return platform::parse_special_host(input);
  if (!platform::valid_opaque_host(input)) return std::nullopt;
  std::string out;
  for (char c : input) percent_encode(out, c, EncodeSet::C0Control);
  return out;
}

}  // namespace

// State of a single parse. Url::parse fills `input` and `base`, calls run once and takes `url`
// only if run returned true; after a failure `url` may be half filled.
struct UrlParser {
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  std::string input;
  // Borrowed and may be null. The relative states dereference it without a check, because NoScheme
  // and the scheme comparison let them be entered only with a base.
  const Url* base;
  Url url;

  // Throws std::bad_variant_access on an opaque path, so callers must be in a state where the path
  // is a list. A new Url starts with an empty list, and only an opaque URL replaces it with a
  // string.
  static std::vector<std::string>& segments(Url& u) { return std::get<std::vector<std::string>>(u.path_); }
  static bool opaque(const Url& u) { return std::holds_alternative<std::string>(u.path_); }

  void copy_authority(const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  }

  void shorten_path() {
    auto& path = segments(url);
    if (url.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Returns false as soon as the input is refused. The end of input is handled as one more step
  // with `eof` set, so each state can finish its buffer. `buffer` passes from state to state, and
  // a state that leaves text in it hands that text to its successor.
  bool run(State state) {
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    // Signed: several states step back one before the first character.
    for (std::ptrdiff_t p = 0;; ++p) {
      const bool eof = p >= n;
      const char c = eof ? '\0' : input[static_cast<std::size_t>(p)];
      const auto from = [&](std::ptrdiff_t i) {
        // The position after the last character plus one is asked for at the end of input, where
        // substr would throw, so this gives an empty view instead.
        return i >= n ? std::string_view{} : std::string_view(input).substr(static_cast<std::size_t>(i));
      };
      const auto remaining = [&]() { return from(p + 1); };
      // Taken before the switch, so it describes the scheme as it was on entry to this step. A
      // state that sets the scheme itself must call url.special() again to see the new value.
      const bool special = url.special();
      switch (state) {
        case State::SchemeStart:
          if (!eof && is_alpha(c)) {
            buffer += to_lower(c);
            state = State::Scheme;
          } else {
            // Stepping back makes the loop's increment land on the same character again, now in
            // the new state. This pattern repeats throughout the switch, and at the end of input
            // it also keeps the loop from stopping early.
            state = State::NoScheme;
            --p;
          }
          break;
        case State::Scheme:
          if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer += to_lower(c);
          } else if (!eof && c == ':') {
            url.scheme_ = std::move(buffer);
            // A moved-from string has an unspecified value, so it is cleared before the next state
            // appends to it.
            buffer.clear();
            if (url.scheme_ == "file") {
              state = State::File;
            } else if (url.special() && base != nullptr && base->scheme_ == url.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (url.special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
              state = State::PathOrAuthority;
              // Skips the slash just looked at, so PathOrAuthority sees what follows it: in "a:/b"
              // that is 'b', which starts a path.
              ++p;
            } else {
              url.path_ = std::string{};
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            // What looked like a scheme was not one, as in "a/b", so the scan restarts from the
            // first character; -1 becomes 0 through the loop's increment.
            p = -1;
          }
          break;
        case State::NoScheme:
          // Without a base a reference cannot be resolved, and an opaque base has no segments to
          // resolve against, so it accepts only a reference that starts with '#'. Even an empty
          // reference is refused there.
          if (base == nullptr || (opaque(*base) && (eof || c != '#'))) return false;
          if (opaque(*base)) {
            url.scheme_ = base->scheme_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            url.fragment_ = std::string{};
            state = State::Fragment;
          } else if (base->scheme_ != "file") {
            state = State::Relative;
            --p;
          } else {
            state = State::File;
            --p;
          }
          break;
        case State::SpecialRelativeOrAuthority:
          if (!eof && c == '/' && remaining().starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;
        case State::PathOrAuthority:
          if (!eof && c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::Relative:
          url.scheme_ = base->scheme_;
          // The scheme was copied one line earlier, so `special` would still describe the empty
          // scheme here.
          if (!eof && (c == '/' || (url.special() && c == '\\'))) {
            state = State::RelativeSlash;
          } else {
            // The base is copied whole first and then cut back by what the reference holds. An
            // empty reference keeps path and query, "?q" replaces the query, and "c" against
            // "/a/b?q" drops the query and the last segment, giving "/a/c". The base's fragment is
            // never taken over here.
            copy_authority(*base);
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (!eof && c == '?') {
              url.query_ = std::string{};
              state = State::Query;
            } else if (!eof && c == '#') {
              url.fragment_ = std::string{};
              state = State::Fragment;
            } else if (!eof) {
              url.query_.reset();
              shorten_path();
              state = State::Path;
              --p;
            }
          }
          break;
        case State::RelativeSlash:
          if (special && !eof && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (!eof && c == '/') {
            state = State::Authority;
          } else {
            // The reference begins with a single slash, so only the authority comes from the base
            // and the path starts empty.
            copy_authority(*base);
            state = State::Path;
            --p;
          }
          break;
        case State::SpecialAuthoritySlashes:
          if (!eof && c == '/' && remaining().starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (eof || (c != '/' && c != '\\')) {
            state = State::Authority;
            --p;
          }
          break;
        case State::Authority:
          if (!eof && c == '@') {
            // An earlier '@' turned out to belong to the credentials, so it is put back in encoded
            // form. For "a@b@c" the first '@' stores "a", the second turns the buffer "b" into
            // "%40b", and the user name becomes "a%40b" with host "c".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // Only the first ':' separates name and password. The flag outlives this '@', so
              // text before a later '@' is still added to the password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url.password_ : url.username_, b, EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return false;
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += c;
          }
          break;
        case State::Host:
          // Inside brackets a ':' belongs to the IPv6 address, so the port of "[::1]:8080" starts
          // only after the ']'.
          if (!eof && c == ':' && !inside_brackets) {
            if (buffer.empty()) return false;
            auto host = parse_host(buffer, !special);
            if (!host) return false;
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return false;
            auto host = parse_host(buffer, !special);
            if (!host) return false;
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;
        case State::Port:
          if (!eof && is_digit(c)) {
            buffer += c;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after every digit, so the value never exceeds 65535 * 10 + 9 and cannot
                // overflow, however many digits follow. Leading zeros are harmless: "0080" is 80,
                // which http then drops as its default.
                if (port > 65535) return false;
              }
              const auto dflt = default_port(url.scheme_);
              if (dflt && *dflt == port) {
                url.port_.reset();
              } else {
                url.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return false;
          }
          break;
        case State::File:
          // Needed when this state is entered from NoScheme for a relative reference, where no
          // scheme has been stored yet.
          url.scheme_ = "file";
          url.host_ = std::string{};
          if (!eof && (c == '/' || c == '\\')) {
            state = State::FileSlash;
          } else if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (!eof && c == '?') {
              url.query_ = std::string{};
              state = State::Query;
            } else if (!eof && c == '#') {
              url.fragment_ = std::string{};
              state = State::Fragment;
            } else if (!eof) {
              url.query_.reset();
              // A reference such as "C|/x" names its own drive, so the base path is discarded
              // entirely instead of losing just its last segment. The host of the base stays.
              if (!starts_with_windows_drive_letter(from(p))) {
                shorten_path();
              } else {
                segments(url).clear();
              }
              state = State::Path;
              --p;
            }
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::FileSlash:
          if (!eof && (c == '/' || c == '\\')) {
            state = State::FileHost;
          } else {
            if (base != nullptr && base->scheme_ == "file") {
              url.host_ = base->host_;
              if (!starts_with_windows_drive_letter(from(p)) &&
                  !opaque(*base)) {
                const auto& base_path = std::get<std::vector<std::string>>(base->path_);
                if (!base_path.empty() && is_normalized_windows_drive_letter(base_path[0]))
                  segments(url).push_back(base_path[0]);
              }
            }
            state = State::Path;
            --p;
          }
          break;
        case State::FileHost:
          if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              url.host_ = std::string{};
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return false;
              // For file URLs "localhost" means the same as no host, so both spellings serialise
              // alike.
              if (*host == "localhost") host->clear();
              url.host_ = std::move(*host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += c;
          }
          break;
        case State::PathStart:
          if (special) {
            state = State::Path;
            if (eof || (c != '/' && c != '\\')) --p;
          } else if (!eof && c == '?') {
            url.query_ = std::string{};
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment_ = std::string{};
            state = State::Fragment;
          } else if (!eof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;
        case State::Path:
          if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = !eof && (c == '/' || (special && c == '\\'));
            auto& path = segments(url);
            // A segment is judged once its end is reached. Dot segments at the end of the path
            // leave an empty segment for the trailing slash: "/a/b/.." becomes "/a/", while
            // "/a/../b" becomes "/b". Other empty segments are stored, so "/a//b" keeps both
            // slashes.
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) path.push_back({});
            } else if (is_single_dot(buffer) && !slash) {
              path.push_back({});
            } else if (!is_single_dot(buffer)) {
              // The '|' spelling is rewritten before storing, because shorten_path recognises only
              // the ':' form as a drive to keep.
              if (url.scheme_ == "file" && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              path.push_back(std::move(buffer));
            }
            buffer.clear();
            if (!eof && c == '?') {
              url.query_ = std::string{};
              state = State::Query;
            } else if (!eof && c == '#') {
              url.fragment_ = std::string{};
              state = State::Fragment;
            }
          } else {
            percent_encode(buffer, c, EncodeSet::Path);
          }
          break;
        case State::OpaquePath: {
          auto& path = std::get<std::string>(url.path_);
          if (!eof && c == '?') {
            url.query_ = std::string{};
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment_ = std::string{};
            state = State::Fragment;
          } else if (!eof && c == ' ') {
            // Only a space directly before '?' or '#' is encoded. Otherwise removing the query or
            // fragment would leave a trailing space, which parsing the text again would trim away.
            const auto rest = remaining();
            path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
          } else if (!eof) {
            percent_encode(path, c, EncodeSet::C0Control);
          }
          break;
        }
        case State::Query:
          if (eof || c == '#') {
            // The optional must hold a string here: each transition into Query or Fragment assigns
            // an empty one first, which also makes "x?" differ from "x". Special schemes encode
            // the apostrophe too, as "%27".
            for (char b : buffer) percent_encode(*url.query_, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (!eof) {
              url.fragment_ = std::string{};
              state = State::Fragment;
            }
          } else {
            buffer += c;
          }
          break;
        case State::Fragment:
          if (!eof) percent_encode(*url.fragment_, c, EncodeSet::Fragment);
          break;
      }
      // A state that stepped back has p below n and gets another turn, so parsing ends only when a
      // state accepts the end of input.
      if (p >= n) return true;
    }
  }
};

std::expected<Url, UrlParseError> Url::parse(std::string_view input, const Url* base) {
  if (!json::is_valid_utf8(input)) return std::unexpected(UrlParseError{});
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  UrlParser parser;
  parser.input.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') parser.input += c;
  parser.base = base;
  if (!parser.run(UrlParser::State::SchemeStart)) return std::unexpected(UrlParseError{});
  // run fills only the parts, so the text has to be built before the Url is handed out.
  parser.url.serialize();
  return std::move(parser.url);
}

bool Url::path_is_root() const {
  const auto* segments = std::get_if<std::vector<std::string>>(&path_);
  // A list with one empty segment is written as "/"; an empty list is written as nothing and does
  // not count as the root.
  return segments != nullptr && segments->size() == 1 && segments->front().empty();
}

bool Url::special() const { return is_special_scheme(scheme_); }

// The fragment is the last part of href_, so cutting its length plus one for the '#' is enough.
// The view points into href_ and becomes invalid when the URL is changed or destroyed.
std::string_view Url::without_fragment() const {
  std::string_view href = href_;
  if (fragment_) href.remove_suffix(fragment_->size() + 1);
  return href;
}

void Url::clear_fragment() {
  if (!fragment_) return;
  href_.resize(href_.size() - fragment_->size() - 1);
  fragment_.reset();
}

void Url::set_fragment(std::string_view text) {
  // Removing the old fragment first leaves href_ ending where the new '#' belongs, so no full
  // serialisation is needed. Empty text still sets a fragment, and the URL then ends in '#'.
  clear_fragment();
  std::string fragment;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    percent_encode(fragment, c, EncodeSet::Fragment);
  }
  href_ += '#';
  href_ += fragment;
  fragment_ = std::move(fragment);
}

void Url::serialize() {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  if (const auto* op = std::get_if<std::string>(&path_)) {
    out += *op;
  } else {
    const auto& segments = std::get<std::vector<std::string>>(path_);
    // Without a host, a path starting with an empty segment would print as "//" and be read back
    // as an authority. Segments "" and "b" under scheme "a" therefore give "a:/.//b", and parsing
    // that drops the dot and restores the same segments.
    if (!host_ && segments.size() > 1 && segments[0].empty()) out += "/.";
    for (const auto& segment : segments) {
      out += '/';
      out += segment;
    }
  }
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  href_ = std::move(out);
}

}  // namespace corvane::platform
