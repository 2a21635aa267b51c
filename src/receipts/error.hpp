#pragma once
// How the receipt store fails. Callers compare the three texts exactly, so no other text ever leaves the store.
#include <cstdint>
#include <expected>
#include <string_view>

namespace corvane::receipts {

enum class ReceiptError : std::uint8_t {
  unavailable,  // any file, journal or index failure
  busy,         // the directory lock was not obtained within the thread's lock timeout
  over_limit,   // a budgeted lookup would exceed the request's read budget
};

inline constexpr std::string_view kReceiptsUnavailable = "native replay metadata is unavailable";
inline constexpr std::string_view kReceiptsBusy = "native replay metadata is busy";
inline constexpr std::string_view kReceiptsOverLimit = "native replay metadata exceeds request limit";

constexpr std::string_view receipt_error_text(ReceiptError error) {
  switch (error) {
    case ReceiptError::busy: return kReceiptsBusy;
    case ReceiptError::over_limit: return kReceiptsOverLimit;
    case ReceiptError::unavailable: break;
  }
  return kReceiptsUnavailable;
}

template <class T = void>
using ReceiptResult = std::expected<T, ReceiptError>;

inline std::unexpected<ReceiptError> receipts_unavailable() { return std::unexpected(ReceiptError::unavailable); }

}  // namespace corvane::receipts
