#include "client/http1_wire.hpp"

#include <arpa/inet.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::client::http1 {

namespace beast = boost::beast;

namespace {

// The address in the form inet_ntop writes it, so that the Host header is what libcurl would have sent.
bool canonical_ip(std::string_view text, int family) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::array<char, INET6_ADDRSTRLEN> in{};
  text.copy(in.data(), text.size());
  unsigned char raw[sizeof(in6_addr)];
  if (::inet_pton(family, in.data(), raw) != 1) return false;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (::inet_ntop(family, raw, out.data(), out.size()) == nullptr) return false;
  return text == std::string_view(out.data());
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == "." || seg == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// What a request header means to the head: one that takes over framing or the connection (host, content-length,
// transfer-encoding, connection, expect, upgrade, te, keep-alive), Accept, Content-Type, or any other.
enum class RequestHeaderRole : std::uint8_t { other, transport, accept, content_type };

RequestHeaderRole request_header_role(std::string_view name) noexcept {
  using json::ascii_iequals;
  // Told apart by length first: most names match none of these.
  switch (name.size()) {
    case 2:
      if (ascii_iequals(name, "te")) return RequestHeaderRole::transport;
      break;
    case 4:
      if (ascii_iequals(name, "host")) return RequestHeaderRole::transport;
      break;
    case 6:
      if (ascii_iequals(name, "expect")) return RequestHeaderRole::transport;
      if (ascii_iequals(name, "accept")) return RequestHeaderRole::accept;
      break;
    case 7:
      if (ascii_iequals(name, "upgrade")) return RequestHeaderRole::transport;
      break;
    case 10:
      if (ascii_iequals(name, "connection") || ascii_iequals(name, "keep-alive")) return RequestHeaderRole::transport;
      break;
    case 12:
      if (ascii_iequals(name, "content-type")) return RequestHeaderRole::content_type;
      break;
    case 14:
      if (ascii_iequals(name, "content-length")) return RequestHeaderRole::transport;
      break;
    case 17:
      if (ascii_iequals(name, "transfer-encoding")) return RequestHeaderRole::transport;
      break;
    default:
      break;
  }
  return RequestHeaderRole::other;
}

}  // namespace

std::optional<PlainTarget> plain_target(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#' || c == '\\') return std::nullopt;
  }
  const auto auth_end = url.find_first_of("/?");
  const auto authority = url.substr(0, auth_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  PlainTarget t;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto host = authority.substr(1, close - 1);
    if (!canonical_ip(host, AF_INET6)) return std::nullopt;
    t.address = std::string(host);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (!canonical_ip(host, AF_INET)) return std::nullopt;
    t.address = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(port);
  }
  // libcurl leaves the default port out of the Host header.
  const std::string bracketed = authority.front() == '[' ? "[" + t.address + "]" : t.address;
  t.authority = t.port == 80 ? bracketed : bracketed + ":" + std::to_string(t.port);

  auto path = auth_end == std::string_view::npos ? std::string_view() : url.substr(auth_end);
  if (has_dot_segment(path.substr(0, path.find('?')))) return std::nullopt;
  if (path.empty() || path.front() == '?') t.path = "/";
  t.path += path;
  return t;
}

std::optional<std::string> request_head(std::string_view method, const PlainTarget& target,
                                        const gateway::HeaderList& headers, std::size_t body_size,
                                        std::string_view accept_encoding) {
  if (method.empty() || !valid_header_name(method) || method == "CONNECT") return std::nullopt;
  using namespace std::string_view_literals;
  bool has_accept = false;
  bool has_content_type = false;
  const bool post = method == "POST";
  char length_text[24];
  std::size_t length_size = 0;
  if (post || body_size > 0) {
    length_size = std::to_chars(length_text, length_text + sizeof length_text, body_size).ptr - length_text;
  }

  std::size_t size =
      method.size() + 1 + target.path.size() + " HTTP/1.1\r\nHost: "sv.size() + target.authority.size() + 2;
  for (const auto& h : headers) {
    switch (request_header_role(h.name)) {
      case RequestHeaderRole::transport: return std::nullopt;
      case RequestHeaderRole::accept: has_accept = true; break;
      case RequestHeaderRole::content_type: has_content_type = true; break;
      case RequestHeaderRole::other: break;
    }
    size += h.name.size() + 1 + (h.value.empty() ? 0 : 1 + h.value.size()) + 2;
  }
  if (!has_accept) size += "Accept: */*\r\n"sv.size();
  if (!accept_encoding.empty()) size += "accept-encoding: "sv.size() + accept_encoding.size() + 2;
  if (length_size > 0) size += "Content-Length: "sv.size() + length_size + 2;
  const bool add_type = post && !has_content_type;
  if (add_type) size += "Content-Type: application/x-www-form-urlencoded\r\n"sv.size();
  size += 2;

  // Written in place into a text of the exact size: a head is a couple of dozen short pieces.
  std::string out;
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* p = buf;
    auto put = [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    put(method);
    put(" "sv);
    put(target.path);
    put(" HTTP/1.1\r\nHost: "sv);
    put(target.authority);
    put("\r\n"sv);
    if (!has_accept) put("Accept: */*\r\n"sv);
    for (const auto& h : headers) {
      put(h.name);
      put(":"sv);
      if (!h.value.empty()) {
        put(" "sv);
        put(h.value);
      }
      put("\r\n"sv);
    }
    if (!accept_encoding.empty()) {
      put("accept-encoding: "sv);
      put(accept_encoding);
      put("\r\n"sv);
    }
    if (length_size > 0) {
      put("Content-Length: "sv);
      put(std::string_view(length_text, length_size));
      put("\r\n"sv);
    }
    if (add_type) put("Content-Type: application/x-www-form-urlencoded\r\n"sv);
    put("\r\n"sv);
    return static_cast<std::size_t>(p - buf);
  });
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

class ResponseParser::Impl final : public beast::http::basic_parser<false> {
 public:
  Impl(ResponseParser& owner) : owner_(owner) {
    // Heads as large as libcurl takes; bodies of any length (streams can run for a long time).
    header_limit(300 * 1024);
    body_limit(boost::none);
    eager(true);
    if (owner.head_only_) skip(true);
  }

  std::string* body = nullptr;  // where the current feed puts body bytes

  // Between the chunks of a chunked body, where the next bytes are a chunk header.
  bool at_chunk_header() const noexcept { return is_header_done() && chunked() && !is_done() && chunk_left_ == 0; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = beast::http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view, int version, beast::error_code&) override {
    owner_.status_ = static_cast<std::uint16_t>(code);
    owner_.version_ = version;
    owner_.headers_.clear();
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (owner_.head_done_) return;  // trailers
    owner_.headers_.add(name, value);
  }
  void on_header_impl(beast::error_code&) override {
    // An interim head is followed by the real one.
    if (owner_.status_ >= 200 || owner_.status_ < 100) owner_.head_done_ = true;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override { chunk_left_ = size; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    body->append(data.data(), data.size());
    chunk_left_ -= data.size();
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ResponseParser& owner_;
  std::uint64_t chunk_left_ = 0;
};

ResponseParser::ResponseParser(bool head_only) : head_only_(head_only) {}
ResponseParser::~ResponseParser() = default;

void ResponseParser::restart() { impl_ = std::make_unique<Impl>(*this); }

namespace {

// Printable ASCII and tab: what a reason phrase or header value of a usual head is made of.
constexpr auto plain_text_chars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  t['\t'] = true;
  return t;
}();

bool plain_text_char(char c) noexcept { return plain_text_chars[static_cast<unsigned char>(c)]; }

// The first byte at or after `p` that is not plain text. A line ends in its CR, so one is always found before
// `end`, up to which 16 bytes at a time may be loaded.
const char* skip_plain_text(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, control characters and everything at 0x80 and above are below 0x20; DEL is the one other.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)))));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(mask);
    if (*p != '\t') return p;
    ++p;  // a tab is plain text
  }
#endif
  while (plain_text_char(*p)) ++p;
  return p;
}

// A name or value compared with a literal of lower-case letters and '-' but for the case of its letters. Setting
// the 0x20 bit makes a byte equal to such a literal's byte only when it is that letter in either case, or that '-'
// (or CR, which neither a token nor plain text holds), so for these texts it is exactly ascii_iequals.
template <std::size_t N>
bool name_is(std::string_view text, const char (&lower)[N]) noexcept {
  constexpr std::size_t n = N - 1;
  if (text.size() != n) return false;
  if constexpr (n >= 8) {
    // The first and the last eight bytes, overlapping where the literal is shorter than sixteen.
    constexpr std::uint64_t case_bits = 0x2020202020202020ULL;
    std::uint64_t head, head_lit, tail, tail_lit;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&head_lit, lower, 8);
    std::memcpy(&tail, text.data() + n - 8, 8);
    std::memcpy(&tail_lit, lower + n - 8, 8);
    static_assert(n <= 16);
    return (head | case_bits) == head_lit && (tail | case_bits) == tail_lit;
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if ((text[i] | 0x20) != lower[i]) return false;
    return true;
  }
}

}  // namespace

// The usual answer of a local engine, read here in one pass instead of by the general parser: the whole head is in
// `in`, HTTP/1.0 or 1.1, a final status that has a body, one Content-Length of plain digits, Connection absent or
// "close" or "keep-alive", printable ASCII throughout, no folded lines, no Transfer-Encoding, Upgrade or
// Proxy-Connection. The general parser reads all such heads the same way; anything else gives 0 and goes to it.
std::size_t ResponseParser::take_usual(std::string_view in, std::string& body) {
  constexpr std::size_t max_head = 16 * 1024;
  const auto blank = in.substr(0, max_head).find("\r\n\r\n");
  if (blank == std::string_view::npos || blank < 13) return 0;
  // Every scan below stops at the CR of the blank line at the latest.
  const char* p = in.data();
  const char* const in_end = in.data() + in.size();
  const char* const head_end = p + blank + 2;
  if (std::string_view(p, 7) != "HTTP/1." || (p[7] != '0' && p[7] != '1') || p[8] != ' ' || p[12] != ' ') return 0;
  unsigned status = 0;
  for (int i = 9; i < 12; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    status = status * 10 + static_cast<unsigned>(p[i] - '0');
  }
  if (status < 200 || status == 204 || status == 304) return 0;  // no body, whatever the head says
  const int version = p[7] == '1' ? 11 : 10;
  p = skip_plain_text(p + 13, in_end);
  if (p[0] != '\r' || p[1] != '\n') return 0;
  p += 2;

  // Left uninitialized: only the fields found are written and read.
  struct Field {
    const char* name;
    const char* value;
    std::size_t name_size;
    std::size_t value_size;
  };
  std::array<Field, 32> fields;
  std::size_t count = 0;
  std::size_t text = 0;
  std::optional<std::uint64_t> length;
  bool close = false;
  bool keep = false;
  while (p < head_end) {
    if (count == fields.size()) return 0;
    const char* const name_begin = p;
    while (is_token_char(*p)) ++p;
    if (p == name_begin || *p != ':') return 0;
    const std::string_view name(name_begin, static_cast<std::size_t>(p - name_begin));
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const char* const value_begin = p;
    p = skip_plain_text(p, in_end);
    if (p[0] != '\r' || p[1] != '\n') return 0;
    const char* value_end = p;
    while (value_end > value_begin && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view value(value_begin, static_cast<std::size_t>(value_end - value_begin));
    p += 2;
    if (*p == ' ' || *p == '\t') return 0;  // a folded line
    // Only names of these lengths decide anything here.
    switch (name.size()) {
      case 14:
        if (name_is(name, "content-length")) {
          if (length || value.empty() || value.size() > 18) return 0;
          std::uint64_t v = 0;
          for (const char c : value) {
            if (c < '0' || c > '9') return 0;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
          }
          length = v;
        }
        break;
      case 10:
        if (name_is(name, "connection")) {
          if (name_is(value, "close")) {
            close = true;
          } else if (name_is(value, "keep-alive")) {
            keep = true;
          } else {
            return 0;
          }
        }
        break;
      case 17:
        if (json::ascii_iequals(name, "transfer-encoding")) return 0;
        break;
      case 7:
        if (name_is(name, "upgrade")) return 0;
        break;
      case 16:
        if (name_is(name, "proxy-connection")) return 0;
        break;
      default:
        break;
    }
    fields[count++] = {name.data(), value.data(), name.size(), value.size()};
    text += name.size() + value.size();
  }
  if (!length) return 0;

  status_ = static_cast<std::uint16_t>(status);
  version_ = version;
  headers_.clear();
  headers_.reserve(count, text);
  for (std::size_t i = 0; i < count; ++i) {
    headers_.add(std::string_view(fields[i].name, fields[i].name_size),
                 std::string_view(fields[i].value, fields[i].value_size));
  }
  head_done_ = true;
  usual_ = true;
  usual_keep_alive_ = version == 11 ? !close : keep;
  const std::size_t head_size = blank + 4;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*length, in.size() - head_size));
  body.append(in.data() + head_size, n);
  usual_left_ = *length - n;
  return head_size + n;
}

namespace {
constexpr std::size_t kShortestLastChunk = 5;
}  // namespace

std::size_t ResponseParser::feed(std::string_view in, std::string& body, boost::system::error_code& ec) {
  ec.clear();
  if (!in.empty()) started_ = true;
  if (usual_) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(usual_left_, in.size()));
    body.append(in.data(), n);
    usual_left_ -= n;
    return n;
  }
  if (!impl_) {
    if (!head_only_) {
      if (const auto n = take_usual(in, body); n > 0) return n;
    }
    restart();
  }
  std::size_t taken = 0;
  while (taken < in.size()) {
    if (impl_->is_done()) {
      if (head_done_) break;
      restart();  // after an interim response
    }
    // Beast reads a last chunk that opens the body ("0\r\n", no CRLF of an earlier chunk before it) and then gets
    // fewer than five bytes in all as a state it asserts against. Shorter than the shortest last chunk with its
    // blank line ("0\r\n\r\n"), such a tail waits for more bytes; if none come, the body is cut short either way.
    if (impl_->at_chunk_header() && in.size() - taken < kShortestLastChunk) break;
    impl_->body = &body;
    const auto n = impl_->put(boost::asio::const_buffer(in.data() + taken, in.size() - taken), ec);
    impl_->body = nullptr;
    taken += n;
    if (ec == beast::http::error::need_more) {
      ec.clear();
      break;
    }
    if (ec) return taken;
    if (n == 0) break;
  }
  if (!ec && impl_->is_done() && !head_done_) restart();
  return taken;
}

void ResponseParser::end_of_input(boost::system::error_code& ec) {
  ec.clear();
  if (usual_) {
    if (usual_left_ > 0) ec = beast::http::error::partial_message;
    return;
  }
  if (impl_ && impl_->is_done()) return;
  if (!impl_ || !impl_->got_some()) {
    // Nothing of this response came at all (the parser must not be told of an end before any bytes).
    ec = beast::http::error::partial_message;
    return;
  }
  impl_->put_eof(ec);
}

bool ResponseParser::done() const noexcept { return head_done_ && (usual_ ? usual_left_ == 0 : impl_->is_done()); }

bool ResponseParser::keep_alive() const noexcept {
  return done() && (usual_ ? usual_keep_alive_ : impl_->keep_alive());
}

}  // namespace corvane::client::http1
