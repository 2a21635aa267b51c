/*
 * Stores what Beast's parser reports through its callbacks: the request line and fields are copied
 * into the parser's own strings and headers, since the views passed in point into the caller's
 * read buffer. Body bytes go to the room last set with body_room().
 */
#include "proxy/server/request_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace corvane::proxy::server {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb method, string_view method_str, string_view target, int version,
                                    error_code& ec) {
  method_ = method;
  method_string_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  // A request parser never sees a status line; Beast calls this only for responses.
  ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  headers_.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  ec = {};
}

// Returning fewer bytes than offered goes with need_buffer, and the caller must set new room
// before parsing on. With room for 4 and a body piece of 10, 4 are copied, 4 is returned and 6 are
// left to be offered again; a piece that fits exactly is no error.
std::size_t RequestParser::put_body(string_view body, error_code& ec) {
  if (body_data_ == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(body_size_, body.size());
  if (n > 0) std::memcpy(body_data_, body.data(), n);
  body_data_ += n;
  body_size_ -= n;
  if (n == body.size()) {
    ec = {};
  } else {
    ec = http::error::need_buffer;
  }
  return n;
}

bool RequestParser::chunk_size_too_long(std::string_view data) const {
  constexpr std::size_t kMaxChunkSizeDigits = 16;
  // Inside a chunk the next bytes are data, which may look like hexadecimal digits, so only a
  // spent chunk lets the check go on.
  if (!is_header_done() || !chunked() || is_done() || chunk_left_ != 0) return false;
  if (after_chunk_) {
    if (!data.starts_with("\r\n")) return false;  // not there yet, or Beast refuses it
    data.remove_prefix(2);
  }
  const auto digits = std::find_if_not(data.begin(), data.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  return static_cast<std::size_t>(digits - data.begin()) > kMaxChunkSizeDigits;
}

}  // namespace corvane::proxy::server
