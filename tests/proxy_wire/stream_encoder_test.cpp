/*
 * Drives the native stream encoder with scripted inner bodies and compares the server-sent events
 * it gives with expected bytes. Frames go in through a ScriptedBody, and a test takes chat chunks
 * out with next(), which may wait, or ready(), which hands out only what is at hand. Text leaves
 * as it arrives, while tool calls, usage and the finish reason are held for the closing chunk, and
 * receipts are filed in the store before that chunk goes out. The encoders of one test share the
 * fixture's store, runtime and read counter, with the clock and answer id fixed to make the bytes
 * predictable.
 */
#include "proxy/wire/stream_encoder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/chat_stream.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "dispatch/usage_log.hpp"
#include "receipts/error.hpp"
#include "receipts/receipts.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "stream_support.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The encoder gets this in place of a generated id; kChunkTail spells out the same id, and the
// value of stream_clock() as `created`, so they have to change together.
constexpr const char* kAnswerId = "msg_0123456789abcdef0123456789abcdef";

std::int64_t stream_clock() { return 1700000000; }

using test::frame;
using test::frames;
using test::ScriptedBody;

// Closing chunk members that do not change between these streams.
const std::string kChunkTail = R"("created":1700000000,"id":"msg_0123456789abcdef0123456789abcdef","model":"m",)"
                               R"("object":"chat.completion.chunk")";
// Usage of a stream without a usage frame: zeros, and null for the costs. It starts without a
// comma, so the caller adds one after kChunkTail. Keys stand in alphabetical order, as the encoder
// writes them.
const std::string kZeroUsage =
    R"("usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,)"
    R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,"prompt_tokens":0,)"
    R"("prompt_tokens_details":{"cached_tokens":0},"total_tokens":0,"x-corvane-usage":{"cache_read_tokens":0,)"
    R"("cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}})";

std::string role_chunk() {
  return R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":null,"index":0}],)" + kChunkTail +
         "}\n\n";
}

// The argument is JSON text, not plain text: the caller passes the quotes along, which lets it ask
// for null as well.
std::string text_chunk(const std::string& content_json) {
  return R"(data: {"choices":[{"delta":{"content":)" + content_json + R"(},"finish_reason":null,"index":0}],)" +
         kChunkTail + "}\n\n";
}

// A failure in the middle of a stream is no fault of the client's request: it is told as an upstream failure.
std::string error_event(const std::string& message, const std::string& type = "api_error") {
  // The message goes in unescaped, so it must hold nothing that JSON would escape. No [DONE]
  // follows an error event.
  return R"(event: error)" "\n" R"(data: {"error":{"code":null,"message":")" + message +
         R"(","param":null,"type":")" + type + "\"}}\n\n";
}

class StreamEncoder : public ::testing::Test {
 protected:
  // `chunks` are the pieces in which the inner body hands out its bytes, and they need not match
  // frames. With `at_hand` set, ready() can go through them without a wait. `fails_at_end` makes
  // the body fail after its last chunk instead of ending.
  std::unique_ptr<NativeStreamEncoder> encoder(std::vector<std::string> chunks, bool fails_at_end = false,
                                               streaming::SseLimits limits = streaming::SSE_LIMITS,
                                               bool at_hand = false,
                                               std::shared_ptr<dispatch::HeldLogRecord> held_log = nullptr) {
    StreamEncoderSettings settings;
    settings.held_log = std::move(held_log);
    settings.now = stream_clock;
    settings.answer_id = [] { return std::string(kAnswerId); };
    settings.limits = limits;
    auto body = std::make_unique<ScriptedBody>(std::move(chunks), reads, fails_at_end, at_hand);
    return native_stream_encoder(std::move(body), NativeWire::Chat, "m", "scope-s", store, rt->blocking_pool(),
                                 std::move(settings));
  }

  std::optional<server::SseEvent> next_event(NativeStreamEncoder& encoder) {
    return test::next_event(*rt, encoder);
  }

  // Every event the client gets, as the bytes the server writes.
  std::string client_bytes(NativeStreamEncoder& encoder) {
    std::string out;
    while (auto event = next_event(encoder)) out += server::sse_event_bytes(*event);
    return out;
  }

  std::string client_bytes(std::vector<std::string> chunks, bool fails_at_end = false) {
    auto made = encoder(std::move(chunks), fails_at_end);
    return client_bytes(*made);
  }

  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
  std::shared_ptr<int> reads = std::make_shared<int>(0);
};

TEST_F(StreamEncoder, TheRoleChunkComesBeforeAnythingIsRead) {
  auto made = encoder({frame(R"({"type":"done"})")});
  auto first = next_event(*made);
  ASSERT_TRUE(first);
  EXPECT_EQ(server::sse_event_bytes(*first), role_chunk());
  EXPECT_EQ(*reads, 0);
}

TEST_F(StreamEncoder, TextGoesOutAsItArrivesAndTheRestAtTheEnd) {
  // An empty text is passed on as "", and a content event without `text` as null; neither is
  // dropped.
  const std::string inner = frames({R"({"type":"content","text":"A"})", R"({"type":"content","text":"B"})",
                                    R"({"type":"content","text":""})", R"({"type":"content"})",
                                    R"({"type":"done","finish_reason":"stop"})"});
  // The closing delta repeats the role but not the text, which has gone out already. Usage follows
  // kChunkTail, and [DONE] is an event of its own.
  const std::string expected =
      role_chunk() + text_chunk(R"("A")") + text_chunk(R"("B")") + text_chunk(R"("")") + text_chunk("null") +
      R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":"stop","index":0}],)" + kChunkTail + "," +
      kZeroUsage + "}\n\n" + "data: [DONE]\n\n";
  EXPECT_EQ(client_bytes({inner}), expected);

  // However the inner stream is cut into chunks, the client gets the same bytes.
  for (std::size_t cut = 1; cut < inner.size(); ++cut) {
    // Cuts fall at each position, also inside a key or between the two newlines that end a frame,
    // so an unfinished frame has to be carried over to the next chunk.
    EXPECT_EQ(client_bytes({inner.substr(0, cut), inner.substr(cut)}), expected) << "cut at " << cut;
  }
}

TEST_F(StreamEncoder, ToolCallsComeOnlyWithTheClosingChunkAndNothingAfterDoneIsRead) {
  // A [DONE], broken JSON or a response_identity in the inner stream gives the client nothing and
  // ends nothing; the tool call after them still counts. It takes an event of type done to close
  // the answer.
  const std::vector<std::string> chunks = {
      frame(R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}","wire_ids":[{"id":"fc_1"}]})"),
      frame("[DONE]") + frame("{not json") + frame(R"({"type":"response_identity","id":"x"})"),
      frame(R"({"type":"tool_call","id":"c2","name":"g","arguments":"{\"a\":1}"})"),
      frame(R"({"type":"usage","output_tokens":5,"total_tokens":5})"),
      frame(R"({"type":"done","finish_reason":"length","x-corvane-served-model":"served"})"),
      frame(R"({"type":"usage","output_tokens":99})"),
  };
  // Calls are numbered from 0 in order of arrival, and their wire_ids stay out of the client's
  // bytes. The finish reason from done, length, stands although there are tool calls. Usage shows
  // 5, since the 99 comes after done.
  const std::string expected =
      role_chunk() +
      R"(data: {"choices":[{"delta":{"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{}","name":"f"},"id":"c1","index":0,"type":"function"},)"
      R"({"function":{"arguments":"{\"a\":1}","name":"g"},"id":"c2","index":1,"type":"function"}]},)"
      R"("finish_reason":"length","index":0}],)" +
      kChunkTail +
      R"(,"usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":5,)"
      R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,"prompt_tokens":0,)"
      R"("prompt_tokens_details":{"cached_tokens":0},"total_tokens":5,"x-corvane-usage":{"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"output_tokens":5,"reasoning_tokens":0,"uncached_input_tokens":0}},)"
      R"("x-corvane-served-model":"served"})"
      "\n\ndata: [DONE]\n\n";
  EXPECT_EQ(client_bytes(chunks), expected);
  EXPECT_EQ(*reads, 5);  // the chunk after "done" is never asked for

  // The calls were filed, their upstream identities with them.
  auto first = receipts::load_receipt(*store.state, "scope-s", "call", "c1");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["wire_ids"], Json::parse(R"([{"id":"fc_1"}])"));
}

// What ready() hands out until it has nothing at hand; `ended` tells whether that was the end.
std::string ready_bytes(NativeStreamEncoder& encoder, bool& ended) {
  std::string out;
  ended = false;
  // ready() has three answers: an empty outer optional when nothing is at hand, a full outer one
  // with an empty inner one at the end of the stream, and an event. Without the inner check the
  // end would be taken for an event and dereferenced.
  while (auto event = encoder.ready()) {
    if (!*event) {
      ended = true;
      break;
    }
    out += server::sse_event_bytes(**event);
  }
  return out;
}

TEST_F(StreamEncoder, AnAnswerWithNothingToIssueEndsWithoutAWait) {
  // Every frame is at hand: the closing chunk and the end come from ready() alone, in the bytes next() gives.
  const std::vector<std::string> chunks = {frames({R"({"type":"content","text":"A"})",
                                                   R"({"type":"usage","output_tokens":5,"total_tokens":5})",
                                                   R"({"type":"done","finish_reason":"stop"})"})};
  auto at_hand = encoder(chunks, false, streaming::SSE_LIMITS, true);
  bool ended = false;
  const std::string ready = ready_bytes(*at_hand, ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(ready, client_bytes(chunks));
  EXPECT_NE(ready.find("data: [DONE]\n\n"), std::string::npos);
}

TEST_F(StreamEncoder, AnAnswerWithReceiptsToIssueWaitsForThemInNext) {
  // A tool call lists a receipt: ready() stops at "done", and next() issues it before the closing chunk.
  const std::vector<std::string> chunks = {
      frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})", R"({"type":"done"})"})};
  auto at_hand = encoder(chunks, false, streaming::SSE_LIMITS, true);
  bool ended = false;
  std::string got = ready_bytes(*at_hand, ended);
  EXPECT_FALSE(ended);
  EXPECT_EQ(got, role_chunk());
  got += client_bytes(*at_hand);
  EXPECT_EQ(got, client_bytes(chunks));
  auto filed = receipts::load_receipt(*store.state, "scope-s", "call", "c1");
  EXPECT_TRUE(filed && *filed);
}

TEST(SseEventBytes, AMovedEventGivesTheBytesOfACopiedOne) {
  std::string roomy = "{}";
  roomy.reserve(200);
  const server::SseEvent cases[] = {{"", ""},          {"", "x"},   {"", roomy},
                                    {"", std::string(1000, 'd')}, {"error", "{}"}, {"e", ""}};
  for (const server::SseEvent& c : cases) {
    server::SseEvent moved = c;
    // Copying a string need not copy its spare capacity, so it is reserved again on the copy that
    // will be moved from. The comparison is by content and so also covers the error case, whose
    // data is {} as well.
    if (c.data == roomy) moved.data.reserve(200);
    EXPECT_EQ(server::sse_event_bytes(std::move(moved)), server::sse_event_bytes(c)) << c.name << c.data.size();
  }
  EXPECT_EQ(server::sse_event_bytes(server::SseEvent{"", "[DONE]"}), "data: [DONE]\n\n");
}

TEST_F(StreamEncoder, TheBodyWritesEachEventAsItsFrame) {
  // The body's frames, at hand or waited for, are the events' bytes one by one, then the end.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails_at_end;
  };
  const Case cases[] = {
      {"text and usage",
       {frames({R"({"type":"content","text":"A\n\"b\""})", R"({"type":"content","text":""})",
                R"({"type":"usage","output_tokens":5,"total_tokens":5})", R"({"type":"done"})"})},
       false},
      {"text in pieces", {R"(data: {"type":"content",)", R"("text":"A"})" "\n\n", frame(R"({"type":"done"})")},
       false},
      {"a call with a receipt", {frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})",
                                        R"({"type":"done"})"})},
       false},
      {"an error event", {frame(R"({"type":"error","error":{"message":"m","type":"t"}})")}, false},
      {"the inner body fails", {frame(R"({"type":"content","text":"A"})")}, true},
      {"the inner stream ends early", {frame(R"({"type":"content","text":"A"})")}, false},
  };
  for (const Case& c : cases) {
    for (const bool at_hand : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (at_hand ? ", at hand" : ", waited for"));
      std::vector<std::string> expected;
      auto events = encoder(c.chunks, c.fails_at_end, streaming::SSE_LIMITS, at_hand);
      while (auto event = next_event(*events)) expected.push_back(server::sse_event_bytes(*event));

      std::unique_ptr<server::BodySource> body =
          sse_body(encoder(c.chunks, c.fails_at_end, streaming::SSE_LIMITS, at_hand));
      std::vector<std::string> got;
      // Frames at hand are taken first and next() is awaited only when there are none, so one loop
      // serves both values of `at_hand`. The local `frame` hides the helper of that name inside
      // the loop.
      for (;;) {
        std::optional<server::BodyFrame> ready = body->ready_frame();
        server::BodyFrame frame = ready ? std::move(*ready) : rt->block_on(body->next());
        // Even when the inner body fails, the failure reaches the client as the bytes of an error
        // event, not as a failed body frame.
        ASSERT_TRUE(frame.has_value());
        if (!*frame) break;
        got.push_back(std::move(**frame));
      }
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(StreamEncoder, AToolCallSetsTheFinishReasonUnlessDoneGivesOne) {
  const std::string call = frame(R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})");
  EXPECT_NE(client_bytes({call + frame(R"({"type":"done"})")}).find(R"("finish_reason":"tool_calls")"),
            std::string::npos);
}

TEST_F(StreamEncoder, FailuresEndTheStreamWithOneErrorEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails_at_end;
    std::string expected_end;
  };
  // With 4097 small blocks in one frame it is the state kept for the end that passes its limit,
  // not the size of the incoming data. The first block goes in without a comma to keep the JSON
  // valid.
  std::string many_blocks = R"({"type":"reasoning","blocks":[)";
  for (int i = 0; i < 4097; ++i) many_blocks += i == 0 ? R"({"text":"t"})" : R"(,{"text":"t"})";
  many_blocks += "]}";
  // `expected_end` is what follows the role chunk. Text sent before the failure stays sent, and
  // the error event takes the place of both the closing chunk and [DONE]. An upstream error event
  // keeps its own message and type, m and t, while the other cases give api_error.
  const Case cases[] = {
      {"the inner stream ends before done", {frame(R"({"type":"content","text":"A"})")}, false,
       text_chunk(R"("A")") + error_event("stream ended before completion")},
      {"the inner body fails", {frame(R"({"type":"content","text":"A"})")}, true,
       text_chunk(R"("A")") + error_event("upstream stream failed")},
      {"invalid UTF-8", {"data: {\"type\":\"content\",\"text\":\"\xff\"}\n\n"}, false,
       error_event("upstream stream failed")},
      {"an error event", {frame(R"({"type":"error","error":{"message":"m","type":"t"}})")}, false,
       error_event("m", "t")},
      {"reasoning past the retained limit", {frame(many_blocks)}, false,
       error_event("upstream stream retained state exceeds limit")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_bytes(c.chunks, c.fails_at_end), role_chunk() + c.expected_end) << c.name;
  }
}

TEST_F(StreamEncoder, AnInnerBodyPastTheReadersLimitFails) {
  // A comment line carries no data, but its bytes count all the same. With no blank line among the
  // 32 lines the reader finds no end of an event, and the done frame behind them is not reached.
  const std::string comment = ":" + std::string(1048575, 'x') + "\n";  // 1 MiB per line
  std::vector<std::string> chunks(32, comment);
  chunks.push_back(frame(R"({"type":"done"})"));
  // The gateway's own limit, named as such.
  EXPECT_EQ(client_bytes(chunks), role_chunk() + error_event("stream event exceeds the gateway's 8 MiB event limit"));
}

// Frame data past 32 MiB in all is refused even when the reader would take more.
TEST_F(StreamEncoder, FrameDataIsCountedUpToTheLimit) {
  const std::string done = R"({"type":"done"})";
  streaming::SseLimits roomy = streaming::SSE_LIMITS;
  // Raised above 32 MiB so that the reader does not refuse the stream before the encoder's own
  // count does.
  roomy.max_decoded_bytes = 64 * 1024 * 1024;
  for (const std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{1}}) {
    std::vector<std::string> chunks;
    // The done frame counts too. Its data is 15 bytes, so with 32 MiB, or 33554432 bytes, the
    // filler takes 33554417 and done lands exactly on the limit. With one byte more, done itself
    // is the frame that passes it.
    std::uint64_t left = kMaxStreamDataBytes - done.size() + extra;
    while (left > 0) {
      // 8000000 stays below the 8 MiB limit for a single event; the filler becomes four such
      // frames and a last one of 1554417 bytes, or 1554418 with the extra byte.
      const std::uint64_t size = std::min<std::uint64_t>(left, 8000000);
      chunks.push_back(frame(std::string(size, 'x')));  // not JSON: skipped, but counted
      left -= size;
    }
    chunks.push_back(frame(done));
    auto made = encoder(std::move(chunks), false, roomy);
    const std::string bytes = client_bytes(*made);
    if (extra == 0) {
      EXPECT_TRUE(bytes.ends_with("data: [DONE]\n\n"));
    } else {
      EXPECT_EQ(bytes, role_chunk() + error_event("response exceeds size limit"));
    }
  }
}

// Four render jobs already admitted: an answer with nothing to issue ends at once, one with a call waits for its
// turn and still ends with its closing chunk.
TEST_F(StreamEncoder, AFullRenderAdmissionOnlyDelaysAnEndWithReceipts) {
  std::vector<runtime::SemaphorePermit> admitted;
  for (int i = 0; i < 4; ++i) {
    auto permit = store.render_admission_permits->try_acquire();
    ASSERT_TRUE(permit);
    admitted.push_back(std::move(*permit));
  }
  EXPECT_TRUE(client_bytes({frame(R"({"type":"done"})")}).ends_with("data: [DONE]\n\n"));

  // Another thread has to let go of the permits, as client_bytes() blocks this one. It waits until
  // a job is queued; released earlier, the permits could be free before the encoder asks, and the
  // wait would go untested.
  auto releasing = std::async(std::launch::async, [&] {
    while (store.render_admission_permits->waiting() == 0) std::this_thread::sleep_for(1ms);
    admitted.clear();
  });
  const std::string bytes = client_bytes({frame(R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})") +
                                          frame(R"({"type":"done"})")});
  releasing.get();
  EXPECT_NE(bytes.find(R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1")"), std::string::npos)
      << bytes;
  EXPECT_TRUE(bytes.ends_with("data: [DONE]\n\n")) << bytes;
}

// The upstream answered: a call whose receipt cannot be issued still reaches the client with the closing chunk.
TEST_F(StreamEncoder, AnEndWhoseReceiptsFailStillCarriesTheCalls) {
  store.state.reset();  // no store behind the handle: the call receipt cannot be issued
  const std::string bytes = client_bytes({frame(R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})") +
                                          frame(R"({"type":"done"})")});
  EXPECT_NE(bytes.find(R"("id":"c1")"), std::string::npos) << bytes;
  EXPECT_TRUE(bytes.ends_with("data: [DONE]\n\n")) << bytes;
}

TEST_F(StreamEncoder, AnEndTakenAtHandGivesTheLogItsVerdict) {
  // The receipts fail; the closing events and the end are then taken at hand: the request's log line is written
  // at the end, with the store's text, not only when the encoder goes.
  store.state.reset();
  const std::filesystem::path path = dir.path() / "usage.jsonl";
  auto log = dispatch::open_usage_log(path.string());
  ASSERT_TRUE(log.has_value());
  auto held = std::make_shared<dispatch::HeldLogRecord>();
  dispatch::UsageLogRecord record;
  record.status = "ok";
  held->hold(*log, std::move(record));
  auto made = encoder({frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})", R"({"type":"done"})"})},
                      false, streaming::SSE_LIMITS, /*at_hand=*/true, held);
  bool ended = false;
  EXPECT_EQ(ready_bytes(*made, ended), role_chunk());
  ASSERT_FALSE(ended);  // the receipts are issued in next()
  ASSERT_TRUE(next_event(*made));  // the closing chunk
  const std::string rest = ready_bytes(*made, ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(rest, "data: [DONE]\n\n");
  // `made` is still alive here, so a line found in the file was written when the end was handed
  // out, not when the encoder was destroyed.
  const std::string written = test_support::read_file(path);
  EXPECT_NE(written.find(std::string(receipts::kReceiptsUnavailable)), std::string::npos) << written;
}

TEST_F(StreamEncoder, AnEncoderDroppedWhileItsRenderIsQueuedLeavesNoReceipt) {
  auto made = encoder({frame(R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})") +
                       frame(R"({"type":"done"})")});
  ASSERT_TRUE(next_event(*made));  // the role chunk

  // The role chunk is out of the way, so the next pull is the one that has a receipt to issue;
  // with the pool blocked its render stays queued.
  test::BlockedPool blocked(*rt, 2);
  // The captures live in the lambda object, not in the coroutine. It may be a temporary here only
  // because block_on() finishes before the full expression ends.
  rt->block_on([&]() -> boost::asio::awaitable<void> {
    const test::Wait patience = 50ms;
    auto pulling = made->next();
    auto outcome = co_await runtime::with_timeout(std::move(pulling), patience);
    EXPECT_FALSE(outcome.has_value());
  }());
  // The encoder has to go before the pool is released. The other way round, the render could run
  // while it still has an owner, and file its receipt.
  made.reset();
  blocked.release();
  // Free permits show that the queued work is over; the directory is looked at only then, as a
  // late write would otherwise be missed.
  rt->block_on(test::until([&] { return test::available(store) == test::kAllFree; }));
  EXPECT_FALSE(std::filesystem::exists(receipts::retained_receipts_dir(dir.path())));
}

// The message a client library accumulates from the chunks: content joined (null when no text came), the rest of
// the closing delta as it stands, calls without their stream index.
Json rebuilt_message(const std::string& bytes) {
  Json message{{"role", "assistant"}, {"content", nullptr}, {"refusal", nullptr}};
  std::size_t at = 0;
  while ((at = bytes.find("data: {", at)) != std::string::npos) {
    const std::size_t end = bytes.find("\n\n", at);
    // Skips the 6 characters of "data: " and stops before the blank line. The search for "data: {"
    // passes over [DONE], which is not an object. The stream must hold no error event, as that has
    // no choices.
    Json delta = Json::parse(bytes.substr(at + 6, end - at - 6))["choices"][0]["delta"];
    at = end;
    for (auto& [name, value] : delta.items()) {
      if (name == "content") {
        // Empty and null pieces leave the content as it is, so a stream with no real text ends
        // with null and not with an empty string.
        if (value.is_string() && !value.get<std::string>().empty())
          message["content"] = (message["content"].is_string() ? message["content"].get<std::string>() : "") +
                               value.get<std::string>();
      } else if (name == "tool_calls") {
        for (Json call : value) {
          call.erase("index");
          message["tool_calls"].push_back(std::move(call));
        }
      } else {
        message[name] = value;
      }
    }
  }
  return message;
}

TEST_F(StreamEncoder, AStreamedTurnComesBackWithItsReasoningAsTheClientRebuildsIt) {
  const std::string reasoning =
      frame(R"({"type":"reasoning","blocks":[{"index":0,"kind":"text","text":"thought","signature":"sig",)"
            R"("origin":{"provider":"anthropic","model":"claude-x","family":null,"wire":"anthropic-messages",)"
            R"("received_at":"2025-01-01T00:00:00Z"}}]})");
  const std::string call = frame(R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})");
  const std::string text = frame(R"({"type":"content","text":""})") + frame(R"({"type":"content","text":"A"})");
  struct Case {
    const char* name;
    std::string inner;
    Json content;
  };
  // The receipt is looked up by an identity taken from the rebuilt message, so null and an empty
  // string could lead to different receipts. A lone empty piece has to end as null, and an empty
  // piece followed by A as plain A.
  const std::vector<Case> cases = {
      {"calls only", reasoning + call, nullptr},
      {"an empty text piece", reasoning + frame(R"({"type":"content","text":""})") + call, nullptr},
      {"text and calls", reasoning + text + call, "A"},
  };
  for (const auto& c : cases) {
    const Json message = rebuilt_message(client_bytes({c.inner + frame(R"({"type":"done"})")}));
    ASSERT_EQ(message["content"], c.content) << c.name;
    ASSERT_TRUE(message.contains("reasoning_details")) << c.name;
    // Filed under the very message the client sends back, so no second lookup is needed.
    EXPECT_TRUE(test::stored_receipt(store, "scope-s", kReasoningReceiptKind, reasoning_receipt_identity(message)))
        << c.name;

    receipts::ReplayReadBudget budget;
    const Json request{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "q"}}, message}}};
    auto converted = native_to_canonical(request, NativeWire::Chat, ReplayLookup{*store.state, "scope-s", budget});
    ASSERT_TRUE(converted) << converted.error();
    const Json& replayed = (*converted)["messages"][1];
    ASSERT_TRUE(replayed.contains("reasoning")) << c.name << ": " << replayed.dump();
    EXPECT_EQ(replayed["reasoning"][0]["signature"], "sig") << c.name;
  }
}

TEST(ChatStreamSteps, TheEndStepNeedsAMessageObjectAndDropsItsContent) {
  auto steps = chat_stream_dialect();
  Json rendered = Json::parse(R"({"choices":[{"message":{"content":"AB","role":"assistant"}}]})");
  ASSERT_TRUE(steps->end_step(rendered));
  // The content is dropped because the text went out in pieces before; a client that joins the
  // deltas would get it twice.
  EXPECT_EQ(rendered["choices"][0]["message"], Json::parse(R"({"role":"assistant"})"));
  // A message that is a string, no message, no choice, choices as an object and no choices at all:
  // each comes back as the same error value, not as an exception from the JSON library.
  for (const char* body : {R"({"choices":[{"message":"x"}]})", R"({"choices":[{}]})", R"({"choices":[]})",
                           R"({"choices":{}})", R"({})"}) {
    Json shaped = Json::parse(body);
    auto trimmed = steps->end_step(shaped);
    ASSERT_FALSE(trimmed) << body;
    EXPECT_EQ(trimmed.error(), "native chat message must be an object");
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
