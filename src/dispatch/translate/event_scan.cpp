#include "dispatch/translate/event_scan.hpp"

namespace corvane::dispatch::translate::scan {

bool skip_small_value(Tokenizer& tok, std::string& scratch, SkipAllowance& allowance, std::size_t depth) {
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
      return tok.skip_value();
    case ValueStart::array: {
      if (depth >= SkipAllowance::kMaxDepth || !tok.begin_array()) return false;
      for (;;) {
        const Step step = tok.next_element();
        if (step == Step::end) return true;
        if (step == Step::error || !skip_small_value(tok, scratch, allowance, depth + 1)) return false;
      }
    }
    case ValueStart::object: {
      if (depth >= SkipAllowance::kMaxDepth) return false;
      return scan_object(tok, scratch, [&](std::string_view) {
        return skip_small_value(tok, scratch, allowance, depth + 1);
      });
    }
    case ValueStart::error:
      break;
  }
  return false;
}

}  // namespace corvane::dispatch::translate::scan
