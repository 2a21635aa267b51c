/*
 * Turns environment settings into a ready receipt store and fixes where its files lie on disk. The
 * configuration goes into a shared state, which derives its paths from the folder once, and the
 * store adds the permits and a lock timeout. Nothing here opens the journal or takes the folder
 * lock. The lock timeout in force is kept per thread, apart from the store's own value.
 */
#include "receipts/store.hpp"

#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace corvane::receipts {
namespace {

constexpr std::string_view kDirVariable = "CORVANE_REPLAY_RECEIPTS_DIR";
constexpr std::string_view kFolderBelowData = "corvane/replay-receipts";

// Belongs to the thread, not to a coroutine: work that resumes on another thread sees that
// thread's value instead.
thread_local std::optional<std::chrono::milliseconds> t_lock_timeout;

std::shared_ptr<runtime::AsyncSemaphore> semaphore(std::size_t permits) {
  return std::make_shared<runtime::AsyncSemaphore>(boost::asio::any_io_executor{}, permits);
}

}  // namespace

// The paths read config_.dir because the parameter has already been moved from, so config_ must
// stay declared before them.
ReceiptStoreState::ReceiptStoreState(ReceiptStoreConfig config)
    : config_(std::move(config)),
      lock_path_(receipts_lock_path(config_.dir)),
      journal_path_(receipts_journal_path(config_.dir)),
      retained_dir_(retained_receipts_dir(config_.dir)) {}

ReceiptStoreConfig receipt_config_from_env() {
  ReceiptStoreConfig config;
  // A folder named here is used whole, without kFolderBelowData: "/srv/r" stays "/srv/r", while a
  // data folder "/data" becomes "/data/corvane/replay-receipts".
  if (auto dir = platform::env_get(kDirVariable)) {
    config.dir = std::filesystem::path(std::move(*dir));
  } else if (auto data = platform::user_data_dir()) {
    config.dir = *data / kFolderBelowData;
  } else {
    // Relative to the working directory, so processes started in different places get separate
    // stores and locks.
    config.dir = std::filesystem::path(".") / kFolderBelowData;
  }
  // The first number of each limit repeats the default in ReceiptStoreConfig; keep the two equal.
  // 268435456 bytes is 256 MiB and 2592000 seconds is 30 days.
  config.max_entries = platform::env_u64("CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", 100000, 1, 100000);
  config.max_bytes = platform::env_u64("CORVANE_REPLAY_RECEIPTS_MAX_BYTES", 268435456, 4194304, 1099511627776);
  config.ttl_secs = platform::env_u64("CORVANE_REPLAY_RECEIPTS_TTL_SECS", 2592000, 60, 315360000);
  config.rescan_incomplete_baseline = platform::env_flag_exact_one("CORVANE_REPLAY_RECEIPTS_RESCAN_INCOMPLETE_BASELINE");
  return config;
}

DefaultReceiptStore receipt_store_from_env() {
  DefaultReceiptStore store;
  // Each call makes a new state and new permits, so limits are shared only by copying one store.
  store.state = std::make_shared<ReceiptStoreState>(receipt_config_from_env());
  store.run_permits = semaphore(2);
  store.request_run_permits = semaphore(1);
  store.request_admission_permits = semaphore(8);
  store.render_admission_permits = semaphore(4);
  // Has no effect by itself; a caller must pass it to with_receipt_lock_timeout.
  store.lock_timeout = std::chrono::milliseconds(
      platform::env_u64("CORVANE_REPLAY_RECEIPTS_LOCK_TIMEOUT_MS", 2000, 1, 30000));
  return store;
}

const DefaultReceiptStore& fallback_receipt_store() {
  // Initialised once even when threads race here; later changes to the environment go unseen.
  static const DefaultReceiptStore store = receipt_store_from_env();
  return store;
}

ReceiptResult<void> ensure_receipt_dirs(const ReceiptStoreState& state) {
  const auto& dir = state.config().dir;
  if (!platform::ensure_private_dir(dir)) return receipts_unavailable();
  if (!platform::ensure_private_dir(state.retained_dir())) return receipts_unavailable();
  return {};
}

std::filesystem::path receipts_lock_path(const std::filesystem::path& dir) {
  return dir / ".receipt-retention-v1.lock";
}

std::filesystem::path receipts_journal_path(const std::filesystem::path& dir) {
  return dir / ".receipt-retention-v1.jsonl";
}

std::filesystem::path receipts_journal_pending_path(const std::filesystem::path& dir) {
  return dir / ".receipt-retention-v1.pending";
}

std::filesystem::path retained_receipts_dir(const std::filesystem::path& dir) { return dir / ".retained-v1"; }

// Lies inside the retained folder, which must exist before this file can be created.
std::filesystem::path receipt_write_pending_path(const std::filesystem::path& dir) {
  return retained_receipts_dir(dir) / ".receipt-write-v1.pending";
}

std::filesystem::path legacy_receipt_path(const std::filesystem::path& dir, std::string_view key) {
  std::string name(key);
  name += ".json";
  return dir / name;
}

// Same file name as the legacy receipt, so only the folder tells them apart: key "abc" gives
// "abc.json" in both.
std::filesystem::path retained_receipt_path(const std::filesystem::path& dir, std::string_view key) {
  std::string name(key);
  name += ".json";
  return retained_receipts_dir(dir) / name;
}

std::optional<std::chrono::milliseconds> receipt_lock_timeout() { return t_lock_timeout; }

namespace detail {
// Stays in force on this thread until set again; with_receipt_lock_timeout is what restores the
// previous value.
void set_receipt_lock_timeout(std::optional<std::chrono::milliseconds> timeout) { t_lock_timeout = timeout; }
}  // namespace detail

}  // namespace corvane::receipts
