/*
 * Turns a chunk held as a typed text delta into the JSON value or the text it stands for, and only
 * when a consumer asks. Asking for the text materializes the chunk first, so either call spends
 * the delta.
 */
#include "dispatch/chunk_value_stream.hpp"

#include <utility>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/stream_chunk.hpp"

namespace corvane::dispatch {

nlohmann::json text_delta_chunk_value(const TextDeltaChunk& chunk) {
  if (chunk.kind == TextDeltaChunk::Basis::content) return providers::content_chunk_value(chunk.basis, chunk.text);
  if (chunk.kind == TextDeltaChunk::Basis::opening) {
    nlohmann::json value = providers::role_chunk_value(chunk.basis);
    value["id"] = chunk.text;
    value["created"] = chunk.created;
    return value;
  }
  // The event was read whole when it was recognised, so it reads again; an empty object is never reached.
  auto read = corvane::json::json_from_str_bounded(chunk.basis, corvane::json::STREAM_JSON_BUDGET);
  return read ? std::move(*read) : nlohmann::json::object();
}

void valued_chunk_materialize(ValuedChunk& chunk) {
  if (!chunk.delta) return;
  // A text that is already written wins: the delta is then dropped without a value being made.
  if (!chunk.value && chunk.text.empty()) chunk.value = text_delta_chunk_value(*chunk.delta);
  chunk.delta.reset();
}

std::string valued_chunk_text(ValuedChunk& chunk) {
  valued_chunk_materialize(chunk);
  if (chunk.text.empty() && chunk.value) return corvane::json::to_json_string(*chunk.value);
  // Moves the text out, so the chunk's text must not be read again afterwards.
  return std::move(chunk.text);
}

}  // namespace corvane::dispatch
