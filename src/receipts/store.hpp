#pragma once
// The replay receipt store as the proxy carries it: the settings read once from the environment, the shared state
// (the in-memory index of the journal behind its mutex), the permits that bound the wire layer's blocking
// conversions, and the layout of the receipts folder.
//
// Two locks guard the folder, always in this order: the exclusive file lock on the folder's lock file (across
// processes and across states), then the state's mutex (across threads sharing one state).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "receipts/error.hpp"
#include "receipts/journal_format.hpp"
#include "runtime/async_semaphore.hpp"

namespace corvane::receipts {

struct ReceiptStoreConfig {
  std::filesystem::path dir;
  std::uint64_t max_entries = 100000;
  std::uint64_t max_bytes = 268435456;
  std::uint64_t ttl_secs = 2592000;
  bool rescan_incomplete_baseline = false;

  bool operator==(const ReceiptStoreConfig&) const = default;
};

struct ReceiptEntry {
  std::uint64_t bytes = 0;
  std::uint64_t issued_at = 0;

  bool operator==(const ReceiptEntry&) const = default;
};

// What the journal says, as far as this state has read it.
struct ReceiptIndex {
  std::string generation;  // of the journal this index reflects; empty in a new index
  std::optional<PendingWrite> pending;
  std::unordered_map<std::string, ReceiptEntry> entries;
  std::unordered_set<std::string> shadowed;  // keys whose legacy receipt must no longer be used
  std::uint64_t journal_offset = 0;          // end of the last line applied
  std::uint64_t legacy_count = 0;
  std::uint64_t legacy_bytes = 0;
  std::set<std::pair<std::uint64_t, std::string>> by_age;  // (issued_at, key) of every entry
  std::uint64_t retained_bytes = 0;                          // sum of the entries' bytes
  bool legacy_complete = false;

  bool operator==(const ReceiptIndex&) const = default;
};

// Shared by every clone of one DefaultReceiptStore. Two states share nothing in memory: they meet only through
// the folder's lock, as two processes do.
class ReceiptStoreState {
 public:
  explicit ReceiptStoreState(ReceiptStoreConfig config);
  ReceiptStoreState(const ReceiptStoreState&) = delete;
  ReceiptStoreState& operator=(const ReceiptStoreState&) = delete;

  const ReceiptStoreConfig& config() const { return config_; }
  // The folder's fixed files, made once: every operation opens them, and building a path has a cost of its own.
  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }
  const std::filesystem::path& retained_dir() const { return retained_dir_; }

  // true for the first caller only: the legacy rescan is tried at most once per state.
  bool claim_rescan() { return !rescan_attempted_.exchange(true); }
  bool rescan_attempted() const { return rescan_attempted_.load(); }

  // Runs `work(index)` holding the mutex. Once an exception has escaped such work the index may be half changed,
  // so the state refuses every later use with "unavailable".
  template <class F>
  std::invoke_result_t<F, ReceiptIndex&> with_index(F&& work) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(ReceiptError::unavailable);
    try {
      return std::forward<F>(work)(index_);
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(ReceiptError::unavailable);
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  const ReceiptStoreConfig config_;
  const std::filesystem::path lock_path_;
  const std::filesystem::path journal_path_;
  const std::filesystem::path retained_dir_;
  std::atomic<bool> rescan_attempted_{false};
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  ReceiptIndex index_;
};

// The store value placed in every request; copies share the state and the permits.
struct DefaultReceiptStore {
  // Per request: receipt files, JSON cost bytes, JSON nodes and receipts a conversion's lookups may read.
  std::uint64_t max_replay_bytes = 2097152;
  std::uint64_t max_replay_json_bytes = 8388608;
  std::uint64_t max_replay_json_nodes = 32768;
  std::uint64_t max_replay_receipts = 4096;
  // Cap of the serialised request the wire layer makes from a client's native request.
  std::uint64_t max_converted_request_bytes = 2097152;
  std::shared_ptr<ReceiptStoreState> state;
  // The wire layer's conversions: at most 2 run at once, at most 1 of them converting a request; 8 request-side
  // and 4 render-side jobs are admitted at a time.
  std::shared_ptr<runtime::AsyncSemaphore> run_permits;                // 2
  std::shared_ptr<runtime::AsyncSemaphore> request_run_permits;        // 1
  std::shared_ptr<runtime::AsyncSemaphore> request_admission_permits;  // 8
  std::shared_ptr<runtime::AsyncSemaphore> render_admission_permits;   // 4
  // How long a store operation run inside with_receipt_lock_timeout waits for the folder lock.
  std::chrono::milliseconds lock_timeout{2000};
};

// Reads the settings and builds the store; touches no file (the folders and the journal appear with the first
// operation) and cannot fail. The semaphores are awaited from coroutines, which bring their own executor.
DefaultReceiptStore receipt_store_from_env();

// The process-wide store that serves requests carrying none; built by receipt_store_from_env on first use.
const DefaultReceiptStore& fallback_receipt_store();

// CORVANE_REPLAY_RECEIPTS_DIR as raw bytes, else the local data folder joined with "corvane/replay-receipts",
// else "./corvane/replay-receipts"; then the entry, byte and age limits and the rescan switch.
ReceiptStoreConfig receipt_config_from_env();

// Creates the folder and its retained-receipts folder with missing parents, new ones 0700; existing folders are
// left as they are.
ReceiptResult<void> ensure_receipt_dirs(const ReceiptStoreState& state);

// The folder's files.
std::filesystem::path receipts_lock_path(const std::filesystem::path& dir);          // .receipt-retention-v1.lock
std::filesystem::path receipts_journal_path(const std::filesystem::path& dir);       // .receipt-retention-v1.jsonl
std::filesystem::path receipts_journal_pending_path(const std::filesystem::path& dir);  // .receipt-retention-v1.pending
std::filesystem::path retained_receipts_dir(const std::filesystem::path& dir);       // .retained-v1
std::filesystem::path receipt_write_pending_path(const std::filesystem::path& dir);  // .retained-v1/.receipt-write-v1.pending
std::filesystem::path legacy_receipt_path(const std::filesystem::path& dir, std::string_view key);
std::filesystem::path retained_receipt_path(const std::filesystem::path& dir, std::string_view key);

// The calling thread's wait for the folder lock; unset (wait without limit) until a scope sets it.
std::optional<std::chrono::milliseconds> receipt_lock_timeout();

namespace detail {
void set_receipt_lock_timeout(std::optional<std::chrono::milliseconds> timeout);
}

// Runs `work` with the thread's lock timeout set to `timeout`; the previous value comes back on every exit.
template <class F>
decltype(auto) with_receipt_lock_timeout(std::chrono::milliseconds timeout, F&& work) {
  struct Restore {
    std::optional<std::chrono::milliseconds> previous;
    ~Restore() { detail::set_receipt_lock_timeout(previous); }
  } restore{receipt_lock_timeout()};
  detail::set_receipt_lock_timeout(timeout);
  return std::forward<F>(work)();
}

}  // namespace corvane::receipts
