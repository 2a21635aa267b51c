#pragma once
// The two ways an upstream's answer reaches the gateway, for the answer targets: a whole body (read under the
// upstream budget, parsed by the provider, its metadata charged) and an event stream (read by the SSE parser in
// the pieces the connection happens to deliver, each payload observed for usage and translated into a canonical
// chunk, the stream finished at the end of the body). A stream read whole and the same stream cut at points taken
// from it give the same number of chunks and end alike.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/retained_stream.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "fuzz/support/fuzz.hpp"
#include "gateway/retention_limits.hpp"
#include "json/bounded.hpp"
#include "json/text.hpp"
#include "providers/provider.hpp"
#include "streaming/sse_parser.hpp"
#include "streaming/stream_state.hpp"
#include "streaming/translate.hpp"

namespace corvane::fuzz {

struct StreamRun {
  std::size_t chunks = 0;
  // How the stream ended when it failed: the error's kind and status.
  std::optional<std::pair<int, int>> failure;
  bool operator==(const StreamRun&) const = default;
};

inline StreamRun translate_stream(const gateway::ReplayScope& scope, const std::vector<std::string_view>& pieces) {
  StreamRun run;
  auto state = streaming::stream_state_new(scope, gateway::RetentionLimits{});
  if (!state) {
    run.failure = {static_cast<int>(state.error().kind), state.error().status};
    return run;
  }
  auto retained = dispatch::retained_stream_state_new(scope, gateway::RetentionLimits{});
  auto failed = [&](const gateway::GatewayError& e) {
    run.failure = {static_cast<int>(e.kind), e.status};
    return run;
  };
  streaming::SseParser parser;
  std::size_t next = 0;
  for (;;) {
    streaming::SsePoll p = parser.poll();
    switch (p.status) {
      case streaming::SseStatus::Frame: {
        if (json::trim_unicode_space(p.frame).empty()) break;
        auto observed = dispatch::retained_stream_observe(retained, p.frame);
        if (!observed) return failed(observed.error());
        if (retained.error) return failed(*retained.error);
        auto step = dispatch::translate::translate_stream_event(*state, p.frame);
        if (!step) return failed(step.error());
        if (*step) ++run.chunks;
        if (state->ended) {
          (void)dispatch::retained_stream_take_final(retained);
          return run;
        }
        break;
      }
      case streaming::SseStatus::NeedInput:
        if (next < pieces.size()) {
          parser.feed(pieces[next++]);
        } else {
          parser.end_of_body();
        }
        break;
      case streaming::SseStatus::Yield:
        break;
      case streaming::SseStatus::End: {
        auto closing = streaming::finish_stream(*state);
        (void)dispatch::retained_stream_take_final(retained);
        if (!closing) return failed(closing.error());
        if (*closing) ++run.chunks;
        return run;
      }
      case streaming::SseStatus::Error:
        run.failure = {-1, static_cast<int>(p.error)};
        return run;
    }
  }
}

// The stream whole and cut must agree.
inline void check_stream(const gateway::ReplayScope& scope, std::string_view body) {
  const StreamRun whole = translate_stream(scope, {body});
  const StreamRun cut = translate_stream(scope, pieces(body));
  CORVANE_FUZZ_CHECK(cut == whole);
}

// A whole answer body as the unary path reads it.
inline void check_answer(const providers::Provider& provider, std::string_view model, std::string_view body) {
  auto answer = json::json_from_slice_bounded(body, json::UPSTREAM_JSON_BUDGET);
  if (!answer) return;
  auto parsed = provider.parse_response(model, std::move(*answer));
  if (!parsed) return;
  (void)streaming::charge_chunk_metadata(*parsed, provider.scope_for_model(model), false);
}

// Both: the input as the provider's whole answer and as its stream.
inline void check_upstream(const providers::Provider& provider, std::string_view model, std::string_view body) {
  check_answer(provider, model, body);
  check_stream(provider.scope_for_model(model), body);
}

}  // namespace corvane::fuzz
