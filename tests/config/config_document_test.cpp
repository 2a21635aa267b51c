/*
 * These tests pin how a ConfigFile record maps to TOML text and back, through
 * config_file_from_toml and config_file_to_toml. Table rows feed four parameterised checks: texts
 * that read into an expected record, texts refused with a byte span, and records whose written
 * form is compared byte for byte and then read back. Both functions return either a value or an
 * error, so each test checks has_value before it looks inside. Single tests at the end cover odd
 * strings, datetimes and records that cannot be written at all. The tests share no mutable state,
 * so their order does not matter.
 */
#include "config/document.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// The three section headers appear even when there is nothing to put under them. A missing key
// leaves no line at all, while the proxy defaults are spelled out, so a user opening a fresh file
// sees what can be edited.
constexpr std::string_view kDefaultText =
    "[keys]\n"
    "\n"
    "[proxy]\n"
    "host = \"127.0.0.1\"\n"
    "port = 3000\n"
    "\n"
    "[routes]\n";

// The layout is compared as a whole string, so a changed blank line or a reordered section fails
// here. Reading the text back must then give the default record again, which also ties the literal
// host and port above to the defaults of ConfigFile.
TEST(ConfigDocument, DefaultRecordWritesTheFixedLayoutAndReadsBack) {
  auto text = config_file_to_toml(ConfigFile{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultText);
  auto back = config_file_from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, ConfigFile{});
}

// One text that must be accepted. The row states just its difference from the default record, so a
// changed default does not need an edit in each row.
struct ReadCase {
  const char* name;
  std::string text;
  std::function<void(ConfigFile&)> expect;  // applied to the default record
};

class ConfigReadOk : public ::testing::TestWithParam<ReadCase> {};

// Starts from a default record, lets the row alter it and compares whole records, so a field that
// the text should not have touched is checked too. On failure the reader's own message is printed.
TEST_P(ConfigReadOk, ReadsTheExpectedRecord) {
  const auto& c = GetParam();
  auto got = config_file_from_toml(c.text);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ConfigFile want;
  c.expect(want);
  EXPECT_EQ(*got, want);
}

// Builds a route from its model and its remaining members. The extra map never needs a "model"
// entry, because the reader puts that member in the model field.
Route route(std::string model, std::map<std::string, json> extra = {}) { return Route{std::move(model), std::move(extra)}; }

// The rows fix how lenient the reader is. Unknown members are skipped, and sections may be tables,
// inline tables, dotted keys or arrays taken by position. In an array the surplus is ignored
// whatever its type: keys with five strings and a 7 still reads. Missing proxy elements fall back
// to defaults, so proxy = ["h"] keeps port 3000. A datetime or time given for the whole of keys or
// proxy reads as an empty section rather than an error. An empty key string differs from an absent
// key.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReadOk,
    ::testing::Values(
        ReadCase{"empty", "", [](ConfigFile&) {}},
        ReadCase{"comments_only", "# nothing here\n\n   # still nothing\n", [](ConfigFile&) {}},
        ReadCase{"host_only", "[proxy]\nhost = \"10.0.0.1\"\n", [](ConfigFile& c) { c.proxy.host = "10.0.0.1"; }},
        ReadCase{"port_only", "[proxy]\nport = 8080\n", [](ConfigFile& c) { c.proxy.port = 8080; }},
        ReadCase{"port_zero", "[proxy]\nport = 0\n", [](ConfigFile& c) { c.proxy.port = 0; }},
        ReadCase{"port_max", "[proxy]\nport = 65535\n", [](ConfigFile& c) { c.proxy.port = 65535; }},
        ReadCase{"proxy_array", "proxy = [\"10.1.1.1\", 8080]\n",
                 [](ConfigFile& c) { c.proxy = {"10.1.1.1", 8080}; }},
        ReadCase{"proxy_empty_array", "proxy = []\n", [](ConfigFile&) {}},
        ReadCase{"proxy_array_host_only", "proxy = [\"h\"]\n", [](ConfigFile& c) { c.proxy.host = "h"; }},
        ReadCase{"proxy_array_extra_elements_ignored", "proxy = [\"h\", 1, {x = 1}]\n",
                 [](ConfigFile& c) { c.proxy = {"h", 1}; }},
        ReadCase{"proxy_inline_table", "proxy = { port = 9 }\n", [](ConfigFile& c) { c.proxy.port = 9; }},
        ReadCase{"proxy_dotted", "proxy.host = \"::1\"\n", [](ConfigFile& c) { c.proxy.host = "::1"; }},
        ReadCase{"keys_array_of_five_plus", "keys = [\"a\", \"b\", \"c\", \"d\", \"e\", 7]\n",
                 [](ConfigFile& c) { c.keys = {"a", "b", "c", "d", "e"}; }},
        ReadCase{"keys_as_datetime", "keys = 1979-05-27T07:32:00Z\n", [](ConfigFile&) {}},
        ReadCase{"proxy_as_time", "proxy = 07:32:00\n", [](ConfigFile&) {}},
        ReadCase{"empty_key_stays_present", "[keys]\nopenai = \"\"\n", [](ConfigFile& c) { c.keys.openai = ""; }},
        ReadCase{"strings_taken_exactly",
                 "[keys]\nanthropic = '  sk-a\\b  '\ngemini = \"\"\"\nline1\nline2\"\"\"\nxai = '''x'''\n",
                 [](ConfigFile& c) {
                   // Single quotes make a TOML literal string, so the backslash is an ordinary
                   // character and the outer spaces stay. Trimming here would change a key the
                   // user typed.
                   c.keys.anthropic = "  sk-a\\b  ";
                   // TOML drops a line feed that directly follows the opening triple quotes, so
                   // the value begins with line1, but the inner line feed is kept.
                   c.keys.gemini = "line1\nline2";
                   c.keys.xai = "x";
                 }},
        ReadCase{"unknown_members_skipped",
                 "top = 1\n[server]\nport = \"x\"\n[server.deep]\na = [1, { b = 2 }]\n[[jobs]]\nx = 1\n"
                 "[keys]\nfoo = 1\nopenai = \"k\"\n[proxy]\nbar = { x = 1 }\n",
                 [](ConfigFile& c) { c.keys.openai = "k"; }},
        ReadCase{"route_section", "[routes.fast]\nmodel = \"openai/gpt\"\ntemperature = 0.2\n",
                 [](ConfigFile& c) { c.routes["fast"] = route("openai/gpt", {{"temperature", 0.2}}); }},
        ReadCase{"route_forms",
                 "[routes]\na = { model = \"m1\" }\nb.model = \"m2\"\nb.n = 3\n\"\" = { model = \"m3\" }\n",
                 [](ConfigFile& c) {
                   // An inline table, dotted keys and an empty quoted name all produce ordinary
                   // routes. The empty alias is a legal map key and must not be treated as
                   // missing.
                   c.routes["a"] = route("m1");
                   c.routes["b"] = route("m2", {{"n", 3}});
                   c.routes[""] = route("m3");
                 }},
        ReadCase{"route_extra_values",
                 "[routes.r]\nmodel = \"m\"\nflag = true\nlist = [1, \"two\", [3.5]]\nbad = nan\nbig = -inf\n"
                 "when = 1979-05-27T07:32:00Z\nday = 1979-05-27\n[routes.r.params]\nk = 1\n[[routes.r.tools]]\nn = "
                 "\"a\"\n[[routes.r.tools]]\nn = \"b\"\n",
                 [](ConfigFile& c) {
                   // Extra members are held as JSON, which has no nan, infinity or datetime. The
                   // first two become null, and a datetime becomes an object with one marker key
                   // holding its source text. Integers and floats stay distinct kinds, and
                   // repeated [[routes.r.tools]] headers collect into one array in file order. In
                   // the nested braces, a list made of name and value pairs becomes a JSON object,
                   // which is why the plain lists are spelled json::array.
                   c.routes["r"] = route(
                       "m", {{"flag", true},
                             {"list", json::array({1, "two", json::array({3.5})})},
                             {"bad", nullptr},
                             {"big", nullptr},
                             {"when", {{"$__toml_private_datetime", "1979-05-27T07:32:00Z"}}},
                             {"day", {{"$__toml_private_datetime", "1979-05-27"}}},
                             {"params", {{"k", 1}}},
                             {"tools", json::array({{{"n", "a"}}, {{"n", "b"}}})}});
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// One text that must be refused, together with the place where the error has to point.
struct ErrorCase {
  const char* name;
  std::string text;
  // Pick a marker that does not occur earlier in the text, or the expected offset is wrong. In
  // duplicate_table the second header is written as "[ proxy ]" with spaces so that the search
  // does not stop at the first one.
  std::string marker;  // the span starts at the first occurrence of this text
};

class ConfigReadRefused : public ::testing::TestWithParam<ErrorCase> {};

// The span is measured in bytes, not characters. In syntax_after_multibyte the stray x is at
// offset 21: 7 bytes for the first line, 9 for "openai = ", 4 for the quoted two-byte letter and 1
// for the space. Counting characters would give 20. The end must lie beyond the start, so an empty
// span fails too.
TEST_P(ConfigReadRefused, RefusesWithSpanAtTheFault) {
  const auto& c = GetParam();
  auto got = config_file_from_toml(c.text);
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().span.has_value());
  const auto at = c.text.find(c.marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.error().span->start, at) << got.error().message;
  EXPECT_GT(got.error().span->end, got.error().span->start);
}

// Type errors point at the offending value, and an array-of-tables mistake points at its
// double-bracket header. For a route with no model nothing exists to point at, so the span falls
// on whatever opened the route: the section header, the inline brace or the first dotted key. The
// port rows sit just outside the accepted range, since 65535 reads and 65536 does not. Nothing is
// converted: "3000" and 3000.0 are both refused as ports.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReadRefused,
    ::testing::Values(
        ErrorCase{"port_too_big", "[proxy]\nport = 65536\n", "65536"},
        ErrorCase{"port_negative", "[proxy]\nport = -1\n", "-1"},
        ErrorCase{"port_string", "[proxy]\nport = \"3000\"\n", "\"3000\""},
        ErrorCase{"port_float", "[proxy]\nport = 3000.0\n", "3000.0"},
        ErrorCase{"port_in_array_too_big", "proxy = [\"h\", 70000]\n", "70000"},
        ErrorCase{"host_datetime", "[proxy]\nhost = 1979-05-27\n", "1979"},
        ErrorCase{"host_number", "[proxy]\nhost = 1\n", "1\n"},
        ErrorCase{"key_number", "[keys]\nopenai = 12\n", "12"},
        ErrorCase{"keys_array_too_short", "keys = [\"a\", \"b\"]\n", "["},
        ErrorCase{"keys_string", "keys = \"x\"\n", "\"x\""},
        ErrorCase{"keys_array_of_tables", "[[keys]]\nopenai = \"x\"\n", "[[keys]]"},
        ErrorCase{"proxy_array_of_tables", "[[proxy]]\nhost = \"x\"\n", "[[proxy]]"},
        ErrorCase{"proxy_bool", "proxy = true\n", "true"},
        ErrorCase{"routes_array", "routes = []\n", "[]"},
        ErrorCase{"routes_array_of_tables", "[[routes]]\nmodel = \"m\"\n", "[[routes]]"},
        ErrorCase{"routes_datetime", "routes = 1979-05-27\n", "1979"},
        ErrorCase{"route_without_model_section", "[keys]\n\n[routes.fast]\ntemperature = 0.2\n", "[routes.fast]"},
        ErrorCase{"route_without_model_inline", "[routes]\nfast = { temperature = 0.2 }\n", "{"},
        ErrorCase{"route_without_model_dotted", "[routes]\nfast.temperature = 0.2\n", "fast"},
        ErrorCase{"route_datetime", "[routes]\nfast = 1979-05-27\n", "1979"},
        ErrorCase{"route_array", "[routes]\nfast = [\"m\"]\n", "[\"m\"]"},
        ErrorCase{"route_model_not_text", "[routes.fast]\nmodel = 5\n", "5"},
        ErrorCase{"duplicate_key", "[proxy]\nport = 1\nport = 2\n", "2"},
        ErrorCase{"duplicate_table", "[proxy]\n[keys]\n[ proxy ]\n", "[ proxy ]"},
        ErrorCase{"syntax_after_multibyte", "[keys]\nopenai = \"é\" x\n", "x\n"},
        ErrorCase{"non_ascii_bare_key", "[keys]\ncl\u00e9 = \"x\"\n", "\u00e9"},
        ErrorCase{"non_ascii_table_name", "[tabl\u00e9]\n", "\u00e9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed-layout writing: the form each text takes, how keys are quoted, where sections go.
struct WriteCase {
  const char* name;
  // Written first and later compared with what is read back, so it must be a record that the
  // reader can reproduce exactly.
  ConfigFile config;
  std::string expected;  // the whole document
};

// Isolates the quoting of one string value, since the rest of the record stays at its defaults.
ConfigFile with_openai(std::string key) {
  ConfigFile c;
  c.keys.openai = std::move(key);
  return c;
}

// The lines passed in must end with their own line feed. The one in the format string then forms
// the blank line before [proxy]; without it the header would follow the last key directly.
std::string keys_doc(std::string_view keys_lines) {
  return fmt::format("[keys]\n{}\n[proxy]\nhost = \"127.0.0.1\"\nport = 3000\n\n[routes]\n", keys_lines);
}

// Leaves keys and proxy at their defaults, so the expected text can begin with kNoRoutesHead.
ConfigFile with_routes(std::map<std::string, Route> routes) {
  ConfigFile c;
  c.routes = std::move(routes);
  return c;
}

// Stops after the port line because a record with routes gets no bare [routes] header. Each route
// section appended to it brings its own leading blank line.
constexpr std::string_view kNoRoutesHead = "[keys]\n\n[proxy]\nhost = \"127.0.0.1\"\nport = 3000\n";

// The string rows show which quotes are chosen. Plain text, or text with just a single quote, uses
// "..."; a backslash or double quote moves it to '...'. Text with both quotes or a line feed needs
// triple quotes, with ''' taken when a backslash or """ makes the double form awkward. If '''
// occurs in such a text as well, a one-line string with escapes remains. Control characters are
// escaped, but a tab is written as it is.
std::vector<WriteCase> write_cases() {
  // Route rows depend on map order, which is by bytes, so the empty alias comes first and "ü"
  // last. TOML keys cannot be multi-line, so both"' is escaped on one line. Within a route, model
  // leads, then plain values by name, then sub-tables; a plain value placed after a sub-table
  // header would belong to that sub-table. Arrays of two or more elements get one line per
  // element, yet [1, 2] nested in another array stays inline. An array made up of objects becomes
  // repeated double-bracket sections.
  std::vector<WriteCase> cases = {
      {"empty_key", with_openai(""), keys_doc("openai = \"\"\n")},
      {"backslash_literal", with_openai("C:\\keys\\a"), keys_doc("openai = 'C:\\keys\\a'\n")},
      {"single_quote_basic", with_openai("it's"), keys_doc("openai = \"it's\"\n")},
      {"double_quote_literal", with_openai("say \"hi\""), keys_doc("openai = 'say \"hi\"'\n")},
      {"both_quotes_multiline_basic", with_openai("it's \"x\""), keys_doc("openai = \"\"\"it's \"x\"\"\"\"\n")},
      {"line_break_multiline_basic", with_openai("a\"b\nc"), keys_doc("openai = \"\"\"\na\"b\nc\"\"\"\n")},
      {"backslash_and_quote_multiline_literal", with_openai("a\\'b\""), keys_doc("openai = '''a\\'b\"'''\n")},
      {"triple_double_quotes_multiline_literal", with_openai("'\"\"\""), keys_doc("openai = ''''\"\"\"'''\n")},
      {"everything_escaped", with_openai("\\'''\""), keys_doc("openai = \"\\\\'''\\\"\"\n")},
      {"control_escaped", with_openai("a\x01" "b\x7f\tc"), keys_doc("openai = \"a\\u0001b\\u007F\tc\"\n")},
      {"crlf_escaped_multiline", with_openai("a\r\nb\\"), keys_doc("openai = \"\"\"\na\\r\nb\\\\\"\"\"\n")},
      {"non_ascii_plain", with_openai("ключ"), keys_doc("openai = \"ключ\"\n")},
      {"all_keys_in_order", ConfigFile{Keys{"1", "2", "3", "4", "5"}, {}, {}},
       keys_doc("openai = \"1\"\nanthropic = \"2\"\ngemini = \"3\"\nxai = \"4\"\nopenrouter = \"5\"\n")},
      {"host_and_port", ConfigFile{{}, ProxyConfig{"0.0.0.0", 0}, {}},
       "[keys]\n\n[proxy]\nhost = \"0.0.0.0\"\nport = 0\n\n[routes]\n"},
      {"routes_in_name_order_with_quoted_aliases",
       with_routes({{"b", route("mb")},
                    {"a", route("ma")},
                    {"x.y", route("m")},
                    {"with space", route("m")},
                    {"", route("m")},
                    {"q\"uote", route("m")},
                    {"both\"'", route("m")},
                    {"ü", route("m")}}),
       std::string(kNoRoutesHead) +
           "\n[routes.\"\"]\nmodel = \"m\"\n"
           "\n[routes.a]\nmodel = \"ma\"\n"
           "\n[routes.b]\nmodel = \"mb\"\n"
           "\n[routes.\"both\\\"'\"]\nmodel = \"m\"\n"
           "\n[routes.'q\"uote']\nmodel = \"m\"\n"
           "\n[routes.\"with space\"]\nmodel = \"m\"\n"
           "\n[routes.\"x.y\"]\nmodel = \"m\"\n"
           "\n[routes.\"ü\"]\nmodel = \"m\"\n"},
      {"route_extra_layout",
       with_routes({{"fast",
                     route("openai/gpt",
                           {{"temperature", 0.2},
                            {"stop", json::array({"a", "b"})},
                            {"one", json::array({1})},
                            {"none", json::array()},
                            {"nested", json::array({json::array({1, 2}), json::object({{"k", "v"}, {"e", json::object()}})})},
                            {"whole", 1.0},
                            {"neg_zero", -0.0},
                            {"huge", 1e300},
                            {"tiny", 1e-7},
                            {"count", -42},
                            {"on", false},
                            {"my key", "x"},
                            {"params", {{"inner", {{"deep", true}}}, {"a", 1}}},
                            {"empty_obj", json::object()},
                            {"tools", json::array({{{"n", "a"}}, {{"n", "b"}, {"sub", {{"z", 1}}}}})},
                            {"when", {{"$__toml_private_datetime", "1979-05-27T07:32:00Z"}}}})}}),
       std::string(kNoRoutesHead) +
           "\n[routes.fast]\n"
           "model = \"openai/gpt\"\n"
           "count = -42\n"
           "huge = 1e+300\n"
           "\"my key\" = \"x\"\n"
           "neg_zero = -0.0\n"
           "nested = [\n"
           "    [1, 2],\n"
           "    { e = {}, k = \"v\" },\n"
           "]\n"
           "none = []\n"
           "on = false\n"
           "one = [1]\n"
           "stop = [\n"
           "    \"a\",\n"
           "    \"b\",\n"
           "]\n"
           "temperature = 0.2\n"
           "tiny = 1e-07\n"
           "whole = 1.0\n"
           "\n[routes.fast.empty_obj]\n"
           "\n[routes.fast.params]\n"
           "a = 1\n"
           "\n[routes.fast.params.inner]\n"
           "deep = true\n"
           "\n[[routes.fast.tools]]\n"
           "n = \"a\"\n"
           "\n[[routes.fast.tools]]\n"
           "n = \"b\"\n"
           "\n[routes.fast.tools.sub]\n"
           "z = 1\n"
           "\n[routes.fast.when]\n"
           "\"$__toml_private_datetime\" = \"1979-05-27T07:32:00Z\"\n"},
  };
  return cases;
}

class ConfigWrite : public ::testing::TestWithParam<WriteCase> {};

// Checks both directions: the exact text guards the layout, and reading it back guards the
// meaning. A row whose expected text is wrong but readable therefore still fails at the first
// comparison.
TEST_P(ConfigWrite, WritesTheFixedFormAndReadsBackTheSameRecord) {
  const auto& c = GetParam();
  auto text = config_file_to_toml(c.config);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, c.expected);
  auto back = config_file_from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
  EXPECT_EQ(*back, c.config);
  // Numbers keep their kind through the round trip.
  for (const auto& [alias, r] : c.config.routes) {
    // JSON equality treats 1 and 1.0 as equal, so the record comparison above would not notice
    // "whole = 1.0" coming back as an integer. The types are compared separately for this reason,
    // for direct members of a route and not for values nested deeper.
    for (const auto& [name, value] : r.extra) {
      EXPECT_EQ(back->routes.at(alias).extra.at(name).type(), value.type()) << alias << "." << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigWrite, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts each text in every position where the writer must quote it, because values and key names
// follow different quoting rules.
TEST(ConfigDocument, TextsOfEveryShapeSurviveARoundTrip) {
  // Most entries sit on a boundary of TOML quoting. A text ending in quotes runs into the closing
  // delimiter, one starting with a line feed would lose it after opening triple quotes, and a
  // backslash before a line feed would join two lines if left unescaped. The explicit length 5
  // keeps the NUL and the x behind it, which a plain C string would cut off.
  const std::vector<std::string> texts = {
      "", " ", "\"", "'", "\\", "\"\"", "''", "\"\"\"", "'''", "x\"", "x\"\"", "x'", "x''", "\"x", "'x", "a\nb",
      "\n", "\na", "a\n", "a\n\"\"", "a\n''", "\"\"\"'''", "a\\\nb", "a\r\n", std::string("nul\0x", 5), "\x7f",
      "tab\tx", "\"\"\"\n'''", "''\"''", "\"'\"'\"", "\u00e9\u2028\U0001F600", "\x1b[31m"};
  for (const auto& t : texts) {
    ConfigFile c;
    c.keys.openai = t;
    c.proxy.host = t;
    // The text serves here as alias, model, member name, member value, array element and nested
    // key. New entries must not be "model", "arr" or "obj", which would clash with the names used
    // in this map.
    c.routes[t] = route(t, {{t, t}, {"arr", json::array({t, t})}, {"obj", {{t, t}}}});
    auto text = config_file_to_toml(c);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    auto back = config_file_from_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
  }
}

// The first read turns the datetime into a one-key object, and the writer treats that like any
// other object. The text therefore changes form once, from a bare value to a sub-section, while
// the record stays the same.
TEST(ConfigDocument, ADatetimeMemberRoundTripsThroughItsOwnSection) {
  auto first = config_file_from_toml("[routes.r]\nmodel = \"m\"\nat = 1979-05-27T00:32:00.999999-07:00\n");
  ASSERT_TRUE(first.has_value());
  auto text = config_file_to_toml(*first);
  ASSERT_TRUE(text.has_value());
  // The marker key is quoted because a dollar sign is not allowed in a bare TOML key. The fraction
  // and the offset must appear exactly as they were in the source.
  EXPECT_NE(text->find("[routes.r.at]\n\"$__toml_private_datetime\" = \"1979-05-27T00:32:00.999999-07:00\"\n"),
            std::string::npos)
      << *text;
  auto second = config_file_from_toml(*text);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

// TOML has no null, and dropping the member quietly would lose data, so the write gives an error
// and no partial text.
TEST(ConfigDocument, NullInsideRouteExtraFailsTheWholeWrite) {
  // Null is placed directly, in an array, two objects deep and in an object inside an array. The
  // last one would be written as double-bracket sections, so the check has to hold on that path as
  // well.
  for (const json& bad : {json(nullptr), json::array({1, nullptr}), json{{"a", {{"b", nullptr}}}},
                          json::array({json{{"x", nullptr}}})}) {
    ConfigFile c = with_routes({{"r", route("m", {{"v", bad}})}});
    auto text = config_file_to_toml(c);
    ASSERT_FALSE(text.has_value()) << bad.dump();
    EXPECT_EQ(text.error().message, "unsupported unit type");
  }
  // The usual way to get there: a nan read from a file.
  auto read = config_file_from_toml("[routes.r]\nmodel = \"m\"\nt = nan\n");
  ASSERT_TRUE(read.has_value());
  // A file that reads without error can thus still give a record that cannot be written, and
  // callers have to handle that failure.
  EXPECT_FALSE(config_file_to_toml(*read).has_value());
}

TEST(ConfigDocument, TextThatIsNotUtf8IsRefusedInsteadOfWrittenUnreadable) {
  ConfigFile c;
  // The bytes FF and FE never occur in UTF-8, and a TOML document must be UTF-8, so writing them
  // would give a file that cannot be loaded again.
  c.keys.xai = std::string("sk-\xff\xfe");
  auto text = config_file_to_toml(c);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message.find("sk-"), std::string::npos);  // the key itself is never in the message
}

// The model field already produces a "model" line, so this extra would put the same key into the
// section twice, which the reader refuses as a duplicate. The reader does not create such a
// record; code that fills the extra map by hand can.
TEST(ConfigDocument, ARouteExtraNamedModelIsRefusedRatherThanWrittenTwice) {
  ConfigFile c = with_routes({{"r", route("m", {{"model", "other"}})}});
  EXPECT_FALSE(config_file_to_toml(c).has_value());
}

}  // namespace
}  // namespace corvane::cli
