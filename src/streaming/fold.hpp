#pragma once
// Turns a streamed answer back into one answer: reads canonical "chat.completion.chunk" texts to the end of the
// stream and builds a single "chat.completion" object. Chunks already carry whole tool calls, so calls are
// concatenated, text is appended, and reasoning goes through the same retained state as streaming does. Every
// chunk is parsed under its own JSON budget before anything is merged, and all chunk texts together may not pass
// 32 MiB.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/chunk_stream.hpp"
#include "client/policy_failure.hpp"
#include "gateway/gateway_error.hpp"
#include "streaming/stream_reasoning.hpp"

namespace corvane::streaming {

inline constexpr std::uint64_t kBufferedResponseLimit = 33554432;  // all chunk texts of one answer; inclusive

// The fold of one stream, chunk by chunk, for callers that hold the texts themselves.
class ChunkFold {
 public:
  ChunkFold();

  // Merges one chunk text. Errors: "buffered response exceeded size limit" once the texts pass 32 MiB (the text
  // is not read), "stream JSON exceeds complexity limit" for a chunk over the stream JSON budget or nested too
  // deep, the Json error for anything that is not one JSON value, or the retained reasoning's error. A chunk that
  // is not an object adds nothing.
  std::expected<void, gateway::GatewayError> merge(std::string_view text);

  // The folded answer: "choices" in ascending index order, "object" "chat.completion", and the last value seen
  // of "created", "id", "model", "provider", "system_fingerprint" and "usage".
  nlohmann::json finish();

 private:
  struct Choice {
    std::optional<StreamReasoningState> reasoning;  // made when a delta first carries reasoning
    nlohmann::json message;                         // "content" is joined from `content` at the end
    nlohmann::json finish_reason;
    nlohmann::json stop_sequence;  // the text the closing chunk named, if any
    bool pause_turn = false;       // the closing chunk said the turn paused
    bool context_window_exceeded = false;  // the closing chunk said the context window filled
    // The content texts as they came, joined once at the end: a long answer is never copied while it grows.
    std::deque<std::string> content;
    std::size_t content_bytes = 0;
    bool has_content = false;
  };

  std::expected<void, gateway::GatewayError> merge_choice(nlohmann::json& element);

  nlohmann::json result_;
  std::map<std::uint64_t, Choice> choices_;
  std::uint64_t total_bytes_ = 0;
};

using FoldResult = std::expected<nlohmann::json, client::StreamFailure>;

// Folds the whole stream, which it owns until it returns. On any failure the stream is dropped, nothing partial
// is returned, and a policy failure held by `slot` is returned in place of the error (the slot is left empty).
boost::asio::awaitable<FoldResult> aggregate_stream_chunks(client::ChunkStreamPtr stream,
                                                           client::PolicyFailureSlot slot);

}  // namespace corvane::streaming
