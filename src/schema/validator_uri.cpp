/*
 * Resolves URI references against a base and handles fragments and percent-escapes, all on plain
 * text. resolve_uri parses both inputs, picks each component from the reference or the base,
 * normalises the path where needed and has compose build a new string. The views in UriParts point
 * into the caller's text and last only as long as it does. No input is rejected: text that fits no
 * other component ends up in the path.
 */
#include "schema/validator_uri.hpp"

#include <optional>

namespace corvane::schema::detail {
namespace {

struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UriParts parse(std::string_view s) {
  UriParts p;
  // The fragment is cut first and the query next, so a ":" or "/" inside them can't be taken for
  // the end of a scheme or the start of an authority.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (std::size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(s[i], i == 0);
    if (ok && s.substr(0, colon).find('/') == std::string_view::npos) {
      p.scheme = s.substr(0, colon);
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = s;
  return p;
}

// Each round consumes the front of `in`. For "/a/b/../c", `out` grows to "/a/b", the "/../" step
// cuts it back to "/a" and leaves "/c", and the result is "/a/c". A ".." with nothing left to
// remove is dropped.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in.front() == '/' ? 1 : 0;
      auto next = in.find('/', start);
      auto seg = in.substr(0, next);
      out.append(seg);
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

std::string merge_paths(const UriParts& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
  auto last = base.path.rfind('/');
  if (last == std::string_view::npos) return std::string(ref_path);
  return std::string(base.path.substr(0, last + 1)) + std::string(ref_path);
}

std::string compose(const std::optional<std::string_view>& scheme, const std::optional<std::string_view>& authority,
                    std::string_view path, const std::optional<std::string_view>& query,
                    const std::optional<std::string_view>& fragment) {
  std::string out;
  if (scheme) {
    out.append(*scheme);
    out.push_back(':');
  }
  if (authority) {
    out.append("//");
    out.append(*authority);
  }
  out.append(path);
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  const UriParts ref = parse(ref_text);
  const UriParts base = parse(base_text);
  if (ref.scheme) {
    std::string path = remove_dot_segments(ref.path);
    return compose(ref.scheme, ref.authority, path, ref.query, ref.fragment);
  }
  if (ref.authority) {
    std::string path = remove_dot_segments(ref.path);
    return compose(base.scheme, ref.authority, path, ref.query, ref.fragment);
  }
  // A reference such as "#x" or "?q" keeps the base path as it stands. The base query survives
  // only when the reference has none, and the base fragment is never carried over.
  if (ref.path.empty()) {
    return compose(base.scheme, base.authority, base.path, ref.query ? ref.query : base.query, ref.fragment);
  }
  std::string path;
  if (ref.path.front() == '/') {
    path = remove_dot_segments(ref.path);
  } else if (!base.authority && !base.path.starts_with('/') && base.scheme) {
    // A base without a hierarchy (a URN): the reference replaces its path.
    path = merge_paths(base, ref.path);
  } else {
    path = remove_dot_segments(merge_paths(base, ref.path));
  }
  return compose(base.scheme, base.authority, path, ref.query, ref.fragment);
}

std::pair<std::string, std::string> split_fragment(std::string_view uri) {
  auto hash = uri.find('#');
  if (hash == std::string_view::npos) return {std::string(uri), {}};
  return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over both digits so that decoded output isn't decoded again: "%2541" becomes
        // "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace corvane::schema::detail
