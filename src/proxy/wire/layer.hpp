#pragma once
// The innermost request layer of the proxy: a POST to a dialect path is read, checked and converted into the
// native chat request the chat handler reads, scoped to its caller; every other request passes untouched. Path
// and method never change, only headers and body.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/usage_log.hpp"
#include "providers/registry.hpp"
#include "proxy/server/service.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/replay_limit.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire {

inline constexpr std::size_t kWireBodyLimit = 2097152;

inline constexpr std::string_view kWireInvalidJson = "invalid JSON request";
inline constexpr std::string_view kWireNotAnObject = "request must be an object";
inline constexpr std::string_view kWireJobWithoutOutcome = "native replay metadata is unavailable";
inline constexpr std::string_view kGeminiActionsOnly =
    "this endpoint serves the generateContent and streamGenerateContent actions only";

// What the request half keeps for the answer half.
struct NativeRequestRecord {
  NativeEndpoint endpoint;
  receipts::DefaultReceiptStore store;
  std::string caller;                                // caller identity: the receipt scope
  nlohmann::json requested_model;                    // the body's "model" as converted, null when absent
  bool include_encrypted_reasoning = false;          // "include" names "reasoning.encrypted_content"
  nlohmann::json responses_replay;                   // Responses only, else null
  // The request's final log record, which the dispatch leaves for the finished client answer to settle.
  std::shared_ptr<dispatch::HeldLogRecord> held_log;
  std::optional<std::string> receipt_failure;  // set while answering: the store's text when receipts failed
};

struct NativeWireRequest {
  server::Request request;  // the rebuilt request, for the handler chain
  NativeRequestRecord record;
};

// Without "authorization", the first "x-api-key" value (else the first "x-goog-api-key" value) becomes
// "authorization: Bearer <key>" when every byte of it is a tab or printable ASCII. The source header stays.
void normalize_api_key_header(server::Headers& headers);

// Hex SHA-256 of the bearer credential of the first "authorization" value, trimmed; "anonymous" when there is
// none or it holds a byte outside tab and printable ASCII. Only exactly "Bearer " or "bearer " is a prefix.
std::string caller_identity(const server::Headers& headers);

// Hex SHA-256 of "native:" + dialect name + ":" + identity + ":" + the key read as UTF-8 (invalid bytes as U+FFFD).
std::string scoped_idempotency_key(NativeWire wire, std::string_view identity, std::string_view key);

// The request half on a POST to `endpoint`: the rebuilt request and what the answer half needs, or the refusal in
// the dialect. The store comes from the request's extensions, else the process-wide fallback store; jobs run on
// `pool`; the registry gives a Responses request its replay target.
boost::asio::awaitable<std::expected<NativeWireRequest, server::Response>> native_wire_request(
    server::Request request, NativeEndpoint endpoint, std::shared_ptr<const providers::ProviderRegistry> registry,
    boost::asio::thread_pool& pool);

// The layer over the proxy state's registry: the request half, the handler chain, then the answer half
// (native_wire_answer) on the same pool.
server::Layer native_wire_layer(std::shared_ptr<const providers::ProviderRegistry> registry,
                                boost::asio::thread_pool& pool);

}  // namespace corvane::proxy::wire
