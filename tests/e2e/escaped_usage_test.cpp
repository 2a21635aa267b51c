// An Anthropic stream whose usage spells member names with JSON escapes reads, in every client format, exactly as
// the same stream written without them: the escaped name is the name. An answer that carries no usage, whole or
// streamed, on every upstream wire, is logged with its usage unknown rather than as a count of zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using corvane::test_support::named_event;
using corvane::test_support::responses_text_stream;
using corvane::test_support::without_volatile;
using Json = nlohmann::json;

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

// One upstream wire's answer of the text "ok", whole and streamed, with `usage` in the wire's own form or, when it is
// null, with none at all.
struct WireAnswers {
  const char* wire;
  std::string model;
  std::string whole;
  std::string streamed;
};

Json with_usage(Json value, const char* member, const Json& usage) {
  if (!usage.is_null()) value[member] = usage;
  return value;
}

WireAnswers chat_wire(const Json& usage) {
  const Json head = {{"id", "c1"}, {"created", 1}, {"model", "m"}};
  Json whole = head;
  whole["object"] = "chat.completion";
  whole["choices"] = {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}};
  std::vector<std::string> chunks;
  for (const Json& choices : {Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "ok"}}},
                                            {"finish_reason", nullptr}}}),
                              Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}) {
    Json chunk = head;
    chunk["object"] = "chat.completion.chunk";
    chunk["choices"] = choices;
    chunks.push_back(chunk.dump());
  }
  if (!usage.is_null()) {
    Json chunk = head;
    chunk["object"] = "chat.completion.chunk";
    chunk["choices"] = Json::array();
    chunk["usage"] = usage;
    chunks.push_back(chunk.dump());
  }
  chunks.emplace_back("[DONE]");
  return {"chat", "vllm/m", http_json_answer(with_usage(whole, "usage", usage).dump()), http_event_stream(chunks)};
}

WireAnswers responses_wire(const Json& usage) {
  const Json item = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
                     {"content", {{{"type", "output_text"}, {"text", "ok"}, {"annotations", Json::array()}}}}};
  const Json whole = {{"id", "resp_1"}, {"object", "response"}, {"created_at", 1},  {"model", "m"},
                      {"status", "completed"}, {"output", {item}}, {"error", nullptr}};
  return {"responses", "openai/gpt-6-sol", http_json_answer(with_usage(whole, "usage", usage).dump()),
          responses_text_stream("ok", usage)};
}

WireAnswers anthropic_wire(const Json& start_usage, const Json& delta_usage) {
  const Json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                        {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr}};
  Json whole = message;
  whole["content"] = {{{"type", "text"}, {"text", "ok"}}};
  whole["stop_reason"] = "end_turn";
  Json whole_usage;
  if (!start_usage.is_null()) whole_usage = {{"input_tokens", start_usage["input_tokens"]}, {"output_tokens", 4}};
  return {"anthropic", "anthropic/claude-sonnet-4-5", http_json_answer(with_usage(whole, "usage", whole_usage).dump()),
          http_event_stream({
              named_event("message_start", {{"message", with_usage(message, "usage", start_usage)}}),
              named_event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
              named_event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "ok"}}}}),
              named_event("content_block_stop", {{"index", 0}}),
              named_event("message_delta", with_usage({{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}}},
                                                      "usage", delta_usage)),
              named_event("message_stop", Json::object()),
          })};
}

WireAnswers gemini_wire(const Json& usage) {
  const Json whole = {{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", "ok"}}}}}},
                                       {"finishReason", "STOP"}, {"index", 0}}}}};
  const Json answer = with_usage(whole, "usageMetadata", usage);
  return {"gemini", "gemini/gemini-2.5-flash", http_json_answer(answer.dump()), http_event_stream({answer.dump()})};
}

class UnknownUsageBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic"),
           "GEMINI_API_KEY=g-test", "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta"),
           "OPENAI_API_KEY=o-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1"),
           "VLLM_BASE_URL=" + upstream_url("/vllm/v1"), "CORVANE_MAX_RETRIES=0",
           "CORVANE_LOG=" + (home.path() / "requests.jsonl").string()});
  }

  // The log's lines once it holds `count` of them (or what it holds after a generous wait).
  std::vector<Json> log_lines(std::size_t count) const {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(home.path() / "requests.jsonl");
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<Json> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(Json::parse(text.substr(at, end - at), nullptr, false));
    }
    return lines;
  }

  // Asks a Chat client's question of the wire's model, whole and streamed: each answer gives the client its text and
  // its usage in counts (`prompt` of them), and one more log line, which is given to `check`.
  template <class Check>
  void ask_both_ways(const WireAnswers& answers, std::uint64_t prompt, const Check& check) {
    const Json request = {{"model", answers.model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    Json streamed = request;
    streamed["stream"] = true;
    streamed["stream_options"] = {{"include_usage", true}};
    for (const auto& [how, body, answer] : {std::tuple{"whole", request, answers.whole},
                                            std::tuple{"streamed", streamed, answers.streamed}}) {
      SCOPED_TRACE(how);
      const std::size_t before = log_lines(0).size();
      script({answer});
      const auto reply = post("/v1/chat/completions", body.dump());
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
      EXPECT_NE(reply->body.find("\"ok\""), std::string::npos) << reply->body;
      Json usage;
      if (body.contains("stream")) {
        for (const Json& event : event_data_of(reply->body)) {
          if (event.is_object() && event.value("usage", Json()).is_object()) usage = event["usage"];
        }
      } else {
        usage = Json::parse(reply->body, nullptr, false).value("usage", Json());
      }
      // The client's own usage members stay counts, as its format requires.
      EXPECT_TRUE(usage.value("prompt_tokens", Json()).is_number_unsigned()) << reply->body;
      EXPECT_EQ(usage.value("prompt_tokens", Json()), prompt) << reply->body;
      const std::vector<Json> lines = log_lines(before + 1);
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().value("status", Json()), "ok") << lines.back();
      check(lines.back());
    }
  }
};

TEST_F(UnknownUsageBinary, AnAnswerWithoutUsageIsLoggedAsUnknownOnEveryWireWholeAndStreamed) {
  for (const WireAnswers& answers :
       {chat_wire(nullptr), responses_wire(nullptr), anthropic_wire(nullptr, nullptr), gemini_wire(nullptr)}) {
    SCOPED_TRACE(answers.wire);
    ask_both_ways(answers, 0, [](const Json& line) {
      for (const char* count : {"input_tokens", "output_tokens", "reasoning_tokens", "cache_read_tokens",
                                "cache_write_tokens", "total_tokens", "cost_usd"}) {
        EXPECT_TRUE(line.contains(count) && line[count].is_null()) << count << ": " << line;
      }
      EXPECT_EQ(line.value("cost_source", Json()), "unknown") << line;
    });
  }
}

TEST_F(UnknownUsageBinary, AnAnswerWithUsageIsLoggedWithItsCountsOnEveryWireWholeAndStreamed) {
  const std::vector<WireAnswers> wires = {
      chat_wire({{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}),
      responses_wire({{"input_tokens", 11}, {"output_tokens", 4}, {"total_tokens", 15}}),
      anthropic_wire({{"input_tokens", 11}, {"output_tokens", 1}}, {{"output_tokens", 4}}),
      gemini_wire({{"promptTokenCount", 11}, {"candidatesTokenCount", 4}, {"totalTokenCount", 15}}),
  };
  for (const WireAnswers& answers : wires) {
    SCOPED_TRACE(answers.wire);
    ask_both_ways(answers, 11, [](const Json& line) {
      EXPECT_EQ(line.value("input_tokens", Json()), 11) << line;
      EXPECT_EQ(line.value("output_tokens", Json()), 4) << line;
      EXPECT_EQ(line.value("total_tokens", Json()), 15) << line;
      EXPECT_NE(line.value("cost_source", Json()), "unknown") << line;
    });
  }
  // A closing delta without usage after an opening with it: the usage came, and counts.
  ask_both_ways(anthropic_wire({{"input_tokens", 11}, {"output_tokens", 4}}, nullptr), 11, [](const Json& line) {
    EXPECT_EQ(line.value("input_tokens", Json()), 11) << line;
    EXPECT_EQ(line.value("output_tokens", Json()), 4) << line;
  });
}

}  // namespace CORVANE_UNITY_ID
