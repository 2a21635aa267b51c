#pragma once
// The catalogue the program consults: one shared handle that keeps what a snapshot is assembled from (settings,
// local overrides, the records of this process's last refresh) and the assembled snapshot itself, built on first
// use, dropped by handle_invalidate and rebuilt by the next reader.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/model.hpp"
#include "catalog/settings.hpp"
#include "catalog/snapshot.hpp"

namespace corvane::catalog {

namespace detail {
struct HandleState {
  HandleState(CatalogSettings s, CatalogSnapshot o) : settings(std::move(s)), local_overrides(std::move(o)) {}

  const CatalogSettings settings;
  const CatalogSnapshot local_overrides;

  // Lock order: rebuild_lock first, then at most one of the read-write locks at a time.
  std::mutex rebuild_lock;
  std::mutex refresh_lock;  // serialises refreshes; held across their network and file work

  mutable std::shared_mutex snapshot_lock;
  std::shared_ptr<const CatalogSnapshot> snapshot;
  // Changed, under snapshot_lock, whenever `snapshot` is set or dropped; drawn from one process-wide counter, so a
  // value never names the snapshot of another handle. Lets a thread check its own copy without the lock.
  std::atomic<std::uint64_t> snapshot_version{0};

  mutable std::shared_mutex refreshed_models_lock;
  std::optional<std::vector<CatalogModel>> refreshed_models;

  mutable std::shared_mutex refreshed_at_lock;
  std::optional<UtcTime> refreshed_at;

  std::atomic<std::uint64_t> builds{0};
};
}  // namespace detail

// Cheap to copy; every copy refers to the same shared state.
class CatalogHandle {
 public:
  const CatalogSettings& settings() const noexcept { return state_->settings; }
  const CatalogSnapshot& local_overrides() const noexcept { return state_->local_overrides; }

  // When this process last refreshed successfully.
  std::optional<UtcTime> refreshed_at() const;
  // How many snapshots this handle has built so far.
  std::uint64_t snapshot_builds() const noexcept { return state_->builds.load(std::memory_order_relaxed); }

  bool operator==(const CatalogHandle& other) const noexcept { return state_ == other.state_; }

 private:
  explicit CatalogHandle(std::shared_ptr<detail::HandleState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HandleState> state_;

  friend std::expected<CatalogHandle, CatalogError> catalog_handle_new(CatalogSettings settings);
  friend CatalogHandle catalog_handle_with_overrides(CatalogSettings settings, CatalogSnapshot overrides);
  friend std::shared_ptr<const CatalogSnapshot> handle_snapshot(const CatalogHandle& handle);
  friend std::unique_lock<std::mutex> handle_refresh_lock(const CatalogHandle& handle);
  friend void handle_invalidate(const CatalogHandle& handle);
  friend std::unique_lock<std::mutex> handle_refresh_serial(const CatalogHandle& handle);
  friend void handle_publish_refresh(const CatalogHandle& handle, std::vector<CatalogModel> records,
                                     UtcTime fetched_at);
};

// Reads the local overrides named by `settings`; fails with their error.
std::expected<CatalogHandle, CatalogError> catalog_handle_new(CatalogSettings settings);

// A handle over overrides that are already read (tests, and callers that assemble overrides themselves).
CatalogHandle catalog_handle_with_overrides(CatalogSettings settings, CatalogSnapshot overrides);

// The current snapshot, built first when there is none. Never fails. Callers that find no snapshot at once wait for
// the one build in progress and share its result.
std::shared_ptr<const CatalogSnapshot> handle_snapshot(const CatalogHandle& handle);

// The rebuild lock: a refresh holds it while it publishes, so no rebuild mixes old and new records.
std::unique_lock<std::mutex> handle_refresh_lock(const CatalogHandle& handle);

// Drops the cached snapshot; holders of the old one keep it unchanged, the next handle_snapshot builds anew.
void handle_invalidate(const CatalogHandle& handle);

// The lock that makes refreshes of one handle run one at a time. Blocking: take it on a thread that may block.
std::unique_lock<std::mutex> handle_refresh_serial(const CatalogHandle& handle);

// Hands a refresh's records to the handle: under the rebuild lock, replaces the refreshed records, sets the refresh
// time and invalidates the snapshot.
void handle_publish_refresh(const CatalogHandle& handle, std::vector<CatalogModel> records, UtcTime fetched_at);

// The carried catalogue with the cached public catalogue imported over it (when there is a readable cache).
CatalogSnapshot base_catalog(const CatalogSettings& settings);

}  // namespace corvane::catalog
