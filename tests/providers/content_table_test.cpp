// Every kind of content part, in a user and in an assistant turn, through each wire's conversion: carried, written
// as the turn's text, left out or refused, as that wire's table says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/content.hpp"
#include "providers/anthropic_messages.hpp"
#include "providers/chat_body.hpp"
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
  EXPECT_EQ(model::content_fault(Json(nullptr)), std::nullopt);
  EXPECT_EQ(model::content_fault(Json("t")), std::nullopt);
  EXPECT_EQ(model::content_fault(Json::parse(R"([{"type":"text","text":"t"},{"type":"image_url"}])")), std::nullopt);
  EXPECT_EQ(model::content_fault(Json::parse(R"({"temp":18})")), " must be a string, an array of content parts or null");
  EXPECT_EQ(model::content_fault(Json(5)), " must be a string, an array of content parts or null");
  EXPECT_EQ(model::content_fault(Json::parse(R"([{"type":"text","text":"t"},{"type":"text","text":5}])")),
            "[1].text must be a string");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
