// Tool results of several parts, through the built binary in front of one mock that plays every provider wire: a
// Messages or Chat client's two-part text result reaches Responses, xAI and Gemini upstreams with both texts; an
// image in a result reaches a Responses upstream as input_image and a Chat upstream as an image_url part of the tool
// message; a Gemini client's functionResponse.parts image goes with the response to Gemini, as an image block to
// Anthropic and Responses; its file goes to Gemini alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

// Checks how a tool result is translated between API formats. A request builder writes the
// client's turn, relay() queues the mock's answer and posts that turn, and sent_result() digs the
// tool result out of the body the mock received, for comparison with the expected JSON. Refusals
// go the other way: the client must get a 400 and the mock's request count must not move. The two
// marker texts differ, so a lost, repeated or swapped part shows up in a comparison.
constexpr const char* kPartOne = "PART-ONE: 21 degrees";
constexpr const char* kPartTwo = "PART-TWO: light wind";
// Compared as a string in the expected bodies, so the gateway has to pass the base64 text on
// character for character.
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUg==";
const Json kSchema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");

// ---- the upstream's answer to the turn, on each wire ------------------------------------------------------------

std::string text_answer(const std::string& wire) {
  // Gives a whole, non-streamed answer in the shape of the given wire. The assistant text is
  // "Done." on all four wires, because relay() looks for that word in the client's reply whichever
  // upstream was used.
  if (wire == "responses") {
    return http_json_answer(R"({"id":"resp_1","object":"response","created_at":1,"model":"m","status":"completed",)"
                            R"("output":[{"id":"msg_1","type":"message","role":"assistant","status":"completed",)"
                            R"("content":[{"type":"output_text","text":"Done.","annotations":[]}]}],)"
                            R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})");
  }
  if (wire == "gemini") {
    return http_json_answer(R"({"candidates":[{"index":0,"content":{"role":"model","parts":[{"text":"Done."}]},)"
                            R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,)"
                            R"("candidatesTokenCount":2,"totalTokenCount":7}})");
  }
  if (wire == "anthropic") {
    return http_json_answer(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
                            R"("content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn",)"
                            R"("usage":{"input_tokens":5,"output_tokens":2}})");
  }
  // Reached for "chat" and for a wire name not matched above, so a misspelt wire gets a Chat
  // answer here instead of an error.
  return http_json_answer(R"({"id":"chat_1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                          R"("message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}],)"
                          R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
}

// One routing target. The model name goes into the request body or, for a Gemini client, into the
// URL; the wire picks both the scripted answer and the place where sent_result() looks.
struct Upstream {
  std::string model;
  std::string wire;  // responses, gemini, anthropic or chat
};

const Upstream kResponses{"openai/gpt-6-sol", "responses"};
// Shares the "responses" wire with kResponses, so its tool result is read from the same place, yet
// the tests expect different content: one joined string here, a list of parts there.
const Upstream kXai{"xai/grok-4.7", "responses"};
const Upstream kGemini{"gemini/gemini-2.5-flash", "gemini"};
const Upstream kAnthropic{"anthropic/claude-x", "anthropic"};
const Upstream kChat{"vllm/m", "chat"};

// ---- the clients' turns: a question, the model's call, the call's result ----------------------------------------

Json messages_request(const std::string& model, const Json& result_content) {
  // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
  // object and other lists become arrays, so the extra brace level around a block makes a
  // one-element array. Dropping a level changes the JSON without a compile error. The tool_use id
  // and the tool_use_id must stay equal, since they tie the result to its call.
  return {{"model", model},
          {"max_tokens", 256},
          {"tools", {{{"name", "get_weather"}, {"description", "Weather"}, {"input_schema", kSchema}}}},
          {"messages",
           {{{"role", "user"}, {"content", "Weather in Paris?"}},
            {{"role", "assistant"},
             {"content",
              {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}}},
            {{"role", "user"},
             {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", result_content}}}}}}}};
}

// The content is inserted as given: a list of parts, or JSON null for the empty-result test. The
// tool_call_id has to match the id of the call in the assistant turn.
Json chat_request(const std::string& model, const Json& result_content) {
  // On this wire the arguments are a string holding JSON, not a nested object as in the Messages
  // and Gemini requests.
  const Json call = {{"id", "call_1"}, {"type", "function"},
                     {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}}};
  return {{"model", model},
          {"tools", {{{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", kSchema}}}}}},
          {"messages",
           {{{"role", "user"}, {"content", "Weather in Paris?"}},
            {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
            {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", result_content}}}}};
}

// Compared in two forms: as this object when the upstream is Gemini, and as its dump,
// {"temperature":21}, where the result has to become text.
const Json kGeminiResponse = {{"temperature", 21}};

// The media part sits in the functionResponse's own parts list, beside the response object. The
// default is an inline image; the file test passes a fileData part instead. Call and response are
// paired by the function name, as this request carries no ids.
Json gemini_request(const Json& image = {{"inlineData", {{"mimeType", "image/png"}, {"data", kPng}}}}) {
  return {{"tools", {{{"functionDeclarations", {{{"name", "get_weather"}, {"parametersJsonSchema", kSchema}}}}}}},
          {"contents",
           {{{"role", "user"}, {"parts", {{{"text", "Weather in Paris?"}}}}},
            {{"role", "model"},
             {"parts", {{{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Paris"}}}}}}}}},
            {{"role", "user"},
             {"parts", {{{"functionResponse", {{"name", "get_weather"}, {"response", kGeminiResponse},
                                                {"parts", {image}}}}}}}}}}};
}

// The Messages and Chat formats write a text part the same way, so this one list serves both
// clients.
const Json kTwoTexts = {{{"type", "text"}, {"text", kPartOne}}, {{"type", "text"}, {"text", kPartTwo}}};

// ---- the tool result as the upstream got it ---------------------------------------------------------------------

// Responses and xAI: the function_call_output's output. Gemini: the functionResponse. Anthropic: the tool_result.
Json sent_result(const Upstream& upstream, const Json& body) {
  // Returns the first tool result found, which is enough because the requests here hold one each.
  // What comes back differs by wire: the bare output or content for Responses and Chat, the whole
  // enclosing object for Gemini and Anthropic, so callers pick out "response" or "content"
  // themselves for those two. The body must be a JSON object, as nlohmann's value() throws on
  // other types.
  if (upstream.wire == "responses") {
    for (const Json& item : body.value("input", Json::array())) {
      if (item.value("type", "") == "function_call_output") return item.value("output", Json());
    }
  } else if (upstream.wire == "gemini") {
    for (const Json& content : body.value("contents", Json::array())) {
      for (const Json& part : content.value("parts", Json::array())) {
        if (part.contains("functionResponse")) return part["functionResponse"];
      }
    }
  } else if (upstream.wire == "chat") {
    for (const Json& message : body.value("messages", Json::array())) {
      if (message.value("role", "") == "tool") return message.value("content", Json());
    }
  } else if (upstream.wire == "anthropic") {
    for (const Json& message : body.value("messages", Json::array())) {
      const Json content = message.value("content", Json());
      // Message content can be a plain string, like the question in messages_request(). Iterating
      // a JSON string yields the string itself, and calling value() on that would throw.
      if (!content.is_array()) continue;
      for (const Json& block : content) {
        if (block.value("type", "") == "tool_result") return block;
      }
    }
  }
  // Null stands for "no result found". It equals none of the expected values in these tests, which
  // are strings, objects or arrays, so a missing result cannot pass a comparison.
  return Json();
}

class ToolResultPartsBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    // Points the providers at one mock, told apart by path prefix. Retries are set to 0 because
    // the tests compare exact upstream request counts.
    start({"OPENAI_API_KEY=o-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/openai/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai/v1"), "GEMINI_API_KEY=g-test",
           "CORVANE_GEMINI_BASE_URL=" + upstream_url("/gemini/v1beta"), "ANTHROPIC_API_KEY=a-test",
           "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1"), "VLLM_BASE_URL=" + upstream_url("/vllm/v1"),
           "CORVANE_MAX_RETRIES=0"});
  }

  // Sends the client's turn, which must succeed, and gives the tool result as the upstream got it.
  Json relay(const std::string& client, const Upstream& upstream, const Json& request) {
    // The answer must be queued before the post, since the gateway calls the mock while the client
    // is still waiting for its reply.
    script({text_answer(upstream.wire)});
    // The mock's list keeps growing while a test loops over its cases, so only the difference from
    // this count belongs to the current call. The "this->" is needed because the parameter hides
    // the fixture's member of the same name.
    const std::size_t before = this->upstream.requests().size();
    // A Gemini client names the model in the URL; the other two carry it in the body. A client
    // name other than "messages" or "chat" falls through to the Gemini path.
    const std::string path = client == "messages" ? "/v1/messages"
                             : client == "chat"   ? "/v1/chat/completions"
                                                  : "/v1beta/models/" + upstream.model + ":generateContent";
    const auto reply = post(path, request.dump());
    if (!reply || reply->status != 200) {
      // GoogleTest's ASSERT macros return without a value and so cannot be used in a function that
      // returns Json. The failure is recorded by hand and a null is returned.
      ADD_FAILURE() << (reply ? reply->body : "no reply");
      return Json();
    }
    // Shows that the upstream's answer also made it back through the translation into the client's
    // format.
    EXPECT_NE(reply->body.find("Done."), std::string::npos) << reply->body;
    const auto requests = this->upstream.requests();
    // Exactly one new request is required before back() is read; otherwise back() could be an
    // earlier case's request, and its result would be compared by mistake.
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "the upstream got " << requests.size() - before << " requests";
      return Json();
    }
    return sent_result(upstream, Json::parse(requests.back().body, nullptr, false));
  }

  // The error message of `request`, which must be refused with a 400 before anything goes upstream.
  std::string refused(const std::string& path, const Json& request) {
    // Here the name means the fixture's mock, as no parameter hides it. No answer is scripted,
    // since a refused request must not reach the mock.
    const std::size_t before = upstream.requests().size();
    const auto reply = post(path, request.dump());
    if (!reply) return "no reply";
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_EQ(upstream.requests().size(), before) << "the upstream was called";
    // Falls back to the raw body when there is no /error/message, so the caller's comparison fails
    // and prints what was really returned.
    return Json::parse(reply->body, nullptr, false).value("/error/message"_json_pointer, reply->body);
  }
};

TEST_F(ToolResultPartsBinary, BothTextsOfATwoPartResultReachTheUpstream) {
  // The form for targets that take one string: "PART-ONE: 21 degrees", a newline, then "PART-TWO:
  // light wind".
  const std::string joined = std::string(kPartOne) + "\n" + kPartTwo;
  const Json input_texts = {{{"type", "input_text"}, {"text", kPartOne}}, {{"type", "input_text"}, {"text", kPartTwo}}};
  struct Case {
    Upstream upstream;
    Json expected;  // the output (Responses, xAI) or the response (Gemini) the upstream gets
  };
  // The same two parts have three expected shapes: a list of input_text parts, the joined string,
  // and that string wrapped under "result", because a Gemini response is an object.
  const std::vector<Case> cases = {
      {kResponses, input_texts},
      {kXai, joined},
      {kGemini, {{"result", joined}}},
  };
  for (const Case& c : cases) {
    for (const std::string client : {"messages", "chat"}) {
      SCOPED_TRACE(client + " to " + c.upstream.model);
      const Json request = client == "messages" ? messages_request(c.upstream.model, kTwoTexts)
                                                : chat_request(c.upstream.model, kTwoTexts);
      const Json sent = relay(client, c.upstream, request);
      // For Gemini, sent_result() gives the whole functionResponse, so its response is taken out
      // first; on the Responses wire it is already the bare output.
      EXPECT_EQ(c.upstream.wire == "gemini" ? sent.value("response", Json()) : sent, c.expected) << sent;
    }
  }
}

TEST_F(ToolResultPartsBinary, AResultsImageReachesAResponsesUpstreamAsAnInputImage) {
  // The Messages format keeps the media type and the data in separate fields. The expected
  // input_image joins them into one data URL: "image/png" and kPng become "data:image/png;base64,"
  // followed by kPng. The text part must stay first.
  const Json image = {{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}};
  const Json content = {{{"type", "text"}, {"text", kPartOne}}, image};
  const Json sent = relay("messages", kResponses, messages_request(kResponses.model, content));
  const Json expected = {{{"type", "input_text"}, {"text", kPartOne}},
                         {{"type", "input_image"}, {"image_url", std::string("data:image/png;base64,") + kPng}}};
  EXPECT_EQ(sent, expected);
}

TEST_F(ToolResultPartsBinary, AGeminiClientsResponseImageGoesWithTheResult) {
  // Only Gemini takes the response as an object. The other upstreams below get it as a text part
  // holding this dump, placed before the image.
  const std::string response_text = kGeminiResponse.dump();
  const Json anthropic_image = {{"type", "image"},
                                {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}};
  {
    SCOPED_TRACE("to Gemini");
    const Json sent = relay("gemini", kGemini, gemini_request());
    EXPECT_EQ(sent.value("response", Json()), kGeminiResponse) << sent;
    const Json parts = sent.value("parts", Json::array());
    // Must be an ASSERT: indexing parts[0] of an empty constant array is undefined behaviour.
    ASSERT_EQ(parts.size(), 1u) << sent;
    // Accepts both spellings, inlineData with mimeType and inline_data with mime_type, so the test
    // depends on the content sent and not on the naming style.
    const Json inline_data =
        parts[0].contains("inlineData") ? parts[0]["inlineData"] : parts[0].value("inline_data", Json());
    EXPECT_EQ(inline_data.value("data", ""), kPng) << sent;
    EXPECT_EQ(inline_data.value(inline_data.contains("mimeType") ? "mimeType" : "mime_type", ""), "image/png") << sent;
  }
  {
    SCOPED_TRACE("to Anthropic");
    const Json sent = relay("gemini", kAnthropic, gemini_request());
    const Json expected = {{{"type", "text"}, {"text", response_text}}, anthropic_image};
    EXPECT_EQ(sent.value("content", Json()), expected) << sent;
  }
  {
    SCOPED_TRACE("to Responses");
    const Json sent = relay("gemini", kResponses, gemini_request());
    const Json expected = {{{"type", "input_text"}, {"text", response_text}},
                           {{"type", "input_image"}, {"image_url", std::string("data:image/png;base64,") + kPng}}};
    EXPECT_EQ(sent, expected);
  }
}

// Where a tool result takes text only, an image in it is refused before anything goes upstream, never dropped.
TEST_F(ToolResultPartsBinary, AnImageIsRefusedWhereToolResultsAreTextOnly) {
  // xAI is on the Responses wire, yet unlike kResponses it must refuse the image. The two cases
  // reach it from different client formats, so the rule has to hold whichever format the image
  // came in.
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", std::string("data:image/png;base64,") + kPng}}}};
  const Json image_result = {{{"type", "text"}, {"text", kPartOne}}, image};
  struct Case {
    std::string label;
    std::string path;
    Json request;
  };
  const std::vector<Case> cases = {
      {"a Gemini client to xAI", "/v1beta/models/" + kXai.model + ":generateContent", gemini_request()},
      {"a Chat client to xAI", "/v1/chat/completions", chat_request(kXai.model, image_result)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = refused(c.path, c.request);
    // Searches for the phrase instead of the full message, leaving the text around it open. The
    // full wording for refused file parts is checked in ARefusedResultPartIsNamedByTheClientsType.
    EXPECT_NE(message.find("tool result content other than text is unsupported by this provider"), std::string::npos)
        << message;
  }
}

// The chat wire's tool message has a place for an image: an engine with a vision model takes it there.
TEST_F(ToolResultPartsBinary, AnImageResultReachesAChatUpstreamInTheToolMessage) {
  const std::string url = std::string("data:image/png;base64,") + kPng;
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", url}}}};
  // Serves as input and expectation at once: a Chat client's parts must arrive unchanged, while
  // the Messages client's base64 image below has to be turned into this same image_url part.
  const Json expected = {{{"type", "text"}, {"text", kPartOne}}, image};
  EXPECT_EQ(relay("chat", kChat, chat_request(kChat.model, Json::array({expected[0], image}))), expected);
  const Json anthropic_image = {{"type", "image"},
                                {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", kPng}}}};
  EXPECT_EQ(relay("messages", kChat, messages_request(kChat.model, Json::array({expected[0], anthropic_image}))),
            expected);
  const Json from_gemini = relay("gemini", kChat, gemini_request());
  // Both checks stop the test before from_gemini[1] is read. Only the number of parts and the
  // image are pinned for this client; the first part's content is not compared.
  ASSERT_TRUE(from_gemini.is_array()) << from_gemini;
  ASSERT_EQ(from_gemini.size(), 2u) << from_gemini;
  EXPECT_EQ(from_gemini[1], image);
}

// A file the Gemini client names in its function response is a file on its own wire; elsewhere it is refused.
TEST_F(ToolResultPartsBinary, AGeminiClientsResponseFileGoesToGeminiOnly) {
  const Json file = {{"fileData", {{"fileUri", "gs://b/chart.png"}, {"mimeType", "image/png"}}}};
  const Json sent = relay("gemini", kGemini, gemini_request(file));
  // Compares the entire parts list, so the file must arrive unaltered and with nothing added
  // beside it.
  EXPECT_EQ(sent.value("parts", Json()), Json::array({file})) << sent;
  EXPECT_EQ(sent.value("response", Json()), kGeminiResponse) << sent;
  // Covers the remaining upstreams, including kResponses and kChat, which do accept an inline
  // image from the same client. A file reference is refused there, with a 400 and no upstream
  // request.
  for (const Upstream& other : {kAnthropic, kResponses, kChat, kXai}) {
    SCOPED_TRACE(other.model);
    const std::size_t before = upstream.requests().size();
    const auto reply = post("/v1beta/models/" + other.model + ":generateContent", gemini_request(file).dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_EQ(upstream.requests().size(), before);
  }
}

// A Chat client's tool turn of null content is an empty result on every wire, as Anthropic and Gemini read it.
TEST_F(ToolResultPartsBinary, AToolTurnOfNullContentIsAnEmptyResultOnEveryWire) {
  struct Case {
    Upstream upstream;
    Json expected;  // the output (Responses, xAI), the response (Gemini), the result's content (Anthropic, Chat)
  };
  // Gemini's response is an object, so the empty text is wrapped as {"result":""}; the others get
  // the empty string itself. A null passed straight through would fail, as JSON null does not
  // equal "".
  const std::vector<Case> cases = {
      {kResponses, ""}, {kXai, ""}, {kGemini, {{"result", ""}}}, {kAnthropic, ""}, {kChat, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream.model);
    // The nullptr converts to JSON null, so the tool message has a content member whose value is
    // null, not a missing one.
    const Json sent = relay("chat", c.upstream, chat_request(c.upstream.model, nullptr));
    if (c.upstream.wire == "gemini") {
      EXPECT_EQ(sent.value("response", Json()), c.expected) << sent;
    } else if (c.upstream.wire == "anthropic") {
      EXPECT_EQ(sent.value("content", Json()), c.expected) << sent;
    } else {
      EXPECT_EQ(sent, c.expected);
    }
  }
}

// A part a tool result cannot hold on the target is refused by the type the client wrote.
TEST_F(ToolResultPartsBinary, ARefusedResultPartIsNamedByTheClientsType) {
  const Json file = {{"type", "file"}, {"file", {{"file_id", "file-1"}}}};
  // The output mixes an acceptable input_text with an input_file, so the refusal has to come from
  // the second part alone.
  const Json responses_output = {
      {"model", kResponses.model},
      {"input", Json::parse(R"([{"type":"message","role":"user","content":"Weather in Paris?"},
          {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{}"},
          {"type":"function_call_output","call_id":"call_1","output":[{"type":"input_text","text":"21"},
            {"type":"input_file","file_id":"file-1"}]}])")},
      {"tools", {{{"type", "function"}, {"name", "get_weather"}, {"parameters", kSchema}}}}};
  struct Case {
    std::string label;
    std::string path;
    Json request;
    std::string message;
  };
  // The quoted type at the end must be the one the client wrote: "file" from a Chat client,
  // "input_file" from a Responses client. The wording also follows the target: the Chat-wire
  // engine takes text and images, xAI text only.
  const std::vector<Case> cases = {
      {"a Chat client's file to a Chat-wire engine", "/v1/chat/completions",
       chat_request(kChat.model, Json::array({{{"type", "text"}, {"text", kPartOne}}, file})),
       R"(invalid tool history: tool result content other than text and images is unsupported by this provider: )"
       R"("file")"},
      {"a Chat client's file to xAI", "/v1/chat/completions",
       chat_request(kXai.model, Json::array({file})),
       R"(invalid tool history: tool result content other than text is unsupported by this provider: "file")"},
      {"a Responses client's input_file", "/v1/responses", responses_output,
       R"(unsupported tool output part: "input_file")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares the full message, so a change to the gateway's wording has to be made here too.
    EXPECT_EQ(refused(c.path, c.request), c.message);
  }
}

// The gateway's own file member on a Responses client's output part goes nowhere, the Responses wire included.
TEST_F(ToolResultPartsBinary, AResponsesClientsOutputGoesBackWithoutTheGatewaysMember) {
  const Json mark = {{"fileUri", "gs://b/x.png"}, {"mimeType", "image/png"}};
  Json input = Json::parse(R"([{"type":"message","role":"user","content":"Weather in Paris?"},
      {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{}"},
      {"type":"function_call_output","call_id":"call_1","output":[{"type":"input_text","text":"21"},
        {"type":"input_audio","audio_url":"https://x.test/a.wav"}]}])");
  // Index 2 is the function_call_output, after the user message and the call. Both of its parts
  // get the member, so removing it from only one of them would fail.
  for (Json& part : input[2]["output"]) part["_corvane_file"] = mark;
  // Scripts and posts by hand because relay() has no path for a Responses client and would send it
  // to the Gemini URL.
  script({text_answer("responses")});
  const auto reply = post("/v1/responses", Json{{"model", kResponses.model}, {"input", input}}.dump());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  const Json body = Json::parse(upstream.requests().back().body, nullptr, false);
  // Both parts must survive with their other members intact: only the added member goes, not the
  // part that carried it.
  EXPECT_EQ(sent_result(kResponses, body),
            Json::parse(R"([{"type":"input_text","text":"21"},{"type":"input_audio","audio_url":"https://x.test/a.wav"}])"))
      << body;
  // Searches the whole serialized body for the prefix, so a leftover outside the tool output would
  // be caught as well.
  EXPECT_EQ(body.dump().find("_corvane"), std::string::npos) << body;
}

}  // namespace CORVANE_UNITY_ID
