/*
 * Control settings of a request are checked and then spread over a member map by one function,
 * responses_controls_to_canonical. Some settings become members of their own, some are recorded
 * under x-responses-controls, and some are checked and leave no trace. A table covers these
 * outcomes from an empty map, and a second test starts from a filled one to show what is replaced.
 * Every accepted row expects the x-responses-controls object, even when it is empty.
 */
#include "proxy/wire/responses/controls.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {
namespace {

using nlohmann::json;

// Both request and written are JSON text, parsed when the row is run, so spacing and line breaks
// inside them do not matter.
struct Case {
  const char* request;
  const char* written;  // null when refused
  const char* refusal = "";
};

// The rows show where an accepted setting ends up. service_tier and parallel_tool_calls are
// written twice, as a member and in the record; prompt_cache_key is only a member;
// access_programs, reasoning and text are only recorded; client_metadata and stream_options appear
// in neither place. Null counts as absent for access_programs, reasoning and text, but is refused
// for service_tier, client_metadata, stream_options and parallel_tool_calls. When client_metadata
// and service_tier are both bad, the metadata is reported.
TEST(ResponsesControls, CheckedCopiedAndRecorded) {
  const std::vector<Case> cases = {
      {R"({})", R"({"x-responses-controls":{}})"},
      {R"({"service_tier":"flex"})", R"({"service_tier":"flex","x-responses-controls":{"service_tier":"flex"}})"},
      {R"({"service_tier":"Flex"})", nullptr, "invalid service_tier"},
      {R"({"service_tier":"scale"})", nullptr, "invalid service_tier"},
      {R"({"service_tier":null})", nullptr, "invalid service_tier"},
      {R"({"client_metadata":{}})", R"({"x-responses-controls":{}})"},
      {R"({"client_metadata":{"a":"x"}})", R"({"x-responses-controls":{}})"},
      {R"({"client_metadata":{"a":"x","b":1}})", nullptr, "client_metadata must contain strings"},
      {R"({"client_metadata":{"a":"x","b":1},"service_tier":"scale"})", nullptr,
       "client_metadata must contain strings"},
      {R"({"client_metadata":null})", nullptr, "client_metadata must contain strings"},
      {R"({"client_metadata":["x"]})", nullptr, "client_metadata must contain strings"},
      {R"({"stream_options":{}})", R"({"x-responses-controls":{}})"},
      {R"({"stream_options":{"reasoning_summary_delivery":"sequential_cutoff"}})", R"({"x-responses-controls":{}})"},
      {R"({"stream_options":{"other":true}})", nullptr, "unsupported stream_options"},
      {R"({"stream_options":{"reasoning_summary_delivery":"all"}})", nullptr, "unsupported stream_options"},
      {R"({"stream_options":null})", nullptr, "unsupported stream_options"},
      {R"({"access_programs":null})", R"({"x-responses-controls":{}})"},
      {R"({"access_programs":{"cyber":"daybreak_red"}})",
       R"({"x-responses-controls":{"access_programs":{"cyber":"daybreak_red"}}})"},
      {R"({"access_programs":{"cyber":"standard","x":1}})", nullptr, "invalid access_programs"},
      {R"({"access_programs":{}})", nullptr, "invalid access_programs"},
      {R"({"access_programs":{"cyber":"gold"}})", nullptr, "invalid access_programs"},
      {R"({"access_programs":"standard"})", nullptr, "invalid access_programs"},
      {R"({"parallel_tool_calls":false})",
       R"({"parallel_tool_calls":false,"x-responses-controls":{"parallel_tool_calls":false}})"},
      {R"({"parallel_tool_calls":"false"})", nullptr, "parallel_tool_calls must be a boolean"},
      {R"({"parallel_tool_calls":null})", nullptr, "parallel_tool_calls must be a boolean"},
      {R"({"prompt_cache_key":"k"})", R"({"prompt_cache_key":"k","x-responses-controls":{}})"},
      {R"({"prompt_cache_key":5})", nullptr, "prompt_cache_key must be a string"},
      // reasoning and text are recorded as sent (checked by the settings steps), unless null.
      {R"({"reasoning":{"effort":"high"},"text":{"verbosity":"low"},"service_tier":"auto","prompt_cache_key":"k",
           "parallel_tool_calls":true})",
       R"({"prompt_cache_key":"k","parallel_tool_calls":true,"service_tier":"auto",
           "x-responses-controls":{"parallel_tool_calls":true,"reasoning":{"effort":"high"},"service_tier":"auto",
                                   "text":{"verbosity":"low"}}})"},
      {R"({"reasoning":null,"text":null})", R"({"x-responses-controls":{}})"},
  };
  // This loop sits in the test body, so a failed ASSERT ends the whole test at that row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    json members = json::object();
    const auto result = responses_controls_to_canonical(json::parse(c.request), members);
    if (c.written == nullptr) {
      ASSERT_FALSE(result.has_value()) << members.dump();
      EXPECT_EQ(result.error(), c.refusal);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Objects compare by content, so a row may list its members in any order.
      EXPECT_EQ(members, json::parse(c.written));
    }
  }
}

// The record is replaced as a whole, not merged: the stale entry has to be gone afterwards, while
// the unrelated model member stays. A caller can therefore pass a map that earlier steps have
// already filled.
TEST(ResponsesControls, ReplacesMembersOfTheSameName) {
  json members = {{"service_tier", "default"}, {"x-responses-controls", {{"stale", true}}}, {"model", "m"}};
  ASSERT_TRUE(responses_controls_to_canonical(json::parse(R"({"service_tier":"priority"})"), members));
  EXPECT_EQ(members, json::parse(R"({"model":"m","service_tier":"priority",
                                     "x-responses-controls":{"service_tier":"priority"}})"));
}

}  // namespace
}  // namespace corvane::proxy::wire::responses
