/*
 * Checks how wire formats, model families and tool ids are read from JSON and written back. Valid
 * JSON text is parsed first, then handed to the reader under test, and the result or its error
 * message is compared with a literal. The tool id cases build on the wire format ones: a wrong
 * format name inside an id yields the same message as it does alone. Lists of ids are read element
 * by element, and one bad element fails the list.
 */
#include "model/wire_identity.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "model/model_family_json.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

// The result is dereferenced unchecked, so pass text that is valid JSON; the readers are tested
// here, not the parser.
nlohmann::json parse(std::string_view text) { return *json::parse_json(text); }

// The tail shared by the unknown-variant messages, in the order the reader lists the names. A new
// format has to be added here too.
constexpr const char* kDialects =
    "expected one of `anthropic-messages`, `openai-responses`, `openai-chat`, `google-generate-content`";

TEST(WireFormat, Reads) {
  struct Case {
    const char* input;
    const char* outcome;  // the name read, or the error
  };
  // These two are named strings because the cases below keep bare pointers from c_str(), which
  // must stay valid until the loop ends.
  const std::string unknown_underscore = std::string("unknown variant `openai_chat`, ") + kDialects;
  const std::string unknown_caps = std::string("unknown variant `OPENAI-CHAT`, ") + kDialects;
  // A name may come as a plain string or as the key of a one-member object whose value is null.
  // Names match exactly, so an underscore or capitals are refused. An empty object and one with
  // two keys give the same message, while a value other than null is reported by its type.
  const Case cases[] = {
      {R"("openai-chat")", "openai-chat"},
      {R"("anthropic-messages")", "anthropic-messages"},
      {R"({"google-generate-content":null})", "google-generate-content"},
      {R"("openai_chat")", unknown_underscore.c_str()},
      {R"("OPENAI-CHAT")", unknown_caps.c_str()},
      {R"({"google-generate-content":1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"openai-chat":null,"openai-responses":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["openai-chat"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto w = wire_format_from_json(parse(c.input));
    EXPECT_EQ(w ? std::string(wire_format_name(*w)) : w.error().message, c.outcome) << c.input;
  }
}

TEST(WireFormat, Writes) {
  EXPECT_EQ(wire_format_to_json(WireFormat::google_generate_content), "google-generate-content");
  // Starting from "[" shows that the writer appends to the text already there and adds the quotes
  // itself, but no closing bracket.
  std::string out = "[";
  write_wire_format(WireFormat::anthropic_messages, out);
  EXPECT_EQ(out, R"(["anthropic-messages")");
  // The cast relies on the enumerators running from 0 in the order of the name table. A value
  // added to one and not the other, or in another place, breaks that pairing.
  for (std::size_t i = 0; i < kWireFormatNames.size(); ++i) {
    auto w = static_cast<WireFormat>(i);
    EXPECT_EQ(wire_format_from_json(wire_format_to_json(w)), w);
  }
}

TEST(ModelFamilyJson, ReadsAndWrites) {
  EXPECT_EQ(model_family_from_json("llama"), ModelFamily::llama);
  // Pins the number behind the enumerator, so inserting a family before llama fails here even
  // though the names still match.
  EXPECT_EQ(static_cast<int>(*model_family_from_json("llama")), 6);
  // The nested braces build the object {"doubao":null}, not an array, because the library turns a
  // list of pairs that start with a string into an object.
  EXPECT_EQ(model_family_from_json({{"doubao", nullptr}}), ModelFamily::doubao);
  // The expected list is built from the name table, so a new family needs no change here; it comes
  // out as "one of `x`, `y`".
  std::string all = "one of ";
  for (std::size_t i = 0; i < kModelFamilyNames.size(); ++i) {
    if (i != 0) all += ", ";
    all += "`" + std::string(kModelFamilyNames[i]) + "`";
  }
  for (const char* name : {"Llama", "mistral-large", ""}) {
    auto f = model_family_from_json(name);
    // Stops the test here if the name was accepted, since error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().message, "unknown variant `" + std::string(name) + "`, expected " + all);
  }
  // An absent family is written as JSON null rather than as an empty string.
  EXPECT_EQ(model_family_to_json(std::nullopt), nullptr);
  EXPECT_EQ(model_family_to_json(ModelFamily::claude), "claude");
}

// Returns the rewritten id or the error message, so that one column in the table can hold either
// outcome.
std::string read_id(std::string_view text) {
  auto id = wire_tool_id_from_json(parse(text));
  return id ? json::to_json_string(write_wire_tool_id(*id)) : id.error().message;
}

TEST(WireToolId, ReadsAndWrites) {
  struct Case {
    const char* input;
    std::string outcome;
  };
  // On output id is present even when null, while item_id and signature_field appear only when
  // set. As an array, the id element must be there even if null: four elements fail, five read,
  // and eight are too many. In an object id may be left out. With several required fields missing,
  // the first in field order is named, so an object holding only wire reports provider.
  const Case cases[] = {
      {R"({"provider":"openai","wire":"openai-responses","scope":"s","part_id":"0"})",
       R"({"id":null,"part_id":"0","provider":"openai","scope":"s","wire":"openai-responses"})"},
      {R"({"provider":"p","wire":"openai-chat","scope":"s","part_id":"1","id":"c","item_id":null,"x":[1]})",
       R"({"id":"c","part_id":"1","provider":"p","scope":"s","wire":"openai-chat"})"},
      {R"({"provider":"p","wire":"openai-chat","scope":"s","part_id":"1","id":"c","item_id":"i","signature_field":"f"})",
       R"({"id":"c","item_id":"i","part_id":"1","provider":"p","scope":"s","signature_field":"f","wire":"openai-chat"})"},
      {R"(["p","anthropic-messages","s","2",null])",
       R"({"id":null,"part_id":"2","provider":"p","scope":"s","wire":"anthropic-messages"})"},
      {R"(["p","anthropic-messages","s","2","c","i"])",
       R"({"id":"c","item_id":"i","part_id":"2","provider":"p","scope":"s","wire":"anthropic-messages"})"},
      {R"(["p","anthropic-messages","s","2"])", "invalid length 4, expected struct WireToolId with 7 elements"},
      {R"(["p","anthropic-messages","s","2",null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"provider":"p","wire":"openai-chat","part_id":"1"})", "missing field `scope`"},
      {R"({"wire":"openai-chat"})", "missing field `provider`"},
      {R"({"provider":"p","wire":"openai_chat","scope":"s","part_id":"1"})",
       std::string("unknown variant `openai_chat`, ") + kDialects},
      {R"({"provider":"p","wire":"openai-chat","scope":"s","part_id":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"provider":"p","wire":"openai-chat","scope":"s","part_id":"1","id":2})",
       "invalid type: integer `2`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct WireToolId"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_id(c.input), c.outcome) << c.input;
}

TEST(WireToolId, Lists) {
  // One list may mix both forms: the first id is positional, the second an object. get() makes a
  // separate array, so nothing refers to the temporary that parse returned.
  auto ids = wire_tool_ids_from_json(parse(R"([["p","openai-chat","s","0",null],
      {"provider":"q","wire":"openai-responses","scope":"t","part_id":"1","id":"x"}])")
                                         .get<nlohmann::json::array_t>());
  // Must come before the dereferences below, which are valid only if the list was read.
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[1].id, "x");
  EXPECT_EQ(json::to_json_string(wire_tool_ids_to_json(*ids)),
            R"([{"id":null,"part_id":"0","provider":"p","scope":"s","wire":"openai-chat"},)"
            R"({"id":"x","part_id":"1","provider":"q","scope":"t","wire":"openai-responses"}])");
  EXPECT_EQ(json::to_json_string(wire_tool_ids_to_json({})), "[]");

  // The first element is valid, yet no partial list comes back. The message is that of the bad
  // element, without its position.
  auto bad = wire_tool_ids_from_json(parse(R"([["p","openai-chat","s","0",null],
      {"provider":"q","wire":"openai-responses","part_id":"1"}])")
                                         .get<nlohmann::json::array_t>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `scope`");
}

}  // namespace
}  // namespace corvane::model
