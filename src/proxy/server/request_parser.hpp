#pragma once
// The HTTP/1.1 request parser of a served connection: Beast's parsing and checks of the request line, the fields
// and the body framing, with the fields put straight into the request's own `Headers` (no field container of
// Beast's in between, which costs an allocation per field and a second copy) and the body into the buffer the
// reader hands it, as Beast's buffer body does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "proxy/server/service.hpp"

namespace corvane::proxy::server {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() { headers_.reserve(8); }

  boost::beast::http::verb method() const { return method_; }
  const std::string& method_string() const { return method_string_; }
  // The target as sent.
  const std::string& target() const { return target_; }
  std::string& target() { return target_; }
  int version() const { return version_; }
  // The fields in arrival order, names lower-case.
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Where the body's next bytes go: `size` bytes at `data`. What is left of that room after a put.
  void body_room(char* data, std::size_t size) {
    body_data_ = data;
    body_size_ = size;
  }
  std::size_t body_room_left() const { return body_size_; }

  // Whether `data`, the next bytes to parse, hold a chunk-size line whose number runs past 16 hexadecimal digits
  // (leading zeros included): refused whatever its value, and told before the line's end arrives.
  bool chunk_size_too_long(std::string_view data) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return put_body(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    chunk_left_ = size;
    after_chunk_ = true;
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override {
    const std::size_t n = put_body(body, ec);
    chunk_left_ = remain - n;
    return n;
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  // As Beast's buffer body: what fits the room is copied, and a body that does not fit (or no room) asks for a
  // buffer.
  std::size_t put_body(string_view body, error_code& ec);

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string method_string_;
  std::string target_;
  int version_ = 11;
  Headers headers_;
  char* body_data_ = nullptr;
  std::size_t body_size_ = 0;
  std::uint64_t chunk_left_ = 0;  // bytes of the current chunk still to come
  bool after_chunk_ = false;      // a chunk came: the next size line follows its CRLF
};

}  // namespace corvane::proxy::server
