#pragma once
// `corvane proxy` run by the built binary in front of one mock provider on 127.0.0.1 whose answers the test scripts
// request by request; every request that reaches the mock is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::test_support {

inline std::string http_json_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A whole event stream: each element of `data` is one event's data, after the event name when one is given as
// "name\ndata".
inline std::string http_event_stream(const std::vector<std::string>& events) {
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";
  for (const std::string& event : events) {
    const std::size_t split = event.find('\n');
    if (split != std::string::npos) out += "event: " + event.substr(0, split) + "\n";
    out += "data: " + (split != std::string::npos ? event.substr(split + 1) : event) + "\n\n";
  }
  return out;
}

// One named event of a stream for http_event_stream: its data with the name as its "type", as the Anthropic and
// Responses wires write them.
inline std::string named_event(const std::string& type, nlohmann::json data) {
  data["type"] = type;
  return type + "\n" + data.dump();
}

// A Responses answer of one message with `text`, streamed as that wire writes it, with `usage`.
inline std::string responses_text_stream(const std::string& text, const nlohmann::json& usage) {
  nlohmann::json item = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
                         {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}}}}};
  const auto response = [&usage](const std::string& status, const nlohmann::json& output) {
    return nlohmann::json{{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"model", "m"},
                          {"status", status},  {"output", output},     {"usage", usage}};
  };
  nlohmann::json open = item;
  open["status"] = "in_progress";
  open["content"] = nlohmann::json::array();
  return http_event_stream({
      named_event("response.created", {{"response", response("in_progress", nlohmann::json::array())}}),
      named_event("response.output_item.added", {{"output_index", 0}, {"item", open}}),
      named_event("response.output_text.delta",
                  {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text}}),
      named_event("response.output_item.done", {{"output_index", 0}, {"item", item}}),
      named_event("response.completed", {{"response", response("completed", nlohmann::json::array({item}))}}),
  });
}

// The dialects an upstream answers in.
enum class AnswerWire { chat, responses, anthropic, gemini };

// A whole answer of one text on `wire`, with a small usage.
inline std::string text_answer(AnswerWire wire, const std::string& text) {
  using Json = nlohmann::json;
  switch (wire) {
    case AnswerWire::chat:
      return http_json_answer(
          Json{{"id", "c_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
               {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}},
                             {"finish_reason", "stop"}}}},
               {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
              .dump());
    case AnswerWire::anthropic:
      return http_json_answer(Json{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                                   {"content", {{{"type", "text"}, {"text", text}}}}, {"stop_reason", "end_turn"},
                                   {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
                                  .dump());
    case AnswerWire::gemini:
      return http_json_answer(
          Json{{"candidates", {{{"index", 0}, {"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}},
                                {"finishReason", "STOP"}}}},
               {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}}
              .dump());
    case AnswerWire::responses: break;
  }
  const Json item = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
                     {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}}};
  return http_json_answer(Json{{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"model", "m"},
                               {"status", "completed"}, {"output", {item}},
                               {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}}
                              .dump());
}

// The same answer streamed, in the events of `wire`.
inline std::string streamed_text_answer(AnswerWire wire, const std::string& text) {
  using Json = nlohmann::json;
  switch (wire) {
    case AnswerWire::chat: {
      const auto chunk = [](const Json& delta, const Json& finish) {
        return Json{{"id", "c_1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                    {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
            .dump();
      };
      return http_event_stream(
          {chunk({{"role", "assistant"}, {"content", text}}, nullptr), chunk(Json::object(), "stop"),
           Json{{"id", "c_1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
               .dump(),
           "[DONE]"});
    }
    case AnswerWire::anthropic: {
      const Json start = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                          {"content", Json::array()}, {"stop_reason", nullptr},
                          {"usage", {{"input_tokens", 1}, {"output_tokens", 0}}}};
      return http_event_stream({
          named_event("message_start", {{"message", start}}),
          named_event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
          named_event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}),
          named_event("content_block_stop", {{"index", 0}}),
          named_event("message_delta", {{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                        {"usage", {{"output_tokens", 1}}}}),
          named_event("message_stop", Json::object()),
      });
    }
    case AnswerWire::gemini:
      return http_event_stream(
          {Json{{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}},
                                 {"finishReason", "STOP"}}}},
                {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}}
               .dump()});
    case AnswerWire::responses: break;
  }
  return responses_text_stream(text, {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}});
}

// An answer as text without what differs from one answer to the next whatever the upstream says: generated ids,
// clock times and the date header.
inline std::string without_volatile(std::string body) {
  static const std::regex kIds(R"([0-9a-f]{16,})");
  static const std::regex kTimes(R"re("(created|created_at)":[0-9]+)re");
  static const std::regex kDate(R"(date: [^\r\n]*)");
  body = std::regex_replace(body, kIds, "ID");
  body = std::regex_replace(body, kTimes, "\"$1\":0");
  return std::regex_replace(body, kDate, "date");
}

inline std::string http_post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The data of every event of a stream, in order (comments left out).
inline std::vector<nlohmann::json> event_data_of(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string frame = body.substr(at, end - at);
    at = end + 2;
    const std::size_t data = frame.find("data: ");
    if (data == std::string::npos) continue;
    out.push_back(nlohmann::json::parse(frame.substr(data + 6), nullptr, false));
  }
  return out;
}

class ScriptedUpstreamProxy : public ::testing::Test {
 protected:
  // `env` names the mock for the provider, e.g. "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta").
  void start(std::vector<std::string> env) {
    env.push_back("HOME=" + home.path().string());
    env.push_back("CORVANE_CATALOG_OFFLINE=1");
    env.push_back("CORVANE_PORT=0");
    env.push_back("CORVANE_REPLAY_RECEIPTS_DIR=" + (home.path() / "receipts").string());
    proxy.emplace(std::vector<std::string>{"proxy"}, std::move(env));
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  void TearDown() override {
    if (!proxy) return;
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  std::string upstream_url(const std::string& path) const { return upstream.url(path); }

  // What the mock writes for the next requests, one answer each, in order.
  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex);
    for (auto& answer : answers) answers_.push_back(std::move(answer));
  }

  std::optional<corvane::proxy::server::testing::Reply> post(const std::string& path, const std::string& body,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    corvane::proxy::server::testing::Client client(port);
    if (!client.send(http_post_json(path, body))) return std::nullopt;
    return client.read_response(timeout);
  }

  struct Exchange {
    std::string reply;      // the body the client got
    nlohmann::json sent;    // the body the upstream got
  };

  // Posts `request` after scripting `answer`: both bodies, or nothing with a failure recorded when the reply is not
  // 200 or the upstream did not get exactly one request.
  std::optional<Exchange> exchange(const std::string& path, const nlohmann::json& request, const std::string& answer) {
    script({answer});
    const std::size_t before = upstream.requests().size();
    const auto reply = post(path, request.dump());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << (reply ? reply->body : "no reply");
      return std::nullopt;
    }
    const auto requests = upstream.requests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "the upstream got " << requests.size() - before << " requests";
      return std::nullopt;
    }
    return Exchange{reply->body, nlohmann::json::parse(requests.back().body, nullptr, false)};
  }

  // The same, giving only the body the upstream got (null on a failure).
  nlohmann::json upstream_body_for(const std::string& path, const nlohmann::json& request, const std::string& answer) {
    auto done = exchange(path, request, answer);
    return done ? std::move(done->sent) : nlohmann::json(nullptr);
  }

  std::vector<nlohmann::json> upstream_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : upstream.requests()) out.push_back(nlohmann::json::parse(request.body, nullptr, false));
    return out;
  }

  std::mutex mutex;
  std::deque<std::string> answers_;
  corvane::client::testing::TestServer upstream{[this](const corvane::client::testing::RecordedRequest&, int fd) {
    std::string answer;
    {
      std::lock_guard lock(mutex);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (answer.empty()) answer = "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n";
    corvane::client::testing::send_all(fd, answer);
    return false;
  }};
  TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

}  // namespace corvane::test_support
