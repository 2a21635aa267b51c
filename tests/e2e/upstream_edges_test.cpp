// Upstream answers at their edges, through the built binary in front of one mock on 127.0.0.1 that plays every
// provider wire: a Responses stream cut short ("response.incomplete"), usage without a total, and Gemini function
// declarations without a description.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

// The three counts agree: 1000 input plus 200 output is the 1200 total.
const Json kCutUsage = {{"input_tokens", 1000}, {"output_tokens", 200}, {"total_tokens", 1200}};
// The same counts with the total left out, so a 1200 that a client sees for this usage can't have
// been copied from the upstream.
const Json kNoTotalUsage = {{"input_tokens", 1000}, {"output_tokens", 200}};

// Puts the event name on the first line and the payload on the second. `data` is taken by value
// because the type is written into it too, and dump() without an indent escapes newlines inside
// strings, so the payload stays on one line.
std::string event(const std::string& type, Json data) {
  data["type"] = type;
  return type + "\n" + data.dump();
}

// Builds the response object for whole answers as well as for the first and last events of a
// stream; `status` decides whether a reason for the cut is added.
Json responses_answer(const std::string& status, const Json& output, const Json& usage) {
  Json answer = {{"id", "resp_up"}, {"object", "response"}, {"created_at", 1}, {"model", "m"}, {"status", status},
                 {"output", output}, {"usage", usage}};
  // Only a cut answer says why it stopped. The reason is the token limit in each case, even when
  // the parts hold a refusal.
  if (status == "incomplete") answer["incomplete_details"] = {{"reason", "max_output_tokens"}};
  return answer;
}

// `content` is the array of parts: empty while the item is in progress, complete once it is done.
Json message_item(const std::string& status, const Json& content) {
  return {{"id", "msg_up"}, {"type", "message"}, {"role", "assistant"}, {"status", status}, {"content", content}};
}

// The annotations need an explicit Json::array(), since empty braces would become null instead of
// an empty list.
Json text_part(const std::string& text) {
  return {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
}

// A whole Responses answer of one message with `text`.
std::string whole_responses_answer(const std::string& text, const Json& usage) {
  const Json message = message_item("completed", Json::array({text_part(text)}));
  return http_json_answer(responses_answer("completed", Json::array({message}), usage).dump());
}

// A Responses stream of `parts` (each an output_text or a refusal part), ended by `terminal` with `usage`.
std::string responses_stream(const std::string& terminal, const Json& parts, const Json& usage) {
  // Any terminal event other than "response.incomplete" gives a completed answer, and the same
  // status goes on both the finished item and the final response.
  const std::string status = terminal == "response.incomplete" ? "incomplete" : "completed";
  // The stream opens with an empty response and an empty message, so the first text a reader gets
  // comes from the deltas below. For one text part cut short the full order is created, item
  // added, text delta, item done, incomplete: five events.
  std::vector<std::string> events = {
      event("response.created", {{"response", responses_answer("in_progress", Json::array(), Json::object())}}),
      event("response.output_item.added", {{"output_index", 0}, {"item", message_item("in_progress", Json::array())}}),
  };
  // Each part is sent whole in a single delta, and its position in `parts` becomes its
  // content_index.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool refusal = parts[i]["type"] == "refusal";
    events.push_back(event(refusal ? "response.refusal.delta" : "response.output_text.delta",
                           {{"output_index", 0}, {"item_id", "msg_up"}, {"content_index", i},
                            {"delta", refusal ? parts[i]["refusal"] : parts[i]["text"]}}));
  }
  // The finished item repeats all the parts already sent as deltas, and the terminal event repeats
  // that item once more, together with the stream's only filled-in usage.
  const Json done = message_item(status, parts);
  events.push_back(event("response.output_item.done", {{"output_index", 0}, {"item", done}}));
  events.push_back(event(terminal, {{"response", responses_answer(status, Json::array({done}), usage)}}));
  return http_event_stream(events);
}

// One request in a client format, streamed.
struct ClientFormat {
  // This is also the key that endings() and the table of expected endings go by, so the spelling
  // must match in all three places.
  std::string name;
  std::string path;
  std::string body;
};

// Lists one streaming request per client format. Chat completions must stay first, because the
// refusal test picks it by index 0. The Gemini request names its model and asks for streaming in
// the path, so its body has neither.
std::vector<ClientFormat> streamed_formats(const std::string& model) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "tell a story"}}});
  return {
      {"chat completions", "/v1/chat/completions",
       Json{{"model", model}, {"stream", true}, {"messages", messages}}.dump()},
      {"responses", "/v1/responses", Json{{"model", model}, {"stream", true}, {"input", "tell a story"}}.dump()},
      {"messages", "/v1/messages",
       Json{{"model", model}, {"stream", true}, {"max_tokens", 5}, {"messages", messages}}.dump()},
      {"gemini", "/v1beta/models/" + model + ":streamGenerateContent?alt=sse",
       R"({"contents":[{"role":"user","parts":[{"text":"tell a story"}]}]})"},
  };
}

// The Responses-wire upstreams: OpenAI, xAI and an engine on that wire.
const std::vector<std::string> kResponsesModels = {"openai/gpt-6-sol", "xai/grok-4.7", "vllm/m"};

// Starts the proxy for every test and gives the tests two ways to make a request, streamed() and
// whole(). Both queue the upstream's answer first and post afterwards, so the answer is ready when
// the proxy asks for it.
class UpstreamEdgesBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    // All providers point at the same mock and differ only in the path prefix. VLLM_WIRE puts vllm
    // on the Responses wire, while sglang has no such setting and is answered in the chat
    // completions dialect.
    start({"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai"), "VLLM_BASE_URL=" + upstream_url("/vllm"),
           "VLLM_WIRE=responses", "SGLANG_BASE_URL=" + upstream_url("/sglang"), "ANTHROPIC_API_KEY=a-test",
           "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic"), "GEMINI_API_KEY=g-test",
           "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta"), "CORVANE_LOG=" + log_path().string()});
  }

  // SetUp hands this path to the binary and log_records() reads it back, so both must go through
  // here.
  std::filesystem::path log_path() const { return home.path() / "requests.jsonl"; }

  // The request log's records once it holds `lines` of them (or whatever it holds after a generous wait).
  std::vector<Json> log_records(std::size_t lines) const {
    // Declared outside the loop so that the last read is still there when the wait runs out.
    std::string text;
    // At most 1000 rounds of 10 ms, so about ten seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
      // The file is opened afresh in each round. If it doesn't exist yet the read gives an empty
      // text, which counts as no lines.
      std::ifstream in(log_path());
      text.assign(std::istreambuf_iterator<char>(in), {});
      // Counting newlines rather than text means a record still being written isn't taken for a
      // finished one.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<Json> out;
    std::istringstream in(text);
    // Parsing with exceptions off turns a malformed line into a discarded value that still counts
    // as a record, instead of throwing from here.
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

  // The events a client is sent for `format` after the upstream answered with `answer`.
  std::vector<Json> streamed(const ClientFormat& format, const std::string& answer) {
    script({answer});
    const auto reply = post(format.path, format.body);
    if (!reply) {
      // The ASSERT macros only work in functions that return void, so the failure is recorded by
      // hand and an empty list is returned.
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    return event_data_of(reply->body);
  }

  // The counterpart of streamed() for requests answered in one piece. It returns the parsed body,
  // or null when there was no reply; a body that isn't JSON gives a discarded value.
  Json whole(const std::string& path, const Json& request, const std::string& answer) {
    script({answer});
    const auto reply = post(path, request.dump());
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return Json();
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    return Json::parse(reply->body, nullptr, false);
  }
};

// Recognises an error in three shapes: a top-level "error" member, an event of type "error", and
// "response.failed". The is_object() check comes first because value() throws on anything else.
bool has_error_event(const std::vector<Json>& events) {
  return std::any_of(events.begin(), events.end(), [](const Json& e) {
    return e.is_object() && (e.contains("error") || e.value("type", "") == "error" ||
                             e.value("type", "") == "response.failed");
  });
}

// What a client format says of how the answer ended: its finish reason in its own words.
std::vector<std::string> endings(const std::string& format, const std::vector<Json>& events) {
  // Every ending found is kept, not just the first. Comparing the result with a one-element list
  // therefore also fails when a finish reason is sent twice.
  std::vector<std::string> out;
  for (const Json& e : events) {
    if (!e.is_object()) continue;
    if (format == "chat completions") {
      // The null default covers chunks with no choices, such as one that carries only usage.
      // Chunks whose finish_reason is null are dropped by the same is_string() check.
      const Json reason = e.value("/choices/0/finish_reason"_json_pointer, Json());
      if (reason.is_string()) out.push_back(reason);
    } else if (format == "responses") {
      const std::string type = e.value("type", "");
      if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
        // Joins the event type and the status inside the response, so the two must agree: a cut
        // stream reads "response.incomplete/incomplete".
        out.push_back(type + "/" + e.value("/response/status"_json_pointer, std::string()));
      }
    } else if (format == "messages") {
      // The stop reason is read from a message_delta event only; the message_start event holds its
      // own under "message", out of reach of this pointer.
      const Json reason = e.value("/delta/stop_reason"_json_pointer, Json());
      if (e.value("type", "") == "message_delta" && reason.is_string()) out.push_back(reason);
    } else {
      // Any format name not matched above is read as Gemini.
      const Json reason = e.value("/candidates/0/finishReason"_json_pointer, Json());
      if (reason.is_string()) out.push_back(reason);
    }
  }
  return out;
}

// Sends the same cut stream through three models and four client formats, twelve requests in all,
// then checks the log for all of them together.
TEST_F(UpstreamEdgesBinary, AResponsesStreamCutByItsTokenLimitEndsAsThatFinishReasonInEveryClientFormat) {
  const std::string cut = responses_stream("response.incomplete", Json::array({text_part("Once upon")}), kCutUsage);
  // Every name that streamed_formats() returns needs a row here, because the loop below uses the
  // result of its lookup directly.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"chat completions", "length"},
      {"responses", "response.incomplete/incomplete"},
      {"messages", "max_tokens"},
      {"gemini", "MAX_TOKENS"},
  };
  for (const std::string& model : kResponsesModels) {
    for (const ClientFormat& format : streamed_formats(model)) {
      SCOPED_TRACE(model + " to " + format.name);
      const std::vector<Json> events = streamed(format, cut);
      const auto want = std::find_if(expected.begin(), expected.end(),
                                     [&](const auto& row) { return row.first == format.name; });
      EXPECT_EQ(endings(format.name, events), std::vector<std::string>{want->second}) << Json(events).dump();
      EXPECT_FALSE(has_error_event(events)) << Json(events).dump();
      // Text that arrived before the cut must still reach the client.
      EXPECT_NE(Json(events).dump().find("Once upon"), std::string::npos) << Json(events).dump();
      // The usage is looked for in the last event, and back() may only be called on a list that
      // isn't empty.
      if (format.name == "responses" && !events.empty()) {
        // The cut answer's usage is the answer's own.
        const Json usage = events.back().value("/response/usage"_json_pointer, Json());
        EXPECT_EQ(usage.value("input_tokens", Json()), 1000) << events.back();
        EXPECT_EQ(usage.value("output_tokens", Json()), 200) << events.back();
      }
    }
  }
  // Each stream is logged as an answer with the counts it used.
  const std::vector<Json> records = log_records(kResponsesModels.size() * expected.size());
  ASSERT_EQ(records.size(), kResponsesModels.size() * expected.size());
  for (const Json& record : records) {
    EXPECT_EQ(record.value("status", ""), "ok") << record;
    EXPECT_EQ(record.value("input_tokens", Json()), 1000) << record;
    EXPECT_EQ(record.value("output_tokens", Json()), 200) << record;
  }
}

// The upstream gives the token limit as its reason here too, yet the expected ending is
// "content_filter" and not "length": the refusal outweighs the stated reason.
TEST_F(UpstreamEdgesBinary, AResponsesStreamCutAfterARefusalEndsAsAContentFilter) {
  const Json parts = Json::array({{{"type", "refusal"}, {"refusal", "I can't"}}});
  for (const std::string& model : kResponsesModels) {
    SCOPED_TRACE(model);
    const std::vector<Json> events =
        streamed(streamed_formats(model)[0], responses_stream("response.incomplete", parts, kCutUsage));
    EXPECT_EQ(endings("chat completions", events), std::vector<std::string>{"content_filter"}) << Json(events).dump();
    EXPECT_FALSE(has_error_event(events)) << Json(events).dump();
  }
}

// The client's usage of the stream, from its last chunk that has one.
Json last_usage(const std::vector<Json>& events) {
  // Stays null if no chunk has usage. A chunk with "usage": null is passed over, and a later
  // object replaces an earlier one.
  Json usage;
  for (const Json& e : events) {
    if (e.is_object() && e.contains("usage") && e["usage"].is_object()) usage = e["usage"];
  }
  return usage;
}

// Callers supply only the choices and usage; the fields common to every chunk are filled in on a
// copy. These events have no name line, and the closing [DONE] is a plain marker, not JSON.
std::string chat_stream(const std::vector<Json>& chunks) {
  std::vector<std::string> data;
  for (Json chunk : chunks) {
    chunk["id"] = "up_1";
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1;
    chunk["model"] = "m";
    data.push_back(chunk.dump());
  }
  data.push_back("[DONE]");
  return http_event_stream(data);
}

// Each upstream's answer, whole and streamed, whose usage carries the input and output counts 1000 and 200 in its
// own dialect and no total.
struct UsageCase {
  // The prefix names the upstream in whose dialect the two answers below are written.
  std::string model;
  std::string whole;
  std::string streamed;
};

// Builds the six cases. The first three share one pair of answers because those upstreams all
// speak the Responses wire; the others each get their own.
std::vector<UsageCase> usage_cases() {
  const std::string responses_whole = whole_responses_answer("Hi", kNoTotalUsage);
  const std::string responses_streamed =
      responses_stream("response.completed", Json::array({text_part("Hi")}), kNoTotalUsage);
  const Json chat_usage = {{"prompt_tokens", 1000}, {"completion_tokens", 200}};
  const Json gemini_usage = {{"promptTokenCount", 1000}, {"candidatesTokenCount", 200}};
  // In these nested braces a list of name and value pairs becomes an object, and one more pair of
  // braces around it makes an array of one. The resulting object serves both as the whole answer
  // and as the only event of the stream.
  const Json gemini_chunk = {
      {"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", "Hi"}}}}}}, {"finishReason", "STOP"}}}},
      {"usageMetadata", gemini_usage}};
  const Json anthropic_message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                                  {"content", {{{"type", "text"}, {"text", "Hi"}}}}, {"stop_reason", "end_turn"},
                                  {"usage", kNoTotalUsage}};
  // The opening message of the stream is the whole one with its content, stop reason and final
  // count taken back.
  Json anthropic_open = anthropic_message;
  anthropic_open["content"] = Json::array();
  anthropic_open["stop_reason"] = nullptr;
  // The output count of 1 is provisional, and message_delta later reports 200. The right total is
  // 1000 + 200 = 1200; keeping the first count would give 1001, and adding both would give 1201.
  anthropic_open["usage"] = {{"input_tokens", 1000}, {"output_tokens", 1}};
  return {
      {"openai/gpt-6-sol", responses_whole, responses_streamed},
      {"xai/grok-4.7", responses_whole, responses_streamed},
      {"vllm/m", responses_whole, responses_streamed},
      {"sglang/m",
       http_json_answer(Json{{"id", "up_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                             {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hi"}}},
                                           {"finish_reason", "stop"}}}},
                             {"usage", chat_usage}}
                            .dump()),
       chat_stream({{{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "Hi"}}},
                                   {"finish_reason", nullptr}}}}},
                    {{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}},
                    {{"choices", Json::array()}, {"usage", chat_usage}}})},
      {"gemini/gemini-3.8-flash", http_json_answer(gemini_chunk.dump()), http_event_stream({gemini_chunk.dump()})},
      {"anthropic/claude-sonnet-5-5", http_json_answer(anthropic_message.dump()),
       http_event_stream({
           event("message_start", {{"message", anthropic_open}}),
           event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
           event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}}),
           event("content_block_stop", {{"index", 0}}),
           event("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 200}}}}),
           event("message_stop", Json::object()),
       })},
  };
}

// Makes four requests per upstream: chat completions whole and streamed, then Responses and Gemini
// whole. The three whole requests replay the same upstream answer, so each client dialect has to
// come to 1200 from the same two counts.
TEST_F(UpstreamEdgesBinary, AUsageWithoutATotalCountsInputAndOutputWholeAndStreamed) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  for (const UsageCase& c : usage_cases()) {
    SCOPED_TRACE(c.model);
    const Json answer = whole("/v1/chat/completions", {{"model", c.model}, {"messages", messages}}, c.whole);
    EXPECT_EQ(answer.value("/usage/prompt_tokens"_json_pointer, Json()), 1000) << answer;
    EXPECT_EQ(answer.value("/usage/completion_tokens"_json_pointer, Json()), 200) << answer;
    EXPECT_EQ(answer.value("/usage/total_tokens"_json_pointer, Json()), 1200) << answer;

    // A chat completions stream reports usage only when the client asks for it, hence
    // include_usage; without it last_usage() would have nothing to find.
    const ClientFormat chat{"chat completions", "/v1/chat/completions",
                            Json{{"model", c.model}, {"stream", true}, {"stream_options", {{"include_usage", true}}},
                                 {"messages", messages}}
                                .dump()};
    const std::vector<Json> events = streamed(chat, c.streamed);
    EXPECT_FALSE(has_error_event(events)) << Json(events).dump();
    const Json usage = last_usage(events);
    EXPECT_EQ(usage.value("total_tokens", Json()), 1200) << Json(events).dump();

    const Json response = whole("/v1/responses", {{"model", c.model}, {"input", "hi"}}, c.whole);
    EXPECT_EQ(response.value("/usage/total_tokens"_json_pointer, Json()), 1200) << response;

    const Json gemini = whole("/v1beta/models/" + c.model + ":generateContent",
                              {{"contents", {{{"role", "user"}, {"parts", {{{"text", "hi"}}}}}}}}, c.whole);
    EXPECT_EQ(gemini.value("/usageMetadata/totalTokenCount"_json_pointer, Json()), 1200) << gemini;
  }
}

// A Gemini client's declarations, one without a description and one with.
const Json kDeclarations = Json::parse(R"([{"functionDeclarations":[
    {"name":"lookup","parameters":{"type":"OBJECT","properties":{"q":{"type":"STRING"}}}},
    {"name":"described","description":"Finds things","parameters":{"type":"OBJECT","properties":{}}}]}])");

// Sends both declarations to four upstreams and inspects the request the proxy made, not just the
// reply. The declaration with a description serves as the control.
TEST_F(UpstreamEdgesBinary, AGeminiDeclarationWithoutDescriptionFollowsEachUpstreamsOwnRule) {
  struct Case {
    std::string model;
    std::string answer;
    Json::json_pointer tools;  // where the upstream body lists the functions
    std::string function;      // the member of a listed tool holding its name and description ("" for the tool)
    Json missing;              // what the first tool's description is upstream; null: no member
  };
  const std::string chat_answer =
      http_json_answer(R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                       R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  const std::string anthropic_answer = http_json_answer(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ok"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
  // The usage is only there to complete the answer; no count is checked in this test.
  const std::string responses_whole = whole_responses_answer("ok", kCutUsage);
  const std::string gemini_answer = http_json_answer(
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})");
  // The chat completions and Responses wires must leave the missing description out, while
  // Anthropic and Gemini must get an empty string. Only chat completions nests name and
  // description under "function".
  const std::vector<Case> cases = {
      {"sglang/m", chat_answer, "/tools"_json_pointer, "function", nullptr},
      {"anthropic/claude-sonnet-5-5", anthropic_answer, "/tools"_json_pointer, "", ""},
      {"openai/gpt-6-sol", responses_whole, "/tools"_json_pointer, "", nullptr},
      {"gemini/gemini-3.8-flash", gemini_answer, "/tools/0/functionDeclarations"_json_pointer, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Json request = {{"contents", {{{"role", "user"}, {"parts", {{{"text", "find"}}}}}}},
                          {"tools", kDeclarations}};
    const Json answer = whole("/v1beta/models/" + c.model + ":generateContent", request, c.answer);
    EXPECT_TRUE(answer.contains("candidates")) << answer;
    // The last recorded body belongs to the request just made, so it has to be read after whole()
    // and before the next case.
    const Json sent = upstream_bodies().back();
    const Json tools = sent.value(c.tools, Json());
    // A missing list comes back as null and fails here. The check must precede the indexing below,
    // since reading an absent element of a const JSON array is undefined.
    ASSERT_TRUE(tools.is_array() && tools.size() == 2) << sent;
    const Json first = c.function.empty() ? tools[0] : tools[0][c.function];
    const Json second = c.function.empty() ? tools[1] : tools[1][c.function];
    // Also pins the order: the declaration without a description must still come first.
    EXPECT_EQ(first["name"], "lookup") << sent;
    // Absent and empty are different outcomes: null demands that the member isn't there at all,
    // while "" demands that it is there and empty.
    if (c.missing.is_null()) {
      EXPECT_FALSE(first.contains("description")) << sent;
    } else {
      EXPECT_EQ(first["description"], c.missing) << sent;
    }
    EXPECT_EQ(second["description"], "Finds things") << sent;
  }
}

}  // namespace CORVANE_UNITY_ID
