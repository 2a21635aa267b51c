/*
 * Checks responses_tools_to_canonical, which reads the tool declarations of a Responses request
 * and writes three members, or none, into a JSON object supplied by the caller. `tools` gets the
 * function tools in chat form, x-responses-tools the declarations as the client wrote them, and
 * x-responses-loaded-tools the same list plus what tool_search_output items brought. Requests that
 * must succeed go through convert(), which hands the filled object back for comparison. Requests
 * that must be refused call the function directly and compare the whole error text.
 */
#include "proxy/wire/responses/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// Starts from an empty object, so whatever comes back was written by the conversion. The check is
// not fatal: after a refusal the test goes on with the members as they are. gtest evaluates the
// streamed error() only when the check fails, so a successful result is not asked for its error.
json convert(const std::string& request) {
  json members = json::object();
  const auto result = responses_tools_to_canonical(json::parse(request), members);
  EXPECT_TRUE(result.has_value()) << result.error();
  return members;
}

struct Refusal {
  const char* request;
  const char* message;
};

TEST(ResponsesTools, Refusals) {
  // The table also fixes the order of the checks. A calculator tool without a name is refused for
  // the missing name, and with one for its type, though `parameters` is missing as well: name
  // first, then type, then parameters. The offending type is printed as JSON, hence the quotes
  // around "calculator", the bare 7, and null when there is no type.
  const std::vector<Refusal> cases = {
      {R"({"tools":null})", "tools must be an array"},
      {R"({"tools":{"type":"function","name":"f","parameters":{}}})", "tools must be an array"},
      {R"({"input":[{"type":"additional_tools","role":"user","tools":[{"type":"function","name":"f","parameters":{}}]}]})",
       "additional_tools requires developer role"},
      {R"({"input":[{"type":"additional_tools","tools":[]}]})", "additional_tools requires developer role"},
      {R"({"input":[{"type":"additional_tools","role":"developer"}]})", "additional_tools.tools must be an array"},
      {R"({"input":[{"type":"tool_search_output","tools":null}]})", "tool_search_output.tools must be an array"},
      {R"({"tools":[{"type":"namespace","tools":[]}]})", "namespace requires name"},
      {R"({"tools":[{"type":"namespace","name":"","tools":[]}]})", "namespace requires name"},
      {R"({"tools":[{"type":"namespace","name":"ns"}]})", "namespace.tools must be an array"},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":[5]}]})", "namespace tools must be objects"},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":["read"]}]})", "namespace tools must be objects"},
      // A null member can carry its namespace but has no name.
      {R"({"tools":[{"type":"namespace","name":"ns","tools":[null]}]})", "function tool requires name and parameters"},
      {R"({"tools":[{"type":"web_search","namespace":null}]})", "hosted tools cannot be namespaced"},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"web_search"}]}]})",
       "hosted tools cannot be namespaced"},
      {R"({"tools":[{"type":"tool_search","namespace":"x","execution":"client","parameters":{},"description":"d"}]})",
       "hosted tools cannot be namespaced"},
      {R"({"tools":[{"type":"tool_search","parameters":{},"description":"d"}]})",
       "tool_search requires execution, description and parameters"},
      {R"({"tools":[{"type":"tool_search","execution":"local","parameters":{},"description":"d"}]})",
       "tool_search requires execution, description and parameters"},
      {R"({"tools":[{"type":"tool_search","execution":"client","parameters":[],"description":"d"}]})",
       "tool_search requires execution, description and parameters"},
      {R"({"tools":[{"type":"tool_search","execution":"server","parameters":{}}]})",
       "tool_search requires execution, description and parameters"},
      {R"({"tools":[{"type":"function","parameters":{}}]})", "function tool requires name and parameters"},
      {R"({"tools":[{"type":"function","name":"","parameters":{}}]})", "function tool requires name and parameters"},
      {R"({"tools":[{"type":"function","name":"f"}]})", "function tool requires name and parameters"},
      {R"({"tools":[{"type":"function","name":"f","parameters":"{}"}]})", "function tool requires name and parameters"},
      {R"({"tools":[{"type":"calculator"}]})", "function tool requires name and parameters"},
      {R"({"tools":[{"type":"calculator","name":"calc"}]})", R"(unsupported hosted tool: "calculator")"},
      {R"({"tools":[{"name":"calc","parameters":{}}]})", "unsupported hosted tool: null"},
      {R"({"tools":[{"type":7,"name":"calc"}]})", "unsupported hosted tool: 7"},
      {R"({"tools":[{"type":"custom","name":"patch"}]})", "custom tool requires text or grammar format"},
      {R"({"tools":[{"type":"custom","name":"patch","format":{"type":"grammar","syntax":"ebnf","definition":"x"}}]})",
       "custom tool requires text or grammar format"},
      {R"({"tools":[{"type":"custom","name":"patch","format":{"type":"grammar","syntax":"lark"}}]})",
       "custom tool requires text or grammar format"},
      {R"({"tools":[{"type":"custom","name":"patch","format":{"type":"json"}}]})",
       "custom tool requires text or grammar format"},
      {R"({"tools":[{"type":"function","name":"read","parameters":{}},{"type":"custom","name":"read","format":{"type":"text"}}]})",
       "duplicate tool name: read"},
      // The same tool twice in one list is the client's own repeat.
      {R"({"tools":[{"type":"function","name":"read","parameters":{}},{"type":"function","name":"read","parameters":{}}]})",
       "duplicate tool name: read"},
      {R"({"input":[{"type":"additional_tools","role":"developer","tools":[{"type":"function","name":"read","parameters":{}},
           {"type":"function","name":"read","parameters":{}}]}]})",
       "duplicate tool name: read"},
      // A tool declared again with another description is another declaration.
      {R"({"tools":[{"type":"function","name":"read","description":"a","parameters":{}}],
           "input":[{"type":"additional_tools","role":"developer","tools":[{"type":"function","name":"read","description":"b","parameters":{}}]}]})",
       "duplicate tool name: read"},
      {R"({"input":[{"type":"additional_tools","role":"developer","tools":[{"type":"function","name":"read","parameters":{}}]},
           {"type":"additional_tools","role":"developer","tools":[{"type":"function","name":"read","parameters":{"type":"object"}}]}]})",
       "duplicate tool name: read"},
      // A namespaced tool is named with its namespace, as the client wrote both.
      {R"({"tools":[{"type":"namespace","name":"Files","tools":[{"type":"function","name":"read","description":"a","parameters":{}}]}],
           "input":[{"type":"additional_tools","role":"developer","tools":[{"type":"namespace","name":"Files","tools":[
             {"type":"function","name":"read","description":"b","parameters":{}}]}]}]})",
       "duplicate tool name: Files.read"},
      {R"({"tools":[{"type":"function","name":"read","namespace":"files","parameters":{}},
           {"type":"namespace","name":"files","tools":[{"type":"custom","name":"read","format":{"type":"text"}}]}]})",
       "duplicate tool name: files.read"},
      // A loaded tool that differs in one member joins, and then collides by name.
      {R"({"tools":[{"type":"function","name":"read","parameters":{}}],
           "input":[{"type":"tool_search_output","tools":[{"type":"function","name":"read","parameters":{},"strict":true}]}]})",
       "duplicate tool name: read"},
      // 1 and 1.0 are different declarations.
      {R"({"tools":[{"type":"function","name":"read","parameters":{"maxLength":1}}],
           "input":[{"type":"tool_search_output","tools":[{"type":"function","name":"read","parameters":{"maxLength":1.0}}]}]})",
       "duplicate tool name: read"},
      {R"({"tools":[{"type":"function","name":"read","parameters":{"maxLength":1}}],
           "input":[{"type":"additional_tools","role":"developer","tools":[{"type":"function","name":"read","parameters":{"maxLength":1.0}}]}]})",
       "duplicate tool name: read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    json members = json::object();
    const auto result = responses_tools_to_canonical(json::parse(c.request), members);
    // Fatal, because error() may not be read from a result that holds a value; the dump shows what
    // the accepted request produced.
    ASSERT_FALSE(result.has_value()) << members.dump();
    EXPECT_EQ(result.error(), c.message);
  }
}

// What counts is the `tools` key, not its contents: present but empty, it writes three empty
// lists, while an item with an empty list leaves the object untouched. Code reading the members
// must allow for a missing list as well as an empty one.
TEST(ResponsesTools, NoToolsWritesNothingAndAnEmptyListWritesAllThree) {
  EXPECT_EQ(convert(R"({"input":[{"role":"user","content":"hi"}]})"), json::object());
  EXPECT_EQ(convert(R"({"input":"hi"})"), json::object());
  EXPECT_EQ(convert(R"({"tools":[]})"),
            json::parse(R"({"tools":[],"x-responses-tools":[],"x-responses-loaded-tools":[]})"));
  EXPECT_EQ(convert(R"({"input":[{"type":"additional_tools","role":"developer","tools":[]}]})"), json::object());
}

// Of three declared tools one reaches `tools`: web_search and the client-run tool_search get no
// function form there, but stay in the kept lists.
TEST(ResponsesTools, FunctionToolsKeepTheirMembersButTheWireOnes) {
  const json members = convert(R"({"tools":[
      {"type":"function","name":"lookup","description":"Find","parameters":{"type":"object"},"strict":false,
       "defer_loading":true},
      {"type":"web_search"},
      {"type":"tool_search","execution":"client","parameters":{},"description":"Search tools"}]})");
  // `type` moves out to the wrapper and the other members go under `function`, a false `strict`
  // included, while defer_loading is left out. Comparing the whole array also proves that the
  // other two tools added no entry.
  EXPECT_EQ(members["tools"], json::parse(R"([{"type":"function","function":
      {"name":"lookup","description":"Find","parameters":{"type":"object"},"strict":false}}])"));
  EXPECT_EQ(members["x-responses-tools"].size(), 3u);
  EXPECT_EQ(members["x-responses-tools"][0]["defer_loading"], true);
  // Without a tool_search_output item nothing was loaded beyond the declarations, so the two lists
  // are equal.
  EXPECT_EQ(members["x-responses-loaded-tools"], members["x-responses-tools"]);
}

// The description is built from the namespace, a dot, the tool's name, a colon and a space, then
// the namespace's description, a newline and the tool's own: files, read, "File tools" and "Reads"
// give "files.read: File tools\nReads". Namespaces are flattened, so groups of two and one make
// three entries.
TEST(ResponsesTools, NamespacedToolsGetDerivedNamesAndDescriptions) {
  const json members = convert(R"({"tools":[
      {"type":"namespace","name":"files","description":"File tools","tools":[
        {"type":"function","name":"read","description":"Reads","parameters":{}},
        {"type":"custom","name":"write","format":{"type":"text"}}]},
      {"type":"namespace","name":"other","tools":[{"type":"function","name":"read","parameters":{}}]}]})");
  const json& tools = members["tools"];
  ASSERT_EQ(tools.size(), 3u);
  // The literal name fixes the derivation itself, not only its shape; a change to how names are
  // derived shows up here.
  EXPECT_EQ(tools[0], json::parse(R"({"type":"function","function":{
      "name":"rt_f6a0fd46fe6b5fa68cc1f7f419791e48d99b094744092c4291197f07fd46",
      "description":"files.read: File tools\nReads","parameters":{}}})"));
  // The custom tool has no description, so its own text begins with the newline that sets off the
  // format note. Together with the newline after "File tools" this gives the blank line.
  EXPECT_EQ(tools[1]["function"]["description"],
            "files.write: File tools\n\nPass the exact tool input in the input string. Format: {\"type\":\"text\"}");
  // The same name in two namespaces is two tools; a namespace without a description gives an empty one.
  EXPECT_EQ(tools[2]["function"]["description"], "other.read: \n");
  EXPECT_NE(tools[2]["function"]["name"], tools[0]["function"]["name"]);
  EXPECT_EQ(tools[2]["function"]["name"].get<std::string>().size(), 63u);
  // The client's namespaces stay as declared.
  EXPECT_EQ(members["x-responses-tools"][0]["type"], "namespace");
}

// A custom tool takes free text, so it becomes a function with one required string, `input`;
// additionalProperties false and strict true leave room for nothing else. Its format has no member
// of its own in that form and goes into the description as JSON.
TEST(ResponsesTools, CustomToolsTakeOneTextInput) {
  const json members = convert(R"({"tools":[
      {"type":"custom","name":"patch","format":{"type":"text"}},
      {"type":"custom","name":"sql","description":"Query","format":{"type":"grammar","syntax":"lark","definition":"start: x"},
       "defer_loading":true}]})");
  EXPECT_EQ(members["tools"][0], json::parse(R"({"type":"function","function":{"name":"patch",
      "description":"\nPass the exact tool input in the input string. Format: {\"type\":\"text\"}",
      "parameters":{"type":"object","properties":{"input":{"type":"string"}},"required":["input"],
                    "additionalProperties":false},
      "strict":true}})"));
  // The format is dumped with its keys sorted, as nlohmann::json keeps object members in key
  // order: definition, syntax, type, although the request wrote type first.
  EXPECT_EQ(members["tools"][1]["function"]["description"],
            "Query\nPass the exact tool input in the input string. Format: "
            R"({"definition":"start: x","syntax":"lark","type":"grammar"})");
  EXPECT_FALSE(members["tools"][1]["function"].contains("defer_loading"));
}

// Tool a is declared and then found by a search, b comes in an item, and c is found twice.
// Identical repeats are dropped, which leaves each of them once.
TEST(ResponsesTools, ToolsLoadedByItemsJoinTheKeptLists) {
  const std::string declared = R"({"type":"function","name":"a","parameters":{}})";
  const std::string extra = R"({"type":"function","name":"b","parameters":{}})";
  const std::string found = R"({"type":"function","name":"c","parameters":{},"defer_loading":true})";
  const json members = convert(R"({"tools":[)" + declared + R"(],"input":[
      {"type":"tool_search_output","tools":[)" + declared + "," + found + R"(]},
      {"type":"additional_tools","role":"developer","tools":[)" + extra + R"(]},
      {"type":"tool_search_output","tools":[)" + found + R"(]}]})");
  // Tools from a search output do not join this list: c is missing, while b from additional_tools
  // counts as declared.
  EXPECT_EQ(members["x-responses-tools"], json::parse("[" + declared + "," + extra + "]"));
  // Declared tools come first and found ones after them, so b precedes c although c appears
  // earlier in the input.
  EXPECT_EQ(members["x-responses-loaded-tools"], json::parse("[" + declared + "," + extra + "," + found + "]"));
  ASSERT_EQ(members["tools"].size(), 3u);
  EXPECT_EQ(members["tools"][2]["function"], json::parse(R"({"name":"c","parameters":{}})"));

  // Loaded tools alone are enough to write the members.
  const json loaded_only = convert(R"({"input":[{"type":"tool_search_output","tools":[)" + found + "]}]}");
  // Written though it is empty: once there is a tool to write, the three members come together.
  EXPECT_EQ(loaded_only["x-responses-tools"], json::array());
  EXPECT_EQ(loaded_only["x-responses-loaded-tools"].size(), 1u);
  EXPECT_EQ(loaded_only["tools"].size(), 1u);
}

// A session moved from a model that takes its tools in an additional_tools item to one that takes them in `tools`
// declares each of them in both places.
TEST(ResponsesTools, ToolsDeclaredAgainUnchangedCountOnce) {
  const std::string function = R"({"type":"function","name":"read","description":"r","parameters":{"type":"object"}})";
  const std::string group = R"({"type":"namespace","name":"collaboration","description":"","tools":[
      {"type":"function","name":"list_agents","description":"l","parameters":{"type":"object","properties":{}}}]})";
  const std::string other = R"({"type":"custom","name":"patch","format":{"type":"text"}})";
  // The role has to be there, since an item without the developer role is refused.
  const auto item = [](const std::string& tools) {
    return R"({"type":"additional_tools","role":"developer","tools":[)" + tools + "]}";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string kept;
  };
  // A repeat leaves the first declaration in its place. In the last case the item names the group
  // before the function, yet the list keeps the order of `tools`; in the third, patch comes after
  // read because read was already there.
  const std::vector<Case> cases = {
      {"a function in tools and in an item",
       R"({"tools":[)" + function + R"(],"input":[)" + item(function) + "]}", "[" + function + "]"},
      {"a namespace in tools and in an item",
       R"({"tools":[)" + group + R"(],"input":[)" + item(group) + "]}", "[" + group + "]"},
      {"the same tool in two items, beside another",
       R"({"input":[)" + item(function) + "," + item(other + "," + function) + "]}",
       "[" + function + "," + other + "]"},
      {"everything in tools, again in an item",
       R"({"tools":[)" + function + "," + group + R"(],"input":[{"role":"user","content":"hi"},)" +
           item(group + "," + function) + "]}",
       "[" + function + "," + group + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json members = convert(c.request);
    const json kept = json::parse(c.kept);
    EXPECT_EQ(members["x-responses-tools"], kept);
    // No case has a tool_search_output item, so the loaded list holds nothing more.
    EXPECT_EQ(members["x-responses-loaded-tools"], kept);
    std::vector<std::string> names;
    for (const json& tool : members["tools"]) names.push_back(tool["function"]["name"]);
    std::vector<std::string> unique = names;
    // std::unique drops only neighbours that are equal, so the copy has to be sorted first. Two
    // entries called read would leave one here against two in `names`.
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(unique.size(), names.size()) << members["tools"].dump();
  }
  // The namespaced tool keeps its derived name and description.
  const json both = convert(R"({"tools":[)" + group + R"(],"input":[)" + item(group) + "]}");
  ASSERT_EQ(both["tools"].size(), 1u);
  // The namespace description is empty, so the newline follows the colon and space directly, and
  // then comes the tool's own text, l.
  EXPECT_EQ(both["tools"][0]["function"]["description"], "collaboration.list_agents: \nl");
  EXPECT_EQ(both["tools"][0]["function"]["name"].get<std::string>().substr(0, 3), "rt_");
}

}  // namespace
}  // namespace corvane::proxy::wire::responses
