#include "proxy/server/request_parser.hpp"

#include <algorithm>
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

}  // namespace corvane::proxy::server
