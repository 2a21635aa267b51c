/*
 * Checks how requests in the Chat, Messages, Responses and Gemini wire forms are judged or turned
 * into one canonical JSON request, and how replay receipts put back what an assistant message
 * carried earlier. The fixture owns a receipt store in a temporary directory. Tests file receipts
 * through issue or issue_receipt, then run convert and compare the resulting text or the refusal.
 * The copying conversion is the yardstick for the one that takes a request apart, and that one is
 * the yardstick for the reading made straight from the body text. A receipt is found only under
 * the scope and identity it was filed with, so both must match between filing and converting.
 */
#include "proxy/wire/request_conversion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/responses/replay.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

// Results are compared as text, so a failure prints both JSON forms in full. Object members come
// out sorted by key, which means the member order in a literal does not matter.
std::string shown(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

// Throws on malformed text, so a typo in a literal ends the test with an exception and cannot pass
// for a refusal by the conversion.
nlohmann::json parsed(const char* text) { return nlohmann::json::parse(text); }

// GoogleTest builds a new fixture for each test, so a receipt filed in one test is never visible
// in another. Within one test the store is shared, and receipts pile up unless their scopes
// differ.
class RequestConversion : public ::testing::Test {
 protected:
  // The store lives in a subdirectory of the temporary directory; a test that needs its
  // directories before any receipt is filed has to call ensure_receipt_dirs itself.
  RequestConversion() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {}

  // Takes the request by const reference, so the copying conversion runs and the caller's value
  // stays usable. The default scope is the one issue files under; pass another scope only together
  // with a direct issue_receipt call.
  std::expected<nlohmann::json, std::string> convert(const nlohmann::json& request,
                                                     NativeWire wire = NativeWire::Chat,
                                                     std::string_view scope = "scope-a") {
    // Back to the default limits before each conversion, so that nothing an earlier call did to
    // the budget can affect this one. Code that calls native_to_canonical directly has to do the
    // same.
    budget_ = receipts::ReplayReadBudget{};
    return native_to_canonical(request, wire, ReplayLookup{state_, scope, budget_});
  }

  // Folds both outcomes into one string: an unexpected success comes back as "accepted: " plus the
  // converted JSON, so a plain EXPECT_EQ against the refusal fails and shows what was let through.
  std::string refusal(const char* request, NativeWire wire = NativeWire::Chat) {
    auto converted = convert(parsed(request), wire);
    return converted ? "accepted: " + shown(*converted) : converted.error();
  }

  // ASSERT_TRUE needs a function that returns void. A failure is recorded for the test but returns
  // only from this helper; the caller goes on.
  void issue(std::string_view kind, const nlohmann::json& identity, const nlohmann::json& content) {
    ASSERT_TRUE(receipts::issue_receipt(state_, "scope-a", kind, identity, content));
  }

  // Must stay declared before state_: members are initialized in declaration order, and state_ is
  // built from tmp_.path(). Destruction runs the other way, so the store goes before its
  // directory.
  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
};

// Besides the wording, the rows with two faults pin the order of the checks: n is judged before
// tools (n 2 with tools null gives the n refusal), and tools before messages (a custom tool with
// no messages gives the tools refusal).
TEST_F(RequestConversion, RequestLevelRefusals) {
  // The n refusal is a whole JSON error body with code and param, while the other refusals here
  // are bare sentences. A client sees this text, so the match is exact.
  const std::string n_refusal =
      R"({"error":{"code":"unsupported_parameter","message":"Unsupported value: 'n' must be 1. This endpoint )"
      R"(returns one completion per request.","param":"n","type":"invalid_request_error"}})";
  struct Case {
    const char* request;
    std::string refusal;
  };
  // For n, only a missing member or the integer 1 passes: 1.0, null and "1" are refused just like
  // 2. A null tools or tool_calls is not treated as absent either; it is refused as not being an
  // array.
  const std::vector<Case> cases = {
      {R"([])", "request must be an object"},
      {R"({"messages":[]})", "model is required"},
      {R"({"model":"","messages":[]})", "model is required"},
      {R"({"model":5,"messages":[]})", "model is required"},
      {R"({"model":"m","n":2,"messages":[]})", n_refusal},
      {R"({"model":"m","n":1.0,"messages":[]})", n_refusal},
      {R"({"model":"m","n":null,"messages":[]})", n_refusal},
      {R"({"model":"m","n":"1","messages":[]})", n_refusal},
      {R"({"model":"m","n":-1,"messages":[]})", n_refusal},
      {R"({"model":"m","n":2,"tools":null})", n_refusal},
      {R"({"model":"m","tools":null,"messages":[]})", "tools must be an array"},
      {R"({"model":"m","tools":[{"type":"custom","name":"x"}],"messages":[]})",
       "this endpoint supports custom function tools"},
      {R"({"model":"m","tools":[{"name":"x"}],"messages":[]})", "this endpoint supports custom function tools"},
      {R"({"model":"m","tools":["function"],"messages":[]})", "this endpoint supports custom function tools"},
      {R"({"model":"m","tools":[{"type":"custom"}]})", "this endpoint supports custom function tools"},
      {R"({"model":"m"})", "messages must be an array"},
      {R"({"model":"m","messages":{}})", "messages must be an array"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "message role is required"},
      {R"({"model":"m","messages":["x"]})", "message role is required"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":null}]})", "tool_calls must be an array"},
  };
  // Streams the request text after each check, since the same refusal is expected from several
  // rows and would not identify the failing one.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.refusal) << c.request;
}

// Pins where each member lands. n and system disappear, fallback appears both at the top and in
// provider_config, and members the conversion has no place for, such as vendor_thing, go to
// provider_config unchanged.
TEST_F(RequestConversion, MembersGoToTheirPlaces) {
  // stream is the string "true" here and must become false, as only a real boolean counts. The
  // tool_calls sit on a user message, so they pass through unverified although the id begins with
  // call_cv_ and no receipt exists.
  auto converted = convert(parsed(R"({
      "model": "m", "n": 1, "stream": "true", "system": "dropped", "fallback": ["a", "b"], "temperature": 0.5,
      "max_tokens": 9, "tool_choice": "auto", "tools": [], "x-shim": {"tool_calling": true},
      "response_format": {"type": "json_object"}, "vendor_thing": [1],
      "messages": [{"role": "user", "content": "hi", "reasoning_content": "mine", "_corvane_item_id": "x",
                    "name": "u1", "tool_calls": [{"id": "call_cv_forged", "wire_ids": [1]}]},
                   {"role": "critic", "content": "any role is taken", "thinking_blocks": []}]})"));
  ASSERT_TRUE(converted) << converted.error();
  // Reasoning members, thinking_blocks and members starting with _corvane_ are gone from the
  // messages, while name and the user's tool_calls remain.
  EXPECT_EQ(shown(*converted),
            shown(parsed(R"({
      "model": "m", "stream": false, "fallback": ["a", "b"],
      "messages": [{"role": "user", "content": "hi", "name": "u1",
                    "tool_calls": [{"id": "call_cv_forged", "wire_ids": [1]}]},
                   {"role": "critic", "content": "any role is taken"}],
      "provider_config": {"fallback": ["a", "b"], "temperature": 0.5, "max_tokens": 9, "tool_choice": "auto",
                          "tools": [], "x-shim": {"tool_calling": true}, "response_format": {"type": "json_object"},
                          "vendor_thing": [1]}})")));

  // With no optional members the canonical form is still complete: fallback is null and
  // provider_config an empty object, so later code can rely on both being present.
  auto plain = convert(parsed(R"({"model":"m","stream":true,"messages":[]})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(shown(*plain), R"({"fallback":null,"messages":[],"model":"m","provider_config":{},"stream":true})");
}

// A request the conversion owns is taken apart; what comes out is what a copying conversion gives.
TEST_F(RequestConversion, TakingARequestApartGivesTheSameResult) {
  // Refusals are included on purpose, because taking a request apart must not change which error
  // is reported. In the second x-cache row, upto_message 1 points past the single message, whose
  // only index is 0.
  const std::vector<std::pair<const char*, NativeWire>> cases = {
      {R"({"model":"m","n":1,"stream":true,"system":"s","fallback":["a"],"temperature":0.5,"tools":[
          {"type":"function","function":{"name":"f"}}],"x-cache":{"segments":[{"upto_message":2}]},
          "messages":[{"role":"system","content":"sys","reasoning":"no","_corvane_wire_ids":[1]},
                      {"role":"user","content":[{"type":"text","text":"q"}],"thinking_blocks":[],"name":"u"},
                      {"role":"assistant","content":"a","reasoning_content":"r","tool_calls":[]},
                      {"role":"tool","tool_call_id":"c","content":"out"}]})",
       NativeWire::Chat},
      {R"({"model":"m","fallback":null,"messages":[]})", NativeWire::Chat},
      {R"({"model":"m","n":2,"messages":[]})", NativeWire::Chat},
      {R"({"model":"m","messages":[{"role":"user"},{"content":"x"}]})", NativeWire::Chat},
      {R"({"model":"m","x-cache":{"segments":[{"upto_message":1}]},"messages":[{"role":"user"}]})",
       NativeWire::Chat},
      {R"({"model":"m","system":"s","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
       NativeWire::Messages},
      {R"({"model":"m","stop_sequences":["x"],"tools":[{"name":"f","input_schema":{}}],"tool_choice":{"type":"auto"},)"
       R"("output_format":{"type":"json_schema","schema":{}},"messages":[)"
       R"({"role":"user","content":"hi","name":"u","thinking":"no","tool_call_id":"c","_corvane_x":1},)"
       R"({"role":"user","content":[{"type":"text","text":"q"}]},{"role":"user","content":5},)"
       R"({"role":"assistant","content":"a","tool_calls":[]}]})",
       NativeWire::Messages},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"critic","content":"x"}]})",
       NativeWire::Messages},
      {R"({"model":"m","messages":[{"content":"hi"}]})", NativeWire::Messages},
      {R"({"model":"m","input":"hi","store":false,"temperature":1})", NativeWire::Responses},
  };
  for (const auto& [text, wire] : cases) {
    // Const, so that convert cannot alter it and the second conversion starts from the same value.
    const nlohmann::json request = parsed(text);
    auto copied = convert(request, wire);
    nlohmann::json owned = request;
    // The call below bypasses convert and its reset, and the copying conversion has just used this
    // budget.
    budget_ = receipts::ReplayReadBudget{};
    // std::move is what selects the conversion that may take the request apart; passing owned as
    // an lvalue would compare the copying conversion with itself.
    auto taken = native_to_canonical(std::move(owned), wire, ReplayLookup{state_, "scope-a", budget_});
    // Fatal, because the branches below read the value or the error from both results, which is
    // only valid when both went the same way.
    ASSERT_EQ(copied.has_value(), taken.has_value()) << text;
    if (copied) {
      EXPECT_EQ(shown(*taken), shown(*copied)) << text;
    } else {
      EXPECT_EQ(taken.error(), copied.error()) << text;
    }
  }
}

// The usual Responses request is built at once when taken apart; it must give what the general conversion gives,
// and every other request (refusals included) must still take the general conversion.
TEST_F(RequestConversion, TakingAResponsesRequestApartGivesTheSameResult) {
  // Mixes the short usual form with requests that differ from it by one thing: a wrong type, a
  // missing member, an extra field, a list input, or a root that is no object. Repeated keys
  // cannot be covered here, since parsing has already merged them; the test on body text has those
  // rows.
  const std::vector<std::string> cases = {
      R"({"model":"vllm/m","input":"hi"})",
      R"({"input":"hi","model":"m","stream":true})",
      R"({"model":"m","input":"","stream":false,"store":false})",
      R"({"model":"m","input":"line\n\"q\" \\ \u00e9 \u0001 \ud83d\ude00","instructions":"be \"brief\""})",
      R"({"model":"m","input":"hi","instructions":""})",
      R"({"model":"m","input":"hi","store":true})",
      R"({"model":"m","input":"hi","stream":"yes"})",
      R"({"model":"m","input":"hi","instructions":5})",
      R"({"model":"","input":"hi"})",
      R"({"model":7,"input":"hi"})",
      R"({"input":"hi"})",
      R"({"model":"m"})",
      R"({"model":"m","input":null})",
      R"({"model":"m","input":[{"role":"user","content":"hi"}]})",
      R"({"model":"m","input":"hi","temperature":0.5})",
      R"({"model":"m","input":"hi","previous_response_id":"r"})",
      R"({"model":"m","input":"hi","n":1})",
      R"({"model":"m","input":"hi","tools":[]})",
      R"([])",
      R"("text")",
  };
  for (const std::string& text : cases) {
    const nlohmann::json request = nlohmann::json::parse(text);
    auto copied = convert(request, NativeWire::Responses);
    nlohmann::json owned = request;
    // Both conversions must start from the same default limits, so the budget is reset between
    // them.
    budget_ = receipts::ReplayReadBudget{};
    auto taken = native_to_canonical(std::move(owned), NativeWire::Responses, ReplayLookup{state_, "scope-a", budget_});
    ASSERT_EQ(copied.has_value(), taken.has_value()) << text;
    if (copied) {
      EXPECT_EQ(shown(*taken), shown(*copied)) << text;
    } else {
      EXPECT_EQ(taken.error(), copied.error()) << text;
    }
  }
  // The replay budget holds on the built request too.
  receipts::ReplayReadBudget small{};
  // The request holds three values (the object, model and input) and would fit in 4. The canonical
  // form holds ten: the object, fallback, messages, the message, its role and content, model,
  // provider_config, x-responses-controls and stream. The refusal therefore shows that the
  // converted request is what gets measured.
  small.max_replay_json_nodes = 4;
  nlohmann::json owned = nlohmann::json::parse(R"({"model":"m","input":"hi"})");
  auto over = native_to_canonical(std::move(owned), NativeWire::Responses, ReplayLookup{state_, "scope-a", small});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "request JSON exceeds complexity limit");
}

// The usual Responses request read straight from its text must give, byte for byte, the text the general
// conversion writes, with the same model and replay summary; anything else, awkward text included, is left to it.
TEST_F(RequestConversion, TheUsualResponsesRequestReadFromItsTextGivesTheGeneralText) {
  // Roomy limits, with 2 MiB for the converted text, so in the table below only the form of the
  // body decides.
  const PlainResponsesLimits limits{corvane::json::REQUEST_JSON_BUDGET, receipts::ReplayReadBudget{}, 2097152};
  struct Case {
    std::string body;
    // False does not mean the request is refused, only that plain_responses_text returns nothing
    // and leaves it to the general conversion.
    bool read_as_text;
  };
  // The rows mark the edges of what is read from text. Input may be a string or one to four plain
  // user messages; a fifth is too many. temperature runs from 0 to 2, with -0.0 accepted, and
  // top_p stops at 1. max_output_tokens must be a positive integer, up to 18446744073709551615,
  // the largest 64-bit unsigned value; 5.0 does not count. Repeated keys, unlisted members, store
  // true, a lone surrogate, invalid UTF-8 and trailing text all go to the general conversion.
  const std::vector<Case> cases = {
      {R"({"model":"vllm/m","input":"hi"})", true},
      {" \n{ \"input\" : \"hi\" , \"model\":\"m\",\"stream\":true }\t", true},
      {R"({"model":"m","input":"","stream":false,"store":false})", true},
      {R"({"model":"m","input":"line\n\"q\" \\ \/ \u00e9 \u0001 \u2028 \ud83d\ude00","instructions":"be \"brief\""})",
       true},
      {"{\"model\":\"m\\u0041\",\"input\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"instructions\":\"\"}", true},
      {R"({"instructions":"sys","store":false,"stream":true,"model":"m","input":"hi"})", true},
      {R"({"model":"m","input":"hi","model":"n"})", false},
      {R"({"model":"m","input":"hi","stream":true,"stream":false})", false},
      {R"({"model":"m","input":"hi","store":true})", false},
      {R"({"model":"m","input":"hi","stream":"yes"})", false},
      {R"({"model":"m","input":"hi","instructions":null})", false},
      {R"({"model":"","input":"hi"})", false},
      {R"({"input":"hi"})", false},
      {R"({"model":"m","input":["hi"]})", false},
      {R"({"model":"m","input":[{"role":"user","content":"hi"}]})", true},
      {R"({"input":[{"content":"a\"\u00e9","role":"user"},{"role":"user","content":""}],"instructions":"s","model":"m"})",
       true},
      {R"({"model":"m","input":[{"role":"user","content":"1"},{"role":"user","content":"2"},{"role":"user","content":"3"},)"
       R"({"role":"user","content":"4"}],"stream":true})",
       true},
      {R"({"model":"m","input":[{"role":"user","content":"1"},{"role":"user","content":"2"},{"role":"user","content":"3"},)"
       R"({"role":"user","content":"4"},{"role":"user","content":"5"}]})",
       false},
      {R"({"model":"m","input":[]})", false},
      {R"({"model":"m","input":[{"role":"assistant","content":"hi"}]})", false},
      {R"({"model":"m","input":[{"role":"system","content":"hi"}]})", false},
      {R"({"model":"m","input":[{"type":"message","role":"user","content":"hi"}]})", false},
      {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}]})", false},
      {R"({"model":"m","input":[{"role":"user","content":"hi","content":"yo"}]})", false},
      {R"({"model":"m","input":[{"role":"user"}]})", false},
      {R"({"model":"m","input":[{"role":"user","content":"hi"}],"input":"hi"})", false},
      {R"({"model":"m","input":"hi","input":[{"role":"user","content":"hi"}]})", false},
      {R"({"model":"m","input":[{"role":"user","content":"hi"},]})", false},
      {R"({"model":"m","input":"hi","temperature":0.5,"top_p":1,"max_output_tokens":64})", true},
      {R"({"top_p":0.25e0,"model":"m","input":"hi","temperature":-0.0})", true},
      {R"({"model":"m","input":"hi","temperature":2,"max_output_tokens":18446744073709551615})", true},
      {R"({"model":"m","input":"hi","temperature":2.5})", false},
      {R"({"model":"m","input":"hi","temperature":-1})", false},
      {R"({"model":"m","input":"hi","top_p":1.01})", false},
      {R"({"model":"m","input":"hi","top_p":"1"})", false},
      {R"({"model":"m","input":"hi","max_output_tokens":0})", false},
      {R"({"model":"m","input":"hi","max_output_tokens":5.0})", false},
      {R"({"model":"m","input":"hi","max_output_tokens":-5})", false},
      {R"({"model":"m","input":"hi","max_output_tokens":1e400})", false},
      {R"({"model":"m","input":"hi","temperature":1,"temperature":1})", false},
      {R"({"model":"m","input":"hi","metadata":{}})", false},
      {R"({"model":"m","input":"hi"} x)", false},
      {R"({"model":"m","input":"hi",})", false},
      {"{\"model\":\"m\",\"input\":\"\xFF\"}", false},
      {R"({"model":"m","input":"\ud800"})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    // Names the body in every failure inside this iteration, so the checks below need no message
    // of their own.
    SCOPED_TRACE(c.body);
    std::optional<PlainResponsesText> plain = plain_responses_text(c.body, limits);
    EXPECT_EQ(plain.has_value(), c.read_as_text);
    // Must come before the parse below: some bodies left to the general conversion are not valid
    // JSON, such as the one with a trailing comma, and parsing them would throw.
    if (!plain) continue;
    const nlohmann::json request = nlohmann::json::parse(c.body);
    budget_ = receipts::ReplayReadBudget{};
    // The temporary copy selects the conversion that takes its request apart and leaves request
    // intact for the model check. Parentheses matter: with braces, nlohmann::json may wrap the
    // value in an array.
    auto general = native_to_canonical(nlohmann::json(request), NativeWire::Responses,
                                       ReplayLookup{state_, "scope-a", budget_});
    ASSERT_TRUE(general) << general.error();
    EXPECT_EQ(plain->canonical, shown(*general));
    EXPECT_EQ(plain->model, request["model"]);
    EXPECT_FALSE(responses::replay_depends_on_target(*general));
    EXPECT_EQ(std::optional<nlohmann::json>(plain->replay), responses::untouched_replay_summary(*general));
  }

  // Near any limit the general conversion decides.
  const std::string usual = R"({"model":"m","input":"hi"})";
  PlainResponsesLimits tight = limits;
  // The canonical form of this request holds only ten values, yet a limit of 31 already sends it
  // away. The text reading keeps a margin below the node limit and does not count up to it.
  tight.replay.max_replay_json_nodes = 31;
  EXPECT_FALSE(plain_responses_text(usual, tight));
  // Start again from the roomy limits, so each check below tightens one limit alone.
  tight = limits;
  // The byte limit has a margin too: the canonical text is 134 bytes long, far below 4096, and is
  // still left to the general conversion.
  tight.replay.max_replay_json_bytes = 4096;
  EXPECT_FALSE(plain_responses_text(usual, tight));
  tight = limits;
  // Unlike the two replay limits, this one is exact and inclusive: the 134-byte canonical text is
  // turned away at 133 and accepted at 134.
  tight.converted_bytes = 133;
  EXPECT_FALSE(plain_responses_text(usual, tight));
  tight.converted_bytes = 134;  // the canonical text's length
  EXPECT_TRUE(plain_responses_text(usual, tight));
}

// Only what an earlier answer carried is looked up; anything the check does not know counts as reading.
TEST(ConversionMayReadReceipts, OnlyWhatAnEarlierAnswerCarriedReads) {
  struct Case {
    const char* request;
    NativeWire wire;
    // True means a receipt may be looked up, not that one exists. A wrong false would hide a
    // lookup from the caller, so unfamiliar content leans towards true.
    bool reads;
  };
  // Chat counts every message whose role is exactly "assistant", whatever it holds. Messages looks
  // inside: string content, text and image blocks do not read, while tool_use, thinking, and
  // blocks without a type do. Responses reads for assistant, function_call and reasoning items,
  // and for an input that is neither text nor a list. Gemini reads for the model role, and for
  // thought or functionCall parts even under the user role. Results sent back by the client, such
  // as function_call_output, do not read.
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"system"},{"role":"user"},{"role":"tool"},{"role":"critic"}]})", NativeWire::Chat,
       false},
      {R"({"messages":[{"role":"user"},{"role":"assistant"}]})", NativeWire::Chat, true},
      {R"({"messages":[{"role":"user","content":[{"type":"thinking"}]}]})", NativeWire::Messages, false},
      {R"({"messages":[{"role":"assistant","content":"a"}]})", NativeWire::Messages, false},
      {R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image"}]}]})",
       NativeWire::Messages, false},
      {R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use"}]}]})",
       NativeWire::Messages, true},
      {R"({"messages":[{"role":"assistant","content":[{"type":"thinking"}]}]})", NativeWire::Messages, true},
      {R"({"messages":[{"role":"assistant","content":[{"type":"redacted_thinking"}]}]})", NativeWire::Messages, true},
      {R"({"messages":[{"role":"assistant","content":["a"]}]})", NativeWire::Messages, true},
      {R"({"messages":[{"role":"assistant","content":[{"text":"a"}]}]})", NativeWire::Messages, true},
      {R"({"messages":[{"role":"assistant"}]})", NativeWire::Messages, true},
      {R"({"messages":[{"role":"assistant","content":"a"}]})", NativeWire::Chat, true},
      {R"({"messages":["assistant",{"role":["assistant"]},{"role":"Assistant"}]})", NativeWire::Chat, false},
      {R"({"messages":{"role":"assistant"}})", NativeWire::Chat, false},
      {R"([{"role":"assistant"}])", NativeWire::Chat, false},
      {R"({"model":"m","input":"hi"})", NativeWire::Responses, false},
      {R"({"model":"m"})", NativeWire::Responses, false},
      {R"({"input":[{"role":"user","content":"hi"},{"type":"message","role":"developer","content":"d"},)"
       R"({"type":"function_call_output","call_id":"c","output":"o"}]})",
       NativeWire::Responses, false},
      {R"({"input":[{"role":"assistant","content":"a"}]})", NativeWire::Responses, true},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})", NativeWire::Responses,
       true},
      {R"({"input":[{"type":"reasoning","summary":[]}]})", NativeWire::Responses, true},
      {R"({"input":["hi"]})", NativeWire::Responses, true},
      {R"({"input":{"role":"user"}})", NativeWire::Responses, true},
      {R"({"contents":[]})", NativeWire::Gemini, false},
      {R"({"contents":[{"parts":[{"text":"a"}]},{"role":"user","parts":[{"functionResponse":{"name":"f"}}]}]})",
       NativeWire::Gemini, false},
      {R"({"contents":[{"role":"model","parts":[{"text":"a"}]}]})", NativeWire::Gemini, true},
      {R"({"contents":[{"role":"user","parts":[{"text":"a","thought":true}]}]})", NativeWire::Gemini, true},
      {R"({"contents":[{"role":"user","parts":[{"functionCall":{"name":"f"}}]}]})", NativeWire::Gemini, true},
      {R"({"contents":[{"role":"user","parts":"a"}]})", NativeWire::Gemini, true},
  };
  // The answer comes from the request and wire alone, without a store, which is why this test
  // needs no fixture.
  for (const auto& c : cases) EXPECT_EQ(conversion_may_read_receipts(parsed(c.request), c.wire), c.reads) << c.request;
}

// Names are matched whole and by case: "N" and "stream_options" are kept although "n" and "stream"
// are not. fallback is kept as well as having its own canonical member, which is why it shows up
// twice in a converted request.
TEST(RequestKeyKept, OnlyTheMembersTakenApartAreLeftOut) {
  for (const char* taken : {"n", "model", "system", "stream", "messages"}) EXPECT_FALSE(request_key_kept(taken));
  for (const char* kept : {"fallback", "tools", "x-cache", "N", "stream_options", ""}) {
    EXPECT_TRUE(request_key_kept(kept)) << kept;
  }
}

TEST_F(RequestConversion, AssistantReasoningComesBackOnlyFromItsReceipt) {
  // The signature appears only in the filed blocks, never in what the client sends below, so
  // finding it in the result proves that the reasoning came from the receipt.
  const nlohmann::json blocks = parsed(R"([{"kind":"text","text":"thought","signature":"sig"}])");
  // The form the client echoes. It differs from the filed blocks; the receipt's identity is
  // computed from this form and its content is the other.
  const nlohmann::json details = parsed(R"([{"type":"reasoning.text","text":"thought"}])");
  // Rendered with null content: the identity is the same whether the echo leaves content out or sends null.
  issue(kReasoningReceiptKind,
        reasoning_receipt_identity(nlohmann::json{{"role", "assistant"}, {"reasoning_details", details},
                                                  {"reasoning_content", "thought"}}),
        blocks);
  const nlohmann::json expected{{"role", "assistant"}, {"reasoning", blocks}};
  // Three spellings of the same message: content left out, content null, and the details sent as
  // reasoning in place of reasoning_details. All must lead to the one receipt.
  for (const nlohmann::json& echoed : {
           nlohmann::json{{"role", "assistant"}, {"reasoning_details", details}, {"reasoning_content", "thought"}},
           nlohmann::json{{"role", "assistant"}, {"content", nullptr}, {"reasoning_details", details},
                          {"reasoning_content", "thought"}},
           nlohmann::json{{"role", "assistant"}, {"reasoning", details}, {"reasoning_content", "thought"}},
       }) {
    auto converted = convert(nlohmann::json{{"model", "m"}, {"messages", {echoed}}});
    ASSERT_TRUE(converted) << converted.error();
    nlohmann::json message = (*converted)["messages"][0];
    // One echo sends content and the others do not; dropping it lets a single expected value serve
    // all three.
    message.erase("content");
    EXPECT_EQ(shown(message), shown(expected)) << shown(echoed);
  }

  // Changed reasoning finds no receipt: all the client's reasoning goes, the rest stays.
  auto changed = convert(nlohmann::json{
      {"model", "m"},
      {"messages",
       {{{"role", "assistant"}, {"content", "answer"}, {"reasoning_details", details}, {"reasoning_content", "x"},
         {"reasoning_signature", "s"}, {"redacted_reasoning_content", "r"}, {"reasoning_origin", {}}}}}});
  // A missing reasoning receipt is no error: the request goes on without the reasoning. A missing
  // receipt for an owned tool call, by contrast, refuses the whole request.
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(shown((*changed)["messages"]), R"([{"content":"answer","role":"assistant"}])");
}

TEST_F(RequestConversion, EmptyContentFindsReasoningFiledUnderItsOtherForm) {
  const nlohmann::json blocks = parsed(R"([{"kind":"text","text":"thought","signature":"sig"}])");
  const nlohmann::json details = parsed(R"([{"type":"reasoning.text","text":"thought"}])");
  // A null pointer leaves content out altogether, while a pointer to a JSON null sends it
  // explicitly; the table needs to tell these two apart.
  const auto message = [&](const nlohmann::json* content) {
    nlohmann::json out{{"role", "assistant"}, {"reasoning_details", details}, {"reasoning_content", "thought"}};
    if (content != nullptr) out["content"] = *content;
    return out;
  };
  const nlohmann::json empty = "";
  const nlohmann::json null;
  const nlohmann::json text = "a";
  struct Case {
    const char* name;
    // The content the message had when its receipt was filed; sent is the content the client
    // echoes later, and found says whether the two must meet.
    const nlohmann::json* filed;
    const nlohmann::json* sent;
    bool found;
  };
  const std::vector<Case> cases = {
      {"filed empty, sent null", &empty, &null, true},
      {"filed empty, sent absent", &empty, nullptr, true},
      {"filed null, sent empty", &null, &empty, true},
      {"filed empty, sent empty", &empty, &empty, true},
      {"filed text, sent empty", &text, &empty, false},
      {"filed empty, sent text", &empty, &text, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own scope. In a shared one, "filed text, sent empty" would find the
    // receipt left by the "filed empty" cases and wrongly succeed.
    const std::string scope = std::string("scope-") + c.name;
    ASSERT_TRUE(receipts::issue_receipt(state_, scope, kReasoningReceiptKind,
                                        reasoning_receipt_identity(message(c.filed)), blocks));
    auto converted = convert(nlohmann::json{{"model", "m"}, {"messages", {message(c.sent)}}}, NativeWire::Chat, scope);
    ASSERT_TRUE(converted) << converted.error();
    // Only the presence of reasoning is checked; the test above covers what it contains.
    EXPECT_EQ((*converted)["messages"][0].contains("reasoning"), c.found) << c.name;
  }
}

// A call with a receipt is replaced by its filed form, and a call with an id of another kind needs
// no receipt. Both keep their positions in the list.
TEST_F(RequestConversion, AssistantCallsAreVerifiedInOrder) {
  const nlohmann::json issued = parsed(
      R"({"id":"call_cv_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"wire_ids":["w"]})");
  // A call receipt is filed under the call's id alone, with the whole call as its content.
  issue(kCallReceiptKind, issued["id"], issued);
  // The arguments are spaced differently from the filed text but mean the same JSON, so they still
  // match. wire_ids is not sent, and must come back from the receipt.
  auto converted = convert(parsed(R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[
      {"id":"call_cv_1","type":"function","function":{"name":"f","arguments":"{ \"a\": 1 }"}},
      {"id":"toolu_9","type":"function","function":{"name":"g","arguments":"{}"},"_corvane_wire_id":"x"}]}]})"));
  ASSERT_TRUE(converted) << converted.error();
  // The first call equals the filed one, original argument text and wire_ids included. The second
  // lost only its _corvane_wire_id.
  EXPECT_EQ(shown((*converted)["messages"][0]["tool_calls"]),
            shown(nlohmann::json::array(
                {issued, parsed(R"({"id":"toolu_9","type":"function","function":{"name":"g","arguments":"{}"}})")})));

  // The acceptable first call does not rescue the request: call_cv_2 has the prefix of an owned id
  // but no receipt, and one such call refuses everything.
  EXPECT_EQ(refusal(R"({"model":"m","messages":[{"role":"assistant","tool_calls":[
      {"id":"toolu_9","function":{"name":"g","arguments":"{}"}},
      {"id":"call_cv_2","function":{"name":"g","arguments":"{}"}}]}]})"),
            "owned tool call is missing its replay receipt");
}

TEST_F(RequestConversion, CacheBoundariesNameCanonicalMessages) {
  // Builds three messages and two cache segments. The argument is spliced in after ttl in the
  // second segment, so it has to begin with a comma.
  auto with_boundary = [](const char* upto) {
    return std::string(R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
                       R"({"role":"user","content":"c"}],"x-cache":{"key":"k","segments":[{"upto_message":0},)") +
           R"({"ttl":"1h")" + upto + "}]}}";
  };
  // Boundaries are zero-based message indices: with three messages, 2 is the last valid one. The
  // accepted x-cache is passed on unchanged.
  auto kept = convert(parsed(with_boundary(R"(,"upto_message":2)").c_str()));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(shown((*kept)["provider_config"]["x-cache"]),
            R"({"key":"k","segments":[{"upto_message":0},{"ttl":"1h","upto_message":2}]})");
  // 3 is one past the end, and 1.0 is refused although its value is whole: the index must be a
  // JSON integer.
  for (const char* bad : {R"(,"upto_message":3)", R"(,"upto_message":-1)", R"(,"upto_message":1.5)",
                          R"(,"upto_message":1.0)", R"(,"upto_message":"1")", ""}) {
    EXPECT_EQ(refusal(with_boundary(bad).c_str()), "cache boundary does not identify a message") << bad;
  }
  EXPECT_EQ(refusal(R"({"model":"m","messages":[],"x-cache":{"segments":[5]}})"),
            "cache boundary does not identify a message");
  // Only a segments array is read; anything else is left for the request reading to judge.
  for (const char* other : {R"({"segments":{"upto_message":9}})", R"("all")", R"({"segments":null})"}) {
    // There are no messages, so upto_message 9 would be refused if it stood in an array; inside an
    // object it is not looked at.
    const std::string request = std::string(R"({"model":"m","messages":[],"x-cache":)") + other + "}";
    auto converted = convert(parsed(request.c_str()));
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(shown((*converted)["provider_config"]["x-cache"]), shown(parsed(other)));
  }
}

TEST_F(RequestConversion, TheConvertedRequestMustFitTheReplayBudget) {
  // Sized to land exactly on the default node limit. Each empty object counts as one node, and
  // member names are not counted.
  nlohmann::json parts = nlohmann::json::array();
  for (int i = 0; i < 32759; ++i) parts.push_back(nlohmann::json::object());
  nlohmann::json request{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", parts}}}}};
  // The parts, then the object, model, messages, the message, its role and content array, stream, fallback and
  // provider_config: 32768 nodes.
  auto fits = convert(request);
  ASSERT_TRUE(fits) << fits.error();
  // One more empty object makes 32769 nodes, which shows the limit is inclusive at 32768.
  request["messages"][0]["content"].push_back(nlohmann::json::object());
  auto over = convert(request);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "request JSON exceeds complexity limit");
}

// A Responses request is first rewritten in chat form, then converted like any other: the string
// input becomes one user message and max_output_tokens becomes max_tokens in provider_config.
TEST_F(RequestConversion, ResponsesRequestsConvertTwice) {
  auto converted = convert(parsed(R"({"model":"m","input":"hi","max_output_tokens":5})"), NativeWire::Responses);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(shown(*converted),
            R"({"fallback":null,"messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("provider_config":{"max_tokens":5,"x-responses-controls":{}},"stream":false})");

  // The first step has its own list of fields and turns n away before the n check of the chat form
  // could answer, hence the different wording.
  EXPECT_EQ(refusal(R"({"model":"m","input":"hi","n":2})", NativeWire::Responses),
            "unsupported Responses request field: n");
  EXPECT_EQ(refusal(R"({"input":"hi"})", NativeWire::Responses), "model is required");
  // A function_call item becomes an assistant tool call, so the rule for owned ids applies here
  // too, with the same refusal.
  EXPECT_EQ(refusal(R"({"model":"m","input":[{"type":"function_call","call_id":"call_cv_7","name":"f",)"
                    R"("arguments":"{}"}]})",
                    NativeWire::Responses),
            "owned tool call is missing its replay receipt");
}

// The canonical call has no member of its own for the Responses item type, so x-responses-call
// carries it. Without it, a custom_tool_call could not be told from a function call later.
TEST_F(RequestConversion, ResponsesCallsGetTheirItemData) {
  auto converted = convert(parsed(R"({"model":"m","input":[
      {"type":"custom_tool_call","call_id":"ctc_1","name":"shell","input":"ls"},
      {"type":"custom_tool_call_output","call_id":"ctc_1","output":"ok"}]})"),
                           NativeWire::Responses);
  ASSERT_TRUE(converted) << converted.error();
  // Refers into converted, which must outlive it; the output item follows as a later message and
  // is not checked here.
  const nlohmann::json& call = (*converted)["messages"][0]["tool_calls"][0];
  EXPECT_EQ(call["id"], "ctc_1");
  EXPECT_EQ(call["x-responses-call"]["type"], "custom_tool_call") << shown(*converted);
}

TEST_F(RequestConversion, AReceiptLookupThatCannotGetTheLockIsBusy) {
  // The lock file sits in the store's directory, which has to exist before the holder can take the
  // lock.
  ASSERT_TRUE(receipts::ensure_receipt_dirs(state_));
  // Holds the lock until the end of the test, so both conversions below run against a locked
  // store.
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(state_.config().dir));
  ASSERT_TRUE(holder.held());
  // The short timeout applies to lookups made inside the callback; the conversion has to run there
  // for the 20 ms to take effect.
  auto converted = receipts::with_receipt_lock_timeout(
      20ms, [&] { return convert(parsed(R"({"model":"m","messages":[{"role":"assistant","content":"a"}]})")); });
  // The chat form looks up a receipt for an assistant message even when it carries no reasoning,
  // so this plain answer is enough to need the lock.
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), "native replay metadata is busy");
  // Without an assistant message nothing is looked up.
  auto plain = receipts::with_receipt_lock_timeout(
      20ms, [&] { return convert(parsed(R"({"model":"m","messages":[{"role":"user","content":"a"}]})")); });
  // The lock is still held, so success here shows that the lock was never needed, in line with
  // conversion_may_read_receipts being false for user messages.
  EXPECT_TRUE(plain);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
