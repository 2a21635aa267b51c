#pragma once
// A lookup's outcome as text, so that failures print readably: the compact JSON, "none" or the error text.
#include <optional>
#include <string>

#include "json/write.hpp"
#include "receipts/receipts.hpp"

namespace corvane::test_support {

inline std::string shown(const receipts::ReceiptResult<std::optional<nlohmann::json>>& r) {
  if (!r) return "error: " + std::string(receipts::receipt_error_text(r.error()));
  return *r ? corvane::json::to_json_string(**r) : "none";
}
inline std::string shown(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

}  // namespace corvane::test_support
