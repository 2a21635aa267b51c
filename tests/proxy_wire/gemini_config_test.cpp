/*
 * Feeds Gemini request JSON to gemini_config_to_canonical and compares the provider_config it
 * gives, or its refusal, with tables of expected text. config_of folds both outcomes into one
 * string, and compact passes the expected JSON through the same writer, so spacing and key order
 * in the tables do not matter. The two schema converters and put_config_member are also called
 * directly. The table tests use EXPECT inside a loop and print the input, so a row that does not
 * match neither stops the later rows nor leaves its source unclear.
 */
#include "proxy/wire/gemini/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/gemini/schema.hpp"

namespace corvane::proxy::wire::gemini {
namespace CORVANE_UNITY_ID {

// The provider_config of `request` as compact text, or the refusal.
std::string config_of(const char* request) {
  auto config = gemini_config_to_canonical(nlohmann::json::parse(request));
  // No JSON text begins with this prefix, so a refusal can never be taken for an expected config.
  return config ? corvane::json::to_json_string(*config) : "refused: " + config.error();
}

// Parsing drops the layout and sorts the object keys, so a row may be written in whatever order
// reads best. A malformed expected text throws here and fails the test.
std::string compact(const char* text) { return corvane::json::to_json_string(nlohmann::json::parse(text)); }

// Both members are JSON text: the whole Gemini request, and the provider_config it must become.
struct ConfigCase {
  const char* request;
  const char* config;
};

// Declarations from all elements of tools are flattened into one list, each wrapped as an entry of
// type function. An element with an empty declaration list adds nothing: in the second row two
// elements hold one declaration between them, and one tool comes out. An empty tools array still
// gives an empty tools member rather than none.
TEST(GeminiConfig, ToolsAndToolChoice) {
  // Absent and null are told apart. A declaration without parameters gets an empty object schema,
  // while parameters sent as null stay null; a missing description stays missing, but a missing
  // name becomes null. The calling modes AUTO, ANY and NONE become auto, required and none. The
  // googleSearch member is ignored here only because its element also has functionDeclarations; an
  // element without them is refused, as the Refusals test shows.
  const std::vector<ConfigCase> cases = {
      {R"({"tools":[]})", R"({"tools":[]})"},
      {R"({"tools":[{"functionDeclarations":[]},{"functionDeclarations":[{"name":"f"}]}]})",
       R"({"tools":[{"function":{"name":"f","parameters":{"properties":{},"type":"object"}},)"
       R"("type":"function"}]})"},
      // A description is carried as sent, whatever it is; an absent one stays absent.
      {R"({"tools":[{"functionDeclarations":[{"name":"f","description":null},{"name":"g","description":""}]}]})",
       R"({"tools":[{"function":{"description":null,"name":"f","parameters":{"properties":{},"type":"object"}},)"
       R"("type":"function"},{"function":{"description":"","name":"g","parameters":{"properties":{},)"
       R"("type":"object"}},"type":"function"}]})"},
      // Declarations of several elements, in order; parameters null stays null; other members are not read.
      {R"({"tools":[{"functionDeclarations":[{"name":"a","description":"d","parameters":null,"response":{}}]},
                    {"functionDeclarations":[{"parameters":{"type":"object","required":["x"]}}],"googleSearch":{}}]})",
       R"({"tools":[{"function":{"description":"d","name":"a","parameters":null},"type":"function"},)"
       R"({"function":{"name":null,"parameters":{"required":["x"],"type":"object"}},)"
       R"("type":"function"}]})"},
      // Declarations as the Gemini API documents them: the parameters are a Gemini Schema; or JSON Schema as sent.
      {R"({"tools":[{"functionDeclarations":[
           {"name":"g","parameters":{"type":"OBJECT","properties":{"city":{"type":"STRING"}},"required":["city"]}},
           {"name":"h","parametersJsonSchema":{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]}}
         ]}]})",
       R"({"tools":[{"function":{"name":"g","parameters":{"properties":{"city":{"type":"string"}},)"
       R"("required":["city"],"type":"object"}},"type":"function"},)"
       R"({"function":{"name":"h","parameters":{"properties":{"n":{"type":"integer"}},)"
       R"("required":["n"],"type":"object"}},"type":"function"}]})"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})", R"({"tool_choice":"auto"})"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY"},"retrievalConfig":{}}})",
       R"({"tool_choice":"required"})"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})", R"({"tool_choice":"none"})"},
  };
  // The request is printed on a mismatch because the loop variable alone would not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(config_of(c.request), compact(c.config)) << c.request;
}

// The response format is settled by the MIME type and the schema together. A schema member decides
// it by being there, whatever its value: with text/plain and a null responseSchema the result is
// still json_schema, holding a null schema. Without a schema, application/json gives json_object
// and text/plain gives nothing. A candidateCount of 1 is accepted and leaves no trace in the
// config.
TEST(GeminiConfig, GenerationSettings) {
  // Settings are renamed rather than checked: maxOutputTokens becomes max_tokens, stopSequences
  // becomes stop, topK becomes top_k. So a topK of "40" stays a string and a null topP stays null,
  // but null stopSequences drop out altogether. The thinking level is matched without regard to
  // case and becomes reasoning_effort, with minimal turning into none. An unspecified level sets
  // no effort, and includeThoughts set to true adds nothing of its own.
  const std::vector<ConfigCase> cases = {
      {R"({"generationConfig":{}})", R"({})"},
      {R"({"generationConfig":{"candidateCount":1}})", R"({})"},
      {R"({"generationConfig":{"responseMimeType":"text/plain"}})", R"({})"},
      {R"({"generationConfig":{"responseMimeType":"application/json"}})",
       R"({"response_format":{"type":"json_object"}})"},
      {R"({"generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"STRING"}}})",
       R"({"response_format":{"json_schema":{"schema":{"type":"string"}},"type":"json_schema"}})"},
      {R"({"generationConfig":{"responseSchema":{"type":"STRING"}}})",
       R"({"response_format":{"json_schema":{"schema":{"type":"string"}},"type":"json_schema"}})"},
      // The response schema in Gemini's dialect becomes JSON Schema; the JSON Schema form is taken as it stands but
      // for its type names, which Gemini's own clients write in upper case there too.
      {R"({"generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"OBJECT",
           "properties":{"n":{"type":"INTEGER"}},"required":["n"],"propertyOrdering":["n"]}}})",
       R"({"response_format":{"json_schema":{"schema":{"properties":{"n":{"type":"integer"}},"required":["n"],)"
       R"("type":"object"}},"type":"json_schema"}})"},
      {R"({"generationConfig":{"responseJsonSchema":{"type":"object","propertyOrdering":["X"],
           "properties":{"X":{"type":"STRING"}}}}})",
       R"({"response_format":{"json_schema":{"schema":{"properties":{"X":{"type":"string"}},"propertyOrdering":["X"],)"
       R"("type":"object"}},"type":"json_schema"}})"},
      {R"({"generationConfig":{"responseJsonSchema":{"type":"OBJECT","nullable":true,"properties":{"TYPE":{"type":
           ["STRING","NULL"],"enum":["A"]}},"$defs":{"d":{"type":"ARRAY","items":{"type":"INTEGER"}}},
           "anyOf":[{"$ref":"#/$defs/d"},{"type":"BOOLEAN"}],"not":{"type":"NUMBER"}}}})",
       R"({"response_format":{"json_schema":{"schema":{"$defs":{"d":{"items":{"type":"integer"},"type":"array"}},)"
       R"("anyOf":[{"$ref":"#/$defs/d"},{"type":"boolean"}],"not":{"type":"number"},"nullable":true,)"
       R"("properties":{"TYPE":{"enum":["A"],"type":["string","null"]}},"type":"object"}},"type":"json_schema"}})"},
      {R"({"generationConfig":{"responseMimeType":"text/plain","responseSchema":null}})",
       R"({"response_format":{"json_schema":{"schema":null},"type":"json_schema"}})"},
      // Copies are taken as sent, of any type; the request reader judges them later.
      {R"({"generationConfig":{"maxOutputTokens":64,"stopSequences":"END","temperature":0.25,"topK":"40",
                               "topP":null}})",
       R"({"max_tokens":64,"stop":"END","temperature":0.25,"top_k":"40","top_p":null})"},
      {R"({"generationConfig":{"stopSequences":["a","b"],"temperature":1e0}})",
       R"({"stop":["a","b"],"temperature":1.0})"},
      // Null stop sequences are none.
      {R"({"generationConfig":{"stopSequences":null,"temperature":0.5}})", R"({"temperature":0.5})"},
      {R"({"generationConfig":{"thinkingConfig":{}}})", R"({})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"minimal","includeThoughts":true}}})",
       R"({"reasoning_effort":"none"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"low"}}})", R"({"reasoning_effort":"low"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"medium"}}})", R"({"reasoning_effort":"medium"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}})", R"({"reasoning_effort":"high"})"},
      // The official library's enum writes upper case; its unspecified member is no level at all.
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"HIGH"}}})", R"({"reasoning_effort":"high"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"Medium"}}})", R"({"reasoning_effort":"medium"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"LOW"}}})", R"({"reasoning_effort":"low"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"MINIMAL"}}})", R"({"reasoning_effort":"none"})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"THINKING_LEVEL_UNSPECIFIED"}}})", R"({})"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"thinking_level_unspecified",
                                                 "includeThoughts":true}}})",
       R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_of(c.request), compact(c.config)) << c.request;
}

// Members with no canonical counterpart, safetySettings and cachedContent, are gathered unchanged
// under x-gemini. Being present is what counts: a null cachedContent and an empty safetySettings
// list are both carried, while a request with neither gets no x-gemini member at all.
TEST(GeminiConfig, TopLevelMembers) {
  // The first row gives contents a number and systemInstruction null, and still yields an empty
  // config. The last row mixes four sources to show that they land side by side in one object.
  const std::vector<ConfigCase> cases = {
      // What the conversation conversion reads is not looked at here.
      {R"({"model":"m","stream":true,"fallback":[1],"contents":7,"systemInstruction":null})", R"({})"},
      {R"({"safetySettings":[{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"}],
           "cachedContent":"cachedContents/abc"})",
       R"({"x-gemini":{"cachedContent":"cachedContents/abc",)"
       R"("safetySettings":[{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"}]}})"},
      {R"({"cachedContent":null})", R"({"x-gemini":{"cachedContent":null}})"},
      {R"({"tools":[],"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},
           "generationConfig":{"maxOutputTokens":5},"safetySettings":[]})",
       R"({"max_tokens":5,"tool_choice":"auto","tools":[],"x-gemini":{"safetySettings":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_of(c.request), compact(c.config)) << c.request;
}

// A request gets one refusal, for the first problem met, so rows with several faults pin the order
// of the checks. Members are visited in sorted key order, not in the order sent. With
// generationConfig, toolConfig and tools all bad, generationConfig is named; without it toolConfig
// is, because the capital C sorts before the s of tools.
TEST(GeminiConfig, Refusals) {
  struct Case {
    const char* request;
    // A std::string rather than a const char*, so that the prefix literal can be joined to it with
    // + below.
    std::string refusal;
  };
  // Names are matched exactly, so Tools and generation_config count as unknown fields. Calling
  // modes and MIME types are case-sensitive too, unlike thinking levels, though a level is not
  // trimmed: "HIGH " is refused with its space kept in the message. Exclusive pairs clash by
  // presence, even when both are null. allowedFunctionNames is refused even when empty or null,
  // and before a missing mode is noticed. candidateCount must be the integer 1, so 1.0 and "1"
  // both fail.
  const std::vector<Case> cases = {
      {R"([])", "request must be an object"},
      {R"(null)", "request must be an object"},
      {R"({"labels":{},"safety":1})", "unsupported Gemini request field: labels"},
      {R"({"generation_config":{}})", "unsupported Gemini request field: generation_config"},
      {R"({"Tools":[]})", "unsupported Gemini request field: Tools"},
      {R"({"tools":{}})", "tools must be an array"},
      {R"({"tools":[{"googleSearch":{}}]})", "this endpoint supports custom function tools"},
      {R"({"tools":["f"]})", "this endpoint supports custom function tools"},
      {R"({"tools":[{"functionDeclarations":{"name":"f"}}]})", "functionDeclarations must be an array"},
      {R"({"toolConfig":{}})", "this endpoint supports function calling configuration only"},
      {R"({"toolConfig":"AUTO"})", "this endpoint supports function calling configuration only"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":[]}}})",
       "Unsupported value: 'allowedFunctionNames' cannot be expressed"},
      {R"({"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":null}}})",
       "Unsupported value: 'allowedFunctionNames' cannot be expressed"},
      {R"({"toolConfig":{"functionCallingConfig":{}}})", "functionCallingConfig.mode is required"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":1}}})", "functionCallingConfig.mode is required"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":"any"}}})", "unsupported function calling mode: any"},
      {R"({"toolConfig":{"functionCallingConfig":{"mode":"VALIDATED"}}})",
       "unsupported function calling mode: VALIDATED"},
      {R"({"tools":[{"functionDeclarations":[{"name":"f","parameters":{},"parametersJsonSchema":{}}]}]})",
       "parameters and parametersJsonSchema are mutually exclusive"},
      {R"({"tools":[{"functionDeclarations":[{"name":"f","parameters":null,"parametersJsonSchema":null}]}]})",
       "parameters and parametersJsonSchema are mutually exclusive"},
      {R"({"generationConfig":{"responseSchema":{"type":"STRING"},"responseJsonSchema":{"type":"string"}}})",
       "responseSchema and responseJsonSchema are mutually exclusive"},
      {R"({"generationConfig":[]})", "generationConfig must be an object"},
      {R"({"generationConfig":{"candidateCount":1.0}})", "Unsupported value: 'candidateCount' must be 1"},
      {R"({"generationConfig":{"candidateCount":2}})", "Unsupported value: 'candidateCount' must be 1"},
      {R"({"generationConfig":{"candidateCount":"1"}})", "Unsupported value: 'candidateCount' must be 1"},
      {R"({"generationConfig":{"responseMimeType":null}})", "responseMimeType must be a string"},
      {R"({"generationConfig":{"responseMimeType":"text/html"}})", "unsupported responseMimeType: text/html"},
      {R"({"generationConfig":{"responseMimeType":"APPLICATION/JSON"}})",
       "unsupported responseMimeType: APPLICATION/JSON"},
      {R"({"generationConfig":{"seed":1}})", "unsupported generationConfig field: seed"},
      {R"({"generationConfig":{"max_output_tokens":1}})", "unsupported generationConfig field: max_output_tokens"},
      {R"({"generationConfig":{"thinkingConfig":true}})", "thinkingConfig must be an object"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":1024}}})",
       "unsupported thinkingConfig field: thinkingBudget"},
      {R"({"generationConfig":{"thinkingConfig":{"includeThoughts":false,"thinkingBudget":0}}})",
       "Unsupported value: 'includeThoughts' must be true"},
      {R"({"generationConfig":{"thinkingConfig":{"includeThoughts":"true"}}})",
       "Unsupported value: 'includeThoughts' must be true"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":1}}})", "thinkingLevel must be a string"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"EXTREME"}}})", "unsupported thinkingLevel: EXTREME"},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":"HIGH "}}})", "unsupported thinkingLevel: HIGH "},
      {R"({"generationConfig":{"thinkingConfig":{"thinkingLevel":""}}})", "unsupported thinkingLevel: "},
      // Members in byte order: upper-case names come first, the first bad one is named.
      {R"({"generationConfig":{"topP":1,"seed":1,"candidateCount":2}})",
       "Unsupported value: 'candidateCount' must be 1"},
      {R"({"tools":{},"toolConfig":{},"generationConfig":{"seed":1}})", "unsupported generationConfig field: seed"},
      {R"({"tools":{},"toolConfig":{}})", "this endpoint supports function calling configuration only"},
      {R"({"zeta":1,"Alpha":1})", "unsupported Gemini request field: Alpha"},
  };
  // The table leaves out the prefix that config_of puts before a refusal, so it is added here.
  for (const auto& c : cases) EXPECT_EQ(config_of(c.request), "refused: " + c.refusal) << c.request;
}

// The Gemini dialect is rewritten, not just lower-cased. In the first row, a is a nullable STRING
// and becomes the type list ["string","null"]; b has nullable false and becomes plain number;
// propertyOrdering disappears. nullable never survives as a schema keyword: where there is no type
// to join it to, as beside anyOf or with TYPE_UNSPECIFIED, it is simply dropped.
TEST(GeminiSchema, BecomesJsonSchemaAlongItsSchemaKeywords) {
  struct Case {
    const char* gemini;
    const char* json_schema;
  };
  // Size limits sent as strings become numbers, so minItems "1" gives 1, but a text that is no
  // number, such as maxLength "x", stays as it was. The walk goes through properties, items, anyOf
  // and additionalProperties, and items may be an array of schemas. It does not enter not, whose
  // STRING keeps its case. Under properties the keys are names, so a property called nullable is
  // kept and its value is converted as a schema. Input that is not an object comes back unchanged.
  const std::vector<Case> cases = {
      {R"({"type":"OBJECT","properties":{"a":{"type":"STRING","nullable":true},"b":{"type":"NUMBER","nullable":false}},
           "required":["a"],"propertyOrdering":["b","a"]})",
       R"({"properties":{"a":{"type":["string","null"]},"b":{"type":"number"}},"required":["a"],"type":"object"})"},
      {R"({"type":"TYPE_UNSPECIFIED","nullable":true,"description":"any"})", R"({"description":"any"})"},
      {R"({"nullable":true,"anyOf":[{"type":"INTEGER"},{"type":"BOOLEAN","nullable":true}]})",
       R"({"anyOf":[{"type":"integer"},{"type":["boolean","null"]}]})"},
      {R"({"type":"ARRAY","items":{"type":"OBJECT","properties":{"x":{"type":"Integer"}}},"minItems":"1",
           "maxItems":"3"})",
       R"({"items":{"properties":{"x":{"type":"integer"}},"type":"object"},"maxItems":3,"minItems":1,"type":"array"})"},
      {R"({"type":"STRING","minLength":"2","maxLength":"x","format":"date-time","pattern":"^A"})",
       R"({"format":"date-time","maxLength":"x","minLength":2,"pattern":"^A","type":"string"})"},
      {R"({"type":"OBJECT","additionalProperties":{"type":"NUMBER"},"minProperties":"0","maxProperties":4})",
       R"({"additionalProperties":{"type":"number"},"maxProperties":4,"minProperties":0,"type":"object"})"},
      // Property names, enum and default values and unknown keywords are left alone.
      {R"({"type":"OBJECT","properties":{"TYPE":{"type":"STRING","enum":["OBJECT","A"],"default":"OBJECT"},
           "nullable":{"type":"BOOLEAN"}},"example":{"type":"STRING"}})",
       R"({"example":{"type":"STRING"},"properties":{"TYPE":{"default":"OBJECT","enum":["OBJECT","A"],)"
       R"("type":"string"},"nullable":{"type":"boolean"}},"type":"object"})"},
      // Only schema keywords are followed.
      {R"({"type":"OBJECT","not":{"type":"STRING"},"items":[{"type":"STRING"}]})",
       R"({"items":[{"type":"string"}],"not":{"type":"STRING"},"type":"object"})"},
      {R"(null)", R"(null)"},
      {R"("OBJECT")", R"("OBJECT")"},
  };
  for (const auto& c : cases) {
    // Called directly rather than through a request, so that a root which is null or a bare string
    // can be tried as well.
    EXPECT_EQ(corvane::json::to_json_string(gemini_schema_to_json_schema(nlohmann::json::parse(c.gemini))),
              compact(c.json_schema))
        << c.gemini;
  }
}

// A JSON schema's type names are read lower-cased wherever a schema holds a schema, in any draft; values that are
// data (an enum, a const, a default, a list of property names) stay as sent.
TEST(GeminiConfig, JsonSchemaTypesAreLowerCasedWhereverASchemaHoldsOne) {
  // Unlike gemini_schema_to_json_schema, this conversion does enter not, and it changes nothing
  // but type names. Whether a value is read as a schema depends on where it stands. Under
  // properties, the key type is a property's name, so {"type":{"type":"STRING"}} has only its
  // inner type lowered. Under dependencies, x holds a schema and is converted, while y holds a
  // list of names and is kept. Booleans or strings standing where a schema could be, such as items
  // false, pass through as they are.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"dependencies":{"x":{"type":"ARRAY"},"y":["x"]}})", R"({"dependencies":{"x":{"type":"array"},"y":["x"]}})"},
      {R"({"dependentSchemas":{"x":{"type":"ARRAY"}}})", R"({"dependentSchemas":{"x":{"type":"array"}}})"},
      {R"({"contentSchema":{"type":"OBJECT"}})", R"({"contentSchema":{"type":"object"}})"},
      {R"({"items":[{"type":"STRING"}],"additionalItems":{"type":"NUMBER"}})",
       R"({"additionalItems":{"type":"number"},"items":[{"type":"string"}]})"},
      {R"({"prefixItems":[{"type":"STRING"}],"items":{"type":"INTEGER"}})",
       R"({"items":{"type":"integer"},"prefixItems":[{"type":"string"}]})"},
      {R"({"if":{"type":"NULL"},"then":{"type":"BOOLEAN"},"else":{"not":{"type":["STRING","NULL"]}}})",
       R"({"else":{"not":{"type":["string","null"]}},"if":{"type":"null"},"then":{"type":"boolean"}})"},
      {R"({"$defs":{"a":{"type":"STRING"}},"definitions":{"b":{"oneOf":[{"type":"INTEGER"}]}}})",
       R"({"$defs":{"a":{"type":"string"}},"definitions":{"b":{"oneOf":[{"type":"integer"}]}}})"},
      {R"({"patternProperties":{"^a":{"type":"STRING"}},"propertyNames":{"type":"STRING"},)"
       R"("unevaluatedProperties":{"type":"NUMBER"},"unevaluatedItems":{"type":"NUMBER"},"contains":{"type":"NUMBER"}})",
       R"({"contains":{"type":"number"},"patternProperties":{"^a":{"type":"string"}},"propertyNames":{"type":"string"},)"
       R"("unevaluatedItems":{"type":"number"},"unevaluatedProperties":{"type":"number"}})"},
      // A deep one, through properties, allOf, anyOf and additionalProperties.
      {R"({"type":"OBJECT","properties":{"d":{"allOf":[{"anyOf":[{"additionalProperties":{"type":"ARRAY"}}]}]}}})",
       R"({"properties":{"d":{"allOf":[{"anyOf":[{"additionalProperties":{"type":"array"}}]}]}},"type":"object"})"},
      {R"({"type":"OBJECT","enum":[{"type":"OBJECT"}],"const":{"type":"ARRAY"},"default":{"type":"STRING"},)"
       R"("examples":[{"type":"NUMBER"}],"properties":{"type":{"type":"STRING"}},"required":["type"]})",
       R"({"const":{"type":"ARRAY"},"default":{"type":"STRING"},"enum":[{"type":"OBJECT"}],)"
       R"("examples":[{"type":"NUMBER"}],"properties":{"type":{"type":"string"}},"required":["type"],"type":"object"})"},
      {R"({"additionalProperties":true,"items":false,"not":"x"})", R"({"additionalProperties":true,"items":false,"not":"x"})"},
      {R"("OBJECT")", R"("OBJECT")"},
  };
  for (const auto& [schema, expected] : cases) {
    // The expected side goes through compact, so a row fails only for a difference in content, not
    // in key order or spacing.
    EXPECT_EQ(corvane::json::to_json_string(json_schema_with_lower_case_types(nlohmann::json::parse(schema))),
              compact(expected))
        << schema;
  }
}

// Setting a name that is already present overwrites its value instead of appending to it or
// keeping the earlier one.
TEST(GeminiConfig, PutConfigMemberReplaces) {
  nlohmann::json config = nlohmann::json::object();
  const nlohmann::json first = nlohmann::json::array({1});
  put_config_member(config, "stop", first);
  // The new value also differs in kind, a string in place of an array, so nothing of the old value
  // may remain.
  put_config_member(config, "stop", "x");
  EXPECT_EQ(corvane::json::to_json_string(config), R"({"stop":"x"})");
  // The source of the first value must be untouched by both the first call and the replacement.
  EXPECT_EQ(first, nlohmann::json::array({1}));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::gemini
