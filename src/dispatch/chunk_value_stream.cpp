#include "dispatch/chunk_value_stream.hpp"

#include <utility>

#include "json/write.hpp"

namespace corvane::dispatch {

std::string valued_chunk_text(ValuedChunk& chunk) {
  if (chunk.text.empty() && chunk.value) return corvane::json::to_json_string(*chunk.value);
  return std::move(chunk.text);
}

}  // namespace corvane::dispatch
