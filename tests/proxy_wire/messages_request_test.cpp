/*
 * Checks how a Messages request becomes the canonical request, and which requests are refused with
 * which text. Most tests build a request as JSON text, pass it through the fixture's convert, and
 * compare the result as text. Calls and thinking blocks that were issued earlier are looked up in
 * a receipt store in a temporary directory, so a test that replays one must first store its
 * receipt with issue, under the scope that convert reads. The last test compares the shortcut for
 * plain requests with the general conversion.
 */
#include "proxy/wire/messages_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

// nlohmann::json keeps object members sorted by key, so two values compare equal as text whatever
// order their members were written in. An expected text that is not parsed first must therefore be
// written compactly and with its keys already sorted.
std::string shown(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

// Malformed text throws here, so a typing slip in a test's JSON ends that test instead of passing
// for a refusal.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// A request around the given messages (a JSON array text) and extra top-level members (text starting with ',').
std::string request_with(const std::string& messages, const std::string& extra = "") {
  // The messages text goes in as it stands, without quoting, so a caller can also pass something
  // that is not an array of messages.
  return R"({"model":"m","messages":)" + messages + extra + "}";
}

// Gives each test its own empty receipt store. The temporary directory is declared before the
// store state, because members are built in declaration order and the state's configuration needs
// the path; destruction runs the other way, so the directory outlives the state.
class MessagesRequest : public ::testing::Test {
 protected:
  MessagesRequest() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {}

  std::expected<nlohmann::json, std::string> convert(const std::string& request) {
    // A fresh budget for each conversion keeps the receipt reads of one call from counting against
    // the next in the same test.
    budget_ = receipts::ReplayReadBudget{};
    return native_to_canonical(parsed(request), NativeWire::Messages, ReplayLookup{state_, "scope-a", budget_});
  }

  // For requests that must be accepted. It uses EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value; after a failure it hands back null. The error is only
  // read when the check fails, since gtest evaluates the streamed message only then.
  nlohmann::json converted(const std::string& request) {
    auto result = convert(request);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : nlohmann::json();
  }

  // An unexpected success comes back as text too, so the failing comparison prints the canonical
  // request that was built.
  std::string refusal(const std::string& request) {
    auto result = convert(request);
    return result ? "accepted: " + shown(*result) : result.error();
  }

  // Stores a receipt under scope-a, the scope convert looks in. A failed ASSERT leaves only this
  // function, not the test that called it; the failure is recorded all the same.
  void issue(std::string_view kind, const nlohmann::json& identity, const nlohmann::json& content) {
    ASSERT_TRUE(receipts::issue_receipt(state_, "scope-a", kind, identity, content));
  }

  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
};

TEST_F(MessagesRequest, SystemBecomesTheFirstMessage) {
  const nlohmann::json canonical = converted(request_with(
      R"([{"role":"user","content":"hi"}])",
      R"(,"system":"be brief","stream":true,"n":1,"max_tokens":9,"x-cache":{"segments":[{"upto_message":0}]})"));
  // The system prompt takes index 0, so the cache boundary on message 0 moves to 1. max_tokens and
  // x-cache go under provider_config, n is left out, and a null fallback appears though the client
  // sent none.
  EXPECT_EQ(shown(canonical),
            shown(parsed(R"({"fallback":null,"model":"m","stream":true,
                "messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],
                "provider_config":{"max_tokens":9,"x-cache":{"segments":[{"upto_message":1}]}}})")));

  // A system prompt says something.
  for (const char* nothing : {"null", "[]"}) {
    // Null and the empty array are refused, yet an empty string is accepted, as the test of plain
    // requests at the end relies on.
    EXPECT_EQ(refusal(request_with("[]", std::string(R"(,"system":)") + nothing)),
              "system must be a string or a non-empty array of content parts")
        << nothing;
  }
  const std::string blocks = R"([{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}])";
  // The block array is kept as an array, cache_control included. The literal has its keys in
  // sorted order because it is compared without being parsed.
  EXPECT_EQ(shown(converted(request_with("[]", R"(,"system":)" + blocks))["messages"][0]["content"]), blocks);
  // Without a system member no message is put in front.
  EXPECT_EQ(shown(converted(request_with("[]"))["messages"]), "[]");
}

TEST_F(MessagesRequest, ToolResultsBecomeToolMessagesAheadOfTheirMessage) {
  const nlohmann::json canonical = converted(request_with(R"([{"role":"user","content":[
      {"type":"text","text":"A"},
      {"type":"tool_result","tool_use_id":"X","content":[{"type":"text","text":"out"}],"is_error":true,
       "cache_control":{"type":"ephemeral"},"extra":1},
      {"type":"text","text":"B"}]}])"));
  // The result stood between A and B but comes out before both, and the two texts stay together in
  // one user message. tool_use_id turns into tool_call_id, is_error and cache_control move along,
  // and the unknown member extra is dropped.
  EXPECT_EQ(shown(canonical["messages"]),
            shown(parsed(R"([{"cache_control":{"type":"ephemeral"},"content":[{"text":"out","type":"text"}],
                "is_error":true,"role":"tool","tool_call_id":"X"},
                {"content":[{"text":"A","type":"text"},{"text":"B","type":"text"}],"role":"user"}])")));

  // A message of tool results only: its index map entry is the last of them.
  const nlohmann::json only_results = converted(request_with(R"([
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"X","content":"x"},{"type":"tool_result"}]},
      {"role":"user","content":"next"}])",
                                                             R"(,"x-cache":{"segments":[{"upto_message":0}]})"));
  // The second result has neither id nor content, and both come out as null. No user message
  // follows the two, since no other block is left to put in it.
  EXPECT_EQ(shown(only_results["messages"]),
            R"([{"content":"x","role":"tool","tool_call_id":"X"},{"content":null,"role":"tool","tool_call_id":null},)"
            R"({"content":"next","role":"user"}])");
  // Native message 0 became canonical messages 0 and 1, so a boundary after it must name 1; naming
  // 0 would cut between the two results.
  EXPECT_EQ(only_results["provider_config"]["x-cache"]["segments"][0]["upto_message"], 1);

  // Leaving is_error out is fine, as the results above do, but an explicit null is refused like a
  // string or a number.
  for (const char* bad : {R"("yes")", "null", "1"}) {
    EXPECT_EQ(refusal(request_with(std::string(R"([{"role":"user","content":[{"type":"tool_result","is_error":)") +
                                   bad + "}]}]")),
              "is_error must be a boolean")
        << bad;
  }
}

TEST_F(MessagesRequest, ToolUseBlocksBecomeVerifiedCalls) {
  const nlohmann::json issued = parsed(
      R"({"id":"call_cv_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"wire_ids":["w"]})");
  // The receipt is found by the call's id and holds the whole call, including wire_ids, which a
  // tool_use block does not carry.
  issue(kCallReceiptKind, issued["id"], issued);
  const nlohmann::json canonical = converted(request_with(R"([{"role":"assistant","content":[
      {"type":"text","text":"calling"},
      {"type":"tool_use","id":"toolu_1","name":"g","input":{"b":[1, 2],"a":{"z":null,"y":"\u00e9"}},
       "cache_control":{"type":"ephemeral"}},
      {"type":"tool_use","id":"toolu_2","name":"h"},
      {"type":"tool_use","id":"call_cv_1","name":"f","input":{"a":1}}]}])"));
  EXPECT_EQ(shown(canonical["messages"]), shown(nlohmann::json::array({{
      {"role", "assistant"},
      {"content", parsed(R"([{"type":"text","text":"calling"}])")},
      {"tool_calls",
       {parsed(R"({"cache_control":{"type":"ephemeral"},"id":"toolu_1","type":"function",
                   "function":{"name":"g","arguments":"{\"a\":{\"y\":\"\u00e9\",\"z\":null},\"b\":[1,2]}"}})"),
        parsed(R"({"id":"toolu_2","type":"function","function":{"name":"h","arguments":"null"}})"),
        issued}},
  }})));

  // An id in the call_cv_ form needs a receipt, and this one was never issued, whereas the toolu_
  // ids above passed without one.
  EXPECT_EQ(refusal(request_with(R"([{"role":"assistant","content":[
      {"type":"tool_use","id":"call_cv_9","name":"f","input":{}}]}])")),
            "owned tool call is missing its replay receipt");
  // The receipt exists, but its arguments hold a as 1 and the client sends 2.
  EXPECT_EQ(refusal(request_with(R"([{"role":"assistant","content":[
      {"type":"tool_use","id":"call_cv_1","name":"f","input":{"a":2}}]}])")),
            "issued tool call was modified");
}

TEST_F(MessagesRequest, InputNumbersReadAsDoublesStillMatchTheIssuedCall) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992. A
  // client that reads numbers as doubles therefore echoes the lower value, and may write 2.0 as 2.
  const nlohmann::json issued = parsed(
      R"({"id":"call_cv_2","type":"function","function":{"name":"f","arguments":"{\"x\":2.0,\"big\":9007199254740993}"}})");
  issue(kCallReceiptKind, issued["id"], issued);
  const nlohmann::json canonical = converted(request_with(R"([{"role":"assistant","content":[
      {"type":"tool_use","id":"call_cv_2","name":"f","input":{"x":2,"big":9007199254740992}}]}])"));
  // The stored call is what comes out, so the exact big number and the 2.0 survive although the
  // client sent neither.
  EXPECT_EQ(shown(canonical["messages"][0]["tool_calls"]), shown(nlohmann::json::array({issued})));
}

TEST_F(MessagesRequest, ThinkingBlocksComeBackOnlyFromTheirReceipts) {
  const nlohmann::json thinking = parsed(R"({"signature":"cvr_ab","thinking":"hmm","type":"thinking"})");
  const nlohmann::json redacted = parsed(R"({"data":"opaque","type":"redacted_thinking"})");
  const nlohmann::json thought = parsed(R"({"kind":"text","text":"hmm","origin":{"wire":"chat"}})");
  const nlohmann::json hidden = parsed(R"({"kind":"encrypted","data":"opaque"})");
  // The identity of a thinking receipt is the entire block, not an id, so any difference in its
  // members means another identity. The content is the reasoning entry that takes the block's
  // place.
  issue(kBlockReceiptKind, thinking, thought);
  issue(kBlockReceiptKind, redacted, hidden);

  // Wraps the blocks in a request with a single assistant message.
  auto assistant_with = [](const nlohmann::json& blocks) {
    return request_with(shown(nlohmann::json::array({{{"role", "assistant"}, {"content", blocks}}})));
  };
  const nlohmann::json echoed = converted(
      assistant_with(nlohmann::json::array({thinking, redacted, parsed(R"({"type":"text","text":"answer"})")})));
  // Both blocks leave the content and return as their stored entries under reasoning, in the order
  // they were sent; only the answer text remains as content.
  EXPECT_EQ(shown(echoed["messages"]),
            shown(nlohmann::json::array({{{"role", "assistant"},
                                          {"content", parsed(R"([{"type":"text","text":"answer"}])")},
                                          {"reasoning", {thought, hidden}}}})));

  // One copy differs by a single letter and the other only by an added cache_control. Neither
  // equals the issued block, so neither finds its receipt. Such a block is dropped without an
  // error, unlike a call_cv_ tool call without a receipt, which refuses the whole request.
  nlohmann::json changed = thinking;
  changed["thinking"] = "hmn";
  nlohmann::json marked = thinking;
  marked["cache_control"] = {{"type", "ephemeral"}};
  for (const nlohmann::json& block : {changed, marked}) {
    const nlohmann::json dropped = converted(
        assistant_with(nlohmann::json::array({block, parsed(R"({"type":"text","text":"answer"})")})));
    EXPECT_EQ(shown(dropped["messages"]), R"([{"content":[{"text":"answer","type":"text"}],"role":"assistant"}])")
        << shown(block);
  }

  // An assistant turn of one unreceipted block adds no message; a boundary on it names the message before.
  const std::string turns = shown(nlohmann::json::array(
      {{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", {changed}}}}));
  // The boundary names native message 1, which yields nothing, so it falls back to the user
  // message at index 0.
  const nlohmann::json skipped = converted(request_with(turns, R"(,"x-cache":{"segments":[{"upto_message":1}]})"));
  EXPECT_EQ(shown(skipped["messages"]), R"([{"content":"q","role":"user"}])");
  EXPECT_EQ(skipped["provider_config"]["x-cache"]["segments"][0]["upto_message"], 0);
  const std::string alone = shown(nlohmann::json::array({{{"role", "assistant"}, {"content", {changed}}}}));
  // Here the dropped turn is the first, so no earlier message exists for the boundary to fall back
  // to.
  EXPECT_EQ(refusal(request_with(alone, R"(,"x-cache":{"segments":[{"upto_message":0}]})")),
            "cache boundary does not identify a message");
}

TEST_F(MessagesRequest, AThinkingLookupThatCannotGetTheLockIsBusy) {
  ASSERT_TRUE(receipts::ensure_receipt_dirs(state_));
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(state_.config().dir));
  // If the lock were free, the lookup would simply find no receipt and drop the block, and the
  // test would say nothing about a busy store.
  ASSERT_TRUE(holder.held());
  // The short timeout keeps the wait to about 20 ms.
  auto result = receipts::with_receipt_lock_timeout(20ms, [&] {
    return convert(request_with(R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}])"));
  });
  ASSERT_FALSE(result);
  // A lookup that could not run is an error, not a missing receipt. Dropping the block here would
  // lose reasoning that may well have been issued.
  EXPECT_EQ(result.error(), "native replay metadata is busy");
}

// Runs a table of requests against their exact refusal texts. Content errors name the message and
// block by index, counted in the client's own arrays, down to a block nested in a tool result.
TEST_F(MessagesRequest, Refusals) {
  struct Case {
    std::string request;
    std::string refusal;
  };
  // A tool_result belongs to user turns, while tool_use and the two thinking types belong to
  // assistant turns; the cases below try each of them in the wrong role.
  const std::string assistant_block = R"([{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"x"}]}])";
  // The two content texts differ because an assistant may send an empty array and a user may not.
  // For tools, an explicit null type is refused, though a tool without any type passes, as the
  // next test shows. tool_choice has to be an object with a known type, so the bare string auto is
  // refused too.
  const std::vector<Case> cases = {
      {request_with(R"([{"role":"system","content":"s"}])"), "Messages roles must be user or assistant"},
      {request_with(R"([{"role":"tool","content":"s"}])"), "Messages roles must be user or assistant"},
      {request_with(R"([{"content":"s"}])"), "message role is required"},
      {request_with(R"([7])"), "message role is required"},
      // Content names its member and what it takes; a user turn says something.
      {request_with(R"([{"role":"user","content":null}])"),
       "messages[0].content must be a string or a non-empty array of content parts"},
      {request_with(R"([{"role":"user"}])"), "messages[0].content must be a string or a non-empty array of content parts"},
      {request_with(R"([{"role":"user","content":"a"},{"role":"user","content":[]}])"),
       "messages[1].content must be a string or a non-empty array of content parts"},
      {request_with(R"([{"role":"user","content":{"type":"text"}}])"),
       "messages[0].content must be a string or a non-empty array of content parts"},
      {request_with(R"([{"role":"assistant","content":null}])"),
       "messages[0].content must be a string or an array of content parts"},
      {request_with(R"([{"role":"assistant","content":5}])"),
       "messages[0].content must be a string or an array of content parts"},
      // A block that is no object, a type that is no text, a text block without its text.
      {request_with(R"([{"role":"user","content":[{"type":"text","text":"a"},"bare"]}])"),
       "messages[0].content[1] must be an object"},
      {request_with(R"([{"role":"user","content":[null]}])"), "messages[0].content[0] must be an object"},
      {request_with(R"([{"role":"user","content":[{"type":5}]}])"), "messages[0].content[0].type must be a string"},
      {request_with(R"([{"role":"assistant","content":[{"type":"text"}]}])"),
       "messages[0].content[0].text must be a string"},
      {request_with(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":[7]}]}])"),
       "messages[0].content[0].content[0] must be an object"},
      {request_with(assistant_block), "content block is not valid for this role"},
      {request_with(R"([{"role":"user","content":[{"type":"tool_use","id":"t","name":"f"}]}])"),
       "content block is not valid for this role"},
      {request_with(R"([{"role":"user","content":[{"type":"thinking","thinking":"t"}]}])"),
       "content block is not valid for this role"},
      {request_with(R"([{"role":"user","content":[{"type":"redacted_thinking","data":"d"}]}])"),
       "content block is not valid for this role"},
      // A text that is no text anywhere in the turn is told first, whatever an earlier block holds.
      {request_with(R"([{"role":"user","content":[{"type":"tool_use","id":"t","name":"f"},{"type":"text","text":5}]}])"),
       "messages[0].content[1].text must be a string"},
      {request_with(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"input_text","text":[]}]}])"),
       "messages[0].content[1].text must be a string"},
      {request_with("[]", R"(,"tools":[{"type":"web_search_20250305","name":"web_search"}])"),
       "this endpoint supports custom function tools"},
      {request_with("[]", R"(,"tools":[{"name":"f","type":null}])"), "this endpoint supports custom function tools"},
      {request_with("[]", R"(,"tools":["f"])"), "this endpoint supports custom function tools"},
      {request_with("[]", R"(,"tools":{})"), "tools must be an array"},
      {request_with("[]", R"(,"tool_choice":{"type":"bogus"})"), "invalid tool_choice"},
      {request_with("[]", R"(,"tool_choice":"auto")"), "invalid tool_choice"},
      {request_with("[]", R"(,"tool_choice":{})"), "invalid tool_choice"},
      {request_with("[]", R"(,"tool_choice":{"type":null})"), "invalid tool_choice"},
      {R"({"messages":[]})", "model is required"},
      {R"({"model":"m","system":"s"})", "messages must be an array"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.refusal) << c.request;
}

TEST_F(MessagesRequest, ProviderConfigInCanonicalForm) {
  // Several members here compete for the same canonical one: stop_sequences with stop, the format
  // in output_config with output_format and response_format, and disable_parallel_tool_use with
  // parallel_tool_calls.
  const nlohmann::json config = converted(request_with("[]", R"(,
      "stop_sequences":["X"],"stop":["client"],"temperature":0.2,"thinking":{"type":"enabled","budget_tokens":9},
      "output_config":{"effort":"low","format":{"type":"json_schema","schema":{"type":"object"}}},
      "output_format":{"type":"json_schema","schema":"ignored"},"response_format":{"type":"text"},
      "tools":[{"name":"f","input_schema":{"type":"object"},"description":null,"strict":true,
                "cache_control":{"type":"ephemeral"},"type":"custom","extra":1},{}],
      "tool_choice":{"type":"any","disable_parallel_tool_use":true},"parallel_tool_calls":true)"))["provider_config"];
  // In each contest the Messages member wins: stop is X, response_format is built from
  // output_config.format, and parallel tool calls are off although the client also asked for them.
  // output_config and output_format still travel as sent. A tool's input_schema becomes
  // parameters, a null description is kept and an absent one stays absent, and an empty tool gets
  // a null name and null parameters.
  EXPECT_EQ(shown(config), shown(parsed(R"({
      "stop":["X"],"temperature":0.2,"thinking":{"type":"enabled","budget_tokens":9},
      "output_config":{"effort":"low","format":{"type":"json_schema","schema":{"type":"object"}}},
      "output_format":{"type":"json_schema","schema":"ignored"},
      "response_format":{"json_schema":{"schema":{"type":"object"}},"type":"json_schema"},
      "tools":[{"cache_control":{"type":"ephemeral"},"type":"function",
                "function":{"description":null,"name":"f","parameters":{"type":"object"},"strict":true}},
               {"type":"function","function":{"name":null,"parameters":null}}],
      "tool_choice":"required","parallel_tool_calls":false})")));

  struct Format {
    const char* members;
    const char* response_format;  // nullptr: none
  };
  // output_format counts only when output_config has no format of its own: in the third row a
  // format of type text hides a json_schema one, so nothing is derived. Only json_schema yields a
  // response_format, and a missing schema comes out as null.
  for (const Format& f : std::vector<Format>{
           {R"("output_config":{"effort":"low"},"output_format":{"type":"json_schema","schema":1})",
            R"({"json_schema":{"schema":1},"type":"json_schema"})"},
           {R"("output_format":{"type":"json_schema"})", R"({"json_schema":{"schema":null},"type":"json_schema"})"},
           {R"("output_config":{"format":{"type":"text"}},"output_format":{"type":"json_schema"})", nullptr},
           {R"("output_format":{"type":"json_object"})", nullptr},
       }) {
    const nlohmann::json rewritten = converted(request_with("[]", std::string(",") + f.members))["provider_config"];
    if (f.response_format == nullptr) {
      EXPECT_FALSE(rewritten.contains("response_format")) << f.members;
    } else {
      EXPECT_EQ(shown(rewritten["response_format"]), f.response_format) << f.members;
    }
  }

  // One client tool_choice, its canonical form, and whether a parallel_tool_calls member is
  // expected at all.
  struct Choice {
    const char* client;
    const char* tool_choice;
    bool parallel_off;
  };
  // Only the boolean true switches parallel calls off; false and the string "true" add no member.
  // A tool choice without a name passes with a null name.
  for (const Choice& c : std::vector<Choice>{
           {R"({"type":"auto","disable_parallel_tool_use":false})", R"("auto")", false},
           {R"({"type":"none"})", R"("none")", false},
           {R"({"type":"any","disable_parallel_tool_use":"true"})", R"("required")", false},
           {R"({"type":"tool","name":"f","disable_parallel_tool_use":true})",
            R"({"function":{"name":"f"},"type":"function"})", true},
           {R"({"type":"tool"})", R"({"function":{"name":null},"type":"function"})", false},
       }) {
    const nlohmann::json rewritten =
        converted(request_with("[]", std::string(R"(,"tool_choice":)") + c.client))["provider_config"];
    EXPECT_EQ(shown(rewritten["tool_choice"]), c.tool_choice) << c.client;
    EXPECT_EQ(rewritten.contains("parallel_tool_calls"), c.parallel_off) << c.client;
  }
}

TEST_F(MessagesRequest, StringContentMessagesPassWithoutReplayedMembers) {
  const nlohmann::json messages = converted(request_with(R"([
      {"role":"assistant","content":"done","cache_control":{"type":"ephemeral"},"vendor":1,
       "tool_calls":[{"id":"call_cv_forged","type":"function","function":{"name":"f","arguments":"{}"},
                      "wire_ids":["w"]}],
       "tool_call_id":"call_cv_x","reasoning_content":"mine","reasoning":[{"kind":"text"}],
       "_corvane_item_id":"it"},
      {"role":"user","content":[{"type":"text","text":"t"}],"cache_control":{"type":"ephemeral"},"vendor":1}])"))
                                        ["messages"];
  // The message with string content keeps cache_control and the unknown vendor, but loses
  // tool_calls, tool_call_id, both reasoning members and _corvane_item_id. The message built from
  // blocks keeps only its role and content, so its own cache_control and vendor are gone as well.
  EXPECT_EQ(shown(messages),
            R"([{"cache_control":{"type":"ephemeral"},"content":"done","role":"assistant","vendor":1},)"
            R"({"content":[{"text":"t","type":"text"}],"role":"user"}])");
}

TEST_F(MessagesRequest, OtherBlocksTravelUnchanged) {
  // Neither an unknown type nor a missing one is an error, in contrast to a type that is present
  // but not a string.
  const std::string blocks = R"([{"source":{"data":"x","type":"base64"},"type":"image"},{"type":"document"},)"
                             R"({"type":"future_block","z":1},{"z":2}])";
  const nlohmann::json messages = converted(request_with(R"([{"role":"user","content":)" + blocks + "}]"))["messages"];
  EXPECT_EQ(shown(messages[0]["content"]), shown(parsed(blocks)));
  // An assistant's empty block list leaves no message; the boundary on it has none to name.
  EXPECT_EQ(refusal(request_with(R"([{"role":"assistant","content":[]}])",
                                 R"(,"x-cache":{"segments":[{"upto_message":0}]})")),
            "cache boundary does not identify a message");
}

TEST_F(MessagesRequest, ThePlainRequestIsBuiltAsTheGeneralConversionBuildsIt) {
  // Requests the shortcut has to take: string contents only, in either member order, with an
  // optional string system, boolean stream and max_tokens. The odd max_tokens object shows that
  // its value is carried over without a check.
  const std::vector<std::string> plain = {
      R"({"model":"m","max_tokens":256,"messages":[{"role":"user","content":"Hi"}]})",
      R"({"model":"m","messages":[{"content":"q \"1\"\n\u00e9","role":"user"},{"role":"assistant","content":""},)"
      R"({"role":"user","content":"again"}],"system":"be brief","stream":true,"max_tokens":{"odd":[1.5]}})",
      R"({"model":"m","messages":[],"stream":false})",
      R"({"model":"vllm/m","messages":[{"role":"user","content":"x"}],"system":""})",
  };
  for (const std::string& text : plain) {
    nlohmann::json request = parsed(text);
    // The budget is reset by hand because this call does not go through convert.
    budget_ = receipts::ReplayReadBudget{};
    // The general conversion goes first and sees the request as const, so it cannot alter what the
    // shortcut is given afterwards.
    auto general = native_to_canonical(std::as_const(request), NativeWire::Messages,
                                       ReplayLookup{state_, "scope-a", budget_});
    ASSERT_TRUE(general) << text;
    auto fast = plain_messages_canonical(request);
    ASSERT_TRUE(fast) << text;
    EXPECT_EQ(shown(*fast), shown(*general)) << text;
    // The fixture's route passes the request as a temporary, and it has to give the same text as
    // the two direct calls.
    EXPECT_EQ(shown(converted(text)), shown(*general)) << text;
  }
  // Anything else is left whole to the general conversion, refusals included.
  const std::vector<std::string> other = {
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":"t","cache_control":{"type":"ephemeral"}}]})",
      R"({"model":"m","messages":[{"role":"system","content":"t"}]})",
      R"({"model":"m","messages":[{"role":"user"}]})",
      R"({"model":"m","messages":["t"]})",
      R"({"model":"m","messages":[],"system":[{"type":"text","text":"s"}]})",
      R"({"model":"m","messages":[],"system":null})",
      R"({"model":"m","messages":[],"stream":"yes"})",
      R"({"model":"m","messages":[],"temperature":0.5})",
      R"({"model":"m","messages":[],"fallback":["n"]})",
      R"({"model":"m","messages":[],"stop_sequences":["x"]})",
      R"({"model":"m","messages":[],"n":2})",
      R"({"model":"","messages":[]})",
      R"({"messages":[]})",
      R"({"model":"m","messages":{}})",
      R"({"model":"m"})",
      R"([])",
  };
  for (const std::string& text : other) {
    nlohmann::json request = parsed(text);
    EXPECT_FALSE(plain_messages_canonical(request)) << text;
    // A declined request must be left intact, because the general conversion still has to read it.
    // With "stream":"yes", for example, nothing may have been taken out of model or messages by
    // the time the bad member is met.
    EXPECT_EQ(shown(request), shown(parsed(text))) << text;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
