#include "proxy/wire/answer.hpp"

#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"
#include "proxy/error/normalize.hpp"
#include "proxy/server/sse_keepalive.hpp"
#include "proxy/wire/answer_receipts.hpp"
#include "proxy/wire/plain_answer.hpp"
#include "proxy/wire/response.hpp"
#include "proxy/wire/responses/response_body.hpp"
#include "proxy/wire/responses/stream_encoder.hpp"
#include "proxy/wire/stream_encoder.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;
using server::Response;

constexpr std::string_view kEventStreamType = "text/event-stream";
// Only the nesting is limited: the size limit was applied while reading.
constexpr json::JsonBudget kAnswerJsonBudget{128, std::numeric_limits<std::size_t>::max(),
                                             std::numeric_limits<std::size_t>::max()};

// A handler that answered a stream with a body already in memory: that body as one frame.
class HeldStreamBody final : public server::BodySource {
 public:
  explicit HeldStreamBody(std::string bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<server::BodyFrame> next() override {
    if (given_ || bytes_.empty()) co_return std::optional<std::string>();
    given_ = true;
    co_return std::optional<std::string>(std::move(bytes_));
  }

 private:
  std::string bytes_;
  bool given_ = false;
};

std::unique_ptr<server::BodySource> body_source_of(server::ResponseBody body) {
  if (auto* source = std::get_if<std::unique_ptr<server::BodySource>>(&body)) {
    if (*source) return std::move(*source);
    return std::make_unique<HeldStreamBody>(std::string());  // no source: an empty stream
  }
  return std::make_unique<HeldStreamBody>(std::move(std::get<std::string>(body)));
}

// The whole streamed body, or nothing when it is longer than the limit or its reading failed.
boost::asio::awaitable<std::optional<std::string>> read_whole_answer(server::ResponseBody body) {
  std::unique_ptr<server::BodySource>& source = std::get<std::unique_ptr<server::BodySource>>(body);
  if (!source) co_return std::string();
  std::string bytes;
  for (;;) {
    auto reading = source->next();
    server::BodyFrame frame = co_await std::move(reading);
    if (!frame) co_return std::nullopt;
    if (!*frame) co_return bytes;
    if ((*frame)->size() > kWireAnswerLimit - bytes.size()) co_return std::nullopt;
    bytes += **frame;
  }
}

bool header_safe(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// The text of an error answer that carries no normalised error.
std::string_view error_text_of(const Json& value) {
  if (!value.is_object()) return kAnswerFailedText;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return kAnswerFailedText;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return kAnswerFailedText;
  return message->get_ref<const std::string&>();
}

// Steps shared by rendered and error bodies: the served model, the content type and the compact text (`written`
// when the body was written already, `body` then holding only the served model).
Response finish_answer(Response native, const Json& body, std::optional<std::string> written = std::nullopt) {
  if (body.is_object()) {
    const auto served = body.find(kServedModelHeader);
    if (served != body.end() && served->is_string() && header_safe(served->get_ref<const std::string&>())) {
      native.headers.set(kServedModelHeader, served->get_ref<const std::string&>());
    }
  }
  native.headers.set("content-type", "application/json");
  native.body = written ? std::move(*written) : json::to_json_string(body);
  return native;
}

// The plain rendering of an answer that leaves no receipt to issue, when it has one: from the typed answer the
// handler left beside a body that is still its text, else from the text. A rendering that fails at all is left to
// the general path.
std::optional<PlainAnswerText> plain_answer(const Response& native, std::string_view text,
                                            const NativeRequestRecord& record) {
  const NativeWire wire = record.endpoint.kind;
  try {
    const NativeAnswerValue* typed = native.extensions.get<NativeAnswerValue>();
    const bool typed_current = typed != nullptr && typed->response && typed->text_size == text.size();
    if (wire == NativeWire::Responses) {
      // Shaped to its request by the carrier the request left; only the typed answer is read this way.
      if (!typed_current) return std::nullopt;
      return responses::plain_response_text(*typed->response, record.responses_replay);
    }
    if (typed_current) return render_plain_answer(*typed->response, wire);
    return render_plain_answer(text, wire);
  } catch (...) {
    return std::nullopt;
  }
}

Response stream_answer(Response native, NativeRequestRecord record, boost::asio::thread_pool& pool) {
  std::unique_ptr<server::BodySource> inner = body_source_of(std::move(native.body));
  std::unique_ptr<server::BodySource> events;
  if (record.endpoint.kind == NativeWire::Responses) {
    responses::ResponsesStreamRequest request{std::move(record.requested_model), std::move(record.responses_replay),
                                              record.include_encrypted_reasoning};
    responses::ResponsesStreamSettings settings;
    settings.held_log = std::move(record.held_log);
    events = responses::wire_stream_state_new(std::move(inner), std::move(record.caller), std::move(record.store),
                                              pool, std::move(request), std::move(settings));
  } else {
    StreamEncoderSettings settings;
    settings.held_log = std::move(record.held_log);
    events = sse_body(native_stream_encoder(std::move(inner), record.endpoint.kind, std::move(record.requested_model),
                                            std::move(record.caller), std::move(record.store), pool,
                                            std::move(settings)));
  }
  native.body = server::sse_keepalive_poll(std::move(events));
  return native;
}

// The dialect body of a 2xx answer (its receipt failure noted in `record`), or the refusal that replaces the whole
// answer.
boost::asio::awaitable<std::expected<IssuedAnswer, Response>> rendered_body(Json value, NativeRequestRecord& record,
                                                                            boost::asio::thread_pool& pool) {
  const NativeWire wire = record.endpoint.kind;
  // A Responses body is shaped to its request while it is still typed, and written once, straight to text.
  std::optional<ResponsesShaping> shaping;
  if (wire == NativeWire::Responses) {
    shaping.emplace(std::move(record.responses_replay), record.include_encrypted_reasoning, std::nullopt);
  }
  ResponsesShaping* const shaped = shaping ? &*shaping : nullptr;
  auto rendering = render_and_issue(pool, std::move(value), wire, record.store, record.caller, shaped);
  std::expected<IssuedAnswer, std::string> issued = co_await std::move(rendering);
  if (!issued) co_return std::unexpected(conversion_error_response(wire, issued.error(), 500));
  record.receipt_failure = std::move(issued->receipt_failure);
  if (shaped != nullptr && shaped->failure) {
    co_return std::unexpected(native_error_response(wire, 502, *shaped->failure));
  }
  co_return std::move(*issued);
}

constexpr std::string_view kAnswerWriteFailed = "failed to write chat response";

// A 2xx upstream answer the wire had to replace with an error: the request's record says so, with the client's text.
Response replaced_answer(Response error, const NativeRequestRecord& record) {
  if (record.held_log) {
    std::string text(kAnswerFailedText);
    if (const auto* body = std::get_if<std::string>(&error.body)) {
      auto parsed = json::parse_json(*body);
      if (parsed) text = error_body_message(*parsed);
    }
    record.held_log->finish_error(std::move(text));
  }
  return error;
}

}  // namespace

bool is_event_stream_answer(const Response& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  const std::optional<std::string_view> type = answer.headers.get("content-type");
  if (!type || type->size() < 17 || !type->starts_with(kEventStreamType)) return false;
  for (const char c : *type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<Response> plain_wire_answer(Response& native, NativeRequestRecord& record) {
  const auto* held = std::get_if<std::string>(&native.body);
  if (held == nullptr || native.status < 200 || native.status > 299 || held->size() > kWireAnswerLimit ||
      is_event_stream_answer(native)) {
    return std::nullopt;
  }
  std::optional<PlainAnswerText> plain = plain_answer(native, *held, record);
  if (!plain) return std::nullopt;
  // The steps native_wire_answer takes on the same answer, in the same order.
  native.headers.remove("content-length");
  if (plain->served_model && header_safe(*plain->served_model)) {
    native.headers.set(kServedModelHeader, *plain->served_model);
  }
  native.headers.set("content-type", "application/json");
  native.body = std::move(plain->body);
  if (record.held_log) record.held_log->finish_ok(std::nullopt);
  return std::move(native);
}

boost::asio::awaitable<Response> native_wire_answer(Response native, NativeRequestRecord record,
                                                    boost::asio::thread_pool& pool) {
  const NativeWire wire = record.endpoint.kind;
  native.headers.remove("content-length");
  if (is_event_stream_answer(native)) co_return stream_answer(std::move(native), std::move(record), pool);
  const bool succeeded = native.status >= 200 && native.status <= 299;

  std::optional<std::string> bytes;
  if (auto* held = std::get_if<std::string>(&native.body)) {
    // The usual answer is already in memory: taken without a frame to read it.
    if (held->size() <= kWireAnswerLimit) bytes = std::move(*held);
  } else {
    auto reading = read_whole_answer(std::move(native.body));
    bytes = co_await std::move(reading);
  }
  native.body = std::string();
  if (!bytes) co_return replaced_answer(native_error_response(wire, 502, kAnswerTooLarge), record);
  if (succeeded) {
    // Nothing to issue and nothing out of the ordinary: written at once, from the typed answer or the text.
    if (std::optional<PlainAnswerText> plain = plain_answer(native, *bytes, record)) {
      if (plain->served_model && header_safe(*plain->served_model)) {
        native.headers.set(kServedModelHeader, *plain->served_model);
      }
      native.headers.set("content-type", "application/json");
      native.body = std::move(plain->body);
      if (record.held_log) record.held_log->finish_ok(std::nullopt);
      co_return native;
    }
    // The handler left the text of its typed answer unwritten: the general path reads it.
    if (const NativeAnswerValue* typed = native.extensions.get<NativeAnswerValue>();
        typed != nullptr && typed->response && typed->text_size == 0 && bytes->empty() &&
        !model::write_chat_response_json(*typed->response, *bytes)) {
      co_return replaced_answer(native_error_response(wire, 500, kAnswerWriteFailed), record);
    }
  }
  Json value;
  {
    json::BoundedJson parsed = json::json_from_slice_bounded(*bytes, kAnswerJsonBudget);
    if (!parsed) {
      // The handler's own refusals are plain text: they keep their status and say why in the client's format.
      if (succeeded) co_return replaced_answer(native_error_response(wire, 502, kAnswerNotJson), record);
      const std::string_view text = json::is_valid_utf8(*bytes) && !bytes->empty()
                                        ? std::string_view(*bytes)
                                        : kAnswerFailedText;
      const NormalizedError* error = native.extensions.get<NormalizedError>();
      Json body = error != nullptr ? native_error_body(wire, *error, native.status)
                                   : native_error_text_body(wire, native.status, text);
      co_return finish_answer(std::move(native), body);
    }
    value = std::move(*parsed);
  }
  std::string().swap(*bytes);  // held once: as the value from here on

  if (succeeded) {
    auto rendering = rendered_body(std::move(value), record, pool);
    std::expected<IssuedAnswer, Response> rendered = co_await std::move(rendering);
    if (!rendered) co_return replaced_answer(std::move(rendered.error()), record);
    Response answer = finish_answer(std::move(native), rendered->body, std::move(rendered->written));
    if (record.held_log) record.held_log->finish_ok(std::move(record.receipt_failure));
    co_return answer;
  }

  Json body;
  if (const NormalizedError* error = native.extensions.get<NormalizedError>()) {
    body = native_error_body(wire, *error, native.status);
  } else {
    body = native_error_text_body(wire, native.status, error_text_of(value));
  }
  co_return finish_answer(std::move(native), body);
}

}  // namespace corvane::proxy::wire
