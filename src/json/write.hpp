#pragma once
// JSON writers. Every JSON text corvane produces goes through these, so numbers and strings look the same
// everywhere:
// - Doubles: the shortest digits that read back to the same double. Plain decimal when the decimal exponent is
//   in [-5, 16), with ".0" on integral values (100.0, 0.00001); otherwise scientific with a bare exponent
//   (1e16, 1.5e300, 1e-7). Negative zero is "-0.0"; NaN and infinities are written as null.
// - Strings: '"' and '\' escaped, \b \f \n \r \t by letter, other control characters as \u00XX (lower-case
//   hex); everything else, non-ASCII included, as UTF-8. A malformed UTF-8 sequence (possible only in a value
//   built in code) is written as U+FFFD so the output is always valid JSON.
// - Object members in the value's own order (nlohmann::json: by name).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::json {

std::string to_json_string(const nlohmann::json& v);  // compact
// Bytes of to_json_string(v), counted without building the text.
std::size_t json_text_length(const nlohmann::json& v);
// Bytes append_json_string writes for `text`, counted the same way.
std::size_t json_string_text_length(std::string_view text);
void append_json(std::string& out, const nlohmann::json& v);
// append_json for a value that holds no double, binary or discarded value and no malformed UTF-8, where this
// writer and nlohmann's dump() agree byte for byte; false otherwise, with `out` partly written.
bool append_json_without_doubles(std::string& out, const nlohmann::json& v);
// Members as "key": value, one per line, `indent` spaces per level; empty [] and {} stay on one line.
std::string to_json_pretty(const nlohmann::json& v, int indent = 2);

// Pieces for record writers that write members in their declared order.
void append_json_string(std::string& out, std::string_view text);  // quoted and escaped
void append_json_double(std::string& out, double d);
void append_json_number(std::string& out, std::uint64_t n);
void append_json_number(std::string& out, std::int64_t n);
inline void append_json_bool(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void append_json_null(std::string& out) { out += "null"; }
// Text that is already JSON, appended unchanged.
inline void append_json_raw(std::string& out, std::string_view json_text) { out += json_text; }

// Fixed pieces of JSON text (member names and punctuation, which need no escaping) and counts, gathered on the
// stack and appended to `out` in one go: a dozen small appends cost more than the digits themselves. flush() hands
// over what is gathered; call it before anything else writes to `out`, and at the end.
class JsonPieces {
 public:
  explicit JsonPieces(std::string& out) : out_(out) {}
  JsonPieces(const JsonPieces&) = delete;
  JsonPieces& operator=(const JsonPieces&) = delete;

  template <std::size_t N>
  JsonPieces& piece(const char (&text)[N]) {
    static_assert(N - 1 <= kSize, "a piece larger than the buffer");
    room(N - 1);
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
    return *this;
  }
  JsonPieces& count(std::uint64_t n) {
    room(kCountDigits);
    at_ = std::to_chars(at_, at_ + kCountDigits, n).ptr;
    return *this;
  }
  void flush() {
    out_.append(buffer_, at_);
    at_ = buffer_;
  }

 private:
  static constexpr std::size_t kSize = 512;
  static constexpr std::size_t kCountDigits = 20;
  void room(std::size_t n) {
    if (static_cast<std::size_t>(buffer_ + kSize - at_) < n) flush();
  }

  std::string& out_;
  char buffer_[kSize];
  char* at_ = buffer_;
};

// Writes one object member by member, placing the commas: `{"a":1,"b":"x"}`.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Writes the member name and ':'; the caller appends the value to the returned text.
  std::string& key(std::string_view name);

  void string(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
  void number(std::string_view name, std::uint64_t value) { append_json_number(key(name), value); }
  void number(std::string_view name, std::int64_t value) { append_json_number(key(name), value); }
  void number(std::string_view name, double value) { append_json_double(key(name), value); }
  void boolean(std::string_view name, bool value) { append_json_bool(key(name), value); }
  void null(std::string_view name) { append_json_null(key(name)); }
  void value(std::string_view name, const nlohmann::json& value) { append_json(key(name), value); }
  void raw(std::string_view name, std::string_view json_text) { append_json_raw(key(name), json_text); }

  // Writes the closing brace.
  void finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace corvane::json
