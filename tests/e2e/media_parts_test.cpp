// Media a wire cannot carry, through the built binary in front of mock upstreams: refused with a 400 in the client's
// error shape naming the part and the target, never dropped with a 200; what the wires carried before still reaches
// them as it did; a Gemini client's file parts reach a Gemini upstream as files; a malformed media type is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

constexpr const char* kGemini = "gemini/gemini-2.5-flash";
constexpr const char* kOpenAi = "openai/gpt-6-sol";
constexpr const char* kXai = "xai/grok-4.7";
constexpr const char* kAnthropic = "anthropic/claude-sonnet-5-5";
constexpr const char* kEngine = "vllm/m";

// The dialect of the model's wire.
corvane::test_support::AnswerWire wire_of(const std::string& model) {
  using corvane::test_support::AnswerWire;
  if (model == kGemini) return AnswerWire::gemini;
  if (model == kAnthropic) return AnswerWire::anthropic;
  if (model == kEngine) return AnswerWire::chat;
  return AnswerWire::responses;
}

// A whole answer "ok" in the dialect of the model's wire.
std::string answer_for(const std::string& model) { return corvane::test_support::text_answer(wire_of(model), "ok"); }

// The same answer streamed, in the events of the model's wire.
std::string streamed_answer_for(const std::string& model) {
  return corvane::test_support::streamed_text_answer(wire_of(model), "ok");
}

// A request from a client format for `model` whose one user turn (or system turn) holds `content`.
struct Sent {
  std::string path;
  Json body;
};

Sent chat(const std::string& model, const Json& content, const std::string& role = "user") {
  Json messages = Json::array({{{"role", role}, {"content", content}}});
  if (role != "user") messages.push_back({{"role", "user"}, {"content", "hi"}});
  return {"/v1/chat/completions", {{"model", model}, {"messages", messages}}};
}

Sent messages(const std::string& model, const Json& content) {
  return {"/v1/messages",
          {{"model", model}, {"max_tokens", 50}, {"messages", {{{"role", "user"}, {"content", content}}}}}};
}

Sent responses(const std::string& model, const Json& input) {
  return {"/v1/responses", {{"model", model}, {"input", input}}};
}

Sent gemini(const std::string& model, const Json& parts) {
  return {"/v1beta/models/" + model + ":generateContent", {{"contents", {{{"role", "user"}, {"parts", parts}}}}}};
}

class MediaPartsBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai"), "VLLM_BASE_URL=" + upstream_url("/vllm"),
           "ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic"),
           "GEMINI_API_KEY=g-test", "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta"), "CORVANE_MAX_RETRIES=0"});
  }

  // The refusal's message in the client's own error shape; fails when the request got anything but a 400 or reached
  // the upstream.
  std::string refused(const Sent& sent) {
    const std::size_t before = upstream.requests().size();
    const auto reply = post(sent.path, sent.body.dump());
    if (!reply) return "no reply";
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_EQ(upstream.requests().size(), before) << "the upstream was called";
    const Json body = Json::parse(reply->body, nullptr, false);
    if (sent.path == "/v1/messages") {
      EXPECT_EQ(body.value("type", ""), "error") << reply->body;
    } else if (sent.path.starts_with("/v1beta/")) {
      EXPECT_EQ(body.value("/error/code"_json_pointer, 0), 400) << reply->body;
    }
    return body.value("/error/message"_json_pointer, reply->body);
  }

  // The body the upstream got for a request answered 200.
  Json delivered(const std::string& model, const Sent& sent) {
    return upstream_body_for(sent.path, sent.body, answer_for(model));
  }

  // The same for the request streamed, the upstream answering in events; the body is checked as the whole one is.
  Json delivered_streamed(const std::string& model, Sent sent) {
    sent.body["stream"] = true;
    return upstream_body_for(sent.path, sent.body, streamed_answer_for(model));
  }

  // The upstream bodies of `sent` whole and streamed, for `model`.
  std::vector<Json> delivered_both(const std::string& model, const Sent& sent) {
    return {delivered(model, sent), delivered_streamed(model, sent)};
  }
};

TEST_F(MediaPartsBinary, PartsTheGeminiWireCannotCarryAreRefusedByName) {
  const Json pdf = {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", "JVBERi0xLjQK"}};
  struct Case {
    const char* label;
    Sent sent;
    const char* part;
  };
  const std::vector<Case> cases = {
      {"Messages document, base64", messages(kGemini, {{{"type", "document"}, {"source", pdf}}}), "document"},
      {"Messages document, url",
       messages(kGemini, {{{"type", "document"}, {"source", {{"type", "url"}, {"url", "https://x.test/a.pdf"}}}}}),
       "document"},
      {"Messages document, text",
       messages(kGemini, {{{"type", "document"},
                           {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", "notes"}}}}}),
       "document"},
      {"Messages document, file",
       messages(kGemini, {{{"type", "document"}, {"source", {{"type", "file"}, {"file_id", "file_1"}}}}}), "document"},
      {"Messages image, file",
       messages(kGemini, {{{"type", "image"}, {"source", {{"type", "file"}, {"file_id", "file_1"}}}}}), "image"},
      {"Chat file, file_data",
       chat(kGemini, {{{"type", "text"}, {"text", "read"}},
                      {{"type", "file"},
                       {"file", {{"filename", "a.pdf"}, {"file_data", "data:application/pdf;base64,JVBE"}}}}}),
       "file"},
      {"Chat file, file_id", chat(kGemini, {{{"type", "file"}, {"file", {{"file_id", "file-1"}}}}}), "file"},
      {"Chat input_audio",
       chat(kGemini, {{{"type", "input_audio"}, {"input_audio", {{"data", "UklGRg=="}, {"format", "wav"}}}}}),
       "input_audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string expected = std::string("unsupported content part for gemini: \"") + c.part + "\"";
    EXPECT_EQ(refused(c.sent), expected);
    // Streamed, the refusal comes before the first byte and answers as the whole request does.
    Sent streamed = c.sent;
    streamed.body["stream"] = true;
    EXPECT_EQ(refused(streamed), expected);
  }
}

TEST_F(MediaPartsBinary, AnImageInASystemOrDeveloperMessageIsRefusedNotDropped) {
  const Json chat_system = {{{"type", "text"}, {"text", "Describe the logo."}},
                            {{"type", "image_url"}, {"image_url", {{"url", "https://x.test/logo.png"}}}}};
  const Json developer_item = {
      {{"type", "message"}, {"role", "developer"},
       {"content", {{{"type", "input_text"}, {"text", "Describe the logo."}},
                    {{"type", "input_image"}, {"image_url", "data:image/png;base64,iVBORw0KGgo="}}}}},
      {{"type", "message"}, {"role", "user"}, {"content", "hi"}}};
  struct Case {
    std::string model;
    std::string target;
  };
  for (const Case& c : std::vector<Case>{{kOpenAi, "openai"}, {kXai, "xai"}, {kGemini, "gemini"}}) {
    SCOPED_TRACE(c.model);
    const std::string system = c.target == "gemini" ? "unsupported content part for gemini: \"image_url\""
                                                    : "unsupported system content part for " + c.target +
                                                          ": \"image_url\"";
    EXPECT_EQ(refused(chat(c.model, chat_system, "system")), system);
    EXPECT_EQ(refused(chat(c.model, chat_system, "developer")), system);
    // The refusal names the part as the client wrote it.
    std::string written = system;
    written.replace(written.find("image_url"), std::string_view("image_url").size(), "input_image");
    EXPECT_EQ(refused(responses(c.model, developer_item)), written);
  }
}

// A system or developer message of text parts is the instructions of every Responses-wire upstream, not dropped.
TEST_F(MediaPartsBinary, ASystemMessageOfTextPartsBecomesTheInstructions) {
  const Json parts = Json::parse(R"([{"type":"text","text":"Answer only in French."},{"type":"text","text":"Be brief."}])");
  for (const char* model : {kOpenAi, kXai}) {
    for (const char* role : {"system", "developer"}) {
      SCOPED_TRACE(std::string(model) + ", " + role);
      const Json body = delivered(model, chat(model, parts, role));
      EXPECT_EQ(body.value("instructions", Json()), "Answer only in French.\n\nBe brief.") << body;
      EXPECT_EQ(body.value("/input/0/role"_json_pointer, Json()), "user") << body;
    }
  }
}

// What reached the Gemini wire before still does, in order: images as inline data, image URLs as the text that
// names them.
TEST_F(MediaPartsBinary, ImagesStillReachTheGeminiWireAsBefore) {
  const Json expected = Json::parse(R"([{"text":"look"},{"inline_data":{"data":"AAA","mime_type":"image/png"}},
      {"text":"[Image: https://x.test/cat.png]"}])");
  const std::vector<Sent> sent = {
      chat(kGemini, Json::parse(R"([{"type":"text","text":"look"},
          {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},
          {"type":"image_url","image_url":{"url":"https://x.test/cat.png"}}])")),
      messages(kGemini, Json::parse(R"([{"type":"text","text":"look"},
          {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},
          {"type":"image","source":{"type":"url","url":"https://x.test/cat.png"}}])")),
      responses(kGemini, Json::parse(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"look"},
          {"type":"input_image","image_url":"data:image/png;base64,AAA"},
          {"type":"input_image","image_url":"https://x.test/cat.png"}]}])")),
      gemini(kGemini, Json::parse(R"([{"text":"look"},{"inlineData":{"mimeType":"image/png","data":"AAA"}}])")),
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].path);
    const Json body = delivered(kGemini, sent[i]);
    const Json want = i + 1 == sent.size() ? Json::array({expected[0], expected[1]}) : expected;
    EXPECT_EQ(body.value("/contents/0/parts"_json_pointer, Json()), want) << body;
  }
}

TEST_F(MediaPartsBinary, AGeminiClientsFileReachesTheGeminiWireAsAFile) {
  const Json parts = Json::parse(R"([{"text":"Summarise"},
      {"fileData":{"fileUri":"gs://bucket/report.pdf","mimeType":"application/pdf"}},
      {"file_data":{"file_uri":"https://generativelanguage.googleapis.com/v1beta/files/abc","mime_type":"video/mp4"}}])");
  const Json to_gemini = delivered(kGemini, gemini(kGemini, parts));
  EXPECT_EQ(to_gemini.value("/contents/0/parts"_json_pointer, Json()),
            Json::parse(R"([{"text":"Summarise"},
                {"fileData":{"fileUri":"gs://bucket/report.pdf","mimeType":"application/pdf"}},
                {"fileData":{"fileUri":"https://generativelanguage.googleapis.com/v1beta/files/abc","mimeType":"video/mp4"}}])"))
      << to_gemini;
  EXPECT_FALSE(to_gemini.contains("_corvane_file_parts")) << to_gemini;

  // Towards another wire the file stays the text that names it, and nothing of the Gemini form goes along.
  const Json to_openai = delivered(kOpenAi, gemini(kOpenAi, parts));
  EXPECT_EQ(to_openai.value("/input/0/content"_json_pointer, Json()),
            Json::parse(R"([{"text":"Summarise","type":"input_text"},
                {"text":"[Image: gs://bucket/report.pdf]","type":"input_text"},
                {"text":"[Image: https://generativelanguage.googleapis.com/v1beta/files/abc]","type":"input_text"}])"))
      << to_openai;
  EXPECT_EQ(to_openai.dump().find("_corvane_file_parts"), std::string::npos) << to_openai;
}

TEST_F(MediaPartsBinary, AMalformedMediaTypeIsRefusedTowardsEveryWire) {
  const Json parts = Json::parse(R"([{"text":"look"},{"inlineData":{"mimeType":"image/png,x","data":"AAAA"}}])");
  for (const char* model : {kGemini, kOpenAi, kXai, kAnthropic, kEngine}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(refused(gemini(model, parts)), R"(unsupported Gemini content part at contents[0].parts[1]: "inlineData")");
  }
}

// ---- one reading of content, one table per wire ------------------------------------------------------------------

constexpr const char* kRefusalWords = "I can't help with that.";

// Whether any message of the upstream body (Chat or Anthropic `messages`, Gemini `contents`, Responses `input`) is an
// assistant turn with null, empty or missing content.
bool has_empty_assistant_turn(const Json& body) {
  for (const char* list : {"messages", "input"}) {
    for (const Json& message : body.value(list, Json::array())) {
      if (message.value("role", "") != "assistant" || message.contains("tool_calls")) continue;
      const Json content = message.value("content", Json());
      if (content.is_null() || content.empty()) return true;
    }
  }
  for (const Json& content : body.value("contents", Json::array())) {
    if (content.value("role", "") == "model" && content.value("parts", Json::array()).empty()) return true;
  }
  return false;
}

// A Responses client hands back an answer that refused, as it appends a response's output to its next input.
TEST_F(MediaPartsBinary, AResponsesClientsRefusalGoesBackToEveryWire) {
  const Json input = Json::parse(std::string(R"([{"type":"message","role":"user","content":"Do the thing."},
      {"type":"message","role":"assistant","status":"incomplete","id":"msg_9",
       "content":[{"type":"refusal","refusal":")") + kRefusalWords + R"("}]},
      {"type":"message","role":"user","content":"Then tell me a joke."}])");
  for (const char* model : {kOpenAi, kAnthropic, kEngine, kGemini}) {
    SCOPED_TRACE(model);
    for (const Json& body : delivered_both(model, responses(model, input))) {
      ASSERT_TRUE(body.is_object()) << body;
      EXPECT_FALSE(has_empty_assistant_turn(body)) << body;
      if (model == kOpenAi) {
        EXPECT_EQ(body.value("/input/1/content"_json_pointer, Json()),
                  Json::parse(std::string(R"([{"type":"refusal","refusal":")") + kRefusalWords + R"("}])"))
            << body;
      } else {
        EXPECT_NE(body.dump().find(kRefusalWords), std::string::npos) << body;
        EXPECT_EQ(body.dump().find("\"refusal\""), std::string::npos) << body;
      }
    }
  }
}

// An assistant turn that only refused, as the service answers it, is that turn's words on every wire.
TEST_F(MediaPartsBinary, AChatTurnThatOnlyRefusedKeepsItsWords) {
  const Json history = Json::parse(std::string(R"([{"role":"user","content":"Do the thing."},
      {"role":"assistant","content":null,"refusal":")") + kRefusalWords + R"("},
      {"role":"user","content":"Then tell me a joke."}])");
  for (const char* model : {kAnthropic, kEngine, kOpenAi, kGemini}) {
    SCOPED_TRACE(model);
    for (const Json& body : delivered_both(model, {"/v1/chat/completions", {{"model", model}, {"messages", history}}})) {
      ASSERT_TRUE(body.is_object()) << body;
      EXPECT_FALSE(has_empty_assistant_turn(body)) << body;
      EXPECT_NE(body.dump().find(kRefusalWords), std::string::npos) << body;
    }
  }
}

// A turn that searched the web on an Anthropic model moves to another model with its text, without the records of a
// tool that service ran; on its own wire the records go as they did.
TEST_F(MediaPartsBinary, AnotherServicesHostedToolRecordsStayOutOfItsTurn) {
  const Json history = Json::parse(R"([{"role":"user","content":"Weather in Paris?"},
      {"role":"assistant","content":[
        {"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"Paris weather"}},
        {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[
          {"type":"web_search_result","url":"https://x.test/w","title":"W","encrypted_content":"e"}]},
        {"type":"text","text":"It is 21 degrees."}]},
      {"role":"user","content":"And tomorrow?"}])");
  for (const char* model : {kGemini, kEngine, kOpenAi, kXai, kAnthropic}) {
    SCOPED_TRACE(model);
    for (const Json& body :
         delivered_both(model, {"/v1/messages", {{"model", model}, {"max_tokens", 50}, {"messages", history}}})) {
      ASSERT_TRUE(body.is_object()) << body;
      const std::string text = body.dump();
      EXPECT_NE(text.find("It is 21 degrees."), std::string::npos) << body;
      const bool own = model == kAnthropic;
      EXPECT_EQ(text.find("server_tool_use") != std::string::npos, own) << body;
      EXPECT_EQ(text.find("web_search_tool_result") != std::string::npos, own) << body;
    }
  }
}

// Content of a kind the format has no place for is refused at intake, naming it; null stop sequences are none.
TEST_F(MediaPartsBinary, WrongTypedContentIsRefusedNamingTheMember) {
  const Json call = Json::parse(R"({"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}})");
  const Json tool_history = {{{"role", "user"}, {"content", "Weather?"}},
                             {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
                             {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", {{"temp", 18}}}}};
  for (const char* model : {kGemini, kOpenAi, kXai}) {
    SCOPED_TRACE(model);
    for (const bool stream : {false, true}) {
      EXPECT_EQ(refused({"/v1/chat/completions", {{"model", model}, {"messages", tool_history}, {"stream", stream}}}),
                "messages[2].content must be a string, an array of content parts or null");
    }
    EXPECT_EQ(refused(chat(model, Json::parse(R"([{"type":"text","text":5}])"), "system")),
              "messages[0].content[0].text must be a string");
    EXPECT_EQ(refused(chat(model, 5)), "messages[0].content must be a string or a non-empty array of content parts");
  }
  // Stop sequences of a wrong type, or a list holding anything but texts, in each client's member.
  for (const Json& wrong : {Json(5), Json::object(), Json(true), Json::array({"a", 5}), Json::array({Json::array()}),
                            Json::array({nullptr})}) {
    SCOPED_TRACE(wrong.dump());
    for (const char* model : {kGemini, kOpenAi, kXai, kAnthropic, kEngine}) {
      SCOPED_TRACE(model);
      Sent stop = chat(model, "hi");
      stop.body["stop"] = wrong;
      EXPECT_EQ(refused(stop), "stop must be a string, an array of strings or null");
      Sent stop_sequences = messages(model, "hi");
      stop_sequences.body["stop_sequences"] = wrong;
      EXPECT_EQ(refused(stop_sequences), "stop_sequences must be a string, an array of strings or null");
      Sent gemini_stop = gemini(model, Json::parse(R"([{"text":"hi"}])"));
      gemini_stop.body["generationConfig"] = {{"stopSequences", wrong}};
      EXPECT_EQ(refused(gemini_stop), "stopSequences must be a string, an array of strings or null");
    }
  }
  EXPECT_EQ(refused({"/v1/messages", {{"model", kGemini}, {"max_tokens", 5}, {"system", Json::parse(R"([{"type":"text","text":5}])")},
                                      {"messages", {{{"role", "user"}, {"content", "hi"}}}}}}),
            "system[0].text must be a string");
  for (const char* model : {kAnthropic, kGemini}) {
    SCOPED_TRACE(model);
    Sent stop = chat(model, "hi");
    stop.body["stop"] = nullptr;
    const Json body = delivered(model, stop);
    EXPECT_FALSE(body.contains("stop_sequences")) << body;
    EXPECT_FALSE(body.value("generationConfig", Json::object()).contains("stopSequences")) << body;
    // A Gemini client's null stop sequences are none too.
    Sent gemini_stop = gemini(model, Json::parse(R"([{"text":"hi"}])"));
    gemini_stop.body["generationConfig"] = {{"stopSequences", nullptr}};
    const Json from_gemini = delivered(model, gemini_stop);
    EXPECT_FALSE(from_gemini.contains("stop_sequences")) << from_gemini;
    EXPECT_FALSE(from_gemini.value("generationConfig", Json::object()).contains("stopSequences")) << from_gemini;
  }
}

// Content of the wrong shape from each client format: refused with the member named, whole and streamed, before
// anything goes upstream.
TEST_F(MediaPartsBinary, EveryClientRefusesContentOfTheWrongShapeNamingItsMember) {
  constexpr const char* kSays = " must be a string or a non-empty array of content parts";
  const auto chat_turns = [](const Json& messages) {
    return Sent{"/v1/chat/completions", {{"model", kEngine}, {"messages", messages}}};
  };
  const auto assistant_after = [](const Json& assistant) {
    return Json::array({{{"role", "user"}, {"content", "q"}}, assistant, {{"role", "user"}, {"content", "again"}}});
  };
  const auto responses_assistant = [](const Json& content) {
    return Json::array({{{"type", "message"}, {"role", "user"}, {"content", "q"}},
                        {{"type", "message"}, {"role", "assistant"}, {"content", content}}});
  };
  struct Case {
    Sent sent;
    std::string message;
  };
  const std::vector<Case> cases = {
      {chat(kGemini, Json::parse(R"([{"type":"text"},{"type":"text","text":"hi"}])")),
       "messages[0].content[0].text must be a string"},
      {chat(kEngine, Json::parse(R"([{"type":"input_text","text":null}])")), "messages[0].content[0].text must be a string"},
      {chat(kEngine, Json::parse(R"([{"type":"text","text":"hi"},"hi"])")), "messages[0].content[1] must be an object"},
      {chat(kEngine, Json::parse("[5]")), "messages[0].content[0] must be an object"},
      {chat(kEngine, Json::parse("[null]")), "messages[0].content[0] must be an object"},
      {chat(kEngine, Json::parse(R"([{"type":5,"text":"hi"}])")), "messages[0].content[0].type must be a string"},
      {chat(kEngine, nullptr), std::string("messages[0].content") + kSays},
      {chat(kEngine, Json::array()), std::string("messages[0].content") + kSays},
      {chat(kEngine, nullptr, "system"), std::string("messages[0].content") + kSays},
      {chat(kEngine, Json::array(), "developer"), std::string("messages[0].content") + kSays},
      {chat_turns(Json::parse(R"([{"role":"user"}])")), std::string("messages[0].content") + kSays},
      {chat_turns(assistant_after({{"role", "assistant"}, {"content", nullptr}, {"refusal", 5}})),
       "messages[1].refusal must be a string or null"},
      {chat_turns(assistant_after({{"role", "assistant"}, {"content", {"x"}}})), "messages[1].content[0] must be an object"},
      {messages(kEngine, Json::parse(R"(["hi"])")), "messages[0].content[0] must be an object"},
      {messages(kEngine, Json::parse(R"([{"type":7}])")), "messages[0].content[0].type must be a string"},
      {messages(kEngine, Json::parse(R"([{"type":"text"}])")), "messages[0].content[0].text must be a string"},
      {messages(kEngine, Json::array()), std::string("messages[0].content") + kSays},
      {messages(kEngine, nullptr), std::string("messages[0].content") + kSays},
      {messages(kEngine, 5), std::string("messages[0].content") + kSays},
      {{"/v1/messages",
        {{"model", kEngine}, {"max_tokens", 50},
         {"messages", {{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", 5}}}}}},
       "messages[1].content must be a string or an array of content parts"},
      {{"/v1/messages",
        {{"model", kEngine}, {"max_tokens", 50}, {"system", nullptr}, {"messages", {{{"role", "user"}, {"content", "q"}}}}}},
       std::string("system") + kSays},
      {responses(kEngine, Json::parse(R"([{"role":"user","content":["hi"]}])")), "input[0].content[0] must be an object"},
      {responses(kEngine, Json::parse(R"([{"role":"user","content":[{"type":5}]}])")),
       "input[0].content[0].type must be a string"},
      {responses(kEngine, Json::parse(R"([{"role":"user","content":[{"type":"input_text"}]}])")),
       "input[0].content[0].text must be a string"},
      {responses(kEngine, Json::parse(R"([{"role":"user","content":[]}])")), std::string("input[0].content") + kSays},
      {responses(kEngine, Json::parse(R"([{"role":"user","content":null}])")), std::string("input[0].content") + kSays},
      {responses(kEngine, responses_assistant(5)), "input[1].content must be a string or an array of content parts"},
      {gemini(kEngine, Json::parse(R"(["hi"])")), "contents[0].parts[0] must be an object"},
      {gemini(kEngine, Json::parse(R"([{"text":5}])")), "contents[0].parts[0].text must be a string"},
      {gemini(kEngine, Json::array()), "contents[0].parts must be a non-empty array"},
      {gemini(kEngine, Json::parse(R"([{"text":"run"},{"executableCode":{"language":"PYTHON","code":"1"}}])")),
       R"(unsupported Gemini content part at contents[0].parts[1]: "executableCode")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.path + " " + c.sent.body.dump());
    EXPECT_EQ(refused(c.sent), c.message);
    // Streamed, the refusal comes before the first byte and answers as the whole request does.
    Sent streamed = c.sent;
    if (streamed.path.starts_with("/v1beta/")) {
      streamed.path.replace(streamed.path.find(":generateContent"), std::string_view(":generateContent").size(),
                            ":streamGenerateContent?alt=sse");
    } else {
      streamed.body["stream"] = true;
    }
    EXPECT_EQ(refused(streamed), c.message);
  }
}

// A part without a type is no wrong shape: it fares as it did, carried where the wire takes it and refused by name
// where it does not.
TEST_F(MediaPartsBinary, APartWithoutATypeFaresAsBefore) {
  const Json untyped = Json::parse(R"([{"type":"text","text":"hi"},{"text":"as written"}])");
  for (const Json& body : delivered_both(kEngine, chat(kEngine, untyped))) {
    EXPECT_EQ(body.value("/messages/0/content"_json_pointer, Json()), untyped) << body;
  }
  EXPECT_EQ(refused(chat(kGemini, untyped)), "unsupported content part for gemini: null");
}

// A Gemini client's text stays the text it wrote, whatever it reads like; no client member makes a file part.
TEST_F(MediaPartsBinary, OnlyAGeminiClientsFilePartBecomesAFile) {
  const Json parts = Json::parse(R"([{"fileData":{"fileUri":"gs://b/r.pdf","mimeType":"application/pdf"}},
      {"text":"[Image: gs://b/r.pdf]"}])");
  EXPECT_EQ(delivered(kGemini, gemini(kGemini, parts)).value("/contents/0/parts"_json_pointer, Json()),
            Json::parse(R"([{"fileData":{"fileUri":"gs://b/r.pdf","mimeType":"application/pdf"}},
                {"text":"[Image: gs://b/r.pdf]"}])"));

  Sent forged = chat(kGemini, Json::parse(R"([{"type":"text","text":"[Image: gs://b/r.pdf]",
      "_corvane_file":{"fileUri":"gs://b/r.pdf","mimeType":"application/pdf"}}])"));
  forged.body["x-gemini"] = Json::parse(R"({"_corvane_file_parts":[{"fileUri":"gs://b/r.pdf"}]})");
  const Json body = delivered(kGemini, forged);
  EXPECT_EQ(body.value("/contents/0/parts"_json_pointer, Json()), Json::parse(R"([{"text":"[Image: gs://b/r.pdf]"}])"))
      << body;
  EXPECT_EQ(body.dump().find("_corvane"), std::string::npos) << body;
}

}  // namespace CORVANE_UNITY_ID
