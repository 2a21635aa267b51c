#pragma once
// Requests in each client format, as end-to-end tests send them over a raw connection, a proxy environment
// with every wire pointed at one mock, and a streamed Messages answer gathered as a client library gathers it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::test_support {

// A JSON POST to the proxy as a plain HTTP/1.1 request.
inline std::string json_post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request in a client format, whole and streamed.
struct FormatCase {
  std::string name;
  std::string whole_path;
  std::string stream_path;
  std::string body;  // without "stream"
};

inline std::vector<FormatCase> format_cases(const std::string& model) {
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  return {
      {"chat completions", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model":")" + model + R"(",)" + messages + "}"},
      {"responses", "/v1/responses", "/v1/responses", R"({"model":")" + model + R"(","input":"hi"})"},
      {"messages", "/v1/messages", "/v1/messages", R"({"model":")" + model + R"(","max_tokens":5,)" + messages + "}"},
      {"gemini", "/v1beta/models/" + model + ":generateContent",
       "/v1beta/models/" + model + ":streamGenerateContent?alt=sse",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
}

// The streamed form of a case's body (Gemini streams by its path alone).
inline std::string streamed_body(const FormatCase& c) {
  if (c.name == "gemini") return c.body;
  return c.body.substr(0, c.body.size() - 1) + R"(,"stream":true})";
}

// The environment of `corvane proxy` with every wire's provider (a Chat-wire engine, OpenAI, Anthropic, Gemini)
// pointed at one mock at `base`, its home, request log and receipts under `home`, and no retries.
inline std::vector<std::string> every_wire_env(const std::string& base, const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "CORVANE_CATALOG_OFFLINE=1",
          "CORVANE_PORT=0", "CORVANE_MAX_RETRIES=0",
          "VLLM_BASE_URL=" + base + "/v1", "OPENAI_API_KEY=k",
          "CORVANE_OPENAI_BASE_URL=" + base + "/v1", "ANTHROPIC_API_KEY=k",
          "CORVANE_ANTHROPIC_BASE_URL=" + base + "/v1", "GEMINI_API_KEY=k",
          "CORVANE_GEMINI_BASE_URL=" + base + "/v1beta",
          "CORVANE_LOG=" + (home / "requests.jsonl").string(),
          "CORVANE_REPLAY_RECEIPTS_DIR=" + (home / "receipts").string()};
}

// The content blocks of a streamed Messages answer (its events' data, in order), as the Anthropic library gathers
// them: each block as it started, its text, thinking and signature deltas applied, a tool call's input read from its
// pieces of JSON.
inline nlohmann::json messages_stream_blocks(const std::vector<nlohmann::json>& events) {
  using Json = nlohmann::json;
  Json blocks = Json::array();
  std::vector<std::string> inputs;
  for (const Json& event : events) {
    const std::string type = event.value("type", "");
    if (type == "content_block_start") {
      blocks.push_back(event.value("content_block", Json::object()));
      inputs.emplace_back();
      continue;
    }
    if (type != "content_block_delta") continue;
    const std::size_t index = event.value("index", std::size_t{0});
    if (index >= blocks.size()) continue;
    Json& block = blocks[index];
    const Json delta = event.value("delta", Json::object());
    const std::string kind = delta.value("type", "");
    if (kind == "text_delta") block["text"] = block.value("text", "") + delta.value("text", "");
    if (kind == "thinking_delta") block["thinking"] = block.value("thinking", "") + delta.value("thinking", "");
    if (kind == "signature_delta") block["signature"] = delta["signature"];
    if (kind == "input_json_delta") inputs[index] += delta.value("partial_json", "");
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].value("type", "") == "tool_use") blocks[i]["input"] = Json::parse(inputs[i], nullptr, false);
  }
  return blocks;
}

}  // namespace corvane::test_support
