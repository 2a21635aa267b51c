#include "proxy/server/service.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace corvane::proxy::server {
namespace {

// ASCII letters folded to lower case, every other byte unchanged: one lookup per byte of a field name.
constexpr std::array<char, 256> kLowerBytes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();

// The bytes a header value may not hold: CR, LF and NUL.
constexpr std::array<bool, 256> kValueStops = [] {
  std::array<bool, 256> table{};
  table['\r'] = table['\n'] = table['\0'] = true;
  return table;
}();

// RFC 9110 token characters, looked up once per byte of every header name written.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// Word-at-a-time helpers for the byte loops over header texts.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

void store_word(char* p, std::uint64_t word) noexcept { std::memcpy(p, &word, sizeof word); }

// Whether any byte of `word` is zero (exact as a yes or no).
constexpr bool has_zero_byte(std::uint64_t word) noexcept { return ((word - kOnes) & ~word & kHighBits) != 0; }

// kLowerBytes for eight bytes at once: 'A'..'Z' gain 0x20, every other byte (those above 0x7F too) stays.
constexpr std::uint64_t lower_word(std::uint64_t word) noexcept {
  const std::uint64_t low7 = word & ~kHighBits;
  const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');  // top bit set where the byte is 'A' or above
  const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // where it is above 'Z'
  const std::uint64_t upper = from_a & ~past_z & ~word & kHighBits;
  return word | (upper >> 2);
}

class BytesBody final : public RequestBody {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}

  boost::asio::awaitable<BodyFrame> next() override {
    if (finished_) co_return BodyFrame(std::nullopt);
    if (!taken_ && length_ > 0) {
      taken_ = true;
      co_return BodyFrame(std::move(bytes_));
    }
    finished_ = true;
    co_return BodyFrame(std::nullopt);
  }
  std::optional<std::uint64_t> length_hint() const override { return length_; }
  bool finished() const override { return finished_; }
  std::optional<std::string> take_whole() override {
    if (taken_ || finished_) return std::nullopt;
    taken_ = true;
    finished_ = true;
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::uint64_t length_;
  bool taken_ = false;
  bool finished_ = false;
};

}  // namespace

bool valid_header_name(std::string_view name) noexcept {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

bool valid_header_value(std::string_view value) noexcept {
  // Eight bytes per step, then one lookup per byte for the rest (a find_first_of over three bytes searches the
  // set once per byte).
  const char* p = value.data();
  const char* const end = p + value.size();
  for (; end - p >= 8; p += 8) {
    const std::uint64_t word = load_word(p);
    if (has_zero_byte(word) | has_zero_byte(word ^ (kOnes * '\r')) | has_zero_byte(word ^ (kOnes * '\n'))) {
      return false;
    }
  }
  return std::none_of(p, end, [](char c) { return kValueStops[static_cast<unsigned char>(c)]; });
}

void Headers::add(std::string_view name, std::string_view value) {
  // Both texts are constructed from their bytes: assigning into an empty string takes the general replace path,
  // which costs more than the copy itself.
  std::string lowered(name);
  char* p = lowered.data();
  char* const end = p + lowered.size();
  for (; end - p >= 8; p += 8) store_word(p, lower_word(load_word(p)));
  for (; p != end; ++p) *p = kLowerBytes[static_cast<unsigned char>(*p)];
  fields_.emplace_back(std::move(lowered), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  // The usual case, one field of that name: it takes the value and moves to the end, as a removal and an add
  // would leave it, without giving up its strings.
  auto match = fields_.end();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!json::ascii_iequals(it->name, name)) continue;
    if (match != fields_.end()) {
      remove(name);  // several: each goes
      add(name, value);
      return;
    }
    match = it;
  }
  if (match == fields_.end()) {
    add(name, value);
    return;
  }
  match->value.assign(value);
  std::rotate(match, match + 1, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return json::ascii_iequals(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (json::ascii_iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (json::ascii_iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

Response Response::text(std::uint16_t status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.reserve(4);  // the outer layers add a few of their own
  r.headers.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::stream(std::uint16_t status, std::unique_ptr<BodySource> body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

namespace {

constexpr std::string_view kBodyExceedsLimit = "request body exceeds size limit";

}  // namespace

std::optional<std::expected<std::string, ReadBodyError>> read_body_at_hand(RequestBody& body, std::size_t limit) {
  if (const auto declared = body.length_hint(); declared && *declared > limit) {
    return std::unexpected(ReadBodyError{ReadBodyError::Kind::TooLarge, std::string(kBodyExceedsLimit)});
  }
  auto whole = body.take_whole();
  if (!whole) return std::nullopt;
  if (whole->size() > limit) {
    return std::unexpected(ReadBodyError{ReadBodyError::Kind::TooLarge, std::string(kBodyExceedsLimit)});
  }
  return std::move(*whole);
}

boost::asio::awaitable<std::expected<std::string, ReadBodyError>> read_body(RequestBody& body, std::size_t limit) {
  const auto declared = body.length_hint();
  if (declared && *declared > limit) {
    co_return std::unexpected(ReadBodyError{ReadBodyError::Kind::TooLarge, std::string(kBodyExceedsLimit)});
  }
  body.limit_declared(limit);
  std::string out;
  for (;;) {
    auto frame = co_await body.next();
    if (!frame) {
      const BodyError& error = frame.error();
      if (error.too_large) {
        co_return std::unexpected(ReadBodyError{ReadBodyError::Kind::TooLarge, std::string(kBodyExceedsLimit)});
      }
      const auto kind = error.timed_out   ? ReadBodyError::Kind::TimedOut
                        : error.malformed ? ReadBodyError::Kind::Malformed
                                          : ReadBodyError::Kind::Transport;
      co_return std::unexpected(ReadBodyError{kind, error.message});
    }
    if (!*frame) co_return out;
    if ((*frame)->size() > limit - out.size()) {
      co_return std::unexpected(ReadBodyError{ReadBodyError::Kind::TooLarge, std::string(kBodyExceedsLimit)});
    }
    if (out.empty()) {
      // A first frame that holds the whole body (or of a body of unknown length) is taken as it is, not copied.
      if (!declared || (*frame)->size() >= *declared) {
        out = std::move(**frame);
        continue;
      }
      out.reserve(static_cast<std::size_t>(*declared));
    }
    out += **frame;
  }
}

std::shared_ptr<RequestBody> body_from_bytes(std::string bytes) {
  return std::make_shared<BytesBody>(std::move(bytes));
}

Service mark_first_headers(Service inner) {
  // No coroutine of its own: the mark is made when the call is made, which the connection awaits at once.
  return [inner = std::move(inner)](Request&& request) -> boost::asio::awaitable<Response> {
    if (request.connection.first_headers) request.connection.first_headers->mark();
    return inner(std::move(request));
  };
}

}  // namespace corvane::proxy::server
