/*
 * Hands a relay two function addresses, one for translating events and one for finishing the
 * stream.
 */
#include "dispatch/relay_translation.hpp"

#include "dispatch/translate/stream_translate.hpp"
#include "streaming/translate.hpp"

namespace corvane::dispatch {

// The result depends on neither argument, so every call returns the same pair.
relay::StreamTranslation relay_translation_for(const providers::Provider& /*provider*/, std::string_view /*model*/) {
  return relay::StreamTranslation{&translate::translate_stream_event, &streaming::finish_stream};
}

}  // namespace corvane::dispatch
