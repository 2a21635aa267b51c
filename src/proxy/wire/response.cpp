/*
 * Turns a canonical answer held as JSON into the reply body of one client dialect, and a finished
 * body into the events that close a stream. render_native_answer first builds an AnswerBasis,
 * whose receipt batch starts as the call receipts, passes its parts to the dialect's body builder,
 * then adds the shown counters and the served model. render_native_response issues the batch
 * before it hands the body back. Some paths write JSON text directly instead of building a value
 * first; they repeat the field choices of the ordinary path, so a change to one belongs in both.
 */
#include "proxy/wire/response.hpp"

#include <array>
#include <ctime>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/responses_items.hpp"
#include "model/usage.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/gemini/response.hpp"
#include "proxy/wire/messages_response.hpp"
#include "proxy/wire/responses/output_controls.hpp"
#include "proxy/wire/responses/replay.hpp"
#include "proxy/wire/responses/response_body.hpp"
#include "reasoning/reasoning_text.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;
using RenderResult = std::expected<Json, std::string>;

// In the order they are normalised.
constexpr std::array<std::string_view, 7> kRenderUsageCounters = {
    "input_tokens",      "uncached_input_tokens", "reasoning_tokens",  "output_tokens",
    "total_tokens",      "cache_read_tokens",     "cache_write_tokens",
};

// The counters a client sees under `x-corvane-usage`.
constexpr std::array<std::string_view, 5> kShownUsageCounters = {
    "cache_read_tokens", "cache_write_tokens", "output_tokens", "reasoning_tokens", "uncached_input_tokens",
};

// Unsigned is tested first because a value above the signed 64-bit maximum would turn negative
// through get<std::int64_t>() and be refused. Floats fail both tests, so 0 and 3 are counters
// while 3.0, -1 and "3" are not.
bool is_usage_counter(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Only reads a normalised usage copy, whose counters are all non-negative integers.
std::uint64_t usage_counter(const Json& usage, std::string_view name) {
  // at() throws on a missing name, so `usage` must come from normalized_answer_usage and `name`
  // must be in kRenderUsageCounters.
  return usage.at(std::string(name)).get<std::uint64_t>();
}

// The bare unexpected converts to a RenderResult, so a refusal can be returned or assigned
// directly.
std::unexpected<std::string> render_refused(std::string_view text) { return std::unexpected(std::string(text)); }

// append_chat_usage_of writes these same members as text, so a member added, dropped or renamed
// here has to change there too.
Json chat_usage(const Json& usage) {
  const std::uint64_t read = usage_counter(usage, "cache_read_tokens");
  const std::uint64_t write = usage_counter(usage, "cache_write_tokens");
  // The prompt is rebuilt from its three parts, and `input_tokens` is not read: 100 uncached, 40
  // read and 10 written give 150.
  const std::uint64_t prompt =
      model::add_saturating(model::add_saturating(usage_counter(usage, "uncached_input_tokens"), read), write);
  Json out = Json::object();
  out["cache_read_tokens"] = read;
  out["cache_write_tokens"] = write;
  out["completion_tokens"] = usage_counter(usage, "output_tokens");
  out["completion_tokens_details"] = Json{{"reasoning_tokens", usage_counter(usage, "reasoning_tokens")}};
  out["cost_source"] = corvane::json::member_or_null(usage, "cost_source");
  out["cost_usd"] = corvane::json::member_or_null(usage, "cost_usd");
  out["prompt_tokens"] = prompt;
  out["prompt_tokens_details"] = Json{{"cached_tokens", read}};
  // Copied as reported, not summed from prompt and completion: an answer without a total shows 0
  // here even beside a prompt of 150.
  out["total_tokens"] = usage_counter(usage, "total_tokens");
  return out;
}

// Builds from the inside out: message, then choice, then body, each moved into the next. It has no
// failing path of its own and returns a RenderResult to fit the dialect switch.
RenderResult chat_body(const Json& answer, const Json& message, const Json& usage, const Json* calls,
                       const std::string& finish_reason, receipts::ReceiptBatch& receipts, WallSeconds now) {
  Json shown = Json::object();
  shown["role"] = "assistant";
  // `content` is written even when the message has none, as null, while `refusal` appears just
  // when the message carries it.
  shown["content"] = corvane::json::member_or_null(message, "content");
  if (const Json* refusal = corvane::json::object_member(message, "refusal")) shown["refusal"] = *refusal;
  // An empty call list is left out altogether, so the client sees no `tool_calls` member rather
  // than an empty array.
  if (calls != nullptr && !calls->empty()) {
    Json client_calls = Json::array();
    client_calls.get_ref<Json::array_t&>().reserve(calls->size());
    for (const Json& call : *calls) client_calls.push_back(client_tool_call(call));
    shown["tool_calls"] = std::move(client_calls);
  }
  if (const Json* reasoning = corvane::json::object_member(message, "reasoning"); reasoning != nullptr && reasoning->is_array()) {
    shown["reasoning_details"] = *reasoning;
    shown["reasoning_content"] = reasoning::reasoning_text(message);
    // The identity is computed from the message as the client will see it, so this must come after
    // content, refusal and tool calls are set and before `shown` is moved into the choice. The
    // stored payload is the original reasoning array.
    receipts.push_back(
        receipts::ReceiptToIssue{std::string(kReasoningReceiptKind), reasoning_receipt_identity(shown), *reasoning});
  }

  Json choice = Json::object();
  choice["finish_reason"] = finish_reason;
  choice["index"] = 0;
  choice["message"] = std::move(shown);
  Json body = Json::object();
  body["choices"] = Json::array({std::move(choice)});
  // A whole answer carries its time as `created_at` (the upstream's own when it gave one).
  const Json* created_at = corvane::json::object_member(answer, "created_at");
  // `created` wins and is copied whatever its type; `created_at` counts when it is an integer, so
  // a text timestamp there falls through to the clock. now() is called in that last case alone.
  if (const Json* created = corvane::json::object_member(answer, "created")) {
    body["created"] = *created;
  } else if (created_at != nullptr && created_at->is_number_integer()) {
    body["created"] = *created_at;
  } else {
    body["created"] = now();
  }
  body["id"] = corvane::json::member_or_null(answer, "id");
  body["model"] = corvane::json::member_or_null(answer, "model");
  body["object"] = "chat.completion";
  body["usage"] = chat_usage(usage);
  return body;
}

// The reasoning step takes both the typed response and the receipt batch, so it runs after the
// response is built and before it is consumed by the conversion to JSON.
RenderResult responses_body(const Json& answer, const Json& message, const Json& usage,
                            const std::string& finish_reason, receipts::ReceiptBatch& receipts) {
  model::Response response = responses::responses_response_body(answer, usage, finish_reason);
  responses::responses_reasoning_items(receipts, response, message);
  return model::response_to_json(std::move(response));
}

Json shown_usage_of(const Json& usage) {
  // The end hint saves a lookup per insertion while kShownUsageCounters stays sorted. A name out
  // of order would still land in the right place, just without that saving.
  Json::object_t shown;
  // The names are in order: each goes in at the end.
  for (std::string_view name : kShownUsageCounters) shown.emplace_hint(shown.end(), name, usage_counter(usage, name));
  return Json(std::move(shown));
}

// responses_body shaped to its request and written at once: the text is what render_native_answer would give and
// the shaping then make of it, and the value keeps only the served model.
RenderedAnswer written_responses_answer(Json& answer, const Json& message, const Json& usage,
                                        const std::string& finish_reason, receipts::ReceiptBatch receipts,
                                        ResponsesShaping& shaping) {
  if (responses::plain_responses_answer(message)) {
    // The common answer, text only, goes straight to text; it lists no receipt.
    Json frame = Json::object();
    // Found before the text is written but moved out afterwards: moving it sooner would leave a
    // null in the answer that append_plain_response reads.
    Json* served = nullptr;
    if (auto found = answer.find("x-corvane-served-model"); answer.is_object() && found != answer.end()) {
      served = &*found;
    }
    std::string text;
    responses::append_plain_response(text, answer, usage, finish_reason, shaping.carrier);
    if (served != nullptr) frame["x-corvane-served-model"] = std::move(*served);
    return RenderedAnswer{std::move(frame), std::move(receipts), std::move(text)};
  }
  model::Response response = responses::responses_response_body(answer, usage, finish_reason);
  responses::responses_reasoning_items(receipts, response, message);
  // Shaping comes after the receipts are listed, so they are drawn from the unshaped response and
  // survive a refusal. The carrier is moved out of `shaping` and cannot be used again by the
  // caller.
  auto shaped = responses::apply_responses_controls(response, std::move(shaping.carrier), shaping.include_encrypted);
  if (!shaped) {
    // This still returns a value, not an error, so the caller has to look at `shaping.failure`
    // before using the empty body.
    shaping.failure = std::move(shaped.error());
    return RenderedAnswer{Json::object(), std::move(receipts), std::nullopt};
  }
  // operator[] creates a missing `usage` as null, and the next line turns null or any other
  // non-object into an object that can take the shown counters.
  Json& shown_usage = response.extra["usage"];
  if (!shown_usage.is_object()) shown_usage = Json::object();
  shown_usage["x-corvane-usage"] = shown_usage_of(usage);
  Json frame = Json::object();
  if (auto served = answer.find("x-corvane-served-model"); answer.is_object() && served != answer.end()) {
    // Copied into the response first, then moved into the frame; the other order would put a null
    // into the written text.
    response.extra["x-corvane-served-model"] = *served;
    frame["x-corvane-served-model"] = std::move(*served);
  }
  std::string text;
  model::append_response_json(text, response);
  return RenderedAnswer{std::move(frame), std::move(receipts), std::move(text)};
}

// Gemini keeps its usage under another name. A missing or non-object member is replaced by an
// empty object in the body itself, so the returned reference can take new members at once.
Json& usage_object_of(Json& body, NativeWire dialect) {
  Json& usage = body[dialect == NativeWire::Gemini ? "usageMetadata" : "usage"];
  if (!usage.is_object()) usage = Json::object();
  return usage;
}

server::SseEvent unnamed_event(const Json& data) { return server::SseEvent{{}, corvane::json::to_json_string(data)}; }

// Takes the body by value because it reshapes it in place: the first choice's `message` becomes
// the `delta` of one closing chunk.
std::vector<server::SseEvent> chat_closing_events(Json body) {
  const auto shape_failure = [] {
    return std::vector<server::SseEvent>{
        unnamed_event(native_stream_failure(NativeWire::Chat, kNativeChatShapeMessage))};
  };
  // On a body without `choices` this inserts a null into the local copy, which the array test then
  // refuses.
  Json* choices = body.is_object() ? &body["choices"] : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return shape_failure();
  }
  Json& choice = (*choices)[0];
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return shape_failure();
  // A missing `tool_calls` is fine, but one that is present and not an array, null included, is
  // refused.
  if (auto calls = message->find("tool_calls"); calls != message->end()) {
    if (!calls->is_array()) return shape_failure();
    // All entries are checked before the numbering, since setting a text key on an array or a
    // scalar would throw.
    for (const Json& call : *calls) {
      if (!call.is_object()) return shape_failure();
    }
    // Streamed tool calls carry their position, so two calls get `index` 0 and 1.
    for (std::size_t i = 0; i < calls->size(); ++i) (*calls)[i]["index"] = i;
  }
  // The message is moved out before the erase destroys it, then put back under its new name. The
  // rest of the choice, such as `finish_reason`, stays as it was.
  Json delta = std::move(*message);
  choice.erase(message);
  choice["delta"] = std::move(delta);
  body["object"] = "chat.completion.chunk";
  return {unnamed_event(body), server::SseEvent{{}, "[DONE]"}};
}

std::vector<server::SseEvent> gemini_closing_events(const Json& body) {
  std::vector<server::SseEvent> events;
  for (std::string& chunk : gemini::gemini_closing_chunks(body)) events.push_back(server::SseEvent{{}, std::move(chunk)});
  return events;
}

}  // namespace

std::int64_t unix_now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

Json normalized_answer_usage(const Json& answer) {
  const Json* given = corvane::json::object_member(answer, "usage");
  Json usage = given != nullptr && given->is_object() ? *given : Json::object();
  for (std::string_view name : kRenderUsageCounters) {
    // operator[] adds a missing counter as null, which then fails the test and becomes 0. So
    // {"output_tokens": -3, "cost_usd": 0.1} ends with seven zero counters and its cost untouched.
    Json& counter = usage[std::string(name)];
    if (!is_usage_counter(counter)) counter = 0;
  }
  return usage;
}

namespace {

// What every dialect's rendering starts from: the normalised usage, the tool calls with their receipts listed, and
// the finish reason.
struct AnswerBasis {
  // Null when answer_basis was told to skip it; usage_counter must not be called on it then.
  Json usage;
  // Borrowed from the message inside the answer, so the answer must outlive it and its calls must
  // not be moved. Null when there is no call array.
  const Json* calls = nullptr;
  std::string finish_reason;
  receipts::ReceiptBatch receipts;
};

// Without `with_usage` the usage is left null, for a renderer that reads the answer's own usage in place.
AnswerBasis answer_basis(const Json& answer, const Json& message, bool with_usage = true) {
  AnswerBasis basis;
  if (with_usage) basis.usage = normalized_answer_usage(answer);
  const Json* calls = corvane::json::object_member(message, "tool_calls");
  // A `tool_calls` that is not an array counts as absent: it yields no receipts and does not
  // affect the finish reason.
  if (calls != nullptr && !calls->is_array()) calls = nullptr;
  if (calls != nullptr) {
    for (const Json& call : *calls) {
      // The receipt holds the whole canonical call, not the client's form of it. Calls are not
      // merged by id, and one without an id gets a null identity.
      basis.receipts.push_back(
          receipts::ReceiptToIssue{std::string(kCallReceiptKind), corvane::json::member_or_null(call, "id"), call});
    }
  }
  basis.calls = calls;
  // A finish reason given as text wins even when there are calls. Otherwise a non-empty call list
  // gives "tool_calls", and an empty or missing one gives "stop".
  if (const std::string* given = corvane::json::text_member(answer, "finish_reason")) {
    basis.finish_reason = *given;
  } else {
    basis.finish_reason = calls != nullptr && !calls->empty() ? "tool_calls" : "stop";
  }
  return basis;
}

}  // namespace

TypedResponsesAnswer render_responses_answer(const Json& answer) {
  return render_responses_answer(answer, responses::responses_answer_digest(answer));
}

TypedResponsesAnswer render_responses_answer(const Json& answer, std::string_view digest) {
  const Json& message = corvane::json::member_or_null(answer, "message");
  // Usage is skipped because the response builder below takes the answer itself; the finish reason
  // and the call receipts are still needed.
  AnswerBasis basis = answer_basis(answer, message, false);
  // The body carries what render_native_answer adds to every body: the shown usage and the served model.
  TypedResponsesAnswer typed{responses::responses_shown_response_body(answer, basis.finish_reason, digest),
                             std::move(basis.receipts)};
  responses::responses_reasoning_items(typed.receipts, typed.response, message);
  if (auto served = answer.find("x-corvane-served-model"); answer.is_object() && served != answer.end()) {
    // The end position is just a hint for the insertion, and a member already there under this
    // name is overwritten. The value is copied because the answer is const.
    typed.response.extra.insert_or_assign(typed.response.extra.end(), "x-corvane-served-model", *served);
  }
  return typed;
}

std::expected<RenderedAnswer, std::string> render_native_answer(Json answer, NativeWire dialect, WallSeconds now,
                                                                ResponsesShaping* shaping) {
  // A reference into `answer`, which this function owns by value; that is why parts of it can be
  // moved out once the builders have read them.
  const Json& message = corvane::json::member_or_null(answer, "message");
  AnswerBasis basis = answer_basis(answer, message);
  const Json& usage = basis.usage;
  const Json* calls = basis.calls;
  const std::string& finish_reason = basis.finish_reason;
  receipts::ReceiptBatch& receipts = basis.receipts;

  // Shaping passed with another dialect is ignored, and the body then comes back as a JSON value
  // with `written` unset.
  if (dialect == NativeWire::Responses && shaping != nullptr) {
    return written_responses_answer(answer, message, usage, finish_reason, std::move(receipts), *shaping);
  }

  // Stays in place when `dialect` holds a value outside the four cases, since the switch has no
  // default.
  RenderResult body = render_refused("native response dialect is not supported");
  switch (dialect) {
    case NativeWire::Chat: body = chat_body(answer, message, usage, calls, finish_reason, receipts, now); break;
    case NativeWire::Responses: body = responses_body(answer, message, usage, finish_reason, receipts); break;
    case NativeWire::Messages: body = messages_response_body(answer, message, usage, finish_reason, receipts); break;
    case NativeWire::Gemini: body = gemini::gemini_response_body(answer, usage, finish_reason, receipts); break;
  }
  // A failed body drops the batch with it, so no receipts are left to issue for an answer that was
  // not rendered.
  if (!body) return std::unexpected(std::move(body.error()));

  // Added after the builder has run, so the shown counters join the dialect's own usage members
  // instead of being replaced by them.
  usage_object_of(*body, dialect)["x-corvane-usage"] = shown_usage_of(usage);
  if (auto served = answer.find("x-corvane-served-model"); answer.is_object() && served != answer.end()) {
    (*body)["x-corvane-served-model"] = std::move(*served);
  }
  return RenderedAnswer{std::move(*body), std::move(receipts), std::nullopt};
}

RenderResult render_native_response(Json answer, NativeWire dialect, const receipts::DefaultReceiptStore& store,
                                    std::string_view scope, WallSeconds now) {
  // No shaping is passed, so the result holds the full body and not just a frame beside written
  // text.
  auto rendered = render_native_answer(std::move(answer), dialect, now);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // An answer with nothing to issue never touches the store, so it succeeds even when the store
  // has no state.
  if (!rendered->receipts.empty()) {
    if (!store.state) return render_refused(receipts::kReceiptsUnavailable);
    // Issued before the body is returned: on a failure the caller gets the error text and no body,
    // so the client is not handed items whose receipts were not issued.
    auto issued = receipts::issue_receipts(*store.state, scope, rendered->receipts);
    if (!issued) return render_refused(receipts::receipt_error_text(issued.error()));
  }
  return std::move(rendered->body);
}

std::uint64_t normalized_usage_counter(const Json* usage, std::string_view name) {
  // A null pointer, a non-object and a missing member all end as 0, by the same test
  // normalized_answer_usage applies, so both give the same number for the same input.
  const Json* value = usage != nullptr && usage->is_object() ? corvane::json::object_member(*usage, name) : nullptr;
  if (value == nullptr || !is_usage_counter(*value)) return 0;
  return value->get<std::uint64_t>();
}

namespace {

// `head` is raw JSON up to the number, with its comma, braces and quoted key; nothing here checks
// or escapes it.
void append_member_number(std::string& out, std::string_view head, std::uint64_t n) {
  out += head;
  corvane::json::append_json_number(out, n);
}

// The `usage` a rendered Chat answer shows (chat_usage with its `x-corvane-usage`) from the counts of `c`, written
// without building it; `costs` appends the values of `cost_source` and `cost_usd`, the second after `sep`.
template <class Costs>
void append_chat_usage_of(std::string& out, const model::Usage& c, Costs&& costs) {
  // The keys below go out in sorted order, as a default nlohmann object prints them. That is what
  // keeps this text equal to the serialised chat_usage, so a new key must go in at its sorted
  // place.
  const std::uint64_t read = c.cache_read_tokens;
  const std::uint64_t write = c.cache_write_tokens;
  const std::uint64_t prompt = model::add_saturating(model::add_saturating(c.uncached_input_tokens, read), write);
  append_member_number(out, R"({"cache_read_tokens":)", read);
  append_member_number(out, R"(,"cache_write_tokens":)", write);
  append_member_number(out, R"(,"completion_tokens":)", c.output_tokens);
  append_member_number(out, R"(,"completion_tokens_details":{"reasoning_tokens":)", c.reasoning_tokens);
  // The leading brace closes `completion_tokens_details`; the total's head further down does the
  // same for `prompt_tokens_details`.
  out += R"(},"cost_source":)";
  costs(std::string_view(R"(,"cost_usd":)"));
  append_member_number(out, R"(,"prompt_tokens":)", prompt);
  append_member_number(out, R"(,"prompt_tokens_details":{"cached_tokens":)", read);
  append_member_number(out, R"(},"total_tokens":)", c.total_tokens);
  append_member_number(out, R"(,"x-corvane-usage":{"cache_read_tokens":)", read);
  append_member_number(out, R"(,"cache_write_tokens":)", write);
  append_member_number(out, R"(,"output_tokens":)", c.output_tokens);
  append_member_number(out, R"(,"reasoning_tokens":)", c.reasoning_tokens);
  append_member_number(out, R"(,"uncached_input_tokens":)", c.uncached_input_tokens);
  // Closes `x-corvane-usage` and then the usage object itself.
  out += "}}";
}

// Fills just the six counters the text shows; `input_tokens` is left alone because the prompt is
// summed from its parts.
void append_chat_usage(std::string& out, const Json* usage) {
  model::Usage counts;
  counts.cache_read_tokens = normalized_usage_counter(usage, "cache_read_tokens");
  counts.cache_write_tokens = normalized_usage_counter(usage, "cache_write_tokens");
  counts.output_tokens = normalized_usage_counter(usage, "output_tokens");
  counts.reasoning_tokens = normalized_usage_counter(usage, "reasoning_tokens");
  counts.uncached_input_tokens = normalized_usage_counter(usage, "uncached_input_tokens");
  counts.total_tokens = normalized_usage_counter(usage, "total_tokens");
  const Json* object = usage != nullptr && usage->is_object() ? usage : nullptr;
  append_chat_usage_of(out, counts, [&](std::string_view sep) {
    // Costs are written with whatever JSON type the answer gave them, and as null when `usage` is
    // missing or not an object.
    corvane::json::append_json(out, object != nullptr ? corvane::json::member_or_null(*object, "cost_source") : Json());
    out += sep;
    corvane::json::append_json(out, object != nullptr ? corvane::json::member_or_null(*object, "cost_usd") : Json());
  });
}

// The same from the typed usage whose "usage" event the answer's `usage` would have been read from.
void append_chat_usage(std::string& out, const model::Usage& usage) {
  append_chat_usage_of(out, usage, [&](std::string_view sep) {
    // An unset source is written as null, as the JSON overload does for a missing member.
    if (usage.cost_source) {
      corvane::json::append_json_string(out, *usage.cost_source);
    } else {
      corvane::json::append_json_null(out);
    }
    out += sep;
    model::write_optional_cost_json(usage.cost_usd, out);
  });
}

}  // namespace

// Writes the closing chunk as text in one pass. A nullopt means the answer does not qualify, not
// that it failed, and needs the full rendering.
std::optional<std::vector<server::SseEvent>> plain_chat_closing_events(const Json& answer,
                                                                       const model::Usage* usage) {
  if (!answer.is_object()) return std::nullopt;
  const Json* message = corvane::json::object_member(answer, "message");
  const Json* created = corvane::json::object_member(answer, "created");
  // `created` is required because the fallbacks chat_body has, `created_at` and the clock, are not
  // repeated here.
  if (message == nullptr || !message->is_object() || created == nullptr) return std::nullopt;
  // Only the role and the text, which went out live: nothing lists a receipt or shows in the closing delta.
  for (const auto& [key, value] : message->items()) {
    if (key != "role" && key != "content") return std::nullopt;
  }
  std::string data;
  // A starting capacity to avoid regrowth, not a limit; longer text still fits.
  data.reserve(640);
  // Keys are in sorted order here as well, from `choices` to `x-corvane-served-model`, to match a
  // serialised body. The delta carries the role and no content.
  data += R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":)";
  const std::string* finish_reason = corvane::json::text_member(answer, "finish_reason");
  // "stop" is the default answer_basis would reach too, since a message with tool calls has
  // already been turned away.
  corvane::json::append_json_string(data, finish_reason != nullptr ? std::string_view(*finish_reason) : "stop");
  data += R"(,"index":0}],"created":)";
  corvane::json::append_json(data, *created);
  data += R"(,"id":)";
  corvane::json::append_json(data, corvane::json::member_or_null(answer, "id"));
  data += R"(,"model":)";
  corvane::json::append_json(data, corvane::json::member_or_null(answer, "model"));
  data += R"(,"object":"chat.completion.chunk","usage":)";
  if (usage != nullptr) {
    append_chat_usage(data, *usage);
  } else {
    append_chat_usage(data, corvane::json::object_member(answer, "usage"));
  }
  if (const Json* served = corvane::json::object_member(answer, "x-corvane-served-model")) {
    data += R"(,"x-corvane-served-model":)";
    corvane::json::append_json(data, *served);
  }
  data += '}';
  // Filled by push_back so that the text is moved in; an initializer list would copy it.
  std::vector<server::SseEvent> events;
  events.reserve(2);
  events.push_back(server::SseEvent{{}, std::move(data)});
  events.push_back(server::SseEvent{{}, "[DONE]"});
  return events;
}

std::vector<server::SseEvent> native_stream_closing_events(const Json& body, NativeWire dialect) {
  switch (dialect) {
    // The body is copied here, because the chat path edits what it is given and this one is const.
    case NativeWire::Chat: return chat_closing_events(body);
    case NativeWire::Gemini: return gemini_closing_events(body);
    case NativeWire::Responses:
    // Both cases leave the switch for the shared return below, which also takes any value outside
    // the enum's names.
    case NativeWire::Messages: break;
  }
  return messages_closing_events(body);
}

}  // namespace corvane::proxy::wire
