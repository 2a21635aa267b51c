#include "catalog/refresh.hpp"

#include <system_error>
#include <thread>

#include "catalog/cache.hpp"
#include "catalog/http_fetch.hpp"
#include "catalog/import.hpp"
#include "json/time.hpp"
#include "json/utf8.hpp"

namespace corvane::catalog {
namespace {

// The reason as a quoted literal: \" \\ \n \r \t, other control characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

RefreshOutcome stale(const CatalogError& error) { return RefreshStale{catalog_error_display(error)}; }

struct ValidatedCache {
  std::string body;
  std::optional<CacheMetadata> metadata;
};

}  // namespace

std::string refresh_outcome_text(const RefreshOutcome& outcome) {
  struct Visitor {
    std::string operator()(const RefreshOffline&) const { return "Offline"; }
    std::string operator()(const RefreshFresh&) const { return "Fresh"; }
    std::string operator()(const RefreshNotModified&) const { return "NotModified"; }
    std::string operator()(const RefreshUpdated& u) const { return fmt::format("Updated {{ models: {} }}", u.models); }
    std::string operator()(const RefreshStale& s) const {
      std::string out = "Stale { reason: ";
      append_quoted(out, s.reason);
      out += " }";
      return out;
    }
  };
  return std::visit(Visitor{}, outcome);
}

RefreshOutcome refresh_catalog(const CatalogHandle& handle, bool force) {
  const CatalogSettings& settings = handle.settings();
  if (settings.offline) return RefreshOffline{};

  auto serial = handle_refresh_serial(handle);

  // What we already hold, if it still imports.
  std::optional<ValidatedCache> validated;
  if (auto cached = read_catalog_cache(settings)) {
    if (import_catalog_json(cached->body, std::nullopt)) {
      validated = ValidatedCache{std::move(cached->body), std::move(cached->metadata)};
    }
  }
  const CacheMetadata* metadata = validated && validated->metadata ? &*validated->metadata : nullptr;

  std::optional<UtcTime> known = handle.refreshed_at();
  if (!known && metadata != nullptr) known = metadata->fetched_at;
  if (!force && known) {
    const auto age = json::utc_now() - *known;
    if (age >= std::chrono::nanoseconds::zero() && age < settings.max_age) return RefreshFresh{};
  }

  if (!catalog_url_allowed(settings.source_url)) {
    return stale(CatalogError::invalid("catalog address must use https (plain http only for a loopback host)"));
  }
  std::optional<std::string> if_none_match;
  if (metadata != nullptr && metadata->etag) if_none_match = *metadata->etag;

  auto response = catalog_fetch(settings.source_url, if_none_match, kCatalogSizeLimit);
  if (!response) return stale(response.error());

  std::optional<std::string> etag;
  if (response->etag && etag_acceptable(*response->etag)) {
    etag = std::move(response->etag);
  } else if (response->status == 304 && metadata != nullptr) {
    etag = metadata->etag;
  }

  const long status = response->status;
  std::string document;
  if (status == 304) {
    if (metadata == nullptr || !metadata->etag) return stale(CatalogError::invalid("304 without a validated ETag"));
    if (!validated) return stale(CatalogError::invalid("304 without a validated cache"));
    document = std::move(validated->body);
  } else if (status >= 300 && status <= 399) {
    return stale(CatalogError::invalid("catalog redirects are not allowed"));
  } else if (status >= 400 && status <= 599) {
    return stale(CatalogError::http(fmt::format("server answered with status {}", status)));
  } else if (status >= 200 && status <= 299) {
    if (!json::is_valid_utf8(response->body)) return stale(CatalogError::invalid("catalog is not UTF-8"));
    document = std::move(response->body);
  } else {
    return stale(CatalogError::invalid("catalog returned an unexpected status"));
  }

  const UtcTime fetched_at = json::utc_now();
  auto records = import_catalog_json(document, fetched_at);
  if (!records) return stale(records.error());

  if (settings.cache_path) {
    CacheMetadata written{std::move(etag), fetched_at, sha256_hex(document)};
    if (auto stored = write_catalog_cache(*settings.cache_path, document, written); !stored) {
      return stale(stored.error());
    }
  }

  const auto count = static_cast<std::uint64_t>(records->size());
  handle_publish_refresh(handle, std::move(*records), fetched_at);
  if (status == 304) return RefreshNotModified{};
  return RefreshUpdated{count};
}

std::optional<std::future<RefreshOutcome>> spawn_catalog_refresh(const CatalogHandle& handle) {
  if (handle.settings().offline) return std::nullopt;
  std::promise<RefreshOutcome> promise;
  auto future = promise.get_future();
  try {
    std::thread([handle, promise = std::move(promise)]() mutable {
      try {
        promise.set_value(refresh_catalog(handle, false));
      } catch (...) {
        // Only allocation failure can get here; the outcome is read by nobody in that case.
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return future;
}

}  // namespace corvane::catalog
