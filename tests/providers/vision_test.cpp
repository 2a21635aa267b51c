/*
 * Checks the mappers that rewrite one image part from the Chat, Responses or Anthropic shape into
 * the shape of a target wire, Gemini included. Small helpers build the expected parts, and a table
 * runs each input through all four mappers. Further tests cover how data URLs are split, how a
 * whole content value is walked without changing the caller's copy or the order of parts, and
 * which wires keep the detail setting. A mapper returns an optional, and an empty one means that
 * it has no form for the part.
 */
#include "providers/vision.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "providers/text_parts.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// A bare string, which no mapped part can equal, since those are objects.
const json kKept = "kept";  // the mapper yields nothing: the part stays as it was (Gemini: left out)

// The Chat shape nests the URL in an object, while the Responses shape below holds it directly as
// a string. The mappers read each type only in its own form, so a part that mixes the two is not
// converted.
json chat(const std::string& url) { return {{"type", "image_url"}, {"image_url", {{"url", url}}}}; }
json responses(const std::string& url) { return {{"type", "input_image"}, {"image_url", url}}; }
json anthropic_url(const std::string& url) { return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}}; }
json anthropic_b64(const std::string& media, const std::string& data) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}};
}
json gemini_inline(const std::string& mime, const std::string& data) {
  return {{"inline_data", {{"mime_type", mime}, {"data", data}}}};
}
json gemini_text(const std::string& url) { return {{"text", "[Image: " + url + "]"}}; }

json result(const std::optional<json>& mapped) { return mapped ? *mapped : kKept; }

// Each expectation is a concrete part, the same marker, or kKept for an empty result.
struct Row {
  const char* name;
  json part;
  json to_responses;
  json to_chat;
  json to_anthropic;
  json to_gemini;
};

TEST(Vision, MapperTable) {
  const std::string u = "https://example.com/cat.png";
  const json same = "same";  // an unchanged copy of the input part
  // Missing fields are not treated alike. A base64 source without media type and data becomes
  // image/jpeg with empty data, while a URL source without a URL is kept by the Responses and Chat
  // mappers but yields "[Image: ]" for Gemini. An Anthropic URL source that holds a data URL stays
  // text for Gemini, although the same URL in an input_image part is sent inline.
  const Row rows[] = {
      {"input_image with text url", responses(u), same, chat(u), anthropic_url(u), gemini_text(u)},
      {"input_image with data url", responses("data:image/png;base64,AAA"), same, chat("data:image/png;base64,AAA"),
       anthropic_b64("image/png", "AAA"), gemini_inline("image/png", "AAA")},
      {"input_image with object url", json{{"type", "input_image"}, {"image_url", {{"url", u}}}}, same, kKept, kKept,
       kKept},
      {"input_image without url", json{{"type", "input_image"}}, same, kKept, kKept, kKept},
      {"image_url with url and detail", json{{"type", "image_url"}, {"image_url", {{"url", u}, {"detail", "low"}}}},
       json{{"type", "input_image"}, {"image_url", u}, {"detail", "low"}}, same, anthropic_url(u), gemini_text(u)},
      {"image_url with any detail", json{{"type", "image_url"}, {"image_url", {{"url", u}, {"detail", {1, 2}}}}},
       json{{"type", "input_image"}, {"image_url", u}, {"detail", {1, 2}}}, same, anthropic_url(u), gemini_text(u)},
      {"image_url bare text", json{{"type", "image_url"}, {"image_url", u}}, kKept, same, kKept, kKept},
      {"image_url object without url", json{{"type", "image_url"}, {"image_url", {{"detail", "low"}}}}, kKept, same,
       kKept, kKept},
      {"anthropic url source", anthropic_url(u), responses(u), chat(u), same, gemini_text(u)},
      {"anthropic url source holding a data url", anthropic_url("data:image/png;base64,AAA"),
       responses("data:image/png;base64,AAA"), chat("data:image/png;base64,AAA"), same,
       gemini_text("data:image/png;base64,AAA")},
      {"anthropic url source without url", json{{"type", "image"}, {"source", {{"type", "url"}}}}, kKept, kKept, same,
       gemini_text("")},
      {"anthropic base64", anthropic_b64("image/gif", "R0lG"), responses("data:image/gif;base64,R0lG"),
       chat("data:image/gif;base64,R0lG"), same, gemini_inline("image/gif", "R0lG")},
      {"anthropic base64 without media type and data", json{{"type", "image"}, {"source", {{"type", "base64"}}}},
       responses("data:image/jpeg;base64,"), chat("data:image/jpeg;base64,"), same, gemini_inline("image/jpeg", "")},
      {"anthropic file source", json{{"type", "image"}, {"source", {{"type", "file"}, {"file_id", "f"}}}}, kKept,
       kKept, same, kKept},
      {"anthropic without source", json{{"type", "image"}}, kKept, kKept, same, kKept},
      {"anthropic source without text type", json{{"type", "image"}, {"source", {{"type", 1}}}}, kKept, kKept, same,
       kKept},
  };
  for (const Row& row : rows) {
    // The marker same is replaced by the row's input, so a mapper given a part already in its own
    // shape has to return that part. An empty optional would come out as kKept and fail.
    const auto expect = [&](const json& want, const std::optional<json>& got, const char* mapper) {
      EXPECT_EQ(result(got), want == same ? row.part : want) << row.name << " / " << mapper;
    };
    expect(row.to_responses, image_part_to_responses(row.part), "responses");
    expect(row.to_chat, image_part_to_chat(row.part), "chat");
    expect(row.to_anthropic, image_part_to_anthropic(row.part), "anthropic");
    expect(row.to_gemini, image_part_to_gemini(row.part), "gemini");
  }
}

// Only the exact form data:<media>;base64,<data> is taken apart; anything else is passed on as an
// ordinary URL. The prefix is case-sensitive, so DATA: does not count, and ";base64" has to come
// right before the first comma, so "data:,x;base64" does not match.
TEST(Vision, DataUrls) {
  struct Case {
    const char* url;
    json anthropic;
    json gemini;
  };
  // The split is at the first comma, so "a,b" survives as data, and parameters such as charset
  // stay in the media type. An empty media type stays empty here; the image/jpeg default applies
  // to Anthropic sources without one.
  const Case cases[] = {
      {"data:image/png;base64,QUJD", anthropic_b64("image/png", "QUJD"), gemini_inline("image/png", "QUJD")},
      {"data:;base64,QQ==", anthropic_b64("", "QQ=="), gemini_inline("", "QQ==")},
      {"data:image/png;base64,a,b", anthropic_b64("image/png", "a,b"), gemini_inline("image/png", "a,b")},
      {"data:text/plain;charset=utf-8;base64,x", anthropic_b64("text/plain;charset=utf-8", "x"),
       gemini_inline("text/plain;charset=utf-8", "x")},
      {"DATA:image/png;base64,x", anthropic_url("DATA:image/png;base64,x"), gemini_text("DATA:image/png;base64,x")},
      {"data:image/png,abc", anthropic_url("data:image/png,abc"), gemini_text("data:image/png,abc")},
      {"data:image/png;base64", anthropic_url("data:image/png;base64"), gemini_text("data:image/png;base64")},
      {"data:", anthropic_url("data:"), gemini_text("data:")},
      {"data:,x;base64", anthropic_url("data:,x;base64"), gemini_text("data:,x;base64")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_url_to_anthropic(c.url), c.anthropic) << c.url;
    EXPECT_EQ(image_url_to_gemini(c.url), c.gemini) << c.url;
  }
}

TEST(Vision, ConvertKeepsShapeAndOrder) {
  // Content that is not an array, or is an empty one, comes back untouched from both passes. That
  // includes a lone object with an image type, because parts are looked for only inside an array.
  for (const json& content : {json("text"), json(nullptr), json{{"type", "image_url"}}, json::array()}) {
    EXPECT_EQ(convert_content_images(content, image_part_to_chat), content);
    EXPECT_EQ(text_parts_typed(content, "input_text"), content);
  }
  // Only the base64 image at index 1 has a Chat form. The others are near misses: an unknown type,
  // a bare string, a numeric type, a type in the wrong case and an image with a file source. Each
  // has to stay at its index, neither dropped nor moved.
  const json content = json::array({
      {{"type", "text"}, {"text", "look"}},
      {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAA"}}}},
      {{"type", "audio"}, {"data", "x"}},
      "bare",
      {{"type", 3}},
      {{"type", "IMAGE_URL"}, {"image_url", {{"url", "u"}}}},
      {{"type", "image"}, {"source", {{"type", "file"}}}},
  });
  const json original = content;
  const json out = convert_content_images(content, image_part_to_chat);
  EXPECT_EQ(content, original) << "the caller's value is not changed";
  ASSERT_EQ(out.size(), content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(out[i], content[i]) << i;
  }
  // Compared as text to pin the serialized bytes, with keys in sorted order. The full
  // qualification is needed because plain json here names the nlohmann type, not the corvane
  // namespace.
  EXPECT_EQ(::corvane::json::to_json_string(out[1]), R"({"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"})");

  // The two passes chain for a Responses body: images first, then text parts retyped. The second
  // leaves the new input_image part alone because its type is not "text".
  const json responses_out = text_parts_typed(convert_content_images(content, image_part_to_responses), "input_text");
  EXPECT_EQ(responses_out[0], (json{{"type", "input_text"}, {"text", "look"}}));
  EXPECT_EQ(responses_out[1], responses("data:image/png;base64,AAA"));
}

TEST(Vision, TextPartsToInputText) {
  const json content = json::array({
      {{"type", "text"}, {"text", "a"}, {"cache_control", {{"type", "ephemeral"}}}},
      {{"type", "Text"}, {"text", "b"}},
      {{"type", "input_text"}, {"text", "c"}},
      {{"text", "no type"}},
      "text",
  });
  // Just the type is replaced, so cache_control survives. The match is exact: "Text", a part
  // without a type and a bare string are left as they are.
  const json out = text_parts_typed(content, "input_text");
  EXPECT_EQ(out[0], (json{{"type", "input_text"}, {"text", "a"}, {"cache_control", {{"type", "ephemeral"}}}}));
  for (std::size_t i = 1; i < content.size(); ++i) EXPECT_EQ(out[i], content[i]) << i;
}

TEST(Vision, OnlyTheResponsesMapperKeepsDetail) {
  const json part{{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}, {"detail", "low"}}}};
  // The empty default turns a dropped detail into a failed comparison rather than an exception.
  EXPECT_EQ(image_part_to_responses(part)->value("detail", ""), "low");
  EXPECT_FALSE(image_part_to_anthropic(part)->contains("detail"));
  // Both levels are checked, since the mapper could put the setting beside the source or inside
  // it.
  EXPECT_FALSE(image_part_to_anthropic(part)->at("source").contains("detail"));
  EXPECT_FALSE(image_part_to_gemini(part)->contains("detail"));
  // A Responses client's image keeps its detail on the chat wire, whose image_url has a place for it.
  const json responses_part{{"type", "input_image"}, {"image_url", "https://x/y.png"}, {"detail", "high"}};
  // The detail moves from beside the URL in the Responses part to inside the image_url object.
  json with_detail = chat("https://x/y.png");
  with_detail["image_url"]["detail"] = "high";
  EXPECT_EQ(image_part_to_chat(responses_part), with_detail);
}

}  // namespace
}  // namespace corvane::providers
