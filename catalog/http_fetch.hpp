#pragma once
// The catalogue download: one blocking GET over libcurl. http and https only, no redirects followed, certificates
// checked, 5 s to connect and 20 s for the whole exchange, the body capped while it is read. Error texts never name
// the address.
#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/error.hpp"

namespace corvane::catalog {

inline constexpr std::string_view kCatalogUserAgent = "corvane-catalog/0.3.3";

// The longest entity tag we store or send back.
inline constexpr std::size_t kMaxEtagBytes = 8192;

struct CatalogFetchResponse {
  long status = 0;
  std::optional<std::string> etag;  // the first ETag header, surrounding blanks removed; not yet checked
  std::string body;                 // read only for 2xx answers
};

// Whether an entity tag may be stored and sent back: 1 to kMaxEtagBytes of visible ASCII and tabs.
bool etag_acceptable(std::string_view etag);

// A 2xx body larger than `max_body` fails with Invalid "catalog exceeds size limit", checked from Content-Length
// before reading and before each chunk is appended. A bad `if_none_match` fails with the Http kind.
// A `stop` flag that turns true ends the exchange within about a second (Http "request cancelled").
std::expected<CatalogFetchResponse, CatalogError> catalog_fetch(const std::string& url,
                                                                const std::optional<std::string>& if_none_match,
                                                                std::size_t max_body,
                                                                const std::atomic<bool>* stop = nullptr);

}  // namespace corvane::catalog
