#pragma once
// The one place that picks the chunk translation a streamed attempt's relay runs. Every streamed attempt (the
// streaming send and the repair of the buffered stream) asks here, so the provider-aware translation is wired in
// at this one spot.
#include <string_view>

#include "dispatch/relay/stream_relay.hpp"
#include "providers/provider.hpp"

namespace corvane::dispatch {

// For now every provider gets the chat-wire pass-through below.
relay::StreamTranslation relay_translation_for(const providers::Provider& provider, std::string_view model);

// Stand-in chat-wire translation: each data payload that is a JSON object passes through as its chunk text; blank
// payloads give nothing; "[DONE]" and the end of the body end the stream without a closing chunk. A payload that
// is not JSON ("invalid upstream JSON"), is over the stream budget ("upstream JSON exceeds complexity limit") or
// carries an "error" member ("upstream stream failed") ends the stream with that Stream error.
relay::StreamTranslation::Step chat_passthrough_translate(streaming::StreamState& state, std::string_view payload);
relay::StreamTranslation::Step chat_passthrough_finish(streaming::StreamState& state);

}  // namespace corvane::dispatch
