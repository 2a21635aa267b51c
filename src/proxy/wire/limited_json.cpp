/*
 * Turns a JSON value into compact text while keeping the result within a byte limit.
 * write_json_within_limit walks the value depth first through LimitedWriter, which hands brackets,
 * commas, names and scalars to a LimitedJsonBuffer. The buffer grows as needed and answers false
 * when a piece does not fit; that false climbs straight back through the recursion, and the
 * partial text is dropped with the writer.
 */
#include "proxy/wire/limited_json.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "json/write.hpp"
#include "proxy/wire/replay_limit.hpp"

namespace corvane::proxy::wire {
namespace {

using nlohmann::json;

// After a false from value() the buffer holds text cut off mid-value, so take() is meaningful only
// once value() has returned true.
class LimitedWriter {
 public:
  LimitedWriter(std::size_t limit, std::size_t expected_size) : buffer_(limit, expected_size) {}

  bool value(const json& v) {
    switch (v.type()) {
      case json::value_t::array: return array(v.get_ref<const json::array_t&>());
      case json::value_t::object: return object(v.get_ref<const json::object_t&>());
      case json::value_t::binary: return binary(v.get_binary());
      case json::value_t::string: return string(v.get_ref<const std::string&>());
      default: break;
    }
    // Scalars are short: the shared writer gives their exact bytes.
    scratch_.clear();
    corvane::json::append_json(scratch_, v);
    return buffer_.write(scratch_);
  }

  std::string take() && { return std::move(buffer_).take(); }

 private:
  bool string(std::string_view text) {
    // Escaping never shortens a string: one that cannot fit unescaped is refused before it is copied.
    if (text.size() + 2 > buffer_.remaining()) return false;
    if (buffer_.write_string_in_place(text)) return true;
    scratch_.clear();
    corvane::json::append_json_string(scratch_, text);
    return buffer_.write(scratch_);
  }

  bool array(const json::array_t& items) {
    if (!buffer_.write("[")) return false;
    bool first = true;
    for (const json& item : items) {
      if (!first && !buffer_.write(",")) return false;
      first = false;
      if (!value(item)) return false;
    }
    return buffer_.write("]");
  }

  bool object(const json::object_t& members) {
    if (!buffer_.write("{")) return false;
    bool first = true;
    for (const auto& [name, member] : members) {
      if (!first && !buffer_.write(",")) return false;
      first = false;
      if (!string(name) || !buffer_.write(":") || !value(member)) return false;
    }
    return buffer_.write("}");
  }

  // Binary data is written as an array of numbers: the bytes 1 and 255 give [1,255].
  bool binary(const json::binary_t& bytes) {
    if (!buffer_.write("[")) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0 && !buffer_.write(",")) return false;
      scratch_.clear();
      corvane::json::append_json_number(scratch_, std::uint64_t{bytes[i]});
      if (!buffer_.write(scratch_)) return false;
    }
    return buffer_.write("]");
  }

  LimitedJsonBuffer buffer_;
  // Reused between pieces to keep its storage. It is cleared before each use and holds nothing
  // needed across a nested value() call.
  std::string scratch_;
};

}  // namespace

bool LimitedJsonBuffer::write(std::string_view bytes) {
  // text_ never outgrows limit_, so this subtraction cannot wrap, while adding the two sizes first
  // could.
  if (bytes.size() > limit_ - text_.size()) return false;
  const std::size_t needed = text_.size() + bytes.size();
  if (needed > capacity_) {
    // With a limit of 100, 60 bytes held in a capacity of 64 and 10 more to write, 64 is over half
    // the limit, so the capacity becomes 100, not 128. The loop ends because needed is at most
    // limit_.
    std::size_t grown = std::min(std::max({capacity_, std::size_t{64}, expected_size_}), limit_);
    while (grown < needed) grown = grown > limit_ / 2 ? limit_ : grown * 2;
    try {
      // Reserving in a separate string leaves text_ and capacity_ unchanged if the allocation
      // throws.
      std::string larger;
      larger.reserve(grown);
      larger.append(text_);
      text_ = std::move(larger);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    capacity_ = grown;
  }
  text_.append(bytes);
  return true;
}

bool LimitedJsonBuffer::write_string_in_place(std::string_view text) {
  // An escaped byte takes at most six ("\u001f"), quotes aside; within the capacity nothing reallocates.
  constexpr std::size_t kLongestEscape = 6;
  // Capacity stays within the limit, so room is the only check needed. An empty buffer of capacity
  // 64 takes up to 10 bytes here, (64 - 2) / 6; 11 bytes are refused and the writer escapes them
  // in its scratch string.
  const std::size_t room = capacity_ - text_.size();
  if (room < 2 || text.size() > (room - 2) / kLongestEscape) return false;
  corvane::json::append_json_string(text_, text);
  return true;
}

std::expected<std::string, std::string> write_json_within_limit(const json& value, std::size_t limit,
                                                                std::size_t expected_size) {
  LimitedWriter writer(limit, expected_size);
  // A failed allocation in the buffer ends here too and gets the same text as a body over the
  // limit.
  if (!writer.value(value)) return std::unexpected(std::string(kWireBodyTooLarge));
  return std::move(writer).take();
}

}  // namespace corvane::proxy::wire
