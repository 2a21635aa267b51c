#pragma once
// The journal behind a store state's index: loading what other writers appended, durable appends, crash recovery
// of a receipt write, the legacy baseline and the rewrite that keeps the file small. Everything here runs with
// the folder lock and the state's mutex held, on a blocking thread.
#include <cstdint>
#include <filesystem>
#include <span>

#include "receipts/error.hpp"
#include "receipts/journal_format.hpp"
#include "receipts/store.hpp"

namespace corvane::receipts {

// The journal is rewritten once the index has applied this many bytes of it.
inline constexpr std::uint64_t kCompactJournalBytes = 16777216;
// Fixed caps of the index's key sets, whatever the entry limit says.
inline constexpr std::size_t kMaxIndexKeys = 100000;

// Brings the index up to date with the journal, creating the journal from a legacy scan when there is none. Only
// lines appended since the index last saw the journal are read, unless the journal's generation changed or it
// shrank. A last line cut short by a crash (no line feed) is cut off the file; any other fault fails and leaves
// the file as it is.
ReceiptResult<void> load_journal(const ReceiptStoreState& state, ReceiptIndex& index);

// Writes the record's line, syncs it, then applies it. A record the index would refuse is never written; a failed
// write is cut off again.
ReceiptResult<void> append_journal_record(const ReceiptStoreState& state, ReceiptIndex& index,
                                          const JournalRecord& record);

// Several "put" and "remove" records as one append: every line written with a single write, synced once, then
// applied in order. Checked in full first, so a batch the index would refuse writes nothing; a failed write is cut
// off again. Any other record fails the batch.
ReceiptResult<void> append_journal_records(const ReceiptStoreState& state, ReceiptIndex& index,
                                           std::span<const JournalRecord> records);

// Changes the index by one record, or fails and leaves it as it was. No file work.
ReceiptResult<void> apply_journal_record(ReceiptIndex& index, const JournalRecord& record);

// Rewrites the journal as header, shadows and one "put" per entry, once it has grown to kCompactJournalBytes and
// no write is pending.
ReceiptResult<void> compact_journal(const ReceiptStoreState& state, ReceiptIndex& index);

// Closes a pending receipt write with "put" when its file reached its place intact, else with "abort".
ReceiptResult<void> recover_pending_write(const ReceiptStoreState& state, ReceiptIndex& index);

// Once per state: when the legacy baseline is incomplete and the rescan switch is on, counts the legacy receipts
// again and appends the result.
ReceiptResult<void> rescan_baseline(ReceiptStoreState& state, ReceiptIndex& index);

struct LegacyScan {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool complete = false;
  bool operator==(const LegacyScan&) const = default;
};

// Counts the regular files "<64 hex digits>.json" directly in `dir`, by their listed sizes. Incomplete when the
// counts pass the limits or the folder holds more than max_entries + 16 entries.
ReceiptResult<LegacyScan> scan_legacy_receipts(const std::filesystem::path& dir, std::uint64_t max_entries,
                                               std::uint64_t max_bytes);

}  // namespace corvane::receipts
