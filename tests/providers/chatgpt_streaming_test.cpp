/*
 * Checks how Responses-style JSON becomes chat-completion output under the "chatgpt/" model
 * prefix, first for single event strings, then for whole response objects, and last for an event
 * stream read over HTTP. The first two groups call the conversion functions directly on literals
 * and compare exact errors or JSON. The stream tests follow one path: a local server writes
 * prepared pieces of a body, a client request opens a stream on that response, and the stream is
 * drained into a list whose length and tail show how it ended. Stream items are still raw event
 * JSON, so finish reasons and refusals of bad terminal events are tested on the conversion
 * functions instead.
 */
#include "providers/chatgpt/streaming.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_fixture.hpp"
#include "client/test_server.hpp"
#include "json/write.hpp"
#include "providers/base_url.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers::chatgpt {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The bare model name. The converters put "chatgpt/" in front of it, so expected completions and
// chunks carry "chatgpt/gpt-6-sol" while a replay scope keeps the bare name.
constexpr std::string_view kModel = "gpt-6-sol";

// An array of `values` JSON values in all (itself included).
std::string array_of_values(std::size_t values) {
  std::string out = "[";
  // Counting starts at 1 because the enclosing array is itself one value: array_of_values(3) gives
  // "[0,0]". Arguments 0 and 1 both give "[]", which is one value.
  for (std::size_t i = 1; i < values; ++i) out += i == 1 ? "0" : ",0";
  return out + "]";
}

// nested_arrays(2) gives "[[]]". The text stays valid JSON at any depth above zero, so a refusal
// is due to the depth and not to the syntax.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Uses EXPECT rather than ASSERT, so one wrong case in a table does not hide the later ones. It
// also requires that no retry delay is attached to the error.
void expect_error(const GatewayError& error, GatewayError expected, std::string_view label) {
  EXPECT_EQ(error, expected) << label << ": " << error.display();
  EXPECT_FALSE(error.retry_after) << label;
}

// chatgpt_error adds the "ChatGPT: " prefix to its text, while the body timeout error has a fixed
// text without it.
TEST(ChatgptErrors, PrefixAndTimeout) {
  expect_error(chatgpt_error(401, "x"), GatewayError::provider_error(401, "ChatGPT: x"), "chatgpt_error");
  expect_error(upstream_body_timeout_error(), GatewayError::provider_error(504, "upstream response body timed out"),
               "timeout");
}

// The converter has three outcomes: an error, a success without a chunk, and a success with chunk
// text. Blank data and the [DONE] marker belong to the second, so the result and the optional
// inside it are checked separately.
TEST(ChatgptEventToChunk, NothingAndErrors) {
  for (const char* blank : {"", "   ", " [DONE] ", "\n[DONE]\r"}) {
    const auto chunk = chatgpt_event_to_chunk(kModel, blank);
    ASSERT_TRUE(chunk) << '"' << blank << '"';
    EXPECT_FALSE(chunk->has_value()) << '"' << blank << '"';
  }

  const GatewayError invalid = GatewayError::stream("ChatGPT: invalid SSE JSON");
  const GatewayError complex = GatewayError::stream("ChatGPT: upstream JSON exceeds complexity limit");
  const GatewayError failed = GatewayError::provider_error(502, "ChatGPT: upstream response failed");
  const GatewayError terminal = GatewayError::stream("ChatGPT: invalid terminal response");
  struct Case {
    std::string data;
    GatewayError error;
  };
  // The size cases sit just past the accepted bounds or well over them: 129 levels and 16385
  // values are refused with the complexity error, not the syntax error, and leading space does not
  // change that. Upstream failure details are dropped, so an event with code 429 and message
  // "boom" still yields the fixed 502. A terminal event needs a response object whose status
  // matches its type, and any non-null error, even an empty object, makes it invalid.
  const std::vector<Case> cases = {
      {"{", invalid},
      {R"({"type":"response.output_text.delta","delta":"T"} x)", invalid},
      {nested_arrays(129), complex},
      {" " + nested_arrays(300), complex},
      {array_of_values(16385), complex},
      {R"({"type":"error"})", failed},
      {R"({"type":"error","message":"boom","code":429})", failed},
      {R"({"type":"response.failed","response":{"status":"failed"}})", failed},
      {R"({"type":"response.completed","response":{"status":"incomplete","output":[]}})", terminal},
      {R"({"type":"response.completed","response":{"status":"completed","error":{},"output":[]}})", terminal},
      {R"({"type":"response.completed"})", terminal},
      {R"({"type":"response.completed","response":"x"})", terminal},
      {R"({"type":"response.incomplete","response":{"status":"completed","output":[]}})", terminal},
      {R"({"type":"response.incomplete","response":{"output":[]}})", terminal},
  };
  for (const Case& c : cases) {
    const auto chunk = chatgpt_event_to_chunk(kModel, c.data);
    // The label is cut to 60 characters because some inputs are large; the array of 16385 values
    // alone is 32769 characters long.
    ASSERT_FALSE(chunk) << c.data.substr(0, 60);
    expect_error(chunk.error(), c.error, c.data.substr(0, 60));
  }

  // At the node limit the event is still read.
  EXPECT_TRUE(chatgpt_event_to_chunk(kModel, array_of_values(16384)));
  // An explicit null error counts as no error, and the missing output does not make the terminal
  // response invalid.
  const auto passes =
      chatgpt_event_to_chunk(kModel, R"({"type":"response.completed","response":{"status":"completed","error":null}})");
  ASSERT_TRUE(passes) << passes.error().display();
  EXPECT_TRUE(passes->has_value());
}

// For events that are neither terminal nor errors, the result must equal what the OpenAI parser
// gives for the same data, so a change in that parser shows up here too.
TEST(ChatgptEventToChunk, OrdinaryEventsAreTheOpenAiTranslation) {
  const OpenAiProvider openai(std::string(), default_base_url("openai"));
  const std::vector<std::string> samples = {
      R"({"type":"response.output_text.delta","delta":"Hi","item_id":"m1","output_index":0})",
      "  {\"type\":\"response.output_text.delta\",\"delta\":\"T\"}\r\n",
      R"({"type":"response.refusal.delta","delta":"no"})",
      R"({"type":"response.created","response":{"id":"r1"}})",
      R"({"type":7})",
      R"([1,2])",
  };
  for (const std::string& data : samples) {
    const auto ours = chatgpt_event_to_chunk(kModel, data);
    // The OpenAI parser gets the prefixed name because it writes the name it is given, whereas the
    // ChatGPT function takes the bare name and adds the prefix itself.
    const auto theirs = openai.parse_stream_event("chatgpt/gpt-6-sol", data);
    ASSERT_TRUE(ours && theirs) << data;
    // Compares the optionals, so samples that produce no chunk must agree on that as well.
    EXPECT_EQ(*ours, *theirs) << data;
  }
  // The OpenAI side's own reasoning pass runs under its scope for the "chatgpt/" name; the stream converter's
  // ChatGPT row stamps the stream's own scope afterwards.
  const auto reasoning = chatgpt_event_to_chunk(
      kModel, R"({"type":"response.reasoning_summary_text.delta","delta":"why","item_id":"rs_1","output_index":0})");
  ASSERT_TRUE(reasoning && reasoning->has_value());
  // The first dereference opens the result and the second the optional chunk text.
  const Json delta = Json::parse(**reasoning)["choices"][0]["delta"]["reasoning"][0];
  EXPECT_EQ(delta["text"], "why");
  EXPECT_EQ(delta["origin"]["model"], "chatgpt/gpt-6-sol");

  const auto text = chatgpt_event_to_chunk(kModel, samples[0]);
  ASSERT_TRUE(text && text->has_value());
  const Json chunk = Json::parse(**text);
  EXPECT_EQ(chunk["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ(chunk["choices"][0]["delta"]["content"], "Hi");
}

TEST(ChatgptEventToChunk, TerminalEventsGiveOneClosingChunk) {
  // The same response goes through the whole-response converter to obtain the expected usage, so
  // this test ties the closing chunk to that mapping without spelling out its fields.
  const auto completion = chatgpt_response_to_completion(
      kModel, Json::parse(R"({"id":"r1","status":"incomplete","output":[],"usage":{"input_tokens":1}})"));
  ASSERT_TRUE(completion) << completion.error().display();
  const std::string usage = corvane::json::to_json_string((*completion)["usage"]);
  const auto incomplete = chatgpt_event_to_chunk(
      kModel,
      R"({"type":"response.incomplete","response":{"id":"r1","status":"incomplete","output":[],"usage":{"input_tokens":1}}})");
  ASSERT_TRUE(incomplete) << incomplete.error().display();
  ASSERT_TRUE(incomplete->has_value());
  // An exact text comparison, so key order matters: the keys come out sorted. The incomplete
  // status maps to finish reason "length", and the delta stays empty.
  EXPECT_EQ(**incomplete, R"({"choices":[{"delta":{},"finish_reason":"length","index":0}],"id":"r1",)"
                          R"("model":"chatgpt/gpt-6-sol","object":"chat.completion.chunk","usage":)" +
                              usage + "}");
  // A response that carried no usage counted nothing: its closing chunk carries none.
  const auto bare =
      chatgpt_event_to_chunk(kModel, R"({"type":"response.incomplete","response":{"id":"r1","status":"incomplete","output":[]}})");
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ(**bare, R"({"choices":[{"delta":{},"finish_reason":"length","index":0}],"id":"r1",)"
                    R"("model":"chatgpt/gpt-6-sol","object":"chat.completion.chunk"})");

  // A missing or broken output is an empty one; the text already went out, so the closing chunk carries none.
  const std::string events[] = {
      R"({"type":"response.completed","response":{"id":"r2","status":"completed","usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})",
      R"({"type":"response.completed","response":{"id":"r2","status":"completed","output":{},"usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})",
  };
  for (const std::string& event : events) {
    const auto completed = chatgpt_event_to_chunk(kModel, event);
    ASSERT_TRUE(completed) << completed.error().display();
    ASSERT_TRUE(completed->has_value());
    const Json chunk = Json::parse(**completed);
    // Five keys: choices, id, model, object and usage. The size check catches any extra key that
    // the single lookups below would miss.
    EXPECT_EQ(chunk.size(), 5u) << **completed;
    EXPECT_EQ(chunk["id"], "r2");
    EXPECT_EQ(chunk["choices"], Json::parse(R"([{"delta":{},"finish_reason":"stop","index":0}])"));
    EXPECT_EQ(chunk["usage"]["prompt_tokens"], 3);
    EXPECT_EQ(chunk["usage"]["completion_tokens"], 2);
    EXPECT_EQ(chunk["usage"]["total_tokens"], 5);
  }

  // Messages in the terminal response are not repeated.
  const auto with_text = chatgpt_event_to_chunk(
      kModel,
      R"({"type":"response.completed","response":{"id":"r3","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hello"}]}]}})");
  ASSERT_TRUE(with_text && with_text->has_value());
  EXPECT_EQ(Json::parse(**with_text)["choices"][0]["delta"], Json::object());
}

TEST(ChatgptResponseToCompletion, JoinsMessageTextsAndSetsTheFinishReason) {
  // The reasoning item between the two messages must not break the join: "Hel" and "lo" become
  // "Hello" with no separator.
  const auto joined = chatgpt_response_to_completion(
      kModel,
      Json::parse(
          R"({"id":"r1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hel"}]},{"type":"reasoning","summary":[]},{"type":"message","content":[{"type":"output_text","text":"lo"}]}]})"));
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ((*joined)["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ((*joined)["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ((*joined)["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ((*joined)["id"], "r1");

  // A refused answer with calls: the OpenAI translation says "content_filter", a completed ChatGPT answer with calls
  // says "tool_calls".
  const char* refused_with_call =
      R"({"status":"%","output":[{"type":"message","content":[{"type":"refusal","refusal":"no"}]},{"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"}]})";
  // Each call works on a fresh copy of the template, because replace changes the text. The status
  // holds the first percent sign, which is the one find returns.
  auto with_status = [&](std::string_view status) {
    std::string text = refused_with_call;
    text.replace(text.find('%'), 1, status);
    return Json::parse(text);
  };
  const auto completed = chatgpt_response_to_completion(kModel, with_status("completed"));
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_EQ((*completed)["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ((*completed)["choices"][0]["message"]["content"], nullptr) << "no text part was seen";
  const auto incomplete = chatgpt_response_to_completion(kModel, with_status("incomplete"));
  ASSERT_TRUE(incomplete) << incomplete.error().display();
  // With an incomplete status the refusal's finish reason stays, even though the output holds a
  // call; only a completed status turns it into "tool_calls".
  EXPECT_EQ((*incomplete)["choices"][0]["finish_reason"], "content_filter");

  // An empty text part still makes the content a text.
  const auto empty = chatgpt_response_to_completion(
      kModel, Json::parse(R"({"status":"incomplete","output":[{"type":"message","content":[{"type":"output_text","text":""}]}]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["choices"][0]["message"]["content"], "");
  // The same incomplete status gives "length" here because the output holds neither a refusal nor
  // a call.
  EXPECT_EQ((*empty)["choices"][0]["finish_reason"], "length");

  // The OpenAI translation's errors come back unchanged.
  const auto failed = chatgpt_response_to_completion(kModel, Json::parse(R"({"status":"failed","output":[]})"));
  ASSERT_FALSE(failed);
  // The text says "OpenAI" and has no "ChatGPT: " prefix, which shows that the error is passed
  // through rather than wrapped.
  EXPECT_EQ(failed.error(), GatewayError::provider_error(502, "OpenAI response has no supported terminal status"));
}

// Whole responses are stamped with the scope passed in, so the origin model is the bare name while
// the completion's own model field has the prefix. This differs from the single-event conversion,
// whose reasoning origin still carries the prefixed name.
TEST(TranslateChatgptResponse, StampsTheScopeOnReasoningAndCalls) {
  const gateway::ReplayScope scope = gateway::replay_scope("chatgpt", kModel, model::WireFormat::openai_responses);
  const auto translated = translate_chatgpt_response(
      scope, kModel,
      Json::parse(
          R"({"id":"r1","status":"completed","output":[{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"think"}]},{"type":"message","content":[{"type":"output_text","text":"A"}]},{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{\"a\":1}"}]})"));
  ASSERT_TRUE(translated) << translated.error().display();
  const Json& message = (*translated)["choices"][0]["message"];
  EXPECT_EQ((*translated)["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ((*translated)["choices"][0]["finish_reason"], "tool_calls");
  ASSERT_EQ(message["reasoning"].size(), 1u);
  EXPECT_EQ(message["reasoning"][0]["origin"]["provider"], "chatgpt");
  EXPECT_EQ(message["reasoning"][0]["origin"]["model"], "gpt-6-sol");
  const Json& call = message["tool_calls"][0];
  ASSERT_EQ(call["wire_ids"].size(), 1u);
  EXPECT_EQ(call["wire_ids"][0]["provider"], "chatgpt");
  EXPECT_EQ(call["wire_ids"][0]["id"], "call_1");
  // The call gets a different id in the completion, and the upstream "call_1" survives only in
  // wire_ids, next to the provider it belongs to.
  EXPECT_NE(call["id"], "call_1");
}

// Brackets the budget loosely: 100 reasoning items pass and 4097 fail. The failure is a 502 for
// the whole response, not a completion with some of the reasoning cut.
TEST(TranslateChatgptResponse, ReasoningPastTheMetadataBudgetFails) {
  const gateway::ReplayScope scope = gateway::replay_scope("chatgpt", kModel, model::WireFormat::openai_responses);
  auto answer_with = [](std::size_t items) {
    Json output = Json::array();
    for (std::size_t i = 0; i < items; ++i) {
      // Each item gets its own id, so the items cannot count as repeats of one another.
      // Json::array states the array type instead of leaving it to be deduced from the braces.
      output.push_back({{"type", "reasoning"},
                        {"id", "rs_" + std::to_string(i)},
                        {"summary", Json::array({{{"type", "summary_text"}, {"text", "t"}}})}});
    }
    return Json{{"id", "r1"}, {"status", "completed"}, {"output", std::move(output)}};
  };
  EXPECT_TRUE(translate_chatgpt_response(scope, kModel, answer_with(100)));
  const auto over = translate_chatgpt_response(scope, kModel, answer_with(4097));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"));
}

// The event stream over a real HTTP body from a server on 127.0.0.1.
class ChatgptEventStream : public client::testing::ClientFixture {
 protected:
  // Serves one response whose body is `pieces`, written one after another (`pause` between them), then closes.
  std::unique_ptr<client::testing::TestServer> serve(std::vector<std::string> pieces,
                                                     std::chrono::milliseconds pause = 0ms) {
    // The handler owns the pieces and only reads them, so it can serve them again. The header
    // gives no content length and announces the close, so the body ends where the connection does.
    return std::make_unique<client::testing::TestServer>(
        [pieces = std::move(pieces), pause](const client::testing::RecordedRequest&, int fd) {
          if (!client::testing::send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                             "connection: close\r\n\r\n")) {
            return false;
          }
          for (const std::string& piece : pieces) {
            // A failed send means the client has gone, for example because its stream stopped
            // early, so the remaining pieces are dropped.
            if (!client::testing::send_all(fd, piece)) return false;
            if (pause > 0ms) std::this_thread::sleep_for(pause);
          }
          return false;
        });
  }

  // The stream takes over the response, whose body is still arriving from the server. Callers
  // therefore declare the server before the stream, so that the stream is destroyed first.
  std::unique_ptr<ChatgptSseStream> open(const client::testing::TestServer& server) {
    auto request = client::make_json_request(server.url("/responses"), {}, "{}");
    auto response = run(send_request(client(), std::move(request)));
    EXPECT_TRUE(response);
    return open_chatgpt_event_stream(std::move(*response));
  }

  // The request is taken by value so that it lives in the coroutine frame until it is sent; the
  // client is only referenced and must outlive the await.
  static boost::asio::awaitable<client::SendResult> send_request(client::HttpClient& http,
                                                                 client::HttpRequest request) {
    auto sending = http.send(std::move(request));
    co_return co_await std::move(sending);
  }

  // Keeps the final empty item in the list, so callers can see that the stream really ended. The
  // bound of 100 stops a stream that would go on yielding items forever.
  static boost::asio::awaitable<std::vector<ChatgptStreamItem>> drain(ChatgptSseStream& stream) {
    std::vector<ChatgptStreamItem> items;
    for (int i = 0; i < 100; ++i) {
      auto item = co_await stream.next();
      // Recorded before the item is moved into the list, so the moved-from item is not read again.
      const bool end = !item;
      items.push_back(std::move(item));
      if (end) break;
    }
    co_return items;
  }

  std::vector<ChatgptStreamItem> drain_all(ChatgptSseStream& stream) { return run(drain(stream)); }
};

// The blank line ends the event. An empty argument still gives a frame with a data line, unlike a
// comment frame, which has none.
std::string frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

constexpr std::string_view kDelta = R"({"type":"response.output_text.delta","delta":"A"})";

// The list must hold the events, one error and the empty end item: with 2 events that is 4 items,
// the error at index 2 and the end at index 3. An ASSERT here returns only from this helper, not
// from the calling test.
void expect_events_then(const std::vector<ChatgptStreamItem>& items, std::size_t events, const GatewayError& error) {
  ASSERT_EQ(items.size(), events + 2);
  for (std::size_t i = 0; i < events; ++i) {
    ASSERT_TRUE(items[i] && *items[i]) << i;
    EXPECT_EQ((**items[i])["type"], "response.output_text.delta");
  }
  // An item is an optional around a result: it must be present but hold an error, which is
  // different from the empty item that marks the end.
  ASSERT_TRUE(items[events] && !*items[events]);
  EXPECT_EQ(items[events]->error(), error) << items[events]->error().display();
  EXPECT_FALSE(items[events + 1]) << "the stream ends after an error";
}

// Only the two deltas before [DONE] arrive; the blank frames and the comment yield no items, and
// the last delta is not read. [DONE] is no terminal response, so it ends in the same error as a
// body that simply stops.
TEST_F(ChatgptEventStream, BlankFramesAreSkippedAndDoneEndsEarly) {
  const auto server = serve({frame(""), frame("   "), frame(kDelta), ": comment\n\n", frame(kDelta), frame(" [DONE] "),
                             frame(kDelta)});
  auto stream = open(*server);
  expect_events_then(drain_all(*stream), 2,
                     GatewayError::stream("ChatGPT: stream ended before a terminal response"));
}

TEST_F(ChatgptEventStream, EndOfBodyBeforeATerminalEvent) {
  // The second event is cut after 10 bytes, inside its JSON, and the pause makes it likely that
  // the halves arrive in separate reads. Both must be joined into one event before the missing
  // terminal event is reported.
  const auto server = serve({frame(kDelta), frame(kDelta).substr(0, 10), frame(kDelta).substr(10)}, 20ms);
  auto stream = open(*server);
  expect_events_then(drain_all(*stream), 2,
                     GatewayError::stream("ChatGPT: stream ended before a terminal response"));
}

TEST_F(ChatgptEventStream, ParseErrorsEndTheStream) {
  for (const std::string& bad : {std::string("{"), nested_arrays(200)}) {
    // A valid delta follows the bad frame, so reading on after the error would show up as an extra
    // item.
    const auto server = serve({frame(kDelta), frame(bad), frame(kDelta)});
    auto stream = open(*server);
    expect_events_then(drain_all(*stream), 1,
                       GatewayError::stream(bad == "{" ? "ChatGPT: invalid SSE JSON"
                                                       : "ChatGPT: upstream JSON exceeds complexity limit"));
  }
}

TEST_F(ChatgptEventStream, NothingIsReadAfterATerminalEvent) {
  // The type alone ends the stream: even a terminal event the caller will refuse, and the bad frame behind it is
  // never looked at.
  for (const char* terminal :
       {R"({"type":"response.completed","response":{"status":"completed","output":[]}})",
        R"({"type":"response.incomplete"})", R"({"type":"response.failed"})", R"({"type":"error"})"}) {
    // The terminal frame and the broken one go out in a single send, so the broken one may already
    // be buffered when the stream stops. Parsing it would add an error item to the three expected
    // ones.
    const auto server = serve({frame(kDelta), frame(terminal) + frame("{"), frame(kDelta)}, 20ms);
    auto stream = open(*server);
    const auto items = drain_all(*stream);
    ASSERT_EQ(items.size(), 3u) << terminal;
    ASSERT_TRUE(items[1] && *items[1]);
    // Terminal events come out unchanged, even failures; turning them into errors is the job of
    // the event converter.
    EXPECT_EQ(**items[1], Json::parse(terminal));
    EXPECT_FALSE(items[2]);
    EXPECT_TRUE(stream->finished());
  }
}

TEST_F(ChatgptEventStream, AFrameOverTheReaderLimitFails) {
  // The payload is a valid JSON string of 8388609 letters, one more than 8 MiB, so it is the size
  // that fails. The error is the read error, not the one for invalid JSON, and the delta before it
  // is still delivered.
  const auto server = serve({frame(kDelta), "data: \"" + std::string(8 * 1024 * 1024 + 1, 'a') + "\"\n\n"});
  auto stream = open(*server);
  expect_events_then(drain_all(*stream), 1, GatewayError::stream("ChatGPT: could not read upstream SSE"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers::chatgpt
