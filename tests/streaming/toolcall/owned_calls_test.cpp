/*
 * Tests how tool call identities from the wires are tied to ids of the gateway's own that begin
 * with call_cv_. An OwnedCallMap holds both directions: calls lists the wire identities of an
 * owned id, and identities leads from an identity's key back to that id. Registering, finding and
 * retargeting a call all work on this map and must keep the two sides in step. The later tests
 * cover the step before it: building identities from an upstream answer while charging their size
 * to a metadata budget.
 */
#include "streaming/toolcall/owned_calls.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "streaming/toolcall/call_identity.hpp"
#include "streaming/toolcall/tool_errors.hpp"
#include "streaming/toolcall/replay_scope.hpp"

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using test_support::scope_of;

using gateway::GatewayError;

using model::WireFormat;
using model::WireToolId;
using Json = nlohmann::json;

// Leaves item_id and signature_field empty; tests that need them set them on the result. The
// initializer goes by position, so it depends on the field order of WireToolId.
WireToolId identity(std::string provider, WireFormat wire, std::string scope, std::string part,
                    std::optional<std::string> id = std::nullopt) {
  return WireToolId{std::move(provider), wire,         std::move(scope), std::move(part),
                    std::move(id),       std::nullopt, std::nullopt};
}

// The last element is a tagged pair, so a call whose id is "0" cannot collide with an id-less call
// at part "0". The part is used only when there is no id.
TEST(WireIdentityKey, IdOrPartAndNothingElse) {
  auto with_id = identity("vllm", WireFormat::openai_chat, "s", "0", "c1");
  EXPECT_EQ(wire_identity_key(with_id), R"(["vllm","openai-chat","s",["id","c1"]])");
  auto without_id = identity("vllm", WireFormat::openai_chat, "s", "0");
  EXPECT_EQ(wire_identity_key(without_id), R"(["vllm","openai-chat","s",["part","0"]])");

  auto decorated = with_id;
  decorated.item_id = "fc_1";
  decorated.signature_field = "extra_content.google.thought_signature";
  EXPECT_EQ(wire_identity_key(decorated), wire_identity_key(with_id));

  // A quote, a newline and a backslash in the inputs must come out escaped, otherwise different
  // field values could run together into the same key.
  auto quoted = identity("p\"\n", WireFormat::google_generate_content, "a\\b", "7");
  EXPECT_EQ(wire_identity_key(quoted), R"(["p\"\n","google-generate-content","a\\b",["part","7"]])");
  // The key is the JSON text of the array, so it reads back as one.
  EXPECT_EQ(Json::parse(wire_identity_key(quoted)),
            Json::parse(R"(["p\"\n","google-generate-content","a\\b",["part","7"]])"));
}

TEST(OwnedCallId, FortyCharactersFromAVersionFourUuid) {
  // Eight characters of prefix plus 32 hex digits make 40: twelve digits, the version digit 4,
  // three more, a variant digit from 8 to b, then fifteen. The UUID is written without hyphens.
  const std::regex shape("^call_cv_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  const std::string a = new_owned_call_id().value();
  const std::string b = new_owned_call_id().value();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  // Only the prefix is tested, and its final underscore is part of it: nothing need follow
  // "call_cv_", but "call_cv" fails.
  EXPECT_TRUE(is_owned_call_id("call_cv_"));
  EXPECT_FALSE(is_owned_call_id("call_cv"));
  EXPECT_FALSE(is_owned_call_id("call_xy_1"));
}

// All refusals run against one map holding a single call, so a write left behind by one case would
// also upset the counts in the cases after it.
TEST(RegisterOwnedCall, RefusalsChangeNothing) {
  OwnedCallMap map;
  const auto first = identity("p", WireFormat::openai_chat, "s", "0", "c1");
  ASSERT_TRUE(register_owned_call(map, "call_cv_", std::vector{first})) << "the prefix alone is an owned id";

  struct Case {
    std::string id;
    std::vector<WireToolId> list;
    std::string reason;
  };
  // A bad id and an empty list share one reason; an empty scope, provider or part gives another.
  // In the last row the second identity has part "9" but id "c1", so its key equals that of the
  // call already registered under "call_cv_", and one identity may not belong to two calls.
  const std::vector<Case> cases = {
      {"call_cv", {identity("p", WireFormat::openai_chat, "s", "1")}, "owned call is missing its wire mapping"},
      {"call_xy_1", {identity("p", WireFormat::openai_chat, "s", "1")}, "owned call is missing its wire mapping"},
      {"call_cv_a", {}, "owned call is missing its wire mapping"},
      {"call_cv_a", {identity("p", WireFormat::openai_chat, "", "1")}, "wire mapping is incomplete"},
      {"call_cv_a", {identity("", WireFormat::openai_chat, "s", "1")}, "wire mapping is incomplete"},
      {"call_cv_a", {identity("p", WireFormat::openai_chat, "s", "")}, "wire mapping is incomplete"},
      // A valid identity first: the later failure must not leave it registered.
      {"call_cv_a",
       {identity("p", WireFormat::openai_chat, "s", "1"), identity("p", WireFormat::openai_chat, "s", "9", "c1")},
       "wire identity belongs to two calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.reason);
    const auto result = register_owned_call(map, c.id, c.list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), tool_history_error(c.reason));
    EXPECT_EQ(map.calls.size(), 1u);
    EXPECT_EQ(map.identities.size(), 1u);
    EXPECT_EQ(map.calls.at("call_cv_"), std::vector{first});
  }
}

// Full equality decides what is listed, the key decides who owns it. The three registrations pass
// four identities, but only two distinct ones are kept, and since both carry id c1 they share one
// key.
TEST(RegisterOwnedCall, SameCallTwiceAndVariantsOfOneIdentity) {
  OwnedCallMap map;
  const auto plain = identity("p", WireFormat::openai_responses, "u", "0", "c1");
  auto with_item = plain;
  with_item.item_id = "fc_1";
  ASSERT_TRUE(register_owned_call(map, "call_cv_x", std::vector{plain}));
  ASSERT_TRUE(register_owned_call(map, "call_cv_x", std::vector{plain, with_item}));
  ASSERT_TRUE(register_owned_call(map, "call_cv_x", std::vector{with_item}));
  EXPECT_EQ(map.calls.at("call_cv_x"), (std::vector{plain, with_item})) << "an equal identity is listed once";
  EXPECT_EQ(map.identities.size(), 1u) << "item id takes no part in the key";

  // Google calls without ids are told apart by position.
  const auto g0 = identity("g", WireFormat::google_generate_content, "u/choice:0", "0");
  const auto g1 = identity("g", WireFormat::google_generate_content, "u/choice:0", "1");
  // An unknown identity is given a new owned id. These two differ only in part, so their keys end
  // in ["part","0"] and ["part","1"] and they get separate ids.
  auto id0 = find_owned_call(map, g0);
  auto id1 = find_owned_call(map, g1);
  ASSERT_TRUE(id0 && id1);
  EXPECT_NE(*id0, *id1);
}

TEST(FindOwnedCall, KnownIdentityKeepsItsIdWithoutGrowingTheList) {
  OwnedCallMap map;
  const auto first = identity("p", WireFormat::openai_chat, "s", "0", "c1");
  const auto id = find_owned_call(map, first);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("^call_cv_[0-9a-f]{32}$")));
  // Not equal to the first identity, but its key is the same. Lookup returns the existing id and
  // does not append the variant, whereas register_owned_call would add it to the list.
  auto same_call = first;
  same_call.part_id = "5";  // keyed by its id, so still the same call
  same_call.signature_field = "extra_content.google.thought_signature";
  const auto again = find_owned_call(map, same_call);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(map.calls.at(*id), std::vector{first});
}

TEST(WireIdentityForTarget, OwnIdentityOrRegisteredReplay) {
  OwnedCallMap map;
  const auto chat = identity("openai", WireFormat::openai_chat, "u/choice:0", "0", "call_up");
  ASSERT_TRUE(register_owned_call(map, "call_cv_1", std::vector{chat}));

  // Provider and wire both match the registered identity, so it comes back with the upstream's own
  // id, call_up, and no replay identity is made.
  const auto same = wire_identity_for_target(map, "call_cv_1", scope_of("openai", WireFormat::openai_chat));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, chat);

  // None of these targets matches: the first differs in wire, the second only in the case of the
  // provider name, the third in both. Each gets an identity with the scope "replay:call_cv_1" and
  // the owned id as both part and call id.
  for (const auto& target :
       {scope_of("openai", WireFormat::openai_responses), scope_of("OpenAI", WireFormat::openai_chat),
        scope_of("anthropic", WireFormat::anthropic_messages)}) {
    SCOPED_TRACE(target.provider);
    const auto replay = wire_identity_for_target(map, "call_cv_1", target);
    ASSERT_TRUE(replay);
    EXPECT_EQ(*replay, (WireToolId{target.provider, target.wire, "replay:call_cv_1", "call_cv_1", "call_cv_1",
                                   std::nullopt, std::nullopt}));
    // The replay identity is registered as well, so its key leads back to the owned call and a
    // second request returns an equal one without adding another. That makes one original plus
    // three replays, four entries in the end.
    EXPECT_EQ(map.identities.at(wire_identity_key(*replay)), "call_cv_1");
    const auto later = wire_identity_for_target(map, "call_cv_1", target);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, *replay);
  }
  EXPECT_EQ(map.calls.at("call_cv_1").size(), 4u) << "one replay identity per target, made once";

  const auto unknown = wire_identity_for_target(map, "call_cv_2", scope_of("openai", WireFormat::openai_chat));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), tool_history_error("unknown owned call id"));
}

TEST(MakeCallWireIdentity, ChargesBeforeBuilding) {
  const auto replay = scope_of("openai", WireFormat::openai_chat);
  const std::string scope(36, 'u');
  auto budget = chunk_metadata_budget(false);
  const auto made = make_call_wire_identity(replay, scope, 0, "call_1", std::nullopt, budget);
  ASSERT_TRUE(made);
  // Provider 6, scope 36, one part digit and call id 6 make 49 bytes; doubled that is 98, plus a
  // fixed 2016 gives 2114. One identity also counts as two items.
  EXPECT_EQ(budget.used_bytes, 2114u);
  EXPECT_EQ(budget.used_items, 2u);
  EXPECT_EQ(*made, build_wire_tool_id(replay, scope, 0, "call_1", std::nullopt));
  EXPECT_EQ(*made, (WireToolId{"openai", WireFormat::openai_chat, scope, "0", "call_1", std::nullopt, std::nullopt}));

  // Part digits and the item id count too.
  auto wide = chunk_metadata_budget(false);
  // The largest 64-bit index takes 20 digits, which must be charged and also printed in full as
  // the part id.
  ASSERT_TRUE(make_call_wire_identity(replay, "s", 18446744073709551615u, "c", "it_1", wide));
  EXPECT_EQ(wide.used_bytes, 2 * (6 + 1 + 20 + 1 + 4) + 2016u);
  EXPECT_EQ(build_wire_tool_id(replay, "s", 18446744073709551615u, "c", "it_1").part_id, "18446744073709551615");

  for (const bool stream : {false, true}) {
    // One byte short of the 2114 needed above. The charge is all or nothing, so both counters stay
    // at zero after the refusal, and the stream flag only selects which kind of error is returned.
    MetadataBudget tight{0, 0, 2113, 4096, stream};
    const auto refused = make_call_wire_identity(replay, scope, 0, "call_1", std::nullopt, tight);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              stream ? GatewayError::stream("upstream derived response metadata exceeds limit")
                     : GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"));
    EXPECT_EQ(tight.used_bytes, 0u);
    EXPECT_EQ(tight.used_items, 0u);
  }
}

// The part is the position among all elements of the list, not among the calls: with a text block
// first, the first tool_use is part "1". Chat and Gemini read the chosen entry and add "/choice:N"
// to the scope, while Anthropic and Responses use the bare scope.
TEST(CollectCallIdentities, EachWireCountsEveryElement) {
  const std::string u = "11111111-2222-4333-8444-555555555555";
  struct Case {
    WireFormat wire;
    Json upstream;
    std::size_t choice;
    std::vector<WireToolId> expected;
  };
  // An id that is null or not a string, like call_id 7, is treated as absent and the call is still
  // collected. The last three bodies have no usable list, which yields an empty result and not an
  // error.
  const std::vector<Case> cases = {
      {WireFormat::anthropic_messages,
       Json::parse(R"({"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"toolu_1","name":"f"},
                                  {"type":"tool_use","name":"g"}]})"),
       3,  // the whole answer's blocks, whatever the choice
       {identity("p", WireFormat::anthropic_messages, u, "1", "toolu_1"),
        identity("p", WireFormat::anthropic_messages, u, "2")}},
      {WireFormat::openai_responses,
       Json::parse(R"({"output":[{"type":"reasoning","id":"rs"},{"type":"function_call","id":"fc_1","call_id":"c1"},
                                 {"type":"message"},{"type":"custom_tool_call","id":"ct_1","call_id":7}]})"),
       0,
       {WireToolId{"p", WireFormat::openai_responses, u, "1", "c1", "fc_1", std::nullopt},
        WireToolId{"p", WireFormat::openai_responses, u, "3", std::nullopt, "ct_1", std::nullopt}}},
      {WireFormat::openai_chat,
       Json::parse(R"({"choices":[{"message":{"tool_calls":[{"id":"a"}]}},
                                  {"message":{"tool_calls":[{"id":"b"},{"id":null}]}}]})"),
       1,
       {identity("p", WireFormat::openai_chat, u + "/choice:1", "0", "b"),
        identity("p", WireFormat::openai_chat, u + "/choice:1", "1")}},
      {WireFormat::google_generate_content,
       Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"x"},{"functionCall":{"name":"f"}},
                                                          {"functionCall":{"name":"g","id":"g1"}}]}}]})"),
       0,
       {identity("p", WireFormat::google_generate_content, u + "/choice:0", "1"),
        identity("p", WireFormat::google_generate_content, u + "/choice:0", "2", "g1")}},
      {WireFormat::openai_chat, Json::parse(R"({"choices":[{"message":{"tool_calls":{}}}]})"), 0, {}},
      {WireFormat::openai_chat, Json::parse(R"({"choices":[]})"), 0, {}},
      {WireFormat::google_generate_content, Json::parse(R"([1,2])"), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream.dump());
    auto budget = chunk_metadata_budget(false);
    const auto got = collect_call_identities(c.upstream, c.choice, u, scope_of("p", c.wire), budget);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
    // Two items per identity, so bodies without calls must charge nothing.
    EXPECT_EQ(budget.used_items, 2 * c.expected.size());
  }

  // The first identity that does not fit ends the walk.
  MetadataBudget tight{0, 0, 2 * (1 + 36 + 1 + 1) + 2016, 4096, false};
  // The limit equals the cost of the first identity: 1 + 36 + 1 + 1 is 39, doubled 78, plus 2016
  // gives 2094. The second has no room left, and the whole collection fails instead of returning a
  // partial list.
  const auto refused =
      collect_call_identities(Json::parse(R"({"content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]})"),
                              0, u, scope_of("p", WireFormat::anthropic_messages), tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"));
}

}  // namespace
}  // namespace corvane::streaming::toolcall
