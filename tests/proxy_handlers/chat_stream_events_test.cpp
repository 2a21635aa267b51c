// The native event stream over scripted upstream streams: events per chunk in order, the framing, failures as one
// "error" event, the identity event, and reading no faster than the events are taken.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proxy/handlers/chat_stream_events.hpp"
#include "proxy_handlers/body_frames.hpp"
#include "test_support/chunk_streams.hpp"

namespace CORVANE_UNITY_ID {

using corvane::client::ChunkItem;
using corvane::gateway::GatewayError;
using corvane::handler_tests::frames_of;
using corvane::proxy::handlers::chat_stream_sse_events;
using corvane::test_support::ScriptedChunkStream;

// `delta` is pasted in as raw JSON and may run on past its own object:
// {"content":"x"},"finish_reason":"stop" makes finish_reason a sibling of delta inside the choice.
// `tail` lands after the choices array, so it has to begin with a comma.
std::string chunk_with(const std::string& delta, const std::string& tail = "") {
  return R"({"id":"c1","object":"chat.completion.chunk","created":1765700000,"model":"m1","choices":[{"index":0,"delta":)" +
         delta + "}]" + tail + "}";
}

// The text goes between the quotes as it is, so a caller has to write quotes, backslashes and line
// ends as JSON escapes.
std::string content_chunk(const std::string& text) { return chunk_with(R"({"content":")" + text + R"("})"); }

// Takes the items by value, so one list can feed several streams. `destroyed`, when given, is set
// to true once the stream is gone.
std::unique_ptr<ScriptedChunkStream> scripted(std::vector<ChunkItem> items,
                                              std::shared_ptr<bool> destroyed = nullptr) {
  return std::make_unique<ScriptedChunkStream>(std::move(items), std::move(destroyed));
}

// The event name of each frame, read from its "event:" line.
std::vector<std::string> names_of(const std::vector<std::string>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) {
    const auto end = frame.find('\n');
    // "event: " is 7 characters long. In "event: done\n" the line ends at 11, so 4 characters from
    // position 7 give "done". A frame without that prefix still gets an entry, which keeps names
    // and frames aligned.
    names.push_back(frame.rfind("event: ", 0) == 0 ? frame.substr(7, end - 7) : "<unnamed>");
  }
  return names;
}

// One chunk with reasoning, content and a finish reason at once has to come apart into three
// frames, in that order.
TEST(ChatStreamEvents, OneChunkGivesItsEventsInOrderOneFrameEach) {
  const std::string chunk = R"({"id":"c1","choices":[{"index":0,"delta":{"reasoning":[{"type":"text","text":"th"}],)"
                            R"("content":"Hel"},"finish_reason":"stop"}]})";
  std::vector<ChunkItem> items{chunk};
  auto body = chat_stream_sse_events(scripted(std::move(items)), false);
  const auto frames = frames_of(*body);
  ASSERT_EQ(names_of(frames), (std::vector<std::string>{"reasoning", "content", "done"}));
  // Compared byte for byte: the order of the JSON members and the blank line that closes the frame
  // are part of what clients see.
  EXPECT_EQ(frames[1], "event: content\ndata: {\"type\":\"content\",\"text\":\"Hel\"}\n\n");
  EXPECT_EQ(frames[2], "event: done\ndata: {\"type\":\"done\",\"finish_reason\":\"stop\"}\n\n");
}

TEST(ChatStreamEvents, AStreamWithoutChunksGivesAnEmptyEventStreamAnswer) {
  // The flag is allocated apart from the stream, so it can still be read after the stream has been
  // destroyed.
  auto destroyed = std::make_shared<bool>(false);
  auto response = corvane::proxy::handlers::event_stream_response(
      chat_stream_sse_events(scripted({}, destroyed), false));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(corvane::handler_tests::header_of(response, "content-type"), "text/event-stream");
  EXPECT_EQ(corvane::handler_tests::header_of(response, "cache-control"), "no-cache");
  // How many events will follow is not known when the headers are sent, so no length may be
  // promised.
  EXPECT_FALSE(response.headers.contains("content-length"));
  auto& body = std::get<std::unique_ptr<corvane::proxy::server::BodySource>>(response.body);
  // Reading to the end is also what makes the body let go of its source, so this has to come
  // before the check of the flag.
  EXPECT_TRUE(frames_of(*body).empty());
  EXPECT_TRUE(*destroyed) << "the ended stream is released";
  EXPECT_TRUE(frames_of(*body).empty()) << "a finished body keeps reporting its end";
}

TEST(ChatStreamEvents, AnUpstreamFailureEndsWithOneErrorEventAndReadsNoFurther) {
  auto destroyed = std::make_shared<bool>(false);
  // The failure is an item of the stream holding an error instead of text, unlike an upstream
  // chunk that merely describes one. The chunk behind it must not show up.
  auto stream = scripted({content_chunk("a"), content_chunk("b"),
                          std::unexpected(GatewayError::stream("upstream stream failed")), content_chunk("never")},
                         destroyed);
  auto body = chat_stream_sse_events(std::move(stream), false);
  const auto frames = frames_of(*body);
  // The source is released at the failure already: `body` is still alive at this point.
  EXPECT_TRUE(*destroyed);
  ASSERT_EQ(names_of(frames), (std::vector<std::string>{"content", "content", "error"}));
  const std::string& error = frames[2];
  EXPECT_EQ(error.rfind("event: error\ndata: {\"error\":{", 0), 0u) << error;
  EXPECT_NE(error.find(R"("message":"upstream stream failed","type":"error"})" "\n\n"),
            std::string::npos)
      << error;
  // One line end after the event name and two after the data. A fourth would mean that the JSON
  // itself was broken over lines.
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 3);
}

TEST(ChatStreamEvents, ItemsAfterAFailureAreNeverRead) {
  auto stream = std::make_unique<ScriptedChunkStream>(
      std::vector<ChunkItem>{content_chunk("a"), std::unexpected(GatewayError::stream("x")), content_chunk("b")});
  // Taken from `stream`, which keeps the ownership and is declared before the body, so the
  // reference stays valid throughout.
  ScriptedChunkStream& script = *stream;
  // Keep the script alive past the body to count its reads.
  struct Borrowed final : corvane::client::ChunkStream {
    // The body owns and drops only this wrapper. The scripted stream behind it is merely referred
    // to, so its counters survive the failure.
    explicit Borrowed(ScriptedChunkStream& s) : inner(s) {}
    boost::asio::awaitable<std::optional<ChunkItem>> next() override { return inner.next(); }
    ScriptedChunkStream& inner;
  };
  auto body = chat_stream_sse_events(std::make_unique<Borrowed>(script), false);
  EXPECT_EQ(names_of(frames_of(*body)), (std::vector<std::string>{"content", "error"}));
  // The content chunk and the failure make two reads. Reaching for "b" would make it three.
  EXPECT_EQ(script.counts->reads, 2u);
}

// The identity event is asked for, but there is no chunk to take an identity from, so the error
// stands alone.
TEST(ChatStreamEvents, AnErrorInsteadOfAStreamGivesThatOneEvent) {
  auto body = chat_stream_sse_events(std::unexpected(GatewayError::unknown_provider("nosuch")), true);
  const auto frames = frames_of(*body);
  ASSERT_EQ(names_of(frames), (std::vector<std::string>{"error"}));
  EXPECT_NE(frames[0].find(R"("message":"unknown provider in model string: nosuch")"), std::string::npos)
      << frames[0];
}

TEST(ChatStreamEvents, TheIdentityEventComesFirstAndOnce) {
  auto body = chat_stream_sse_events(scripted({content_chunk("a"), content_chunk("b")}), true);
  const auto frames = frames_of(*body);
  ASSERT_EQ(names_of(frames), (std::vector<std::string>{"response_identity", "content", "content"}));
  // Filled from the first chunk's id, model and creation time. The members come out in
  // alphabetical order, unlike the content event, where the type is written first.
  EXPECT_EQ(frames[0],
            "event: response_identity\ndata: "
            R"({"created":1765700000,"id":"c1","model":"m1","type":"response_identity"})"
            "\n\n");

  // A first text that is no JSON spends the only chance.
  auto late = chat_stream_sse_events(scripted({"[DONE]", content_chunk("a")}), true);
  // "[DONE]" yields no event of its own, and the chunk after it, though it has an id, comes too
  // late to be announced.
  EXPECT_EQ(names_of(frames_of(*late)), (std::vector<std::string>{"content"}));

  // Without the flag there is none.
  auto plain = chat_stream_sse_events(scripted({content_chunk("a")}), false);
  EXPECT_EQ(names_of(frames_of(*plain)), (std::vector<std::string>{"content"}));
}

TEST(ChatStreamEvents, EveryEventHasOneDataLine) {
  // In the raw literal \n and \r are still JSON escapes. Parsing the chunk turns them into real
  // line ends, and writing the event has to escape them again, because a bare line end would cut
  // the data line in two.
  auto body = chat_stream_sse_events(scripted({content_chunk(R"(line one\nline two\r\n)")}), false);
  const auto frames = frames_of(*body);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "event: content\ndata: {\"type\":\"content\",\"text\":\"line one\\nline two\\r\\n\"}\n\n");
}

// Only a failed item ends the stream. An error object sent as an ordinary chunk is passed on as an
// error event, unreadable text gives no event, and the content after both still arrives.
TEST(ChatStreamEvents, InBandErrorsAndTextThatIsNoJsonDoNotEndTheStream) {
  auto body = chat_stream_sse_events(
      scripted({R"({"type":"error","message":"rate limited"})", "not json", content_chunk("after")}), false);
  const auto frames = frames_of(*body);
  ASSERT_EQ(names_of(frames), (std::vector<std::string>{"error", "content"}));
  EXPECT_EQ(frames[0], "event: error\ndata: {\"type\":\"error\",\"message\":\"rate limited\"}\n\n");
}

TEST(ChatStreamEvents, TheNextItemIsReadOnlyAfterThePreviousEventsWereTaken) {
  // A chunk with content and a finish gives two events.
  auto two_events = chunk_with(R"({"content":"x"},"finish_reason":"stop")");
  auto paced = std::make_unique<ScriptedChunkStream>(std::vector<ChunkItem>{two_events, content_chunk("y")});
  // The counters are shared with the stream, so this handle has to be taken before the stream is
  // moved into the body.
  const auto counted = paced->counts;
  auto body = chat_stream_sse_events(std::move(paced), false);
  // Takes a single step through next(), so that the reads can be counted between one event and the
  // next.
  auto take = [&] {
    auto reading = body->next();
    return corvane::test_support::run_awaitable(std::move(reading));
  };
  ASSERT_TRUE(take().has_value());
  EXPECT_EQ(counted->reads, 1u);
  ASSERT_TRUE(take().has_value());
  EXPECT_EQ(counted->reads, 1u) << "the second event of a chunk needs no read";
  ASSERT_TRUE(take().has_value());
  // Both events of the first chunk are used up, so only now is the second chunk fetched.
  EXPECT_EQ(counted->reads, 2u);
}

TEST(ChatStreamEvents, ItemsAtHandGiveTheSameFramesWithoutAWait) {
  const std::vector<ChunkItem> items{content_chunk("a"), chunk_with(R"({"content":"b"},"finish_reason":"stop")"),
                                     std::unexpected(GatewayError::stream("upstream stream failed"))};
  // The reference for the comparison: the same items taken by waiting on next().
  const auto awaited = frames_of(*chat_stream_sse_events(scripted(items), false));

  auto queued = scripted(items);
  queued->at_hand = true;
  // The body drops its source at the failure, so the counts are kept apart from it.
  const auto counted = queued->counts;
  auto body = chat_stream_sse_events(std::move(queued), false);
  std::vector<std::string> at_hand;
  for (;;) {
    // The result has three layers: the outer one is empty when nothing is at hand, the middle one
    // may hold a failure, and the inner one is empty at the end of the body. The checks below peel
    // them off in that order.
    auto frame = body->ready_frame();
    ASSERT_TRUE(frame.has_value()) << "after " << at_hand.size() << " frames";
    ASSERT_TRUE(frame->has_value());
    if (!frame->value()) break;
    at_hand.push_back(**frame.value());
  }
  // Whether the items are waited for or already queued must make no difference to the client.
  EXPECT_EQ(at_hand, awaited);
  EXPECT_EQ(at_hand.size(), 4u);  // "a", "b", done, then the error event
  // No item went through the waiting path. The three items were taken as ready ones, and the
  // second gave two of the four frames.
  EXPECT_EQ(counted->reads, 0u);
  EXPECT_EQ(counted->ready_reads, 3u) << "nothing is read past the failure";

  // A stream with nothing at hand leaves the body to next().
  auto waiting = chat_stream_sse_events(scripted(items), false);
  // Empty in the outer layer means "nothing yet", which a caller must not take for the end of the
  // stream.
  EXPECT_FALSE(waiting->ready_frame().has_value());
}

}  // namespace CORVANE_UNITY_ID
