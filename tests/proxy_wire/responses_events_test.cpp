/*
 * Events of a streamed response are produced from one running state and checked for order,
 * numbering and exact text. The state starts as a snapshot of a response; live text opens a
 * message item in it and adds deltas, and the final response or a failure then ends the stream.
 * The calls share the state's sequence number and its open message index, so their order decides
 * what comes out. Ready-made frames are compared with the bytes of the generally written events.
 * At the end, a small client model replays whole streams to show that a reader can rebuild the
 * final message.
 */
#include "proxy/wire/responses/events.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// value() unwraps the conversion without a check, so a fixture passed here has to be JSON that
// response_from_json accepts.
model::Response response(const json& value) { return model::response_from_json(value).value(); }

std::vector<std::string> names(const std::vector<server::SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Parsing lets a test look at single members without fixing how the text is laid out. Tests that
// care about exact bytes read event.data themselves.
json data(const server::SseEvent& event) { return json::parse(event.data); }

// The events keep their order, which matters because ClientModel insists on consecutive sequence
// numbers. The source is taken by value, so a temporary can be passed and its strings moved out.
void append(std::vector<server::SseEvent>& to, std::vector<server::SseEvent> from) {
  for (auto& e : from) to.push_back(std::move(e));
}

// The first call uses up numbers 0 to 2 for the item, the content part and the delta "x", so the
// delta "A" carries 3. The expected text fixes the whole frame, including the blank line that ends
// an event.
TEST(ResponsesEvents, FramingOfALiveDelta) {
  auto state = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
  responses_message_item_events(state, "x");
  const auto second = responses_message_item_events(state, "A");
  // The next check reads second[0], so a wrong count has to stop the test here.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(server::sse_event_bytes(second[0]),
            "event: response.output_text.delta\n"
            R"(data: {"content_index":0,"delta":"A","item_id":"msg_abc_0","logprobs":[],"output_index":0,)"
            R"("sequence_number":3,"type":"response.output_text.delta"})"
            "\n\n");
}

// The events a stream sends most are written straight as their frames: byte for byte the frames of the events the
// general writing (each event's value written whole) gives, and read back as those events.
TEST(ResponsesEvents, FramesWrittenAtOnceAreTheGeneralEventsFrames) {
  // The length is given explicitly because a std::string built from the bare pointer would end at
  // the NUL and lose " end". sizeof counts the closing terminator too, hence the minus one.
  static constexpr char kControls[] = "controls \x01\x1f\n\t\r\0 end";  // with its NUL inside
  // The surrogate bytes and the 0xFF are not valid UTF-8. The test does not fix what becomes of
  // them; it asks that both ways of writing agree and that the frame reads back as the same event.
  const std::string texts[] = {
      "plain", "", "quotes \" and \\ backslashes", std::string(kControls, sizeof kControls - 1),
      "non-ASCII \u00e9 \u2028 \U0001F600", "a lone surrogate \xED\xA0\x80 and a stray byte \xFF", "</script>",
  };
  // One delta has already been sent in this state, so a message is open at index 0 and the next
  // number is 3. It serves as a template: each comparison works on copies, which lets both writers
  // start from the same number.
  auto opened = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
  responses_message_item_events(opened, "x");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Clearing live_delta_tail takes away the prepared part of the delta, so the second round
    // covers the path that writes the frame without it. The bytes have to be the same either way.
    for (const bool whole : {false, true}) {
      ResponsesEventState fast = opened;
      if (whole) fast.live_delta_tail.clear();
      ResponsesEventState general = opened;
      const std::string frame = responses_text_delta_frame(fast, text);
      const server::SseEvent event = responses_sse_event(
          general, "response.output_text.delta",
          json{{"content_index", 0}, {"delta", text}, {"item_id", "msg_abc_0"}, {"logprobs", json::array()},
               {"output_index", 0}});
      EXPECT_EQ(frame, server::sse_event_bytes(event));
      EXPECT_EQ(responses_frame_event(frame), event);
      // Writing a frame has to advance the counter just as building an event does, or a stream
      // that mixes the two would repeat or skip a number.
      EXPECT_EQ(fast.sequence_number, general.sequence_number);
    }

    // The snapshot events around a written response, as the general event holds it.
    ResponsesEventState fast = opened;
    // The fast side receives the snapshot as finished text, the general side as a JSON value. Both
    // states run on through the two event types, so response.created is numbered 3 and
    // response.in_progress 4.
    ResponsesEventState general = opened;
    const json snapshot = {{"id", "resp_abc"}, {"metadata", {{"k", text}}}, {"status", "in_progress"}};
    const std::string snapshot_text = corvane::json::to_json_string(snapshot);
    for (const char* type : {"response.created", "response.in_progress"}) {
      const std::string frame = responses_snapshot_frame(fast, type, snapshot_text);
      const server::SseEvent event = responses_sse_event(general, type, json{{"response", snapshot}});
      EXPECT_EQ(frame, server::sse_event_bytes(event));
      EXPECT_EQ(responses_frame_event(frame), event);
    }
  }
  // A frame without an event line reads back as an event with an empty name.
  EXPECT_EQ(responses_frame_event("data: {}\n\n"), (server::SseEvent{"", "{}"}));

  // The events that open the live message, after an item that came before it.
  const json before = {{"id", "rs_1"}, {"type", "reasoning"}};
  // The id covers two things at once: both leading "resp_" prefixes are dropped, and the quotes
  // that remain have to be escaped wherever the item id is written. The reasoning item already
  // holds index 0, so the message becomes msg_"q"_1 at index 1.
  auto fast = responses_in_progress_snapshot(response({{"id", "resp_resp_\"q\""}, {"output", {before}}}));
  auto general = fast;
  std::vector<std::string> frames;
  responses_message_item_frames(fast, "Hé \"x\"", frames);
  // The expected item is put together by hand and not taken from the state, so a wrong id, role or
  // status in the frames shows up as a difference.
  model::OutputItem item;
  item.id = "msg_\"q\"_1";
  item.type = "message";
  item.content = std::vector<json>{};
  item.extra = {{"role", "assistant"}, {"status", "in_progress"}};
  // A braced list evaluates its elements from left to right, so the three calls take the numbers
  // 0, 1 and 2 in that order. As arguments of an ordinary function call they would have no such
  // guarantee.
  const std::vector<server::SseEvent> events = {
      responses_sse_event(general, "response.output_item.added",
                          json{{"item", model::output_item_to_json(item)}, {"output_index", 1}}),
      responses_sse_event(general, "response.content_part.added",
                          json{{"content_index", 0}, {"item_id", item.id}, {"output_index", 1},
                               {"part", {{"annotations", json::array()}, {"text", ""}, {"type", "output_text"}}}}),
      responses_sse_event(general, "response.output_text.delta",
                          json{{"content_index", 0}, {"delta", "Hé \"x\""}, {"item_id", item.id},
                               {"logprobs", json::array()}, {"output_index", 1}}),
  };
  ASSERT_EQ(frames.size(), events.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], server::sse_event_bytes(events[i])) << i;
  // Writing frames must leave the same marks on the state as building events does: the new message
  // is noted as open and added to the snapshot behind the reasoning item.
  EXPECT_EQ(fast.open_message_index, 1u);
  EXPECT_EQ(fast.snapshot.output.size(), 2u);
}

// A finished response is turned back into one that is under way: completed becomes in_progress,
// and usage is kept as a member but set to null. Numbering starts at 0 and no message is open yet.
TEST(ResponsesEvents, SnapshotIsInProgressWithoutUsage) {
  const auto state = responses_in_progress_snapshot(
      response({{"id", "resp_a"}, {"output", json::array()}, {"status", "completed"}, {"usage", {{"x", 1}}}}));
  EXPECT_EQ(model::response_to_json(state.snapshot),
            json({{"id", "resp_a"}, {"output", json::array()}, {"status", "in_progress"}, {"usage", nullptr}}));
  EXPECT_EQ(state.sequence_number, 0u);
  EXPECT_FALSE(state.open_message_index);
}

// The first text has to announce the item and its content part before the delta, because a client
// can only add text to a part it knows. From then on the open index in the state tells later calls
// to send the delta alone.
TEST(ResponsesEvents, LiveTextOpensTheMessageOnce) {
  auto state = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
  const auto first = responses_message_item_events(state, "Hel");
  ASSERT_EQ(names(first), (std::vector<std::string>{"response.output_item.added", "response.content_part.added",
                                                    "response.output_text.delta"}));
  // The raw text is compared, so member order counts here: names are in alphabetical order at both
  // levels, with sequence_number and type sorted in among the others.
  EXPECT_EQ(first[0].data,
            R"({"item":{"content":[],"id":"msg_abc_0","role":"assistant","status":"in_progress","type":"message"},)"
            R"("output_index":0,"sequence_number":0,"type":"response.output_item.added"})");
  EXPECT_EQ(first[1].data,
            R"({"content_index":0,"item_id":"msg_abc_0","output_index":0,)"
            R"("part":{"annotations":[],"text":"","type":"output_text"},"sequence_number":1,)"
            R"("type":"response.content_part.added"})");
  EXPECT_EQ(first[2].data,
            R"({"content_index":0,"delta":"Hel","item_id":"msg_abc_0","logprobs":[],"output_index":0,)"
            R"("sequence_number":2,"type":"response.output_text.delta"})");
  EXPECT_EQ(names(responses_message_item_events(state, "lo")),
            std::vector<std::string>{"response.output_text.delta"});
  ASSERT_EQ(state.snapshot.output.size(), 1u);
  // The index is optional, so this means that item 0 is open, which is different from no item
  // being open.
  EXPECT_EQ(state.open_message_index, 0u);
  // Later deltas reuse the middle written when the message opened; one written whole says the same.
  for (const char* text : {"", "line\n \"q\" \u00e9", "\xF0\x9F\x98\x80"}) {
    // The copy has to be taken anew for each text, since every delta moves the state's number on.
    // Taken before both calls, it gives the two events the same number.
    ResponsesEventState whole = state;
    whole.live_delta_tail.clear();
    EXPECT_EQ(responses_text_delta_event(state, text).data, responses_text_delta_event(whole, text).data) << text;
  }
}

// The id is "msg_", then the response id without its leading "resp_" prefixes, then the output
// index. So resp_resp_x gives msg_x_0, an id without the prefix is used as it is, and one earlier
// item turns the ending into 1.
TEST(ResponsesEvents, MessageItemIds) {
  struct Case {
    json output;
    const char* id;
    const char* expected;
  };
  const Case cases[] = {
      {json::array(), "resp_abc", "msg_abc_0"},
      {json::array(), "resp_resp_x", "msg_x_0"},
      {json::array(), "abc", "msg_abc_0"},
      {json::array({{{"id", "rs_1"}, {"type", "reasoning"}}}), "resp_abc", "msg_abc_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto state = responses_in_progress_snapshot(response({{"id", c.id}, {"output", c.output}}));
    const auto events = responses_message_item_events(state, "t");
    // The opening call returns the item announcement first and the delta third, which is why these
    // two positions are read.
    EXPECT_EQ(data(events[2])["item_id"], c.expected);
    EXPECT_EQ(data(events[0])["output_index"], c.output.size());
  }
}

// The text went out live, so the end consists of closing events: no new announcement and no
// further delta.
TEST(ResponsesEvents, LiveMessageEndsWithoutASecondAnnouncement) {
  auto state = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
  responses_message_item_events(state, "A");
  responses_message_item_events(state, "B");
  const json text = {{"annotations", json::array()}, {"text", "AB"}, {"type", "output_text"}};
  const auto end = responses_stream_events(
      state, response({{"id", "resp_abc"},
                       {"output", {{{"id", "msg_abc_0"}, {"type", "message"}, {"content", {text}}}}},
                       {"status", "completed"}}));
  ASSERT_EQ(names(end), (std::vector<std::string>{"response.output_text.done", "response.content_part.done",
                                                  "response.output_item.done", "response.completed"}));
  EXPECT_EQ(data(end[0])["text"], "AB");
  EXPECT_EQ(data(end[1])["part"], text);
  // The two live calls used 0 to 3, three events and then one. The four closing events take 4 to
  // 7.
  EXPECT_EQ(data(end[3])["sequence_number"], 7);
}

// Items the final order puts before the live message follow it: each index is announced once and the text is not
// sent again.
TEST(ResponsesEvents, TheLiveMessageKeepsItsIndex) {
  const json text = {{"annotations", json::array()}, {"text", "AB"}, {"type", "output_text"}};
  const json search = {{"id", "ws_1"}, {"type", "web_search_call"}, {"status", "completed"}};
  const json thought = {{"id", "rs_abc_1"}, {"type", "reasoning"}, {"summary", json::array()}};
  const json message = {{"id", "msg_abc_0"}, {"type", "message"}, {"content", {text}}};
  const json call = {{"id", "fc_abc_2"}, {"type", "function_call"}, {"arguments", "{}"}};
  struct Case {
    const char* name;
    json output;                        // the final order
    std::vector<std::string> expected;  // item ids by output index
  };
  // The live message holds index 0 whatever its place in the final order, and the other items
  // follow in their own order: search, thought, message becomes message, search, thought. In the
  // last row the final response has no message at all, but index 0 was already announced, so the
  // empty message stays there and the others take 1 and 2.
  const std::vector<Case> cases = {
      {"message last", {search, thought, message}, {"msg_abc_0", "ws_1", "rs_abc_1"}},
      {"message in the middle", {thought, message, call}, {"msg_abc_0", "rs_abc_1", "fc_abc_2"}},
      {"message first", {message, thought}, {"msg_abc_0", "rs_abc_1"}},
      {"only empty text went out", {thought, call}, {"msg_abc_0", "rs_abc_1", "fc_abc_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
    // The row's name decides which live text is sent, so renaming that row changes what it tests.
    const bool empty = c.name == std::string("only empty text went out");
    responses_message_item_events(state, empty ? "" : "AB");
    const auto end = responses_stream_events(
        state, response({{"id", "resp_abc"}, {"output", c.output}, {"status", "completed"}}));
    std::map<std::string, std::size_t> added;
    std::vector<std::string> done;
    std::size_t deltas = 0;
    for (const auto& event : end) {
      const json d = data(event);
      if (event.name == "response.output_item.added") ++added[d["item"]["id"].get<std::string>()];
      if (event.name == "response.output_item.done") {
        // The number of items finished so far is the next index expected, so this fails on a gap,
        // a repeat or a swapped order.
        EXPECT_EQ(d["output_index"], done.size());
        done.push_back(d["item"]["id"].get<std::string>());
      }
      if (event.name == "response.output_text.delta") ++deltas;
    }
    EXPECT_EQ(done, c.expected);
    EXPECT_EQ(deltas, 0u);
    // The message was announced by the live call, whose events are not part of end. A second
    // announcement would tell the client to start the item over.
    EXPECT_FALSE(added.contains("msg_abc_0"));
    // The loop starts at 1 to leave out the live message. An item that was not announced reads as
    // 0 from the map and fails the comparison.
    for (std::size_t i = 1; i < c.expected.size(); ++i) EXPECT_EQ(added[c.expected[i]], 1u) << c.expected[i];
    // The response in the last event has to list the items in the order of the announced indexes,
    // not in the order it was handed in, or a client would see two different numberings.
    const json completed = data(end.back())["response"]["output"];
    ASSERT_EQ(completed.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(completed[i]["id"], c.expected[i]);
    if (empty) {
      EXPECT_EQ(completed[0]["content"][0]["text"], "");
    }
  }
}

// A call item that arrives whole is still sent in stages: announced with its arguments or input
// emptied and its status in_progress, followed by the full payload as one delta, then the two
// closing events. The finished item equals the one handed in, without the temporary status. The
// function call's done event has a name member that is null when the item has no name; the custom
// call's has none, though that item is named.
TEST(ResponsesEvents, LoneCallsGiveFourItemEvents) {
  struct Case {
    json item;
    std::vector<std::string> events;
    json announced;
    json delta;
    json done;  // the done event's data without its numbering members
  };
  const Case cases[] = {
      {{{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "c1"}, {"arguments", R"({"a":1})"}},
       {"response.output_item.added", "response.function_call_arguments.delta",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"},
       {{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "c1"}, {"arguments", ""}, {"status", "in_progress"}},
       R"({"a":1})",
       {{"arguments", R"({"a":1})"}, {"item_id", "fc_1"}, {"name", nullptr}, {"output_index", 0}}},
      {{{"id", "ct_1"}, {"type", "custom_tool_call"}, {"name", "sh"}, {"input", "ls"}},
       {"response.output_item.added", "response.custom_tool_call_input.delta",
        "response.custom_tool_call_input.done", "response.output_item.done", "response.completed"},
       {{"id", "ct_1"}, {"type", "custom_tool_call"}, {"name", "sh"}, {"input", ""}, {"status", "in_progress"}},
       "ls",
       {{"input", "ls"}, {"item_id", "ct_1"}, {"output_index", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.dump());
    auto state = responses_in_progress_snapshot(response({{"id", "resp_1"}, {"output", json::array()}}));
    const auto events = responses_stream_events(state, response({{"id", "resp_1"}, {"output", {c.item}}}));
    ASSERT_EQ(names(events), c.events);
    EXPECT_EQ(data(events[0])["item"], c.announced);
    EXPECT_EQ(data(events[1])["delta"], c.delta);
    json done = data(events[2]);
    done.erase("sequence_number");
    done.erase("type");
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(data(events[3])["item"], c.item);
  }
}

// Only "incomplete" selects its own ending among these cases. A missing status, or one that is not
// a string, ends the stream as completed.
TEST(ResponsesEvents, FinalStatusChoosesTheLastEvent) {
  const std::pair<json, const char*> cases[] = {
      {"incomplete", "response.incomplete"}, {"completed", "response.completed"},
      {nullptr, "response.completed"},       {5, "response.completed"},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status.dump());
    auto state = responses_in_progress_snapshot(response({{"id", "r"}, {"output", json::array()}}));
    json final_response = {{"id", "r"}, {"output", json::array()}};
    // A null row stands for a response without a status member, not for one whose status is null.
    if (!status.is_null()) final_response["status"] = status;
    const auto events = responses_stream_events(state, response(final_response));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, expected);
    // The response goes out as it came in: a status of 5 stays 5, and a missing one is not filled
    // in.
    EXPECT_EQ(data(events[0])["response"], final_response);
  }
}

// The opening event takes 0 and the first live text 1 to 3, so the failure is numbered 4. It is
// built from the running snapshot, so the message opened before the failure is still in its
// output.
TEST(ResponsesEvents, FailureCarriesTheSnapshotAndFollowsTheLastNumber) {
  auto state = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
  // The returned event is not needed; the call is made so that the numbering moves on as it would
  // in a real stream.
  responses_sse_event(state, "response.created", json{{"response", model::response_to_json(state.snapshot)}});
  responses_message_item_events(state, "par");
  const auto failed = responses_terminal_event(state, "upstream failed");
  EXPECT_EQ(failed.name, "response.failed");
  const json d = data(failed);
  EXPECT_EQ(d["sequence_number"], 4);
  EXPECT_EQ(d["response"]["status"], "failed");
  EXPECT_EQ(d["response"]["error"], json({{"code", "server_error"}, {"message", "upstream failed"}}));
  EXPECT_EQ(d["response"]["usage"], nullptr);
  EXPECT_EQ(d["response"]["output"][0]["id"], "msg_abc_0");
}

// A client that builds items from the events the way the common SDK accumulator does: parts are appended only at
// the next index, and text deltas, text dones and part dones apply only to parts already announced.
class ClientModel {
 public:
  // Empty on success, else what the client would fail with.
  std::string apply(const server::SseEvent& event) {
    const json d = data(event);
    // This check comes before the type is looked at, so events the model otherwise ignores count
    // too. A stream has to be fed from its first event, numbered 0, without leaving any out.
    if (d["sequence_number"] != next_sequence_++) return "sequence gap";
    const std::string& type = event.name;
    if (type == "response.output_item.added") {
      // A second announcement at the same index would replace the item and the content gathered so
      // far, so it would show in the rebuilt message.
      items_[d["output_index"].get<std::size_t>()] = d["item"];
      return {};
    }
    if (type == "response.output_item.done") {
      finished_[d["output_index"].get<std::size_t>()] = d["item"];
      return {};
    }
    // What is left are events about a content part. Others, such as response.created, carry no
    // content_index and change nothing.
    if (!d.contains("content_index")) return {};
    auto it = items_.find(d["output_index"].get<std::size_t>());
    if (it == items_.end()) return "unknown item";
    // If the announced item has no content member, this creates a null, whose size is 0 and which
    // push_back turns into an array.
    json& content = it->second["content"];
    const auto index = d["content_index"].get<std::size_t>();
    if (type == "response.content_part.added") {
      if (index != content.size()) return "part added out of order";
      content.push_back(d["part"]);
      return {};
    }
    // Every event type past this point needs a part that was announced earlier, so a delta sent
    // ahead of its part is reported here.
    if (index >= content.size()) return "missing content at index " + std::to_string(index);
    if (type == "response.output_text.delta") {
      if (content[index]["type"] != "output_text") return "delta on a non-text part";
      // Deltas add to the text, while the done events below replace it. A text sent twice would
      // therefore be repaired by the done event, which is why doubled deltas are counted in
      // another test.
      content[index]["text"] = content[index]["text"].get<std::string>() + d["delta"].get<std::string>();
    } else if (type == "response.output_text.done") {
      content[index]["text"] = d["text"];
    } else if (type == "response.content_part.done") {
      content[index] = d["part"];
    }
    return {};
  }
  // Asking for an index that was not announced inserts a null item and returns it, so the caller's
  // comparison fails in the ordinary way. This insertion is also why the method is not const.
  const json& built(std::size_t index) { return items_[index]; }

 private:
  std::uint64_t next_sequence_ = 0;
  std::map<std::size_t, json> items_;
  std::map<std::size_t, json> finished_;
};

// The final message holds a text and a refusal, so a second part has to be announced in both runs.
// In the live run the text already went out as "A" and "B" and only the refusal is new; in the
// other run the whole message comes from the final response. The client must end with the same
// content either way.
TEST(ResponsesEvents, ClientRebuildsEveryFinalMessage) {
  const json text = {{"annotations", json::array()}, {"text", "AB"}, {"type", "output_text"}};
  const json refusal = {{"refusal", "no"}, {"type", "refusal"}};
  const json message = {{"id", "msg_abc_0"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"status", "completed"},
                        {"content", {text, refusal}}};
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "not live");
    auto state = responses_in_progress_snapshot(response({{"id", "resp_abc"}, {"output", json::array()}}));
    std::vector<server::SseEvent> events;
    // The client expects number 0 first, so the opening event is part of the stream and not left
    // out.
    events.push_back(
        responses_sse_event(state, "response.created", json{{"response", model::response_to_json(state.snapshot)}}));
    if (live) {
      append(events, responses_message_item_events(state, "A"));
      append(events, responses_message_item_events(state, "B"));
    }
    append(events, responses_stream_events(state, response({{"id", "resp_abc"}, {"output", {message}}})));
    ClientModel client;
    // The first complaint stops the replay, since errors after it would mostly follow from it. The
    // event's data is printed with the complaint.
    for (const auto& e : events) ASSERT_EQ(client.apply(e), "") << e.data;
    EXPECT_EQ(client.built(0)["content"], message["content"]);
  }
}

}  // namespace
}  // namespace corvane::proxy::wire::responses
