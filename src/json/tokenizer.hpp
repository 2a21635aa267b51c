#pragma once
// A pull tokenizer over JSON text. Readers walk a document in order: peek at the next value, read a scalar, or open
// an array or object and step through its elements or members. The first error sticks: every later call fails
// too, and error() reports it with its line and column.
//
// Strings are validated as UTF-8 and their escapes decoded (surrogate pairs joined, lone surrogates refused).
// Integers keep their kind: unsigned 64-bit, signed 64-bit for negative values, and a double for anything with a
// fraction or exponent, or too large for 64 bits. A double that does not fit (1e400) is an error; one too small
// for a double reads as zero. "-0" is the double -0.0, so its sign survives a round trip.
//
// Nesting: at most `max_nesting` arrays and objects may be open at once; opening one more fails with
// "recursion limit exceeded". skip_value() walks a whole value without recursion and without that limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"

namespace corvane::json {

// Text readers allow 127 open arrays and objects; the 128th fails.
inline constexpr std::size_t kDefaultMaxNesting = 127;
// The error message of that failure.
inline constexpr std::string_view kNestingLimitMessage = "recursion limit exceeded";

// What the next value is, decided by its first byte.
enum class ValueStart : std::uint8_t { null, boolean, number, string, array, object, error };

// Result of stepping through an array or object.
enum class Step : std::uint8_t { item, end, error };

struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double d = 0.0;       // floating (always finite)
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text, std::size_t max_nesting = kDefaultMaxNesting) noexcept
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), max_nesting_(max_nesting) {}

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Skips white space and classifies the next value. End of input and a byte that cannot start a value are
  // errors ("EOF while parsing a value", "expected value").
  [[nodiscard]] ValueStart peek();

  // Each reads the value peek() announced; false on error (also when the next value is of another kind).
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_number(Number& out);
  // The decoded text: a view into the input when the string has no escapes, else into `scratch`. The view is
  // valid until `scratch` changes.
  [[nodiscard]] bool read_string(std::string_view& out, std::string& scratch);
  // The decoded text copied into `out`.
  [[nodiscard]] bool read_string(std::string& out);

  // Open the array or object peek() announced.
  [[nodiscard]] bool begin_array();
  [[nodiscard]] bool begin_object();
  // item: an element follows (read it next); end: the closing bracket was consumed.
  [[nodiscard]] Step next_element();
  // item: `name` holds the decoded member name (valid until `scratch` changes) and the ':' was consumed, so the
  // member value follows; end: the closing brace was consumed. A reader that reads the value with the same
  // `scratch` (or hands it to a nested object's walk) must be done with `name` first: read_members() keeps names
  // apart for its callers.
  [[nodiscard]] Step next_member(std::string_view& name, std::string& scratch);

  // Checks and passes over the next value, however deeply nested, without building anything.
  [[nodiscard]] bool skip_value();
  // The same within the nesting allowance: a value that would open more arrays and objects than it leaves, counting
  // those already open, fails as begin_array() and begin_object() do.
  [[nodiscard]] bool skip_value_nested();

  // Only white space may remain ("trailing characters" otherwise).
  [[nodiscard]] bool finish();

  bool failed() const noexcept { return failed_; }
  // The first error; meaningful once failed() is true.
  JsonError error() const;
  // Raises a reader's own error (a record reader's "missing field", say) at the current position, unless an
  // error is already set.
  void fail(std::string message);

  // Arrays and objects open right now.
  std::size_t depth() const noexcept { return depth_; }
  // The most arrays and objects that have been open at once, those skip_value() passed over included: a reader
  // can tell whether a document it skipped parts of stayed within its nesting limit.
  std::size_t deepest() const noexcept { return deepest_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
  // Line and column of the current position, as errors report them.
  JsonError position_of(std::size_t offset, std::string message) const;

  // Member paths: when on, the tokenizer keeps the names and indexes leading to the value being read, for error
  // answers that name the member at fault (`messages[2].content`; "." for the root).
  void track_path(bool on) noexcept { track_path_ = on; }
  std::string path() const;

 private:
  struct PathSegment {
    bool in_array;
    std::size_t index;
    std::string name;
  };

  void skip_ws() noexcept;
  template <bool Nested>
  bool skip_value_as();
  template <bool Decode>
  bool scan_string(std::string_view* out, std::string* scratch);
  template <bool Decode>
  bool scan_string_rest(const char* p, std::string_view* out, std::string* scratch);
  bool scan_number(Number* out);
  bool expect_literal(std::string_view word);
  bool at_value_start(ValueStart kind);
  void open(bool array);
  void close() noexcept;
  // skip_value() opens one more container while `skipped_open` of its own are open.
  void note_skipped_open(std::size_t skipped_open) noexcept {
    if (depth_ + skipped_open + 1 > deepest_) deepest_ = depth_ + skipped_open + 1;
  }
  bool fail_at(const char* where, const char* message);

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::size_t max_nesting_;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  bool first_ = false;  // just opened: no comma before the first element or member
  bool failed_ = false;
  bool track_path_ = false;
  // Where peek() last classified a value, and as what: the reader that follows need not classify it again.
  const char* peeked_at_ = nullptr;
  ValueStart peeked_ = ValueStart::error;
  std::size_t error_offset_ = 0;
  std::string error_message_;
  std::vector<PathSegment> path_;
};

// Walks the object the tokenizer is at: `member(name)` is called for each member, with the tokenizer at its value,
// and must read or skip that value, answering false to stop. True when the whole object was walked; false when the
// next value is no object, on an error, or when `member` stopped. An escaped name is decoded into storage of this
// walk alone, so `name` stays valid for the whole call of `member`, whatever it reads (nested objects included).
template <class Member>
[[nodiscard]] bool read_members(Tokenizer& tok, Member&& member) {
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  std::string name_scratch;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, name_scratch);
    if (step != Step::item) return step == Step::end;
    if (!member(name)) return false;
  }
}

// The members a reader has met, one bit each: meeting one again answers false (readers that take a member once
// leave a repeated one to a reader where the last one wins).
class MembersSeen {
 public:
  [[nodiscard]] bool first(unsigned bit) noexcept {
    if ((seen_ & (1u << bit)) != 0) return false;
    seen_ |= 1u << bit;
    return true;
  }
  bool has(unsigned bit) const noexcept { return (seen_ & (1u << bit)) != 0; }
  bool has_all(unsigned mask) const noexcept { return (seen_ & mask) == mask; }

 private:
  unsigned seen_ = 0;
};

}  // namespace corvane::json
