#pragma once
// Issuing and looking up replay receipts: the receipt key, the two store operations and the pieces they are made
// of. Every operation blocks on file work and the folder lock, so it runs on a blocking thread; it takes the
// folder lock first and the state's mutex second, and reports failure only as the store's three texts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"
#include "receipts/error.hpp"
#include "receipts/store.hpp"

namespace corvane::receipts {

// What one request's lookups may read, charged before each receipt is read.
struct ReplayReadBudget {
  std::uint64_t max_replay_bytes = 2097152;
  std::uint64_t max_replay_json_bytes = 8388608;
  std::uint64_t max_replay_json_nodes = 32768;
  std::uint64_t max_replay_receipts = 4096;
  std::uint64_t used_bytes = 0;
  std::uint64_t used_json_bytes = 0;
  std::uint64_t used_json_nodes = 0;
  std::uint64_t used_receipts = 0;

  bool operator==(const ReplayReadBudget&) const = default;
};

// A fresh budget with the store's per-request limits.
ReplayReadBudget replay_read_budget(const DefaultReceiptStore& store);

// 64 lowercase hexadecimal digits: SHA-256 over the label, scope, kind and the identity's compact JSON, each
// preceded by its big-endian 64-bit length. Members of an identity object count in name order, so the order they
// were given in does not matter.
std::string receipt_key(std::string_view scope, std::string_view kind, const nlohmann::json& identity);

// Stores `content` as the receipt of (scope, kind, identity), replacing an earlier one of the same key and
// making room by expiry and eviction. Content equal to an unshadowed legacy receipt of a key not retained is
// already issued: nothing is written.
ReceiptResult<void> issue_receipt(ReceiptStoreState& state, std::string_view scope, std::string_view kind,
                                  const nlohmann::json& identity, const nlohmann::json& content);

// One receipt of a batch.
struct ReceiptToIssue {
  std::string kind;
  nlohmann::json identity;
  nlohmann::json content;

  bool operator==(const ReceiptToIssue&) const = default;
};

// The receipts one answer leaves to issue, in the order it made them.
using ReceiptBatch = std::vector<ReceiptToIssue>;

// Issues every receipt of `receipts` under `scope` as issue_receipt would one after the other, but under one
// folder lock and with a number of syncs that does not grow with their number. Fails as a whole when a receipt is
// too large (before any file is touched) or the store fails; receipts issued by then stay issued.
ReceiptResult<void> issue_receipts(ReceiptStoreState& state, std::string_view scope,
                                   std::span<const ReceiptToIssue> receipts);

// The receipt of (scope, kind, identity), or nothing when there is none or it has expired. With a budget, the read
// is charged to it first.
ReceiptResult<std::optional<nlohmann::json>> load_receipt(ReceiptStoreState& state, std::string_view scope,
                                                          std::string_view kind, const nlohmann::json& identity,
                                                          ReplayReadBudget* budget = nullptr);

// The folder lock on `lock_file`: waits without limit outside a lock-timeout scope; inside one, retries every
// 5 ms until the timeout has passed ("busy"). At least one attempt is made.
ReceiptResult<platform::FileLock> lock_receipts_dir(const std::filesystem::path& lock_file);

// With both locks held. Deletes the retained file, then records the removal.
ReceiptResult<void> remove_receipt(const ReceiptStoreState& state, ReceiptIndex& index, std::string_view key);
// Deletes the retained files, then records every removal in one append.
ReceiptResult<void> remove_receipts(const ReceiptStoreState& state, ReceiptIndex& index,
                                    std::span<const std::string> keys);
// Removes, oldest first, every retained receipt whose age at `now` has reached the time to live.
ReceiptResult<void> expire_receipts(const ReceiptStoreState& state, ReceiptIndex& index, std::uint64_t now);
// A receipt about to be issued: its key and file size.
struct IncomingReceipt {
  std::string_view key;
  std::uint64_t bytes = 0;
};
// Removes the oldest receipts other than the incoming ones until issuing all of them (each key once) fits the
// entry and byte limits, legacy receipts counted; the removals go in one append. Fails when the legacy count is
// incomplete or no room can be made.
ReceiptResult<void> make_room(const ReceiptStoreState& state, ReceiptIndex& index,
                              std::span<const IncomingReceipt> incoming);
// Removes the oldest receipts other than `key` until issuing `new_size` bytes under `key` fits the entry and byte
// limits, legacy receipts counted. Fails when the legacy count is incomplete or no room can be made.
ReceiptResult<void> evict_receipts(const ReceiptStoreState& state, ReceiptIndex& index, std::string_view key,
                                   std::uint64_t new_size);

// A receipt file parsed as JSON; nothing when it is missing.
ReceiptResult<std::optional<nlohmann::json>> read_receipt_file(const std::filesystem::path& path);
// The same, charged to `budget` before the read and by the parse's cost after it. A missing file charges nothing.
ReceiptResult<std::optional<nlohmann::json>> read_receipt_file_budgeted(const std::filesystem::path& path,
                                                                        ReplayReadBudget& budget);

}  // namespace corvane::receipts
