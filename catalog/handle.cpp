#include "catalog/handle.hpp"

#include "catalog/cache.hpp"
#include "catalog/carried.hpp"
#include "catalog/import.hpp"
#include "catalog/overrides.hpp"

namespace corvane::catalog {

std::optional<UtcTime> CatalogHandle::refreshed_at() const {
  std::shared_lock lock(state_->refreshed_at_lock);
  return state_->refreshed_at;
}

std::expected<CatalogHandle, CatalogError> catalog_handle_new(CatalogSettings settings) {
  CatalogSnapshot overrides;
  if (auto loaded = load_local_overrides(settings, overrides); !loaded) return std::unexpected(loaded.error());
  return catalog_handle_with_overrides(std::move(settings), std::move(overrides));
}

CatalogHandle catalog_handle_with_overrides(CatalogSettings settings, CatalogSnapshot overrides) {
  return CatalogHandle(std::make_shared<detail::HandleState>(std::move(settings), std::move(overrides)));
}

CatalogSnapshot base_catalog(const CatalogSettings& settings) {
  CatalogSnapshot catalog = carried_catalog();
  if (auto cached = read_catalog_cache(settings)) {
    std::optional<UtcTime> fetched_at;
    if (cached->metadata) fetched_at = cached->metadata->fetched_at;
    // A cache that does not import is ignored; import_catalog_into inserts nothing on failure.
    (void)import_catalog_into(catalog, cached->body, fetched_at);
  }
  return catalog;
}

namespace {

std::atomic<std::uint64_t> snapshot_versions{0};

std::uint64_t next_snapshot_version() { return snapshot_versions.fetch_add(1, std::memory_order_relaxed) + 1; }

// Every request reads the snapshot several times on every worker thread. Through the handle's lock and its one
// reference count, those reads would all write the same few cache lines; a thread instead keeps its own reference,
// with a count of its own, for as long as the handle's version is unchanged.
struct ThreadSnapshot {
  const detail::HandleState* state = nullptr;
  std::uint64_t version = 0;
  std::shared_ptr<const CatalogSnapshot> snapshot;
};
thread_local ThreadSnapshot tl_snapshot;

const std::shared_ptr<const CatalogSnapshot>& keep_for_thread(const detail::HandleState& state, std::uint64_t version,
                                                              const std::shared_ptr<const CatalogSnapshot>& shared) {
  auto owner = std::make_shared<std::shared_ptr<const CatalogSnapshot>>(shared);
  const CatalogSnapshot* snapshot = owner->get();
  tl_snapshot = ThreadSnapshot{&state, version, std::shared_ptr<const CatalogSnapshot>(std::move(owner), snapshot)};
  return tl_snapshot.snapshot;
}

}  // namespace

std::shared_ptr<const CatalogSnapshot> handle_snapshot(const CatalogHandle& handle) {
  auto& state = *handle.state_;
  if (tl_snapshot.state == &state && tl_snapshot.version == state.snapshot_version.load(std::memory_order_acquire)) {
    return tl_snapshot.snapshot;
  }
  {
    std::shared_lock lock(state.snapshot_lock);
    if (state.snapshot) {
      return keep_for_thread(state, state.snapshot_version.load(std::memory_order_relaxed), state.snapshot);
    }
  }

  std::lock_guard rebuild(state.rebuild_lock);
  {
    // Another caller may have built it while we waited.
    std::shared_lock lock(state.snapshot_lock);
    if (state.snapshot) {
      return keep_for_thread(state, state.snapshot_version.load(std::memory_order_relaxed), state.snapshot);
    }
  }

  CatalogSnapshot catalog;
  {
    std::shared_lock lock(state.refreshed_models_lock);
    if (state.refreshed_models) {
      catalog = carried_catalog();
      for (const auto& model : *state.refreshed_models) insert_catalog_model(catalog, model);
    } else {
      catalog = base_catalog(state.settings);
    }
  }
  apply_catalog_layer(catalog, state.local_overrides);

  auto built = std::make_shared<const CatalogSnapshot>(std::move(catalog));
  state.builds.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t version = 0;
  {
    std::unique_lock lock(state.snapshot_lock);
    state.snapshot = built;
    version = next_snapshot_version();
    state.snapshot_version.store(version, std::memory_order_release);
  }
  return keep_for_thread(state, version, built);
}

std::unique_lock<std::mutex> handle_refresh_lock(const CatalogHandle& handle) {
  return std::unique_lock(handle.state_->rebuild_lock);
}

void handle_invalidate(const CatalogHandle& handle) {
  std::shared_ptr<const CatalogSnapshot> old;
  {
    std::unique_lock lock(handle.state_->snapshot_lock);
    old = std::move(handle.state_->snapshot);
    handle.state_->snapshot.reset();
    handle.state_->snapshot_version.store(next_snapshot_version(), std::memory_order_release);
  }
  // `old` is released here, outside the lock, in case this was the last reference to a large snapshot.
}

std::unique_lock<std::mutex> handle_refresh_serial(const CatalogHandle& handle) {
  return std::unique_lock(handle.state_->refresh_lock);
}

void handle_publish_refresh(const CatalogHandle& handle, std::vector<CatalogModel> records, UtcTime fetched_at) {
  auto& state = *handle.state_;
  auto rebuild = handle_refresh_lock(handle);
  std::optional<std::vector<CatalogModel>> previous;
  {
    std::unique_lock lock(state.refreshed_models_lock);
    previous = std::exchange(state.refreshed_models, std::move(records));
  }
  {
    std::unique_lock lock(state.refreshed_at_lock);
    state.refreshed_at = fetched_at;
  }
  handle_invalidate(handle);
}

}  // namespace corvane::catalog
