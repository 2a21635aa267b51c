// Every kind of content part, in a user and in an assistant turn, through each wire's conversion: carried, written
// as the turn's text, left out or refused, as that wire's table says.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/content.hpp"
#include "providers/anthropic_messages.hpp"
#include "providers/chat_body.hpp"
#include "providers/content_parts.hpp"
#include "providers/gemini_contents.hpp"
#include "providers/responses_input.hpp"
#include "providers/xai.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using model::PartFate;
using model::PartKind;

// One part of each kind, in the order of PartKind; the words a part is written as are "words".
const std::vector<Json>& kind_samples() {
  static const std::vector<Json> samples = {
      Json::parse(R"({"type":"text","text":"words"})"),
      Json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})"),
      Json::parse(R"({"type":"file","file":{"file_id":"file-1"}})"),
      Json::parse(R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})"),
      Json::parse(R"({"type":"thinking","thinking":"hm","signature":"s"})"),
      Json::parse(R"({"type":"refusal","refusal":"words"})"),
      Json::parse(R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]})"),
      Json::parse(R"({"type":"tool_use","id":"t","name":"f","input":{}})"),
      Json::parse(R"({"type":"tool_result","tool_use_id":"t","content":"r"})"),
      Json::parse(R"({"type":"mystery"})"),
  };
  return samples;
}

struct Wire {
  const char* name;
  const model::ContentTable& table;
  // The expected rows, one letter per kind (see model::fate_row): the floor, and the rows decided for a refusal
  // and another service's hosted-tool records.
  const char* user;
  const char* assistant;
  // The converted content of one message, or nothing when the conversion refused it.
  std::function<std::optional<Json>(const Json& message)> convert;
};

std::optional<Json> only_content(const Json& converted) {
  if (!converted.is_object() || !converted.contains("content")) return Json::array();
  return converted["content"];
}

const std::vector<Wire>& wires() {
  static const std::vector<Wire> list = {
      {"chat", kChatWireContent, "cccccccccc", "ccccctlccc",
       [](const Json& message) { return only_content(chat_message_for_upstream(message)); }},
      {"anthropic", kAnthropicContent, "cccccccccc", "ccccctcccc",
       [](const Json& message) { return only_content(anthropic_convert_message(message)); }},
      {"responses", kResponsesContent, "cccccccccc", "cccccclccc",
       [](const Json& message) -> std::optional<Json> {
         auto items = openai_input_items(Json::array({message}));
         if (!items) return std::nullopt;
         return items->empty() ? Json::array() : only_content(items->front());
       }},
      {"xai", kXaiContent, "cccccccccc", "ccccctlccc",
       [](const Json& message) -> std::optional<Json> {
         const Json items = xai_input_items(Json::array({message}));
         return items.empty() ? Json::array() : only_content(items.front());
       }},
      {"gemini", kGeminiContent, "ccrrrrrrrr", "ccrrrtlrrr",
       [](const Json& message) -> std::optional<Json> {
         auto contents = gemini_contents(Json::array({message}));
         if (!contents) return std::nullopt;
         return contents->contents.empty() ? Json::array() : contents->contents.front()["parts"];
       }},
  };
  return list;
}

// A part written as the text "words" in any wire's spelling.
bool is_words(const Json& part) {
  if (!part.is_object() || part.value("text", Json()) != "words") return false;
  const auto type = part.find("type");
  return type == part.end() ? part.size() == 1 : (*type == "text" || *type == "input_text" || *type == "output_text");
}

PartFate outcome(const std::optional<Json>& content, PartKind kind) {
  if (!content) return PartFate::refused;
  if (!content->is_array() || content->size() < 2) return PartFate::left_out;
  const Json& part = (*content)[1];
  return kind != PartKind::text && is_words(part) ? PartFate::text : PartFate::carried;
}

TEST(ContentTable, EveryKindInEveryTurnGoesAsItsWiresTableSays) {
  for (const Wire& wire : wires()) {
    const model::ContentTable expected{model::fate_row(wire.user), model::fate_row(wire.assistant)};
    for (std::size_t k = 0; k < model::kPartKindCount; ++k) {
      const Json& sample = kind_samples()[k];
      const auto kind = static_cast<PartKind>(k);
      ASSERT_EQ(model::part_kind(sample), kind) << sample.dump();
      for (const bool assistant : {false, true}) {
        const Json message = {{"role", assistant ? "assistant" : "user"},
                              {"content", Json::array({Json{{"type", "text"}, {"text", "kept"}}, sample})}};
        const PartFate want = expected.fate(kind, assistant);
        EXPECT_EQ(wire.table.fate(kind, assistant), want)
            << wire.name << " " << model::part_kind_name(kind) << (assistant ? " assistant" : " user");
        EXPECT_EQ(outcome(wire.convert(message), kind), want)
            << wire.name << " " << model::part_kind_name(kind) << (assistant ? " assistant" : " user") << " "
            << message.dump();
      }
    }
  }
}

// A Gemini client's file reaches the Gemini wire as its file and every other wire as its text, without the mark; a
// text that only reads like one stays text everywhere.
TEST(ContentTable, GeminiClientFileIsAFileOnlyOnItsWire) {
  const Json file = Json::parse(R"({"type":"text","text":"[Image: gs://b/r.pdf]",
      "_corvane_file":{"fileUri":"gs://b/r.pdf","mimeType":"application/pdf"}})");
  const Json look_alike = Json::parse(R"({"type":"text","text":"[Image: gs://b/r.pdf]"})");
  for (const Wire& wire : wires()) {
    for (const bool assistant : {false, true}) {
      const Json message = {{"role", assistant ? "assistant" : "user"}, {"content", Json::array({file, look_alike})}};
      const auto content = wire.convert(message);
      ASSERT_TRUE(content) << wire.name;
      ASSERT_EQ(content->size(), 2u) << wire.name << " " << content->dump();
      const Json& first = (*content)[0];
      const Json& second = (*content)[1];
      if (std::string_view(wire.name) == "gemini") {
        EXPECT_EQ(first, Json::parse(R"({"fileData":{"fileUri":"gs://b/r.pdf","mimeType":"application/pdf"}})"));
        EXPECT_EQ(second, Json::parse(R"({"text":"[Image: gs://b/r.pdf]"})"));
      } else {
        EXPECT_FALSE(first.contains(model::kFilePartMember)) << wire.name << " " << first.dump();
        EXPECT_EQ(first.value("text", Json()), "[Image: gs://b/r.pdf]") << wire.name;
        EXPECT_EQ(second.value("text", Json()), "[Image: gs://b/r.pdf]") << wire.name;
      }
    }
  }
}

TEST(ContentTable, ContentFaultsFollowTheMembersName) {
  using Need = model::ContentNeed;
  constexpr const char* kAny = " must be a string, an array of content parts or null";
  constexpr const char* kPresent = " must be a string or an array of content parts";
  constexpr const char* kNonEmpty = " must be a string or a non-empty array of content parts";
  struct Case {
    const char* content;
    Need need;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"null", Need::any, std::nullopt},
      {"null", Need::present, kPresent},
      {"null", Need::nonempty, kNonEmpty},
      {R"("")", Need::nonempty, std::nullopt},
      {"[]", Need::present, std::nullopt},
      {"[]", Need::nonempty, kNonEmpty},
      {R"({"temp":18})", Need::any, kAny},
      {"5", Need::nonempty, kNonEmpty},
      {R"([{"type":"text","text":"t"},{"type":"image_url"}])", Need::nonempty, std::nullopt},
      // A part without a type fares as its wire's table says.
      {R"([{"text":"t"},{"z":1}])", Need::any, std::nullopt},
      {R"([{"type":"text","text":"t"},{"type":"text","text":5}])", Need::any, "[1].text must be a string"},
      {R"([{"type":"input_text"}])", Need::any, "[0].text must be a string"},
      {R"([{"type":"output_text","text":null}])", Need::any, "[0].text must be a string"},
      {R"([{"type":"text","text":"t"},"t"])", Need::any, "[1] must be an object"},
      {R"([5])", Need::any, "[0] must be an object"},
      {R"([null])", Need::any, "[0] must be an object"},
      {R"([{"type":7,"text":"t"}])", Need::any, "[0].type must be a string"},
      {R"([{"type":null}])", Need::any, "[0].type must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " need " + std::to_string(static_cast<int>(c.need)));
    EXPECT_EQ(model::content_fault(Json::parse(c.content), c.need), c.fault);
  }
}

// ---- the turns each wire takes ------------------------------------------------------------------------------------

Json turns(const char* text) { return Json::parse(text); }

// The turns a wire gets for [question, `turn`, next question], settled by its table.
Json settled(const Json& turn, const model::ContentTable& table, bool join) {
  Json messages = Json::array({{{"role", "user"}, {"content", "q"}}, turn, {{"role", "user"}, {"content", "n"}}});
  settle_turns(messages, table, join);
  return messages;
}

TEST(SettleTurns, AnAssistantTurnWithNothingToSayIsLeftOutOnEveryWire) {
  const std::vector<const char*> empty_turns = {
      R"({"role":"assistant","content":null})",
      R"({"role":"assistant"})",
      R"({"role":"assistant","content":""})",
      R"({"role":"assistant","content":[]})",
      R"({"role":"assistant","content":[{"type":"text","text":""},{"type":"input_text","text":""}]})",
      R"({"role":"assistant","content":null,"tool_calls":[]})",
      R"({"role":"assistant","content":"","tool_calls":null})",
      R"({"role":"assistant","content":null,"refusal":""})",
      R"({"role":"assistant","content":null,"refusal":null})",
      R"({"role":"assistant","content":[{"type":"refusal","refusal":""}]})",
      R"({"role":"assistant","content":"","reasoning":[]})",
  };
  for (const Wire& wire : wires()) {
    const bool chat = std::string_view(wire.name) == "chat";
    for (const char* turn : empty_turns) {
      SCOPED_TRACE(std::string(wire.name) + ": " + turn);
      const Json messages = settled(turns(turn), wire.table, chat);
      // The chat wire takes the two questions as one user turn, their texts as parts in order; the others take
      // them side by side.
      const Json expected = chat ? turns(R"([{"role":"user","content":[{"type":"text","text":"q"},
                                                                      {"type":"text","text":"n"}]}])")
                                 : turns(R"([{"role":"user","content":"q"},{"role":"user","content":"n"}])");
      EXPECT_EQ(messages, expected);
    }
  }
}

TEST(SettleTurns, ATurnThatSaysSomethingStaysWithWhatItSays) {
  const Json call = turns(R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})");
  struct Case {
    const char* label;
    Json turn;
    Json kept;  // the turn as every wire's table keeps it
  };
  const std::vector<Case> cases = {
      {"an empty text with a call", {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}},
       {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}},
      {"a null content with a call and an empty refusal",
       {{"role", "assistant"}, {"content", nullptr}, {"refusal", ""}, {"tool_calls", {call}}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}},
      {"a text and an empty call list", turns(R"({"role":"assistant","content":"a","tool_calls":[]})"),
       turns(R"({"role":"assistant","content":"a"})")},
      {"a refusal alone", turns(R"({"role":"assistant","content":null,"refusal":"no"})"),
       turns(R"({"role":"assistant","content":[{"type":"refusal","refusal":"no"}]})")},
      {"a refusal after a text", turns(R"({"role":"assistant","content":"a","refusal":"no"})"),
       turns(R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"refusal","refusal":"no"}]})")},
      {"reasoning carried", turns(R"({"role":"assistant","content":"","reasoning_content":"r"})"),
       turns(R"({"role":"assistant","content":"","reasoning_content":"r"})")},
  };
  for (const Wire& wire : wires()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wire.name) + ": " + c.label);
      const Json messages = settled(c.turn, wire.table, std::string_view(wire.name) == "chat");
      ASSERT_EQ(messages.size(), 3u) << messages;
      EXPECT_EQ(messages[1], c.kept);
    }
  }
}

// A turn of another service's hosted-tool records alone says nothing where the table leaves them out.
TEST(SettleTurns, WhatATableLeavesOutSaysNothing) {
  const Json hosted = turns(R"({"role":"assistant","content":[
      {"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"q"}},
      {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]}]})");
  for (const Wire& wire : wires()) {
    SCOPED_TRACE(wire.name);
    const bool kept = wire.table.fate(model::PartKind::hosted_tool, true) != model::PartFate::left_out;
    EXPECT_EQ(settled(hosted, wire.table, false).size(), kept ? 3u : 2u);
    EXPECT_EQ(model::assistant_says_nothing(hosted, wire.table), !kept);
  }
  // A part the table refuses says something: the conversion refuses it by name.
  const Json file = turns(R"({"role":"assistant","content":[{"type":"file","file":{"file_id":"f"}}]})");
  EXPECT_FALSE(model::assistant_says_nothing(file, kGeminiContent));
}

TEST(SettleTurns, OnlyTheUserTurnsALeftOutTurnPutSideBySideAreJoined) {
  Json messages = turns(R"([
      {"role":"system","content":"s"},
      {"role":"user","content":"a","name":"ann"},
      {"role":"assistant","content":null},
      {"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}],"name":"bob","cache_control":{"type":"ephemeral"}},
      {"role":"assistant","content":""},
      {"role":"user","content":"c"},
      {"role":"user","content":"d"},
      {"role":"assistant","content":[]},
      {"role":"tool","tool_call_id":"c1","content":null},
      {"role":"assistant","content":""},
      {"role":"user","content":"e"}])");
  settle_turns(messages, kChatWireContent, true);
  // The earlier turn's members stay; the later one's content follows as parts, and its other members join where
  // the earlier has none. A user turn after a tool turn stays its own, and the client's own neighbours stay apart.
  EXPECT_EQ(messages, turns(R"([
      {"role":"system","content":"s"},
      {"role":"user","name":"ann","cache_control":{"type":"ephemeral"},"content":[{"type":"text","text":"a"},
       {"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"c"}]},
      {"role":"user","content":"d"},
      {"role":"tool","tool_call_id":"c1","content":""},
      {"role":"user","content":"e"}])"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
