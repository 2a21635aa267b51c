#pragma once
// The first line of the replay receipt journal. Only its reading lives here; what the members mean and which
// values the store accepts belong to the receipt store.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace corvane::model {

struct JournalHeader {
  std::uint8_t version = 0;
  std::string generation;
  std::uint64_t legacy_count = 0;
  std::uint64_t legacy_bytes = 0;
  bool legacy_complete = false;

  bool operator==(const JournalHeader&) const = default;
};

// One journal line (its final line feed included): object or five-element array, all members required, unknown
// members skipped; only white space may follow the value.
std::expected<JournalHeader, json::JsonError> journal_header_from_text(std::string_view line);

}  // namespace corvane::model
