#pragma once
// The receipt journal as a file format: JSON lines, a header first, then one change record per line. Lines are
// written compactly with members in their declared order; readers take members in any order and skip the ones
// they do not use. Which values are acceptable is a separate check, made when a record is applied to the index.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "model/journal_header.hpp"
#include "receipts/error.hpp"
#include "receipts/files.hpp"

namespace corvane::receipts {

inline constexpr std::uint8_t kJournalVersion = 1;
// A line with its line feed; the JSON text of a line is therefore at most 1023 bytes.
inline constexpr std::size_t kMaxJournalLine = 1024;
inline constexpr std::uint64_t kMaxJournalBytes = 67108864;

// A receipt write that has begun: announced by "prepare", closed by "put" or "abort".
struct PendingWrite {
  std::string key;
  std::uint64_t bytes = 0;
  std::uint64_t issued_at = 0;
  std::string content_digest;
  bool shadows_legacy = false;

  bool operator==(const PendingWrite&) const = default;
};

struct JournalRecord {
  struct Put {
    std::string key;
    std::uint64_t bytes = 0;
    std::uint64_t issued_at = 0;
    bool shadows_legacy = false;
    bool operator==(const Put&) const = default;
  };
  struct Remove {
    std::string key;
    bool operator==(const Remove&) const = default;
  };
  struct ShadowLegacy {
    std::string key;
    bool operator==(const ShadowLegacy&) const = default;
  };
  struct Baseline {
    std::uint64_t legacy_count = 0;
    std::uint64_t legacy_bytes = 0;
    bool legacy_complete = false;
    bool operator==(const Baseline&) const = default;
  };
  struct Prepare {
    PendingWrite pending;
    bool operator==(const Prepare&) const = default;
  };
  struct Abort {
    bool operator==(const Abort&) const = default;
  };
  using Operation = std::variant<Put, Remove, ShadowLegacy, Baseline, Prepare, Abort>;

  Operation operation;

  bool operator==(const JournalRecord&) const = default;
};

// The compact JSON text of a line, without its line feed.
std::string journal_header_json(const model::JournalHeader& header);
std::string journal_record_json(const JournalRecord& record);

// One line (the JSON text and a line feed) through the writer.
ReceiptResult<void> write_journal_header(BufferedFileWriter& out, const model::JournalHeader& header);
ReceiptResult<void> write_journal_record(BufferedFileWriter& out, const JournalRecord& record);

// A line as read, its line feed included. Any fault is "unavailable"; the reader's diagnostic is dropped.
ReceiptResult<model::JournalHeader> read_journal_header(std::string_view line);
ReceiptResult<JournalRecord> read_journal_record(std::string_view line);

// Exactly 64 hexadecimal digits of either case.
bool is_hex_key(std::string_view text);
// The version this store reads.
bool journal_header_is_supported(const model::JournalHeader& header);
// Keys and digests are hex keys; "put" and "prepare" sizes are at most kMaxReceiptBytes.
bool journal_record_values_valid(const JournalRecord& record);

}  // namespace corvane::receipts
