// An Anthropic stream whose usage spells member names with JSON escapes reads, in every client format, exactly as
// the same stream written without them: the escaped name is the name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_event_stream;
using corvane::test_support::without_volatile;

// The stream of one short answer, its usage objects given as written.
std::string anthropic_stream(const std::string& start_usage, const std::string& delta_usage) {
  return http_event_stream({
      "message_start\n"
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":)" +
          start_usage + "}}",
      "content_block_start\n"
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      "content_block_delta\n"
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
      "content_block_stop\n"
      R"({"type":"content_block_stop","index":0})",
      "message_delta\n"
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":)" + delta_usage +
          "}",
      "message_stop\n"
      R"({"type":"message_stop"})",
  });
}

// The escapes the cases use, undone.
std::string unescaped(std::string text) {
  for (const auto& [escape, letter] : {std::pair{"\\u0061", "a"}, {"\\u0065", "e"}, {"\\u006f", "o"}}) {
    for (auto at = text.find(escape); at != std::string::npos; at = text.find(escape, at)) text.replace(at, 6, letter);
  }
  return text;
}

class EscapedUsageBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"ANTHROPIC_API_KEY=sk-ant-test", "CORVANE_MAX_RETRIES=0",
           "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1")});
  }
};

TEST_F(EscapedUsageBinary, EscapedUsageNamesReadAsTheNamesInEveryClientFormat) {
  struct Usage {
    const char* name;
    std::string start;
    std::string delta;
  };
  // Names longer than a short string's room put the reader's decoded names on the heap, and a longer name after a
  // shorter one makes that storage grow under a name still being read.
  const std::vector<Usage> usages = {
      {"cache_creation with an escaped inner name",
       R"({"input_tokens":3,"cach\u0065_creation":{"ephemeral_5m_input_t\u006fkens":2},"output_tokens":1})",
       R"({"output_tokens":1})"},
      {"a long escaped name grows the storage",
       R"({"cache_read_input_tok\u0065ns":1,"cach\u0065_creation":{"ephemeral_5m_input_tokens_with_a_much_)"
       R"(longer_n\u0061me_that_grows_the_scratch_buffer":2},"input_tokens":3,"output_tokens":1})",
       R"({"output_tokens":1})"},
      {"start usage without the counts",
       R"({"cache_read_input_tok\u0065ns":1,"cach\u0065_creation":{"x_long_inner_name_of_more_than_thirty_bytes_\u0061":2}})",
       R"({"output_tokens":1})"},
      {"closing usage",
       R"({"input_tokens":3,"output_tokens":1})",
       R"({"output_tokens":2,"server_t\u006fol_use":{"web_search_requests_under_a_long_n\u0061me":1},)"
       R"("cache_cr\u0065ation":{"ephemeral_1h_input_tokens_of_a_longer_n\u0061me_still":4}})"},
  };
  const std::string turn = R"("messages":[{"role":"user","content":"hi"}])";
  const std::string model = "anthropic/claude-sonnet-4-5";
  struct Format {
    const char* path;
    std::string body;
  };
  const std::vector<Format> formats = {
      {"/v1/messages", R"({"model":")" + model + R"(","max_tokens":50,"stream":true,)" + turn + "}"},
      {"/v1/chat/stream", R"({"model":")" + model + R"(",)" + turn + "}"},
      {"/v1/chat/completions",
       R"({"model":")" + model + R"(","stream":true,"stream_options":{"include_usage":true},)" + turn + "}"},
      {"/v1/responses", R"({"model":")" + model + R"(","stream":true,"input":"hi"})"},
      {"/v1beta/models/anthropic/claude-sonnet-4-5:streamGenerateContent?alt=sse",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
  for (const Usage& usage : usages) {
    for (const Format& format : formats) {
      SCOPED_TRACE(std::string(usage.name) + " to " + format.path);
      script({anthropic_stream(unescaped(usage.start), unescaped(usage.delta)),
              anthropic_stream(usage.start, usage.delta)});
      const auto plain = post(format.path, format.body);
      const auto escaped = post(format.path, format.body);
      ASSERT_TRUE(plain && escaped);
      ASSERT_EQ(plain->status, 200) << plain->body;
      EXPECT_EQ(escaped->status, 200) << escaped->body;
      EXPECT_NE(plain->body.find("\"hi\""), std::string::npos) << plain->body;
      EXPECT_EQ(without_volatile(escaped->body), without_volatile(plain->body));
    }
  }
}

}  // namespace CORVANE_UNITY_ID
