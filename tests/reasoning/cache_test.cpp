/*
 * Checks how a request's "x-cache" policy turns into cache breakpoints. Segments are applied to a
 * request first, giving a marked copy; the policy step then edits the body for the wire in place,
 * taking out "x-cache", limiting breakpoints, checking the order of lifetimes or setting the cache
 * key. Both steps read the policy from the request and report a bad one with the same kind of 400
 * error. Most checks look at the result through the list of breakpoint paths, whose order also
 * decides which breakpoints are dropped and which lifetime counts as earlier.
 */
#include "reasoning/cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "json/write.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using model::WireFormat;
using nlohmann::json;

// Tests that claim something for every wire loop over this list, so a new wire format is covered
// only once it is added here.
constexpr std::array<WireFormat, 4> kWires = {WireFormat::anthropic_messages, WireFormat::openai_responses,
                                              WireFormat::openai_chat, WireFormat::google_generate_content};

// The qualified name is needed because the using declaration above makes plain "json" the value
// type, which hides the corvane::json namespace.
std::string shown(const json& value) { return corvane::json::to_json_string(value); }

// Three user/assistant turns, the middle one with `middle` as content, and the given `x-cache`.
json three_messages(const json& x_cache, const json& middle = "hi") {
  // Valid message indices are 0 to 2, so 3 is the first one out of range in the tests below.
  return json{
      {"model", "m"},
      {"messages", json::array({json{{"role", "user"}, {"content", "a"}}, json{{"role", "user"}, {"content", middle}},
                                json{{"role", "assistant"}, {"content", "c"}}})},
      {"x-cache", x_cache}};
}

// Segments keep the order given and repeated indices are not merged, which the tests on duplicates
// and on the limit depend on.
json segments_at(std::initializer_list<std::pair<int, const char*>> marks) {
  json segments = json::array();
  for (const auto& [index, stability] : marks)
    segments.push_back(json{{"upto_message", index}, {"stability", stability}});
  return json{{"segments", std::move(segments)}};
}

// A failure is recorded without stopping, since fatal assertions cannot be used in a function that
// returns a value. The caller then gets a null value.
json segmented(const json& request, WireFormat wire = WireFormat::anthropic_messages) {
  auto result = apply_cache_segments(request, wire);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  return result ? *result : json();
}

// The reason is given without its prefix, which is the same for every policy error.
void expect_cache_error(const gateway::GatewayError& error, const std::string& reason) {
  EXPECT_TRUE(error.is(gateway::GatewayError::Kind::ProviderError));
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.text, "invalid x-cache: " + reason);
  EXPECT_FALSE(error.retry_after.has_value());
}

TEST(CacheSegments, StabilityDecidesTheLifetimeOfTheMiddleMessage) {
  // A breakpoint needs a block to sit on, so string content becomes a one-element list of text
  // blocks. "turn" sets no breakpoint, and its content stays a plain string.
  const std::array<std::pair<const char*, const char*>, 3> cases = {{
      {"static", R"([{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"hi","type":"text"}])"},
      {"session", R"([{"cache_control":{"ttl":"5m","type":"ephemeral"},"text":"hi","type":"text"}])"},
      {"turn", R"("hi")"},
  }};
  for (const auto& [stability, content] : cases) {
    const json out = segmented(three_messages(segments_at({{1, stability}})));
    EXPECT_EQ(shown(out["messages"][1]["content"]), content) << stability;
    EXPECT_EQ(out["messages"][0]["content"], "a");
    EXPECT_EQ(out["messages"][2]["content"], "c");
  }
}

TEST(CacheSegments, LastSegmentForAMessageWinsAndPlacesOneBreakpoint) {
  // Both segments name message 1. The later "session" replaces "static", so the lifetime is 5m and
  // not 1h, and the message is marked once.
  const json out = segmented(three_messages(segments_at({{1, "static"}, {1, "session"}})));
  EXPECT_EQ(shown(out["messages"][1]["content"]),
            R"([{"cache_control":{"ttl":"5m","type":"ephemeral"},"text":"hi","type":"text"}])");
  EXPECT_EQ(cache_breakpoint_paths(out), std::vector<std::string>{"/messages/1/content/0"});
}

TEST(CacheSegments, MarkedBlockFollowsTheMessageShape) {
  // Each message gets a shape with a different place for its mark: the last tool call for an
  // assistant message with calls, the message itself for a tool result, and the last block for a
  // list.
  json request = three_messages(segments_at({{0, "static"}, {1, "static"}, {2, "static"}}));
  request["messages"][0] = json::parse(
      R"({"role":"assistant","content":"x","tool_calls":[{"id":"a","type":"function"},{"id":"b","type":"function"}]})");
  request["messages"][1] = json::parse(R"({"role":"tool","tool_call_id":"b","content":"result"})");
  request["messages"][2] =
      json::parse(R"({"role":"assistant","content":[{"type":"text","text":"t"},{"type":"thinking","thinking":"r"}]})");
  const json out = segmented(request);
  EXPECT_EQ(cache_breakpoint_paths(out), (std::vector<std::string>{"/messages/0/tool_calls/1", "/messages/1"}));
  EXPECT_EQ(out["messages"][0]["content"], "x");
  EXPECT_EQ(out["messages"][1]["content"], "result");
  // The last block is a thinking block, which takes no breakpoint. The mark does not move back to
  // the text block before it, so the message stays as it was.
  EXPECT_EQ(out["messages"][2], request["messages"][2]);

  request["messages"][2]["content"][1]["type"] = "redacted_thinking";
  EXPECT_EQ(segmented(request)["messages"][2], request["messages"][2]);
}

TEST(CacheSegments, IndexPastTheMessagesFailsEvenBesideValidSegments) {
  // The second policy pairs a valid index with a bad one on a "turn" segment. The index is checked
  // even though that segment would place nothing, and the whole request fails instead of being
  // partly marked.
  for (const json& policy : {segments_at({{3, "static"}}), segments_at({{0, "static"}, {3, "turn"}})}) {
    const auto result = apply_cache_segments(three_messages(policy), WireFormat::anthropic_messages);
    ASSERT_FALSE(result.has_value());
    expect_cache_error(result.error(), "segment message index is out of range");
  }
  // Without messages every index is out of range.
  json no_messages = three_messages(segments_at({{0, "static"}}));
  no_messages.erase("messages");
  EXPECT_FALSE(apply_cache_segments(no_messages, WireFormat::anthropic_messages).has_value());
}

TEST(CacheSegments, TopLevelBreakpointGoesOnlyWhenThereAreSegments) {
  // A "turn" segment marks no message, yet its presence is enough to remove the top-level
  // breakpoint. With an empty segment list the request comes back untouched.
  json request = three_messages(segments_at({{1, "turn"}}));
  request["cache_control"] = json{{"type", "ephemeral"}};
  EXPECT_FALSE(segmented(request).contains("cache_control"));
  request["x-cache"] = json{{"segments", json::array()}};
  EXPECT_EQ(segmented(request), request);
}

TEST(CacheSegments, OtherWiresAndRequestsWithoutPolicyAreUnchanged) {
  // Unchanged here includes "x-cache" itself, which this step leaves in the request; taking it out
  // of the body belongs to the policy step.
  const json request = three_messages(segments_at({{1, "static"}}));
  for (const WireFormat wire : kWires) {
    if (wire == WireFormat::anthropic_messages) continue;
    EXPECT_EQ(segmented(request, wire), request) << model::wire_format_name(wire);
  }
  json plain = request;
  plain.erase("x-cache");
  EXPECT_EQ(segmented(plain), plain);
}

// Breakpoints on two tools, a system block and the first three messages, and a fourth message without one.
json six_breakpoints() {
  return json::parse(R"({
    "tools":[{"name":"t0","cache_control":{"type":"ephemeral"}},{"name":"t1","cache_control":{"type":"ephemeral"}}],
    "system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],
    "messages":[
      {"role":"user","content":[{"type":"text","text":"m0","cache_control":{"type":"ephemeral"}}]},
      {"role":"assistant","content":[{"type":"text","text":"m1","cache_control":{"type":"ephemeral","ttl":"5m"}}]},
      {"role":"user","content":[{"type":"text","text":"m2","cache_control":{"type":"ephemeral"}}]},
      {"role":"user","content":"m3"}]})");
}

TEST(CacheBreakpoints, PathsFollowToolsSystemMessagesThenTheRoot) {
  // Within a message the order is the message itself, its content blocks, then its tool calls. The
  // root comes last, as the empty path, although it is written first here. An empty cache_control
  // object counts, while a system string and a message that is no object are passed over.
  const json value = json::parse(R"({
    "cache_control":{},
    "tools":[{"cache_control":{}},{"name":"plain"}],
    "system":"not a list",
    "messages":[
      {"role":"assistant","cache_control":{},"content":[{"type":"text"},{"cache_control":{}}],
       "tool_calls":[{"cache_control":{}}]},
      "not an object",
      {"role":"user","content":"text"}]})");
  EXPECT_EQ(cache_breakpoint_paths(value), (std::vector<std::string>{"/tools/0", "/messages/0", "/messages/0/content/1",
                                                                     "/messages/0/tool_calls/0", ""}));
  // A root that is not an object has no paths, even if its elements carry breakpoints.
  EXPECT_TRUE(cache_breakpoint_paths(json::array({json{{"cache_control", {}}}})).empty());
}

TEST(CacheBreakpoints, LimitDropsTheEarliest) {
  json value = six_breakpoints();
  // Six breakpoints against a limit of four: the first two in path order go, which are those on
  // the two tools.
  limit_cache_breakpoints(value);
  EXPECT_EQ(cache_breakpoint_paths(value),
            (std::vector<std::string>{"/system/0", "/messages/0/content/0", "/messages/1/content/0",
                                      "/messages/2/content/0"}));
  const json limited = value;
  // A second run must change nothing, since four breakpoints are already within the limit.
  limit_cache_breakpoints(value);
  EXPECT_EQ(value, limited);
}

TEST(CacheBreakpoints, SegmentsRespectTheLimitButReMarkExistingBreakpoints) {
  json request = six_breakpoints();
  // The four slots are already taken by the breakpoints that survive the limit. Message 3 would
  // need a fifth and stays unmarked, although its segment comes first. Message 1 already has a
  // breakpoint, so only its lifetime changes, from 5m to 1h.
  request["x-cache"] = segments_at({{3, "static"}, {1, "static"}});
  const json out = segmented(request);
  EXPECT_EQ(cache_breakpoint_paths(out), (std::vector<std::string>{"/system/0", "/messages/0/content/0",
                                                                   "/messages/1/content/0", "/messages/2/content/0"}));
  EXPECT_EQ(out["messages"][3]["content"], "m3");
  EXPECT_EQ(shown(out["messages"][1]["content"][0]["cache_control"]), R"({"ttl":"1h","type":"ephemeral"})");
}

// Tools come before messages in path order, so the first argument is the earlier lifetime. The
// body also carries an "x-cache", so that its removal can be seen.
json anthropic_body(const char* tool_ttl, const char* message_ttl) {
  json body = json::parse(R"({"model":"m","tools":[{"name":"t"}],
    "messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],"x-cache":{"segments":[]}})");
  body["tools"][0]["cache_control"] = json{{"type", "ephemeral"}, {"ttl", tool_ttl}};
  body["messages"][0]["content"][0]["cache_control"] = json{{"type", "ephemeral"}, {"ttl", message_ttl}};
  return body;
}

TEST(CachePolicy, OneHourBreakpointsMustComeFirstUnderAPolicy) {
  // A policy with no segments is still a policy, and that is enough to turn the order check on.
  const json request = json{{"x-cache", json{{"segments", json::array()}}}};
  json body = anthropic_body("5m", "1h");
  const auto refused = apply_cache_policy(request, body, WireFormat::anthropic_messages);
  ASSERT_FALSE(refused.has_value());
  expect_cache_error(refused.error(), "1h breakpoints must precede 5m breakpoints");

  // The same lifetimes the other way round pass, and the body keeps its 1h breakpoint.
  body = anthropic_body("1h", "5m");
  ASSERT_TRUE(apply_cache_policy(request, body, WireFormat::anthropic_messages).has_value());
  EXPECT_FALSE(body.contains("x-cache"));
  EXPECT_TRUE(uses_one_hour_cache_ttl(body));

  // A breakpoint without a lifetime counts as another lifetime.
  body = anthropic_body("1h", "1h");
  body["tools"][0]["cache_control"].erase("ttl");
  EXPECT_FALSE(apply_cache_policy(request, body, WireFormat::anthropic_messages).has_value());

  // Without a policy the order goes unchecked.
  body = anthropic_body("5m", "1h");
  ASSERT_TRUE(apply_cache_policy(json{{"model", "m"}}, body, WireFormat::anthropic_messages).has_value());
  // Apart from the "x-cache" member, which goes even when the request has no policy, the body must
  // be left as it was.
  json expected = anthropic_body("5m", "1h");
  expected.erase("x-cache");
  EXPECT_EQ(body, expected);
  EXPECT_FALSE(uses_one_hour_cache_ttl(anthropic_body("5m", "5m")));
}

TEST(CachePolicy, AnthropicBodyIsLimitedAndLosesItsTopLevelBreakpoint) {
  json body = six_breakpoints();
  // The root breakpoint joins the six nested ones. It is removed altogether, and the nested ones
  // are cut down to the limit.
  body["cache_control"] = json{{"type", "ephemeral"}};
  ASSERT_TRUE(apply_cache_policy(json{{"x-cache", segments_at({{0, "turn"}})}}, body, WireFormat::anthropic_messages)
                  .has_value());
  EXPECT_EQ(cache_breakpoint_paths(body).size(), kMaxCacheBreakpoints);
  EXPECT_FALSE(body.contains("cache_control"));
}

TEST(CachePolicy, KeyReachesOnlyTheResponsesWire) {
  const json request = json{{"x-cache", json{{"segments", json::array()}, {"key", "k"}}}};
  for (const WireFormat wire : kWires) {
    // The body brings a client key and an "x-cache" key of its own. The key that counts is "k"
    // from the request: it replaces the client's on the responses wire, and "other" is dropped
    // with the member that held it.
    json body = json::parse(R"({"model":"m","prompt_cache_key":"client","x-cache":{"key":"other"}})");
    ASSERT_TRUE(apply_cache_policy(request, body, wire).has_value()) << model::wire_format_name(wire);
    EXPECT_FALSE(body.contains("x-cache"));
    EXPECT_EQ(body["prompt_cache_key"], wire == WireFormat::openai_responses ? "k" : "client")
        << model::wire_format_name(wire);
  }
  // Chat and Gemini bodies gain nothing from a policy with segments.
  const json with_segments = three_messages(
      json{{"segments", json::array({json{{"upto_message", 0}, {"stability", "static"}}})}, {"key", "k"}});
  for (const WireFormat wire : {WireFormat::openai_chat, WireFormat::google_generate_content}) {
    json body = json::parse(R"({"model":"m","contents":[{"role":"user","parts":[{"text":"a"}]}]})");
    const json before = body;
    ASSERT_TRUE(apply_cache_policy(with_segments, body, wire).has_value());
    EXPECT_EQ(body, before);
  }
}

TEST(CachePolicy, UnreadablePolicyFailsOnEveryWire) {
  // Four unreadable forms: a null policy, which is not the same as an absent one, segments that
  // are not a list, a segment without an index, and an unknown stability.
  for (const json& x_cache :
       {json(nullptr), json{{"segments", 5}}, json{{"segments", json::array({json{{"stability", "static"}}})}},
        json{{"segments", json::array({json{{"upto_message", 0}, {"stability", "forever"}}})}}}) {
    const json request = three_messages(x_cache);
    // The policy is read before the wire matters, so wires that would place no breakpoint refuse
    // it too.
    for (const WireFormat wire : kWires) {
      const auto segments = apply_cache_segments(request, wire);
      ASSERT_FALSE(segments.has_value()) << shown(x_cache);
      expect_cache_error(segments.error(), "expected segments with message indices and static/session/turn stability");
      json body = json{{"model", "m"}};
      const auto policy = apply_cache_policy(request, body, wire);
      ASSERT_FALSE(policy.has_value()) << shown(x_cache);
      expect_cache_error(policy.error(), "expected segments with message indices and static/session/turn stability");
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
