/*
 * Drives the encoder that turns an inner stream of JSON frames into Responses server-sent events,
 * and checks the names, order, numbers and bytes a client gets. The fixture feeds in scripted
 * chunks and reads the result either as events from the encoder or as bytes from the body around
 * it, and the two must agree. A stream opens with created and in_progress, sends its text live
 * unless a hosted search tool holds it back, and ends with one completed, incomplete or failed
 * event. Separate tests compare the quick frame readers with the full JSON reader.
 */
#include "proxy/wire/responses/stream_encoder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/responses_items.hpp"
#include "model/stream_event.hpp"
#include "platform/sha256.hpp"
#include "proxy/wire/response.hpp"
#include "receipts/receipts.hpp"
#include "test_support/temp_dir.hpp"
#include "stream_support.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// A fixed answer id makes the response id, a digest of it, the same on each run, so whole byte
// strings can be compared.
constexpr const char* kFixedAnswerId = "msg_0123456789abcdef0123456789abcdef";

// This time becomes created_at when no identity frame gives one; it is far from the identity's own
// time, so a test can tell which was taken.
std::int64_t fixed_clock() { return 1234; }

using test::frame;
using test::frames;
using test::ScriptedBody;

// The text goes between the quotes as it is. Callers pass it already escaped for JSON, which also
// lets them send an escape, such as a lone surrogate, that stands for no valid character.
std::string content(const std::string& text) { return frame(R"({"type":"content","text":")" + text + "\"}"); }

// Id, time and model all differ from the fallbacks in the fixture's settings and requests, so each
// can be traced to the identity frame or to its fallback.
const std::string kIdentity =
    frame(R"({"type":"response_identity","id":"msg_1","created":1700000000,"model":"claude-x"})");
const std::string kDone = frame(R"({"type":"done"})");

std::vector<std::string> names(const std::vector<server::SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.name);
  return out;
}

Json data(const server::SseEvent& event) { return Json::parse(event.data); }

// What the client holds when the stream has ended.
struct Outcome {
  std::vector<server::SseEvent> events;
  Json last;  // data of the last event
};

// Holds what a stream needs and reads it in several ways: run collects events, the two body
// functions collect bytes, and event_bytes writes the encoder's events as frames. They share the
// store, runtime and settings, so a difference between them comes from the way of reading. Tests
// change the settings before they make a stream. The reads counter is shared with the scripted
// bodies and has to be set back by a test that checks it.
class ResponsesStream : public ::testing::Test {
 protected:
  std::unique_ptr<ResponsesStreamEncoder> encoder(std::vector<std::string> chunks, Json carrier = Json::object(),
                                                  bool fails_at_end = false) {
    auto body = std::make_unique<ScriptedBody>(std::move(chunks), reads, fails_at_end);
    ResponsesStreamRequest request{"gpt-x", std::move(carrier), false};
    return responses_stream_encoder(std::move(body), "scope-r", store, rt->blocking_pool(), std::move(request),
                                    settings);
  }

  std::optional<server::SseEvent> next_event(ResponsesStreamEncoder& made) {
    return test::next_event(*rt, made);
  }

  Outcome run(std::vector<std::string> chunks, Json carrier = Json::object(), bool fails_at_end = false) {
    auto made = encoder(std::move(chunks), std::move(carrier), fails_at_end);
    Outcome out;
    while (auto event = next_event(*made)) out.events.push_back(std::move(*event));
    // The encoder is polled once more after its end and must give no second terminal event.
    EXPECT_FALSE(next_event(*made)) << "a poll after the end ends again";
    if (!out.events.empty()) out.last = data(out.events.back());
    return out;
  }

  // The body a client is sent, read to its end.
  std::string body_bytes(std::vector<std::string> chunks) {
    auto body = wire_stream_state_new(std::make_unique<ScriptedBody>(std::move(chunks), reads, false), "scope-r",
                                      store, rt->blocking_pool(),
                                      ResponsesStreamRequest{"gpt-x", Json::object(), false}, settings);
    return rt->block_on([&]() -> boost::asio::awaitable<std::string> {
      std::string out;
      for (;;) {
        auto reading = body->next();
        server::BodyFrame got = co_await std::move(reading);
        // A failed read and the end of the body both stop the loop, so the bytes gathered so far
        // are returned in either case.
        if (!got || !*got) break;
        out += **got;
      }
      co_return out;
    }());
  }

  // The same pulled as the server pulls it: what the body has at hand first, then a wait.
  std::string pulled_body_bytes(std::vector<std::string> chunks, bool fails_at_end = false) {
    // The inner chunks are at hand too: the whole stream can go out without a wait.
    auto body = wire_stream_state_new(std::make_unique<ScriptedBody>(std::move(chunks), reads, fails_at_end, true),
                                      "scope-r", store, rt->blocking_pool(),
                                      ResponsesStreamRequest{"gpt-x", Json::object(), false}, settings);
    return rt->block_on([&]() -> boost::asio::awaitable<std::string> {
      std::string out;
      for (;;) {
        // Several outcomes are nested here: an empty outer optional means that nothing is at hand
        // and a wait is needed, a failed frame and an empty one both end the body, and only past
        // these is there text to add.
        std::optional<server::BodyFrame> got = body->ready_frame();
        if (!got) {
          auto reading = body->next();
          server::BodyFrame waited = co_await std::move(reading);
          got.emplace(std::move(waited));
        }
        if (!*got || !**got) break;
        out += ***got;
      }
      co_return out;
    }());
  }

  // The events of the encoder itself, each written as append_sse_event writes it.
  std::string event_bytes(std::vector<std::string> chunks, bool fails_at_end = false) {
    auto made = encoder(std::move(chunks), Json::object(), fails_at_end);
    return test::drain_client_bytes(*rt, *made);
  }

  // The render is left unset here; giving one makes a plain answer close by the built response
  // instead.
  ResponsesStreamSettings fixed_settings() {
    ResponsesStreamSettings fixed;
    fixed.now = fixed_clock;
    fixed.answer_id = [] { return std::string(kFixedAnswerId); };
    return fixed;
  }

  // Members are made in this order and destroyed in reverse. The store is opened in the directory,
  // so the directory has to come first and outlive it; keep the order when adding members.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  ResponsesStreamSettings settings = fixed_settings();
};

// "resp_" and the digest of the answer id as the response body derives it.
std::string response_id_of(const std::string& answer_id) {
  // The digest is taken over the JSON text, quotes included, so the id abc is hashed as five
  // characters, not three.
  return "resp_" + platform::sha256_hex(corvane::json::to_json_string(Json(answer_id)));
}

// With no inner bytes the client still gets a whole stream: the opening pair, built from the
// fallback id, clock and request model, and then a failure that says the stream ended too soon.
TEST_F(ResponsesStream, AnEmptyInnerStreamOpensAndFails) {
  const std::string id = response_id_of(kFixedAnswerId);
  // Usage is null while the response is in progress. Members are written in name order and the
  // bytes are compared whole, so a new member or another order breaks this test.
  const std::string opening = R"({"created_at":1234,"error":null,"id":")" + id +
                              R"(","incomplete_details":null,"metadata":{},"model":"gpt-x","object":"response",)"
                              R"("output":[],"previous_response_id":null,"status":"in_progress","store":false,)"
                              R"("usage":null})";
  // The failed response differs from the opening in status, error and usage. Usage is now an
  // object with zero counts, while both cost members stay null.
  const std::string failed = R"({"created_at":1234,"error":{"code":"server_error","message":)"
                             R"("stream ended before completion"},"id":")" +
                             id +
                             R"(","incomplete_details":null,"metadata":{},"model":"gpt-x","object":"response",)"
                             R"("output":[],"previous_response_id":null,"status":"failed","store":false,)"
                             R"("usage":{"cost_source":null,"cost_usd":null,"input_tokens":0,)"
                             R"("input_tokens_details":{"cached_tokens":0},"output_tokens":0,)"
                             R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0}})";
  EXPECT_EQ(body_bytes({}),
            "event: response.created\ndata: {\"response\":" + opening +
                ",\"sequence_number\":0,\"type\":\"response.created\"}\n\n"
                "event: response.in_progress\ndata: {\"response\":" +
                opening +
                ",\"sequence_number\":1,\"type\":\"response.in_progress\"}\n\n"
                "event: response.failed\ndata: {\"response\":" +
                failed + ",\"sequence_number\":2,\"type\":\"response.failed\"}\n\n");
}

TEST_F(ResponsesStream, TheIdentityNamesTheResponseAndTextGoesOutLive) {
  // All frames arrive in one chunk, yet the two pieces of text come out as two deltas: the encoder
  // works by frame, not by chunk.
  const Outcome out = run({kIdentity + content("Hel") + content("lo") + kDone});
  ASSERT_EQ(names(out.events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.content_part.added", "response.output_text.delta",
                                      "response.output_text.delta", "response.output_text.done",
                                      "response.content_part.done", "response.output_item.done",
                                      "response.completed"}));
  // Sequence numbers start at 0 and have no gaps, opening events included, and the type inside the
  // data repeats the event name.
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    EXPECT_EQ(data(out.events[i])["sequence_number"], i);
    EXPECT_EQ(data(out.events[i])["type"], out.events[i].name);
  }
  const std::string id = "resp_1ce8153c91a968ab26dafc219ac6b21c606289d1316c2bc58fc0a13b110e75e3";
  // Dropping the five characters of resp_ leaves the bare digest, which the message id shares; _0
  // is its place in the output.
  const std::string item_id = "msg_" + id.substr(5) + "_0";
  const Json created = data(out.events[0])["response"];
  EXPECT_EQ(created["id"], id);
  EXPECT_EQ(created["created_at"], 1700000000);
  EXPECT_EQ(created["model"], "claude-x");
  // The item is announced with empty content, as its text only follows in later events.
  EXPECT_EQ(data(out.events[2])["item"],
            Json::parse(R"({"content":[],"id":")" + item_id +
                        R"(","role":"assistant","status":"in_progress","type":"message"})"));
  EXPECT_EQ(data(out.events[4])["delta"], "Hel");
  EXPECT_EQ(data(out.events[5])["delta"], "lo");
  EXPECT_EQ(data(out.events[6])["text"], "Hello");
  const Json& final_response = out.last["response"];
  EXPECT_EQ(final_response["id"], id);
  EXPECT_EQ(final_response["status"], "completed");
  EXPECT_EQ(final_response["created_at"], 1700000000);
  EXPECT_EQ(final_response["output"][0]["id"], item_id);
  EXPECT_EQ(final_response["output"][0]["content"][0]["text"], "Hello");
}

// An identity whose members are empty, null or of the wrong kind leaves the fallbacks in place and
// does not fail the stream.
TEST_F(ResponsesStream, OnlyAUsableIdentityRenamesTheResponse) {
  struct Case {
    const char* name;
    std::string first;
    std::string id;
    Json created_at;
    Json model;
    std::size_t events;  // opening, three for the text, four closing
  };
  const std::string fixed = response_id_of(kFixedAnswerId);
  // The usual count is 2 + 3 + 4 = 9: the opening pair, item and part added with one delta, and
  // the closing events. A first frame that is content names nothing but is not lost either, so its
  // A makes a second delta and 10 events. A frame that is no JSON is passed over.
  const Case cases[] = {
      {"empty id, text created", frame(R"({"type":"response_identity","id":"","created":"1","model":7})"), fixed,
       1234, "gpt-x", 9},
      {"null members", frame(R"({"type":"response_identity","id":null,"created":null,"model":null})"), fixed, 1234,
       "gpt-x", 9},
      {"another first frame is an event", content("A"), fixed, 1234, "gpt-x", 10},
      {"a first frame that is no JSON", frame("{nope"), fixed, 1234, "gpt-x", 9},
  };
  for (const Case& c : cases) {
    const Outcome out = run({c.first + content("B") + kDone});
    ASSERT_EQ(out.events.size(), c.events) << c.name;
    const Json opening = data(out.events[0])["response"];
    EXPECT_EQ(opening["id"], c.id) << c.name;
    EXPECT_EQ(opening["created_at"], c.created_at) << c.name;
    EXPECT_EQ(opening["model"], c.model) << c.name;
    EXPECT_EQ(out.last["type"], "response.completed") << c.name;
  }
  EXPECT_EQ(run({content("A") + content("B") + kDone}).last["response"]["output"][0]["content"][0]["text"], "AB");
}

TEST_F(ResponsesStream, WithoutAGivenIdTheAnswerIdIsRandom) {
  // With no generator in the settings a random id is drawn; two streams must then differ, while
  // one stream keeps its id from the opening to the end.
  settings.answer_id = nullptr;
  const Outcome first = run({kDone});
  const Outcome second = run({kDone});
  const std::string id = data(first.events[0])["response"]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("resp_[0-9a-f]{64}"))) << id;
  EXPECT_NE(data(second.events[0])["response"]["id"], id);
  EXPECT_EQ(first.last["response"]["id"], id);
}

TEST_F(ResponsesStream, TheBytesDoNotDependOnHowTheInnerStreamIsCut) {
  // Among the good frames are ones to be passed over: broken JSON, an unknown type and a type that
  // is a number. The later usage counts win, giving 5 and 9 and not the sums 6 and 10, and content
  // without text makes an empty delta. The é takes two bytes, so one of the cuts below falls
  // inside a character.
  const std::string inner = kIdentity + frames({
                                            R"({"type":"content","text":"Hé"})",
                                            "{not json",
                                            R"({"type":"mystery","text":"x"})",
                                            R"({"type":7})",
                                            R"({"type":"usage","output_tokens":1,"total_tokens":1})",
                                            R"({"type":"content"})",
                                            R"({"type":"usage","output_tokens":5,"total_tokens":9})",
                                            R"({"type":"content","text":"llo"})",
                                            R"({"type":"done","finish_reason":"stop"})",
                                        });
  const std::string after_done = frame(R"({"type":"usage","output_tokens":99})");
  *reads = 0;
  const std::string expected = body_bytes({inner, after_done});
  EXPECT_EQ(*reads, 1) << "the chunk after done is never asked for";

  const Json final_response = Json::parse(expected.substr(expected.rfind("data: ") + 6));
  EXPECT_EQ(final_response["type"], "response.completed");
  EXPECT_EQ(final_response["response"]["usage"]["output_tokens"], 5);
  EXPECT_EQ(final_response["response"]["usage"]["total_tokens"], 9);
  EXPECT_EQ(final_response["response"]["output"][0]["content"][0]["text"], "Héllo");
  // Three text events (the one without text too) went out live.
  std::size_t deltas = 0;
  // The newline in the search text picks the event line only. In the data the same name is
  // followed by a quote, so an event is not counted twice.
  for (std::size_t at = expected.find("response.output_text.delta\n"); at != std::string::npos;
       at = expected.find("response.output_text.delta\n", at + 1)) {
    ++deltas;
  }
  EXPECT_EQ(deltas, 3u);

  // The cut runs from 1 to the size less one, so both pieces hold something. A frame may be split
  // in a name, in an escape or at the blank line that ends it, and the output must not change by a
  // byte.
  for (std::size_t cut = 1; cut < inner.size(); ++cut) {
    EXPECT_EQ(body_bytes({inner.substr(0, cut), inner.substr(cut), after_done}), expected) << "cut at " << cut;
  }
}

// A plain answer's closing events are cut from its response written at once; they must be, byte for byte, those of
// the response built and shaped as every other answer's is (a render given in the settings takes that way).
TEST_F(ResponsesStream, APlainAnswerClosesAsTheBuiltResponseDoes) {
  ResponsesStreamSettings general = fixed_settings();
  general.render = [](Json answer, const receipts::DefaultReceiptStore&, std::string_view) {
    return std::expected<Json, std::string>(model::response_to_json(render_responses_answer(answer).response));
  };
  struct Case {
    const char* name;
    std::string inner;
    Json carrier;
  };
  // Holds quotes, a backslash, a control character, a line separator, an emoji and an empty piece,
  // the spots where two ways of escaping could part.
  const std::string texts = content(R"(line\n\"q\" \\ \u00e9 \u0001 \u2028 \ud83d\ude00)") + content("") + content("end");
  // Odd values are mixed in: a negative count, a string for a count, a number as served model, a
  // null carrier and halves of a surrogate pair. Neither way may fail on them, as the check of the
  // last event shows.
  const Case cases[] = {
      {"text, usage and served model", kIdentity + texts +
           frames({R"({"type":"usage","output_tokens":5,"total_tokens":9,"cache_read_tokens":2,"cost_usd":0.5,)"
                   R"("cost_source":"catalog","uncached_input_tokens":-1,"reasoning_tokens":"x"})",
                   R"({"type":"done","finish_reason":"stop","x-corvane-served-model":"p/m"})"}),
       Json::object()},
      {"cut short", kIdentity + content("Hi") + frame(R"({"type":"done","finish_reason":"length"})"), Json::object()},
      {"no finish reason, no identity", content("Hi") + kDone, Json::object()},
      {"odd served model", content("Hi") + frame(R"({"type":"done","x-corvane-served-model":7})"), Json::object()},
      {"metadata and controls", kIdentity + content("Hi") + kDone,
       Json::parse(R"({"x-responses-controls":{"text":{"verbosity":"low"},"parallel_tool_calls":false},)"
                   R"("x-responses-tools":[{"type":"function","name":"f"}],"a":"b","\u00e9":"\"x\""})")},
      {"no carrier", content("Hi") + kDone, Json()},
      {"lone surrogates", kIdentity + content(R"(a \ud800 b)") + content(R"(\udc00)") + kDone, Json::object()},
      {"only empty text", kIdentity + content("") + kDone, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome plain = run({c.inner}, c.carrier);
    // run uses the fixture's settings, so the render is put in for one run and taken out again;
    // left in, the plain run of the next case would take the built way and be compared with
    // itself.
    settings = general;
    const Outcome built = run({c.inner}, c.carrier);
    settings = fixed_settings();
    // Stops here when the events differ in number, since the loop below uses one list's length to
    // index both.
    ASSERT_EQ(names(plain.events), names(built.events));
    for (std::size_t i = 0; i < plain.events.size(); ++i) EXPECT_EQ(plain.events[i].data, built.events[i].data) << i;
    // Two streams that failed alike would also match, so the ending has to be a good one.
    EXPECT_TRUE(plain.last["type"] == "response.completed" || plain.last["type"] == "response.incomplete");
  }
}

// The body writes each event straight as its frame: the bytes of the events the encoder gives, however it is pulled.
TEST_F(ResponsesStream, TheBodyFramesAreTheEventsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails_at_end = false;
  };
  const Case cases[] = {
      {"plain text and usage",
       {kIdentity + content(R"(a \"q\" \\ \u00e9 \u0001)") + content(""),
        frames({R"({"type":"usage","output_tokens":5,"total_tokens":9})", R"({"type":"done"})"})}},
      {"a tool call", {kIdentity + content("a") +
                       frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})", R"({"type":"done"})"})}},
      {"ends early", {kIdentity + content("a")}, true},
      {"nothing", {}},
  };
  for (const bool drawn_id : {true, false}) {
    // Without an id the stream opens and fails at once, however it is pulled.
    if (!drawn_id) settings.answer_id = [] { return std::string(); };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (drawn_id ? "" : ", no answer id"));
      const std::string expected = event_bytes(c.chunks, c.fails_at_end);
      EXPECT_NE(expected.find("event: response."), std::string::npos);
      EXPECT_EQ(pulled_body_bytes(c.chunks, c.fails_at_end), expected);
      // body_bytes takes no failure flag, so the case that ends in an error is checked by pulling
      // only.
      if (!c.fails_at_end) {
        EXPECT_EQ(body_bytes(c.chunks), expected);
      }
    }
  }
}

// The opening goes out with the response head when the first read is at hand; with nothing at hand it waits.
TEST_F(ResponsesStream, TheOpeningIsReadyWithTheFirstRead) {
  const std::vector<std::string> chunks = {kIdentity + content("Hi") + kDone};
  // The last argument marks the chunks as at hand; the waiting body further down is built without
  // it.
  auto at_hand = wire_stream_state_new(std::make_unique<ScriptedBody>(chunks, reads, false, true), "scope-r", store,
                                       rt->blocking_pool(), ResponsesStreamRequest{"gpt-x", Json::object(), false},
                                       settings);
  std::optional<server::BodyFrame> first = at_hand->ready_frame();
  // Checks the layers in turn: a frame was at hand, it is no error, and it is not the end of the
  // body.
  ASSERT_TRUE(first && *first && **first);
  EXPECT_TRUE((***first).starts_with("event: response.created\n")) << ***first;
  EXPECT_TRUE(event_bytes(chunks).starts_with(***first));

  auto waiting = wire_stream_state_new(std::make_unique<ScriptedBody>(chunks, reads, false), "scope-r", store,
                                       rt->blocking_pool(), ResponsesStreamRequest{"gpt-x", Json::object(), false},
                                       settings);
  EXPECT_FALSE(waiting->ready_frame());
}

// The content frames read without building their value give what the full reader's value gives; every frame the
// quick read leaves alone goes the full way.
TEST(ResponsesContentFrame, TheQuickReadAgreesWithTheFullReader) {
  struct Case {
    std::string frame;
    std::optional<std::string> quick;  // what the quick read gives
  };
  // Repeated members follow the last one, for type and text alike. Missing, numeric or null text
  // reads as empty, and the escaped letter in the type is decoded before it is compared. The quick
  // read steps back from nested values, broken JSON, text after the object, bad UTF-8, a lone
  // surrogate and a number too large for a double; giving nothing means only that the full reader
  // has to decide.
  const std::vector<Case> cases = {
      {R"({"type":"content","text":"Hi"})", "Hi"},
      {R"( {"text" : "a\"b\u00e9\ud83d\ude00/" , "type":"content"} )", "a\"b\xC3\xA9\xF0\x9F\x98\x80/"},
      {R"({"type":"content"})", ""},
      {R"({"type":"content","text":7})", ""},
      {R"({"type":"content","text":"a","text":"b"})", "b"},
      {R"({"type":"content","text":"a\n","text":null})", ""},
      {R"({"type":"usage","type":"content","text":"a","n":-1.5,"b":true})", "a"},
      {R"({"type":"cont\u0065nt","text":"x"})", "x"},
      {R"({"type":"content","type":"usage","text":"a"})", std::nullopt},
      {R"({"type":"content","type":1,"text":"a"})", std::nullopt},
      {R"({"type":"usage","text":"a"})", std::nullopt},
      {R"({"type":"content","text":"a","extra":{"x":1}})", std::nullopt},
      {R"({"type":"content","text":["a"]})", std::nullopt},
      {R"({"type":"content","text":"a"} x)", std::nullopt},
      {"{\"type\":\"content\",\"text\":\"\xFF\"}", std::nullopt},
      {R"({"type":"content","text":"\ud800"})", std::nullopt},
      {R"({"type":"content","text":"a","n":1e400})", std::nullopt},
      {R"({"type":"content","text":"a",})", std::nullopt},
      {R"({"type":"content","text":"a")", std::nullopt},
      {R"(["content"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // The buffer starts with old bytes, as one reused from an earlier frame would; none of them
    // may show up in the result.
    std::string scratch = "left over";
    const std::optional<std::string_view> quick = responses_content_frame_text(c.frame, scratch);
    ASSERT_EQ(quick.has_value(), c.quick.has_value());
    if (!quick) continue;
    EXPECT_EQ(*quick, *c.quick);
    // The full reader's value says the same.
    const auto full = corvane::json::parse_json(c.frame);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->at("type"), "content");
    const Json& text = corvane::json::member_or_null(*full, "text");
    EXPECT_EQ(text.is_string() ? text.get<std::string>() : std::string(), *quick);
  }
}

// The usage and done frames read in one pass give what the full reader's value gives, less the shown usage nothing
// reads; every frame the one-pass read leaves alone goes the full way.
TEST(ResponsesUsageOrDoneFrame, TheOnePassReadAgreesWithTheFullReader) {
  std::vector<std::string> frames_read;
  model::Usage usage;
  usage.input_tokens = 240;
  usage.uncached_input_tokens = 200;
  usage.output_tokens = 11;
  usage.total_tokens = 251;
  usage.cache_read_tokens = 40;
  usage.reasoning_tokens = 3;
  usage.cost_usd = 0.000123;
  usage.cost_source = "catalog \"quoted\" \u00e9";
  model::DoneEvent done;
  done.finish_reason = "length";
  done.served_model = "served-m";
  for (const model::StreamEvent& event :
       {model::StreamEvent(model::UsageEvent{usage}), model::StreamEvent(model::UsageEvent{model::Usage{}}),
        model::StreamEvent(done), model::StreamEvent(model::DoneEvent{})}) {
    std::string text;
    ASSERT_TRUE(model::write_stream_event_json(event, text));
    frames_read.push_back(text);
  }
  // Frames the one pass still has to take: repeated and unknown members, a minus zero, null or
  // wrong kinds of value, and an escaped null character inside a string. A nested value is
  // accepted here only in x-corvane-usage, whichever of its repeats holds it.
  const std::vector<std::string> odd = {
      R"({"type":"usage","output_tokens":-1,"total_tokens":1.5,"cost_usd":-0,"output_tokens":2,"x":true})",
      R"({"type":"done","finish_reason":null,"x-corvane-served-model":7,"responses_output":null})",
      R"( {"type" : "usage" , "cost_source":"a\u0000b\ud83d\ude00"} )",
      R"({"type":"usage","x-corvane-usage":1,"x-corvane-usage":{"a":[1]}})",
      R"({"type":"usage","x-corvane-usage":{"a":1},"x-corvane-usage":2})",
  };
  frames_read.insert(frames_read.end(), odd.begin(), odd.end());
  // Left to the full reader: nested values in other members, other types, including a frame whose
  // last type is content, and input that is broken or overflows a double.
  const std::vector<std::string> left = {
      R"({"type":"done","responses_output":[{"type":"message"}]})",
      R"({"type":"done","x-corvane-served-model":{"a":1}})",
      R"({"type":"usage","cost_usd":[1]})",
      R"({"type":"usage","type":"content","text":"a"})",
      R"({"type":"content","text":"a"})",
      R"({"type":"tool_call","id":"c"})",
      R"({"type":"usage","output_tokens":1e400})",
      R"({"type":"usage",})",
      R"({"type":"usage"} x)",
      "{\"type\":\"usage\",\"cost_source\":\"\xff\"}",
      R"(["usage"])",
      "",
  };
  for (const std::string& text : frames_read) {
    SCOPED_TRACE(text);
    std::string scratch = "left over";
    const std::optional<Json> quick = responses_usage_or_done_frame(text, scratch);
    ASSERT_TRUE(quick.has_value());
    auto full = corvane::json::parse_json(text);
    ASSERT_TRUE(full.has_value());
    // The quick result drops this member, so it is taken out of the full value before comparing.
    full->erase("x-corvane-usage");
    // Text and value are both compared. Value equality lets 1 and 1.0 pass as equal, while the
    // text shows when a number changed its kind.
    EXPECT_EQ(corvane::json::to_json_string(*quick), corvane::json::to_json_string(*full));
    EXPECT_EQ(*quick, *full);
  }
  for (const std::string& text : left) {
    std::string scratch;
    EXPECT_FALSE(responses_usage_or_done_frame(text, scratch).has_value()) << text;
  }
}

TEST(ResponsesFrameIdentity, TheOnePassReadIsTheValueRead) {
  // Here the quick read may not pass a frame on: where it gives nothing the full read has to give
  // nothing too, so nested ids, unknown nested members and broken input are all part of the
  // comparison.
  const std::vector<std::string> frames = {
      R"({"created":1700000000,"id":"chatcmpl-1","model":"m","type":"response_identity"})",
      R"({"created":-5,"id":"a\"\u00e9\n","model":"m\ud83d\ude00","type":"response_identity"})",
      R"({"created":1.5e3,"id":"","model":null,"type":"response_identity"})",
      R"({"created":null,"id":null,"model":7,"type":"response_identity"})",
      R"({"created":"1","id":5,"model":true,"type":"response_identity"})",
      R"({"type":"response_identity"})",
      R"( { "type" : "response_identity" , "id" : "x" , "id" : "" , "x" : false } )",
      R"({"id":"x","id":"y","created":1,"created":null,"model":"a","model":"b","type":"response_identity"})",
      R"({"type":"response_identity","type":"content"})",
      R"({"type":"content","type":"response_identity","id":"z"})",
      R"({"type":"content","text":"a"})",
      R"({"type":"RESPONSE_IDENTITY","id":"x"})",
      R"({"type":"response_identity","created":1e400})",
      R"({"type":"response_identity","id":{"a":1},"model":["m"]})",
      R"({"type":"response_identity","x":{}})",
      R"({"type":"response_identity","id":"x"} tail)",
      R"({"type":"response_identity",})",
      "{\"type\":\"response_identity\",\"id\":\"\xff\"}",
      R"(["response_identity"])",
      R"("response_identity")",
      "",
  };
  for (const std::string& text : frames) {
    SCOPED_TRACE(text);
    std::string scratch = "left over";
    const auto quick = responses_frame_identity(text, scratch);
    const auto full = responses_parsed_frame_identity(text);
    ASSERT_EQ(quick.has_value(), full.has_value());
    if (!quick) continue;
    EXPECT_EQ(*quick, *full);
    // Equality lets 1500 and 1500.0 pass as the same, so the written form is compared as well; the
    // 1.5e3 in the third frame is such a number.
    if (quick->created && full->created) {
      EXPECT_EQ(corvane::json::to_json_string(*quick->created), corvane::json::to_json_string(*full->created));
    }
  }
  std::string scratch;
  const auto read = responses_frame_identity(frames[0], scratch);
  ASSERT_TRUE(read.has_value());
  // Comparing two readers cannot show that both are wrong in the same way, so one result is
  // spelled out.
  EXPECT_EQ(*read, (ResponsesFrameIdentity{"chatcmpl-1", Json(1700000000u), "m"}));
}

TEST_F(ResponsesStream, UsageAndDoneFramesTheFullReaderReadsGiveTheSameBytes) {
  const std::string usage =
      R"("input_tokens":9,"uncached_input_tokens":7,"output_tokens":2,"total_tokens":11,"cache_read_tokens":2,)"
      R"("cache_write_tokens":0,"cost_usd":0.5,"cost_source":"catalog")";
  std::string quick = kIdentity + content("Hi");
  std::string full = kIdentity + content("Hi");
  // The nested usage here does not send the frame to the full reader, since the one-pass read
  // skips that member.
  quick += frame(R"({"type":"usage",)" + usage + R"(,"x-corvane-usage":{"output_tokens":2}})");
  // A member the handling ignores, but nested, sends the frame to the full reader.
  full += frame(R"({"type":"usage",)" + usage + R"(,"x":{}})");
  quick += frame(R"({"type":"done","finish_reason":"length","x-corvane-served-model":"s"})");
  full += frame(R"({"type":"done","finish_reason":"length","x-corvane-served-model":"s","x":[]})");
  EXPECT_EQ(body_bytes({quick}), body_bytes({full}));
}

TEST_F(ResponsesStream, ContentFramesTheFullReaderReadsGiveTheSameBytes) {
  // The pieces mix raw UTF-8 with escapes for a quote, a plain character and an emoji, and one is
  // empty, so decoding is compared as well as copying.
  const std::vector<std::string> texts = {"H\xC3\xA9", "l\\\"l", "", "o\\u0021", " \\ud83d\\ude00"};
  std::string quick = kIdentity;
  std::string full = kIdentity;
  for (const std::string& text : texts) {
    quick += content(text);
    // A nested member the content handling ignores sends the frame to the full reader.
    full += frame(R"({"type":"content","text":")" + text + R"(","x":{}})");
  }
  quick += kDone;
  full += kDone;
  EXPECT_EQ(body_bytes({quick}), body_bytes({full}));
}

TEST_F(ResponsesStream, EveryFailureEndsWithOneFailedEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails_at_end;
    std::string message;
    std::size_t live;  // events before response.failed
    std::string code = "server_error";
  };
  std::string many_frames;
  // The data is no JSON, and a single such frame is passed over, so it is the number of frames
  // that ends this stream.
  for (int i = 0; i < 100001; ++i) many_frames += "data: x\n\n";
  // One frame of 6 MiB stays under the 8 MiB event limit. Two hold 12 MiB and the third brings it
  // to 18, past the 16 MiB of retained state, so this case meets that limit and not the other.
  const std::string six_mib(6 * 1024 * 1024, 'r');
  const std::string big_reasoning = frame(R"({"type":"reasoning","blocks":[{"index":0,"text":")" + six_mib + "\"}]}");
  // Five live events are the opening pair, item and part added, and one delta; two mean that the
  // stream failed before any text went out. The words of an upstream error are not passed on: the
  // message is fixed, and only the status makes a difference, 429 giving rate_limit_exceeded and
  // 503 the usual server_error.
  const Case cases[] = {
      {"an error event after text",
       {content("Hel") + frame(R"({"type":"error","message":"secret upstream words"})") + kDone}, false,
       "upstream stream failed", 5},
      {"an upstream rate limit after text",
       {content("Hel") + frame(R"({"type":"error","message":"slow","error":{"message":"slow","status":429}})") + kDone},
       false, "upstream stream failed", 5, "rate_limit_exceeded"},
      {"an upstream server error after text",
       {content("Hel") + frame(R"({"type":"error","message":"down","error":{"message":"down","status":503}})") + kDone},
       false, "upstream stream failed", 5},
      {"the inner body fails", {content("Hel")}, true, "upstream stream failed", 5},
      {"invalid UTF-8", {"data: {\"type\":\"content\",\"text\":\"\xff\"}\n\n"}, false, "upstream stream failed", 2},
      {"100,001 frames", {many_frames, kDone}, false, "upstream stream failed", 2},
      {"an event past the gateway's 8 MiB event limit", {frame(std::string(8 * 1024 * 1024, 'x')), kDone}, false,
       "stream event exceeds the gateway's 8 MiB event limit", 2},
      {"reasoning past 16 MiB", {big_reasoning, big_reasoning, big_reasoning, kDone}, false,
       "upstream stream retained state exceeds limit", 2},
      {"the stream ends before done", {content("Hel")}, false, "stream ended before completion", 5},
  };
  for (const Case& c : cases) {
    const Outcome out = run(c.chunks, Json::object(), c.fails_at_end);
    ASSERT_EQ(out.events.size(), c.live + 1) << c.name;
    EXPECT_EQ(out.events.back().name, "response.failed") << c.name;
    EXPECT_EQ(out.last["sequence_number"], c.live) << c.name;
    const Json& response = out.last["response"];
    EXPECT_EQ(response["status"], "failed") << c.name;
    EXPECT_EQ(response["error"], (Json{{"code", c.code}, {"message", c.message}})) << c.name;
    if (c.live == 5) {
      // The text received so far stays in the failed response.
      EXPECT_EQ(response["output"][0]["content"][0]["text"], "Hel") << c.name;
    }
  }
}

// Without random bytes there is nothing to name the response by: it opens and fails at once, named "msg_".
TEST_F(ResponsesStream, NoAnswerIdFailsTheOpenedResponse) {
  settings.answer_id = [] { return std::string(); };
  // The inner stream holds a good identity, text and done, yet none of it is used: time and model
  // are the fallbacks and no text event appears.
  const Outcome out = run({kIdentity + content("Hi") + kDone});
  EXPECT_EQ(names(out.events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.failed"}));
  EXPECT_EQ(data(out.events[0])["response"]["id"], response_id_of("msg_"));
  EXPECT_EQ(out.last["response"]["id"], response_id_of("msg_"));
  EXPECT_EQ(out.last["response"]["error"]["message"], "upstream stream failed");
  EXPECT_EQ(out.last["response"]["created_at"], 1234);
  EXPECT_EQ(out.last["response"]["model"], "gpt-x");
}

TEST_F(ResponsesStream, ARenderThatCannotRunOrGivesNoResponseFails) {
  struct Case {
    const char* name;
    ResponsesRender render;
    std::string message;
  };
  // An error and an exception give the same general message, so the render's own words do not
  // reach the client. A result that arrives but is no object with an output list gets another
  // message, so the two kinds of failure can be told apart.
  const Case cases[] = {
      {"the rendering fails", [](Json, const receipts::DefaultReceiptStore&, std::string_view) -> std::expected<Json, std::string> {
         return std::unexpected(std::string("disk on fire"));
       },
       "native replay metadata unavailable"},
      {"the rendering throws", [](Json, const receipts::DefaultReceiptStore&, std::string_view) -> std::expected<Json, std::string> {
         throw std::runtime_error("boom");
       },
       "native replay metadata unavailable"},
      {"a list", [](Json, const receipts::DefaultReceiptStore&, std::string_view) -> std::expected<Json, std::string> {
         return Json::array({1});
       },
       "malformed Responses output"},
      {"an object whose output is no list", [](Json, const receipts::DefaultReceiptStore&, std::string_view) -> std::expected<Json, std::string> {
         return Json{{"id", "resp_x"}, {"output", 3}};
       },
       "malformed Responses output"},
  };
  for (const Case& c : cases) {
    settings.render = c.render;
    const Outcome out = run({content("Hel") + kDone});
    // Five events were sent live before the render's failure; that failure is the sixth event and
    // still holds the text.
    ASSERT_EQ(out.events.size(), 6u) << c.name;
    EXPECT_EQ(out.last["type"], "response.failed") << c.name;
    EXPECT_EQ(out.last["response"]["error"]["message"], c.message) << c.name;
    EXPECT_EQ(out.last["response"]["output"][0]["content"][0]["text"], "Hel") << c.name;
  }
}

// Four render jobs already admitted: an answer with nothing to issue needs no permit and completes.
TEST_F(ResponsesStream, AFullRenderAdmissionDoesNotHoldBackAnAnswerWithoutReceipts) {
  std::vector<runtime::SemaphorePermit> admitted;
  for (int i = 0; i < 4; ++i) {
    auto permit = store.render_admission_permits->try_acquire();
    ASSERT_TRUE(permit);
    admitted.push_back(std::move(*permit));
  }
  const Outcome out = run({kDone});
  EXPECT_EQ(names(out.events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
}

TEST_F(ResponsesStream, RefusedControlsSendNoCalls) {
  const Json carrier = {{"x-responses-controls", {{"parallel_tool_calls", false}}}};
  // The text goes out live before the calls are judged, so those events cannot be taken back. The
  // stream ends in a failure, without the closing text events and without an item for either call.
  const Outcome out = run({content("Hi") + frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})",
                                                   R"({"type":"tool_call","id":"c2","name":"g","arguments":"{}"})",
                                                   R"({"type":"done"})"})},
                          carrier);
  EXPECT_EQ(names(out.events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.content_part.added", "response.output_text.delta",
                                      "response.failed"}));
  EXPECT_EQ(out.last["response"]["error"]["message"],
            "parallel_tool_calls is false but the provider returned multiple calls");
  // The snapshot of the stream: only the live message, still in progress.
  ASSERT_EQ(out.last["response"]["output"].size(), 1u);
  EXPECT_EQ(out.last["response"]["output"][0]["status"], "in_progress");
  // It is the opening response, shaped as it was sent, holding the live message as it was announced.
  Json expected = data(out.events[0])["response"];
  // The announced item has empty content, so this failed response shows no text, unlike the
  // failures above, which keep what was received.
  expected["output"] = Json::array({data(out.events[2])["item"]});
  expected["status"] = "failed";
  expected["error"] = {{"code", "server_error"},
                       {"message", "parallel_tool_calls is false but the provider returned multiple calls"}};
  EXPECT_EQ(out.last["response"], expected);
}

TEST_F(ResponsesStream, AHostedSearchToolHoldsTheTextUntilTheEnd) {
  // The hosted tool is second in the list, so looking at the first entry alone would not find it.
  const Json carrier = {{"x-responses-tools", Json::array({{{"type", "function"}}, {{"type", "web_search"}}})}};
  const Outcome out = run({content("Hel") + content("lo") + frame(R"({"type":"done","finish_reason":"length"})")},
                          carrier);
  ASSERT_EQ(names(out.events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.content_part.added", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.incomplete"}));
  EXPECT_EQ(data(out.events[2])["item"]["content"], Json::array());
  // The two pieces were held and go out as a single delta.
  EXPECT_EQ(data(out.events[4])["delta"], "Hello");
  EXPECT_EQ(out.last["response"]["status"], "incomplete");
  EXPECT_EQ(out.last["response"]["incomplete_details"], (Json{{"reason", "max_output_tokens"}}));
}

TEST_F(ResponsesStream, CallsComeAfterTheMessageOnceTheirReceiptsExist) {
  const Outcome out = run(
      {content("Hi") +
       frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"a\":1}","wire_ids":[{"id":"fc_1"}]})",
               R"({"type":"done"})"})});
  ASSERT_EQ(names(out.events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.content_part.added", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.output_item.added",
                                      "response.function_call_arguments.delta",
                                      "response.function_call_arguments.done", "response.output_item.done",
                                      "response.completed"}));
  // The call takes index 1 after the message. It is announced in progress and with empty
  // arguments; the arguments follow as one delta, and the finished item comes last.
  const Json added = data(out.events[8]);
  EXPECT_EQ(added["output_index"], 1);
  EXPECT_EQ(added["item"]["arguments"], "");
  EXPECT_EQ(added["item"]["status"], "in_progress");
  EXPECT_EQ(data(out.events[9])["delta"], "{\"a\":1}");
  EXPECT_EQ(data(out.events[10])["name"], "f");
  EXPECT_EQ(data(out.events[11])["item"]["call_id"], "c1");

  // The receipt is found by scope, kind and call id, and it keeps the upstream wire ids for that
  // call.
  auto receipt = receipts::load_receipt(*store.state, "scope-r", "call", "c1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((**receipt)["wire_ids"], Json::parse(R"([{"id":"fc_1"}])"));
}

// Live text, then reasoning that the upstream's own output order puts before the message.
std::string reasoning_before_live_text() {
  const std::string reasoning =
      R"({"type":"reasoning","blocks":[{"data":"enc","index":0,"origin":{"wire":"openai-responses"},)"
      R"("type":"reasoning"}]})";
  // The reasoning frame arrives after the text but comes first in the order that done lists, which
  // conflicts with the index the live message already has.
  const std::string done =
      R"({"type":"done","responses_output":[{"type":"reasoning","id":"rs_up"},{"type":"message","id":"m_up"}]})";
  return content("Hi") + frame(reasoning) + frame(done);
}

// The upstream put its reasoning before the message that live text opened at index 0: the message keeps index 0,
// the reasoning follows it, and the stream completes once in that order without sending the text again.
TEST_F(ResponsesStream, UpstreamOrderPutsReasoningBeforeTheLiveMessage) {
  const Outcome out = run({reasoning_before_live_text()});
  std::size_t terminal = 0;
  std::size_t deltas = 0;
  std::vector<Json> added;
  for (const auto& event : out.events) {
    terminal += event.name == "response.completed" || event.name == "response.failed" ? 1 : 0;
    deltas += event.name == "response.output_text.delta" ? 1 : 0;
    if (event.name == "response.output_item.added") added.push_back(Json::parse(event.data));
  }
  EXPECT_EQ(terminal, 1u);
  EXPECT_EQ(deltas, 1u);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]["item"]["type"], "message");
  EXPECT_EQ(added[0]["output_index"], 0);
  EXPECT_EQ(added[1]["item"]["type"], "reasoning");
  EXPECT_EQ(added[1]["output_index"], 1);
  ASSERT_EQ(out.last["type"], "response.completed");
  // The final output lists the items in the order they were announced, so output_index in the
  // events still points at the right item.
  const Json& output = out.last["response"]["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["type"], "message");
  EXPECT_EQ(output[0]["content"][0]["text"], "Hi");
  EXPECT_EQ(output[1]["type"], "reasoning");
  EXPECT_FALSE(output[1].contains("encrypted_content")) << "the request did not include encrypted reasoning";
}

// A failure after the live text lists the live message at the index it was announced at, too.
TEST_F(ResponsesStream, AFailedRenderKeepsTheLiveMessageAtItsIndex) {
  settings.render = [](Json, const receipts::DefaultReceiptStore&, std::string_view) -> std::expected<Json, std::string> {
    return std::unexpected(std::string("disk on fire"));
  };
  const Outcome out = run({reasoning_before_live_text()});
  ASSERT_EQ(out.last["type"], "response.failed");
  const Json& output = out.last["response"]["output"];
  // The render gave nothing, yet the reasoning is kept in the failed response, after the message
  // at index 0 and not in the upstream's order.
  ASSERT_EQ(output.size(), 2u) << output;
  EXPECT_EQ(output[0]["type"], "message");
  EXPECT_EQ(output[0]["content"][0]["text"], "Hi");
  EXPECT_EQ(output[1]["type"], "reasoning");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::responses
