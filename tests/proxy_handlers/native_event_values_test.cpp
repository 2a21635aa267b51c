// The client re-encoders read the chat handler's native event stream by value when it is ours; read as text (the
// general path, for any other body) the same streams must give the client the same bytes, to the byte.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/handlers/chat_stream_events.hpp"
#include "proxy/wire/native_event_stream.hpp"
#include "proxy/wire/responses/stream_encoder.hpp"
#include "proxy/wire/stream_encoder.hpp"
#include "proxy_wire/stream_support.hpp"
#include "proxy_wire/wire_support.hpp"
#include "test_support/chunk_streams.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::client::ChunkItem;
using corvane::gateway::GatewayError;
using corvane::proxy::server::BodyFrame;
using corvane::proxy::server::BodySource;
using corvane::proxy::wire::NativeWire;
namespace wire = corvane::proxy::wire;

// The native stream with its values hidden: only its text can be read.
class TextOnly final : public BodySource {
 public:
  // Owns the wrapped stream and passes its frames on untouched. Being another type of BodySource,
  // it leaves a reader nothing but the text.
  explicit TextOnly(std::unique_ptr<BodySource> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<BodyFrame> next() override {
    auto reading = inner_->next();
    co_return co_await std::move(reading);
  }
  // Forwarded as well, so that queued items stay at hand behind the wrapper and both ways of
  // reading are compared under the same conditions.
  std::optional<BodyFrame> ready_frame() override { return inner_->ready_frame(); }

 private:
  std::unique_ptr<BodySource> inner_;
};

// `choice_tail` sits beside the delta inside the choice and gets its comma here. `tail` goes to
// the top level and has to bring its own. By default the finish reason is null, so the chunk does
// not end the answer.
std::string chunk(const std::string& delta, const std::string& choice_tail = R"("finish_reason":null)",
                  const std::string& tail = "") {
  return R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1765700000,"model":"m1","choices":[{"index":0,"delta":)" +
         delta + "," + choice_tail + "}]" + tail + "}";
}

std::string text(const std::string& json_text) { return chunk(R"({"content":)" + json_text + "}"); }

// Begins with a comma because it is handed to chunk() as `tail`.
const std::string kUsage =
    R"(,"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":2}})";

// Every member a usage event carries, with a cost that is no whole number and a source that needs escaping.
const std::string kCostedUsage =
    R"(,"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"completion_tokens_details":)"
    R"({"reasoning_tokens":2},"cache_read_tokens":4,"cache_write_tokens":1,"uncached_input_tokens":7,)"
    R"("cost_usd":0.000123,"cost_source":"cat\"alog\u00e9"})";

// The name appears in failure messages and also picks the one case with an extra check. The items
// are a script for one upstream stream.
struct Case {
  const char* name;
  std::vector<ChunkItem> items;
};

// Chosen where reading by value and reading by text could part: escapes, halves of surrogate pairs
// without their partner, control characters, costs such as 1e-7, usage sent twice, and members
// that come together in one chunk.
std::vector<Case> cases() {
  // The endings matter too: "failure midway" is a failed item, "upstream error event" an ordinary
  // chunk that describes an error, "ends before done" never gives a finish reason, and "no chunks"
  // ends at once.
  return {
      {"text and usage", {chunk(R"({"role":"assistant","content":""})"), text(R"("Hel")"), text(R"("lo \"\u00e9\n\ud83d\ude00")"),
                          chunk("{}", R"("finish_reason":"stop")"), chunk("{}", R"("finish_reason":null)", kUsage)}},
      {"reasoning and a tool call",
       {chunk(R"({"reasoning":[{"type":"thinking","thinking":"hm","signature":"sig"}],"content":"a"})"),
        chunk(R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]})"),
        chunk(R"({"content":"b"})", R"("finish_reason":"tool_calls")")}},
      {"refusal", {chunk(R"({"refusal":"no"})"), chunk("{}", R"("finish_reason":"content_filter")")}},
      {"usage with costs and a served model",
       {text(R"("a")"), chunk("{}", R"("finish_reason":"length")", R"(,"x-corvane-served-model":"m\u00e9\"2")"),
        chunk("{}", R"("finish_reason":null)", kCostedUsage)}},
      {"a served model and a cost source that are no plain text",
       {text(R"("a")"), chunk("{}", R"("finish_reason":"stop")", R"(,"x-corvane-served-model":"m\ud800\u0001")"),
        chunk("{}", R"("finish_reason":null)",
              R"(,"usage":{"prompt_tokens":1,"cost_usd":1e-7,"cost_source":"\udfff\t\u00e9"})")}},
      {"usage twice, the last one whole",
       {text(R"("a")"), chunk("{}", R"("finish_reason":null)", R"(,"usage":{"prompt_tokens":1,"cost_usd":3})"),
        chunk("{}", R"("finish_reason":"stop")", kCostedUsage)}},
      {"reasoning, a tool call and usage",
       {chunk(R"({"reasoning":[{"type":"thinking","thinking":"hm","signature":"sig"}],"content":"a"})"),
        chunk(R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})"),
        chunk("{}", R"("finish_reason":"tool_calls")", kCostedUsage)}},
      {"reasoning, a served model and a cut",
       {chunk(R"({"reasoning":[{"type":"thinking","thinking":"hm","signature":"sig"}],"content":"a"})"),
        chunk("{}", R"("finish_reason":"length")", R"(,"x-corvane-served-model":"m2")")}},
      {"failure midway", {text(R"("a")"), std::unexpected(GatewayError::stream("upstream stream failed"))}},
      {"upstream error event", {text(R"("a")"), std::string(R"({"type":"error","message":"overloaded"})")}},
      {"ends before done", {text(R"("a")"), text(R"("b")")}},
      {"no chunks", {}},
  };
}

// Each test runs once per client dialect. The fixture holds what an encoder needs besides its
// stream: a receipt store and a runtime.
class NativeEventValues : public ::testing::TestWithParam<NativeWire> {
 protected:
  // Builds the event stream exactly as the chat handler does and hides its values on request, so
  // the two variants differ in nothing but what the encoder can read.
  std::unique_ptr<BodySource> native(std::vector<ChunkItem> items, bool text_only, bool identity) {
    auto upstream = std::make_unique<corvane::test_support::ScriptedChunkStream>(std::move(items));
    // Copied from the fixture's member, so a test has to set that before it asks for a stream.
    upstream->at_hand = at_hand;
    auto body = corvane::proxy::handlers::chat_stream_sse_events(std::move(upstream), identity);
    if (text_only) return std::make_unique<TextOnly>(std::move(body));
    return body;
  }

  // Every byte the client gets, pulled as the server pulls: what is at hand first, then a wait.
  std::string client_bytes(std::vector<ChunkItem> items, NativeWire dialect, bool text_only) {
    // Responses has its own encoder and settings type, and it is the only dialect here whose
    // native stream is asked for the identity event.
    if (dialect == NativeWire::Responses) {
      wire::responses::ResponsesStreamSettings settings;
      // Clock and answer id are fixed because both can end up in the output: two runs with their
      // own time or id would differ without any fault in the reading.
      settings.now = [] { return std::int64_t{1700000000}; };
      settings.answer_id = [] { return std::string("msg_0123456789abcdef0123456789abcdef"); };
      auto encoder = wire::responses::responses_stream_encoder(native(std::move(items), text_only, true), "scope-s",
                                                               store, rt->blocking_pool(), {"m", nullptr, false},
                                                               std::move(settings));
      return wire::test::drain_client_bytes(*rt, *encoder);
    }
    wire::StreamEncoderSettings settings;
    // Fixed for the same reason as above.
    settings.now = [] { return std::int64_t{1700000000}; };
    settings.answer_id = [] { return std::string("msg_0123456789abcdef0123456789abcdef"); };
    auto encoder = wire::native_stream_encoder(native(std::move(items), text_only, false), dialect, "m", "scope-s", store,
                                               rt->blocking_pool(), std::move(settings));
    // The encoder is local and refers to the fixture's store and pool, so it is drained to its end
    // before this function returns.
    return wire::test::drain_client_bytes(*rt, *encoder);
  }

  bool at_hand = false;  // the upstream's items are queued: nothing waits
  corvane::test_support::TempDir dir;
  // Built from `dir`, so it has to be declared after it. Members are destroyed in reverse order:
  // the runtime goes first, then the store, and the directory last.
  corvane::receipts::DefaultReceiptStore store = wire::test::store_in(dir.path());
  std::unique_ptr<corvane::runtime::Runtime> rt = wire::test::make_runtime(2, 2);
};

TEST_P(NativeEventValues, ValuesAndTextGiveTheClientTheSameBytes) {
  // Runs every case twice: first with an upstream that has to be waited for, then with all items
  // queued, since the encoders take different paths for the two.
  for (const bool queued : {false, true}) {
    at_hand = queued;
    for (const Case& c : cases()) {
      // Running a stream uses up its items, so both calls get their own copy of the case's list.
      const std::string by_value = client_bytes(c.items, GetParam(), false);
      const std::string by_text = client_bytes(c.items, GetParam(), true);
      EXPECT_EQ(by_value, by_text) << c.name << (queued ? ", queued" : "");
      // Equality alone would also hold if both ways gave nothing. Even the case without chunks has
      // to give the client some bytes.
      EXPECT_FALSE(by_value.empty()) << c.name;
      // One case is also checked for its content, so that two equally wrong outputs, such as the
      // same error twice, do not pass. The name is wrapped in a string_view to compare characters,
      // not pointers.
      if (std::string_view(c.name) == "text and usage") {
        EXPECT_NE(by_value.find("Hel"), std::string::npos) << by_value;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachDialect, NativeEventValues,
                         ::testing::Values(NativeWire::Chat, NativeWire::Messages, NativeWire::Gemini,
                                           NativeWire::Responses));

// The reader's limits hold for events taken as values as they do for their text: the frame that passes a limit
// fails the stream at the same point.
TEST(NativeEventReaderLimits, AValueMeetsTheLimitItsTextWould) {
  // Three content events are sent. A limit of 2 lets "a" and "b" through and fails on the third
  // frame, while a limit of 3 is just enough and the stream ends normally.
  for (const std::uint64_t frames : {1, 2, 3}) {
    for (const bool text_only : {false, true}) {
      auto upstream = std::make_unique<corvane::test_support::ScriptedChunkStream>(
          std::vector<ChunkItem>{text(R"("a")"), text(R"("b")"), text(R"("c")")});
      // The loop below only takes what is at hand and never waits, so the items have to be queued.
      upstream->at_hand = true;
      auto body = corvane::proxy::handlers::chat_stream_sse_events(std::move(upstream), false);
      std::unique_ptr<BodySource> inner = std::move(body);
      if (text_only) inner = std::make_unique<TextOnly>(std::move(inner));
      // Starts from the regular limits and changes only the number of frames, so the others keep
      // their usual values.
      corvane::streaming::SseLimits limits = corvane::streaming::SSE_LIMITS;
      limits.max_frames = frames;
      wire::NativeEventReader reader(limits);
      reader.attach(std::move(inner));
      std::vector<std::string> seen;
      // At most four entries can come, three frames and the end. The fifth round is room to notice
      // a surplus without looping forever if the end never comes.
      for (int i = 0; i < 5; ++i) {
        std::optional<wire::NativeRead> read = reader.at_hand();
        ASSERT_TRUE(read);
        if (read->polled.status != corvane::streaming::SseStatus::Frame) {
          seen.push_back(read->polled.status == corvane::streaming::SseStatus::Error ? "error" : "end");
          break;
        }
        // An event taken as a value brings its text directly. Otherwise `content` is empty and the
        // frame holds the event's JSON, without the "event:" line.
        seen.push_back(read->content ? *read->content : read->polled.frame);
      }
      std::vector<std::string> expected;
      for (std::uint64_t i = 0; i < frames; ++i) {
        const std::string letter(1, static_cast<char>('a' + i));
        // The first `frames` letters, bare when read by value and inside the whole content event
        // when read as text.
        expected.push_back(text_only ? R"({"type":"content","text":")" + letter + R"("})" : letter);
      }
      // The verdict depends on the limit alone, not on the way of reading, which is the point of
      // the test.
      expected.push_back(frames < 3 ? "error" : "end");
      EXPECT_EQ(seen, expected) << frames << " frames, text only " << text_only;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
