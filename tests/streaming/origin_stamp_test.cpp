/*
 * Checks that stamping an answer or a stream chunk rewrites the origins inside its choices to name
 * the scope that served it. Reasoning blocks in message and delta are covered, and so are the
 * thought signatures of tool calls; received_at is carried over from the input. The tests compare
 * whole documents or origins, so a change beyond the expected ones shows up as a difference.
 */
#include "streaming/origin_stamp.hpp"

#include <gtest/gtest.h>

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

const gateway::ReplayScope kClaude{"anthropic", "claude-x", model::WireFormat::anthropic_messages,
                                   model::ModelFamily::claude, "sha256:acct"};

TEST(OriginStamp, EveryReasoningAndSignatureOriginNamesTheServingScope) {
  json answer = json::parse(R"({"choices":[
    {"message":{"reasoning":[
        {"text":"a","origin":{"provider":"openai","model":"gpt","wire":"openai-chat","received_at":"T1"}},
        {"text":"no origin"},
        "not a block"],
      "tool_calls":[
        {"id":"c1","thought_signature":{"data":"s1","origin":{"provider":"x","model":"y","family":"gpt",
                                                                "wire":"openai-chat","received_at":"T2"}}},
        {"id":"c2","thought_signature":{"data":"s2"}},
        {"id":"c3","thought_signature":{"data":"s3","origin":"odd"}}]},
     "delta":{"reasoning":[{"text":"b","origin":{"provider":"anthropic","model":"claude-x","family":"claude",
                                                  "wire":"anthropic-messages","received_at":"T3",
                                                  "account":"sha256:acct"}}]}}]})");
  // Starts as a copy of the input, so what is not reassigned below has to stay as it was: the text
  // in the reasoning list, the c2 signature without an origin, the c3 one whose origin is a text,
  // and the delta origin, which already names this scope.
  json expected = answer;
  stamp_response_origin(answer, kClaude);

  const json stamped = {{"provider", "anthropic"},
                        {"model", "claude-x"},
                        {"family", "claude"},
                        {"wire", "anthropic-messages"},
                        {"account", "sha256:acct"}};
  auto with_received = [&](const char* at) {
    json origin = stamped;
    origin["received_at"] = at;
    return origin;
  };
  auto& message = expected["choices"][0]["message"];
  message["reasoning"][0]["origin"] = with_received("T1");
  message["reasoning"][1]["origin"] = stamped;  // created, without received_at
  // Unlike a reasoning block, a signature that has no origin is not given one, so c1 is the only
  // call that changes.
  message["tool_calls"][0]["thought_signature"]["origin"] = with_received("T2");
  EXPECT_EQ(answer, expected);
}

TEST(OriginStamp, AScopeWithoutFamilyOrAccountWritesNullAndRemoves) {
  const gateway::ReplayScope plain{"vllm", "m1", model::WireFormat::openai_chat, std::nullopt, std::nullopt};
  // The first origin has a family and an account: family turns null and account goes. The second
  // has neither, and no null family is added to it.
  json chunk = json::parse(R"({"choices":[{"delta":{"reasoning":[
      {"origin":{"provider":"vllm","model":"m1","family":"qwen","wire":"openai-chat","received_at":"T","account":"a"}},
      {"origin":{"provider":"vllm","model":"m1","wire":"openai-chat","received_at":"T"}}]}}]})");
  stamp_response_origin(chunk, plain);
  const json& reasoning = chunk["choices"][0]["delta"]["reasoning"];
  EXPECT_EQ(reasoning[0]["origin"],
            json::parse(R"({"provider":"vllm","model":"m1","family":null,"wire":"openai-chat","received_at":"T"})"));
  EXPECT_EQ(reasoning[1]["origin"],
            json::parse(R"({"provider":"vllm","model":"m1","wire":"openai-chat","received_at":"T"})"));
}

TEST(OriginStamp, DocumentsWithoutChoicesAreNotTouched) {
  // Three shapes are passed over: no choices at all, choices as an object instead of an array, and
  // a document that is itself an array.
  for (const char* text : {R"({"output":[{"type":"reasoning","origin":{"provider":"x"}}]})",
                           R"({"choices":{"0":{"delta":{"reasoning":[{}]}}}})", R"([1,2])"}) {
    json doc = json::parse(text);
    stamp_response_origin(doc, kClaude);
    EXPECT_EQ(doc, json::parse(text)) << text;
  }
}

TEST(OriginStamp, SetStringMemberWritesOnlyWhatDiffers) {
  json object = {{"a", "same"}, {"b", 1}};
  set_string_member(object, "a", "same");
  set_string_member(object, "b", "text");
  set_string_member(object, "c", "new");
  EXPECT_EQ(object, json::parse(R"({"a":"same","b":"text","c":"new"})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::streaming
