/*
 * Four conversion steps, for sampling, reasoning, text and tool choice, are driven by tables that
 * pair a request fragment with the members the step should write or the refusal it should give.
 * The steps share one signature, so a single runner serves the four tables: it parses the
 * fragment, hands the step an empty member map and compares the outcome. Because that map is new
 * for each row, rows do not affect one another and can be added or moved freely.
 */
#include "proxy/wire/responses/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {
namespace {

using nlohmann::json;

using StepFn = std::expected<void, std::string> (*)(const json&, json&);

// Accepted rows stop after three values because refusal has a default. It is compared only when
// written is null, so a refused row has to spell out the exact error text.
struct Case {
  StepFn step;
  const char* request;
  const char* written;  // the member map after the step; null when the step refuses
  const char* refusal = "";
};

// The ASSERT checks return from this function at the first row whose outcome is of the wrong kind,
// so the rows after it are not run. A mismatch in an EXPECT lets the loop go on. The request text
// in the trace tells which row failed.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    json members = json::object();
    const auto result = c.step(json::parse(c.request), members);
    // For a refusal only the error text is compared. Members a step may have written before it
    // refused are not checked, and are printed only if it succeeds unexpectedly.
    if (c.written == nullptr) {
      ASSERT_FALSE(result.has_value()) << members.dump();
      EXPECT_EQ(result.error(), c.refusal);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // JSON equality compares numbers by value, so 2 and 2.0 pass here. The text comparison below
      // is what separates them, since they are dumped as "2" and "2.0".
      EXPECT_EQ(members, json::parse(c.written));
      // Numbers keep their kind: 2 stays an integer, 0.5 a double.
      EXPECT_EQ(members.dump(), json::parse(c.written).dump());
    }
  }
}

// The token limit is renamed to max_tokens and has to be a positive integer: 100.0 and 1e3 are
// refused although they are whole, because they parse as doubles. The largest unsigned 64-bit
// value must survive unchanged, which a detour through a signed or floating type would spoil.
// Temperature is accepted at both 0 and 2 and refused at 2.01, and top_p is accepted at 1. A null
// setting is refused, not taken as absent.
TEST(ResponsesConfig, Sampling) {
  const auto s = &responses_sampling_to_canonical;
  run({
      {s, R"({})", "{}"},
      {s, R"({"max_output_tokens":1})", R"({"max_tokens":1})"},
      {s, R"({"max_output_tokens":18446744073709551615})", R"({"max_tokens":18446744073709551615})"},
      {s, R"({"max_output_tokens":0})", nullptr, "invalid max_output_tokens"},
      {s, R"({"max_output_tokens":100.0})", nullptr, "invalid max_output_tokens"},
      {s, R"({"max_output_tokens":1e3})", nullptr, "invalid max_output_tokens"},
      {s, R"({"max_output_tokens":-5})", nullptr, "invalid max_output_tokens"},
      {s, R"({"max_output_tokens":null})", nullptr, "invalid max_output_tokens"},
      {s, R"({"max_output_tokens":"5"})", nullptr, "invalid max_output_tokens"},
      {s, R"({"temperature":0,"top_p":1})", R"({"temperature":0,"top_p":1})"},
      {s, R"({"temperature":2,"top_p":0.25})", R"({"temperature":2,"top_p":0.25})"},
      {s, R"({"temperature":0.7})", R"({"temperature":0.7})"},
      {s, R"({"temperature":2.01})", nullptr, "invalid temperature"},
      {s, R"({"temperature":-0.1})", nullptr, "invalid temperature"},
      {s, R"({"temperature":null})", nullptr, "invalid temperature"},
      {s, R"({"temperature":"1"})", nullptr, "invalid temperature"},
      {s, R"({"top_p":1.5})", nullptr, "invalid top_p"},
      {s, R"({"top_p":-1})", nullptr, "invalid top_p"},
      {s, R"({"top_p":null})", nullptr, "invalid top_p"},
      // Checked in order: the first bad setting is the one reported.
      {s, R"({"max_output_tokens":0,"temperature":5})", nullptr, "invalid max_output_tokens"},
      {s, R"({"temperature":5,"top_p":5})", nullptr, "invalid temperature"},
  });
}

// A null reasoning object counts as absent, but a null effort or summary inside it is refused.
// Whole numbers from 0 up are accepted as effort yet write nothing, while -1, 0.5 and 3.0 are
// refused. A valid context is accepted and leaves no member. The rows with two faults fix the
// order of the checks: field names first, then context, summary and effort. Parsed objects keep
// their names sorted, so alpha is reported although zeta was sent first.
TEST(ResponsesConfig, Reasoning) {
  const auto r = &responses_reasoning_to_canonical;
  run({
      {r, R"({})", "{}"},
      {r, R"({"reasoning":null})", "{}"},
      {r, R"({"reasoning":{}})", "{}"},
      {r, R"({"reasoning":"high"})", nullptr, "reasoning must be an object"},
      {r, R"({"reasoning":{"effort":"xhigh"}})", R"({"reasoning_effort":"xhigh"})"},
      {r, R"({"reasoning":{"effort":"max"}})", R"({"reasoning_effort":"max"})"},
      {r, R"({"reasoning":{"effort":"minimal","summary":"none","context":"all_turns"}})",
       R"({"reasoning_effort":"minimal","reasoning_summary":"none"})"},
      {r, R"({"reasoning":{"effort":3}})", "{}"},
      {r, R"({"reasoning":{"effort":0}})", "{}"},
      {r, R"({"reasoning":{"effort":"Medium"}})", nullptr, "invalid reasoning.effort"},
      {r, R"({"reasoning":{"effort":-1}})", nullptr, "invalid reasoning.effort"},
      {r, R"({"reasoning":{"effort":0.5}})", nullptr, "invalid reasoning.effort"},
      {r, R"({"reasoning":{"effort":3.0}})", nullptr, "invalid reasoning.effort"},
      {r, R"({"reasoning":{"effort":null}})", nullptr, "invalid reasoning.effort"},
      {r, R"({"reasoning":{"summary":null}})", nullptr, "invalid reasoning.summary"},
      {r, R"({"reasoning":{"summary":"brief"}})", nullptr, "invalid reasoning.summary"},
      {r, R"({"reasoning":{"context":"all","summary":null}})", nullptr, "invalid reasoning.context"},
      {r, R"({"reasoning":{"summary":null,"effort":"bad"}})", nullptr, "invalid reasoning.summary"},
      {r, R"({"reasoning":{"x":1}})", nullptr, "unsupported reasoning field: x"},
      // Names are visited in order, before any value is checked.
      {r, R"({"reasoning":{"zeta":1,"alpha":1,"effort":"bad"}})", nullptr, "unsupported reasoning field: alpha"},
  });
}

// The flat json_schema format is regrouped: name, schema and strict move into a nested json_schema
// object, and strict appears only if it was sent. An empty name is accepted where a missing one is
// refused, and a schema of true does not pass for an object. Plain text format and medium
// verbosity write nothing. An unknown field is reported ahead of a bad verbosity in the same
// object.
TEST(ResponsesConfig, Text) {
  const auto t = &responses_text_to_canonical;
  run({
      {t, R"({})", "{}"},
      {t, R"({"text":null})", "{}"},
      {t, R"({"text":"json"})", nullptr, "text must be an object"},
      {t, R"({"text":{"verbosity":"medium"}})", "{}"},
      {t, R"({"text":{"verbosity":"max"}})", nullptr, "invalid text.verbosity"},
      {t, R"({"text":{"verbosity":null}})", nullptr, "invalid text.verbosity"},
      {t, R"({"text":{"verbosity":"max","x":1}})", nullptr, "unsupported text field"},
      {t, R"({"text":{"format":{"type":"text"}}})", "{}"},
      {t, R"({"text":{"format":{"type":"json_object"}}})", R"({"response_format":{"type":"json_object"}})"},
      {t, R"({"text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}})",
       R"({"response_format":{"json_schema":{"name":"out","schema":{"type":"object"},"strict":true},"type":"json_schema"}})"},
      {t, R"({"text":{"format":{"type":"json_schema","name":"","schema":{}}}})",
       R"({"response_format":{"json_schema":{"name":"","schema":{}},"type":"json_schema"}})"},
      {t, R"({"text":{"format":{"type":"json_schema","schema":{}}}})", nullptr, "text.format requires schema and name"},
      {t, R"({"text":{"format":{"type":"json_schema","name":"n","schema":true}}})", nullptr,
       "text.format requires schema and name"},
      {t, R"({"text":{"format":null}})", nullptr, "unsupported text.format type"},
      {t, R"({"text":{"format":{}}})", nullptr, "unsupported text.format type"},
      {t, R"({"text":{"format":{"type":"xml"}}})", nullptr, "unsupported text.format type"},
      {t, R"({"text":{"format":"json_object"}})", nullptr, "unsupported text.format type"},
  });
}

// The object form changes shape: the name moves under function, and a custom tool is written with
// type function as well. With a namespace, the tool name is replaced by one fixed string, so a
// change to how that string is formed breaks this row. An empty or null namespace is refused, not
// dropped. The string forms are matched exactly, so "Auto" fails.
TEST(ResponsesConfig, ToolChoice) {
  const auto c = &responses_tool_choice_to_canonical;
  run({
      {c, R"({})", "{}"},
      {c, R"({"tool_choice":"required"})", R"({"tool_choice":"required"})"},
      {c, R"({"tool_choice":"auto"})", R"({"tool_choice":"auto"})"},
      {c, R"({"tool_choice":{"type":"custom","name":"n"}})", R"({"tool_choice":{"function":{"name":"n"},"type":"function"}})"},
      {c, R"({"tool_choice":{"type":"function","name":"read","namespace":"files"}})",
       R"({"tool_choice":{"function":{"name":"rt_f6a0fd46fe6b5fa68cc1f7f419791e48d99b094744092c4291197f07fd46"},"type":"function"}})"},
      {c, R"({"tool_choice":{"type":"custom","name":"n","namespace":""}})", nullptr,
       "tool_choice namespace must be a nonempty string"},
      {c, R"({"tool_choice":{"type":"custom","name":"n","namespace":null}})", nullptr,
       "tool_choice namespace must be a nonempty string"},
      {c, R"({"tool_choice":null})", nullptr, "unsupported tool_choice"},
      {c, R"({"tool_choice":"Auto"})", nullptr, "unsupported tool_choice"},
      {c, R"({"tool_choice":{"type":"web_search","name":"n"}})", nullptr, "unsupported tool_choice"},
      {c, R"({"tool_choice":{"type":"function","name":""}})", nullptr, "unsupported tool_choice"},
      {c, R"({"tool_choice":{"type":"function"}})", nullptr, "unsupported tool_choice"},
      {c, R"({"tool_choice":{"name":"n"}})", nullptr, "unsupported tool_choice"},
  });
}

}  // namespace
}  // namespace corvane::proxy::wire::responses
