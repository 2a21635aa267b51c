/*
 * Converts Gemini requests to canonical chat messages and compares the outcome with exact JSON
 * text or an exact refusal. A test hands its request to the fixture, which renews the read budget
 * and converts it against a receipt store under one fixed scope. Tests about issued calls and
 * thoughts first file a receipt in that store, because the converter looks there to decide whether
 * a replayed item is restored, dropped or refused. The closing test enters through the general
 * dialect converter instead, which also limits the size of the canonical result.
 */
#include "proxy/wire/gemini/request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire::gemini {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

// Object members come out in sorted order, because nlohmann::json keeps them in a sorted map.
// Expected strings therefore list their keys alphabetically, whatever order the request used.
std::string shown(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

// Throws on malformed text, so a slip in a test's own literal shows up as an exception and is not
// mistaken for a refusal by the converter.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// A request of model "m" with these contents.
std::string with_contents(const std::string& contents) {
  // The contents go in as raw text, which lets a case pass something that is not an array.
  return R"({"model":"m","contents":)" + contents + "}";
}

// Holds one receipt store for the length of a test, so a receipt filed by issue() is there for
// every later convert().
class GeminiRequest : public ::testing::Test {
 protected:
  // The store's directory comes from tmp_, which must therefore be declared, and so built, before
  // state_. Destruction runs the other way, so the directory outlives the store.
  GeminiRequest() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {}

  // Every conversion gets a new budget. Without that, tests that convert several requests would
  // add up their receipt reads and a later one could fail for what an earlier one spent.
  std::expected<nlohmann::json, std::string> convert(const nlohmann::json& request) {
    budget_ = receipts::ReplayReadBudget{};
    return gemini_request_to_canonical(request, state_, "scope-a", budget_);
  }

  // The canonical messages, or the refusal.
  std::string messages_of(const std::string& request) {
    auto converted = convert(parsed(request));
    return converted ? shown((*converted)["messages"]) : "refused: " + converted.error();
  }

  // An accepted request returns its converted form behind "accepted: ", so a case that should have
  // been refused fails with the result in view.
  std::string refusal(const std::string& request) {
    auto converted = convert(parsed(request));
    return converted ? "accepted: " + shown(*converted) : converted.error();
  }

  // The scope must equal the one convert() passes, or the lookup would not find the receipt.
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling test
  // carries on.
  void issue(std::string_view kind, const nlohmann::json& identity, const nlohmann::json& content) {
    ASSERT_TRUE(receipts::issue_receipt(state_, "scope-a", kind, identity, content));
  }

  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
};

// The id given to a call that brings none: a hash over model, content index, part index and the
// name as JSON, joined by slashes. The seed m/1/2/null stands for model m, content 1, part 2 and
// no name. The name keeps its JSON quotes, so a missing name cannot collide with one spelled
// "null".
std::string call_id(const std::string& seed) { return "call_gc_" + platform::sha256_hex(seed); }

TEST_F(GeminiRequest, TheRequestMembers) {
  auto converted = convert(parsed(R"({"model":"gemini-2.5-pro","stream":true,"fallback":["a/b"],
      "contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"temperature":0.5}})"));
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(shown(*converted),
            R"({"fallback":["a/b"],"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"gemini-2.5-pro","provider_config":{"temperature":0.5},"stream":true})");

  // Only the boolean true turns streaming on; the text "true" reads as false. Without fallback the
  // member is still written, as null, and without generationConfig the provider_config is an empty
  // object.
  auto plain = convert(parsed(R"({"model":"m","stream":"true","contents":[]})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(shown(*plain), R"({"fallback":null,"messages":[],"model":"m","provider_config":{},"stream":false})");
}

// Each case pins the exact wording, and with it which check speaks first when a request has more
// than one fault.
TEST_F(GeminiRequest, Refusals) {
  struct Case {
    std::string request;
    std::string refusal;
  };
  // A systemInstruction that is present but null counts as given and is refused. An entry such as
  // "hello" has no role and so is judged as a user turn, whose parts must not be empty, while a
  // model turn asks only for an array. thoughtSignature is not reported as the unsupported key:
  // beside executableCode the latter is named, and alone it leaves the refusal without a key.
  const std::vector<Case> cases = {
      {R"([])", "request must be an object"},
      {R"({"contents":[]})", "model is required"},
      {R"({"model":"","contents":[]})", "model is required"},
      {R"({"model":7,"contents":[]})", "model is required"},
      {R"({"model":"m"})", "contents must be an array"},
      {R"({"model":"m","contents":{}})", "contents must be an array"},
      {R"({"model":"m","systemInstruction":null,"contents":[]})", "systemInstruction parts must be an array"},
      {R"({"model":"m","systemInstruction":{"parts":{"text":"a"}},"contents":[]})",
       "systemInstruction parts must be an array"},
      {R"({"model":"m","systemInstruction":{"parts":[{"text":"a"},{"inlineData":{}}]},"contents":[]})",
       "systemInstruction supports text parts only"},
      {R"({"model":"m","systemInstruction":{"parts":[{"text":1}]},"contents":[]})",
       "systemInstruction supports text parts only"},
      {with_contents(R"([{"role":"function","parts":[]}])"), "unsupported Gemini role: function"},
      {with_contents(R"([{"role":"system","parts":[]}])"), "unsupported Gemini role: system"},
      // Parts are named where they are, a user turn's a list that says something, a refused part by its key.
      {with_contents(R"([{"role":"user"}])"), "contents[0].parts must be a non-empty array"},
      {with_contents(R"([{"parts":{"text":"a"}}])"), "contents[0].parts must be a non-empty array"},
      {with_contents(R"([{"parts":[{"text":"a"}]},{"role":"user","parts":[]}])"),
       "contents[1].parts must be a non-empty array"},
      {with_contents(R"([{"role":"model","parts":null}])"), "contents[0].parts must be an array"},
      {with_contents(R"(["hello"])"), "contents[0].parts must be a non-empty array"},
      {with_contents(R"([{"parts":[{"text":"a"},"b"]}])"), "contents[0].parts[1] must be an object"},
      {with_contents(R"([{"parts":[{"text":null}]}])"), "contents[0].parts[0].text must be a string"},
      {with_contents(R"([{"parts":[{"inlineData":{"mimeType":"image/png"}}]}])"),
       R"(unsupported Gemini content part at contents[0].parts[0]: "inlineData")"},
      {with_contents(R"([{"parts":[{"inlineData":{"mimeType":5,"data":"AAA"}}]}])"),
       R"(unsupported Gemini content part at contents[0].parts[0]: "inlineData")"},
      // An inline member shadows a file reference in the same part.
      {with_contents(R"([{"parts":[{"inlineData":{},"fileData":{"fileUri":"u"}}]}])"),
       R"(unsupported Gemini content part at contents[0].parts[0]: "fileData")"},
      {with_contents(R"([{"parts":[{"fileData":{"fileUri":7}}]}])"),
       R"(unsupported Gemini content part at contents[0].parts[0]: "fileData")"},
      {with_contents(R"([{"parts":[{"text":"a"},{"thoughtSignature":"s","executableCode":{}}]}])"),
       R"(unsupported Gemini content part at contents[0].parts[1]: "executableCode")"},
      {with_contents(R"([{"parts":[{"thoughtSignature":"s"}]}])"),
       "unsupported Gemini content part at contents[0].parts[0]"},
      {with_contents(R"([{"parts":[{"functionResponse":{"name":"f","response":{}}}]}])"),
       "Gemini function response has no matching function call"},
      // The conversation is converted before the other members are judged.
      {R"({"model":"m","labels":{},"contents":[{"role":"function","parts":[]}]})", "unsupported Gemini role: function"},
      {R"({"model":"m","labels":{},"contents":[]})", "unsupported Gemini request field: labels"},
      {R"({"model":"m","labels":{},"systemInstruction":{"parts":[{}]},"contents":[]})",
       "systemInstruction supports text parts only"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.refusal) << c.request;
}

TEST_F(GeminiRequest, SystemInstructionAndParts) {
  struct Case {
    std::string request;
    const char* messages;
  };
  // System texts are joined by a blank line, and the instruction's role and extra members are
  // ignored. A turn whose role is missing or not a text, such as 7, becomes a user turn. The
  // camelCase spelling does not block the other one: a null mimeType falls back to mime_type, and
  // a fileData without fileUri falls back to file_data.
  const std::vector<Case> cases = {
      {R"({"model":"m","systemInstruction":{"role":"ignored","parts":[{"text":"a","x":1},{"text":"b"}]},
           "contents":[]})",
       R"([{"content":"a\n\nb","role":"system"}])"},
      {R"({"model":"m","systemInstruction":{"parts":[]},"contents":[]})", R"([])"},
      {R"({"model":"m","systemInstruction":{"parts":[{"text":""}]},"contents":[]})", R"([])"},
      {with_contents(R"([{"role":"model","parts":[{"text":"a"}]},{"parts":[{"text":"b"}]},
                         {"role":7,"parts":[{"text":"c"}]},{"role":"user","parts":[{"text":"d"}]}])"),
       R"([{"content":[{"text":"a","type":"text"}],"role":"assistant"},)"
       R"({"content":[{"text":"b","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"c","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"d","type":"text"}],"role":"user"}])"},
      // Empty texts add nothing; a content of only those adds no message.
      {with_contents(R"([{"parts":[{"text":""}]},{"role":"model","parts":[]},{"parts":[{"text":""},{"text":"x"}]}])"),
       R"([{"content":[{"text":"x","type":"text"}],"role":"user"}])"},
      // A signature on a text part is not carried; thought false is an ordinary part.
      {with_contents(R"([{"role":"model","parts":[{"text":"a","thoughtSignature":"sig"},{"text":"b","thought":false}]}])"),
       R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"assistant"}])"},
      {with_contents(R"([{"parts":[{"inlineData":{"mimeType":"image/png","data":"AAA"}},
                                   {"inline_data":{"mime_type":"image/jpeg","data":"BBB"}},
                                   {"inlineData":{"mimeType":null,"mime_type":"image/gif","data":"CCC"}},
                                   {"fileData":{"fileUri":"gs://b/cat.png","mimeType":"image/png"}},
                                   {"file_data":{"file_uri":"https://x.test/d.pdf"}},
                                   {"fileData":{"uri":"no"},"file_data":{"file_uri":"u2"}}]}])"),
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/jpeg;base64,BBB"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/gif;base64,CCC"},"type":"image_url"},)"
       R"({"_corvane_file":{"fileUri":"gs://b/cat.png","mimeType":"image/png"},"text":"[Image: gs://b/cat.png]","type":"text"},)"
       R"({"_corvane_file":{"fileUri":"https://x.test/d.pdf"},"text":"[Image: https://x.test/d.pdf]","type":"text"},)"
       R"({"_corvane_file":{"fileUri":"u2"},"text":"[Image: u2]","type":"text"}],"role":"user"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(messages_of(c.request), c.messages) << c.request;
}

// The ids must depend on nothing but the request, because a client that resends its history
// without ids has to get the same ones each time.
TEST_F(GeminiRequest, CallsWithoutIdsGetStableIdsFromTheirPlace) {
  const std::string request = with_contents(R"([{"parts":[{"text":"go"}]},
      {"role":"model","parts":[{"text":"calling"},{"functionCall":{"name":"f","args":{"a":1}}},
                               {"functionCall":{"args":null}},{"functionCall":{"name":"g","id":""}}]}])");
  // The part index counts every part, so the text at index 0 puts the first call at 1. A missing
  // name is hashed as null, and an empty id counts as none. Null or missing args both become the
  // text "{}".
  const std::string f_id = call_id(R"(m/1/1/"f")");
  const std::string nameless_id = call_id("m/1/2/null");
  const std::string g_id = call_id(R"(m/1/3/"g")");
  const std::string expected =
      R"([{"content":[{"text":"go","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"calling","type":"text"}],"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"a\":1}","name":"f"},"id":")" + f_id + R"(","type":"function"},)"
      R"({"function":{"arguments":"{}","name":null},"id":")" + nameless_id + R"(","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"g"},"id":")" + g_id + R"(","type":"function"}]}])";
  EXPECT_EQ(messages_of(request), expected);
  // The second conversion shows that the first left nothing behind that would change an id.
  EXPECT_EQ(messages_of(request), expected);

  // Another model names the same history's calls differently.
  nlohmann::json other = parsed(request);
  // The model is the first piece of the seed, so changing it alone moves every derived id.
  other["model"] = "n";
  auto converted = convert(other);
  ASSERT_TRUE(converted) << converted.error();
  // messages[1] is the model turn; the user turn at content 0 became messages[0].
  EXPECT_EQ((*converted)["messages"][1]["tool_calls"][0]["id"], call_id(R"(n/1/1/"f")"));

  // The model's own call id and a call id at content 0, part 1, as the issue's example states it.
  EXPECT_EQ(messages_of(with_contents(R"([{"role":"model","parts":[{"text":""},{"functionCall":{"name":"f"}}]}])")),
            R"([{"content":[],"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":")" +
                call_id(R"(m/0/1/"f")") + R"(","type":"function"}]}])");
}

// Gemini responses may come without an id, so each is matched to the oldest unanswered call of the
// same name.
TEST_F(GeminiRequest, ResponsesPairWithCallsByNameInOrder) {
  // Both calls have the same name, so the part index is what keeps their ids apart.
  const std::string f1 = call_id(R"(m/0/0/"f")");
  const std::string f2 = call_id(R"(m/0/1/"f")");
  // After the model turn the queue for f holds f1 and f2, and the one for g holds "given" and then
  // the derived id of part 3. The f responses are split by another name's response, which must not
  // disturb their order.
  const std::string request = with_contents(R"([
      {"role":"model","parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"f","args":{}}},
                               {"functionCall":{"name":"g","id":"given"}},{"functionCall":{"name":"g"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"r":1}}},
                              {"functionResponse":{"name":"g","id":"given","response":null}},
                              {"functionResponse":{"name":"f"}},
                              {"text":"then"},
                              {"functionResponse":{"name":"g","response":"plain"}}]}])");
  auto converted = convert(parsed(request));
  ASSERT_TRUE(converted) << converted.error();
  const nlohmann::json& messages = (*converted)["messages"];
  // One assistant message, four tool messages and one user message. The text standing between two
  // responses does not divide the tool messages.
  ASSERT_EQ(messages.size(), 6u) << shown(messages);
  // Tool results come first, in part order, then the user turn.
  EXPECT_EQ(shown(messages[1]), R"({"content":"{\"r\":1}","role":"tool","tool_call_id":")" + f1 + R"("})");
  // The content is the response as JSON text: an explicit null gives "null", a missing response
  // gives "{}", and a plain text keeps its quotes.
  EXPECT_EQ(shown(messages[2]), R"({"content":"null","role":"tool","tool_call_id":"given"})");
  EXPECT_EQ(shown(messages[3]), R"({"content":"{}","role":"tool","tool_call_id":")" + f2 + R"("})");
  // The response with an explicit id consumed nothing: the one without takes the oldest g, "given".
  EXPECT_EQ(shown(messages[4]), R"({"content":"\"plain\"","role":"tool","tool_call_id":"given"})");
  EXPECT_EQ(shown(messages[5]), R"({"content":[{"text":"then","type":"text"}],"role":"user"})");

  // The queue spans contents; once emptied it answers no more.
  EXPECT_EQ(refusal(with_contents(R"([{"role":"model","parts":[{"functionCall":{"name":"f"}}]},
      {"parts":[{"functionResponse":{"name":"f"}}]},{"parts":[{"functionResponse":{"name":"f"}}]}])")),
            "Gemini function response has no matching function call");
  // Another name's call does not answer.
  EXPECT_EQ(refusal(with_contents(R"([{"role":"model","parts":[{"functionCall":{"name":"f"}}]},
      {"parts":[{"functionResponse":{"name":"g"}}]}])")),
            "Gemini function response has no matching function call");
  // A name that is not a text is queued under the empty name, as is a response without one.
  EXPECT_EQ(messages_of(with_contents(R"([{"role":"model","parts":[{"functionCall":{"name":5}}]},
      {"parts":[{"functionResponse":{"response":{}}}]}])")),
            R"([{"content":[],"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":5},"id":")" +
                call_id("m/0/0/5") + R"(","type":"function"}]},{"content":"{}","role":"tool","tool_call_id":")" +
                call_id("m/0/0/5") + R"("}])");
}

TEST_F(GeminiRequest, IssuedCallsAreVerifiedAgainstTheirReceipts) {
  // The thought_signature and wire_ids here are members that the client's functionCall does not
  // send back, so they can reach the result only from the receipt.
  const nlohmann::json issued = parsed(
      R"({"id":"call_cv_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},)"
      R"("thought_signature":{"data":"sig"},"wire_ids":["w"]})");
  // The receipt is filed under the call's id and holds the whole call, which is what the converter
  // compares with and restores.
  issue(kCallReceiptKind, issued["id"], issued);
  // The client's own signature "client" differs from the issued "sig" and has no effect; the call
  // comes back as it was issued.
  auto converted = convert(parsed(with_contents(R"([{"role":"model","parts":[
      {"functionCall":{"id":"call_cv_1","name":"f","args":{"a":1}},"thoughtSignature":"client"}]}])")));
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(shown((*converted)["messages"][0]["tool_calls"]), shown(nlohmann::json::array({issued})));

  // Same id, but a is 2 where 1 was issued. The refusal ends the conversion instead of falling
  // back to either version.
  EXPECT_EQ(refusal(with_contents(R"([{"role":"model","parts":[
      {"functionCall":{"id":"call_cv_1","name":"f","args":{"a":2}}}]}])")),
            "issued tool call was modified");
  // An id starting call_cv_ is refused when no receipt backs it. Ids of another form, such as
  // "given" in the pairing test, pass without one.
  EXPECT_EQ(refusal(with_contents(R"([{"role":"model","parts":[{"functionCall":{"id":"call_cv_2","name":"f"}}]}])")),
            "owned tool call is missing its replay receipt");
}

TEST_F(GeminiRequest, ArgsReadAsDoublesStillMatchTheIssuedCall) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992. A
  // client that reads numbers as doubles returns that value, and may write 2.0 as 2, without
  // having changed anything.
  const nlohmann::json issued = parsed(
      R"({"id":"call_cv_3","type":"function","function":{"name":"f","arguments":"{\"x\":2.0,\"big\":9007199254740993}"}})");
  issue(kCallReceiptKind, issued["id"], issued);
  auto converted = convert(parsed(with_contents(R"([{"role":"model","parts":[
      {"functionCall":{"id":"call_cv_3","name":"f","args":{"x":2,"big":9007199254740992}}}]}])")));
  ASSERT_TRUE(converted) << converted.error();
  // The result carries the issued arguments text, so the exact integer survives even though the
  // client sent the rounded one.
  EXPECT_EQ(shown((*converted)["messages"][0]["tool_calls"]), shown(nlohmann::json::array({issued})));
}

TEST_F(GeminiRequest, ThoughtsComeBackOnlyThroughTheirBlockReceipt) {
  // The whole rendered part is the receipt's identity, so any changed, missing or added member
  // makes the lookup miss.
  const nlohmann::json rendered = parsed(R"({"text":"pondering","thought":true,"thoughtSignature":"c2ln"})");
  // The origin and kind are not in the part the client sees. A restored block can have them only
  // from the receipt, and it goes into the message's reasoning, not its content.
  const nlohmann::json block =
      parsed(R"({"kind":"text","text":"pondering","signature":"c2ln","origin":{"wire":"google-generate-content"}})");
  issue(kThoughtReceiptKind, rendered, block);

  // Sent back exactly as rendered, in any member order: the block is restored.
  EXPECT_EQ(messages_of(with_contents(R"([{"role":"model","parts":[
      {"thoughtSignature":"c2ln","thought":true,"text":"pondering"},{"text":"answer"}]}])")),
            R"([{"content":[{"text":"answer","type":"text"}],"reasoning":[)" + shown(block) +
                R"(],"role":"assistant"}])");
  // Changed, added to or without a receipt: dropped, the rest of the turn stays.
  for (const char* thought : {R"({"text":"pondering!","thought":true,"thoughtSignature":"c2ln"})",
                              R"({"text":"pondering","thought":true})",
                              R"({"text":"pondering","thought":true,"thoughtSignature":"c2ln","x":1})"}) {
    // The three variants change the text, leave out the signature and add a member. None is an
    // error: the answer beside the thought must still get through.
    EXPECT_EQ(messages_of(with_contents(std::string(R"([{"role":"model","parts":[)") + thought +
                                        R"(,{"text":"answer"}]}])")),
              R"([{"content":[{"text":"answer","type":"text"}],"role":"assistant"}])")
        << thought;
  }
  // A turn of only a restored thought is still a turn; of only a dropped one, none.
  EXPECT_EQ(messages_of(with_contents("[{\"role\":\"model\",\"parts\":[" + shown(rendered) + "]}]")),
            R"([{"content":[],"reasoning":[)" + shown(block) + R"(],"role":"assistant"}])");
  // A thought without any text is dropped like the others and not refused as an unsupported part.
  EXPECT_EQ(messages_of(with_contents(R"([{"role":"model","parts":[{"thought":true}]}])")), "[]");
}

TEST_F(GeminiRequest, AThoughtLookupThatCannotGetTheLockIsBusy) {
  // The directories must exist before the holder can open the lock file inside them.
  ASSERT_TRUE(receipts::ensure_receipt_dirs(state_));
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(state_.config().dir));
  // If the lock were not really held, the lookup would simply find no receipt, the thought would
  // be dropped and the conversion would succeed.
  ASSERT_TRUE(holder.held());
  // The thought part is what makes the converter consult the store.
  const nlohmann::json request = parsed(with_contents(R"([{"role":"model","parts":[{"text":"t","thought":true}]}])"));
  // The short timeout is in force just for this conversion, so the test does not sit out the
  // normal wait.
  auto converted = receipts::with_receipt_lock_timeout(20ms, [&] { return convert(request); });
  ASSERT_FALSE(converted);
  // Busy is reported as an error because it is not known whether a receipt exists. Dropping the
  // thought here would lose one that could have been restored.
  EXPECT_EQ(converted.error(), "native replay metadata is busy");
}

TEST_F(GeminiRequest, TheDialectConverterServesGeminiWithinTheReplayBudget) {
  receipts::ReplayReadBudget budget;
  const nlohmann::json request = parsed(with_contents(R"([{"parts":[{"text":"a"},{"text":"b"}]}])"));
  // Runs the same conversion through the entry point shared by the wire dialects, which picks the
  // Gemini converter by the enum value.
  auto converted = native_to_canonical(request, NativeWire::Gemini, ReplayLookup{state_, "scope-a", budget});
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(shown(*converted), R"({"fallback":null,"messages":[{"content":[{"text":"a","type":"text"},)"
                               R"({"text":"b","type":"text"}],"role":"user"}],"model":"m","provider_config":{},)"
                               R"("stream":false})");
  // The object, model, messages, the message, its role and content array, stream, fallback, provider_config,
  // and two parts of three nodes each: 15 nodes.
  receipts::ReplayReadBudget tight;
  // One node fewer than the result has, so this conversion must fail although its request is well
  // formed.
  tight.max_replay_json_nodes = 14;
  auto over = native_to_canonical(request, NativeWire::Gemini, ReplayLookup{state_, "scope-a", tight});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "request JSON exceeds complexity limit");
  // Exactly the number of nodes is accepted, so the limit is inclusive.
  tight.max_replay_json_nodes = 15;
  EXPECT_TRUE(native_to_canonical(request, NativeWire::Gemini, ReplayLookup{state_, "scope-a", tight}));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::gemini
