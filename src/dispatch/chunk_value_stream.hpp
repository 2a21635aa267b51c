#pragma once
// A chunk stream that can hand over, beside each chunk text it gives, the value that text was written from: a
// consumer that would read the text into a value takes this one instead of reading the text again.
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::dispatch {

class ChunkValueSource {
 public:
  virtual ~ChunkValueSource() = default;
  // The value of the chunk text the stream handed out last, when it kept one; taken once. Reading that text under
  // the stream budget gives exactly this value.
  virtual std::optional<nlohmann::json> take_chunk_value() = 0;
};

}  // namespace corvane::dispatch
