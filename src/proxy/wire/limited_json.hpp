#pragma once
// Writing a converted request as the new request body without ever holding more than its size limit: the text is
// built piece by piece and refused at the first piece that would pass the limit.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire {

// A growing text that never allocates past `limit`: capacity starts at max(capacity, 64, expected size) clamped to
// the limit and doubles, clamped, until the write fits.
class LimitedJsonBuffer {
 public:
  explicit LimitedJsonBuffer(std::size_t limit, std::size_t expected_size = 0)
      : expected_size_(expected_size), limit_(limit) {}

  // false, writing nothing, when the bytes would pass the limit or the buffer cannot grow.
  bool write(std::string_view bytes);
  // `text` as a JSON string written straight into the buffer when it fits even escaped at its longest; false,
  // writing nothing, when it might not.
  bool write_string_in_place(std::string_view text);

  std::size_t size() const { return text_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t remaining() const { return limit_ - text_.size(); }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  std::size_t capacity_ = 0;
  std::size_t expected_size_;
  std::size_t limit_;
};

// The compact JSON text of `value`, byte for byte what json::to_json_string writes, or
// "request exceeds size limit" when it is longer than `limit`. `expected_size` is where the
// buffer starts (at most `limit`): a good guess saves regrowing it.
std::expected<std::string, std::string> write_json_within_limit(const nlohmann::json& value, std::size_t limit,
                                                                std::size_t expected_size = 0);

}  // namespace corvane::proxy::wire
