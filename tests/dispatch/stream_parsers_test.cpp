#include "dispatch/translate/stream_parsers.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/openai_family.hpp"

namespace corvane::dispatch::translate {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Each event's origin carries the moment it was read: equal texts apart from that moment.
std::optional<std::string> without_moments(const std::optional<std::string>& text) {
  if (!text) return text;
  static const std::regex moment(R"("received_at":"[^"]*")");
  return std::regex_replace(*text, moment, R"("received_at":"")");
}

// The chat rows read the event they are given instead of its text: they must give what the providers' own stream
// parsers give for that text, byte for byte, errors included.
TEST(StreamParsers, ChatRowsGiveWhatTheProviderParsersGive) {
  const std::vector<std::string> payloads = {
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":null}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})",
      R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_content":"hmm","content":"a"}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t","index":3}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning":null}}]})",
      R"({"choices":[{"index":1,"delta":{"content":"x\u0000\"y\" caf\u00e9 \ud83d\ude00"},"logprobs":null}],"created":-0.0,"n":1e300})",
      R"([1,2])",
      R"("text")",
  };
  struct Row {
    ParserRow row;
    std::string provider;
    std::shared_ptr<providers::Provider> parser;
  };
  const std::vector<Row> rows = {
      {ParserRow::chat_openrouter, "openrouter", providers::openrouter_provider_new("")},
      {ParserRow::chat_other, "vllm", providers::compat_provider_new("vllm", "http://127.0.0.1:1", std::nullopt)},
  };
  for (const Row& row : rows) {
    const gateway::ReplayScope scope{row.provider, "vendor/m", model::WireFormat::openai_chat, std::nullopt,
                                     std::nullopt};
    ASSERT_EQ(parser_row(scope), row.row);
    for (const std::string& payload : payloads) {
      auto event = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
      ASSERT_TRUE(event) << payload;
      const std::string text = json::to_json_string(*event);
      const auto from_row = builtin_stream_parser(row.row)(scope, *event, text);
      const auto from_provider = row.parser->parse_stream_event("vendor/m", text);
      ASSERT_EQ(from_row.has_value(), from_provider.has_value()) << row.provider << " " << payload;
      if (from_row) {
        EXPECT_EQ(without_moments(*from_row), without_moments(*from_provider)) << row.provider << " " << payload;
      } else {
        EXPECT_EQ(from_row.error().display(), from_provider.error().display()) << payload;
      }
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::translate
