#pragma once
// Requests in each client format, as end-to-end tests send them over a raw connection, a proxy environment
// with every wire pointed at one mock, and a streamed Messages answer gathered as a client library gathers it.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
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
// pieces of JSON. A delta for a block never started, or one that lacks its text or whose block lacks the member it
// extends, throws: such a stream is broken.
inline nlohmann::json messages_stream_blocks(const std::vector<nlohmann::json>& events) {
  using Json = nlohmann::json;
  const auto broken = [](const std::string& why, const Json& event) {
    return std::runtime_error("streamed Messages answer: " + why + ": " + event.dump());
  };
  // The text member `name` of `object`, which must be there.
  const auto text_of = [&](const Json& object, const char* name, const Json& event) -> const std::string& {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) throw broken(std::string("no text in ") + name, event);
    return found->get_ref<const std::string&>();
  };
  Json blocks = Json::array();
  std::vector<std::string> inputs;
  for (const Json& event : events) {
    const std::string type = event.value("type", "");
    if (type == "content_block_start") {
      const auto block = event.find("content_block");
      if (block == event.end() || !block->is_object()) throw broken("a block start without its block", event);
      blocks.push_back(*block);
      inputs.emplace_back();
      continue;
    }
    if (type != "content_block_delta") continue;
    const auto index = event.find("index");
    if (index == event.end() || !index->is_number_unsigned() || index->get<std::size_t>() >= blocks.size())
      throw broken("a delta for a block never started", event);
    const auto delta = event.find("delta");
    if (delta == event.end() || !delta->is_object()) throw broken("a delta without its delta", event);
    Json& block = blocks[index->get<std::size_t>()];
    const std::string kind = delta->value("type", "");
    for (const char* member : {"text", "thinking"}) {
      if (kind != std::string(member) + "_delta") continue;
      const std::string& piece = text_of(*delta, member, event);
      block[member] = text_of(block, member, event) + piece;
    }
    if (kind == "signature_delta") block["signature"] = text_of(*delta, "signature", event);
    if (kind == "input_json_delta") inputs[index->get<std::size_t>()] += text_of(*delta, "partial_json", event);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].value("type", "") == "tool_use") blocks[i]["input"] = Json::parse(inputs[i], nullptr, false);
  }
  return blocks;
}

}  // namespace corvane::test_support
