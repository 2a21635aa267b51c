/*
 * Writes a live Messages stream: the opening event, text deltas as they arrive, and the events
 * that end the answer. The live text shares one content block at index 0, and whether that block
 * was opened decides both if it needs a stop and where later blocks start counting. At the end,
 * end_step must strip the text blocks from the rendered body before closing_events turns the rest
 * into events. plain_messages_closing_events is a shortcut for answers of text alone, which writes
 * the last two events without a rendered body.
 */
#include "proxy/wire/messages_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "proxy/wire/messages_response.hpp"
#include "proxy/wire/response.hpp"

namespace corvane::proxy::wire {
namespace {

// An instance serves one stream, since `text_open_` is set once and not reset.
class MessagesStreamDialect final : public StreamDialect {
 public:
  // The usage is zero here because the counts are sent with the closing "message_delta". A missing
  // id or model is written as null.
  void opening(const nlohmann::json& running, std::vector<server::SseEvent>& out) override {
    // A fixed template around the answer's id and model.
    std::string data = R"({"message":{"content":[],"id":)";
    corvane::json::append_json(data, corvane::json::member_or_null(running, "id"));
    data += R"(,"model":)";
    corvane::json::append_json(data, corvane::json::member_or_null(running, "model"));
    data += R"(,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})";
    out.push_back(server::SseEvent{"message_start", std::move(data)});
  }

  void text(const nlohmann::json&, const nlohmann::json& text, std::vector<server::SseEvent>& out) override {
    open_text(out);
    std::string data;
    // The 16 spare bytes cover the quotes and a few escapes; text with more escapes just makes the
    // string grow.
    data.reserve(kDeltaHead.size() + kDeltaTail.size() + 16 +
                 (text.is_string() ? text.get_ref<const std::string&>().size() : 0));
    data += kDeltaHead;
    corvane::json::append_json(data, text);
    data += kDeltaTail;
    out.push_back(server::SseEvent{std::string(kDelta), std::move(data)});
  }

  void text_piece(const nlohmann::json&, std::string& text, std::vector<server::SseEvent>& out) override {
    // The block must be open before the delta is queued, as in text(). `text` is handed on by
    // mutable reference, so callers should not rely on its contents afterwards.
    open_text(out);
    push_text_event(out, kDelta, kDeltaHead, text, kDeltaTail);
  }

  // The live block is closed before any check, so a client whose render succeeded always sees it closed.
  void close_live(std::vector<server::SseEvent>& out) override {
    // `text_open_` stays true after the stop, because closing_events still needs to know that
    // index 0 is taken. A second call would send a second stop, so call this once.
    if (text_open_) {
      out.push_back(server::SseEvent{"content_block_stop", R"({"index":0,"type":"content_block_stop"})"});
    }
  }

  std::expected<void, std::string> end_step(nlohmann::json& rendered) override {
    nlohmann::json* content = nullptr;
    if (rendered.is_object()) {
      auto found = rendered.find("content");
      if (found != rendered.end() && found->is_array()) content = &*found;
    }
    if (content == nullptr) return std::unexpected(std::string(kMessagesContentNotArray));
    // Text already sent as live deltas would otherwise reach the client twice. Content of
    // thinking, text and tool_use leaves thinking and tool_use, which are numbered 1 and 2 after a
    // live block, or 0 and 1 without one.
    drop_text_type_parts(*content);
    return {};
  }

  // The stream opened with its own "message_start", and the live text block, once open, holds index 0.
  std::vector<server::SseEvent> closing_events(const nlohmann::json& rendered, NativeWire) override {
    return messages_closing_events(rendered, text_open_ ? 1 : 0, false);
  }

 private:
  // The text block opens before its first delta.
  void open_text(std::vector<server::SseEvent>& out) {
    if (text_open_) return;
    text_open_ = true;
    out.push_back(server::SseEvent{
        "content_block_start",
        R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"});
  }

  static constexpr std::string_view kDelta = "content_block_delta";
  static constexpr std::string_view kDeltaHead = R"({"delta":{"text":)";
  // Index 0 is fixed in this text and in the block's start and stop events, so all of them must
  // change together.
  static constexpr std::string_view kDeltaTail = R"(,"type":"text_delta"},"index":0,"type":"content_block_delta"})";
  bool text_open_ = false;
};

// `head` carries the punctuation before the counter as well as its key and colon, so the calls
// must keep their order for the JSON to stay valid.
void append_counter(std::string& out, std::string_view head, std::uint64_t n) {
  out += head;
  corvane::json::append_json_number(out, n);
}

}  // namespace

// The remaining parts keep their order, which later sets their block indexes. Anything but a list
// is left alone.
void drop_text_type_parts(nlohmann::json& parts) {
  if (!parts.is_array()) return;
  auto& items = parts.get_ref<nlohmann::json::array_t&>();
  std::erase_if(items, [](const nlohmann::json& part) { return corvane::json::type_is(part, "text"); });
}

std::unique_ptr<StreamDialect> messages_stream_dialect() { return std::make_unique<MessagesStreamDialect>(); }

// Returns nothing when the answer needs the full rendering. No block events are made here, so a
// live text block must be closed separately by close_live.
std::optional<std::vector<server::SseEvent>> plain_messages_closing_events(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const nlohmann::json* message = corvane::json::object_member(answer, "message");
  if (message == nullptr || !message->is_object()) return std::nullopt;
  // Only the role and the text, which went out live: the rendered body then holds no block to close.
  for (const auto& [key, value] : message->items()) {
    // One further member is enough to refuse, even an empty `tool_calls` list, and so is content
    // given as a list of parts.
    if (key == "content" ? !(value.is_string() || value.is_null()) : key != "role") return std::nullopt;
  }
  const nlohmann::json& usage = corvane::json::member_or_null(answer, "usage");
  const std::string* finish_reason = corvane::json::text_member(answer, "finish_reason");
  const std::uint64_t read = normalized_usage_counter(&usage, "cache_read_tokens");
  const std::uint64_t write = normalized_usage_counter(&usage, "cache_write_tokens");
  const std::uint64_t output = normalized_usage_counter(&usage, "output_tokens");
  const std::uint64_t uncached = normalized_usage_counter(&usage, "uncached_input_tokens");

  std::string data;
  data.reserve(512);
  // A missing finish reason is read as "stop", which gives "end_turn" unless the answer names a
  // stop sequence or a pause.
  const std::string_view finish = finish_reason != nullptr ? std::string_view(*finish_reason) : "stop";
  const std::string* sequence = messages_stop_sequence(answer, finish);
  data += R"({"delta":{"stop_reason":)";
  corvane::json::append_json_string(data, messages_stop_reason(finish, messages_ending(answer, finish)));
  data += R"(,"stop_sequence":)";
  if (sequence != nullptr) {
    corvane::json::append_json_string(data, *sequence);
  } else {
    data += "null";
  }
  // The counters are written twice, first under their Messages names and then under the canonical
  // ones in `x-corvane-usage`: 100 uncached tokens appear as both `input_tokens` and
  // `uncached_input_tokens`. The reasoning count appears only in the second group.
  append_counter(data, R"(},"type":"message_delta","usage":{"cache_creation_input_tokens":)", write);
  append_counter(data, R"(,"cache_read_input_tokens":)", read);
  data += R"(,"cost_source":)";
  corvane::json::append_json(data, corvane::json::member_or_null(usage, "cost_source"));
  data += R"(,"cost_usd":)";
  corvane::json::append_json(data, corvane::json::member_or_null(usage, "cost_usd"));
  append_counter(data, R"(,"input_tokens":)", uncached);
  append_counter(data, R"(,"output_tokens":)", output);
  append_counter(data, R"(,"x-corvane-usage":{"cache_read_tokens":)", read);
  append_counter(data, R"(,"cache_write_tokens":)", write);
  append_counter(data, R"(,"output_tokens":)", output);
  append_counter(data, R"(,"reasoning_tokens":)", normalized_usage_counter(&usage, "reasoning_tokens"));
  append_counter(data, R"(,"uncached_input_tokens":)", uncached);
  // Closes `x-corvane-usage` and then `usage`, so the served model lands beside `usage` at the top
  // level, where messages_closing_events also puts it.
  data += "}}";
  if (const nlohmann::json* served = corvane::json::object_member(answer, "x-corvane-served-model")) {
    data += R"(,"x-corvane-served-model":)";
    corvane::json::append_json(data, *served);
  }
  data += '}';
  std::vector<server::SseEvent> events;
  events.reserve(2);
  events.push_back(server::SseEvent{"message_delta", std::move(data)});
  events.push_back(server::SseEvent{"message_stop", R"({"type":"message_stop"})"});
  return events;
}

}  // namespace corvane::proxy::wire
