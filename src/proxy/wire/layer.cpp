/*
 * Wraps the chat handler so that POSTs to native endpoints reach it as canonical chat requests and
 * its answers return in the caller's own format. Headers, receipt store and caller scope are
 * settled first, because the later steps read them. A small plain body is then rewritten from text
 * to text; others are parsed, converted, given a replay if they are Responses requests, checked
 * and written out under a size limit. The record filled on the way goes to the answer side.
 * Failures before the handler is called become error responses in the caller's format.
 */
#include "proxy/wire/layer.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "dispatch/convert.hpp"
#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "model/chat_request.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "proxy/body_limits.hpp"
#include "proxy/wire/answer.hpp"
#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/convert_jobs.hpp"
#include "proxy/wire/converted_check.hpp"
#include "proxy/wire/limited_json.hpp"
#include "proxy/wire/plain_chat_request.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "proxy/wire/replay_limit.hpp"
#include "proxy/wire/responses/replay.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;
using server::Request;
using server::Response;
using RequestHalf = std::expected<NativeWireRequest, Response>;

constexpr std::string_view kGeminiModelsPathPrefix = "/v1beta/models/";
constexpr std::string_view kEncryptedReasoningInclude = "reasoning.encrypted_content";

// A tab or printable ASCII, the only bytes a credential may carry here.
bool credential_bytes(std::string_view value) {
  for (const char c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed. DEL, 0x7F, is
    // refused as well.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_credential(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  const auto first = text.find_first_not_of(kBlank);
  // Text made of blanks alone gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// An `include` that is no array, or entries that are not text, simply count as not naming it.
bool names_encrypted_reasoning(const Json& body) {
  const Json* include = json::array_member(body, "include");
  if (include == nullptr) return false;
  for (const Json& item : *include) {
    if (item.is_string() && item.get_ref<const std::string&>() == kEncryptedReasoningInclude) return true;
  }
  return false;
}

// Where a converted Responses request would go. Any failure on the way means no target, silently.
std::optional<ReplayTarget> replay_target(const providers::ProviderRegistry& registry, const Json& converted) {
  try {
    auto request = model::chat_request_from_json(converted);
    if (!request) return std::nullopt;
    auto provider_request = dispatch::chat_request_to_json(registry, *request);
    if (!provider_request) return std::nullopt;
    // Points into the provider request, so the model must be resolved before that value is moved
    // into the result.
    const std::string* model = json::text_member(*provider_request, "model");
    if (model == nullptr) return std::nullopt;
    auto resolved = providers::resolve_provider(registry, *model);
    if (!resolved) return std::nullopt;
    return ReplayTarget{std::move(resolved->provider), std::move(resolved->model), std::move(*provider_request)};
  } catch (...) {
    return std::nullopt;
  }
}

// A job's value, or its refusal: busy is 503, no outcome is 503 "unavailable", an error text is 400 (413 for the
// over-limit text when `over_limit_413`, and for a converted request past the size or complexity limits; 503 for
// the store's "unavailable").
template <class T>
std::expected<T, Response> job_value(std::optional<JobOutcome<T>> outcome, NativeWire wire, bool over_limit_413) {
  if (!outcome) return std::unexpected(conversion_error_response(wire, kWireJobWithoutOutcome, 503));
  if (std::holds_alternative<JobBusy>(*outcome)) {
    return std::unexpected(conversion_error_response(wire, std::nullopt, 503));
  }
  // Job errors arrive as plain text, so comparing with the known constants is what picks the
  // status. The replay limit counts as 413 only if the caller asked for that; otherwise it takes
  // the ordinary conversion path below.
  if (auto* error = std::get_if<JobError>(&*outcome)) {
    if ((over_limit_413 && error->text == kReplayMetadataOverLimit) || error->text == kWireJsonTooComplex ||
        error->text == kWireBodyTooLarge) {
      return std::unexpected(native_error_response(wire, 413, error->text));
    }
    return std::unexpected(conversion_error_response(wire, error->text, 400));
  }
  return std::move(std::get<T>(*outcome));
}

// The request the handler is given: `written`, the converted request's text, as its body.
NativeWireRequest converted_wire_request(Request request, NativeRequestRecord record, std::string written,
                                         NativeEndpoint endpoint, receipts::DefaultReceiptStore store,
                                         std::string caller) {
  request.headers.set("content-type", "application/json");
  // The length sent by the client describes the old body and would be wrong for the converted one.
  request.headers.remove("content-length");
  // Taken before the move, after which the string's size can no longer be relied on.
  const std::size_t written_bytes = written.size();
  request.body = server::body_from_bytes(std::move(written));
  // Written here from a value whose nesting was checked: one JSON value, which the handler need not check again.
  request.extensions.insert(CheckedJsonBody{request.body, written_bytes});
  // One object with two owners: the request carries it to the handler, and the record keeps it for
  // the answer side.
  record.held_log = std::make_shared<dispatch::HeldLogRecord>();
  request.extensions.insert(record.held_log);
  record.endpoint = std::move(endpoint);
  record.store = std::move(store);
  record.caller = std::move(caller);
  return NativeWireRequest{std::move(request), std::move(record)};
}

// What every converted request starts with: its headers normalised, the receipt store it may read and the caller's
// scope.
struct WireIntake {
  receipts::DefaultReceiptStore store;
  std::string caller;
};

// Changes the request's headers, so it must run once for a request: a second run would hash the
// already scoped idempotency key again.
WireIntake wire_intake(Request& request, NativeWire wire) {
  const receipts::DefaultReceiptStore* carried = request.extensions.get<receipts::DefaultReceiptStore>();
  WireIntake intake{carried != nullptr ? *carried : receipts::fallback_receipt_store(), std::string()};
  // Has to come before caller_identity, which looks at `authorization` alone; a client that sent
  // only an `x-api-key` would otherwise fall into the anonymous scope.
  normalize_api_key_header(request.headers);
  intake.caller = caller_identity(request.headers);
  if (const auto key = request.headers.get("idempotency-key")) {
    // The client's key is replaced by a digest bound to wire and caller, so the same key sent by
    // two callers, or on two wires, does not collide.
    const std::string scoped = scoped_idempotency_key(wire, intake.caller, *key);
    request.headers.set("idempotency-key", scoped);
  }
  return intake;
}

// The usual request converted straight from its text, without a value on either side; nothing, with `bytes` left
// as they were, for any other.
std::optional<NativeWireRequest> plain_wire_request(Request& request, std::string& bytes, NativeEndpoint& endpoint,
                                                    WireIntake& intake) {
  const NativeWire wire = endpoint.kind;
  const receipts::DefaultReceiptStore& store = intake.store;
  // Gemini bodies take the general path, where model and stream are filled in from the endpoint.
  // Larger bodies, and stores without state, go there too.
  if (wire == NativeWire::Gemini || bytes.size() > kCallerThreadConversionBytes || !store.state) return std::nullopt;
  const PlainResponsesLimits limits{json::REQUEST_JSON_BUDGET, receipts::replay_read_budget(store),
                                    static_cast<std::size_t>(store.max_converted_request_bytes)};
  NativeRequestRecord record;
  std::string canonical;
  if (wire == NativeWire::Responses) {
    std::optional<PlainResponsesText> plain = plain_responses_text(bytes, limits);
    // Up to here nothing has been moved out of the arguments, so the caller can carry on with them
    // on the general path. Once a plain text is found, they are used up.
    if (!plain) return std::nullopt;
    record.requested_model = std::move(plain->model);
    record.responses_replay = std::move(plain->replay);
    canonical = std::move(plain->canonical);
  } else {
    std::optional<PlainChatText> plain = plain_chat_text(bytes, wire, limits);
    if (!plain) return std::nullopt;
    record.requested_model = std::move(plain->model);
    canonical = std::move(plain->canonical);
  }
  // Swapping with an empty string releases the old body's memory, which clear() need not do.
  std::string().swap(bytes);
  return converted_wire_request(std::move(request), std::move(record), std::move(canonical), std::move(endpoint),
                                std::move(intake.store), std::move(intake.caller));
}

boost::asio::awaitable<RequestHalf> converted_request(Request request, NativeEndpoint endpoint,
                                                      std::shared_ptr<const providers::ProviderRegistry> registry,
                                                      boost::asio::thread_pool& pool, WireIntake intake,
                                                      std::optional<std::string> at_hand);

// Gives a response that is already known the awaitable type a service must return.
boost::asio::awaitable<Response> answer_now(Response answer) { co_return answer; }

// Holds `next` and `pool` by reference across suspensions, so both must outlive the request being
// served.
boost::asio::awaitable<Response> serve_native(const server::Service& next, Request request,
                                              NativeEndpoint endpoint,
                                              std::shared_ptr<const providers::ProviderRegistry> registry,
                                              boost::asio::thread_pool& pool) {
  WireIntake intake = wire_intake(request, endpoint.kind);
  // A body the connection holds whole is read here: the usual request then needs no coroutine of its own.
  std::optional<std::string> at_hand;
  // There are three cases: nothing at hand, where converted_request reads the body later; a read
  // that failed, refused here with 413; or the whole body.
  if (auto held = server::read_body_at_hand(*request.body, kWireBodyLimit)) {
    if (!*held) co_return native_error_response(endpoint.kind, 413, kWireBodyTooLarge);
    at_hand = std::move(**held);
  }
  std::optional<NativeWireRequest> converted;
  // When this gives nothing, `at_hand` is still intact and is passed on below, so the body is not
  // read a second time.
  if (at_hand) converted = plain_wire_request(request, *at_hand, endpoint, intake);
  if (!converted) {
    auto half = converted_request(std::move(request), std::move(endpoint), std::move(registry), pool,
                                  std::move(intake), std::move(at_hand));
    RequestHalf general = co_await std::move(half);
    if (!general) co_return std::move(general.error());
    converted.emplace(std::move(*general));
  }
  auto work = next(std::move(converted->request));
  Response native = co_await std::move(work);
  // The plain rendering is tried first and gets the response without a move. Only if it gives
  // nothing are response and record handed over to the general rendering, which may use the pool.
  if (std::optional<Response> answer = plain_wire_answer(native, converted->record)) co_return std::move(*answer);
  auto answering = native_wire_answer(std::move(native), std::move(converted->record), pool);
  co_return co_await std::move(answering);
}

}  // namespace

// An `authorization` header the client sent wins, then `x-api-key`, then `x-goog-api-key`; the key
// abc becomes "Bearer abc". A key with bytes outside the permitted range adds no header, and the
// request then counts as anonymous.
void normalize_api_key_header(server::Headers& headers) {
  if (headers.contains("authorization")) return;
  std::optional<std::string_view> key = headers.get("x-api-key");
  if (!key) key = headers.get("x-goog-api-key");
  if (!key || !credential_bytes(*key)) return;
  std::string value = "Bearer " + std::string(*key);
  headers.add("authorization", value);
}

// The scope is a digest, so the credential itself does not travel on as an identifier.
std::string caller_identity(const server::Headers& headers) {
  const std::optional<std::string_view> authorization = headers.get("authorization");
  if (!authorization || !credential_bytes(*authorization)) {
    // Every request without a usable credential shares this scope: hashed once.
    static const std::string anonymous = platform::sha256_hex("anonymous");
    return anonymous;
  }
  std::string_view credential = *authorization;
  // "Bearer k1", "bearer k1" and "Bearer  k1 " all give the digest of k1 and so one scope. Any
  // other scheme keeps its name in the hashed text.
  if (credential.starts_with("Bearer ") || credential.starts_with("bearer ")) credential.remove_prefix(7);
  return platform::sha256_hex(trim_credential(credential));
}

// Hashes native:WIRE:IDENTITY:KEY. An identity from caller_identity is a hex digest without a
// colon, so a client key that contains colons does not blur where the key starts.
std::string scoped_idempotency_key(NativeWire wire, std::string_view identity, std::string_view key) {
  std::string text = "native:";
  text += native_wire_name(wire);
  text += ':';
  text += identity;
  text += ':';
  text += platform::decode_utf8_lossy(key);
  return platform::sha256_hex(text);
}

// Converts a request without calling a handler. This is no coroutine itself: the headers are
// handled at the call, while reading and converting wait until the result is awaited.
boost::asio::awaitable<RequestHalf> native_wire_request(Request request, NativeEndpoint endpoint,
                                                        std::shared_ptr<const providers::ProviderRegistry> registry,
                                                        boost::asio::thread_pool& pool) {
  WireIntake intake = wire_intake(request, endpoint.kind);
  return converted_request(std::move(request), std::move(endpoint), std::move(registry), pool, std::move(intake),
                           std::nullopt);
}

namespace {

boost::asio::awaitable<RequestHalf> converted_request(Request request, NativeEndpoint endpoint,
                                                      std::shared_ptr<const providers::ProviderRegistry> registry,
                                                      boost::asio::thread_pool& pool, WireIntake intake,
                                                      std::optional<std::string> at_hand) {
  const NativeWire wire = endpoint.kind;
  std::expected<std::string, server::ReadBodyError> bytes;
  // Bytes passed in have already been tried as a plain request by serve_native, so only a body
  // read here gets that attempt.
  if (at_hand) {
    bytes = std::move(*at_hand);
  } else {
    auto reading = server::read_body(*request.body, kWireBodyLimit);
    bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(native_error_response(wire, 413, kWireBodyTooLarge));
    if (std::optional<NativeWireRequest> plain = plain_wire_request(request, *bytes, endpoint, intake)) {
      co_return std::move(*plain);
    }
  }
  // Taken out only now, because the plain attempt above needs the intake whole.
  receipts::DefaultReceiptStore store = std::move(intake.store);
  std::string caller = std::move(intake.caller);

  Json body;
  auto* checked = request.extensions.get<CheckedJsonBody>();
  // A value parsed earlier is used only if it belongs to this very body object and the sizes
  // agree. If the body was replaced in between, the bytes are parsed afresh.
  if (checked != nullptr && checked->value && checked->body == request.body && checked->size == bytes->size()) {
    // Read already, within the same budget, by the body-limit layer.
    body = std::move(*checked->value);
    // The extension stays on the request, so it is emptied to keep the moved-from value from being
    // taken for a parsed body.
    checked->value.reset();
  } else {
    json::BoundedJson parsed = json::json_from_slice_bounded(*bytes, json::REQUEST_JSON_BUDGET);
    if (!parsed) {
      // Valid limits and valid syntax are told apart: JSON beyond the complexity budget is 413,
      // malformed JSON is 400.
      if (parsed.error().exceeds_complexity_limit()) {
        co_return std::unexpected(native_error_response(wire, 413, kWireJsonTooComplex));
      }
      co_return std::unexpected(native_error_response(wire, 400, kWireInvalidJson));
    }
    body = std::move(*parsed);
  }
  // Kept because the text is freed next; the size later decides where work runs and serves as a
  // length hint for the writer.
  const std::size_t body_bytes = bytes->size();
  std::string().swap(*bytes);  // the body is held once: as the value from here on

  if (wire == NativeWire::Gemini) {
    // A body of `null` counts as an empty object, while any other value that is not an object is
    // refused. Model and stream from the path then overwrite members of the same name in the body.
    if (body.is_null()) body = Json::object();
    if (!body.is_object()) co_return std::unexpected(native_error_response(wire, 400, kWireNotAnObject));
    body["model"] = endpoint.model;
    body["stream"] = endpoint.stream;
  }

  NativeRequestRecord record;
  // Both facts are recorded now because the body is moved into the conversion below.
  record.requested_model = json::member_or_null(body, "model");
  record.include_encrypted_reasoning = names_encrypted_reasoning(body);

  // Only work that looks receipts up queues for a permit; the rest needs nothing the store guards.
  const bool reads_receipts = conversion_may_read_receipts(body, wire);
  // A default permit stands for work that need not queue. The optional becomes empty only when a
  // real permit was asked for and not granted, which is answered with 503.
  std::optional<ConversionPermit> permit = ConversionPermit();
  if (reads_receipts) {
    auto admitting = acquire_conversion_permit(store, PermitSide::request);
    permit = co_await std::move(admitting);
    if (!permit) co_return std::unexpected(conversion_error_response(wire, std::nullopt, 503));
  }
  std::optional<JobOutcome<Json>> conversion;
  // Receipt lookups block, so a conversion that may read them goes to the pool whatever its size.
  // Only small bodies without lookups are converted on the calling thread.
  if (!reads_receipts && body_bytes <= kCallerThreadConversionBytes) {
    conversion = native_convert_here(std::move(*permit), std::move(body), wire, store, caller);
  } else {
    auto converting = native_convert(pool, std::move(*permit), std::move(body), wire, store, caller, body_bytes);
    conversion = co_await std::move(converting);
  }
  // The flag makes a history over the replay limit a 413 here, unlike after the replay job below.
  std::expected<Json, Response> converted = job_value(std::move(conversion), wire, true);
  if (!converted) co_return std::unexpected(std::move(converted.error()));

  const bool depends_on_target = wire == NativeWire::Responses && responses::replay_depends_on_target(*converted);
  std::optional<Json> untouched;
  // A request that does not depend on the target and drops no reasoning is left as preparing the replay finds it:
  // only the summary is needed.
  if (wire == NativeWire::Responses && !depends_on_target) untouched = responses::untouched_replay_summary(*converted);
  if (untouched) {
    record.responses_replay = std::move(*untouched);
  } else if (wire == NativeWire::Responses) {
    std::optional<ReplayTarget> target;
    // Working the target out costs about as much as the conversion: only a history it can change needs it.
    if (registry && depends_on_target) target = replay_target(*registry, *converted);
    // Preparing the replay reads no receipt, even for a history that was looked up: unless the body is large it
    // runs here, without a permit or a trip to the pool.
    const bool on_caller = body_bytes <= kCallerThreadConversionBytes;
    // The first permit was handed to the conversion job, so a replay that goes to the pool after
    // lookups has to acquire one of its own.
    std::optional<ConversionPermit> replay_permit = ConversionPermit();
    if (reads_receipts && !on_caller) {
      auto admitting_replay = acquire_conversion_permit(store, PermitSide::request);
      replay_permit = co_await std::move(admitting_replay);
      if (!replay_permit) co_return std::unexpected(conversion_error_response(wire, std::nullopt, 503));
    }
    const receipts::ReplayReadBudget limits = receipts::replay_read_budget(store);
    auto preparing = responses_replay_job(pool, std::move(*replay_permit), std::move(target), std::move(*converted),
                                          limits, store.lock_timeout, on_caller);
    auto prepared_outcome = co_await std::move(preparing);
    std::expected<ConvertedResponsesRequest, Response> prepared = job_value(std::move(prepared_outcome), wire, false);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The replay job was given the converted request, and its result takes that place, so the
    // check and the writing below see the version the replay left.
    converted = std::move(prepared->request);
    record.responses_replay = std::move(prepared->replay);
  }

  if (const auto fault = converted_request_fault(*converted, wire)) {
    co_return std::unexpected(native_error_response(wire, fault->status, fault->text));
  }

  // The converted request is about as long as the compact body it came from.
  auto written = write_json_within_limit(*converted, static_cast<std::size_t>(store.max_converted_request_bytes),
                                         body_bytes);
  // The limit applies to the text as written for the handler, so a body that was accepted on
  // arrival can still be refused for its converted size.
  if (!written) co_return std::unexpected(native_error_response(wire, 413, written.error()));
  co_return converted_wire_request(std::move(request), std::move(record), std::move(*written), std::move(endpoint),
                                   std::move(store), std::move(caller));
}

}  // namespace

// The registry is shared by the services and requests made here, while the pool is held by
// reference and must outlive the layer.
server::Layer native_wire_layer(std::shared_ptr<const providers::ProviderRegistry> registry,
                                boost::asio::thread_pool& pool) {
  return [registry = std::move(registry), &pool](server::Service next) -> server::Service {
    return [registry, &pool, next = std::move(next)](Request&& request) -> boost::asio::awaitable<Response> {
      // Other methods and unknown paths go to the next service with their headers and body
      // untouched, since wire_intake runs only inside serve_native.
      if (request.method != "POST") return next(std::move(request));
      std::optional<NativeEndpoint> endpoint = detect_native_wire(request.path());
      if (!endpoint) {
        // A path under the Gemini models prefix that matched no endpoint is answered here with a
        // Gemini-style 404, so the next service never sees it.
        if (request.path().starts_with(kGeminiModelsPathPrefix)) {
          return answer_now(native_error_response(NativeWire::Gemini, 404, kGeminiActionsOnly));
        }
        return next(std::move(request));
      }
      return serve_native(next, std::move(request), std::move(*endpoint), registry, pool);
    };
  };
}

}  // namespace corvane::proxy::wire
