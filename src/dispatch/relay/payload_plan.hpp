#pragma once
// The relay's steps for one upstream payload up to its translation, none of which waits: the recognisers that take
// the common events in one scan, the read that serves the retained state and the translation at once, and the text
// way. The relay and its differential checks both run these, so what the checks compare is what the relay does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/chunk_value_stream.hpp"
#include "dispatch/retained_stream.hpp"
#include "dispatch/translate/plain_delta.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "streaming/stream_state.hpp"
#include "streaming/translate.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch::relay {

// How the relay turns payloads into canonical chunk texts. Each step gives an error, nothing, or one chunk text;
// `translate` finishes the stream itself on "[DONE]", `finish` ends it at the end of the body. The stream
// translation by default; tests and benchmarks may put stand-ins in its place.
struct StreamTranslation {
  using Step = streaming::TranslationStep;
  Step (*translate)(streaming::StreamState& state,
                    std::string_view payload) = &corvane::dispatch::translate::translate_stream_event;
  Step (*finish)(streaming::StreamState& state) = &streaming::finish_stream;
};

// How payloads are taken. `text`: each goes as text to the retained state and to the translation. `read_once`: a
// payload both can take read is read once into a value. `fast`: as read_once, and the common events (plain text
// deltas, an answer's opening, quiet lifecycle events, a message's start and end, a chat choice's finish or usage,
// a Responses stream's closing event) are recognised in one scan each, without reading them into a value.
enum class RelayWay : std::uint8_t { text, read_once, fast };

// What the payload steps learn before anything has to wait: the retained state's verdict, the usage it saw and
// the translation, set aside until the usage has been reported.
struct RelayPayloadPlan {
  std::optional<gateway::GatewayError> observe_error;
  std::optional<usage::CanonicalUsage> usage;
  StreamTranslation::Step translated;
  std::optional<nlohmann::json> value;  // of the translated chunk, when the translation kept it
  std::optional<TextDeltaChunk> delta;  // the translated chunk, when it is a plain text delta
};

// What take_plain_delta made of a payload: nothing (it is no plain delta), a typed chunk that goes on plainly, or
// a plan, when the chunk cannot go on plainly.
enum class PlainTake : std::uint8_t { no, queued, planned };

// The payload steps of one stream, over its stream state and retained state.
class RelayPayloadSteps {
 public:
  // `wanted` holds where the built-in translation runs on a wire whose retained state takes a read payload;
  // elsewhere every payload goes the text way.
  RelayPayloadSteps(RelayWay wanted, StreamTranslation translation, streaming::StreamState& state,
                    RetainedStreamState& retained);

  RelayWay way() const { return way_; }

  // The common event, a plain text delta, recognised in one scan and made typed into `delta`, where the caller
  // wants it (no value is built); so is the event a Responses stream opens with. Only on the fast way. `queued`
  // when the chunk goes on plainly; `planned` when it cannot (the translation failed, or the retained state or
  // the stream ended), and `plan` then holds what the payload steps give, as plan_payload would. `trimmed` is
  // `payload` without its surrounding white space; the chunk may take `payload`'s storage for its text.
  PlainTake take_plain_delta(std::string_view trimmed, std::string& payload, TextDeltaChunk& delta,
                             RelayPayloadPlan& plan);

  // The payload steps for a payload take_plain_delta did not take.
  void plan_payload(std::string_view trimmed, std::string& payload, RelayPayloadPlan& plan);

 private:
  RelayWay way_;
  StreamTranslation translation_;
  streaming::StreamState& state_;
  RetainedStreamState& retained_;
  translate::PlainDeltaMemo memo_;
};

// The chunk with its cost attached when it carries a usage object: in its kept value when it has one (pricing
// changes nothing else, so the value still is what its text reads as), else in its text.
void price_relay_chunk(const gateway::ReplayScope& scope, ValuedChunk& chunk);

}  // namespace corvane::dispatch::relay
