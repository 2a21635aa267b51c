// Every kind of content part, in a user turn, an assistant turn and a tool result, and a Responses client's hosted-tool
// items, through each wire's builder: carried, written as the turn's text, left out or refused, as the test expects
// of that wire (read from what the builder sends, never from the wire's table).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/content.hpp"
#include "providers/anthropic.hpp"
#include "providers/anthropic_messages.hpp"
#include "providers/chat_body.hpp"
#include "providers/content_parts.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_contents.hpp"
#include "providers/openai_family.hpp"
#include "providers/responses_input.hpp"
#include "providers/xai.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using model::PartFate;
using model::PartKind;

// One part of each kind, in the order of PartKind; the words a part is written as are "words". The calls and
// results are in the Responses spelling, which no wire's tool history reads inside a turn.
const std::vector<Json>& kind_samples() {
  static const std::vector<Json> samples = {
      Json::parse(R"({"type":"text","text":"words"})"),
      Json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})"),
      Json::parse(R"({"type":"file","file":{"file_id":"file-1"}})"),
      Json::parse(R"({"type":"text","text":"words",
                      "_corvane_file":{"fileUri":"gs://b/r.pdf","mimeType":"application/pdf"}})"),
      Json::parse(R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})"),
      Json::parse(R"({"type":"thinking","thinking":"hm","signature":"s"})"),
      Json::parse(R"({"type":"refusal","refusal":"words"})"),
      Json::parse(R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]})"),
      Json::parse(R"({"type":"function_call","call_id":"fc","name":"f","arguments":"{}"})"),
      Json::parse(R"({"type":"function_call_output","call_id":"fc","output":"o"})"),
      Json::parse(R"({"type":"mystery"})"),
  };
  return samples;
}

struct Wire {
  const char* name;
  const model::ContentTable& table;
  // The converted content of one message, or nothing when the conversion refused it.
  std::function<std::optional<Json>(const Json& message)> convert;
};

std::optional<Json> only_content(const Json& converted) {
  if (!converted.is_object() || !converted.contains("content")) return Json::array();
  return converted["content"];
}

const std::vector<Wire>& wires() {
  static const std::vector<Wire> list = {
      {"chat", kChatWireContent, [](const Json& message) { return only_content(chat_message_for_upstream(message)); }},
      {"anthropic", kAnthropicContent,
       [](const Json& message) { return only_content(anthropic_convert_message(message)); }},
      {"responses", kResponsesContent,
       [](const Json& message) -> std::optional<Json> {
         auto items = openai_input_items(Json::array({message}));
         if (!items) return std::nullopt;
         return items->empty() ? Json::array() : only_content(items->front());
       }},
      {"xai", kXaiContent,
       [](const Json& message) -> std::optional<Json> {
         const Json items = xai_input_items(Json::array({message}));
         return items.empty() ? Json::array() : only_content(items.front());
       }},
      {"gemini", kGeminiContent,
       [](const Json& message) -> std::optional<Json> {
         auto contents = gemini_contents(Json::array({message}));
         if (!contents) return std::nullopt;
         return contents->contents.empty() ? Json::array() : contents->contents.front()["parts"];
       }},
  };
  return list;
}

// ---- every kind in every place, through each wire's builder -------------------------------------------------------

// Where a part can be.
enum class Place : std::uint8_t { user, assistant, tool_result };
constexpr const char* kPlaceNames[] = {"a user turn", "an assistant turn", "a tool result"};

// The content list a built body holds for the place (a tool result's texts as text parts), or nothing.
using Reader = std::function<std::optional<Json>(const Json& body, Place place)>;

// The member `name`, or null when there is none or `value` is no object.
const Json& member(const Json& value, const char* name) {
  static const Json kNone;
  return value.is_object() && value.contains(name) ? value[name] : kNone;
}

// The first element of `list` for which `is` holds.
const Json* first_of(const Json& list, const std::function<bool(const Json&)>& is) {
  if (!list.is_array()) return nullptr;
  for (const Json& element : list) {
    if (is(element)) return &element;
  }
  return nullptr;
}

// A text the tool result was written as, one text part per line.
Json lines_as_parts(const std::string& text) {
  Json parts = Json::array();
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); ; end = text.find('\n', start)) {
    parts.push_back({{"text", text.substr(start, end - start)}});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::optional<Json> role_content(const Json& list, const char* role, const char* name) {
  const Json* turn = first_of(list, [role](const Json& m) { return member(m, "role") == role; });
  if (turn == nullptr) return std::nullopt;
  return member(*turn, name);
}

struct Builder {
  const char* name;
  std::function<GatewayResult<gateway::UpstreamRequest>(const Json& request)> build;
  Reader read;
  // What the test expects the wire to do with each kind in each place; reasoning_filter means taken out by it.
  model::FateRow user, assistant, tool_result;
  // And with a Responses client's web search (a hosted tool) and tool search (of no other kind) whole items.
  model::PartFate web_search, tool_search;
};

std::optional<Json> read_chat(const Json& body, Place place) {
  if (place == Place::tool_result) return role_content(body["messages"], "tool", "content");
  return role_content(body["messages"], place == Place::user ? "user" : "assistant", "content");
}

std::optional<Json> read_anthropic(const Json& body, Place place) {
  if (place != Place::tool_result) {
    return role_content(body["messages"], place == Place::user ? "user" : "assistant", "content");
  }
  for (const Json& message : body["messages"]) {
    const Json* result = first_of(member(message, "content"),
                                  [](const Json& block) { return member(block, "type") == "tool_result"; });
    if (result != nullptr) return member(*result, "content");
  }
  return std::nullopt;
}

std::optional<Json> read_responses(const Json& body, Place place) {
  if (place != Place::tool_result) {
    return role_content(body["input"], place == Place::user ? "user" : "assistant", "content");
  }
  const Json* output = first_of(body["input"], [](const Json& item) {
    return member(item, "type") == "function_call_output";
  });
  if (output == nullptr) return std::nullopt;
  const Json& written = (*output)["output"];
  return written.is_string() ? lines_as_parts(written.get<std::string>()) : written;
}

std::optional<Json> read_gemini(const Json& body, Place place) {
  if (place != Place::tool_result) {
    return role_content(body["contents"], place == Place::user ? "user" : "model", "parts");
  }
  for (const Json& content : body["contents"]) {
    const Json* part =
        first_of(content["parts"], [](const Json& p) { return !member(p, "functionResponse").is_null(); });
    if (part == nullptr) continue;
    const Json& response = member(*part, "functionResponse");
    const Json& result = member(member(response, "response"), "result");
    Json parts = lines_as_parts(result.is_string() ? result.get<std::string>() : std::string());
    for (const Json& own : member(response, "parts")) parts.push_back(own);
    return parts;
  }
  return std::nullopt;
}

const std::vector<Builder>& builders() {
  using enum model::PartFate;
  static const OpenAiCompatProvider chat("vllm", "http://127.0.0.1:9/v1", std::nullopt, model::WireFormat::openai_chat);
  static const AnthropicProvider anthropic("k", "http://127.0.0.1:9/v1");
  static const OpenAiProvider responses("k", "http://127.0.0.1:9/v1");
  static const XaiProvider xai("k", "http://127.0.0.1:9/v1");
  static const GeminiProvider gemini("k", "http://127.0.0.1:9/v1beta");
  const auto by = [](const Provider& provider, const char* model) {
    return [&provider, model](const Json& request) { return provider.build_request(model, request); };
  };
  // The rows several wires share.
  constexpr model::FateRow as_written = {
      .text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
      .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = carried, .tool_call = carried,
      .tool_result = carried, .other = carried};
  constexpr model::FateRow refusal_as_words = {
      .text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
      .reasoning = reasoning_filter, .refusal = text, .hosted_tool = left_out, .tool_call = carried,
      .tool_result = carried, .other = carried};
  constexpr model::FateRow all_but_uri_files = {
      .text = carried, .image = carried, .file = carried, .file_uri = refused, .audio = carried,
      .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = carried, .tool_call = carried,
      .tool_result = carried, .other = carried};
  constexpr model::FateRow text_images_and_uri_files = {
      .text = carried, .image = carried, .file = refused, .file_uri = carried, .audio = refused,
      .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
      .tool_result = refused, .other = refused};
  static const std::vector<Builder> list = {
      {"chat", by(chat, "m"), read_chat, as_written, refusal_as_words,
       {.text = carried, .image = carried, .file = refused, .file_uri = refused, .audio = refused,
        .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
        .tool_result = refused, .other = refused},
       left_out, refused},
      {"anthropic", by(anthropic, "claude-sonnet-4-6"), read_anthropic, as_written,
       {.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
        .reasoning = reasoning_filter, .refusal = text, .hosted_tool = carried, .tool_call = carried,
        .tool_result = carried, .other = carried},
       all_but_uri_files, left_out, refused},
      {"responses", by(responses, "gpt-5.4"), read_responses, as_written,
       {.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
        .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = left_out, .tool_call = carried,
        .tool_result = carried, .other = carried},
       all_but_uri_files, carried, carried},
      {"xai", by(xai, "grok-4"), read_responses, as_written, refusal_as_words,
       {.text = carried, .image = refused, .file = refused, .file_uri = refused, .audio = refused,
        .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
        .tool_result = refused, .other = refused},
       left_out, refused},
      {"gemini", by(gemini, "gemini-2.5-flash"), read_gemini, text_images_and_uri_files,
       {.text = carried, .image = carried, .file = refused, .file_uri = carried, .audio = refused,
        .reasoning = reasoning_filter, .refusal = text, .hosted_tool = left_out, .tool_call = refused,
        .tool_result = refused, .other = refused},
       text_images_and_uri_files, left_out, refused},
  };
  return list;
}

// A part written as the text "words" in any wire's spelling.
bool is_words(const Json& part) {
  if (!part.is_object() || part.value("text", Json()) != "words") return false;
  const auto type = part.find("type");
  return type == part.end() ? part.size() == 1 : (*type == "text" || *type == "input_text" || *type == "output_text");
}

// The fate a built body shows for the part after the text "kept": refused when nothing was built, taken out when the
// list holds the kept text alone, its words when it stands as "words", else carried.
model::PartFate outcome(const GatewayResult<gateway::UpstreamRequest>& built, const Reader& read, Place place,
                        model::PartKind kind) {
  if (!built) return model::PartFate::refused;
  const std::optional<Json> content = read(built->body, place);
  if (!content || !content->is_array() || content->size() < 2) return model::PartFate::left_out;
  return kind != model::PartKind::text && is_words((*content)[1]) ? model::PartFate::text : model::PartFate::carried;
}

Json request_with(Place place, const Json& sample) {
  const Json parts = Json::array({Json{{"type", "text"}, {"text", "kept"}}, sample});
  const Json question = {{"role", "user"}, {"content", "q"}};
  const Json next = {{"role", "user"}, {"content", "n"}};
  Json messages;
  switch (place) {
    case Place::user: messages = Json::array({{{"role", "user"}, {"content", parts}}}); break;
    case Place::assistant:
      messages = Json::array({question, {{"role", "assistant"}, {"content", parts}}, next});
      break;
    case Place::tool_result:
      messages = Json::array(
          {question,
           {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}},
           {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", parts}}});
      break;
  }
  return {{"model", "m"},
          {"messages", std::move(messages)},
          {"tools", {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"type", "object"}}}}}}}}};
}

TEST(ContentTable, EveryKindInEveryPlaceGoesAsItsWireSends) {
  for (const Builder& wire : builders()) {
    for (const Place place : {Place::user, Place::assistant, Place::tool_result}) {
      const model::FateRow& row = place == Place::user ? wire.user
                                  : place == Place::assistant ? wire.assistant
                                                              : wire.tool_result;
      for (std::size_t k = 0; k < model::kPartKindCount; ++k) {
        const Json& sample = kind_samples()[k];
        const auto kind = static_cast<model::PartKind>(k);
        ASSERT_EQ(model::part_kind(sample), kind) << sample.dump();
        // The reasoning filter takes such a part out of every turn before the wire's table is applied.
        model::PartFate want = row.fate(kind);
        if (want == model::PartFate::reasoning_filter) want = model::PartFate::left_out;
        const Json request = request_with(place, sample);
        const auto built = wire.build(request);
        EXPECT_EQ(outcome(built, wire.read, place, kind), want)
            << wire.name << " " << model::part_kind_name(kind) << " in " << kPlaceNames[static_cast<int>(place)]
            << ": " << (built ? built->body.dump() : built.error().display());
      }
    }
  }
}

// A Responses client's hosted-tool items, which the history holds whole: the Responses wire sends them as they came,
// xAI leaves a web search out and lets the turn that stands for another go, the other wires leave a web search out and
// refuse the rest.
TEST(ContentTable, HostedToolItemsGoAsEachWireSends) {
  const Json web_search = Json::parse(R"({"type":"web_search_call","id":"ws_1","status":"completed"})");
  const Json tool_search = Json::parse(R"({"type":"tool_search_call","id":"ts_1","arguments":{"q":"x"}})");
  ASSERT_EQ(model::part_kind(web_search), model::PartKind::hosted_tool);
  ASSERT_EQ(model::part_kind(tool_search), model::PartKind::other);
  for (const Builder& wire : builders()) {
    for (const Json* item : {&web_search, &tool_search}) {
      const Json request = {{"model", "m"},
                            {"messages", {{{"role", "user"}, {"content", "q"}},
                                          {{"role", "developer"}, {"content", ""}, {"x-responses-item", *item}},
                                          {{"role", "user"}, {"content", "n"}}}}};
      const auto built = wire.build(request);
      model::PartFate seen = model::PartFate::left_out;
      if (!built) {
        seen = model::PartFate::refused;
      } else if (first_of(member(built->body, "input"), [item](const Json& i) { return i == *item; })) {
        seen = model::PartFate::carried;
      } else if (member(built->body, "instructions") == "") {
        seen = model::PartFate::text;  // the empty turn that stands for it
      }
      EXPECT_EQ(seen, item == &web_search ? wire.web_search : wire.tool_search)
          << wire.name << " " << item->dump() << ": " << (built ? built->body.dump() : built.error().display());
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
    const bool kept = wire.table.assistant.fate(model::PartKind::hosted_tool) != model::PartFate::left_out;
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
