/*
 * Builds streaming chunks directly as JSON values. The opening role chunk is the text chunk with
 * its delta swapped, so both keep the same surrounding members.
 */
#include "providers/stream_chunk.hpp"

#include <cstdint>
#include <string>

namespace corvane::providers {

nlohmann::json content_chunk_value(std::string_view model, std::string_view text) {
  nlohmann::json content = nlohmann::json::object();
  content["content"] = std::string(text);
  nlohmann::json choice = nlohmann::json::object();
  choice["delta"] = std::move(content);
  choice["finish_reason"] = nullptr;
  choice["index"] = std::uint64_t{0};  // a count, as the reader gives "0"
  nlohmann::json chunk = nlohmann::json::object();
  chunk["choices"] = nlohmann::json::array({std::move(choice)});
  chunk["model"] = std::string(model);
  chunk["object"] = "chat.completion.chunk";
  return chunk;
}

nlohmann::json role_chunk_value(std::string_view model) {
  nlohmann::json chunk = content_chunk_value(model, std::string_view());
  nlohmann::json role = nlohmann::json::object();
  role["role"] = "assistant";
  // Replaces the whole delta rather than adding to it, so the empty content from the builder does
  // not stay beside the role.
  chunk["choices"].front()["delta"] = std::move(role);
  return chunk;
}

}  // namespace corvane::providers
