/*
 * Checks how an upstream answer's tool calls are projected onto the canonical answer. Six tests
 * build a serving scope, an upstream answer in that scope's wire format and a canonical answer,
 * then let project_upstream_tool_calls rewrite the canonical answer in place while it charges a
 * metadata budget. The calls of the two answers are paired by position, so both builders need the
 * same number of calls unless the mismatch itself is under test. The remaining tests run smaller
 * steps alone: lifting a Google signature out of a call, restamping wire ids and stamping an
 * origin.
 */
#include "streaming/toolcall/projection.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "json/time.hpp"
#include "streaming/toolcall/replay_scope.hpp"

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using test_support::scope_of;

using gateway::GatewayError;

using model::WireFormat;
using Json = nlohmann::json;

// The prefix is followed by exactly 32 lowercase hex digits; the anchors make a longer id or an
// upstream id left in place fail the match.
const std::regex kOwnedId("^call_cv_[0-9a-f]{32}$");
// The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
// It is 36 characters long, which is why a scope with a suffix is cut to 36 before matching.
const std::regex kAnswerScope("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The id is a Json value rather than a string, so a caller can pass any JSON type. The arguments
// are JSON text, as in a chat answer, not a nested object.
Json canonical_call(Json id, const std::string& name = "f", const std::string& arguments = "{}") {
  return Json{{"id", std::move(id)}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// An empty list leaves the tool_calls member out altogether instead of writing an empty array. The
// finish reason defaults to "stop", so a test that sees "tool_calls" afterwards knows that the
// projection changed it.
Json canonical_answer(std::vector<Json> calls, const std::string& finish = "stop") {
  Json message = {{"role", "assistant"}, {"content", nullptr}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  // The extra pair of braces around the choice makes "choices" a one-element array holding an
  // object; with one pair fewer it would become the object itself.
  return Json{{"object", "chat.completion"},
              {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}};
}

// An upstream chat answer whose calls have the given ids (null: no id member).
Json chat_upstream(const std::vector<Json>& ids) {
  Json calls = Json::array();
  for (const auto& id : ids) {
    Json c = {{"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
    // A null entry leaves the id member out, which differs from sending "id": null.
    if (!id.is_null()) c["id"] = id;
    calls.push_back(std::move(c));
  }
  return Json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"tool_calls", calls}}}}}}};
}

// Starts a fresh budget on each call, for tests that don't look at the charges. Tests that do must
// build the budget themselves and call the projection directly.
std::expected<void, GatewayError> project(const gateway::ReplayScope& serving, const Json& upstream, Json& canonical) {
  auto budget = chunk_metadata_budget(false);
  return project_upstream_tool_calls(serving, upstream, canonical, budget);
}

// Follows two chat calls through the projection: each gets a new owned id, its upstream id moves
// into a single wire_ids entry, and both entries share one scope because they come from the same
// choice of the same answer.
TEST(ProjectUpstreamToolCalls, ChatCallsGetOwnedIdsAndTheirUpstreamIdentity) {
  const auto serving = scope_of("openai", WireFormat::openai_chat);
  const Json upstream = chat_upstream({"call_a", "call_b"});
  Json canonical = canonical_answer({canonical_call("call_a"), canonical_call("call_b")});
  auto budget = chunk_metadata_budget(false);
  ASSERT_TRUE(project_upstream_tool_calls(serving, upstream, canonical, budget));

  const Json& choice = canonical["choices"][0];
  // The canonical answer was built with "stop", and a choice that carries calls must tell the
  // client so.
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  const Json& calls = choice["message"]["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  const std::string scope = calls[0]["wire_ids"][0]["scope"];
  // A chat scope is the answer's UUID plus the choice, here 36 + 9 characters. The ASSERT comes
  // first because the substr below relies on that layout.
  ASSERT_TRUE(scope.ends_with("/choice:0")) << scope;
  EXPECT_TRUE(std::regex_match(scope.substr(0, 36), kAnswerScope)) << scope;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string id = calls[i]["id"];
    EXPECT_TRUE(std::regex_match(id, kOwnedId)) << id;
    EXPECT_EQ(calls[i]["type"], "function");
    // Comparing the whole array also proves that there is one entry and no further member. The
    // part_id is the call's position as text, so "call_a" has "0" and "call_b" has "1".
    EXPECT_EQ(calls[i]["wire_ids"],
              Json::parse(
                  fmt::format(R"([{{"id":"{}","part_id":"{}","provider":"openai","scope":"{}","wire":"openai-chat"}}])",
                              i == 0 ? "call_a" : "call_b", i, scope)));
  }
  EXPECT_NE(calls[0]["id"], calls[1]["id"]);
  // Each identity is charged as two items, and the two calls give 2 x 2 = 4.
  EXPECT_EQ(budget.used_items, 4u) << "two identities";

  // Every answer gets a scope of its own.
  Json again = canonical_answer({canonical_call("call_a"), canonical_call("call_b")});
  ASSERT_TRUE(project(serving, upstream, again));
  EXPECT_NE(again["choices"][0]["message"]["tool_calls"][0]["wire_ids"][0]["scope"], scope);
}

TEST(ProjectUpstreamToolCalls, AnthropicAndGeminiIdentities) {
  // The text block comes first on purpose: the Anthropic part_id is the position in the content
  // list, so the only tool call gets "1" and not "0".
  const Json anthropic_upstream = Json::parse(R"({"content":[{"type":"text","text":"Let me look."},
      {"type":"tool_use","id":"toolu_1","name":"f","input":{}}],"stop_reason":"tool_use"})");
  Json anthropic = canonical_answer({canonical_call("toolu_1")}, "tool_calls");
  ASSERT_TRUE(project(scope_of("anthropic", WireFormat::anthropic_messages), anthropic_upstream, anthropic));
  const Json& a = anthropic["choices"][0]["message"]["tool_calls"][0]["wire_ids"][0];
  EXPECT_EQ(a["part_id"], "1");
  EXPECT_EQ(a["id"], "toolu_1");
  EXPECT_EQ(a["wire"], "anthropic-messages");
  // The pattern is anchored at both ends, so this also proves that an Anthropic scope has no
  // "/choice:" suffix.
  EXPECT_TRUE(std::regex_match(a["scope"].get<std::string>(), kAnswerScope)) << a["scope"];

  // Neither upstream call has an id, which Gemini allows, so the missing id must not be refused as
  // it is for chat.
  const Json gemini_upstream = Json::parse(R"({"candidates":[{"content":{"parts":[
      {"functionCall":{"name":"f","args":{}}},{"functionCall":{"name":"f","args":{}}}]}}]})");
  Json gemini = canonical_answer({canonical_call("local_0"), canonical_call("local_1")});
  ASSERT_TRUE(project(scope_of("gemini", WireFormat::google_generate_content), gemini_upstream, gemini));
  const Json& calls = gemini["choices"][0]["message"]["tool_calls"];
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& w = calls[i]["wire_ids"][0];
    // The member has to be there and be null. contains() runs first because operator[] on a const
    // object is undefined for an absent key.
    EXPECT_TRUE(w.contains("id") && w["id"].is_null());
    EXPECT_EQ(w["part_id"], std::to_string(i));
    EXPECT_EQ(w["wire"], "google-generate-content");
  }
  EXPECT_NE(calls[0]["id"], calls[1]["id"]) << "calls without ids are told apart by position";
}

// Runs each malformed call against the same chat scope and expects the one reason that belongs to
// it. Rows with an empty reason are near misses that must pass, such as a call without a type next
// to one whose type is "custom".
TEST(ProjectUpstreamToolCalls, RefusedCalls) {
  const auto chat = scope_of("openai", WireFormat::openai_chat);
  Json no_type = canonical_call("a");
  no_type.erase("type");
  Json custom = canonical_call("a");
  custom["type"] = "custom";
  Json numeric_type = canonical_call("a");
  numeric_type["type"] = 1;
  Json no_function = canonical_call("a");
  no_function.erase("function");
  Json object_arguments = canonical_call("a");
  object_arguments["function"]["arguments"] = Json::object();
  // Builds an array of 20,000 zeros: one from the opening text and 19,999 from the loop. It is
  // valid JSON, so the refusal can only come from its number of nodes and not from its syntax.
  std::string wide = "[0";
  for (int i = 1; i < 20000; ++i) wide += ",0";
  wide += "]";

  struct Case {
    const char* name;
    Json upstream;
    Json canonical;
    std::string reason;  // empty: passes
  };
  Json text_calls = canonical_answer({});
  text_calls["choices"][0]["message"]["tool_calls"] = "x";
  // The second choice is a copy of the first and still says index 0, in the upstream answer below
  // as well. That this case passes shows that duplicate ids are looked for within one entry of the
  // list, not across entries that share an index.
  Json two_choices = canonical_answer({canonical_call("a")});
  two_choices["choices"].push_back(two_choices["choices"][0]);
  Json two_upstream = chat_upstream({"a"});
  two_upstream["choices"].push_back(two_upstream["choices"][0]);

  // A shorter list, a longer list and a value that is no list share one reason, since in each of
  // them a call can't be paired with its upstream identity. The row with cut-off arguments holds
  // the text {"q": and the one after it holds an object where text is required.
  const std::vector<Case> cases = {
      {"fewer calls than upstream", chat_upstream({"a", "b"}), canonical_answer({canonical_call("a")}),
       "call projection lost its wire identity"},
      {"more calls than upstream", chat_upstream({"a"}), canonical_answer({canonical_call("a"), canonical_call("b")}),
       "call projection lost its wire identity"},
      {"calls not a list", chat_upstream({"a"}), text_calls, "call projection lost its wire identity"},
      {"no function", chat_upstream({"a"}), canonical_answer({no_function}), "call has no function name"},
      {"empty name", chat_upstream({"a"}), canonical_answer({canonical_call("a", "")}), "call has no function name"},
      {"type custom", chat_upstream({"a"}), canonical_answer({custom}), "unsupported call type"},
      {"type not a text", chat_upstream({"a"}), canonical_answer({numeric_type}), "unsupported call type"},
      {"no type", chat_upstream({"a"}), canonical_answer({no_type}), ""},
      {"chat call without id", chat_upstream({nullptr}), canonical_answer({canonical_call("x")}),
       "missing correlation id"},
      {"one id twice in a choice", chat_upstream({"a", "a"}),
       canonical_answer({canonical_call("a"), canonical_call("a")}), "duplicate correlation id"},
      {"one id in two choices", two_upstream, two_choices, ""},
      {"arguments cut short", chat_upstream({"a"}), canonical_answer({canonical_call("a", "f", "{\"q\":")}),
       "arguments are not complete JSON"},
      {"arguments not a text", chat_upstream({"a"}), canonical_answer({object_arguments}),
       "arguments are not complete JSON"},
      {"arguments too wide", chat_upstream({"a"}), canonical_answer({canonical_call("a", "f", wide)}),
       "tool arguments exceed JSON complexity limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The projection writes into its argument and the cases are const, so each run works on a
    // copy.
    Json canonical = c.canonical;
    const auto got = project(chat, c.upstream, canonical);
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << got.error().display();
    } else {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined, so the
      // test must stop here if the call was accepted.
      ASSERT_FALSE(got);
      // The whole error is compared, with status 502 and the common prefix, so each reason in the
      // table has to be the complete rest of the message.
      EXPECT_EQ(got.error(), GatewayError::provider_error(502, "invalid upstream tool call: " + c.reason));
    }
  }
}

// Shows what the projection fills in and what it leaves alone: a missing type becomes "function",
// a finish reason of "length" stays, and an answer without calls comes back equal to what went in.
TEST(ProjectUpstreamToolCalls, FinishReasonAndTypeRules) {
  const auto chat = scope_of("openai", WireFormat::openai_chat);
  Json no_type = canonical_call("a");
  no_type.erase("type");
  Json length = canonical_answer({no_type}, "length");
  ASSERT_TRUE(project(chat, chat_upstream({"a"}), length));
  // "length" says that the output was cut off, which a client would no longer learn if it were
  // replaced by "tool_calls" the way "stop" is.
  EXPECT_EQ(length["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(length["choices"][0]["message"]["tool_calls"][0]["type"], "function");

  Json text_only = canonical_answer({});
  // The upstream answer has an empty call list and the canonical one has no list at all. The two
  // count as equal, and the finish reason remains "stop".
  ASSERT_TRUE(project(chat, chat_upstream({}), text_only));
  EXPECT_EQ(text_only, canonical_answer({}));

  Json no_choices = {{"object", "chat.completion"}};
  // The upstream answer has a call but the canonical one has no choices to project onto. That
  // passes, unlike a choice with too few calls.
  ASSERT_TRUE(project(chat, chat_upstream({"a"}), no_choices));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(no_choices, (Json{{"object", "chat.completion"}}));
}

// A chat answer can carry a Google signature nested in extra_content. The projection moves it to
// the call's own thought_signature, adds where it came from, and records the nested path in the
// wire identity.
TEST(ProjectUpstreamToolCalls, GoogleSignatureInsideAChatAnswer) {
  auto serving = scope_of("gemini-compat", WireFormat::openai_chat, "gemini-3-pro");
  serving.family = model::ModelFamily::gemini;
  serving.account = "sha256:abc";
  Json call = canonical_call("a");
  call["extra_content"] = {{"google", {{"thought_signature", "sig"}}}};
  Json kept = canonical_call("b");
  // This call has a sibling at both levels, "other" beside the signature and "note" beside
  // "google", so neither object may disappear with the signature.
  kept["extra_content"] = {{"google", {{"thought_signature", "sig2"}, {"other", 1}}}, {"note", true}};
  Json canonical = canonical_answer({call, kept});
  auto budget = chunk_metadata_budget(false);
  // The origin takes its time from the clock, so the test brackets the call between two readings
  // instead of expecting a fixed value.
  const auto before = corvane::json::utc_now();
  ASSERT_TRUE(project_upstream_tool_calls(serving, chat_upstream({"a", "b"}), canonical, budget));
  const auto after = corvane::json::utc_now();

  const Json& first = canonical["choices"][0]["message"]["tool_calls"][0];
  // The signature was the only content, so the emptied "google" object and then the emptied
  // extra_content go with it.
  EXPECT_FALSE(first.contains("extra_content"));
  const auto signature = model::thought_signature_from_json(first["thought_signature"]);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->data, "sig");
  EXPECT_EQ(signature->origin.provider, "gemini-compat");
  EXPECT_EQ(signature->origin.model, "gemini-3-pro");
  EXPECT_EQ(signature->origin.family, serving.family);
  EXPECT_EQ(signature->origin.wire, WireFormat::openai_chat);
  EXPECT_EQ(signature->origin.account, serving.account);
  EXPECT_GE(signature->origin.received_at, before);
  EXPECT_LE(signature->origin.received_at, after);
  EXPECT_EQ(first["wire_ids"][0]["signature_field"], "extra_content.google.thought_signature");

  const Json& second = canonical["choices"][0]["message"]["tool_calls"][1];
  EXPECT_EQ(second["extra_content"], Json::parse(R"({"google":{"other":1},"note":true})"));
  EXPECT_EQ(second["thought_signature"]["data"], "sig2");

  // Two identities, then per signature 204 + 2 x (data + provider + model + account + 945) bytes.
  const std::uint64_t b = 13 + 12 + 10;
  // The sum b is the provider, model and account text: 13 + 12 + 10 = 35. An identity counts 13
  // for the provider, 36 + 9 for the scope, and one each for part id and upstream id, so 2 x 60 +
  // 2016 = 2136 bytes, or 4272 for both calls.
  const std::uint64_t identities = 2 * (2 * (13 + 36 + 9 + 1 + 1) + 2016);
  // "sig" costs 204 + 2 x (3 + 35 + 945) = 2170 bytes and "sig2", one character longer, 2172. With
  // the identities that makes 8614.
  EXPECT_EQ(budget.used_bytes, identities + 204 + 2 * (3 + b + 945) + 204 + 2 * (4 + b + 945));
  EXPECT_EQ(budget.used_items, 4u + 6u + 6u);
}

TEST(ProjectUpstreamToolCalls, SignatureOverTheMetadataBudgetIsRefused) {
  const auto serving = scope_of("p", WireFormat::openai_chat);
  Json call = canonical_call("a");
  call["extra_content"] = {{"google", {{"thought_signature", std::string(1000, 's')}}}};
  Json canonical = canonical_answer({call});
  // The identity needs 2112 bytes and the signature 204 + 2 x 1947 = 4098, together 6210. The
  // limit is 6209, one byte short, so the identity fits and only the signature can push the total
  // over.
  MetadataBudget budget{0, 0, 2 * (1 + 45 + 1 + 1) + 2016 + 204 + 2 * (1000 + 2 + 945) - 1, 4096, false};
  const auto got = project_upstream_tool_calls(serving, chat_upstream({"a"}), canonical, budget);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"));
}

// Checks both the returned value and what is left of the call, since the function edits its
// argument.
TEST(GeminiThoughtSignature, RemovesTheSignatureAndWhatItLeavesEmpty) {
  struct Case {
    Json call;
    std::optional<Json> removed;
    Json after;
  };
  // A signature is returned whatever its JSON type. Empty objects are removed even when there was
  // no signature in them, while a member of the wrong type, such as a text for "google" or a list
  // for extra_content, stays untouched. A call that is not an object passes through as well.
  const std::vector<Case> cases = {
      {Json::parse(R"({"id":"a","extra_content":{"google":{"thought_signature":"s"}}})"), Json("s"),
       Json::parse(R"({"id":"a"})")},
      {Json::parse(R"({"extra_content":{"google":{"thought_signature":{"x":1},"k":2}}})"), Json::parse(R"({"x":1})"),
       Json::parse(R"({"extra_content":{"google":{"k":2}}})")},
      {Json::parse(R"({"extra_content":{"google":{},"other":1}})"), std::nullopt,
       Json::parse(R"({"extra_content":{"other":1}})")},
      {Json::parse(R"({"extra_content":{}})"), std::nullopt, Json::parse(R"({})")},
      {Json::parse(R"({"extra_content":{"google":"s"}})"), std::nullopt,
       Json::parse(R"({"extra_content":{"google":"s"}})")},
      {Json::parse(R"({"extra_content":[]})"), std::nullopt, Json::parse(R"({"extra_content":[]})")},
      {Json::parse(R"({"id":"a"})"), std::nullopt, Json::parse(R"({"id":"a"})")},
      {Json::parse(R"("not a call")"), std::nullopt, Json::parse(R"("not a call")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    Json call = c.call;
    EXPECT_EQ(gemini_thought_signature(call), c.removed);
    EXPECT_EQ(call, c.after);
  }
}

// Restamping overwrites provider and wire where an entry has them and adds neither where it
// doesn't, so the entry with only a scope stays as it is. It reaches calls under "delta" and under
// "message", and passes over values of the wrong shape.
TEST(StampWireIds, RestampsProviderAndWireOnly) {
  Json chunk = Json::parse(R"({"choices":[
      {"delta":{"tool_calls":[{"id":"call_cv_1","wire_ids":[
          {"provider":"upstream-name","wire":"openai-chat","scope":"s","part_id":"0","id":"c1","item_id":"i"},
          {"provider":"served","wire":7,"scope":"s","part_id":"1","id":null},
          {"scope":"s"},
          "not an entry"]}]}},
      {"message":{"tool_calls":[{"wire_ids":[{"provider":"x","wire":"anthropic-messages"}]},{"wire_ids":{}},{}]}},
      {"message":{"tool_calls":"x"}},
      5]})");
  // Copied before the stamping, then edited by hand, so the comparison fails on any change beyond
  // those listed here. The second entry already names "served", so only its wire, a number, is
  // replaced.
  Json expected = chunk;
  expected["choices"][0]["delta"]["tool_calls"][0]["wire_ids"][0]["provider"] = "served";
  expected["choices"][0]["delta"]["tool_calls"][0]["wire_ids"][0]["wire"] = "openai-responses";
  expected["choices"][0]["delta"]["tool_calls"][0]["wire_ids"][1]["wire"] = "openai-responses";
  expected["choices"][1]["message"]["tool_calls"][0]["wire_ids"][0]["provider"] = "served";
  expected["choices"][1]["message"]["tool_calls"][0]["wire_ids"][0]["wire"] = "openai-responses";
  stamp_wire_ids(chunk, scope_of("served", WireFormat::openai_responses));
  EXPECT_EQ(chunk, expected);

  // Here "choices" is an object and not a list; nothing in it may be taken for a choice.
  Json odd = Json::parse(R"({"choices":{"message":{}}})");
  const Json odd_before = odd;
  stamp_wire_ids(odd, scope_of("served", WireFormat::openai_chat));
  EXPECT_EQ(odd, odd_before);
}

TEST(StampOrigin, CopiesTheScopeAndTakesTheTimeNow) {
  gateway::ReplayScope scope{"p", "m", WireFormat::anthropic_messages, model::ModelFamily::gemini, "sha256:1"};
  const auto before = corvane::json::utc_now();
  const auto origin = gateway::stamp_origin(scope);
  const auto after = corvane::json::utc_now();
  EXPECT_EQ(origin.provider, "p");
  EXPECT_EQ(origin.model, "m");
  EXPECT_EQ(origin.family, scope.family);
  EXPECT_EQ(origin.wire, WireFormat::anthropic_messages);
  EXPECT_EQ(origin.account, scope.account);
  EXPECT_GE(origin.received_at, before);
  EXPECT_LE(origin.received_at, after);
  // A scope without an account must give an origin without one, not an origin with an empty text.
  scope.account.reset();
  EXPECT_FALSE(gateway::stamp_origin(scope).account.has_value());
}

}  // namespace
}  // namespace corvane::streaming::toolcall
