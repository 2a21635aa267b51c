/*
 * Checks the fast reading of a request's text against the general path of bounded parse,
 * conversion, fault check and limited write. The fixture holds the receipt store and the limits
 * both ways work under; its agrees() tries the fast reading first and runs the general path just
 * when that answers. Its result says whether the fast reading answered, so a test pins down two
 * things at once: the same bytes, and which bodies are read fast at all. Hand-written bodies,
 * generated combinations and tightened limits are each put through this.
 */
#include "proxy/wire/plain_chat_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "proxy/wire/converted_check.hpp"
#include "proxy/wire/limited_json.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

// 2 MiB (2 * 1024 * 1024). The general writer and the fast reading's limits both take this
// constant, so the two are held to the same output size.
constexpr std::size_t kConvertedBytes = 2097152;

// GoogleTest builds a new fixture for each test, so tests share no store or directory, while the
// rows within one test do share them.
class PlainChatRequest : public ::testing::Test {
 protected:
  PlainChatRequest() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {}

  // What the general way gives the body: read within the request budget, converted, checked and written; nothing
  // when it refuses anywhere on the way.
  std::optional<std::string> general(const std::string& body, NativeWire wire) {
    // This is the same budget that limits_.body carries, so neither way is allowed a larger body
    // than the other.
    corvane::json::BoundedJson value = corvane::json::json_from_slice_bounded(body, corvane::json::REQUEST_JSON_BUDGET);
    if (!value) return std::nullopt;
    // A new budget for each body, so that nothing an earlier row used can count against this one.
    budget_ = receipts::ReplayReadBudget{};
    auto converted = native_to_canonical(std::move(*value), wire, ReplayLookup{state_, "scope-a", budget_});
    // A conversion can succeed and still give a request with a fault. Both outcomes count as a
    // refusal, and the fast reading must not answer for either.
    if (!converted || converted_request_fault(*converted, wire)) return std::nullopt;
    auto written = write_json_within_limit(*converted, kConvertedBytes, body.size());
    if (!written) return std::nullopt;
    return std::move(*written);
  }

  // The fast reading of `body` agrees with the general way whenever it answers; says whether it did.
  bool agrees(const std::string& body, NativeWire wire) {
    SCOPED_TRACE(body);
    const std::optional<PlainChatText> plain = plain_chat_text(body, wire, limits_);
    // No answer is not a failure in itself. The caller decides whether this body should have been
    // read, and the general path is not run for it.
    if (!plain) return false;
    const std::optional<std::string> expected = general(body, wire);
    // An answer where the general path refuses is an error, since the fast reading would let
    // through a request that should be turned away. The function still returns true afterwards,
    // because the fast reading did answer and the failure is already recorded.
    EXPECT_TRUE(expected.has_value());
    if (!expected) return true;
    EXPECT_EQ(plain->canonical, *expected);
    EXPECT_EQ(plain->model, nlohmann::json::parse(body)["model"]);
    return true;
  }

  // The order matters: members are built in the order they are declared, so the directory exists
  // before the store is given a path in it, and the store is destroyed before the directory.
  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
  // Constant, so a test that needs a tighter limit changes a copy and the general path's limits
  // stay matched for the others.
  const PlainResponsesLimits limits_{corvane::json::REQUEST_JSON_BUDGET, receipts::ReplayReadBudget{},
                                     kConvertedBytes};
};

// The usual request read straight from its text gives, byte for byte, the text the general conversion writes;
// anything it does not know, awkward text included, is left to the general way.
TEST_F(PlainChatRequest, TheUsualRequestReadFromItsTextGivesTheGeneralText) {
  // read_as_text says whether the fast reading must answer. False does not mean the request is
  // invalid: one with tools, for example, is merely left to the general way.
  struct Case {
    std::string body;
    NativeWire wire;
    bool read_as_text;
  };
  constexpr NativeWire chat = NativeWire::Chat;
  constexpr NativeWire messages = NativeWire::Messages;
  // Rows that are read cover what a plain copy of the text would get wrong: spaces, escapes,
  // members out of order, and numbers such as 0.70, which lose their last zero once held as a
  // number. Rows that are left include repeated keys, even with equal values (stream true twice),
  // a lone surrogate, a byte that is not UTF-8, and 1e400, which is beyond a double. The wires
  // differ too: an assistant turn is read for Messages and left for Chat, and a stop list under
  // "stop" the other way round.
  const std::vector<Case> cases = {
      {R"({"model":"vllm/m","messages":[{"role":"user","content":"hi"}]})", chat, true},
      {R"({"model":"vllm/m","max_tokens":256,"messages":[{"role":"user","content":"hi"}]})", messages, true},
      {" \n{ \"messages\" : [ { \"content\" : \"hi\" , \"role\":\"user\" } ] , \"model\":\"m\",\"stream\":true }\t",
       chat, true},
      {" {\"messages\":[{\"content\":\"hi\",\"role\":\"user\"}],\"model\":\"m\",\"stream\":false} ", messages, true},
      {R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"developer","content":"d"},)"
       R"({"role":"user","content":"line\n\"q\" \\ \/ \u00e9 \u0001 \u2028 \ud83d\ude00"}]})",
       chat, true},
      {"{\"model\":\"m\\u0041\",\"messages\":[{\"role\":\"user\",\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}]}", chat,
       true},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"low"}}]}]})",
       chat, true},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":"call_1","content":"42"},{"role":"user","name":"ann",)"
       R"("content":"hi"},{"name":{"z":1,"a":[2,1.50]},"role":"tool","content":null},{"role":"tool"}]})",
       chat, true},
      // A user, system or developer turn that says nothing is the general way's to refuse.
      {R"({"model":"m","messages":[{"role":"user","content":null}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","name":"ann"}]})", chat, false},
      {R"({"model":"m","messages":[{"content":[],"role":"system"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":["hi"]}]})", chat, false},
      {R"({"model":"m","system":[],"messages":[{"role":"user","content":"hi"}]})", messages, false},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":7,"content":"42"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":null,"content":"42"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"assistant","content":"hi"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":"hi","reasoning":"r"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":"hi","_corvane_id":"x"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","role":"system","content":"b"}]})", chat, false},
      {R"({"model":"m","messages":[{"content":"b"}]})", chat, false},
      {R"({"model":"m","messages":[{"role":7,"content":"b"}]})", chat, false},
      {R"({"model":"m","messages":["hi"]})", chat, false},
      {R"({"model":"m","messages":[]})", chat, true},
      // A tool choice is checked by the general way (a half-formed one is refused there), even without tools.
      {R"({"model":"m","messages":[],"tool_choice":"auto"})", chat, false},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"allowed_tools"}})", chat, false},
      {R"({"model":"m","messages":{}})", chat, false},
      {R"({"model":"m"})", chat, false},
      {R"({"messages":[]})", chat, false},
      {R"({"model":"","messages":[]})", chat, false},
      {R"({"model":7,"messages":[]})", chat, false},
      {R"({"model":"m","model":"n","messages":[]})", chat, false},
      {R"({"model":"m","messages":[],"messages":[]})", chat, false},
      {R"({"model":"m","messages":[],"stream":"yes"})", chat, false},
      {R"({"model":"m","messages":[],"stream":true,"stream":true})", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.70,"top_p":1,"max_tokens":64,)"
       R"("seed":-3,"stop":["\n\n","END"],"user":"u\u00e9","logprobs":false,"metadata":null,"presence_penalty":1e-7,)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object","properties":)"
       R"({"b":{"type":"string"},"a":{"type":"number"}}}}},"stream_options":{"include_usage":true},"Zed":1,"aa":2})",
       chat, true},
      {R"({"model":"m","messages":[],"temperature":1,"temperature":2})", chat, false},
      {R"({"model":"m","messages":[],"n":1})", chat, false},
      {R"({"model":"m","messages":[],"n":2})", chat, false},
      {R"({"model":"m","messages":[],"system":"s"})", chat, false},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})", chat, false},
      {R"({"model":"m","messages":[],"fallback":["a"]})", chat, false},
      {R"({"model":"m","messages":[],"x-cache":{"segments":[]}})", chat, false},
      {R"({"model":"m","messages":[],"include":["reasoning.encrypted_content"]})", chat, false},
      {R"({"model":"m","messages":[],"stop_sequences":["x"]})", chat, true},
      {R"({"model":"m","messages":[],"stop":"x"})", chat, true},
      {R"({"model":"m","messages":[],"stop":["x",5]})", chat, false},
      {R"({"model":"m","messages":[],"stop":[["x"]]})", chat, false},
      {R"({"model":"m","messages":[],"max_tokens":1e400})", chat, false},
      {R"({"model":"m","messages":[],"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]})", chat, false},
      {R"({"model":"m","messages":[]} x)", chat, false},
      {R"({"model":"m","messages":[],})", chat, false},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\xFF\"}]}", chat, false},
      {R"({"model":"m","messages":[{"role":"user","content":"\ud800"}]})", chat, false},
      {R"([])", chat, false},
      {R"({"model":"m","messages":[]})", NativeWire::Responses, false},
      {R"({"model":"m","messages":[]})", NativeWire::Gemini, false},

      {R"({"model":"m","system":"be \"brief\"","messages":[{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"yo"},{"content":"again","role":"user"}],"stream":true})",
       messages, true},
      {R"({"model":"m","system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],)"
       R"("messages":[{"role":"user","content":"hi"}],"max_tokens":1024})",
       messages, true},
      {R"({"model":"m","system":"s","messages":[]})", messages, true},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":"many","temperature":0.5,)"
       R"("top_k":40,"top_p":0.9,"stop_sequences":["\n\nHuman:"],"metadata":{"user_id":"u"},)"
       R"("thinking":{"type":"enabled","budget_tokens":2048}})",
       messages, true},
      {R"({"model":"m","messages":[],"stop_sequences":["a"],"stop":["b"]})", messages, false},
      {R"({"model":"m","messages":[],"stop_sequences":["a"],"stop_sequences":["b"]})", messages, false},
      {R"({"model":"m","messages":[],"stop":["b"]})", messages, false},
      {R"({"model":"m","messages":[],"stop_sequences":["a",null]})", messages, false},
      {R"({"model":"m","messages":[],"system":"a","system":"b"})", messages, false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", messages, false},
      {R"({"model":"m","messages":[{"role":"system","content":"hi"}]})", messages, false},
      {R"({"model":"m","messages":[{"role":"user"}]})", messages, false},
      {R"({"model":"m","messages":[{"role":"user","content":"hi","name":"ann"}]})", messages, false},
      {R"({"model":"m","messages":[],"tools":[{"name":"f","input_schema":{}}]})", messages, false},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"auto"}})", messages, false},
      {R"({"model":"m","messages":[],"output_config":{}})", messages, false},
      {R"({"model":"m","messages":[],"output_format":{}})", messages, false},
      {R"({"model":"m","messages":[],"n":1})", messages, false},
  };
  for (const Case& c : cases) {
    // Equality fails in both directions, so a body that starts being read fast needs its row
    // changed just as one that stops being read does.
    EXPECT_EQ(agrees(c.body, c.wire), c.read_as_text) << c.body;
  }
}

// Every combination of the pieces a usual request is made of: wherever the fast reading answers, it agrees with the
// general way, and it answers for every combination it knows.
TEST_F(PlainChatRequest, CombinationsOfUsualPiecesAgreeWithTheGeneralWay) {
  // The position of each turn is its bit in the mask below, and the tests for 4, 8 and 16 rely on
  // it. Putting a turn in between or reordering them means changing those numbers as well.
  const std::vector<std::string> turns = {
      R"({"role":"user","content":"hi"})",
      R"({"content":"tab\tquote\" slash\/ \u0000 \uD83D\uDE00","role":"user"})",
      R"({"role":"assistant","content":""})",
      R"({"role":"user","content":[{"type":"text","text":"t"}]})",
      R"({"role":"system","content":"sys"})",
  };
  // These seven endings, the 32 subsets of turns and the two wires make 448 bodies. Each ending
  // that is not empty starts with its own comma, as it is placed right after the messages list.
  const std::vector<std::string> extras = {
      "", R"(,"stream":true)", R"(,"max_tokens":16,"temperature":0.25)", R"(,"stop_sequences":["x","y"])",
      R"(,"system":"s")", R"(,"system":[{"type":"text","text":"s"}])", R"(,"metadata":{"b":1,"a":{"d":[],"c":{}}})",
  };
  for (const NativeWire wire : {NativeWire::Chat, NativeWire::Messages}) {
    // Starts at 0, so an empty messages list is covered too. Mask 5, for instance, takes turns 0
    // and 2, the first user turn and the assistant one.
    for (std::size_t mask = 0; mask < (1u << turns.size()); ++mask) {
      std::string list;
      for (std::size_t i = 0; i < turns.size(); ++i) {
        if ((mask & (1u << i)) == 0) continue;
        if (!list.empty()) list += ',';
        list += turns[i];
      }
      for (const std::string& extra : extras) {
        const std::string body = R"({"model":"p/m","messages":[)" + list + "]" + extra + "}";
        const bool assistant = (mask & 4u) != 0;
        const bool blocks = (mask & 8u) != 0;
        const bool system_role = (mask & 16u) != 0;
        // Chat leaves an assistant turn and a top-level system member; Messages leaves content
        // given as blocks and a turn with the system role. With mask 4 and no ending, Messages
        // must answer and Chat must not; with mask 16 it is the reverse.
        const bool known = wire == NativeWire::Chat ? !assistant && extra.find("\"system\"") == std::string::npos
                                                    : !blocks && !system_role;
        EXPECT_EQ(agrees(body, wire), known) << body;
      }
    }
  }
}

// Near any limit the general conversion decides.
TEST_F(PlainChatRequest, NearALimitTheGeneralWayDecides) {
  const std::string usual = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // Stops the test if the usual body is not read, since the next line dereferences the answer
  // without a check.
  ASSERT_TRUE(plain_chat_text(usual, NativeWire::Chat, limits_));
  // The length is measured rather than written down, so the two checks below stay exact when the
  // canonical text changes.
  const std::size_t length = plain_chat_text(usual, NativeWire::Chat, limits_)->canonical.size();
  PlainResponsesLimits tight = limits_;
  // The output limit is inclusive: one byte less than the text is refused, and exactly its length
  // is enough.
  tight.converted_bytes = length - 1;
  EXPECT_FALSE(plain_chat_text(usual, NativeWire::Chat, tight));
  tight.converted_bytes = length;
  EXPECT_TRUE(plain_chat_text(usual, NativeWire::Chat, tight));
  // Each block starts again from the full limits, so a refusal can come from the one limit it
  // tightens.
  tight = limits_;
  // The body holds just six JSON values, far fewer than 40, yet it must be left: the fast reading
  // gives way well before a limit is reached. The same goes for 4096 bytes against a body of under
  // 60, and a depth of 8 against three nested containers.
  tight.replay.max_replay_json_nodes = 40;
  EXPECT_FALSE(plain_chat_text(usual, NativeWire::Chat, tight));
  tight = limits_;
  tight.replay.max_replay_json_bytes = 4096;
  EXPECT_FALSE(plain_chat_text(usual, NativeWire::Chat, tight));
  tight = limits_;
  tight.body.max_nodes = 40;
  EXPECT_FALSE(plain_chat_text(usual, NativeWire::Chat, tight));
  tight = limits_;
  tight.body.max_depth = 8;
  EXPECT_FALSE(plain_chat_text(usual, NativeWire::Chat, tight));

  // A body whose charges could come near the budget goes the general way, whatever it holds.
  const std::string large = R"({"model":"m","messages":[{"role":"user","content":")" + std::string(40000, 'a') +
                            R"("}]})";
  // Both texts are far below the 2 MiB output limit, so that is not what turns the larger one
  // away. The point where the fast reading gives way lies somewhere between 20000 and 40000
  // characters.
  EXPECT_FALSE(plain_chat_text(large, NativeWire::Chat, limits_));
  const std::string fitting = R"({"model":"m","messages":[{"role":"user","content":")" + std::string(20000, 'a') +
                              R"("}]})";
  // Goes through agrees() so that the longer text is also compared with the general way's, not
  // merely accepted.
  EXPECT_TRUE(agrees(fitting, NativeWire::Chat));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
