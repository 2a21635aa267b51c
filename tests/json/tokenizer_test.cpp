/*
 * Exercises a pull tokenizer, where the caller peeks at the kind of the next value, reads it or
 * opens it, and steps through containers until Step::end. finish() then confirms that the text is
 * used up. A failure is kept with its line and column, and later calls keep failing. skip_value()
 * passes over a whole value with the same syntax checks but no nesting limit, while
 * skip_value_nested() keeps to the limit.
 */
#include "json/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::json {
namespace CORVANE_UNITY_ID {

// An error comes back as text, so a failed comparison in the caller shows the reason beside the
// expected string.
std::string decode(std::string_view text) {
  Tokenizer tok(text);
  std::string out;
  EXPECT_EQ(tok.peek(), ValueStart::string);
  if (!tok.read_string(out)) return "<error: " + tok.error().to_string() + ">";
  return out;
}

TEST(Tokenizer, DecodesStrings) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The pair d83d de00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. The
  // NUL case needs a counted std::string, as a literal would end at the NUL and compare as empty.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00 smile")", "\xF0\x9F\x98\x80 smile"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      // Long enough for the vector scan, escapes past the first block.
      {R"("0123456789abcdefghijklmnopqrstuvwxyz\n0123456789abcdef\"")", "0123456789abcdefghijklmnopqrstuvwxyz\n0123456789abcdef\""},
      // Strings whose first byte needing care is not their end: a character, then an escape, or the reverse, and
      // long runs on either side for the wide scan.
      {"\"\xC3\xA9\\n\"", "\xC3\xA9\n"},
      {"\"\\t" + std::string("\xC3\xA9") + std::string(40, 'a') + "\"", "\t\xC3\xA9" + std::string(40, 'a')},
      {"\"" + std::string(100, 'a') + "\\u00e9" + std::string(70, 'b') + "\"",
       std::string(100, 'a') + "\xC3\xA9" + std::string(70, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.want) << c.text;
}

TEST(Tokenizer, RejectsBadStrings) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t column;
  };
  const Case cases[] = {
      {R"("\ud800")", "lone leading surrogate in hex escape", 2},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 2},
      {R"("x\udc00")", "lone trailing surrogate in hex escape", 3},
      {R"("\x")", "invalid escape", 3},
      {R"("\u12G4")", "invalid escape", 6},
      {R"("\u12)", "EOF while parsing a string", 6},
      {"\"abc", "EOF while parsing a string", 5},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string", 2},              // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string", 2},          // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string", 2},      // above U+10FFFF
      {"\"\xE2\x82\"", "invalid UTF-8 in string", 2},              // truncated
      {"\"0123456789abcdef\xFF\"", "invalid UTF-8 in string", 18}, // found by the vector scan
      {"\"\\nabc", "EOF while parsing a string", 7},                  // ends after an escape
      {"\"\xC3\xA9" "abc", "EOF while parsing a string", 7},              // ends after a character
      {"\"\\n" + std::string(70, 'a') + "\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 74},
  };
  for (const auto& c : cases) {
    Tokenizer tok(c.text);
    std::string out;
    ASSERT_EQ(tok.peek(), ValueStart::string);
    EXPECT_FALSE(tok.read_string(out)) << c.text;
    EXPECT_EQ(tok.error(), (JsonError{c.message, 1, c.column})) << c.text;
  }
}

TEST(Tokenizer, Numbers) {
  struct Case {
    const char* text;
    Number::Kind kind;
    double value;
  };
  using K = Number::Kind;
  // Integers keep an integer kind as long as 64 bits hold them: 18446744073709551615 is unsigned,
  // one more turns floating, and likewise just below -9223372036854775808. A fraction or exponent
  // makes the kind floating even for a whole value such as 100.0. 1e-400 is too small for a double
  // and reads as 0, without an error.
  const Case cases[] = {
      {"0", K::unsigned_integer, 0},
      {"18446744073709551615", K::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", K::floating, 18446744073709551616.0},
      {"-5", K::signed_integer, -5},
      {"-9223372036854775808", K::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", K::floating, -9223372036854775809.0},
      {"1.5", K::floating, 1.5},
      {"100.0", K::floating, 100},
      {"1e3", K::floating, 1000},
      {"-2.5E-3", K::floating, -0.0025},
      {"1e-400", K::floating, 0},
      {"4.9e-324", K::floating, 4.9e-324},
      {"1.7976931348623157e308", K::floating, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    Tokenizer tok(c.text);
    Number n;
    ASSERT_EQ(tok.peek(), ValueStart::number) << c.text;
    ASSERT_TRUE(tok.read_number(n)) << c.text << ": " << tok.error().to_string();
    EXPECT_TRUE(tok.finish()) << c.text;
    EXPECT_EQ(n.kind, c.kind) << c.text;
    // The cast rounds: 18446744073709551615 and 18446744073709551616 are the same double, so the
    // kind checked above is what tells these two cases apart.
    switch (n.kind) {
      case K::unsigned_integer: EXPECT_EQ(static_cast<double>(n.u), c.value) << c.text; break;
      case K::signed_integer: EXPECT_EQ(static_cast<double>(n.i), c.value) << c.text; break;
      case K::floating: EXPECT_EQ(n.d, c.value) << c.text; break;
    }
  }

  // The last two are well formed but exceed the largest finite double, about 1.797e308; unlike
  // tiny numbers they are refused.
  const char* bad[] = {"-", "01", "1.", "1.e5", ".5", "1e", "1e+", "-a", "1e400", "1.8e308"};
  for (const char* text : bad) {
    Tokenizer tok(text);
    Number n;
    // Any of the three steps may be the one that refuses; the test asks only that the text does
    // not get through all of them.
    const bool ok = tok.peek() == ValueStart::number && tok.read_number(n) && tok.finish();
    EXPECT_FALSE(ok) << text;
  }
}

// Walks any document through the pull interface and renders it back, to check structure and order.
std::string walk(Tokenizer& tok) {
  // In the rendering "#" stands for any number, strings stand in single quotes, each element or
  // member ends with ";", and "!" marks a failure.
  std::string out;
  std::string scratch;
  switch (tok.peek()) {
    case ValueStart::error: return "!";
    case ValueStart::null: return tok.read_null() ? "null" : "!";
    case ValueStart::boolean: {
      bool b;
      return tok.read_bool(b) ? (b ? "true" : "false") : "!";
    }
    case ValueStart::number: {
      Number n;
      return tok.read_number(n) ? "#" : "!";
    }
    case ValueStart::string: {
      std::string s;
      return tok.read_string(s) ? "'" + s + "'" : "!";
    }
    case ValueStart::array: {
      if (!tok.begin_array()) return "!";
      out = "[";
      // The step must be taken before each element, and the element consumed before the next step;
      // walk() does the latter by calling itself.
      for (Step s; (s = tok.next_element()) != Step::end;) {
        if (s == Step::error) return out + "!";
        out += walk(tok) + ";";
      }
      return out + "]";
    }
    case ValueStart::object: {
      if (!tok.begin_object()) return "!";
      out = "{";
      std::string_view name;
      for (Step s; (s = tok.next_member(name, scratch)) != Step::end;) {
        if (s == Step::error) return out + "!";
        out += std::string(name) + "=";
        // A failure inside the value adds "!" without leaving the loop. The next step then returns
        // an error, because a failed tokenizer stays failed, and ends it.
        out += walk(tok) + ";";
      }
      return out + "}";
    }
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return "!";
}

TEST(Tokenizer, PullsInDocumentOrder) {
  // The name "z" occurs twice and both members are delivered in their places, without merging. The
  // escaped name arrives decoded as "ab".
  Tokenizer tok(R"( {"z":[1, {"y":null}], "a\u0062":true, "z":"again", "e":[], "o":{}} )");
  EXPECT_EQ(walk(tok), "{z=[#;{y=null;};];ab=true;z='again';e=[];o={};}");
  EXPECT_TRUE(tok.finish());
  EXPECT_EQ(tok.depth(), 0u);
}

TEST(Tokenizer, NestingLimit) {
  // By default 127 arrays may be open at once.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  Tokenizer a(ok);
  EXPECT_EQ(walk(a).find('!'), std::string::npos);
  EXPECT_TRUE(a.finish());

  const std::string deep = std::string(128, '[') + std::string(128, ']');
  Tokenizer b(deep);
  walk(b);
  ASSERT_TRUE(b.failed());
  EXPECT_EQ(b.error(), (JsonError{"recursion limit exceeded", 1, 128}));

  // The second argument sets the allowance: with 1, the inner array already fails.
  Tokenizer c("[[1]]", 1);
  walk(c);
  EXPECT_TRUE(c.failed());
}

TEST(Tokenizer, SkipValueChecksWithoutRecursion) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A million levels would exhaust the stack if each took a function call, so the skip has to
  // track open containers some other way.
  std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  std::string deep_objects;
  // Objects and arrays alternate here, so the skip must remember which kind each of the 200,000
  // levels is to match its closing mark.
  for (int i = 0; i < 100'000; ++i) deep_objects += R"({"k":[)";
  for (int i = 0; i < 100'000; ++i) deep_objects += "]}";
  const Case cases[] = {
      {deep, true},
      {deep_objects, true},
      {std::string(1'000'000, '['), false},
      {R"({"a":[1,2.5e3,-0,"x\u00e9",true,false,null,{}],"b":{"c":[]}})", true},
      // A number passed over is one a read would take: in range.
      {"1e400", false},
      {"[1.5,-2e-400,1e308]", true},
      {R"({"u":{"x":-1e999}})", false},
      {"12345678901234567890123456789", true},
      {R"([1,])", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:1})", false},
      {R"([1 2])", false},
      {R"(["\ud800"])", false},
      {"[\"\xFF\"]", false},
      {R"([01])", false},
      {R"({"a":[}])", false},
      {"[tru]", false},
  };
  for (const auto& c : cases) {
    Tokenizer tok(c.text);
    const bool ok = tok.skip_value() && tok.finish();
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 40) << " " << (ok ? "" : tok.error().to_string());
    // Holds after a failure too: containers entered during a skip must not stay counted as open.
    EXPECT_EQ(tok.depth(), 0u);
  }
  // Skipping leaves the tokenizer on the next member.
  Tokenizer tok(R"({"skip":[[{"x":1}]],"keep":7})");
  std::string scratch;
  std::string_view name;
  ASSERT_EQ(tok.peek(), ValueStart::object);
  ASSERT_TRUE(tok.begin_object());
  ASSERT_EQ(tok.next_member(name, scratch), Step::item);
  EXPECT_EQ(name, "skip");
  ASSERT_TRUE(tok.skip_value());
  ASSERT_EQ(tok.next_member(name, scratch), Step::item);
  EXPECT_EQ(name, "keep");
}

// The nested skip counts what is open already, empty arrays and objects included, and fails as opening would.
TEST(Tokenizer, NestedSkipStaysWithinTheNestingAllowance) {
  struct Case {
    std::string text;
    std::size_t open_first;  // arrays opened before the skip
    bool ok;
  };
  const auto nested = [](int levels, std::string_view inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // The allowance is 4 throughout. Four arrays fit when nothing is open, but not after one was
  // opened, since 1 + 4 = 5. An empty innermost container takes a level like any other: 3 + 1 = 4
  // fits. A number needs none, so "7" passes with four arrays open.
  const Case cases[] = {
      {nested(4, "1"), 0, true},          {nested(4, "1"), 1, false},   {nested(3, "[]"), 0, true},
      {nested(3, "[]"), 1, false},        {nested(3, "{}"), 1, false},  {R"({"a":{"b":{"c":{}}}})", 0, true},
      {R"({"a":{"b":{"c":{}}}})", 1, false}, {R"({"a":1,"b":[2],"c":3})", 2, true}, {"7", 4, true},
  };
  for (const auto& c : cases) {
    // The extra brackets are real text that the loop below opens, so the skip starts at the wanted
    // depth.
    std::string text = std::string(c.open_first, '[') + c.text + std::string(c.open_first, ']');
    Tokenizer tok(text, 4);
    for (std::size_t i = 0; i < c.open_first; ++i) {
      ASSERT_TRUE(tok.begin_array() && tok.next_element() == Step::item);
    }
    const bool ok = tok.skip_value_nested();
    EXPECT_EQ(ok, c.ok) << text;
    if (!ok) {
      EXPECT_EQ(tok.error().message, kNestingLimitMessage) << text;
    }
    // The plain skip knows no allowance.
    Tokenizer plain(text, 4);
    for (std::size_t i = 0; i < c.open_first; ++i) ASSERT_TRUE(plain.begin_array() && plain.next_element() == Step::item);
    // The same text passes, which shows that the failures above come from nesting and not from
    // syntax.
    EXPECT_TRUE(plain.skip_value()) << text;
  }
}

// The deepest nesting counts what skip_value() passed over as well as what a reader opened, so a reader that
// skipped part of a document can still tell whether all of it stayed within a nesting limit.
TEST(Tokenizer, DeepestNestingCountsSkippedContainers) {
  struct Case {
    std::string text;
    std::size_t opened;  // containers the reader opens itself before skipping the member "s"
    std::size_t deepest;
  };
  // In the third case the object is level 1, the array in "s" level 2, and the branch [[[1]]]
  // reaches level 5, deeper than the branch with {}. In the last, 1 object and 300 arrays make
  // 301.
  const Case cases[] = {
      {R"({"s":1})", 1, 1},
      {R"({"s":[]})", 1, 2},
      {R"({"s":[[{}],[[[1]]]]})", 1, 5},
      {R"({"s":{"a":{"b":[]}}})", 1, 4},
      {R"([{"s":[[]]}])", 2, 4},
      {"{\"s\":" + std::string(300, '[') + std::string(300, ']') + "}", 1, 301},
  };
  for (const auto& c : cases) {
    Tokenizer tok(c.text);
    std::string scratch;
    std::string_view name;
    if (c.opened == 2) {
      ASSERT_TRUE(tok.begin_array());
      ASSERT_EQ(tok.next_element(), Step::item);
    }
    ASSERT_TRUE(tok.begin_object());
    ASSERT_EQ(tok.next_member(name, scratch), Step::item);
    ASSERT_TRUE(tok.skip_value()) << c.text.substr(0, 40);
    EXPECT_EQ(tok.deepest(), c.deepest) << c.text.substr(0, 40);
    // Closing what is open does not lower it.
    EXPECT_EQ(tok.next_member(name, scratch), Step::end);
    EXPECT_EQ(tok.deepest(), c.deepest) << c.text.substr(0, 40);
  }
  // With nothing opened by the caller, the skipped value alone sets the depth; a bare number
  // leaves it at 0.
  Tokenizer whole("[[1],[[2]]]");
  ASSERT_TRUE(whole.skip_value());
  EXPECT_EQ(whole.deepest(), 3u);
  Tokenizer scalar("42");
  ASSERT_TRUE(scalar.skip_value());
  EXPECT_EQ(scalar.deepest(), 0u);
}

TEST(Tokenizer, ReadingTheWrongKindFails) {
  Tokenizer tok("  42");
  std::string s;
  EXPECT_FALSE(tok.read_string(s));
  // The column is that of the value, 3, and not of the white space before it.
  EXPECT_EQ(tok.error(), (JsonError{"expected value", 1, 3}));
  Tokenizer empty("");
  EXPECT_FALSE(empty.begin_array());
  EXPECT_EQ(empty.error().message, "EOF while parsing a value");
}

// A reader that follows peek() relies on its classification; the outcome must be the one without the peek.
TEST(Tokenizer, ReadersAfterPeekAnswerAsWithout) {
  struct Case {
    std::string_view text;
    bool (*read)(Tokenizer&);
  };
  // The plus turns the lambda, which captures nothing, into the function pointer that Case holds.
  const auto as_string = +[](Tokenizer& t) {
    std::string s;
    return t.read_string(s);
  };
  const auto as_bool = +[](Tokenizer& t) {
    bool b = false;
    return t.read_bool(b);
  };
  const auto as_number = +[](Tokenizer& t) {
    Number n;
    return t.read_number(n);
  };
  const auto as_null = +[](Tokenizer& t) { return t.read_null(); };
  const auto as_array = +[](Tokenizer& t) { return t.begin_array(); };
  const auto as_object = +[](Tokenizer& t) { return t.begin_object(); };
  // Mixes readers that fit the value, readers of the wrong kind, and values that are cut short or
  // malformed, so both success and failure are compared.
  const Case cases[] = {
      {"  42", as_string},    {" \"x\"", as_number}, {"\n[1]", as_object}, {"{}", as_array},
      {" true", as_null},     {"null", as_bool},     {" \"ok\"", as_string}, {"-1.5", as_number},
      {"\t[]", as_array},     {"{ }", as_object},     {"nul", as_null},      {"tru", as_bool},
      {"\"bad\\q\"", as_string}, {"01", as_number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Tokenizer plain(c.text);
    const bool plain_ok = c.read(plain);
    Tokenizer peeked(c.text);
    (void)peeked.peek();
    EXPECT_EQ(c.read(peeked), plain_ok);
    EXPECT_EQ(peeked.failed(), plain.failed());
    // The offset has to match as well, or a reader after peek() could leave the next call at
    // another place.
    EXPECT_EQ(peeked.offset(), plain.offset());
    if (plain.failed()) {
      EXPECT_EQ(peeked.error(), plain.error());
    }
  }
  // Reading twice at one place: the second read starts after the first value, not at the peeked one.
  Tokenizer tok("[\"a\", 7]");
  ASSERT_EQ(tok.peek(), ValueStart::array);
  ASSERT_TRUE(tok.begin_array());
  ASSERT_EQ(tok.next_element(), Step::item);
  std::string s;
  ASSERT_TRUE(tok.read_string(s));
  ASSERT_EQ(tok.next_element(), Step::item);
  // The string kind belonged to the element already read. If it were reused here, the 7 at column
  // 7 would be taken for a string.
  EXPECT_FALSE(tok.read_string(s));
  EXPECT_EQ(tok.error(), (JsonError{"expected value", 1, 7}));
}

TEST(Tokenizer, TracksMemberPath) {
  Tokenizer tok(R"({"messages":[{"role":"user"},{"content":[1,2,x]}]})");
  // Tracking is switched on before the first read, so the path covers the document from its root.
  tok.track_path(true);
  walk(tok);
  ASSERT_TRUE(tok.failed());
  // Indices count from 0: the bad x is the third element of "content" in the second message.
  EXPECT_EQ(tok.path(), "messages[1].content[2]");
  EXPECT_EQ(tok.error().column, 46u);

  Tokenizer root("5");
  root.track_path(true);
  EXPECT_EQ(root.path(), ".");
}

TEST(Tokenizer, ReaderErrorsAtCurrentPositionAndFirstErrorSticks) {
  Tokenizer tok("{\n  \"model\": 5\n}");
  std::string scratch;
  std::string_view name;
  ASSERT_EQ(tok.peek(), ValueStart::object);
  ASSERT_TRUE(tok.begin_object());
  ASSERT_EQ(tok.next_member(name, scratch), Step::item);
  // A caller can report its own error. It is placed where the tokenizer stands, just after the
  // colon at column 11, before the space that precedes the 5.
  tok.fail("invalid type: integer `5`, expected a string");
  // The first error is kept, so this call must leave message and position as they are.
  tok.fail("second");
  EXPECT_EQ(tok.error(), (JsonError{"invalid type: integer `5`, expected a string", 2, 11}));
  EXPECT_EQ(tok.error().to_string(), "invalid type: integer `5`, expected a string at line 2 column 11");
  EXPECT_EQ(tok.peek(), ValueStart::error);
  EXPECT_EQ(tok.next_member(name, scratch), Step::error);
}

}  // namespace
}  // namespace corvane::json
