#pragma once
// Plain values of the upstream HTTP transport: requests and response headers. Request headers and transport errors
// are shared vocabulary (gateway/).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/http_header.hpp"
#include "json/text.hpp"
#include "gateway/transport_error.hpp"

namespace corvane::client {

// Response headers: names in lower case, every value kept in arrival order. The text of all fields sits in one
// string, so that a head costs two allocations however many fields it has.
class HeaderMap {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  void add(std::string_view name, std::string_view value);
  // Room for `fields` more fields whose names and values take `text` bytes.
  void reserve(std::size_t fields, std::size_t text);
  void clear() noexcept {
    text_.clear();
    spans_.clear();
  }
  // Continues the last value (an obsolete folded header line).
  void append_to_last(std::string_view more);
  // First value of a name (given in lower case).
  std::optional<std::string_view> first(std::string_view name) const noexcept;
  std::vector<std::string_view> all(std::string_view name) const;
  std::size_t size() const noexcept { return spans_.size(); }
  // The i-th field, valid until the map changes.
  Field field(std::size_t i) const noexcept {
    const auto& s = spans_[i];
    const char* const at = text_.data() + s.name_at;
    return {std::string_view(at, s.name_size), std::string_view(at + s.name_size, s.value_size)};
  }
  // Every field, copied.
  std::vector<gateway::HttpHeader> entries() const;
  bool empty() const noexcept { return spans_.empty(); }

 private:
  // A field's name, followed at once by its value, in text_.
  struct Span {
    std::size_t name_at;
    std::size_t name_size;
    std::size_t value_size;
  };
  std::string text_;
  std::vector<Span> spans_;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  gateway::HeaderList headers;
  std::string body;
  // Set by a caller that ran check_request on this very request and changed nothing after: the send does not
  // check it again.
  bool checked = false;
};

// A JSON POST: the headers in the given order, "content-type: application/json" appended only when the list sets
// no content type of its own.
HttpRequest make_json_request(std::string url, gateway::HeaderList headers, std::string json_body);

namespace detail {
inline constexpr auto token_chars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// A character HTTP allows in a token (a header name, a method).
inline bool is_token_char(char c) noexcept { return detail::token_chars[static_cast<unsigned char>(c)]; }

// True for a header name HTTP allows (a non-empty token) / a value without CR, LF or NUL.
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;


}  // namespace corvane::client
