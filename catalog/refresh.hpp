#pragma once
// Keeping the catalogue current: a conditional download of the public catalogue, validated by importing it, stored
// in the cache files and handed to the handle. A refresh never fails; problems come back as Stale with the text.
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include "catalog/handle.hpp"

namespace corvane::catalog {

struct RefreshOffline {
  bool operator==(const RefreshOffline&) const = default;
};
struct RefreshFresh {
  bool operator==(const RefreshFresh&) const = default;
};
struct RefreshUpdated {
  std::uint64_t models = 0;
  bool operator==(const RefreshUpdated&) const = default;
};
struct RefreshNotModified {
  bool operator==(const RefreshNotModified&) const = default;
};
struct RefreshStale {
  std::string reason;  // the error's display text
  bool operator==(const RefreshStale&) const = default;
};

using RefreshOutcome = std::variant<RefreshOffline, RefreshFresh, RefreshUpdated, RefreshNotModified, RefreshStale>;

// "Offline", "Fresh", "NotModified", "Updated { models: 7824 }", "Stale { reason: \"...\" }".
std::string refresh_outcome_text(const RefreshOutcome& outcome);

// Runs one refresh. Blocking (file and network work on the calling thread): call it from a thread that may block,
// never from an event-loop worker. Refreshes of one handle run one at a time; a second caller waits, then normally
// finds the catalogue Fresh.
// A `stop` flag that turns true ends the download early and keeps the cache files as they were (Stale).
RefreshOutcome refresh_catalog(const CatalogHandle& handle, bool force, const std::atomic<bool>* stop = nullptr);

// Starts refresh_catalog(handle, false) as a background job of the process's runtime (runtime/background.hpp),
// keeping its own reference to the handle. Nothing when offline or when there is no runtime to run it. Dropping
// the future leaves the refresh running; at process exit it is stopped and waited for within a bound.
std::optional<std::future<RefreshOutcome>> spawn_catalog_refresh(const CatalogHandle& handle);

}  // namespace corvane::catalog
