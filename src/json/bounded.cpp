#include "json/bounded.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "json/tokenizer.hpp"

namespace corvane::json {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kValueBytes = 32;
constexpr std::size_t kSlotBytes = 32;
constexpr std::size_t kMemberBytes = 80;
// The reader's own allowance of 128 leaves room for 127 open arrays and objects.
constexpr std::size_t kReaderNesting = 127;

// Small strings live inside the string object itself; only a heap buffer's capacity is extra memory. Charging the
// length for those keeps the checker's figures equal to the reader's, which reserves exactly the length.
std::size_t text_charge(const std::string& s) noexcept {
  return s.capacity() > std::string().capacity() ? s.capacity() : s.size();
}

// Reads with a value to fill, or with none to check the text alone: the same charges and the same outcome either
// way, so a check answers exactly what a read would.
class Builder {
 public:
  Builder(std::string_view text, const JsonBudget& budget) : tok_(text, kReaderNesting), budget_(budget) {}

  // false: see too_complex_ / tok_.failed(). `out` null: nothing is built; `selection` null: all of it is.
  bool read_document(Json* out, const JsonSelection* selection = nullptr) {
    auto place = [out](auto&&... args) -> Json* {
      if (out != nullptr) *out = Json(std::forward<decltype(args)>(args)...);
      return out;
    };
    if (!read_value(1, selection, place)) return false;
    return tok_.finish();
  }

  bool too_complex() const { return too_complex_; }
  JsonError error() const { return tok_.error(); }

 private:
  bool charge(std::size_t nodes, std::size_t bytes) {
    if (__builtin_add_overflow(nodes_, nodes, &nodes_) || __builtin_add_overflow(bytes_, bytes, &bytes_) ||
        nodes_ > budget_.max_nodes || bytes_ > budget_.max_bytes) {
      too_complex_ = true;
      return false;
    }
    return true;
  }

  // Reads the next value and builds it where `place` puts it: place(args...) constructs the value from args in
  // its slot and returns it, or returns null when it is not built. A scalar is read first and then constructed in
  // its slot, with no temporary value to assign and destroy; an array or object is placed empty and then filled.
  // Depth is bounded by the reader's nesting allowance, so this recursion never goes deeper than 128 calls.
  template <class Place>
  bool read_value(std::size_t level, const JsonSelection* selection, Place& place) {
    if (selection != nullptr && selection->whole) selection = nullptr;
    if (level > budget_.max_depth) {
      too_complex_ = true;
      return false;
    }
    switch (tok_.peek()) {
      case ValueStart::error: return false;
      case ValueStart::null:
        if (!tok_.read_null()) return false;
        place(nullptr);
        return charge(1, kValueBytes);
      case ValueStart::boolean: {
        bool b = false;
        if (!tok_.read_bool(b)) return false;
        place(b);
        return charge(1, kValueBytes);
      }
      case ValueStart::number: {
        Number n;
        if (!tok_.read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::unsigned_integer: place(n.u); break;
          case Number::Kind::signed_integer: place(n.i); break;
          case Number::Kind::floating: place(n.d); break;
        }
        return charge(1, kValueBytes);
      }
      case ValueStart::string: {
        // Not scratch_: that may hold the name of the member this value belongs to.
        std::string_view text;
        if (!tok_.read_string(text, value_scratch_)) return false;
        if (!charge(1, kValueBytes + text.size())) return false;
        place(text);
        return true;
      }
      case ValueStart::array:
        if (!tok_.begin_array()) return false;
        if (!charge(1, kValueBytes)) return false;
        return read_array(place(Json::value_t::array), level, selection);
      case ValueStart::object:
        if (!tok_.begin_object()) return false;
        if (!charge(1, kValueBytes)) return false;
        return read_object(place(Json::value_t::object), level, selection);
    }
    return false;
  }

  bool read_array(Json* out, std::size_t level, const JsonSelection* selection) {
    const JsonSelection* element_selection = selection != nullptr ? selection->elements : nullptr;
    Json::array_t* items = out != nullptr ? &out->get_ref<Json::array_t&>() : nullptr;
    auto place = [&items](auto&&... args) -> Json* {
      return items != nullptr ? &items->emplace_back(std::forward<decltype(args)>(args)...) : nullptr;
    };
    // Slots as the built array reserves them (reserve allocates exactly what it is asked for).
    std::size_t size = 0;
    std::size_t capacity = 0;
    for (;;) {
      if (size == capacity) {
        const std::size_t want = std::max<std::size_t>(4, 2 * size);
        if (want > Json::array_t().max_size()) {
          too_complex_ = true;
          return false;
        }
        if (!charge(0, (want - capacity) * kSlotBytes)) return false;
        if (items != nullptr) items->reserve(want);
        capacity = want;
      }
      const Step step = tok_.next_element();
      if (step == Step::end) return true;
      if (step == Step::error) return false;
      if (!read_value(level + 1, element_selection, place)) return false;
      ++size;
    }
  }

  // The selection of member `name`: found says whether it is built at all.
  static const JsonSelection* member_selection(const JsonSelection& selection, std::string_view name, bool& found) {
    for (const auto& [member, child] : selection.members) {
      if (member == name) {
        found = true;
        return child;
      }
    }
    found = false;
    return nullptr;
  }

  bool read_object(Json* out, std::size_t level, const JsonSelection* selection) {
    Json::object_t* members = out != nullptr ? &out->get_ref<Json::object_t&>() : nullptr;
    for (;;) {
      std::string_view name;
      const Step step = tok_.next_member(name, scratch_);
      if (step == Step::end) return true;
      if (step == Step::error) return false;
      if (!charge(0, kMemberBytes + name.size())) return false;
      const JsonSelection* child = nullptr;
      bool keep = true;
      bool build = true;
      if (selection != nullptr) {
        child = member_selection(*selection, name, build);
        keep = build || selection->other_names;
      }
      // The entry is made once the value is known (its name stays in scratch_ while the value is read): one
      // search of the map, which also finds a repeated name; that keeps its last value.
      auto place = [&](auto&&... args) -> Json* {
        if (members == nullptr || !keep) return nullptr;
        if (!build) {
          auto [it, inserted] = members->emplace(std::piecewise_construct, std::forward_as_tuple(name),
                                                 std::forward_as_tuple());
          if (!inserted) it->second = nullptr;
          return nullptr;
        }
        auto [it, inserted] = members->emplace(std::piecewise_construct, std::forward_as_tuple(name),
                                               std::forward_as_tuple(std::forward<decltype(args)>(args)...));
        if (!inserted) it->second = Json(std::forward<decltype(args)>(args)...);
        return &it->second;
      };
      if (!read_value(level + 1, child, place)) return false;
    }
  }

  Tokenizer tok_;
  const JsonBudget& budget_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
  bool too_complex_ = false;
  std::string scratch_;
  std::string value_scratch_;
};

BoundedJson read_bounded(std::string_view text, const JsonBudget& budget) {
  try {
    Builder builder(text, budget);
    Json value;
    if (builder.read_document(&value)) return value;
    if (builder.too_complex()) return std::unexpected(BoundedJsonFailure{});
    return std::unexpected(BoundedJsonFailure{builder.error()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(BoundedJsonFailure{});
  } catch (const std::length_error&) {
    return std::unexpected(BoundedJsonFailure{});
  }
}

}  // namespace

Json json_number_value(const Number& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer: return number.u;
    case Number::Kind::signed_integer: return number.i;
    case Number::Kind::floating: return number.d;
  }
  return Json();
}

BoundedJson json_from_slice_bounded(std::string_view bytes, const JsonBudget& budget) {
  return read_bounded(bytes, budget);
}

BoundedJson json_from_str_bounded(std::string_view text, const JsonBudget& budget) {
  return read_bounded(text, budget);
}

BoundedJson json_parse_bounded(std::string_view bytes, const JsonBudget& budget) {
  return read_bounded(bytes, budget);
}

BoundedJson json_parse_str_bounded(std::string_view text, const JsonBudget& budget) {
  return read_bounded(text, budget);
}

BoundedJson json_from_str_bounded_selected(std::string_view text, const JsonBudget& budget,
                                           const JsonSelection& selection) {
  try {
    Builder builder(text, budget);
    Json value;
    if (builder.read_document(&value, &selection)) return value;
    if (builder.too_complex()) return std::unexpected(BoundedJsonFailure{});
    return std::unexpected(BoundedJsonFailure{builder.error()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(BoundedJsonFailure{});
  } catch (const std::length_error&) {
    return std::unexpected(BoundedJsonFailure{});
  }
}

std::expected<void, BoundedJsonFailure> json_check_bounded(std::string_view text, const JsonBudget& budget) {
  try {
    Builder checker(text, budget);
    if (checker.read_document(nullptr)) return {};
    if (checker.too_complex()) return std::unexpected(BoundedJsonFailure{});
    return std::unexpected(BoundedJsonFailure{checker.error()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(BoundedJsonFailure{});
  } catch (const std::length_error&) {
    return std::unexpected(BoundedJsonFailure{});
  }
}

std::optional<JsonCharge> json_value_within_budget(const Json& value, const JsonBudget& budget) {
  struct Entry {
    const Json* value;
    std::size_t level;
  };
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  auto add_bytes = [&](std::size_t n) { return !__builtin_add_overflow(bytes, n, &bytes) && bytes <= budget.max_bytes; };
  // Nodes still allowed after those counted and those waiting on the stack.
  auto room = [&](std::size_t waiting) {
    const std::size_t used = nodes + waiting;
    return used >= budget.max_nodes ? std::size_t{0} : budget.max_nodes - used;
  };

  std::vector<Entry> stack;
  // Room for a usual value's pending members at once, instead of growing a step at a time.
  if (value.is_structured()) stack.reserve(32);
  stack.push_back({&value, 1});
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (entry.level > budget.max_depth) return std::nullopt;
    ++nodes;
    if (nodes > budget.max_nodes || !add_bytes(kValueBytes)) return std::nullopt;
    const Json& v = *entry.value;
    switch (v.type()) {
      case Json::value_t::string:
        if (!add_bytes(text_charge(v.get_ref<const Json::string_t&>()))) return std::nullopt;
        break;
      case Json::value_t::array: {
        const auto& items = v.get_ref<const Json::array_t&>();
        std::size_t slot_bytes = 0;
        if (__builtin_mul_overflow(items.capacity(), kSlotBytes, &slot_bytes) || !add_bytes(slot_bytes)) {
          return std::nullopt;
        }
        if (items.size() > room(stack.size())) return std::nullopt;
        for (const auto& item : items) stack.push_back({&item, entry.level + 1});
        break;
      }
      case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        if (members.size() > room(stack.size())) return std::nullopt;
        for (const auto& [name, member] : members) {
          if (!add_bytes(kMemberBytes) || !add_bytes(text_charge(name))) return std::nullopt;
          stack.push_back({&member, entry.level + 1});
        }
        break;
      }
      default: break;
    }
  }
  return JsonCharge{nodes, bytes};
}

namespace {

struct TextCharge {
  const JsonBudget& budget;
  std::size_t nodes = 0;
  std::size_t bytes = 0;

  bool add_bytes(std::size_t n) { return !__builtin_add_overflow(bytes, n, &bytes) && bytes <= budget.max_bytes; }

  // Recursion stops at the reader's nesting allowance, so it never goes deeper than 128 calls.
  bool value(const Json& v, std::size_t level) {
    if (level > budget.max_depth) return false;
    if (++nodes > budget.max_nodes || !add_bytes(kValueBytes)) return false;
    switch (v.type()) {
      case Json::value_t::string:
        // The reader keeps a string in exactly its length.
        return add_bytes(v.get_ref<const Json::string_t&>().size());
      case Json::value_t::array: {
        if (level > kReaderNesting) return false;
        const auto& items = v.get_ref<const Json::array_t&>();
        // The reader's slots: 4 at first, doubled whenever they are full before it looks for the next element.
        std::size_t slots = 4;
        while (slots <= items.size()) {
          if (__builtin_mul_overflow(slots, 2, &slots)) return false;
        }
        std::size_t slot_bytes = 0;
        if (__builtin_mul_overflow(slots, kSlotBytes, &slot_bytes) || !add_bytes(slot_bytes)) return false;
        for (const auto& item : items) {
          if (!value(item, level + 1)) return false;
        }
        return true;
      }
      case Json::value_t::object: {
        if (level > kReaderNesting) return false;
        for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
          if (!add_bytes(kMemberBytes) || !add_bytes(name.size()) || !value(member, level + 1)) return false;
        }
        return true;
      }
      default:
        return true;
    }
  }
};

}  // namespace

bool json_text_within_budget(const Json& value, const JsonBudget& budget) {
  TextCharge charge{budget};
  return charge.value(value, 1);
}

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  auto result = read_bounded(text, JsonBudget{kUnlimited, kUnlimited, kUnlimited});
  if (result) return std::move(*result);
  if (result.error().error) return std::unexpected(std::move(*result.error().error));
  return std::unexpected(JsonError{"out of memory while parsing JSON", 0, 0});
}

}  // namespace corvane::json
