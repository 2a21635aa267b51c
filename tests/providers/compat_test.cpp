/*
 * Checks both directions of an OpenAI-compatible provider: a gateway request becomes a URL,
 * headers and a body, and canned upstream JSON becomes an answer, a stream chunk or a
 * GatewayError. Two factories supply most of the providers, one for the chat wire and one for the
 * responses wire, because the same request or error takes a different form on each. Bodies are
 * mostly compared as compact JSON text with object members in key order, so an added, lost or
 * renamed member fails the comparison. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/chat_body.hpp"
#include "providers/openai_answer.hpp"
#include "providers/openai_family.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::HeaderList;
using Json = nlohmann::json;

// The full header list expected from a provider without a key, on either wire. The comparison is
// for equality, so an extra Authorization header would fail it.
const HeaderList kJsonOnly = {{"Content-Type", "application/json"}};

using provider_tests::compact;

// The base URL ends in two slashes while RequestByteForByte expects `/v1/chat/completions`, so all
// trailing slashes must go before the path is appended, not just one.
OpenAiCompatProvider vllm_chat(std::optional<std::string> key = std::string("k1")) {
  return OpenAiCompatProvider("vllm", "http://127.0.0.1:9/v1//", std::move(key), model::WireFormat::openai_chat);
}

// Built without a key. The provider name matters beyond labelling: it appears in the `wire_ids` of
// parsed calls, and the engine extension test uses it in the member name `x-sglang`.
OpenAiCompatProvider sglang_responses() {
  return OpenAiCompatProvider("sglang", "http://127.0.0.1:9/v1", std::nullopt, model::WireFormat::openai_responses);
}

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot compile in a
// function that returns one. A failed build is therefore reported here and the caller goes on with
// a null body.
Json chat_body(const Json& request) {
  const auto built = vllm_chat().build_request("m1", request);
  EXPECT_TRUE(built) << built.error().display();
  return built ? built->body : Json();
}

// The request says `vllm/m1` while chat_body passes `m1` as the model argument, so a body with
// `"model":"m1"` shows that the argument replaces the request's own value.
Json user_hi(Json extra = Json::object()) {
  Json request = Json::parse(R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})");
  // Assignment by name means a member of `extra` replaces one already in the request, and a new
  // name is added beside `model` and `messages`.
  for (auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

TEST(CompatChatWire, RequestByteForByte) {
  // `top_k` goes in and must not come out, while `temperature` and `seed` survive unchanged.
  const Json request =
      Json::parse(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"top_k":40,"seed":7})");
  const auto built = vllm_chat().build_request("m1", request);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(built->headers, (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer k1"}}));
  EXPECT_EQ(compact(built->body), R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","seed":7,"temperature":0.2})");

  // Without a usable key the Authorization header is left out entirely, rather than sent as a
  // Bearer prefix with nothing after it.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto keyless = vllm_chat(key).build_request("m1", request);
    ASSERT_TRUE(keyless) << keyless.error().display();
    EXPECT_EQ(keyless->headers, kJsonOnly);
  }
}

TEST(CompatChatWire, PassThroughMembers) {
  // Members are filtered by name, not by value: `temperature` is null and still goes upstream as
  // null. `top_k`, `usage`, `reasoning_mode`, `fallback`, `x-cache` and `speed` are dropped, while
  // `stream_options` passes through with its content intact.
  const Json body = chat_body(user_hi(Json::parse(
      R"({"top_k":40,"usage":{"include":true},"reasoning_effort":"high","temperature":null,"stop":["x"],"n":2,"reasoning_mode":"pro","fallback":["a/b"],"x-cache":{"segments":[]},"speed":"fast","stream":true,"stream_options":{"include_usage":true}})")));
  EXPECT_EQ(compact(body),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","n":2,"reasoning_effort":"high","stop":["x"],"stream":true,"stream_options":{"include_usage":true},"temperature":null})");
}

TEST(CompatChatWire, MessagesForTheChatDialect) {
  // The user turn is written in responses-style parts. For the chat wire `input_text` becomes
  // `text`, and the bare `image_url` string is wrapped as `{"url": ...}` under a part of type
  // `image_url`.
  const Json request = Json::parse(R"({"model":"m1","messages":[
    {"role":"user","content":[{"type":"input_text","text":"T"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},
    {"role":"assistant","content":null,"refusal":"no","annotations":[],"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"call_1","content":"done"}]})");
  const Json body = chat_body(request);
  // Stops the test before the indexing below, which reads messages 0 to 2.
  ASSERT_EQ(body["messages"].size(), 3u) << compact(body);
  EXPECT_EQ(compact(body["messages"][0]["content"]),
            R"([{"text":"T","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}])");
  const Json& assistant = body["messages"][1];
  EXPECT_FALSE(assistant.contains("refusal"));
  EXPECT_FALSE(assistant.contains("annotations"));
  // Must stay an ASSERT: `assistant` is const, and nlohmann's const operator[] has undefined
  // behaviour for a missing key.
  ASSERT_TRUE(assistant.contains("tool_calls")) << compact(assistant);
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["name"], "f");
  // Compares the two ids with each other instead of with `call_1`. What matters is that the tool
  // result still points at the call it answers.
  EXPECT_EQ(body["messages"][2]["tool_call_id"], assistant["tool_calls"][0]["id"]);
}

TEST(CompatChatWire, ChatMessageForUpstream) {
  // `expected` is the compact text of the converted message, so its members must be written in key
  // order whatever their order in `message`.
  struct Case {
    const char* message;
    const char* expected;
  };
  // The rows mark the limits of the rewriting. An empty content list becomes null only for an
  // assistant turn that also has `tool_calls` or `reasoning_content`; alone, or in a user turn, it
  // stays `[]`, and an empty string stays a string. Converting a part changes its type but keeps
  // unknown members such as `extra`, and list items or whole messages that are not objects pass
  // through as they are.
  const std::vector<Case> cases = {
      {R"({"role":"user","content":"plain"})", R"({"content":"plain","role":"user"})"},
      {R"({"role":"assistant","refusal":"r","annotations":[1]})", R"({"role":"assistant"})"},
      {R"({"role":"user","content":[{"type":"input_text","text":"T","extra":1},"raw",{"type":"text","text":"U"}]})",
       R"({"content":[{"extra":1,"text":"T","type":"text"},"raw",{"text":"U","type":"text"}],"role":"user"})"},
      {R"("not an object")", R"("not an object")"},
      // The wire refuses an empty content list: a turn of calls or reasoning alone says null beside them.
      {R"({"role":"assistant","content":[],"refusal":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]})"},
      {R"({"role":"assistant","content":[],"reasoning_content":"r"})",
       R"({"content":null,"reasoning_content":"r","role":"assistant"})"},
      {R"({"role":"assistant","content":[]})", R"({"content":[],"role":"assistant"})"},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"c1"}]})",
       R"({"content":"","role":"assistant","tool_calls":[{"id":"c1"}]})"},
      {R"({"role":"user","content":[],"tool_calls":[{"id":"c1"}]})",
       R"({"content":[],"role":"user","tool_calls":[{"id":"c1"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(chat_message_for_upstream(Json::parse(c.message))), c.expected) << c.message;
  }
}

TEST(CompatChatWire, ExtensionObjectAndMissingMessages) {
  // Members of `x-vllm` are lifted to the top level of the body and win over what is already
  // there: the model argument gives `m1`, the extension says `m9`, and `m9` is sent. This also
  // lets members through that the ordinary filter does not know.
  const Json extended =
      chat_body(user_hi(Json::parse(R"({"x-vllm":{"guided_json":{"type":"object"},"model":"m9","temperature":1}})")));
  EXPECT_EQ(extended["guided_json"], Json::parse(R"({"type":"object"})"));
  EXPECT_EQ(extended["model"], "m9");
  EXPECT_EQ(extended["temperature"], 1);
  // An extension that is not an object is discarded without an error, leaving the same body as a
  // request without it.
  EXPECT_EQ(compact(chat_body(user_hi({{"x-vllm", "text"}}))), R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})");

  // An absent `messages` and one that is an object instead of an array fail alike, with the error
  // from missing_model(), and no body is built.
  for (const char* request : {R"({"model":"m1"})", R"({"model":"m1","messages":{}})"}) {
    const auto built = vllm_chat().build_request("m1", Json::parse(request));
    ASSERT_FALSE(built) << request;
    EXPECT_EQ(built.error(), GatewayError::missing_model());
  }
}

TEST(CompatResponsesWire, RequestByteForByte) {
  // Several members change name or value on this wire. The system and developer texts leave the
  // input and are joined by a blank line as `instructions`, `max_tokens` 50 becomes
  // `max_output_tokens` 50, effort `max` becomes `xhigh`, and `speed` `fast` becomes a `priority`
  // object. `include`, `store` and the reasoning `summary` are added although the request names
  // none of them.
  const Json request = Json::parse(R"({"model":"sglang/m2-pro","messages":[
    {"role":"system","content":"S1"},{"role":"developer","content":"S2"},{"role":"user","content":[{"type":"text","text":"hi"}]}],
    "max_tokens":50,"temperature":0.5,"reasoning_effort":"max","reasoning_mode":"pro","speed":"fast"})");
  const auto built = sglang_responses().build_request("m2-pro", request);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/responses");
  EXPECT_EQ(built->headers, kJsonOnly);
  EXPECT_EQ(compact(built->body),
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"instructions":"S1\n\nS2","max_output_tokens":50,"model":"m2-pro","priority":{"type":"default_with_boost"},"reasoning":{"effort":"xhigh","mode":"pro","summary":"auto"},"store":false})");
}

TEST(CompatResponsesWire, EngineExtensionMergesIntoTheOpenAiOne) {
  const OpenAiCompatProvider engine("sglang", "http://127.0.0.1:9/v1/", std::string("k2"),
                                    model::WireFormat::openai_responses);
  // Both extensions set `top_p`, and the engine's own value wins: 0.9 from `x-sglang` over 0.1
  // from `x-openai`. `user` appears only in `x-openai` and is kept, so the two are merged member
  // by member instead of one replacing the other.
  const auto merged = engine.build_request(
      "m2", user_hi(Json::parse(R"({"x-sglang":{"top_p":0.9},"x-openai":{"top_p":0.1,"user":"u"}})")));
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->url, "http://127.0.0.1:9/v1/responses");
  EXPECT_EQ(merged->headers, (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer k2"}}));
  EXPECT_EQ(merged->body["top_p"], 0.9);
  EXPECT_EQ(merged->body["user"], "u");
  // The extension is consumed by the merge; its wrapper must not reach the upstream as a member of
  // the body.
  EXPECT_FALSE(merged->body.contains("x-sglang"));

  // A text value for `x-sglang` is ignored, and it must not take `x-openai` down with it: `user`
  // still arrives, and no `top_p` appears.
  const auto text = engine.build_request("m2", user_hi(Json::parse(R"({"x-sglang":"t","x-openai":{"user":"u"}})")));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->body["user"], "u");
  EXPECT_FALSE(text->body.contains("top_p"));
}

TEST(CompatParsing, AnswersByWire) {
  // An `error` member decides the outcome even when a `choices` array stands beside it. The chat
  // wire takes the numeric code as the status, 503 here, whereas the responses wire below reports
  // the same error object as 400.
  const auto chat_error =
      vllm_chat().parse_response("m1", Json::parse(R"({"error":{"code":503,"message":"busy"},"choices":[]})"));
  ASSERT_FALSE(chat_error);
  EXPECT_EQ(chat_error.error(), GatewayError::provider_error(503, "busy"));
  const auto responses_error =
      sglang_responses().parse_response("m2", Json::parse(R"({"error":{"code":503,"message":"busy"}})"));
  ASSERT_FALSE(responses_error);
  EXPECT_EQ(responses_error.error(), GatewayError::provider_error(400, "busy"));
  // An upstream body that is an array instead of an object comes back as a 502 error value.
  const auto shape = vllm_chat().parse_response("m1", Json::array());
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), GatewayError::provider_error(502, "invalid upstream response shape"));

  const auto chat = vllm_chat().parse_response(
      "m1",
      Json::parse(
          R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"A"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"));
  ASSERT_TRUE(chat) << chat.error().display();
  // Usage gains the cache counters on the way through. The upstream reports 3 prompt tokens and no
  // cache figures, so both counters are 0 and all 3 tokens count as uncached input.
  EXPECT_EQ(compact((*chat)["usage"]),
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5,"uncached_input_tokens":3})");
  EXPECT_EQ((*chat)["choices"][0]["message"]["content"], "A");

  const auto responses = sglang_responses().parse_response(
      "m2", Json::parse(R"({"status":"completed","output":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}]})"));
  ASSERT_TRUE(responses) << responses.error().display();
  // A parsed call records which provider and which wire it came from, so its upstream identity
  // stays attached to it in the answer.
  const Json& call = (*responses)["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["wire_ids"][0]["provider"], "sglang");
  EXPECT_EQ(call["wire_ids"][0]["wire"], "openai-responses");
}

TEST(CompatParsing, ChatWireStreamEvents) {
  const auto engine = vllm_chat();
  // An `expected` of nullopt means that parsing succeeded with nothing to forward, which is
  // different from an error: the loop first asserts success, then compares the optional.
  struct Case {
    std::string data;
    std::optional<std::string> expected;
  };
  // A null `usage` is forwarded as null, while a real one gets the cache counters but no
  // `total_tokens`, since the upstream sent none. The end marker and a truncated JSON text both
  // give no chunk and leave the stream without an error.
  const std::vector<Case> cases = {
      {R"({"choices":[{"index":0,"delta":{"content":"T"}}],"usage":null})",
       R"({"choices":[{"delta":{"content":"T"},"index":0}],"usage":null})"},
      {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
       R"({"choices":[],"usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":2,"prompt_tokens":3,"uncached_input_tokens":3}})"},
      {"[DONE]", std::nullopt},
      {"", std::nullopt},
      {"{\"choices\":", std::nullopt},
      // JSON that is no chunk carries nothing worth sending.
      {"[1, 2]", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chunk = engine.parse_stream_event("m1", c.data);
    ASSERT_TRUE(chunk) << c.data << ": " << chunk.error().display();
    EXPECT_EQ(*chunk, c.expected) << c.data;
  }
  // Arrays nested 129 deep exceed the complexity limit and must fail, although a shallow array
  // such as `[1, 2]` is merely skipped.
  const auto deep = engine.parse_stream_event("m1", std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), GatewayError::stream("upstream JSON exceeds complexity limit"));
}

TEST(CompatParsing, ResponsesWireStreamEventsAreOpenAiEvents) {
  const auto engine = sglang_responses();
  // The reference is openai_event_to_chunk itself, so this pins agreement with the OpenAI parser
  // and not the content of the chunks. The second entry shows that whitespace around the end
  // marker is tolerated.
  for (const char* data : {R"({"type":"response.output_text.delta","delta":"T"})", " [DONE]\n",
                           R"({"type":"response.completed","response":{"status":"incomplete"}})"}) {
    const auto chunk = engine.parse_stream_event("m2", data);
    ASSERT_TRUE(chunk) << data;
    EXPECT_EQ(*chunk, *openai_event_to_chunk("m2", data)) << data;
  }
  // Text after the marker makes it ordinary data, which is then invalid JSON. This wire reports
  // that as a Json error, where the chat wire lets a truncated text pass without a chunk.
  EXPECT_EQ(engine.parse_stream_event("m2", "[DONE] x").error().kind, GatewayError::Kind::Json);
}

TEST(CompatProvider, TranscriptionIsRefused) {
  // The refusal comes back as a 400 error value instead of a request, so a default-constructed
  // TranscriptionRequest is enough to reach it.
  const auto refused = vllm_chat().transcription_request("whisper", TranscriptionRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::provider_error(400, "provider does not support transcription"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

TEST(CompatParseResponse, ReasoningBecomesBlocksAndSignaturesRecords) {
  // The upstream gives reasoning and signature as bare strings. Parsing turns the first into a
  // list of blocks and the second into a record, each carrying an `origin`, and the old
  // `reasoning_content` member is removed.
  const auto answer = vllm_chat().parse_response(
      "m1", Json::parse(R"({"id":"c","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",
          "content":"hi","reasoning_content":"thought","tool_calls":[{"id":"t1","type":"function",
          "function":{"name":"f","arguments":"{}"},"thought_signature":"sig"}]}}]})"));
  ASSERT_TRUE(answer) << answer.error().display();
  const Json& message = (*answer)["choices"][0]["message"];
  EXPECT_FALSE(message.contains("reasoning_content"));
  ASSERT_TRUE(message["reasoning"].is_array());
  ASSERT_EQ(message["reasoning"].size(), 1u);
  EXPECT_EQ(message["reasoning"][0]["text"], "thought");
  EXPECT_EQ(message["reasoning"][0]["source_field"], "reasoning_content");
  EXPECT_EQ(message["reasoning"][0]["origin"]["provider"], "vllm");
  const Json& signature = message["tool_calls"][0]["thought_signature"];
  EXPECT_EQ(signature["data"], "sig");
  // Both records come from one answer, so their origins must be equal in every member, not only in
  // the provider name checked above.
  EXPECT_EQ(signature["origin"], message["reasoning"][0]["origin"]);

  // A `thought_signature` that is present but null is not treated as absent: it fails the whole
  // answer with 502.
  const auto unsigned_null = vllm_chat().parse_response(
      "m1", Json::parse(R"({"choices":[{"message":{"tool_calls":[{"id":"t1","thought_signature":null}]}}]})"));
  ASSERT_FALSE(unsigned_null);
  EXPECT_EQ(unsigned_null.error().status, 502);
  EXPECT_EQ(unsigned_null.error().text, "upstream derived response metadata exceeds limit");
}

// An answer without calls is read and rewritten in place: every choice must still get its own reasoning, and an
// answer where only some choices call still gives those calls their identities.
TEST(CompatParseResponse, EachChoiceKeepsItsOwnReasoningAndCalls) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::optional<std::string>> thoughts;  // per choice: its reasoning text, or none
    std::vector<bool> calls;                           // per choice: whether its calls carry wire identities
    std::vector<std::string> finish;
  };
  // In the second case the upstream says `stop` for both choices, but the one holding a call is
  // expected to finish with `tool_calls`. The correction is made per choice, so choice 0 keeps
  // `stop`. In the first case the middle choice has no reasoning and must not pick up its
  // neighbours' text.
  const std::vector<Case> cases = {
      {"plain choices",
       R"({"id":"c","model":"up","choices":[
          {"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"a","reasoning_content":"first"}},
          {"index":1,"finish_reason":"stop","message":{"role":"assistant","content":"b"}},
          {"index":2,"finish_reason":"length","message":{"role":"assistant","content":"c","reasoning_content":"third"}}]})",
       {"first", std::nullopt, "third"},
       {false, false, false},
       {"stop", "stop", "length"}},
      {"calls in one choice",
       R"({"id":"c","choices":[
          {"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"a","reasoning_content":"first"}},
          {"index":1,"finish_reason":"stop","message":{"role":"assistant","reasoning_content":"second",
           "tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})",
       {"first", "second"},
       {false, true},
       {"stop", "tool_calls"}},
  };
  for (const Case& c : cases) {
    const auto answer = vllm_chat().parse_response("m1", Json::parse(c.answer));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    const Json& choices = (*answer)["choices"];
    // Has to stop the test on a mismatch, because the loop uses the same index for `thoughts`,
    // `calls` and `finish`.
    ASSERT_EQ(choices.size(), c.thoughts.size()) << c.name;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const Json& message = choices[i]["message"];
      EXPECT_FALSE(message.contains("reasoning_content")) << c.name << " " << i;
      if (c.thoughts[i]) {
        ASSERT_EQ(message["reasoning"].size(), 1u) << c.name << " " << i;
        EXPECT_EQ(message["reasoning"][0]["text"], *c.thoughts[i]) << c.name << " " << i;
        EXPECT_EQ(message["reasoning"][0]["origin"]["provider"], "vllm") << c.name << " " << i;
      } else {
        EXPECT_FALSE(message.contains("reasoning")) << c.name << " " << i;
      }
      if (c.calls[i]) {
        const Json& call = message["tool_calls"][0];
        // The call gets a new id in the answer, and the upstream's `t1` survives only as an entry
        // in `wire_ids`. Code that needs the upstream id has to look there.
        EXPECT_NE(call["id"], "t1") << c.name << " " << i;
        EXPECT_EQ(call["wire_ids"][0]["id"], "t1") << c.name << " " << i;
        EXPECT_EQ(call["wire_ids"][0]["provider"], "vllm") << c.name << " " << i;
      } else {
        EXPECT_FALSE(message.contains("tool_calls")) << c.name << " " << i;
      }
      EXPECT_EQ(choices[i]["finish_reason"], c.finish[i]) << c.name << " " << i;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
