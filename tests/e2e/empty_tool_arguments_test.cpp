// Tool calls as the services send them, through the built binary: a call of a tool without parameters (an Anthropic
// stream that opens the block with "input": {} and then sends one empty piece or none, a Chat or Responses answer
// whose arguments are "") reaches Messages and Chat clients as one call with the empty object, whole and streamed;
// arguments that are there but not JSON still fail; the streamed input of an Anthropic server tool is no call.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using corvane::test_support::named_event;
using Json = nlohmann::json;

// The Responses and Gemini test writes this name out in its raw request bodies, so a new value has
// to go in there as well.
constexpr const char* kTool = "get_time_now";

// ---- the upstream's answers -------------------------------------------------------------------------------------

// An Anthropic stream of `blocks` (each the content_block_start's block and the deltas that follow it), ended with
// `stop_reason`.
std::string anthropic_stream(const std::vector<std::pair<Json, std::vector<Json>>>& blocks,
                             const std::string& stop_reason) {
  // The opening event carries empty content and a null stop reason; the real stop reason comes in
  // message_delta, after the last block has closed.
  std::vector<std::string> events = {named_event(
      "message_start", {{"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
                                     {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                     {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}})};
  // A block's place in the list is the index on its start, its deltas and its stop, which is how a
  // reader joins pieces to their block. A block with no deltas is a start followed at once by its
  // stop.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    events.push_back(named_event("content_block_start", {{"index", i}, {"content_block", blocks[i].first}}));
    for (const Json& delta : blocks[i].second) {
      events.push_back(named_event("content_block_delta", {{"index", i}, {"delta", delta}}));
    }
    events.push_back(named_event("content_block_stop", {{"index", i}}));
  }
  events.push_back(named_event("message_delta", {{"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                                 {"usage", {{"output_tokens", 3}}}}));
  events.push_back(named_event("message_stop", Json::object()));
  return http_event_stream(events);
}

// The text is a fragment of JSON, not a value: only the joined pieces of one block have to parse.
Json input_piece(const std::string& text) { return {{"type", "input_json_delta"}, {"partial_json", text}}; }

// The no-parameter call as the service streams it: "input": {} at the start, then the given pieces.
std::string anthropic_call(const std::vector<std::string>& pieces) {
  // No pieces give a block without deltas, while one empty string gives one delta with an empty
  // text. The two look different on the wire and must end as the same call.
  std::vector<Json> deltas;
  for (const std::string& piece : pieces) deltas.push_back(input_piece(piece));
  // The empty input here only holds the place for the pieces. A reader that put the pieces after
  // its text would get "{}{..." and fail to parse any call that has arguments.
  const Json block = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", kTool}, {"input", Json::object()}};
  return anthropic_stream({{block, deltas}}, "tool_use");
}

// Text, a web search the service ran itself (its input streamed in pieces, then its result), and more text.
std::string anthropic_server_tool() {
  const Json text_block = {{"type", "text"}, {"text", ""}};
  // The result block below names this id, which ties the result to its search.
  const Json search = {{"type", "server_tool_use"}, {"id", "srvtoolu_1"}, {"name", "web_search"},
                       {"input", Json::object()}};
  const Json result = {{"type", "web_search_tool_result"}, {"tool_use_id", "srvtoolu_1"},
                       {"content", {{{"type", "web_search_result"}, {"title", "Weather"}, {"url", "https://x.test/"},
                                     {"encrypted_content", "e"}}}}};
  // The three pieces join to {"query": "weather"}, which is valid JSON, so a search wrongly taken
  // for a client's call would show up as a readable call and not as a parse error. The blocks get
  // the indexes 0 to 3, and the turn ends with end_turn since no tool result is awaited from the
  // client.
  return anthropic_stream({{text_block, {{{"type", "text_delta"}, {"text", "Let me look. "}}}},
                           {search, {input_piece(""), input_piece(R"({"query": )"), input_piece(R"("weather"})")}},
                           {result, {}},
                           {text_block, {{{"type", "text_delta"}, {"text", "Sunny."}}}}},
                          "end_turn");
}

// A Chat Completions answer with one call whose arguments are `arguments`.
std::string chat_call(const std::string& arguments, bool streamed) {
  Json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", kTool}, {"arguments", arguments}}}};
  if (!streamed) {
    const Json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
    return http_json_answer(Json{{"id", "chat_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                                 {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}},
                                 {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}}}}
                                .dump());
  }
  // The finish reason is passed as Json so that it can be null in the chunk that carries the call
  // and a string in the last one.
  const auto chunk = [](const Json& delta, const Json& finish) {
    return Json{{"id", "chat_1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
        .dump();
  };
  // Only the streamed form numbers its calls, so the index is added after the whole answer has
  // been returned without it.
  call["index"] = 0;
  // The call comes complete in the first chunk, its arguments in a single piece; the second has an
  // empty delta and just the finish reason.
  return http_event_stream({chunk({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}, nullptr),
                            chunk(Json::object(), "tool_calls"), "[DONE]"});
}

// A Responses answer with one function call whose arguments are `arguments`.
std::string responses_call(const std::string& arguments, bool streamed) {
  // On this wire the arguments are a string holding JSON text, so "" is a possible value that is
  // not JSON at all.
  const Json item = {{"id", "fc_1"}, {"type", "function_call"}, {"status", "completed"}, {"call_id", "call_1"},
                     {"name", kTool}, {"arguments", arguments}};
  const auto body = [](const std::string& status, const Json& output) {
    return Json{{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"model", "m"}, {"status", status},
                {"output", output}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}, {"total_tokens", 8}}}};
  };
  if (!streamed) return http_json_answer(body("completed", Json::array({item})).dump());
  // The copy changes the status alone, so the opening item already has the arguments. The same
  // text then stands in four events (item added, arguments done, item done, response completed),
  // and no delta event is sent.
  Json open = item;
  open["status"] = "in_progress";
  return http_event_stream({
      named_event("response.created", {{"response", body("in_progress", Json::array())}}),
      named_event("response.output_item.added", {{"output_index", 0}, {"item", open}}),
      named_event("response.function_call_arguments.done",
                  {{"output_index", 0}, {"item_id", "fc_1"}, {"arguments", arguments}}),
      named_event("response.output_item.done", {{"output_index", 0}, {"item", item}}),
      named_event("response.completed", {{"response", body("completed", Json::array({item}))}}),
  });
}

// ---- what the client got ----------------------------------------------------------------------------------------

struct Call {
  std::string name;
  Json arguments;  // parsed; discarded when they do not read
};

// Both readers fill this one shape, so the same expectations serve Messages and Chat clients. The
// readers leave the body empty; ask fills it in.
struct ClientAnswer {
  // Stays 0 when no reply came, so a check for 200 or 502 fails on such an answer.
  int status = 0;
  std::vector<Call> calls;
  std::string text;
  bool error = false;  // an error event or member anywhere in the answer
  std::string body;
};

// A Messages answer, whole or streamed: a call's input is its start block's, replaced by its pieces when any came,
// as the client library reads it.
ClientAnswer read_messages(int status, const std::string& body, bool streamed) {
  ClientAnswer out;
  out.status = status;
  if (!streamed) {
    const Json answer = Json::parse(body, nullptr, false);
    // An error can show as an error member or as the type of the answer itself; either one counts.
    out.error = answer.contains("error") || answer.value("type", "") == "error";
    for (const Json& block : answer.value("content", Json::array())) {
      // The input is a JSON value in this wire, so it is taken as it is, without the parsing that
      // Chat arguments need.
      if (block.value("type", "") == "tool_use") out.calls.push_back({block.value("name", ""), block["input"]});
      if (block.value("type", "") == "text") out.text += block.value("text", "");
    }
    return out;
  }
  // Both maps are keyed by block index, so pieces find their block and the calls come out in block
  // order.
  std::map<std::size_t, std::string> pieces;
  std::map<std::size_t, Call> started;
  for (const Json& event : event_data_of(body)) {
    const std::string type = event.value("type", "");
    out.error = out.error || type == "error" || event.contains("error");
    // Events without an index fall to 0, which does no harm: the index is used just for block
    // starts and deltas.
    const std::size_t index = event.value("index", std::size_t{0});
    // A server_tool_use block does not match and is not recorded. Its pieces still gather below,
    // but under an index that has no started call, so they come to nothing.
    if (type == "content_block_start" && event["content_block"].value("type", "") == "tool_use") {
      started[index] = {event["content_block"].value("name", ""), event["content_block"].value("input", Json())};
    }
    // This also keeps out message_delta, whose delta holds a stop reason and no piece.
    if (type != "content_block_delta") continue;
    const Json& delta = event["delta"];
    if (delta.value("type", "") == "input_json_delta") pieces[index] += delta.value("partial_json", "");
    if (delta.value("type", "") == "text_delta") out.text += delta.value("text", "");
  }
  for (auto& [index, call] : started) {
    // A call without deltas gets an empty string from the lookup and keeps its start block's
    // input, as does one whose pieces are all empty. Pieces that join to "{" replace the input
    // with a discarded value, which expect_refused looks for.
    if (!pieces[index].empty()) call.arguments = Json::parse(pieces[index], nullptr, false);
    out.calls.push_back(call);
  }
  return out;
}

// A Chat Completions answer, whole or streamed: each call's arguments joined from its pieces, then parsed.
ClientAnswer read_chat(int status, const std::string& body, bool streamed) {
  ClientAnswer out;
  out.status = status;
  std::vector<Json> chunks;
  if (streamed) {
    chunks = event_data_of(body);
  } else {
    // A whole answer is handled as a single chunk, so one loop reads both forms; they differ in
    // the member that holds the message.
    chunks.push_back(Json::parse(body, nullptr, false));
  }
  std::map<std::size_t, std::pair<std::string, std::string>> calls;  // name, arguments
  for (const Json& chunk : chunks) {
    // A whole body that is not JSON is skipped here too, and the answer then has no calls, no text
    // and no error flag.
    if (chunk.is_discarded()) continue;  // [DONE]
    out.error = out.error || chunk.contains("error");
    for (const Json& choice : chunk.value("choices", Json::array())) {
      const Json part = choice.value(streamed ? "delta" : "message", Json::object());
      // The content is null beside a call, and reading null as a string would throw.
      if (part.contains("content") && part["content"].is_string()) out.text += part["content"].get<std::string>();
      for (const Json& call : part.value("tool_calls", Json::array())) {
        // Calls of a whole answer have no index, so each takes the map's size at that point: 0 for
        // the first, 1 for the second. In a stream, pieces with the same index go to the same
        // call.
        auto& [name, arguments] = calls[call.value("index", calls.size())];
        const Json function = call.value("function", Json::object());
        // The name is joined like the arguments, so a name repeated in a later piece would come
        // out doubled and fail the check on it.
        name += function.value("name", "");
        arguments += function.value("arguments", "");
      }
    }
  }
  // An empty text does not parse and gives a discarded value. A Chat client therefore has to be
  // sent the two characters "{}"; arguments passed on as "" would fail expect_one_empty_call.
  for (const auto& [index, call] : calls) out.calls.push_back({call.first, Json::parse(call.second, nullptr, false)});
  return out;
}

class EmptyToolArgumentsBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    // The three services share one mock upstream and are told apart by their base paths. Retries
    // are set to 0 because the failing cases script one answer for one request.
    start({"ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1"),
           "VLLM_BASE_URL=" + upstream_url("/vllm/v1"), "OPENAI_API_KEY=o-test",
           "CORVANE_OPENAI_BASE_URL=" + upstream_url("/openai/v1"), "CORVANE_MAX_RETRIES=0"});
  }

  // One turn of a Messages or Chat client asking `model` with the tool declared.
  ClientAnswer ask(const std::string& client, const std::string& model, bool streamed) {
    // An object schema without properties declares a tool that takes no parameters; the Messages
    // and Chat wires differ only in where it goes.
    const Json schema = {{"type", "object"}, {"properties", Json::object()}};
    const Json messages = {{{"role", "user"}, {"content", "What time is it?"}}};
    Json request = {{"model", model}, {"messages", messages}, {"stream", streamed}};
    if (client == "messages") {
      // The Messages wire requires a token limit; the Chat wire does not.
      request["max_tokens"] = 256;
      request["tools"] = {{{"name", kTool}, {"description", "The time"}, {"input_schema", schema}}};
    } else {
      request["tools"] = {{{"type", "function"},
                           {"function", {{"name", kTool}, {"description", "The time"}, {"parameters", schema}}}}};
    }
    const auto reply = post(client == "messages" ? "/v1/messages" : "/v1/chat/completions", request.dump());
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    ClientAnswer answer = client == "messages" ? read_messages(reply->status, reply->body, streamed)
                                               : read_chat(reply->status, reply->body, streamed);
    // Kept for the failure messages, and for expect_refused, which searches it for the error's
    // wording.
    answer.body = reply->body;
    return answer;
  }
};

void expect_one_empty_call(const ClientAnswer& answer) {
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(answer.error) << answer.body;
  // The assertion guards the two accesses below. It leaves only this function, so a loop in the
  // calling test goes on to its next case.
  ASSERT_EQ(answer.calls.size(), 1u);
  EXPECT_EQ(answer.calls[0].name, kTool);
  // The comparison is with an object: null and a discarded value both fail it.
  EXPECT_EQ(answer.calls[0].arguments, Json::object());
}

TEST_F(EmptyToolArgumentsBinary, AnAnthropicCallWithoutArgumentsStreamsAsTheEmptyObject) {
  // In all three shapes the joined input is the empty text, so the result must not depend on how
  // many pieces came.
  const std::vector<std::pair<std::string, std::vector<std::string>>> shapes = {
      {"one empty piece", {""}}, {"no piece", {}}, {"empty pieces", {"", ""}}};
  for (const auto& [shape, pieces] : shapes) {
    for (const std::string client : {"messages", "chat"}) {
      SCOPED_TRACE(shape + " to a " + client + " client");
      script({anthropic_call(pieces)});
      expect_one_empty_call(ask(client, "anthropic/claude-x", true));
    }
  }
}

// The Responses and Gemini clients read the same call: "{}" in the completed response, `args: {}` in the part.
TEST_F(EmptyToolArgumentsBinary, TheResponsesAndGeminiClientsGetTheEmptyObjectToo) {
  const std::string turn = R"("tools":[{"type":"function","name":"get_time_now","parameters":{"type":"object"}}])";
  script({anthropic_call({""})});
  const auto responses =
      post("/v1/responses", R"({"model":"anthropic/claude-x","stream":true,"input":"What time is it?",)" + turn + "}");
  ASSERT_TRUE(responses);
  EXPECT_EQ(responses->status, 200);
  Json completed;
  for (const Json& event : event_data_of(responses->body)) {
    EXPECT_NE(event.value("type", ""), "response.failed") << event;
    if (event.value("type", "") == "response.completed") completed = event["response"];
  }
  // Without a response.completed event the value is still null, and the test stops here before
  // reading members from it.
  ASSERT_TRUE(completed.is_object()) << responses->body;
  const Json output = completed.value("output", Json::array());
  ASSERT_EQ(output.size(), 1u) << output;
  // Responses arguments are text, so this compares the exact string; "{ }" would not pass.
  EXPECT_EQ(output[0].value("arguments", ""), "{}") << output;

  script({anthropic_call({""})});
  // The alt=sse parameter asks for server-sent events, the form event_data_of reads.
  const auto gemini = post("/v1beta/models/anthropic/claude-x:streamGenerateContent?alt=sse",
                           R"({"contents":[{"role":"user","parts":[{"text":"What time is it?"}]}],"tools":)"
                           R"([{"functionDeclarations":[{"name":"get_time_now"}]}]})");
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->status, 200);
  std::vector<Json> calls;
  for (const Json& chunk : event_data_of(gemini->body)) {
    EXPECT_FALSE(chunk.contains("error")) << chunk;
    // A chunk without parts, such as one with usage alone, counts as an empty list.
    for (const Json& part : chunk.value("/candidates/0/content/parts"_json_pointer, Json::array())) {
      if (part.contains("functionCall")) calls.push_back(part["functionCall"]);
    }
  }
  ASSERT_EQ(calls.size(), 1u) << gemini->body;
  EXPECT_EQ(calls[0].value("name", ""), kTool);
  // Gemini arguments are an object. A missing args member reads as null, which is not equal to the
  // empty object, so leaving it out fails.
  EXPECT_EQ(calls[0].value("args", Json()), Json::object());
}

TEST_F(EmptyToolArgumentsBinary, EmptyArgumentsOnTheChatAndResponsesWiresAreTheEmptyObject) {
  struct Upstream {
    std::string model;
    bool chat_wire;
  };
  // Two upstreams, two clients and two forms make eight cases; the mock answers whole or streamed
  // to match what the client asks for.
  for (const Upstream& upstream : {Upstream{"vllm/m", true}, Upstream{"openai/gpt-6-sol", false}}) {
    for (const std::string client : {"chat", "messages"}) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(upstream.model + " to a " + client + " client" + (streamed ? ", streamed" : ", whole"));
        script({upstream.chat_wire ? chat_call("", streamed) : responses_call("", streamed)});
        expect_one_empty_call(ask(client, upstream.model, streamed));
      }
    }
  }
}

// Whole answers fail with a 502, streams with an error event, as before.
void expect_refused(const ClientAnswer& answer, bool streamed) {
  // A stream's status line goes out before its events, so for a stream the error event is what
  // tells of the failure.
  if (!streamed) {
    EXPECT_EQ(answer.status, 502);
  }
  EXPECT_TRUE(answer.error) << answer.body;
  EXPECT_NE(answer.body.find("arguments are not complete JSON"), std::string::npos) << answer.body;
  // The client may have been given part of the call before the error, but what it got must not
  // parse. A call that reads as {} here would mean broken arguments had been passed off as empty
  // ones.
  for (const Call& call : answer.calls) EXPECT_TRUE(call.arguments.is_discarded()) << call.arguments;
}

TEST_F(EmptyToolArgumentsBinary, ArgumentsThatAreNotJsonStillFail) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    // A lone open brace is neither empty nor complete, so it tells the repair of empty arguments
    // apart from one that would accept any text that fails to parse.
    script({chat_call("{", streamed)});
    expect_refused(ask("chat", "vllm/m", streamed), streamed);
    script({responses_call("{", streamed)});
    expect_refused(ask("messages", "openai/gpt-6-sol", streamed), streamed);
  }
  // Only the stream is tried for Anthropic: in a whole answer the input is part of the body's own
  // JSON and cannot be broken by itself.
  script({anthropic_call({"{"})});
  expect_refused(ask("messages", "anthropic/claude-x", true), true);
}

TEST_F(EmptyToolArgumentsBinary, AServerToolsStreamedInputIsNoCall) {
  for (const std::string client : {"messages", "chat"}) {
    SCOPED_TRACE(client);
    script({anthropic_server_tool()});
    const ClientAnswer answer = ask(client, "anthropic/claude-x", true);
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.error) << answer.body;
    EXPECT_TRUE(answer.calls.empty());
    // The texts of the blocks before and after the search are joined, which shows that the stream
    // goes on past the search and its result.
    EXPECT_EQ(answer.text, "Let me look. Sunny.");
  }
}

}  // namespace CORVANE_UNITY_ID
