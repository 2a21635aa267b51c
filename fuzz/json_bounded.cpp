// The bounded JSON reader on outside bytes, under the request budget and under a small budget taken from the
// input. The readers must agree: the check alone, the selective read and the full read fail alike, a value read
// is within the budget by the figures the reading charged, and its compact text reads back to the same value.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"

namespace {

using namespace corvane::json;

bool same_failure(const BoundedJsonFailure& a, const BoundedJsonFailure& b) { return a.error == b.error; }

void read_under(std::string_view text, const JsonBudget& budget) {
  const BoundedJson full = json_from_slice_bounded(text, budget);

  const auto checked = json_check_bounded(text, budget);
  CORVANE_FUZZ_CHECK(checked.has_value() == full.has_value());
  if (!full) CORVANE_FUZZ_CHECK(same_failure(checked.error(), full.error()));

  static const JsonSelection kWhole{true, {}, false, nullptr};
  static const JsonMemberSelection kMembers[] = {{"model", nullptr}, {"messages", &kWhole}};
  static const JsonSelection kSome{false, kMembers, true, nullptr};
  const BoundedJson selected = json_from_str_bounded_selected(text, budget, kSome);
  CORVANE_FUZZ_CHECK(selected.has_value() == full.has_value());
  if (!full) {
    CORVANE_FUZZ_CHECK(same_failure(selected.error(), full.error()));
    return;
  }

  CORVANE_FUZZ_CHECK(json_value_within_budget(*full, budget).has_value());
  CORVANE_FUZZ_CHECK(json_text_within_budget(*full, budget));
  const std::string compact = to_json_string(*full);
  const BoundedJson again = json_from_str_bounded(compact, budget);
  CORVANE_FUZZ_CHECK(again.has_value());
  CORVANE_FUZZ_CHECK(*again == *full);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane::fuzz::as_text(data, size);
  read_under(text, REQUEST_JSON_BUDGET);
  const std::uint64_t h = corvane::fuzz::fnv1a(text);
  read_under(text, JsonBudget{1 + h % 12, 1 + (h >> 8) % 64, 1 + (h >> 16) % 4096});
  return 0;
}
