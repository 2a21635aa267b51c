// Plain text deltas go through the relay as typed chunks, recognised by one scan of the event. Every upstream stream
// read that way must give the same chunk texts, and every client format the same bytes, as the general way that
// reads each event into a value, for awkward events too (escapes, unicode, empty text, extra members, usage, tool
// calls, reasoning, refusal, logprobs).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/test_server.hpp"
#include "dispatch/relay/stream_relay.hpp"
#include "dispatch/translate/plain_delta.hpp"
#include "proxy/handlers/chat_stream_events.hpp"
#include "proxy/wire/responses/stream_encoder.hpp"
#include "proxy/wire/stream_encoder.hpp"
#include "proxy_wire/stream_support.hpp"
#include "proxy_wire/wire_support.hpp"
#include "stream_relay/typed_stream.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using corvane::client::testing::ClientFixture;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::TestServer;
using corvane::dispatch::ValuedChunk;
using corvane::dispatch::ValuedChunkItem;
using corvane::model::WireFormat;
using corvane::proxy::wire::NativeWire;
namespace wire = corvane::proxy::wire;

// There is neither a content length nor a chunked encoding, so under HTTP/1.1 the body runs until
// the connection closes. This lets `serve_body` send a body of any size without counting it.
constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";

// Gives every request the same answer, whatever its path or body. The lambda holds its own copy of
// `body`, since the handler is called after this function has returned.
TestServer::Handler serve_body(std::string body) {
  return [body](const RecordedRequest&, int fd) {
    corvane::client::testing::send_all(fd, kHead);
    corvane::client::testing::send_all(fd, body);
    return false;
  };
}

// A valued chunk stream of fixed items, as the relay handed them over.
class ScriptedValued final : public corvane::client::ChunkStream, public corvane::dispatch::ValuedChunkSource {
 public:
  // `in_place`: queued chunks are lent where they lie, as the relay lends them, not moved out.
  ScriptedValued(std::vector<ValuedChunkItem> items, bool in_place) : items_(std::move(items)), in_place_(in_place) {}
  // The text route over the same items: a chunk is turned into its text, an error is passed on as
  // an error, and an empty optional marks the end. It draws on `take`, so it shares its position
  // with the valued routes.
  asio::awaitable<std::optional<corvane::client::ChunkItem>> next() override {
    auto item = take();
    if (!item) co_return std::nullopt;
    if (!*item) co_return corvane::client::ChunkItem(std::unexpected(std::move(item->error())));
    co_return corvane::client::ChunkItem(corvane::dispatch::valued_chunk_text(**item));
  }
  // The outer optional is always filled here, even at the end: an empty `take()` becomes a filled
  // outer holding an empty inner. A caller thus sees that an answer is ready and that the answer
  // is the end, not that it should wait.
  std::optional<std::optional<ValuedChunkItem>> ready_valued() override { return take(); }
  // Lends a pointer into `items_` instead of moving the chunk out. The vector is not resized after
  // construction, so the pointer stays valid as long as this object lives. The flag is set on each
  // call, even when a chunk is lent and more follow.
  corvane::dispatch::ValuedChunk* ready_in_place(bool& ended) override {
    ended = true;  // an error or the end is ready_valued's to give
    // The position is checked before the item is looked at, so nothing past the end is read. On an
    // error the position stays put, and the next `ready_valued` hands out that same error; if it
    // moved on here, the error would be lost.
    if (!in_place_ || position_ == items_.size() || !items_[position_]) return nullptr;
    // Stepping past the lent chunk means the next pull by any route gives the item after it, so no
    // chunk is delivered twice.
    return &*items_[position_++];
  }
  asio::awaitable<std::optional<ValuedChunkItem>> next_valued() override { co_return take(); }

 private:
  // Moves the item out and steps on, leaving a moved-from slot that is not visited again. Once the
  // position reaches the end, each further call gives the empty optional.
  std::optional<ValuedChunkItem> take() {
    if (position_ == items_.size()) return std::nullopt;
    return std::move(items_[position_++]);
  }
  std::vector<ValuedChunkItem> items_;
  // The one cursor behind all pull routes, which is why a consumer may mix lending, ready and
  // awaited pulls and still see the items once each and in order.
  std::size_t position_ = 0;
  bool in_place_ = false;
};

// One upstream stream as it is served and relayed. `wire` and the payloads must belong together,
// because the relay is told the format from here and does not get it from the served headers.
struct Case {
  const char* name;
  WireFormat wire;
  std::string provider;
  std::string model;
  std::vector<std::string> events;  // data payloads
};

// Frames each payload as one server-sent event: `a` and `b` become `data: a`, a blank line, `data:
// b`, a blank line. A payload must hold no raw line break, as that would end its data line early;
// breaks within texts are written as JSON escapes.
std::string body_of(const Case& c) {
  std::string body;
  for (const std::string& event : c.events) body += "data: " + event + "\n\n";
  return body;
}

// Pieces are joined as raw text, so a caller can build repeated or misplaced members that a JSON
// library would not write. `choice_tail` comes without a leading comma, which is added when it is
// not empty, while `tail` must bring its own, as in `,"usage":null`.
std::string chat_chunk(const std::string& delta, const std::string& choice_tail = R"("logprobs":null,"finish_reason":null)",
                       const std::string& tail = "") {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[{"index":0,"delta":)" +
         delta + (choice_tail.empty() ? "" : "," + choice_tail) + "}]" + tail + "}";
}

// `json_text` is the JSON value with its quotes, not the plain text: passing `"a"` with quotes
// gives `"delta":{"content":"a"}`. Passing a lone opening quote and a letter gives an event that
// does not parse, which the memo test uses.
std::string chat_text(const std::string& json_text) { return chat_chunk(R"({"content":)" + json_text + "}"); }

// The empty `choices` makes this a chunk with usage alone. The counts add up, 12 and 3 to 15.
const std::string kChatUsage =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";

// The block index is fixed at 0, so cases that open a block with index 1 and then call this send
// text for index 0. A case that needs another index writes its event out in full.
std::string messages_text(const std::string& json_text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + json_text + "}}";
}

// `tail` follows the text and brings its own comma; passing an empty string leaves `logprobs` out
// altogether. The sequence number is 4 in every event made here, so a case that depends on it has
// to build its own, as the memo test does.
std::string responses_text(const std::string& json_text, const std::string& tail = R"(,"logprobs":[])") {
  return R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1","output_index":0,"content_index":0,"delta":)" +
         json_text + tail + "}";
}

// "0,0,...,0": `n` values in little text.
std::string zeros(std::size_t n) {
  // The comma goes before every value but the first, so 3 gives `0,0,0` and 0 gives an empty
  // string, which still forms a valid array between brackets.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out;
}

// A burst of plain deltas longer than the relay's batches, then the stream's end.
std::vector<std::string> burst(std::string (*text)(const std::string&), std::vector<std::string> tail) {
  // Makes 70 texts, `Hel` and then ` w1` to ` w69`, each of the later ones with a leading space.
  // The first is `Hel` because the relay test looks for that word in each client's bytes.
  std::vector<std::string> events;
  for (int i = 0; i < 70; ++i) events.push_back(text(i == 0 ? R"("Hel")" : "\" w" + std::to_string(i) + "\""));
  // The closing events go behind the whole burst, so the relay has to finish the run of deltas
  // before it meets anything of another shape.
  events.insert(events.end(), tail.begin(), tail.end());
  return events;
}

// A new case has two duties beyond its own subject, because the relay test checks them for each
// one: at least three of its deltas must go typed, and `Hel` must reach the client in one piece.
// That is why even the cases about failures start with a few ordinary texts before the event that
// matters.
std::vector<Case> cases() {
  // The two budget cases fail for different reasons. One has an array of 20000 zeros, which is
  // flat but holds too many values; the other has 130 arrays nested in each other, which is few
  // values but too deep. Both lie in members that the typed reading has no use for, so skipping
  // them uncounted would make the two ways differ.
  return {
      {"chat burst past a batch", WireFormat::openai_chat, "vllm", "m",
       burst(&chat_text, {chat_chunk("{}", R"("logprobs":null,"finish_reason":"stop")"), kChatUsage, "[DONE]"})},
      {"messages burst past a batch", WireFormat::anthropic_messages, "anthropic", "claude-sonnet-4-5",
       burst(&messages_text, {R"({"type":"content_block_stop","index":0})",
                              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":70}})",
                              R"({"type":"message_stop"})"})},
      {"chat text, escapes and unicode",
       WireFormat::openai_chat,
       "vllm",
       "m",
       {chat_chunk(R"({"role":"assistant","content":""})"), chat_text(R"("Hel")"),
        chat_text(R"("lo \"\u00e9\n\ud83d\ude00 \/ \\ \u0001")"), chat_text(R"("h\u00e9llo ✓ 𝄞")"), chat_text(R"("")"),
        // The same text with members in another order, with a system fingerprint, and with extra members.
        R"({"choices":[{"finish_reason":null,"delta":{"content":" a"},"index":0}],"model":"m","created":1765700000,"system_fingerprint":"fp","id":"chatcmpl-1","object":"chat.completion.chunk"})",
        chat_chunk(R"({"content":" b"})", R"("logprobs":null,"finish_reason":null)", R"(,"usage":null)"),
        chat_chunk(R"({"content":" c"})", R"("logprobs":null,"finish_reason":null)", R"(,"x_extra":{"k":[1,2.50,"v"]})"),
        chat_chunk(R"({"content":" d","x":1})"), chat_chunk(R"({"content":" e"})", R"("logprobs":null,"finish_reason":null,"stop_reason":null)"),
        // Repeated members, numbers of other kinds, no id, and an id that is empty.
        chat_chunk(R"({"content":" f","content":" g"})"), chat_chunk(R"({"content":" h"})", R"("logprobs":null,"finish_reason":null,"index":0)"),
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1.5e9,"model":"m","choices":[{"index":0,"delta":{"content":" i"}}]})",
        R"({"object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[{"index":0,"delta":{"content":" j"}}]})",
        R"({"id":"","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[{"index":0,"delta":{"content":" k"}}]})",
        // Logprobs, reasoning and a refusal.
        chat_chunk(R"({"content":" l"})", R"("logprobs":{"content":[{"token":" l","logprob":-0.5}]},"finish_reason":null)"),
        chat_chunk(R"({"reasoning_content":"think","content":" m"})"), chat_chunk(R"({"refusal":"no"})"),
        chat_chunk("{}", R"("logprobs":null,"finish_reason":"stop")"), kChatUsage, "[DONE]"}},
      {"chat tool call and a second choice",
       WireFormat::openai_chat,
       "vllm",
       "m",
       {chat_text(R"("Hel")"), chat_text(R"("lo")"),
        chat_chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"x\":"}}]})"),
        chat_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[{"index":1,"delta":{"content":"other"},"logprobs":null,"finish_reason":null}]})",
        chat_chunk("{}", R"("logprobs":null,"finish_reason":"tool_calls")"),
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[{"index":1,"delta":{},"logprobs":null,"finish_reason":"stop"}]})",
        kChatUsage, "[DONE]"}},
      {"chat finishes and usages of other shapes",
       WireFormat::openai_chat,
       "vllm",
       "m",
       {chat_text(R"("Hel")"), R"({"id":"chatcmpl-1","created":1765700000,"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})",
        chat_text(R"("lo")"), chat_text(R"(" x")"), chat_chunk("{}", R"("logprobs":null,"finish_reason":"length")"),
        R"({"choices":[{"finish_reason":"stop","delta":{},"index":0}],"created":1765700000,"service_tier":null,"id":"chatcmpl-1"})",
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[],"usage":{"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":1},"total_tokens":15}})",
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"cost":0.25}})",
        kChatUsage, "[DONE]"}},
      {"messages text, thinking and usage",
       WireFormat::anthropic_messages,
       "anthropic",
       "claude-sonnet-4-5",
       {R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":240,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        messages_text(R"("Hel")"), messages_text(R"("lo \"\u00e9\n\ud83d\ude00")"), messages_text(R"("")"),
        R"({"delta":{"text":" x","type":"text_delta"},"index":1,"type":"content_block_delta"})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" y"},"extra":1})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" z","more":true}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":20}})",
        messages_text(R"(" after")"), R"({"type":"message_stop"})"}},
      {"responses text and usage",
       WireFormat::openai_responses,
       "openai",
       "gpt-5",
       {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[],"usage":null}})",
        R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})",
        responses_text(R"("Hel")"), responses_text(R"("lo \"\u00e9\n\ud83d\ude00")"), responses_text(R"("")"),
        responses_text(R"(" a")", R"(,"logprobs":[{"token":" a","logprob":-1}],"obfuscation":"xyz")"),
        responses_text(R"(" b")", R"(,"extra":1)"), responses_text(R"(" c")", ""),
        R"({"type":"response.output_text.done","sequence_number":9,"item_id":"msg_1","output_index":0,"content_index":0,"text":"Hello","logprobs":[]})",
        R"({"type":"response.completed","sequence_number":10,"response":{"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-5","output":[{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}],"usage":{"input_tokens":240,"output_tokens":20,"total_tokens":260}}})"}},
      // Lifecycle events, quiet ones beside ones that only look quiet: a tool block's stop, a thinking block, extra
      // or repeated members, escapes, other spacing.
      {"messages lifecycle and a tool call",
       WireFormat::anthropic_messages,
       "anthropic",
       "claude-sonnet-4-5",
       {R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":240,"output_tokens":1}}})",
        R"({"type":"ping"})", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        messages_text(R"("Hel")"), messages_text(R"("lo")"), R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"te\u0078t","text":"pre"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"","citations":[]}})",
        R"({ "index" : 1 , "type" : "content_block_stop" })", messages_text(R"(" again")"),
        R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_stop","index":2})",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"x\":1}"}})",
        R"({"type":"content_block_stop","index":3})", R"({"type":"content_block_stop","index":4,"extra":null})",
        R"({"type":"ping","type":"ping"})", R"({"type":"content_block_stop","index":-1})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":20}})",
        R"({"type":"content_block_stop","index":5})", R"({"type":"message_stop"})"}},
      {"responses lifecycle, a function call and reasoning",
       WireFormat::openai_responses,
       "openai",
       "gpt-5",
       {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_\u0031\u00e9","object":"response","created_at":1,"status":"in_progress","error":null,"model":"gpt-5","output":[],"tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{"x":{"type":"number"}}}}],"usage":null,"metadata":{}}})",
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[],"usage":null}})",
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_2","created_at":1.5}})",
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_3","created_at":3,"usage":{"input_tokens":5,"output_tokens":0,"total_tokens":5}}})",
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_4","created_at":4},"extra":true})",
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"","created_at":5},"id":"resp_5"})",
        R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})",
        R"({"type":"response.content_part.added","sequence_number":3,"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
        responses_text(R"("Hel")"), responses_text(R"("lo")"),
        R"({"type":"response.output_text.done","sequence_number":6,"item_id":"msg_1","output_index":0,"content_index":0,"text":"Hel\u006co \ud83d\ude00","logprobs":[{"token":"x","logprob":-1.5,"top_logprobs":[]}]})",
        R"({"type":"response.content_part.done","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hello","annotations":[]},"response":{}})",
        R"({"type":"response.content_part.done","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hello","annotations":[{"type":"url_citation","url":"https://example.com"}]}})",
        R"({"type":"response.output_item.done","sequence_number":8,"output_index":0,"item":{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}})",
        R"({"type":"response.output_item.added","sequence_number":9,"output_index":1,"item":{"type":"function_call","type":"message","id":"fc_0","call_id":"call_0","name":"g","arguments":""}})",
        R"({"type":"response.output_item.added","sequence_number":10,"output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"","status":"in_progress"}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":11,"item_id":"fc_1","output_index":1,"delta":"{\"x\":1}"})",
        R"({"type":"response.output_item.done","sequence_number":12,"output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{\"x\":1}","status":"completed"}})",
        R"({"type":"response.output_item.done","sequence_number":13,"output_index":2,"item":{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thought"}]}})",
        R"({"type":"response.output_text.done","sequence_number":14,"item_id":"msg_1","output_index":0,"content_index":0,"text":"x","item":{}})",
        R"({"type":"response.completed","sequence_number":15,"response":{"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-5","output":[{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]},{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{\"x\":1}","status":"completed"}],"usage":{"input_tokens":240,"output_tokens":20,"total_tokens":260}}})"}},
      // A closing event that leaves out the call streamed before it, after a delta whose type is escaped.
      {"responses closing after a streamed call",
       WireFormat::openai_responses,
       "openai",
       "gpt-5",
       {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[],"usage":null}})",
        responses_text(R"("Hel")"),
        R"({"type":"response.output_text.d\u0065lta","sequence_number":2,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"lo"})",
        R"({"type":"response.output_item.added","sequence_number":3,"output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":""}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":4,"item_id":"fc_1","output_index":1,"delta":"{\"x\":1}"})",
        R"({"type":"response.completed","sequence_number":5,"response":{"id":"resp_\u0031","object":"response","created_at":1,"status":"incomplete","model":"gpt-5","output":[],"usage":{"input_tokens":240,"input_tokens_details":{"cached_tokens":3},"output_tokens":20,"total_tokens":260}}})"}},
      // The events that open and close the message, in their plain shape and in others.
      {"messages start and delta in several shapes",
       WireFormat::anthropic_messages,
       "anthropic",
       "claude-opus-5",
       {R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":3,"cache_read_input_tokens":9,"cache_creation_input_tokens":4,"output_tokens":0}}})",
        R"({"type":"message_start","message":{"id":"msg_2","type":"message","usage":{"input_tokens":5,"cache_creation":{"ephemeral_5m_input_tokens":4},"service_tier":"standard"}}})",
        messages_text(R"("Hel")"), messages_text(R"("lo")"), messages_text(R"(" x")"),
        R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_sequence":null},"usage":{"output_tokens":2}})",
        R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"END"},"usage":{"output_tokens":3}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":4,"cache_read_input_tokens":0}})",
        R"({"type":"message_stop"})"}},
      // A tool block's stop checks its arguments: the stream fails there, before the text after it.
      {"messages tool call whose arguments do not read",
       WireFormat::anthropic_messages,
       "anthropic",
       "claude-sonnet-4-5",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", messages_text(R"("Hel")"),
        messages_text(R"("lo")"), messages_text(R"(" x")"), R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
        R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
        messages_text(R"(" after")"),
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":20}})",
        R"({"type":"message_stop"})"}},
      // Values nothing reads but the reader still counts: too deep, or too many, for the stream budget.
      {"responses event over the budget in what nothing reads",
       WireFormat::openai_responses,
       "openai",
       "gpt-5",
       {responses_text(R"("Hel")"), responses_text(R"("lo")"), responses_text(R"(" x")"),
        R"({"type":"response.content_part.done","sequence_number":7,"item_id":"msg_1","output_index":0,"content_index":0,"part":[)" +
            zeros(20000) + "]}"}},
      {"responses delta with logprobs nested past the budget",
       WireFormat::openai_responses,
       "openai",
       "gpt-5",
       {responses_text(R"("Hel")"), responses_text(R"("lo")"), responses_text(R"(" x")"),
        responses_text(R"(" y")", ",\"logprobs\":" + std::string(130, '[') + std::string(130, ']'))}},
  };
}

// The outcome of one pass through the relay, with errors kept among the chunks in the place where
// they came.
struct Relayed {
  std::vector<ValuedChunkItem> items;
  std::size_t typed = 0;  // chunks handed over as typed deltas
};

// Joins the two halves of the comparison: `relay` turns a case into chunks with typed deltas on or
// off, and `client_bytes` turns such chunks into what a client receives. The chunks are collected
// in between, so the encoding is tested on fixed items and not on the timing of a live stream.
class PlainDeltaRelay : public ClientFixture {
 protected:
  // Serves the case from a test server of its own and drains the relay completely. `plain` is the
  // only input that differs between two calls for the same case, so any difference in the result
  // comes from the typed reading.
  Relayed relay(const Case& c, bool plain) {
    TestServer server(serve_body(body_of(c)));
    // The coroutine uses its captures by reference, and the closure is a temporary of this
    // statement. Both last until `run` returns, so the coroutine must finish within that call, and
    // no part of it may be left running.
    return run([&]() -> asio::awaitable<Relayed> {
      auto request = corvane::client::make_json_request(server.url("/v1/stream"), {}, "{}");
      auto& http = client();
      auto sent = co_await http.send(std::move(request));
      // An ASSERT would put a plain `return` into a coroutine, which does not compile, so a failed
      // request is recorded here and the code goes on to use the response.
      EXPECT_TRUE(sent.has_value());
      corvane::dispatch::relay::RelayInputs inputs;
      inputs.response = std::move(*sent);
      inputs.scope.provider = c.provider;
      inputs.scope.model = c.model;
      // The scope carries the case's wire format, provider and model along with the response, in
      // place of what a real request would have settled before the relay starts.
      inputs.scope.wire = c.wire;
      inputs.attempt_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      inputs.plain_deltas = plain;
      const auto ex = co_await asio::this_coro::executor;
      auto stream = corvane::dispatch::relay::start_stream_relay(ex, std::move(inputs));
      Relayed out;
      // Only the empty optional ends the loop. An error is an item like any other: it is stored,
      // and the stream is asked again, so anything that came after an error would show up in the
      // comparison too.
      for (;;) {
        auto item = co_await stream->next_valued();
        if (!item) break;
        // The first test makes sure that the item holds a chunk and not an error before its
        // `delta` is looked at. The count has to be taken here, since the next line moves the item
        // away.
        if (*item && (*item)->delta) ++out.typed;
        out.items.push_back(std::move(*item));
      }
      co_return out;
    }());
  }

  // Wraps fixed items in the same event stream that serves chat clients. It reads `in_place` from
  // the fixture, so that member has to be set before the call.
  std::unique_ptr<corvane::proxy::server::BodySource> native(std::vector<ValuedChunkItem> items, bool identity) {
    return corvane::proxy::handlers::chat_stream_sse_events(
        std::make_unique<ScriptedValued>(std::move(items), in_place), identity);
  }

  // Every byte a client of the format gets; the native chat client's are the native stream's own frames.
  std::string client_bytes(std::vector<ValuedChunkItem> items, std::optional<NativeWire> dialect, bool lent = false) {
    // Set on every call, also to false, so that a lent run does not carry over into the next one.
    // It must come before `native` is called, which copies the flag into the source.
    in_place = lent;
    // Without a dialect no encoder is involved, and the frames are joined just as the body source
    // gives them.
    if (!dialect) {
      auto body = native(std::move(items), false);
      std::string out;
      for (;;) {
        // Each frame is pulled by its own blocking call on the runtime, so the loop stays on the
        // test's thread and the body is asked for one frame at a time.
        auto frame = rt->block_on([&]() -> asio::awaitable<corvane::proxy::server::BodyFrame> {
          auto pulling = body->next();
          co_return co_await std::move(pulling);
        }());
        // The frame has two layers, and the loop ends when either is empty. The result is then
        // whatever was gathered up to that point, so a stream that breaks off early still gives
        // bytes to compare.
        if (!frame || !*frame) return out;
        out += **frame;
      }
    }
    // The Responses format has an encoder and a settings type of its own, and it is the only one
    // whose source is built with `identity` true.
    if (*dialect == NativeWire::Responses) {
      wire::responses::ResponsesStreamSettings settings;
      // A fixed clock and, on the next line, a fixed answer id replace values that would differ
      // from run to run. Without them the bytes of two encodings could not be compared.
      settings.now = [] { return std::int64_t{1700000000}; };
      settings.answer_id = [] { return std::string("msg_0123456789abcdef0123456789abcdef"); };
      auto encoder = wire::responses::responses_stream_encoder(native(std::move(items), true), "scope-s", store,
                                                               rt->blocking_pool(), {"m", nullptr, false},
                                                               std::move(settings));
      return wire::test::drain_client_bytes(*rt, *encoder);
    }
    // The other dialects share one encoder function, which picks the format by `*dialect`. Its
    // clock and id are pinned to the same values as above, for the same reason.
    wire::StreamEncoderSettings settings;
    settings.now = [] { return std::int64_t{1700000000}; };
    settings.answer_id = [] { return std::string("msg_0123456789abcdef0123456789abcdef"); };
    auto encoder = wire::native_stream_encoder(native(std::move(items), false), *dialect, "m", "scope-s", store,
                                               rt->blocking_pool(), std::move(settings));
    return wire::test::drain_client_bytes(*rt, *encoder);
  }

  bool in_place = false;  // the chunks are lent where they lie
  // Must stay above `store`: members are built in the order of declaration, and the store's
  // initialiser asks for this directory's path. Destruction runs the other way, so the directory
  // also outlasts the store.
  corvane::test_support::TempDir dir;
  corvane::receipts::DefaultReceiptStore store = wire::test::store_in(dir.path());
  // Declared last and therefore destroyed first, so the runtime and its blocking pool are gone
  // before the store that the encoders were given along with them.
  std::unique_ptr<corvane::runtime::Runtime> rt = wire::test::make_runtime(2, 2);
};


// Takes the items by value, so a caller that passes `general.items` keeps its own untouched.
std::vector<std::string> texts_of(std::vector<ValuedChunkItem> items) {
  std::vector<std::string> out;
  for (ValuedChunkItem& item : items) {
    // An error becomes a text with a prefix of its own, so it takes a place in the list like a
    // chunk does. Two runs match only if they fail at the same position with the same message.
    out.push_back(corvane::test_support::stable_text(item ? corvane::dispatch::valued_chunk_text(*item) : "error: " + item.error().display()));
  }
  return out;
}

// Works in two stages: first the chunk texts of the two readings are compared, then the bytes of
// each client format. Each format takes four relays (moved and lent, for both readings), so one
// case makes 2 + 5 × 4 = 22 passes through a server.
TEST_F(PlainDeltaRelay, TypedDeltasGiveTheSameChunksAndClientBytesAsTheGeneralWay) {
  for (const Case& c : cases()) {
    const Relayed general = relay(c, false);
    const Relayed typed = relay(c, true);
    // Shows that the flag really turns the typed reading off. If it did not, the test would
    // compare the typed way with itself and pass without proving anything.
    EXPECT_EQ(general.typed, 0u) << c.name;
    EXPECT_GE(typed.typed, 3u) << c.name << ": the plain deltas go typed";
    const auto general_texts = texts_of(general.items);
    const auto typed_texts = texts_of(typed.items);
    // Ends the test before the loop indexes both lists by the same `i`.
    ASSERT_EQ(general_texts.size(), typed_texts.size()) << c.name;
    for (std::size_t i = 0; i < general_texts.size(); ++i) {
      EXPECT_EQ(general_texts[i], typed_texts[i]) << c.name << ", chunk " << i;
    }
    // The empty entry stands for the native chat stream, which `client_bytes` serves without an
    // encoder; in the failure messages it appears as -1.
    const std::vector<std::optional<NativeWire>> formats = {std::nullopt, NativeWire::Chat, NativeWire::Messages,
                                                            NativeWire::Gemini, NativeWire::Responses};
    for (const auto& format : formats) {
      // The case is relayed afresh for each encoding because `client_bytes` uses its items up:
      // they are moved into the source and from there to the encoder. This run, with the general
      // reading and moved chunks, is the reference for the three others.
      const std::string by_value = corvane::test_support::stable_text(client_bytes(relay(c, false).items, format));
      const std::string by_type = corvane::test_support::stable_text(client_bytes(relay(c, true).items, format));
      EXPECT_EQ(by_value, by_type) << c.name << ", format " << (format ? static_cast<int>(*format) : -1);
      // Lending is tried with both readings, since a consumer that works on a chunk where it lies
      // might treat a typed delta and a value differently. Both results are held against the one
      // reference, so all four routes must agree.
      for (const bool plain : {false, true}) {
        const std::string lent =
            corvane::test_support::stable_text(client_bytes(relay(c, plain).items, format, true));
        EXPECT_EQ(lent, by_value) << c.name << ", lent, plain " << plain << ", format "
                                  << (format ? static_cast<int>(*format) : -1);
      }
      // Equality alone would also hold if every route gave nothing, so this asks for a word that
      // the upstream did send.
      EXPECT_NE(by_type.find("Hel"), std::string::npos) << c.name << by_type;
    }
  }
}

// The scan takes only the plain shape of each wire and leaves everything else to the general way.
TEST(PlainDeltaScan, RecognisesOnlyThePlainShapeOfEachWire) {
  using corvane::dispatch::translate::scan_plain_delta;
  // `text` has three cases to tell apart: a text, an empty text that the scan still takes, and no
  // value when it must decline. `choice` is 0 unless a row sets it, as the row with index 2 does.
  struct Row {
    WireFormat wire;
    std::string payload;
    std::optional<std::string> text;
    std::uint64_t choice = 0;
  };
  const std::vector<Row> rows = {
      {WireFormat::openai_chat, chat_text(R"("a\u00e9\n")"), "a\xc3\xa9\n"},
      {WireFormat::openai_chat, chat_chunk(R"({"role":"assistant","content":""})"), ""},
      {WireFormat::openai_chat,
       R"({"id":"c","created":1,"choices":[{"index":2,"delta":{"content":"x"}}]})", "x", 2},
      {WireFormat::openai_chat, chat_chunk(R"({"role":"assistant"})"), std::nullopt},
      {WireFormat::openai_chat, chat_chunk(R"({"content":"a"})", R"("logprobs":null,"finish_reason":"stop")"), std::nullopt},
      {WireFormat::openai_chat, chat_chunk(R"({"content":"a"})", R"("logprobs":null,"finish_reason":null)", R"(,"usage":null)"),
       std::nullopt},
      {WireFormat::openai_chat, chat_chunk(R"({"content":"a","reasoning":"r"})"), std::nullopt},
      {WireFormat::openai_chat, chat_chunk(R"({"content":"a"})") + " x", std::nullopt},
      {WireFormat::openai_chat, chat_chunk(R"({"content":"a\ud800"})"), std::nullopt},
      {WireFormat::openai_chat, R"({"id":"c","created":1,"choices":[{"index":-1,"delta":{"content":"x"}}]})", std::nullopt},
      {WireFormat::anthropic_messages, messages_text(R"("hi")"), "hi"},
      {WireFormat::anthropic_messages, messages_text(R"("")"), ""},
      {WireFormat::anthropic_messages,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"content_block_delta","index":0})", std::nullopt},
      {WireFormat::openai_responses, responses_text(R"("hi")"), "hi"},
      {WireFormat::openai_responses, responses_text(R"("")"), std::nullopt},
      {WireFormat::openai_responses,
       R"({"type":"response.refusal.delta","sequence_number":4,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"no"})",
       std::nullopt},
      {WireFormat::google_generate_content, R"({"candidates":[]})", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto scanned = scan_plain_delta(row.wire, row.payload);
    // The rows hold a text exactly where the scan must succeed, so passing this check makes
    // `*row.text` valid below.
    ASSERT_EQ(scanned.has_value(), row.text.has_value()) << row.payload;
    if (!scanned) continue;
    EXPECT_EQ(scanned->text, *row.text) << row.payload;
    EXPECT_EQ(scanned->choice, row.choice) << row.payload;
  }
}

// An event made of the bytes of the last one the scan took but for its text (and sequence number) is read by those
// values alone; it must give what a whole scan gives, and anything else around them is read whole.
TEST(PlainDeltaScan, AnEventLikeTheLastOneGivesWhatAWholeScanGives) {
  using corvane::dispatch::translate::PlainDeltaMemo;
  using corvane::dispatch::translate::scan_plain_delta;
  // Ends just before the sequence number, and `rest` starts just after it, so a row can put any
  // characters in that place. The row that joins the two directly has no number at all and is not
  // valid JSON.
  const std::string seq = R"({"type":"response.output_text.delta","sequence_number":)";
  const std::string rest = R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":)";
  // The order matters, since each event meets the memo the earlier ones left. Several texts try to
  // slip past a comparison of the surrounding bytes: `"o"},"x":{` starts and ends like its
  // neighbours, yet it closes the delta and opens a further member `x`. The numbers do the same
  // for the sequence: 123 is longer than 5, 05 is not a JSON number, and 5.5 and -5 are numbers of
  // other kinds.
  const std::vector<std::pair<WireFormat, std::string>> payloads = {
      {WireFormat::openai_chat, chat_text(R"("a")")},
      {WireFormat::openai_chat, chat_text(R"("b\n\u00e9")")},
      {WireFormat::openai_chat, chat_text(R"("")")},
      {WireFormat::openai_chat, chat_text(R"(  "c"  )")},
      {WireFormat::openai_chat, chat_text(R"("d","content":"e")")},
      {WireFormat::openai_chat, chat_text(R"("f\ud800")")},
      {WireFormat::openai_chat, chat_text(R"("g)")},
      {WireFormat::openai_chat, chat_text(R"("h" "i")")},
      {WireFormat::openai_chat, chat_text(R"(1)")},
      {WireFormat::openai_chat, chat_chunk(R"({"content":"j"})", R"("logprobs":null,"finish_reason":"stop")")},
      {WireFormat::openai_chat, R"({"id":"other","created":2,"choices":[{"index":1,"delta":{"content":"k"}}]})"},
      {WireFormat::openai_chat, R"({"id":"other","created":2,"choices":[{"index":1,"delta":{"content":"l"}}]})"},
      {WireFormat::anthropic_messages, messages_text(R"("m")")},
      {WireFormat::anthropic_messages, messages_text(R"("")")},
      {WireFormat::anthropic_messages, messages_text(R"("n\"")")},
      {WireFormat::anthropic_messages, messages_text(R"("o"},"x":{)")},
      {WireFormat::openai_responses, seq + "4" + rest + R"("p","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "5" + rest + R"("q","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "123" + rest + R"("r","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "0" + rest + R"("s","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "05" + rest + R"("t","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "5.5" + rest + R"("u","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "-5" + rest + R"("v","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "6" + rest + R"("","logprobs":[]})"},
      {WireFormat::openai_responses, seq + rest + R"("w","logprobs":[]})"},
      {WireFormat::openai_responses, seq + "7" + rest + R"("x","logprobs":[],"delta":"y"})"},
  };
  PlainDeltaMemo memo;
  // Starts as the first payload's wire, so the memo is replaced only where the table moves from
  // one wire to the next. The table keeps each wire's rows together; mixing them would reset the
  // memo at each change and leave little to test.
  WireFormat last = payloads.front().first;
  std::size_t remembered_count = 0;
  for (const auto& [wire, payload] : payloads) {
    if (wire != last) memo = PlainDeltaMemo();  // a memo serves one stream, of one wire
    last = wire;
    // Has to be read before the scan, which is given the memo's address and may change it.
    const bool fits = memo.cut;
    // The same function runs twice on the same payload, with the memo and without, and the second
    // call is the measure for the first. No row needs an expected result of its own, so a new
    // payload can be added by its text alone.
    const auto remembered = scan_plain_delta(wire, payload, &memo);
    const auto whole = scan_plain_delta(wire, payload);
    // Compares in both directions: the memo must not make the scan take an event that a whole scan
    // declines, nor decline one that it takes.
    ASSERT_EQ(remembered.has_value(), whole.has_value()) << payload;
    if (!whole) continue;
    // Reached only for events that the whole scan took, so declined payloads do not count even
    // when a memo was set before them.
    remembered_count += fits ? 1 : 0;
    EXPECT_EQ(remembered->text, whole->text) << payload;
    EXPECT_EQ(remembered->choice, whole->choice) << payload;
  }
  // Guards against a memo that is never set. Both scans would then read each event whole and agree
  // on everything, and the comparisons above would prove nothing about it.
  EXPECT_GE(remembered_count, 8u);
}

}  // namespace CORVANE_UNITY_ID
