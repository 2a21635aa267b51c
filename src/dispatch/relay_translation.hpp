#pragma once
// The one place that picks the chunk translation a streamed attempt's relay runs. Every streamed attempt (the
// streaming send and the repair of the buffered stream) asks here.
#include <string_view>

#include "dispatch/relay/stream_relay.hpp"
#include "providers/provider.hpp"

namespace corvane::dispatch {

// The stream translation, which picks the provider's stream parser from the relay's scope (its wire and provider
// name), and its end of stream.
relay::StreamTranslation relay_translation_for(const providers::Provider& provider, std::string_view model);

}  // namespace corvane::dispatch
