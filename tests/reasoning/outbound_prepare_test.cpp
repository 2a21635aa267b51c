/*
 * Prepares chat requests for a given target and compares the result as JSON text. The common
 * helper runs the conversion on a kept request and on one given up, and requires both to agree
 * before a test looks at the answer. The tests cover signatures on tool calls, canonical blocks
 * turned back into flat chat members, older members that need a named origin, reasoning parts
 * inside content, reasoning in extension members, and the size limit. Several of them also hold a
 * copy of the request to show that the caller's version is not altered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.hpp"
#include "reasoning/outbound.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using model::ModelFamily;
using model::WireFormat;
using Json = nlohmann::json;

// Comparing text rather than values gives readable failures and also tells apart numbers that
// compare equal, such as 1 and 1.0.
std::string shown(const Json& value) { return corvane::json::to_json_string(value); }

Json origin_of(std::string_view provider, std::string_view model, std::string_view family, std::string_view wire) {
  return {{"provider", provider}, {"model", model},  {"family", family}, {"wire", wire},
          {"received_at", "2025-01-01T00:00:00Z"}};
}

Json prepared(const Json& request, const gateway::ReplayScope& target) {
  auto out = prepare_outbound_reasoning(request, target);
  // The error is read only if the check fails, since the macro evaluates the streamed part in that
  // case alone.
  EXPECT_TRUE(out) << out.error().debug();
  // A request the caller gives up is rewritten in place to the very same result.
  auto moved = prepare_outbound_reasoning(Json(request), target);
  EXPECT_TRUE(moved) << moved.error().debug();
  if (out && moved) {
    EXPECT_EQ(shown(*moved), shown(*out));
  }
  // A failed conversion gives null, so the caller's own comparison fails as well instead of
  // reading a missing value.
  return out ? *out : Json();
}

Json prepared_message(const Json& message, const gateway::ReplayScope& target) {
  // The inner braces make an array of one message. If the turn is dropped, index 0 yields null, so
  // tests that expect removal look at the whole request through prepared instead.
  return prepared(Json{{"messages", {message}}}, target)["messages"][0];
}

struct Dialect {
  WireFormat wire;
  const char* name;
  // Set where a matching signature is written on the call as a plain string; elsewhere the call
  // goes out without one.
  bool bare_signature;
};

const std::vector<Dialect>& dialects() {
  static const std::vector<Dialect> all = {{WireFormat::anthropic_messages, "anthropic-messages", false},
                                           {WireFormat::openai_responses, "openai-responses", false},
                                           {WireFormat::openai_chat, "openai-chat", true},
                                           {WireFormat::google_generate_content, "google-generate-content", true}};
  return all;
}

TEST(PrepareOutboundReasoning, CallSignaturesTakeEachDialectsForm) {
  for (const Dialect& dialect : dialects()) {
    SCOPED_TRACE(dialect.name);
    const gateway::ReplayScope target{"acme", "m-2", dialect.wire, ModelFamily::gemini, "acct-2"};
    // Issued to another model and account of the same provider: accounts are not compared for signatures.
    Json own_origin = origin_of("acme", "m-1", "gemini", dialect.name);
    own_origin["account"] = "acct-1";
    // A signature with its origin is an object. A bare string names no issuer and is dropped for
    // each target.
    const Json own{{"data", "sig"}, {"origin", own_origin}};
    // Differs from the accepted one in its provider only, so the provider alone decides its
    // removal.
    Json foreign = own;
    foreign["origin"]["provider"] = "other";
    const Json request{
        {"messages",
         {{{"role", "assistant"},
           {"tool_calls",
            {{{"id", "bare"}, {"thought_signature", "s"}},
             {{"id", "own"}, {"thought_signature", own}},
             {{"id", "foreign"}, {"thought_signature", foreign}},
             {{"id", "google-only"}, {"extra_content", {{"google", {{"thought_signature", "g"}}}}}},
             {{"id", "google-kin"}, {"extra_content", {{"google", {{"thought_signature", "g"}, {"mode", 1}}}}}},
             {{"id", "extra-kin"}, {"extra_content", {{"google", {{"thought_signature", "g"}}}, {"keep", true}}}}}}}}}};
    const Json before = request;
    const Json calls = prepared(request, target)["messages"][0]["tool_calls"];
    // Removing a signature must not leave an empty shell. A google object with nothing else in it
    // goes too, and so does extra_content once it is empty, while the neighbours mode and keep
    // stay.
    Json expected = Json::array({Json{{"id", "bare"}},
                                 Json{{"id", "own"}},
                                 Json{{"id", "foreign"}},
                                 Json{{"id", "google-only"}},
                                 Json{{"id", "google-kin"}, {"extra_content", {{"google", {{"mode", 1}}}}}},
                                 Json{{"id", "extra-kin"}, {"extra_content", {{"keep", true}}}}});
    // Index 1 is the call whose origin names the target's provider; it is the only one that can
    // keep a signature.
    if (dialect.bare_signature) expected[1]["thought_signature"] = "sig";
    EXPECT_EQ(shown(calls), shown(expected));
    EXPECT_EQ(request, before);
  }
}

Json chat_block(std::string_view text, std::string_view provider, std::string_view family) {
  // The model is fixed to "m", the same as in the targets below, so a case that needs another
  // model has to change it through of_model.
  return {{"kind", "text"}, {"text", text}, {"origin", origin_of(provider, "m", family, "openai-chat")}};
}

// The block as another model of the origin's provider issued it.
Json of_model(Json block, std::string_view model) {
  block["origin"]["model"] = model;
  return block;
}

TEST(PrepareOutboundReasoning, ChatTargetsGetTheFlatMembersBack) {
  const Json details_payload{{"type", "reasoning.text"}, {"text", "T"}, {"format", "f"}};
  const Json thinking_payload{{"type", "thinking"}, {"thinking", "T"}, {"signature", "s"}};
  // Takes the block by value, so the shared block is not changed. Without a payload pointer the
  // block has a source field but no payload, which is a case of its own.
  const auto sourced = [](Json block, std::string_view field, const Json* payload = nullptr) {
    block["source_field"] = field;
    if (payload != nullptr) block["payload"] = *payload;
    return block;
  };
  struct Case {
    const char* name;
    std::string provider;
    ModelFamily family;
    Json blocks;
    Json expected;  // the message's members beside `role`
  };
  // The member a text returns to depends on its source field and the target. The name reasoning is
  // used again only if the block came from the target's provider and the family is not deepseek.
  // Typed lists return through their payload, so a block without one falls back to flat text. A
  // deepseek engine gets the text beside the details; through openrouter the details are enough.
  // In the last case the dropped block differs from the target in both model and family, though
  // its provider matches.
  const std::vector<Case> cases = {
      {"texts without a source field join",
       "vllm",
       ModelFamily::qwen,
       {chat_block("T1", "vllm", "qwen"), chat_block("T2", "other", "qwen")},
       {{"reasoning_content", "T1T2"}}},
      {"reasoning read from the target provider",
       "vllm",
       ModelFamily::qwen,
       {sourced(chat_block("T", "vllm", "qwen"), "reasoning")},
       {{"reasoning", "T"}}},
      {"reasoning read from another provider",
       "vllm",
       ModelFamily::qwen,
       {sourced(chat_block("T", "other", "qwen"), "reasoning")},
       {{"reasoning_content", "T"}}},
      {"reasoning for a deepseek target",
       "vllm",
       ModelFamily::deepseek,
       {sourced(chat_block("T", "vllm", "deepseek"), "reasoning")},
       {{"reasoning_content", "T"}}},
      {"details for a deepseek engine",
       "vllm",
       ModelFamily::deepseek,
       {sourced(chat_block("T", "vllm", "deepseek"), "reasoning_details", &details_payload)},
       {{"reasoning_details", {details_payload}}, {"reasoning_content", "T"}}},
      {"details through the router",
       "openrouter",
       ModelFamily::deepseek,
       {sourced(chat_block("T", "vllm", "deepseek"), "reasoning_details", &details_payload)},
       {{"reasoning_details", {details_payload}}}},
      {"details for another family",
       "vllm",
       ModelFamily::qwen,
       {sourced(chat_block("T", "vllm", "qwen"), "reasoning_details", &details_payload)},
       {{"reasoning_details", {details_payload}}}},
      {"details without payload",
       "vllm",
       ModelFamily::qwen,
       {sourced(chat_block("T", "vllm", "qwen"), "reasoning_details")},
       {{"reasoning_content", "T"}}},
      {"thinking blocks",
       "vllm",
       ModelFamily::qwen,
       {sourced(chat_block("T", "vllm", "qwen"), "thinking_blocks", &thinking_payload)},
       {{"thinking_blocks", {thinking_payload}}}},
      {"only what passes the filter",
       "vllm",
       ModelFamily::qwen,
       {chat_block("kept", "vllm", "qwen"), of_model(chat_block("gone", "vllm", "llama"), "m2"),
        Json{{"kind", "text"}, {"text", "no origin"}}},
       {{"reasoning_content", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gateway::ReplayScope target{c.provider, "m", WireFormat::openai_chat, c.family, std::nullopt};
    Json expected = c.expected;
    // The expected members leave out the role, so it is added here.
    expected["role"] = "assistant";
    EXPECT_EQ(shown(prepared_message({{"role", "assistant"}, {"reasoning", c.blocks}}, target)), shown(expected));
  }
}

TEST(PrepareOutboundReasoning, LegacyMembersNeedTheirOrigin) {
  const Json unnamed{{"role", "assistant"},
                     {"content", "a"},
                     {"reasoning_content", "r"},
                     {"reasoning_signature", "s"},
                     {"redacted_reasoning_content", "x"},
                     {"reasoning_details", {{{"type", "reasoning.text"}, {"text", "d"}}}},
                     {"thinking_blocks", {{{"type", "thinking"}, {"thinking", "t"}}}}};
  Json unreadable = unnamed;
  // An origin that is present but not an object counts as no origin at all.
  unreadable["reasoning_origin"] = 7;
  Json string_reasoning{{"role", "assistant"}, {"content", "a"}, {"reasoning", "r"}};
  for (const Dialect& dialect : dialects()) {
    SCOPED_TRACE(dialect.name);
    const gateway::ReplayScope target{"anthropic", "claude-x", dialect.wire, ModelFamily::claude, std::nullopt};
    // Without a usable origin the older members are removed rather than guessed at, even if the
    // target could have issued them. A reasoning member that is a plain string is treated alike.
    for (const Json& message : {unnamed, unreadable, string_reasoning})
      EXPECT_EQ(shown(prepared_message(message, target)), R"({"content":"a","role":"assistant"})");
  }

  // Named, the same members become blocks and go through the filter like any other.
  const Json anthropic_origin = origin_of("anthropic", "claude-x", "claude", "anthropic-messages");
  // Same provider and family but another model than the origin's, so the block is kept without an
  // exact match of models.
  const gateway::ReplayScope anthropic{"anthropic", "claude-y", WireFormat::anthropic_messages, ModelFamily::claude,
                                       std::nullopt};
  const Json signed_legacy{{"role", "assistant"},
                           {"reasoning_content", "r"},
                           {"reasoning_signature", "s"},
                           {"reasoning_origin", anthropic_origin}};
  const Json kept = prepared_message(signed_legacy, anthropic);
  ASSERT_TRUE(kept.contains("reasoning")) << shown(kept);
  ASSERT_EQ(kept["reasoning"].size(), 1u);
  const Json& block = kept["reasoning"][0];
  EXPECT_EQ(block["kind"], "text");
  EXPECT_EQ(block["text"], "r");
  EXPECT_EQ(block["signature"], "s");
  EXPECT_EQ(block["source_field"], "reasoning_content");
  EXPECT_EQ(block["origin"]["model"], "claude-x");
  // The older members must go once they have become a block; otherwise the reasoning would be sent
  // twice.
  EXPECT_FALSE(kept.contains("reasoning_content") || kept.contains("reasoning_origin"));

  // For this target the signature decides: the same text without it does not pass.
  Json unsigned_legacy = signed_legacy;
  unsigned_legacy.erase("reasoning_signature");
  // Its reasoning gone, the turn has nothing left to say and is left out.
  EXPECT_EQ(shown(prepared(Json{{"messages", {unsigned_legacy}}}, anthropic)), R"({"messages":[]})");

  // A chat engine's typed details come back as they were, through the named origin.
  const Json details{{"type", "reasoning.text"}, {"text", "T"}};
  const Json chat_legacy{{"role", "assistant"},
                         {"reasoning_details", {details}},
                         {"reasoning_origin", origin_of("vllm", "ds", "deepseek", "openai-chat")}};
  const gateway::ReplayScope engine{"vllm", "ds-2", WireFormat::openai_chat, ModelFamily::deepseek, std::nullopt};
  // The engine gets the original details and, as a deepseek target, the plain text as well.
  EXPECT_EQ(shown(prepared_message(chat_legacy, engine)),
            shown(Json{{"role", "assistant"}, {"reasoning_details", {details}}, {"reasoning_content", "T"}}));
  // The same turn for the anthropic target loses its only content, so the whole message goes.
  EXPECT_EQ(shown(prepared(Json{{"messages", {chat_legacy}}}, anthropic)), R"({"messages":[]})");
}

TEST(PrepareOutboundReasoning, ReasoningPartsLeaveEveryContentArray) {
  // Covers both ways a part can be marked: by its type, or by a thought flag that is the boolean
  // true. The string "true" and false do not mark it, and an entry that is not an object is left
  // alone.
  const Json content = Json::array({Json{{"type", "text"}, {"text", "a"}},
                                    Json{{"type", "thinking"}, {"thinking", "t"}},
                                    Json{{"type", "reasoning"}},
                                    Json{{"type", "redacted_thinking"}, {"data", "d"}},
                                    Json{{"type", "text"}, {"text", "b"}, {"thought", true}},
                                    Json{{"type", "text"}, {"text", "c"}, {"thought", "true"}},
                                    Json{{"type", "text"}, {"text", "d"}, {"thought", false}},
                                    Json("plain")});
  const Json kept = Json::array({content[0], content[5], content[6], content[7]});
  for (const Dialect& dialect : dialects()) {
    SCOPED_TRACE(dialect.name);
    const gateway::ReplayScope target{"p", "m", dialect.wire, ModelFamily::gpt, std::nullopt};
    // The user turn holds the same parts, because the cleaning does not depend on the role.
    const Json out = prepared(
        Json{{"messages", {{{"role", "user"}, {"content", content}}, {{"role", "assistant"}, {"content", content}}}}},
        target);
    EXPECT_EQ(shown(out["messages"][0]["content"]), shown(kept));
    EXPECT_EQ(shown(out["messages"][1]["content"]), shown(kept));
  }
}

TEST(PrepareOutboundReasoning, ExtensionMembersCarryNoReasoning) {
  // This origin names the target itself, so the removal below is not due to a mismatch: calls
  // inside an extension member lose their signature regardless.
  const Json signature{{"data", "sig"}, {"origin", origin_of("p", "m", "gpt", "openai-chat")}};
  const Json request{
      {"model", "p/m"},
      {"x-responses-controls", {{"input", {{{"type", "reasoning"}, {"summary", Json::array()}},
                                           {{"type", "message"},
                                            {"reasoning_content", "r"},
                                            {"content", {{{"type", "thinking"}}, {{"type", "output_text"}}}}}}}}},
      {"x-gemini",
       {{"contents",
         {{{"role", "model"},
           {"parts",
            {{{"text", "t"}, {"thought", true}}, {{"text", "v"}, {"thoughtSignature", "s"}}}}}}},
        {"other", {{{"type", "reasoning"}}}}}},
      {"x-history",
       {{"messages",
         {{{"role", "assistant"},
           {"reasoning", {{{"kind", "text"}}}},
           {"thought_signature", "z"},
           {"tool_calls", {{{"id", "c"}, {"thought_signature", signature}}, "odd"}}}}},
        {"input", "not a list"}}},
      {"x-list", {{{"type", "reasoning"}}}},
      {"y-kept", {{"input", {{{"type", "reasoning"}}}}}},
      {"messages", "not a list"}};
  const Json before = request;
  const gateway::ReplayScope target{"p", "m", WireFormat::openai_chat, ModelFamily::gpt, std::nullopt};
  Json expected = request;
  // Cleaning reaches the lists named input, contents and messages inside objects whose key starts
  // with "x-". The list under other, the extension that is itself an array, the key starting with
  // "y-", and values that are not lists stay as they were.
  expected["x-responses-controls"]["input"] =
      Json::array({Json{{"type", "message"}, {"content", {{{"type", "output_text"}}}}}});
  // The part marked as thought is removed whole, while an ordinary part loses just its signature.
  expected["x-gemini"]["contents"] = {{{"role", "model"}, {"parts", {{{"text", "v"}}}}}};
  // The odd entry in tool_calls is not an object and keeps its place.
  expected["x-history"]["messages"] = {{{"role", "assistant"}, {"tool_calls", {{{"id", "c"}}, "odd"}}}};
  EXPECT_EQ(shown(prepared(request, target)), shown(expected));
  EXPECT_EQ(request, before);
}

TEST(PrepareOutboundReasoning, OversizedReasoningFailsAndChangesNothing) {
  // Besides the oversized list there is reasoning in the content and in an extension, so a
  // conversion that edits before it fails would show up in the comparison with the copy.
  Json request{{"messages",
                {{{"role", "assistant"}, {"reasoning", Json::array()}, {"content", {{{"type", "thinking"}}}}}}},
               {"x-e", {{"input", {{{"type", "reasoning"}}}}}}};
  // One entry over what is accepted: 16385 entries fail, and the 16384 left after the erase below
  // pass.
  for (int i = 0; i < 16385; ++i) request["messages"][0]["reasoning"].push_back(nullptr);
  const Json before = request;
  const gateway::ReplayScope target{"p", "m", WireFormat::openai_chat, ModelFamily::gpt, std::nullopt};
  const auto out = prepare_outbound_reasoning(request, target);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            gateway::GatewayError::provider_error(400, "request reasoning metadata exceeds derived size limit"));
  EXPECT_EQ(request, before);
  // Giving the request up must not change the outcome; the error is the same.
  const auto moved = prepare_outbound_reasoning(Json(request), target);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), out.error());

  request["messages"][0]["reasoning"].erase(0);
  // Now within the limit, the null entries yield no blocks and the thinking part is removed, so
  // the turn is empty and dropped, and the extension's input list ends up empty but present.
  EXPECT_EQ(shown(prepared(request, target)), R"({"messages":[],"x-e":{"input":[]}})");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
