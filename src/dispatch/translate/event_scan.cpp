/*
 * Walks JSON values with the caller's tokenizer under fixed limits: skip_small_value checks a
 * value without building it, and read_usage_counts builds an object of counts. When either answers
 * false the tokenizer may stand in the middle of the value and the output may be partly filled, so
 * the caller has to give up the event.
 */
#include "dispatch/translate/event_scan.hpp"

namespace corvane::dispatch::translate::scan {

bool skip_small_value(Tokenizer& tok, std::string& scratch, SkipAllowance& allowance, std::size_t depth) {
  // Each value costs one node, containers included: [1,[2]] takes four.
  if (allowance.nodes == 0) return false;
  --allowance.nodes;
  switch (tok.peek()) {
    case ValueStart::null:
      return tok.read_null();
    case ValueStart::boolean: {
      bool ignored = false;
      return tok.read_bool(ignored);
    }
    case ValueStart::number:
      return read_any_number(tok);
    case ValueStart::string:
      return pass_text(tok);
    case ValueStart::array: {
      // The outermost value has depth 0, so sixteen nested arrays pass and a seventeenth is
      // refused.
      if (depth >= SkipAllowance::kMaxDepth || !tok.begin_array()) return false;
      for (;;) {
        const Step step = tok.next_element();
        if (step == Step::end) return true;
        if (step == Step::error || !skip_small_value(tok, scratch, allowance, depth + 1)) return false;
      }
    }
    case ValueStart::object: {
      if (depth >= SkipAllowance::kMaxDepth) return false;
      return scan_object(tok, [&](std::string_view) {
        return skip_small_value(tok, scratch, allowance, depth + 1);
      });
    }
    case ValueStart::error:
      break;
  }
  return false;
}

bool read_usage_counts(Tokenizer& tok, std::string& scratch, nlohmann::json& out, bool top) {
  // Enough for every usage seen, and few enough that what is accepted stays far within the stream budget.
  constexpr std::size_t kMostMembers = 16;
  if (tok.peek() != ValueStart::object) return false;
  out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  return scan_object(tok, [&](std::string_view name) {
    if (members.size() >= kMostMembers) return false;
    // The name goes in first with a null, which the count or the nested object then overwrites; a
    // name already there refuses the object.
    const auto [at, fresh] = members.try_emplace(std::string(name));
    if (!fresh) return false;
    if (top && tok.peek() == ValueStart::object) return read_usage_counts(tok, scratch, at->second, false);
    std::uint64_t count = 0;
    if (!read_count(tok, count)) return false;
    at->second = count;
    return true;
  });
}

}  // namespace corvane::dispatch::translate::scan
