#include "proxy/wire/responses/stream_encoder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/tokenizer.hpp"
#include "json/write.hpp"
#include "model/responses_items.hpp"
#include "model/stream_event.hpp"
#include "model/usage.hpp"
#include "proxy/wire/answer_receipts.hpp"
#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/responses/identity.hpp"
#include "proxy/wire/responses/output_controls.hpp"
#include "proxy/wire/responses/response_body.hpp"
#include "proxy/wire/stream_encoder.hpp"
#include "proxy/wire/wire_job.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using Json = nlohmann::json;

Json opening_usage() {
  Json::object_t usage;
  for (std::string_view name : {"cache_read_tokens", "input_tokens", "output_tokens", "reasoning_tokens", "total_tokens"}) {
    usage.emplace_hint(usage.end(), name, 0);  // in name order: each goes in at the end
  }
  return Json(std::move(usage));
}

// Hosted search tools answer from what they found: the text is only sent once the whole answer is known.
bool holds_text(const Json& carrier) {
  const Json& tools = corvane::json::member_or_null(carrier, "x-responses-tools");
  if (!tools.is_array()) return false;
  for (const Json& tool : tools) {
    const std::string* type = corvane::json::text_member(tool, "type");
    if (type != nullptr && (*type == "web_search" || *type == "tool_search")) return true;
  }
  return false;
}

// Reads a scalar as the full reader does (numbers out of range fail there too).
bool read_frame_scalar(corvane::json::Tokenizer& tok, corvane::json::ValueStart start, std::string& scratch) {
  switch (start) {
    case corvane::json::ValueStart::null: return tok.read_null();
    case corvane::json::ValueStart::boolean: {
      bool value = false;
      return tok.read_bool(value);
    }
    case corvane::json::ValueStart::number: {
      corvane::json::Number value;
      return tok.read_number(value);
    }
    case corvane::json::ValueStart::string: {
      std::string_view value;
      return tok.read_string(value, scratch);
    }
    default: return false;
  }
}

// Nearly every frame of a long answer is a "content" event: its text is read straight from the frame, without
// building the whole value. The same tokenizer checks the whole frame, and a repeated name keeps its last value as
// the full reader's does. Anything else (another type, a member that is an array or object, text that is no JSON)
// gives nothing and is left to the full reader.
std::optional<std::string_view> content_frame_text(std::string_view data, std::string& text_scratch) {
  corvane::json::Tokenizer tok(data);
  if (tok.peek() != corvane::json::ValueStart::object || !tok.begin_object()) return std::nullopt;
  std::string name_scratch;
  std::string type;
  bool type_is_text = false;
  std::optional<std::string_view> text;
  for (;;) {
    std::string_view name;
    const corvane::json::Step step = tok.next_member(name, name_scratch);
    if (step == corvane::json::Step::error) return std::nullopt;
    if (step == corvane::json::Step::end) break;
    const corvane::json::ValueStart start = tok.peek();
    if (start == corvane::json::ValueStart::array || start == corvane::json::ValueStart::object ||
        start == corvane::json::ValueStart::error) {
      return std::nullopt;
    }
    const bool is_string = start == corvane::json::ValueStart::string;
    if (name == "type") {
      type_is_text = is_string;
      if (is_string ? !tok.read_string(type) : !read_frame_scalar(tok, start, name_scratch)) return std::nullopt;
    } else if (name == "text") {
      std::string_view value;
      if (is_string ? !tok.read_string(value, text_scratch) : !read_frame_scalar(tok, start, name_scratch)) {
        return std::nullopt;
      }
      text = is_string ? std::optional<std::string_view>(value) : std::nullopt;
    } else if (!read_frame_scalar(tok, start, name_scratch)) {
      return std::nullopt;
    }
  }
  if (!tok.finish() || !type_is_text || type != "content") return std::nullopt;
  return text.value_or(std::string_view());
}

// The identity a frame names the response by, read as from the frame's value: the full reader's (parse_json).
std::optional<ResponsesFrameIdentity> parsed_frame_identity(std::string_view data) {
  auto parsed = corvane::json::parse_json(data);
  if (!parsed || !parsed->is_object() || !is_response_identity(corvane::json::member_or_null(*parsed, "type"))) {
    return std::nullopt;
  }
  ResponsesFrameIdentity identity;
  if (const std::string* given = corvane::json::text_member(*parsed, "id"); given != nullptr && !given->empty()) {
    identity.id = *given;
  }
  if (const Json* created = corvane::json::object_member(*parsed, "created"); created != nullptr && created->is_number()) {
    identity.created = *created;
  }
  if (const Json* model = corvane::json::object_member(*parsed, "model"); model != nullptr && model->is_string()) {
    identity.model = model->get_ref<const std::string&>();
  }
  return identity;
}

// The same in one pass without building the frame's value, for a frame whose members are all scalars (as the
// identity event writes them): each member read keeps its last value, as the full reader's does. Anything else
// goes to the full reader.
std::optional<ResponsesFrameIdentity> frame_identity(std::string_view data, std::string& scratch) {
  corvane::json::Tokenizer tok(data);
  if (tok.peek() != corvane::json::ValueStart::object || !tok.begin_object()) return parsed_frame_identity(data);
  enum class Slot : std::uint8_t { other, type, id, created, model };
  bool is_identity = false;
  std::optional<std::string> id;
  std::optional<Json> created;
  std::optional<std::string> model;
  for (;;) {
    std::string_view name;
    const corvane::json::Step step = tok.next_member(name, scratch);
    if (step == corvane::json::Step::error) return parsed_frame_identity(data);
    if (step == corvane::json::Step::end) break;
    const Slot slot = name == "type"      ? Slot::type
                      : name == "id"      ? Slot::id
                      : name == "created" ? Slot::created
                      : name == "model"   ? Slot::model
                                          : Slot::other;
    const corvane::json::ValueStart start = tok.peek();
    if (start == corvane::json::ValueStart::string) {
      std::string text;
      if (!tok.read_string(text)) return parsed_frame_identity(data);
      switch (slot) {
        case Slot::type: is_identity = text == kResponseIdentityEvent; break;
        case Slot::id: id = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)); break;
        case Slot::created: created.reset(); break;
        case Slot::model: model = std::move(text); break;
        case Slot::other: break;
      }
    } else if (start == corvane::json::ValueStart::number) {
      corvane::json::Number number;
      if (!tok.read_number(number)) return parsed_frame_identity(data);
      if (slot == Slot::type) is_identity = false;
      if (slot == Slot::id) id.reset();
      if (slot == Slot::created) created = corvane::json::json_number_value(number);
      if (slot == Slot::model) model.reset();
    } else if (start == corvane::json::ValueStart::null || start == corvane::json::ValueStart::boolean) {
      if (!read_frame_scalar(tok, start, scratch)) return parsed_frame_identity(data);
      if (slot == Slot::type) is_identity = false;
      if (slot == Slot::id) id.reset();
      if (slot == Slot::created) created.reset();
      if (slot == Slot::model) model.reset();
    } else {
      return parsed_frame_identity(data);  // an array or object, or no value
    }
  }
  if (!tok.finish()) return parsed_frame_identity(data);
  if (!is_identity) return std::nullopt;
  return ResponsesFrameIdentity{std::move(id), std::move(created), std::move(model)};
}

// A scalar as the full reader's value holds it; false for an array or object, or no value.
bool read_scalar_value(corvane::json::Tokenizer& tok, Json& value) {
  switch (tok.peek()) {
    case corvane::json::ValueStart::null: return tok.read_null();
    case corvane::json::ValueStart::boolean: {
      bool flag = false;
      if (!tok.read_bool(flag)) return false;
      value = flag;
      return true;
    }
    case corvane::json::ValueStart::number: {
      corvane::json::Number number;
      if (!tok.read_number(number)) return false;
      value = corvane::json::json_number_value(number);
      return true;
    }
    case corvane::json::ValueStart::string: {
      std::string text;
      if (!tok.read_string(text)) return false;
      value = std::move(text);
      return true;
    }
    default: return false;
  }
}

// A scalar member as the frame reader takes it from the text the member is written as.
Json read_back_scalar(std::string_view written) {
  corvane::json::Tokenizer tok(written);
  Json value;
  if (!read_scalar_value(tok, value) || !tok.finish()) return Json();
  return value;
}

Json read_back_string(std::string_view text) {
  // ASCII reads back as it is, escaped or not; only other bytes (say, text that is no UTF-8) may not.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return Json(std::string(text));
  }
  std::string written;
  corvane::json::append_json_string(written, text);
  return read_back_scalar(written);
}

// What usage_or_done_frame gives for the text of a "usage" event: the members write_usage_json writes, each as
// its text reads back, "x-corvane-usage" left out.
Json typed_usage_value(const model::Usage& usage) {
  // In name order, each placed at the end without a search.
  Json::object_t members;
  const auto put = [&members](std::string_view name, Json value) {
    members.emplace_hint(members.end(), name, std::move(value));
  };
  put("cache_read_tokens", usage.cache_read_tokens);
  put("cache_write_tokens", usage.cache_write_tokens);
  if (usage.cost_source) put("cost_source", read_back_string(*usage.cost_source));
  std::string cost;
  model::write_optional_cost_json(usage.cost_usd, cost);
  put("cost_usd", read_back_scalar(cost));
  put("input_tokens", usage.input_tokens);
  put("output_tokens", usage.output_tokens);
  if (usage.reasoning_tokens != 0) put("reasoning_tokens", usage.reasoning_tokens);
  put("total_tokens", usage.total_tokens);
  put("type", "usage");
  put("uncached_input_tokens", usage.uncached_input_tokens);
  return Json(std::move(members));
}

// The value of a "usage" or "done" frame read in one pass, for a frame whose members are scalars but for its
// "x-corvane-usage" (which nothing here reads, and which is left out, though still checked): each member as the
// full reader's value holds it, a repeated name keeping its last value. Nothing for any other frame, which the full
// reader takes.
std::optional<Json> usage_or_done_frame(std::string_view data, std::string& scratch) {
  corvane::json::Tokenizer tok(data);
  if (tok.peek() != corvane::json::ValueStart::object || !tok.begin_object()) return std::nullopt;
  Json::object_t members;
  for (;;) {
    std::string_view name;
    const corvane::json::Step step = tok.next_member(name, scratch);
    if (step == corvane::json::Step::error) return std::nullopt;
    if (step == corvane::json::Step::end) break;
    if (name == "x-corvane-usage") {
      if (!tok.skip_value()) return std::nullopt;
      continue;
    }
    Json value;
    if (!read_scalar_value(tok, value)) return std::nullopt;
    members.insert_or_assign(std::string(name), std::move(value));
  }
  if (!tok.finish()) return std::nullopt;
  const auto type = members.find("type");
  if (type == members.end() || !type->second.is_string()) return std::nullopt;
  const auto& kind = type->second.get_ref<const std::string&>();
  if (kind != "usage" && kind != "done") return std::nullopt;
  return Json(std::move(members));
}

}  // namespace

std::optional<std::string_view> responses_content_frame_text(std::string_view data, std::string& scratch) {
  return content_frame_text(data, scratch);
}

std::optional<nlohmann::json> responses_usage_or_done_frame(std::string_view data, std::string& scratch) {
  return usage_or_done_frame(data, scratch);
}

std::optional<ResponsesFrameIdentity> responses_frame_identity(std::string_view data, std::string& scratch) {
  return frame_identity(data, scratch);
}

std::optional<ResponsesFrameIdentity> responses_parsed_frame_identity(std::string_view data) {
  return parsed_frame_identity(data);
}

ResponsesStreamEncoder::ResponsesStreamEncoder(std::unique_ptr<server::BodySource> inner, std::string scope,
                                               receipts::DefaultReceiptStore store, boost::asio::thread_pool& pool,
                                               ResponsesStreamRequest request, ResponsesStreamSettings settings)
    : scope_(std::move(scope)),
      store_(std::move(store)),
      pool_(pool),
      request_(std::move(request)),
      settings_(std::move(settings)),
      reader_(settings_.limits) {
  reader_.attach(std::move(inner));
  reader_.give_typed_events();
}

std::optional<std::string> ResponsesStreamEncoder::pop() {
  if (pending_.empty()) {
    if (!closing_) return std::nullopt;
    std::optional<std::string> frame = closing_->next_frame(events_);
    if (!frame) {
      closing_.reset();
      // Asked for more after the last closing event: everything before it was handed on.
      if (settings_.held_log) settings_.held_log->finish_ok(receipt_failure_);
    }
    return frame;
  }
  std::optional<std::string> frame(std::move(pending_[popped_++]));
  if (popped_ == pending_.size()) {
    pending_.clear();
    popped_ = 0;
  }
  return frame;
}

void ResponsesStreamEncoder::push(server::SseEvent event) { pending_.push_back(event_frame_bytes(std::move(event))); }

void ResponsesStreamEncoder::stop_reading() {
  reader_.close();
  unread_.reset();
}

nlohmann::json& ResponsesStreamEncoder::answer() {
  if (answer_made_) return answer_;
  answer_made_ = true;
  // Members in name order, each placed at the end of its map.
  Json::object_t message;
  message.emplace_hint(message.end(), "content", "");
  message.emplace_hint(message.end(), "role", "assistant");
  Json::object_t answer;
  answer.emplace_hint(answer.end(), "created_at", created_at_);
  answer.emplace_hint(answer.end(), "finish_reason", finish_reason_);
  answer.emplace_hint(answer.end(), "id", answer_id_);
  answer.emplace_hint(answer.end(), "message", Json(std::move(message)));
  answer.emplace_hint(answer.end(), "model", model_);
  answer.emplace_hint(answer.end(), "usage", opening_usage());
  if (served_) answer.emplace_hint(answer.end(), "x-corvane-served-model", *served_);
  answer_ = Json(std::move(answer));
  return answer_;
}

void ResponsesStreamEncoder::shape_opening() {
  opening_due_ = false;
  ResponsesEventState opening =
      responses_in_progress_snapshot(responses_opening_response(created_at_, model_, digest_));
  // With no output yet, shaping only sets the metadata: it never refuses.
  (void)apply_responses_controls(opening.snapshot, request_.carrier, request_.include_encrypted);
  opening.snapshot.output = std::move(events_.snapshot.output);
  events_.snapshot = std::move(opening.snapshot);
}

bool ResponsesStreamEncoder::open_begin() {
  phase_ = Phase::reading;
  std::string id = settings_.answer_id ? settings_.answer_id() : random_answer_id();
  const bool drew_id = !id.empty();
  answer_id_ = drew_id ? std::move(id) : std::string("msg_");
  created_at_ = settings_.now();
  model_ = request_.model;
  reasoning_.emplace(streaming::retained_state_new());
  return drew_id;
}

void ResponsesStreamEncoder::open_end(std::optional<NativeRead> first) {
  if (first) {
    bool consumed = false;
    if (first->polled.status == streaming::SseStatus::Frame && !first->content) {
      if (std::optional<ResponsesFrameIdentity> identity = frame_identity(first->polled.frame, scratch_)) {
        consumed = true;
        if (identity->id) answer_id_ = std::move(*identity->id);
        if (identity->created) created_at_ = std::move(*identity->created);
        if (identity->model) model_ = std::move(*identity->model);
      }
    }
    if (!consumed) unread_ = std::move(first);
  }

  // Nothing is out yet: the answer holds no text, reasoning or call.
  // The id is final here: its digest names the opening and the closing response alike.
  digest_ = responses_id_digest(Json(answer_id_));
  // The opening snapshot is only ever sent in a failure event: until one comes it is its id and the live items.
  events_.snapshot.id.reserve(5 + digest_.size());
  events_.snapshot.id.append("resp_").append(digest_);
  opening_due_ = true;
  // Shaping an opening response only sets its metadata: its text is written from the carrier at once.
  std::string snapshot_text;
  append_opening_response(snapshot_text, created_at_, model_, digest_, request_.carrier);
  for (std::string_view type : {"response.created", "response.in_progress"}) {
    pending_.push_back(responses_snapshot_frame(events_, type, snapshot_text));
  }
  hold_text_ = holds_text(request_.carrier);
}

bool ResponsesStreamEncoder::open_at_hand() {
  // The first read is taken before the id is drawn; nothing that reads the id can tell.
  if (!unread_) unread_ = reader_.at_hand();
  if (!unread_) return false;
  std::optional<NativeRead> first = std::exchange(unread_, std::nullopt);
  if (!open_begin()) {
    unread_ = std::move(first);  // opening with no id reads nothing
    open_end(std::nullopt);
    failure_ = kResponsesStreamFailed;
    finish_due_ = true;
    return true;
  }
  open_end(std::move(first));
  return true;
}

boost::asio::awaitable<void> ResponsesStreamEncoder::open() {
  const bool drew_id = open_begin();
  std::optional<NativeRead> first;
  if (drew_id) {
    first = std::exchange(unread_, std::nullopt);
    if (!first) first = reader_.at_hand();
    if (!first) {
      auto reading = reader_.next();
      NativeRead fresh = co_await std::move(reading);
      first.emplace(std::move(fresh));
    }
  }
  open_end(std::move(first));
  if (!drew_id) {
    failure_ = kResponsesStreamFailed;  // no random bytes: nothing to name the response by
    auto finishing = finish();
    co_await std::move(finishing);
  }
}

void ResponsesStreamEncoder::take_content(std::string_view piece) {
  text_.append(piece);
  if (hold_text_) return;
  if (events_.open_message_index) {
    pending_.push_back(responses_text_delta_frame(events_, piece));
    return;
  }
  responses_message_item_frames(events_, piece, pending_);
}

bool ResponsesStreamEncoder::take_frame(const std::string& data) {
  // The gateway's own frames name their type first: the usage and the end of the answer are read in one pass.
  std::optional<Json> parsed;
  if (data.starts_with(R"({"type":"usage",)") || data.starts_with(R"({"type":"done")")) {
    parsed = usage_or_done_frame(data, scratch_);
  }
  if (!parsed) {
    if (const std::optional<std::string_view> piece = content_frame_text(data, scratch_)) {
      take_content(*piece);
      return true;
    }
    auto read = corvane::json::parse_json(data);
    if (!read) return true;
    parsed = std::move(*read);
  }
  const std::string* type = corvane::json::text_member(*parsed, "type");
  if (type == nullptr) return true;

  if (*type == "content") {
    const std::string* text = corvane::json::text_member(*parsed, "text");
    take_content(text != nullptr ? std::string_view(*text) : std::string_view());
    return true;
  }
  if (*type == "usage") {
    answer()["usage"] = std::move(*parsed);
    usage_.reset();
    return true;
  }
  if (*type == "tool_call") {
    Json& calls = answer()["message"]["tool_calls"];
    if (!calls.is_array()) calls = Json::array();
    calls.push_back(tool_call_of(*parsed));
    return true;
  }
  if (*type == "reasoning") {
    Json delta = Json::object();
    delta["reasoning"] = corvane::json::member_or_null(*parsed, "blocks");
    if (!streaming::merge_stream_reasoning_state(*reasoning_, delta)) {
      failure_ = kResponsesStreamRetainedTooLarge;
      return false;
    }
    return true;
  }
  if (*type == "error") {
    failure_ = kResponsesStreamFailed;  // the upstream's own words stay inside
    rate_limited_ = stream_error_status(*parsed) == 429;
    return false;
  }
  if (*type == "done") {
    // The frame's value is this stream's own: its members are moved into the answer.
    if (Json* output = corvane::json::object_member(*parsed, "responses_output")) {
      answer()["message"]["responses_output"] = std::move(*output);
    }
    Json* finish = corvane::json::object_member(*parsed, "finish_reason");
    answer()["finish_reason"] =
        finish != nullptr && finish->is_string() ? std::move(finish->get_ref<std::string&>()) : std::string("stop");
    if (Json* served = corvane::json::object_member(*parsed, "x-corvane-served-model")) {
      answer()["x-corvane-served-model"] = std::move(*served);
    }
    done_seen_ = true;
    return false;
  }
  return true;
}

void ResponsesStreamEncoder::fail_snapshot(std::string_view text) {
  if (opening_due_) shape_opening();
  if (settings_.held_log) settings_.held_log->finish_error(std::string(text));
  push(responses_terminal_event(events_, text, rate_limited_ ? "rate_limit_exceeded" : "server_error"));
  stop_reading();
  phase_ = Phase::ended;
}

void ResponsesStreamEncoder::fail_with(model::Response fallback, std::string_view text) {
  place_live_message(fallback, events_);
  events_.snapshot = std::move(fallback);
  opening_due_ = false;
  // The failure is what the client must hear; a refusal of the controls would only hide it.
  (void)apply_responses_controls(events_.snapshot, request_.carrier, request_.include_encrypted);
  fail_snapshot(text);
}

boost::asio::awaitable<void> ResponsesStreamEncoder::finish() {
  if (finish_plain()) co_return;
  // Nothing after "done" (or a failure) is read.
  stop_reading();
  phase_ = Phase::ended;
  answer();
  if (usage_) {
    answer_["usage"] = typed_usage_value(*usage_);
    usage_.reset();
  }
  answer_["message"]["content"] = std::move(text_);
  text_.clear();

  Json reasoning = Json::array();
  if (reasoning_) {
    for (Json& block : streaming::snapshot_stream_reasoning(*reasoning_)) reasoning.push_back(std::move(block));
    reasoning_.reset();
  }
  answer_["message"]["reasoning"] = std::move(reasoning);
  const Json& usage = corvane::json::member_or_null(answer_, "usage");

  if (!done_seen_) {
    fail_with(responses_response_body(answer_, usage, "stop", digest_),
              failure_.value_or(kResponsesStreamEndedEarly));
    co_return;
  }

  if (!settings_.render) {
    // The response is made typed, as the whole answer's body would be written, and shaped as it is: nothing is
    // written as a value and read back.
    std::optional<TypedResponsesAnswer> typed;
    try {
      typed.emplace(render_responses_answer(answer_, digest_));
    } catch (...) {
      typed.reset();
    }
    if (!typed) {
      fail_with(responses_response_body(answer_, usage, "stop", digest_), kResponsesRenderUnavailable);
      co_return;
    }
    answer_ = Json();
    auto issuing = issue_answer_receipts(pool_, store_, scope_, std::move(typed->receipts));
    receipt_failure_ = co_await std::move(issuing);
    if (auto shaped = apply_responses_controls(typed->response, request_.carrier, request_.include_encrypted);
        !shaped) {
      fail_snapshot(shaped.error());
      co_return;
    }
    closing_.emplace(std::move(typed->response));
    co_return;
  }

  model::Response fallback = responses_response_body(answer_, usage, "stop", digest_);
  Json answer = std::move(answer_);
  answer_ = Json();
  std::optional<Json> rendered;
  {
    auto acquiring = acquire_conversion_permit(store_, PermitSide::render, kNoPermitDeadline);
    std::optional<ConversionPermit> permit = co_await std::move(acquiring);
    if (permit) {
      auto work = [render = settings_.render, answer = std::move(answer), store = store_,
                   scope = scope_]() mutable -> JobWorkResult<Json> { return render(std::move(answer), store, scope); };
      auto rendering = run_wire_job(pool_, std::move(*permit), store_.lock_timeout, std::move(work));
      std::optional<JobOutcome<Json>> outcome = co_await std::move(rendering);
      if (Json* value = outcome ? std::get_if<Json>(&*outcome) : nullptr) rendered = std::move(*value);
    }
  }
  if (!rendered) {
    fail_with(std::move(fallback), kResponsesRenderUnavailable);
    co_return;
  }
  std::optional<model::Response> response;
  if (rendered->is_object()) {
    if (auto read = model::response_from_json(std::move(*rendered))) response = std::move(*read);
  }
  if (!response) {
    fail_with(std::move(fallback), kResponsesMalformedOutput);
    co_return;
  }
  if (auto shaped = apply_responses_controls(*response, request_.carrier, request_.include_encrypted); !shaped) {
    fail_snapshot(shaped.error());
    co_return;
  }
  closing_.emplace(std::move(*response));
}

bool ResponsesStreamEncoder::finish_plain() {
  // Text only, all of it sent live as the message at index 0, after "done": the final response is that message and
  // what every response carries, and it lists no receipt. Shaping it only sets its metadata, which the text takes
  // from the carrier as the shaping would.
  if (!done_seen_ || settings_.render || text_.empty() || events_.open_message_index != 0 ||
      events_.snapshot.output.size() != 1 || (reasoning_ && !reasoning_->empty()) ||
      (answer_made_ && !plain_responses_answer(corvane::json::member_or_null(answer_, "message")))) {
    return false;
  }
  stop_reading();
  phase_ = Phase::ended;
  reasoning_.reset();
  const Json& reason = answer_made_ ? corvane::json::member_or_null(answer_, "finish_reason") : finish_reason_;
  const std::string* given = reason.is_string() ? &reason.get_ref<const std::string&>() : nullptr;
  const std::string_view finish_reason = given != nullptr ? std::string_view(*given) : std::string_view("stop");
  PlainHead head;
  if (answer_made_) {
    head = plain_head_of(answer_);
  } else {
    head.created_at = &created_at_;
    head.model = &model_;
    if (served_) head.served = &*served_;
  }
  PlainClosing plain;
  plain.response_text.reserve(text_.size() + text_.size() / 8 + 1024);
  if (usage_) {
    // The usage as its value would show it (typed_usage_value), without making that value.
    const Json cost_source = usage_->cost_source ? read_back_string(*usage_->cost_source) : Json();
    std::string cost;
    model::write_optional_cost_json(usage_->cost_usd, cost);
    const Json cost_usd = read_back_scalar(cost);
    PlainUsage shown;
    shown.cost_source = &cost_source;
    shown.cost_usd = &cost_usd;
    shown.uncached = usage_->uncached_input_tokens;
    shown.cache_read = usage_->cache_read_tokens;
    shown.cache_write = usage_->cache_write_tokens;
    shown.output = usage_->output_tokens;
    shown.reasoning = usage_->reasoning_tokens;
    shown.total = usage_->total_tokens;
    append_plain_response(plain.response_text, head, text_, shown, finish_reason, request_.carrier, digest_,
                          plain.spans);
  } else {
    // Without a tree the usage is the opening one: every counter 0, no cost.
    const PlainUsage shown = answer_made_ ? plain_usage_of(corvane::json::member_or_null(answer_, "usage")) : PlainUsage{};
    append_plain_response(plain.response_text, head, text_, shown, finish_reason, request_.carrier, digest_,
                          plain.spans);
  }
  text_ = std::string();  // the response text holds it now
  plain.item_id = events_.snapshot.output.front().id;
  plain.incomplete = !responses_incomplete_reason(finish_reason).empty();
  answer_ = Json();
  closing_.emplace(std::move(plain));
  return true;
}

bool ResponsesStreamEncoder::take_read(NativeRead& read) {
  if (read.content) {
    take_content(*read.content);
    return true;
  }
  if (read.event) return take_event(*read.event);
  return take_polled(read.polled);
}

bool ResponsesStreamEncoder::take_event(model::StreamEvent& event) {
  if (auto* usage = std::get_if<model::UsageEvent>(&event)) {
    usage_ = std::move(usage->usage);
    return true;
  }
  auto* done = std::get_if<model::DoneEvent>(&event);
  if (done == nullptr || done->responses_output) {
    // Rare: taken from its text, as any other frame.
    std::string text;
    if (!model::write_stream_event_json(event, text)) return true;
    return take_frame(text);
  }
  Json finish = done->finish_reason ? Json(read_back_string(*done->finish_reason)) : Json("stop");
  std::optional<Json> served;
  if (done->served_model) served = read_back_string(*done->served_model);
  if (answer_made_) {
    answer_["finish_reason"] = std::move(finish);
    if (served) answer_["x-corvane-served-model"] = std::move(*served);
  } else {
    finish_reason_ = std::move(finish);
    if (served) served_ = std::move(served);
  }
  done_seen_ = true;
  return false;
}

bool ResponsesStreamEncoder::take_polled(const streaming::SsePoll& polled) {
  if (polled.status == streaming::SseStatus::Frame) return take_frame(polled.frame);
  if (polled.status == streaming::SseStatus::Error) {
    failure_ = native_read_failure(polled.error, kResponsesStreamFailed);
  }
  return false;
}

std::optional<std::optional<std::string>> ResponsesStreamEncoder::ready_text() {
  if (finish_due_) return std::nullopt;
  if (waiting()) return pop();
  if (phase_ == Phase::fresh) {
    // Opened here when the first read is at hand, so the opening goes out with the response head.
    if (!open_at_hand()) return std::nullopt;
    if (finish_due_) return std::nullopt;
    if (waiting()) return pop();
  }
  while (phase_ == Phase::reading) {
    // Made in place: a read is a few strings, moved only when it was held back.
    std::optional<NativeRead> read = unread_ ? std::exchange(unread_, std::nullopt) : reader_.at_hand();
    if (!read) return std::nullopt;  // next() waits, or lets other work run first
    if (!take_read(*read)) {
      // A plain answer finishes without a wait; any other is finished by next().
      if (finish_plain()) return pop();
      finish_due_ = true;
      return std::nullopt;
    }
    if (waiting()) return pop();
  }
  return pop();
}

boost::asio::awaitable<std::optional<std::string>> ResponsesStreamEncoder::next_text() {
  if (finish_due_) {
    // ready() stopped at the end of the reading: the finish comes before any event, as it would have below.
    finish_due_ = false;
    auto finishing = finish();
    co_await std::move(finishing);
  }
  if (waiting()) co_return pop();
  if (phase_ == Phase::fresh) {
    auto opening = open();
    co_await std::move(opening);
    if (waiting()) co_return pop();
  }
  while (phase_ == Phase::reading) {
    std::optional<NativeRead> read = std::move(unread_);
    unread_.reset();
    if (!read) {
      read = reader_.at_hand();
      // Only a reader that wants input or a turn of the loop needs the wait.
      if (!read) {
        auto reading = reader_.next();
        NativeRead fresh = co_await std::move(reading);
        read.emplace(std::move(fresh));
      }
    }
    if (!take_read(*read)) {
      auto finishing = finish();
      co_await std::move(finishing);
    }
    if (waiting()) co_return pop();
  }
  co_return pop();
}

std::optional<std::optional<server::SseEvent>> ResponsesStreamEncoder::ready() {
  std::optional<std::optional<std::string>> frame = ready_text();
  if (!frame) return std::nullopt;
  std::optional<std::optional<server::SseEvent>> out(std::in_place);
  if (*frame) out->emplace(responses_frame_event(**frame));
  return out;
}

boost::asio::awaitable<std::optional<server::SseEvent>> ResponsesStreamEncoder::next() {
  auto pulling = next_text();
  std::optional<std::string> frame = co_await std::move(pulling);
  if (!frame) co_return std::nullopt;
  co_return responses_frame_event(*frame);
}

std::optional<server::BodyFrame> ResponsesStreamEncoder::ready_frame() {
  std::optional<std::optional<std::string>> frame = ready_text();
  if (!frame) return std::nullopt;
  return server::BodyFrame(std::move(*frame));
}

boost::asio::awaitable<server::BodyFrame> ResponsesStreamEncoder::next_frame() {
  auto pulling = next_text();
  std::optional<std::string> frame = co_await std::move(pulling);
  co_return server::BodyFrame(std::move(frame));
}

std::unique_ptr<ResponsesStreamEncoder> responses_stream_encoder(std::unique_ptr<server::BodySource> inner,
                                                                 std::string scope,
                                                                 receipts::DefaultReceiptStore store,
                                                                 boost::asio::thread_pool& pool,
                                                                 ResponsesStreamRequest request,
                                                                 ResponsesStreamSettings settings) {
  return std::make_unique<ResponsesStreamEncoder>(std::move(inner), std::move(scope), std::move(store), pool,
                                                  std::move(request), std::move(settings));
}

std::unique_ptr<server::BodySource> wire_stream_state_new(std::unique_ptr<server::BodySource> inner,
                                                          std::string scope, receipts::DefaultReceiptStore store,
                                                          boost::asio::thread_pool& pool,
                                                          ResponsesStreamRequest request,
                                                          ResponsesStreamSettings settings) {
  return std::make_unique<EncodedEventBody<ResponsesStreamEncoder>>(responses_stream_encoder(
      std::move(inner), std::move(scope), std::move(store), pool, std::move(request), std::move(settings)));
}

}  // namespace corvane::proxy::wire::responses
