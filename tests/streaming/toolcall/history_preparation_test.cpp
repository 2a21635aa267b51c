/*
 * Checks how the tool calls and results in a chat request are rewritten before the request goes to
 * a given provider, model and wire format. Small JSON builders assemble calls, assistant turns and
 * results into a request; prepare() runs it against a ReplayScope, and the tests inspect the
 * returned JSON or the error. The main concern is that a call and its result keep matching while
 * ids are swapped between client, owned and upstream forms. The rest covers thought signatures,
 * result order, error results and refusals. The tests share no mutable state and may run in any
 * order.
 */
#include "streaming/toolcall/history_preparation.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosted_items.hpp"

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::ReplayScope;
using model::WireFormat;
using Json = nlohmann::json;

// The owned shape: call_cv_ and 32 lower-case hex digits, here the same sixteen digits twice. The
// regex in the Gemini test below demands this shape of a newly made id.
constexpr const char* kOwned = "call_cv_0123456789abcdef0123456789abcdef";

// The Gemini tests pass a model name of their own, because the thought signature rule depends on
// it; elsewhere the default will do.
ReplayScope target(std::string provider, WireFormat wire, std::string model = "m") {
  return ReplayScope{std::move(provider), std::move(model), wire, std::nullopt, std::nullopt};
}

// Prepared as the target's builder prepares it, with its wire's row for hosted-tool items.
std::expected<Json, GatewayError> prepare(Json request, const ReplayScope& target) {
  return prepare_tool_history(std::move(request), target, test_support::hosted_items_of(target.wire));
}

// Whole errors are compared, so the 400 status and this prefix are part of what each refusal has
// to deliver.
GatewayError history_error(const std::string& reason) {
  return GatewayError::provider_error(400, "invalid tool history: " + reason);
}

// Arguments are carried as JSON text, so the empty argument object is a string of two braces.
Json call(const std::string& id, const std::string& name = "lookup") {
  return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
}

// The calls must come as an array, even for a single call; content is null because the turn holds
// nothing besides its calls.
Json assistant(Json calls) { return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}}; }

Json result(const std::string& id, Json content = "ok") {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

Json request(Json messages) { return Json{{"model", "p/m"}, {"messages", std::move(messages)}}; }

// One call with an owned id and the upstream identities it was issued under, and its result.
Json round_trip_request(Json wire_ids) {
  Json owned = call(kOwned);
  owned["wire_ids"] = std::move(wire_ids);
  // An index belongs to streamed deltas, not to a request; it is planted here so that a test can
  // see it stripped.
  owned["index"] = 0;
  // The positions matter: the tests read the call at messages[1] and its result at messages[2].
  return request(Json::array({Json{{"role", "user"}, {"content", "go"}}, assistant(Json::array({owned})),
                              result(kOwned)}));
}

// One upstream identity of a call. Its provider and wire decide whether a target may be given its
// id, call_up_1. It has no item_id, so no item id may turn up in the output.
Json vllm_chat_identity() {
  return Json{{"provider", "vllm"}, {"wire", "openai-chat"}, {"scope", "u-1/choice:0"},
              {"part_id", "0"},     {"id", "call_up_1"}};
}

TEST(PrepareToolHistory, OwnedCallsGoOutUnderTheIdTheTargetKnows) {
  struct Case {
    ReplayScope scope;
    std::string call_id;
  };
  // Only the first target matches the identity in both provider and wire, so it gets call_up_1.
  // The second differs in provider and the last two in wire, so the owned id goes out instead.
  const std::vector<Case> cases = {
      {target("vllm", WireFormat::openai_chat), "call_up_1"},
      {target("openai", WireFormat::openai_chat), kOwned},
      {target("vllm", WireFormat::openai_responses), kOwned},
      {target("vllm", WireFormat::anthropic_messages), kOwned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope.provider + " " + std::string(model::wire_format_name(c.scope.wire)));
    const auto prepared = prepare(round_trip_request(Json::array({vllm_chat_identity()})), c.scope);
    ASSERT_TRUE(prepared) << prepared.error().display();
    const Json& sent = (*prepared)["messages"][1]["tool_calls"][0];
    EXPECT_EQ(sent["id"], c.call_id);
    EXPECT_FALSE(sent.contains("wire_ids"));
    EXPECT_FALSE(sent.contains("index"));
    EXPECT_FALSE(sent.contains("_corvane_item_id")) << "a replay identity has no item id";
    // Call and result have to be renamed together, or the result would point at an id that occurs
    // nowhere else in the request.
    EXPECT_EQ((*prepared)["messages"][2]["tool_call_id"], c.call_id);
  }
}

TEST(PrepareToolHistory, ResponsesTargetGetsTheItemIdOnlyWhenTheIdentityHasOne) {
  // Provider and wire match the target in both halves of the test, so the item_id member is the
  // single difference between them.
  Json with_item = Json{{"provider", "openai"}, {"wire", "openai-responses"}, {"scope", "u-2"},
                        {"part_id", "1"},       {"id", "call_up_2"},        {"item_id", "fc_7"}};
  Json without_item = with_item;
  without_item.erase("item_id");
  const auto scope = target("openai", WireFormat::openai_responses);

  const auto with = prepare(round_trip_request(Json::array({with_item})), scope);
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ((*with)["messages"][1]["tool_calls"][0]["id"], "call_up_2");
  // The item id travels in a member of its own beside the call id, not in place of it.
  EXPECT_EQ((*with)["messages"][1]["tool_calls"][0]["_corvane_item_id"], "fc_7");
  EXPECT_EQ((*with)["messages"][2]["tool_call_id"], "call_up_2");

  const auto without = prepare(round_trip_request(Json::array({without_item})), scope);
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_FALSE((*without)["messages"][1]["tool_calls"][0].contains("_corvane_item_id"));
}

TEST(PrepareToolHistory, ClientIdsStayForMostTargetsAndBecomeOwnedForGemini) {
  Json abc = call("abc", "get_weather");
  // The id abc does not have the owned shape and the call brings no wire_ids, so there is no
  // upstream identity to restore.
  const Json history = request(Json::array({Json{{"role", "user"}, {"content", "go"}}, assistant(Json::array({abc})),
                                            result("abc")}));
  for (const auto wire : {WireFormat::openai_chat, WireFormat::openai_responses, WireFormat::anthropic_messages}) {
    const auto prepared = prepare(history, target("p", wire));
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ((*prepared)["messages"][1]["tool_calls"][0]["id"], "abc");
    EXPECT_EQ((*prepared)["messages"][2]["tool_call_id"], "abc");
    // The client's result had no name and gets none for these wires, unlike the Gemini result
    // below.
    EXPECT_FALSE((*prepared)["messages"][2].contains("name"));
  }

  const auto gemini = prepare(history, target("gemini", WireFormat::google_generate_content, "gemini-2.5-flash"));
  ASSERT_TRUE(gemini) << gemini.error().display();
  const Json& sent = (*gemini)["messages"][1]["tool_calls"][0];
  // The new id cannot be known beforehand, so it is read from the call, checked for its shape, and
  // then used to check the result.
  const std::string id = sent["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("^call_cv_[0-9a-f]{32}$"))) << id;
  // The member has to be there with a null value, not merely be absent, so presence is checked
  // before the value.
  EXPECT_TRUE(sent.contains("_corvane_wire_id"));
  EXPECT_TRUE(sent["_corvane_wire_id"].is_null());
  const Json& answered = (*gemini)["messages"][2];
  EXPECT_EQ(answered["tool_call_id"], id);
  // Taken over from the matching call, as the client's result carried no name.
  EXPECT_EQ(answered["name"], "get_weather");
  EXPECT_TRUE(answered["_corvane_wire_id"].is_null());
  EXPECT_FALSE(answered.contains("_corvane_call_order"));
}

TEST(PrepareToolHistory, GeminiKeepsItsOwnCallIds) {
  const auto scope = target("gemini", WireFormat::google_generate_content, "gemini-2.5-flash");
  Json identity = Json{{"provider", "gemini"}, {"wire", "google-generate-content"}, {"scope", "u-3/choice:0"},
                       {"part_id", "0"},       {"id", "fc_up"}};
  const auto with_id = prepare(round_trip_request(Json::array({identity})), scope);
  ASSERT_TRUE(with_id) << with_id.error().display();
  EXPECT_EQ((*with_id)["messages"][1]["tool_calls"][0]["id"], "fc_up");
  // The owned id goes in; fc_up comes out as the call id and again as the wire id, on the call and
  // on its result alike.
  EXPECT_EQ((*with_id)["messages"][1]["tool_calls"][0]["_corvane_wire_id"], "fc_up");
  EXPECT_EQ((*with_id)["messages"][2]["_corvane_wire_id"], "fc_up");

  // A null id still makes a readable identity, not a malformed mapping. There is no upstream id to
  // send, so the owned id stays and the wire id is null.
  identity["id"] = nullptr;
  const auto without_id = prepare(round_trip_request(Json::array({identity})), scope);
  ASSERT_TRUE(without_id) << without_id.error().display();
  EXPECT_EQ((*without_id)["messages"][1]["tool_calls"][0]["id"], kOwned);
  EXPECT_TRUE((*without_id)["messages"][1]["tool_calls"][0]["_corvane_wire_id"].is_null());
}

// A client may use one id again once its call was answered; each result must follow its own call.
TEST(PrepareToolHistory, ReusedClientIdMapsEachResultToItsOwnCall) {
  // Both turns use abc. One map from client id to new id for the whole request would tie both
  // results to the same call, so each result must be matched to the call that is open when it
  // arrives.
  const Json history = request(Json::array({
      Json{{"role", "user"}, {"content", "one"}},
      assistant(Json::array({call("abc", "first")})),
      result("abc"),
      Json{{"role", "user"}, {"content", "two"}},
      assistant(Json::array({call("abc", "second")})),
      result("abc"),
  }));
  const auto prepared = prepare(history, target("g", WireFormat::google_generate_content, "gemini-2.0"));
  ASSERT_TRUE(prepared) << prepared.error().display();
  const Json& m = (*prepared)["messages"];
  EXPECT_NE(m[1]["tool_calls"][0]["id"], m[4]["tool_calls"][0]["id"]);
  EXPECT_EQ(m[2]["tool_call_id"], m[1]["tool_calls"][0]["id"]);
  EXPECT_EQ(m[2]["name"], "first");
  EXPECT_EQ(m[5]["tool_call_id"], m[4]["tool_calls"][0]["id"]);
  EXPECT_EQ(m[5]["name"], "second");
}

TEST(PrepareToolHistory, Refusals) {
  const auto chat = target("vllm", WireFormat::openai_chat);
  const auto gemini = target("g", WireFormat::google_generate_content, "gemini-2.5-flash");

  // Each request below breaks one rule and is otherwise complete, so the expected reason has a
  // single possible source.
  Json owned_without_ids = request(Json::array({assistant(Json::array({call(kOwned)})), result(kOwned)}));
  Json null_ids = round_trip_request(nullptr);
  // The identity itself, where an array of identities belongs.
  Json object_ids = round_trip_request(vllm_chat_identity());
  // Provider and wire match the chat target, but scope, part_id and id are absent, so the identity
  // cannot be read.
  Json unreadable_ids = round_trip_request(Json::array({Json{{"provider", "vllm"}, {"wire", "openai-chat"}}}));
  // An empty array is well formed yet maps to nothing, which has a reason different from that of a
  // malformed mapping.
  Json empty_ids = round_trip_request(Json::array());
  Json client_id_with_ids = round_trip_request(Json::array({vllm_chat_identity()}));
  // Call and result change together, so they still pair up and the refusal can concern the mapping
  // alone.
  client_id_with_ids["messages"][1]["tool_calls"][0]["id"] = "abc";
  client_id_with_ids["messages"][2]["tool_call_id"] = "abc";
  Json wrong_name = round_trip_request(Json::array({vllm_chat_identity()}));
  wrong_name["messages"][2]["name"] = "other";
  // This breaks a general history rule; its reason comes out under the same prefix as those about
  // the mapping.
  Json unanswered = request(Json::array({assistant(Json::array({call("abc")}))}));
  // There are no calls here: for Gemini the parallel_tool_calls flag is refused by itself, even
  // when it is false.
  Json parallel = request(Json::array({Json{{"role", "user"}, {"content", "x"}}}));
  parallel["parallel_tool_calls"] = false;

  struct Case {
    const char* name;
    Json request;
    ReplayScope scope;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"owned id without wire_ids", owned_without_ids, chat,
       "owned call is missing wire_ids; preserve the complete tool call"},
      {"wire_ids null", null_ids, chat, "malformed wire mapping"},
      {"wire_ids an object", object_ids, chat, "malformed wire mapping"},
      {"identity lacks members", unreadable_ids, chat, "malformed wire mapping"},
      {"wire_ids empty", empty_ids, chat, "owned call is missing its wire mapping"},
      {"client id with wire_ids", client_id_with_ids, chat, "owned call is missing its wire mapping"},
      {"result names another function", wrong_name, chat, "result name does not match the call"},
      {"history rules", unanswered, chat, "tool calls must be answered before requesting another assistant turn"},
      {"parallel_tool_calls for Gemini", parallel, gemini, "parallel_tool_calls is unsupported by this provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare(c.request, c.scope);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), history_error(c.reason)) << prepared.error().display();
  }
}

TEST(PrepareToolHistory, GoogleSignatureMovesIntoExtraContentForAChatTarget) {
  Json identity = vllm_chat_identity();
  // The dotted path says where in the outgoing call the signature belongs. It is read from the
  // identity, so an identity without this member causes no move, as the last part of the test
  // shows.
  identity["signature_field"] = "extra_content.google.thought_signature";
  const auto chat = target("vllm", WireFormat::openai_chat);

  Json signed_call = round_trip_request(Json::array({identity}));
  signed_call["messages"][1]["tool_calls"][0]["thought_signature"] = "sig";
  // An unrelated member that the move has to preserve: google is added beside other, not written
  // over it.
  signed_call["messages"][1]["tool_calls"][0]["extra_content"] = Json{{"other", 1}};
  const auto moved = prepare(signed_call, chat);
  ASSERT_TRUE(moved) << moved.error().display();
  const Json& sent = (*moved)["messages"][1]["tool_calls"][0];
  EXPECT_FALSE(sent.contains("thought_signature"));
  EXPECT_EQ(sent["extra_content"], Json::parse(R"({"google":{"thought_signature":"sig"},"other":1})"));

  Json bad_container = round_trip_request(Json::array({identity}));
  bad_container["messages"][1]["tool_calls"][0]["thought_signature"] = "sig";
  bad_container["messages"][1]["tool_calls"][0]["extra_content"] = "text";
  const auto refused = prepare(bad_container, chat);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), history_error("signature container must be an object"));

  // The check reaches one level deeper: extra_content is an object now, but its google member is
  // an array and cannot take the signature.
  Json bad_google = bad_container;
  bad_google["messages"][1]["tool_calls"][0]["extra_content"] = Json{{"google", Json::array()}};
  const auto refused_google = prepare(bad_google, chat);
  ASSERT_FALSE(refused_google);
  EXPECT_EQ(refused_google.error(), history_error("signature container must be an object"));

  // With no signature to move, the container does not matter, so the text refused above passes
  // unchanged.
  Json unsigned_call = bad_container;
  unsigned_call["messages"][1]["tool_calls"][0].erase("thought_signature");
  const auto untouched = prepare(unsigned_call, chat);
  ASSERT_TRUE(untouched) << untouched.error().display();
  EXPECT_EQ((*untouched)["messages"][1]["tool_calls"][0]["extra_content"], "text");

  // Without the signature field on the identity the signature stays where it is.
  Json plain = round_trip_request(Json::array({vllm_chat_identity()}));
  plain["messages"][1]["tool_calls"][0]["thought_signature"] = "sig";
  const auto kept = prepare(plain, chat);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ((*kept)["messages"][1]["tool_calls"][0]["thought_signature"], "sig");
  EXPECT_FALSE((*kept)["messages"][1]["tool_calls"][0].contains("extra_content"));
}

TEST(PrepareToolHistory, GeminiThoughtSignatureRule) {
  // Builds two turns. The last turn has to hold the calls b and c, because their results are
  // appended here; call a always sits in the older turn.
  const auto history = [](Json first_turn_call, Json last_turn_calls) {
    return request(Json::array({
        Json{{"role", "user"}, {"content", "one"}},
        assistant(Json::array({std::move(first_turn_call)})),
        result("a"),
        Json{{"role", "user"}, {"content", "two"}},
        assistant(std::move(last_turn_calls)),
        result("b"),
        result("c"),
    }));
  };
  Json signed_b = call("b");
  signed_b["thought_signature"] = "sig";
  // An empty signature is present but counts as missing.
  Json empty_b = call("b");
  empty_b["thought_signature"] = "";
  const std::string missing = "first Gemini tool call is missing a compatible thought signature";

  struct Case {
    const char* name;
    std::string model;
    Json request;
    std::optional<std::string> reason;
  };
  // Call a is unsigned in each case, yet the third case passes, so turns before the latest user
  // message are exempt. Within the latest turn only the first call counts: an unsigned c after a
  // signed b does no harm. The last case has no signature at all and passes because of its model.
  const std::vector<Case> cases = {
      {"first call of the last turn unsigned", "gemini-3-pro", history(call("a"), Json::array({call("b"), call("c")})),
       missing},
      {"empty signature", "gemini-3-pro", history(call("a"), Json::array({empty_b, call("c")})), missing},
      {"only the first call needs one", "gemini-3-pro", history(call("a"), Json::array({signed_b, call("c")})),
       std::nullopt},
      {"gemini-2 never needs one", "gemini-2.5-flash", history(call("a"), Json::array({call("b"), call("c")})),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare(c.request, target("g", WireFormat::google_generate_content, c.model));
    if (c.reason) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), history_error(*c.reason));
    } else {
      EXPECT_TRUE(prepared) << prepared.error().display();
    }
  }

  // Without any user message every turn is the latest one.
  const Json no_user = request(Json::array({assistant(Json::array({call("a")})), result("a")}));
  const auto refused = prepare(no_user, target("g", WireFormat::google_generate_content, "gemini-3-pro"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), history_error(missing));
}

TEST(PrepareToolHistory, GeminiResultsFollowTheirCallsOrder) {
  const auto scope = target("g", WireFormat::google_generate_content, "gemini-2.5-flash");
  // The second turn calls A, B, C but its results arrive as C, A, B. They sit at positions 5 to 7
  // and have to leave in the order of the calls.
  const Json history = request(Json::array({
      Json{{"role", "user"}, {"content", "one"}},
      assistant(Json::array({call("solo", "s")})),
      result("solo"),
      Json{{"role", "user"}, {"content", "two"}},
      assistant(Json::array({call("A", "fa"), call("B", "fb"), call("C", "fc")})),
      result("C", "c"),
      result("A", "a"),
      result("B", "b"),
  }));
  const auto prepared = prepare(history, scope);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const Json& m = (*prepared)["messages"];
  EXPECT_EQ(m[5]["name"], "fa");
  EXPECT_EQ(m[6]["name"], "fb");
  EXPECT_EQ(m[7]["name"], "fc");
  // Names and contents are checked separately, because relabelling the results in place would put
  // the names right and leave the contents with the wrong calls.
  EXPECT_EQ(m[5]["content"], "a");
  EXPECT_EQ(m[7]["content"], "c");
  // The member is a helper for sorting and must not remain on a message that goes out.
  for (const Json& message : m) EXPECT_FALSE(message.contains("_corvane_call_order")) << message.dump();

  // Other targets keep the client's order.
  const auto chat = prepare(history, target("p", WireFormat::openai_chat));
  ASSERT_TRUE(chat) << chat.error().display();
  EXPECT_EQ((*chat)["messages"][5]["tool_call_id"], "C");
}

TEST(PrepareToolHistory, ErrorResultsSpelledOutWithoutAnErrorFlag) {
  struct Case {
    const char* name;
    // Absent and null are separate inputs, though as errors both end up as the same text.
    std::optional<Json> content;
    // Json and not bool, so that a case can hold a flag of the wrong type.
    Json is_error;
    std::optional<Json> expected;  // absent: no content member
  };
  // An error text gets a prefix, so boom becomes "Tool error: boom". A list of parts gets a text
  // part put in front, and an object or null is written out as JSON after the prefix. The text
  // "true" is not the boolean true, so it marks no error and the content stays.
  const std::vector<Case> cases = {
      {"text", Json("boom"), true, Json("Tool error: boom")},
      {"parts", Json::parse(R"([{"type":"text","text":"x"}])"), true,
       Json::parse(R"([{"type":"text","text":"Tool error:"},{"type":"text","text":"x"}])")},
      {"object", Json::parse(R"({"a":1})"), true, Json(R"(Tool error: {"a":1})")},
      {"null", Json(nullptr), true, Json("Tool error: null")},
      {"missing", std::nullopt, true, Json("Tool error: null")},
      {"not an error", Json("fine"), false, Json("fine")},
      {"flag not a boolean", Json("fine"), "true", Json("fine")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = result("abc");
    // result() fills in a content, so it is removed first and put back only where the case has
    // one.
    answer.erase("content");
    if (c.content) answer["content"] = *c.content;
    answer["is_error"] = c.is_error;
    const Json history = request(Json::array({assistant(Json::array({call("abc")})), answer}));

    for (const auto wire : {WireFormat::openai_chat, WireFormat::openai_responses}) {
      const auto prepared = prepare(history, target("p", wire));
      ASSERT_TRUE(prepared) << prepared.error().display();
      // No user message comes before the assistant turn, so the result is at index 1.
      const Json& sent = (*prepared)["messages"][1];
      EXPECT_FALSE(sent.contains("is_error"));
      ASSERT_TRUE(sent.contains("content"));
      EXPECT_EQ(sent["content"], *c.expected);
    }

    // Anthropic tool results have an is_error member of their own, so nothing needs spelling out
    // and the message must come through unchanged, flag included.
    const auto anthropic = prepare(history, target("a", WireFormat::anthropic_messages));
    ASSERT_TRUE(anthropic) << anthropic.error().display();
    EXPECT_EQ((*anthropic)["messages"][1], answer);
  }
}

// What the Responses controls check cleans for a non-Responses target is what goes on.
TEST(PrepareToolHistory, GoesOnWithTheCleanedRequest) {
  Json history = request(Json::array({
      Json{{"role", "user"}, {"content", "go"}},
      assistant(Json::array({call("abc")})),
      Json{{"role", "tool"},
           {"tool_call_id", "abc"},
           {"content", "x"},
           {"x-responses-output", Json::parse(R"([{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}])")}},
  }));
  const auto chat = prepare(history, target("p", WireFormat::openai_chat));
  ASSERT_TRUE(chat) << chat.error().display();
  // The two text items are joined by a newline and replace the client's content x.
  EXPECT_EQ((*chat)["messages"][2]["content"], "a\nb");
  EXPECT_FALSE((*chat)["messages"][2].contains("x-responses-output"));

  const auto responses = prepare(history, target("p", WireFormat::openai_responses));
  ASSERT_TRUE(responses) << responses.error().display();
  // The Responses wire can carry the structured output, so here the member stays on the message.
  EXPECT_TRUE((*responses)["messages"][2].contains("x-responses-output"));
}

TEST(PrepareToolHistory, RequestsWithoutAMessageListPassAsTheyAre) {
  // One body has no messages and the other has a text in their place; neither is refused and
  // neither is altered.
  for (const Json& body : {Json{{"model", "p/m"}}, Json{{"model", "p/m"}, {"messages", "text"}}}) {
    const auto prepared = prepare(body, target("p", WireFormat::openai_chat));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(*prepared, body);
  }
}

}  // namespace
}  // namespace corvane::streaming::toolcall
