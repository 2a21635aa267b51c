#pragma once
// The managed server's per-run access token and the request layer that demands it.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "proxy/server/service.hpp"

namespace corvane::proxy::managed {

inline constexpr std::string_view kManagedTokenHeader = "x-corvane-managed-token";

using TokenDigest = std::array<std::uint8_t, 32>;

// Two random version-4 UUIDs as 64 lowercase hex digits. The error is the whole message to report.
std::expected<std::string, std::string> generate_managed_token();

// SHA-256 of the token's bytes.
TokenDigest token_digest(std::string_view token);

// Passes a request on only when its first x-corvane-managed-token value (visible ASCII, spaces and tabs only)
// has `digest` as its SHA-256 digest, compared in constant time; anything else is answered 401 with the fixed
// "unauthorized" body and goes no further.
server::Service managed_token_check(server::Service inner, std::shared_ptr<const TokenDigest> digest);

// At most `permits` requests in process at once across all routes: a permit is taken before `inner` runs
// (waiting as long as needed) and given back once its response head exists.
server::Service request_limit(server::Service inner, boost::asio::any_io_executor ex, std::size_t permits);

}  // namespace corvane::proxy::managed
