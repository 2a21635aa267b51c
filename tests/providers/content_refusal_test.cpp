// Content a wire's conversion cannot carry is refused by name, never dropped; the Gemini instruction takes every
// text part of a system or developer list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/content_parts.hpp"
#include "providers/gemini_contents.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

TEST(GeminiContentRefusal, PartsTheWireCannotCarryAreRefusedByType) {
  // `type` holds the JSON text of the part's type, quotes included, because the error message
  // quotes it that way. A part without a type is reported as a bare `null`.
  struct Case {
    const char* part;
    const char* type;
  };
  const std::vector<Case> cases = {
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})", R"("document")"},
      {R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"notes"}})", R"("document")"},
      {R"({"type":"image","source":{"type":"file","file_id":"file_1"}})", R"("image")"},
      {R"({"type":"file","file":{"file_id":"file-1"}})", R"("file")"},
      {R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})", R"("input_audio")"},
      {R"({"type":"image_url","image_url":{}})", R"("image_url")"},
      {R"({"type":"refusal","refusal":"no"})", R"("refusal")"},
      {R"({"text":"untyped"})", "null"},
  };
  for (const Case& c : cases) {
    for (const char* role : {"user", "assistant"}) {
      // An assistant's refusal is its turn's text (see the content table test).
      if (std::string_view(role) == "assistant" && std::string_view(c.type) == R"("refusal")") continue;
      // A text part that can be converted stands before the refused one. The whole message must
      // still fail, so a conversion that returned just the text it understood would be caught.
      const Json message = {{"role", role}, {"content", Json::array({Json{{"type", "text"}, {"text", "see"}},
                                                                      Json::parse(c.part)})}};
      auto parts = gemini_message_parts(message);
      ASSERT_FALSE(parts) << c.part;
      EXPECT_EQ(parts.error().status, 400);
      EXPECT_EQ(parts.error().text, std::string("unsupported content part for gemini: ") + c.type) << c.part;
      // The same message is converted again at the level of the whole conversation, which must
      // pass the part's error text on unchanged.
      auto contents = gemini_contents(Json::array({message}));
      ASSERT_FALSE(contents) << c.part;
      EXPECT_EQ(contents.error().text, parts.error().text);
    }
  }
}

TEST(GeminiContentRefusal, SystemListGivesEveryTextPartInOrder) {
  // Parts and messages are joined alike by a blank line, so the result does not show where one
  // message ended: two system parts, one developer part and the plain string give four paragraphs.
  // The developer's second part has no `text` and adds neither a paragraph nor a separator.
  const Json messages = Json::parse(R"([
      {"role":"system","content":[{"type":"text","text":"Answer only in French.","cache_control":{"type":"ephemeral"}},
                                  {"type":"text","text":"Be brief."}]},
      {"role":"developer","content":[{"type":"input_text","text":"Use metric units."},{"type":"text"}]},
      {"role":"system","content":"Plain."},
      {"role":"user","content":"hi"}])");
  auto contents = gemini_contents(messages);
  ASSERT_TRUE(contents) << contents.error().display();
  ASSERT_TRUE(contents->system_instruction);
  EXPECT_EQ(corvane::json::to_json_string(*contents->system_instruction),
            R"({"parts":[{"text":"Answer only in French.\n\nBe brief.\n\nUse metric units.\n\nPlain."}]})");
}

TEST(GeminiContentRefusal, SystemImageIsRefusedNotDropped) {
  // The text part before the image is not enough for an instruction: the image fails the
  // conversion of the whole conversation, with the same wording as for a refused part in a user
  // turn.
  const Json messages = Json::parse(R"([
      {"role":"system","content":[{"type":"text","text":"Describe:"},
                                  {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}}]},
      {"role":"user","content":"hi"}])");
  auto contents = gemini_contents(messages);
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error().status, 400);
  EXPECT_EQ(contents.error().text, R"(unsupported content part for gemini: "image_url")");
}

TEST(InstructionParts, OnlyTextPartsOfSystemAndDeveloperMessagesPass) {
  const Json image = Json::parse(R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}})");
  const Json text = Json::parse(R"({"type":"text","text":"t"})");
  // The user message carries the same image that is refused below, so the check must look at the
  // role before the parts. The braces around `text` and `image` make an array, since nlohmann
  // builds an object only when every element is a pair led by a string.
  EXPECT_TRUE(check_instruction_parts(Json::array({Json{{"role", "user"}, {"content", {text, image}}},
                                                   Json{{"role", "system"}, {"content", {text}}},
                                                   Json{{"role", "developer"}, {"content", "plain"}}}),
                                      "openai"));
  // Developer messages are held to the same rule, and the error says `system` for both roles. The
  // provider name in the text is the one passed as the second argument.
  for (const char* role : {"system", "developer"}) {
    auto checked = check_instruction_parts(Json::array({Json{{"role", role}, {"content", {text, image}}}}), "xai");
    ASSERT_FALSE(checked) << role;
    EXPECT_EQ(checked.error().status, 400);
    EXPECT_EQ(checked.error().text, R"(unsupported system content part for xai: "image_url")");
  }
}

// Both readers of text-only instructions take and refuse the same parts: a text part, or one with no type but a text
// `text`, and a Gemini client's file as its text; every other part is refused by its type.
TEST(InstructionParts, EveryReaderTakesTheSameParts) {
  struct Case {
    const char* part;
    const char* words;  // null: refused
  };
  // A missing type and a null type are different: `{"text":"a"}` is taken,
  // `{"type":null,"text":"a"}` is refused. A text member does not rescue a part either, as
  // `output_text` and `mystery` show. For the file part the expected words are its `text`, not the
  // URI stored beside it.
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"a"})", "a"},
      {R"({"type":"input_text","text":"a","cache_control":{"type":"ephemeral"}})", "a"},
      {R"({"text":"a"})", "a"},
      {R"({"type":"text","text":"[Image: gs://b/r.pdf]","_corvane_file":{"fileUri":"gs://b/r.pdf"}})",
       "[Image: gs://b/r.pdf]"},
      {R"({"text":5})", nullptr},
      {R"({"type":null,"text":"a"})", nullptr},
      {R"({"type":"output_text","text":"a"})", nullptr},
      {R"({"type":"refusal","refusal":"a"})", nullptr},
      {R"({"type":"mystery","text":"a"})", nullptr},
      {R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}})", nullptr},
      {R"("a")", nullptr},
  };
  for (const Case& c : cases) {
    const Json part = Json::parse(c.part);
    const Json messages = Json::array({Json{{"role", "system"}, {"content", Json::array({part})}},
                                       Json{{"role", "user"}, {"content", "hi"}}});
    // Rebuilds the type as the error messages print it. dump() keeps the quotes, so `mystery` is
    // expected as `"mystery"`, while a missing type, a null type and a part that is no object all
    // give `null`.
    const std::string type = part.is_object() && part.contains("type") ? part["type"].dump() : "null";
    auto checked = check_instruction_parts(messages, "openai");
    auto contents = gemini_contents(messages);
    // Both readers must refuse, each with its own wording: only the first says `system`. The
    // `continue` is needed because the checks below read a converted value that does not exist
    // here.
    if (c.words == nullptr) {
      ASSERT_FALSE(checked) << c.part;
      EXPECT_EQ(checked.error().text, "unsupported system content part for openai: " + type);
      ASSERT_FALSE(contents) << c.part;
      EXPECT_EQ(contents.error().text, "unsupported content part for gemini: " + type);
      continue;
    }
    EXPECT_TRUE(checked) << c.part;
    ASSERT_TRUE(contents && contents->system_instruction) << c.part;
    // The nested braces build `{"parts":[{"text":"a"}]}`: the inner pair makes an object, and the
    // braces around it a list of one. Equality also shows that `cache_control` and `_corvane_file`
    // do not leak into the instruction.
    EXPECT_EQ(*contents->system_instruction, (Json{{"parts", {{{"text", c.words}}}}})) << c.part;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
