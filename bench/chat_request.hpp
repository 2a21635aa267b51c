#pragma once
// Generated Chat Completions requests for the request-building benchmarks.
#include <cstddef>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "words.hpp"

namespace corvane::bench {

// Five function tools taking a city and a number of days.
inline nlohmann::json chat_function_tools(std::mt19937& rng) {
  nlohmann::json tools = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", words(rng, 120)},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}}},
                         {"required", {"city"}}}}}}});
  }
  return tools;
}

// A system prompt, then user, assistant-with-call, tool result and assistant text turns: 20 messages in all,
// each text about target_bytes / 20.
inline nlohmann::json chat_tool_conversation(std::mt19937& rng, std::size_t target_bytes) {
  using Json = nlohmann::json;
  const std::size_t text = target_bytes / 20;
  Json messages = Json::array({Json{{"role", "system"}, {"content", words(rng, text)}}});
  for (int turn = 0; messages.size() < 20; ++turn) {
    const std::string id = "call_client_" + std::to_string(turn);
    messages.push_back({{"role", "user"}, {"content", words(rng, text)}});
    messages.push_back({{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls",
                         {{{"id", id},
                           {"type", "function"},
                           {"function", {{"name", "tool_" + std::to_string(turn % 5)},
                                         {"arguments", Json{{"city", "city " + std::to_string(turn)}}.dump()}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", words(rng, text)}});
    messages.push_back({{"role", "assistant"}, {"content", words(rng, text)}});
  }
  messages.erase(messages.begin() + 20, messages.end());
  return messages;
}

}  // namespace corvane::bench
