/*
 * Counts what is held on to, in bytes and items, and refuses growth past the limits.
 * retained_size_of() estimates the size of a JSON value; the figures are charged either to a
 * RetentionBudget, which is guarded by a mutex and can give room back, or to a MetadataBudget,
 * which only grows here. A single charge that is refused leaves its counters as they were.
 * RetentionBudget keeps totals only, so callers must remember what they charged and pass the same
 * figures when they replace or release it.
 */
#include "streaming/retention.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace corvane::streaming {

using gateway::GatewayError;
using gateway::RetentionLimits;

namespace {

constexpr std::string_view kRetainedStateError = "upstream stream retained state exceeds limit";
constexpr std::string_view kMetadataError = "upstream derived response metadata exceeds limit";

// Weights of the size estimate. An array of three nulls costs 120 + 3 * 32 for itself and 3 * 96
// for its elements: 504 bytes and 4 items.
constexpr std::uint64_t kValueBytes = 96;
constexpr std::uint64_t kArrayBytes = 120;
constexpr std::uint64_t kArraySlotBytes = 32;
constexpr std::uint64_t kMemberBytes = 64;

// On overflow this returns false with the wrapped sum already in `total`, so callers add to local
// copies and drop them on failure.
bool add(std::uint64_t& total, std::uint64_t amount) noexcept { return !__builtin_add_overflow(total, amount, &total); }

}  // namespace

GatewayError retained_state_limit_error() { return GatewayError::stream(std::string(kRetainedStateError)); }

std::expected<void, GatewayError> check_retention_limits(const RetentionLimits& limits) {
  // Zero is refused as well as too much; all four limits must be in range.
  const auto bytes_ok = [](std::uint64_t v) { return v >= 1 && v <= kMaxRetainedBytes; };
  const auto items_ok = [](std::uint64_t v) { return v >= 1 && v <= kMaxRetainedItems; };
  if (bytes_ok(limits.retained_bytes) && bytes_ok(limits.metadata_bytes) && items_ok(limits.retained_items) &&
      items_ok(limits.metadata_items)) {
    return {};
  }
  return std::unexpected(retained_state_limit_error());
}

std::expected<std::shared_ptr<RetentionBudget>, GatewayError> RetentionBudget::make(const RetentionLimits& limits) {
  // The metadata limits are checked here too, although only the retained pair goes into the
  // budget.
  if (auto ok = check_retention_limits(limits); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_shared<RetentionBudget>(limits.retained_bytes, limits.retained_items);
}

// Swaps an old charge for a new one under a single lock, so no other thread can take the room in
// between. With a limit of 100 bytes and 90 used, replacing 40 by 50 gives exactly 100 and passes;
// replacing 40 by 51 is refused. A first charge passes zeros as the old one.
std::expected<void, GatewayError> RetentionBudget::charge(RetainedSize old_charge, RetainedSize new_charge) {
  std::lock_guard lock(mutex_);
  // An old charge above the total would make the unsigned subtractions below wrap.
  if (used_bytes_ < old_charge.bytes || used_items_ < old_charge.items) {
    return std::unexpected(retained_state_limit_error());
  }
  std::uint64_t bytes = used_bytes_ - old_charge.bytes;
  std::uint64_t items = used_items_ - old_charge.items;
  if (!add(bytes, new_charge.bytes) || !add(items, new_charge.items) || bytes > limit_bytes_ ||
      items > limit_items_) {
    return std::unexpected(retained_state_limit_error());
  }
  used_bytes_ = bytes;
  used_items_ = items;
  return {};
}

void RetentionBudget::release(RetainedSize charge) noexcept {
  std::lock_guard lock(mutex_);
  // Stops at zero instead of wrapping, for instance when a charge made before a reset is released
  // after it.
  used_bytes_ -= std::min(used_bytes_, charge.bytes);
  used_items_ -= std::min(used_items_, charge.items);
}

// Charges made earlier are forgotten. Naming one as the old charge afterwards is refused if it
// exceeds the new total.
void RetentionBudget::reset() noexcept {
  std::lock_guard lock(mutex_);
  used_bytes_ = 0;
  used_items_ = 0;
}

RetainedSize RetentionBudget::used() const noexcept {
  std::lock_guard lock(mutex_);
  return {used_bytes_, used_items_};
}

std::expected<void, GatewayError> retention_charge(RetentionBudget& budget, std::uint64_t old_bytes,
                                                   std::uint64_t old_items, std::uint64_t new_bytes,
                                                   std::uint64_t new_items) {
  return budget.charge({old_bytes, old_items}, {new_bytes, new_items});
}

void retention_release(RetentionBudget& budget, std::uint64_t bytes, std::uint64_t items) noexcept {
  budget.release({bytes, items});
}

void retention_reset(RetentionBudget& budget) noexcept { budget.reset(); }

// Texts count their length and arrays their element count rather than allocated capacity: the figures then do
// not depend on how a value happened to be built.
std::optional<RetainedSize> retained_size_of(const nlohmann::json& value) noexcept {
  // An explicit stack replaces recursion, so the depth of the value does not use up the call
  // stack.
  std::vector<const nlohmann::json*> stack;
  try {
    // The function is noexcept, so an allocation failure must be caught and returned as "no size";
    // if it escaped, the program would terminate.
    stack.reserve(64);
  } catch (...) {
    return std::nullopt;
  }
  stack.push_back(&value);
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    const nlohmann::json& v = *stack.back();
    stack.pop_back();
    // Must come before the addition two lines below, which could otherwise wrap and pass the limit
    // test.
    if (total > UINT64_MAX - kValueBytes) return std::nullopt;
    if (++count > kMaxRetainedItems) return std::nullopt;
    if (total + kValueBytes > kMaxRetainedBytes) return std::nullopt;
    // Every container is refused before its children go on the stack unless they fit in the values still
    // allowed, so the stack never holds more than 65536 entries.
    const std::uint64_t room = kMaxRetainedItems - stack.size();
    // Numbers, booleans and null keep this amount, and texts add their length to it. Containers
    // set their own, and each child is counted when it is popped.
    std::uint64_t amount = kValueBytes;
    switch (v.type()) {
      case nlohmann::json::value_t::string:
        if (!add(amount, v.get_ref<const std::string&>().size())) return std::nullopt;
        break;
      case nlohmann::json::value_t::binary:
        if (!add(amount, v.get_binary().size())) return std::nullopt;
        break;
      case nlohmann::json::value_t::array: {
        const auto& a = v.get_ref<const nlohmann::json::array_t&>();
        if (a.size() > room) return std::nullopt;
        amount = kArrayBytes + kArraySlotBytes * a.size();  // at most 65536 slots: cannot overflow
        try {
          for (const auto& e : a) stack.push_back(&e);
        } catch (...) {
          return std::nullopt;
        }
        break;
      }
      case nlohmann::json::value_t::object: {
        const auto& o = v.get_ref<const nlohmann::json::object_t&>();
        if (o.size() > room) return std::nullopt;
        // For {"a": 1} the object costs 96 + 64 + 1 = 161 and the number another 96: 257 bytes and
        // 2 items.
        amount = kValueBytes + kMemberBytes * o.size();
        try {
          for (const auto& [name, member] : o) {
            if (!add(amount, name.size())) return std::nullopt;
            stack.push_back(&member);
          }
        } catch (...) {
          return std::nullopt;
        }
        break;
      }
      default:
        break;
    }
    if (!add(total, amount)) return std::nullopt;
  }
  return RetainedSize{total, count};
}

// What one more number member adds to an object's estimate, without building the value: for
// "index", 64 + 5 + 96 = 165 bytes and 1 item. It has to follow the same weights as
// retained_size_of().
RetainedSize retained_number_member_size(std::string_view name) noexcept {
  return RetainedSize{kMemberBytes + name.size() + kValueBytes, 1};
}

std::expected<RetainedSize, GatewayError> json_retained_size(const nlohmann::json& value) {
  if (auto size = retained_size_of(value)) return *size;
  return std::unexpected(retained_state_limit_error());
}

// Both handlers are empty on purpose of control flow: they fall through to the return below, so a
// failed allocation reaches the caller as the limit error and not as an exception.
std::expected<std::string, GatewayError> retained_text_copy(std::string_view text) {
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(retained_state_limit_error());
}

GatewayError metadata_limit_error(const MetadataBudget& budget) {
  // The same text is a stream error in stream mode and a provider error with status 502 otherwise.
  if (budget.stream_mode) return GatewayError::stream(std::string(kMetadataError));
  return GatewayError::provider_error(502, std::string(kMetadataError));
}

std::expected<void, GatewayError> metadata_budget_charge(MetadataBudget& budget, std::uint64_t bytes,
                                                         std::uint64_t items) {
  // Works on copies, so bytes and items are either both taken or both left.
  std::uint64_t new_bytes = budget.used_bytes;
  std::uint64_t new_items = budget.used_items;
  if (!add(new_bytes, bytes) || !add(new_items, items) || new_bytes > budget.max_bytes ||
      new_items > budget.max_items) {
    return std::unexpected(metadata_limit_error(budget));
  }
  budget.used_bytes = new_bytes;
  budget.used_items = new_items;
  return {};
}

std::expected<void, GatewayError> metadata_charge_value(MetadataBudget& budget, const nlohmann::json& value) {
  const auto size = retained_size_of(value);
  // A value that cannot be measured gives the same error as one that does not fit.
  if (!size) return std::unexpected(metadata_limit_error(budget));
  return metadata_budget_charge(budget, size->bytes, size->items);
}

// Checks the shape of the origin first, so a malformed one is refused before anything is charged.
// After that each charge stands alone: if a later one is refused, the earlier ones stay counted.
std::expected<void, GatewayError> metadata_charge_origin(MetadataBudget& budget, const nlohmann::json* origin,
                                                         const OriginScope& scope) {
  // Dereferences `origin`, so it may be called only after the null test below.
  const auto text_member = [&](const char* name) -> const std::string* {
    const auto it = origin->find(name);
    return it != origin->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (origin == nullptr || !origin->is_object()) return std::unexpected(metadata_limit_error(budget));
  const std::string* provider = text_member("provider");
  const std::string* model = text_member("model");
  if (provider == nullptr || model == nullptr || text_member("wire") == nullptr ||
      text_member("received_at") == nullptr) {
    return std::unexpected(metadata_limit_error(budget));
  }
  if (const auto family = origin->find("family");
      family != origin->end() && !family->is_string() && !family->is_null()) {
    return std::unexpected(metadata_limit_error(budget));
  }
  const auto account = origin->find("account");
  if (account != origin->end() && !account->is_string()) return std::unexpected(metadata_limit_error(budget));

  if (*provider != scope.provider) {
    // Charges the full length of the scope's text, not the difference: going from "a" to "bcd"
    // costs 3 bytes.
    if (auto ok = metadata_budget_charge(budget, scope.provider.size(), 0); !ok) return ok;
  }
  if (*model != scope.model) {
    if (auto ok = metadata_budget_charge(budget, scope.model.size(), 0); !ok) return ok;
  }
  // Charged for every well-formed origin, even when all its texts already match.
  if (auto ok = metadata_budget_charge(budget, 64, 0); !ok) return ok;
  if (scope.account) {
    if (account == origin->end() || account->get_ref<const std::string&>() != *scope.account) {
      if (auto ok = metadata_budget_charge(budget, scope.account->size(), 0); !ok) return ok;
    }
    // An absent account pays twice, here and above: a 6-byte account costs 6 + 71 = 77 bytes and 1
    // item. One that merely differs costs its 6 bytes.
    if (account == origin->end()) {
      if (auto ok = metadata_budget_charge(budget, 71, 1); !ok) return ok;
    }
  }
  return {};
}

}  // namespace corvane::streaming
