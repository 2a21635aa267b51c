#include "dispatch/relay/payload_plan.hpp"

#include <utility>

#include "dispatch/translate/chat_event.hpp"
#include "dispatch/translate/completed_event.hpp"
#include "dispatch/translate/message_event.hpp"
#include "dispatch/translate/opening_event.hpp"
#include "dispatch/translate/quiet_event.hpp"
#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "usage/cost.hpp"

namespace corvane::dispatch::relay {

RelayPayloadSteps::RelayPayloadSteps(RelayWay wanted, StreamTranslation translation, streaming::StreamState& state,
                                     RetainedStreamState& retained)
    : way_(translation.translate == &translate::translate_stream_event &&
                   retained_stream_reads_whole(retained.scope.wire)
               ? wanted
               : RelayWay::text),
      translation_(translation),
      state_(state),
      retained_(retained) {}

PlainTake RelayPayloadSteps::take_plain_delta(std::string_view trimmed, std::string& payload, TextDeltaChunk& delta,
                                              RelayPayloadPlan& plan) {
  if (way_ != RelayWay::fast) return PlainTake::no;
  if (!translate::plain_delta_chunk_into(state_, trimmed, payload, memo_, delta)) {
    auto opening = translate::opening_chunk(state_, trimmed);
    if (!opening) return PlainTake::no;
    delta = std::move(*opening);
  }
  retained_stream_observe_text_delta(retained_, delta.choice);
  auto translated = translate::translate_plain_delta(state_, delta);
  if (translated && !retained_.error && !state_.ended) return PlainTake::queued;
  if (!translated) {
    plan.translated = std::unexpected(std::move(translated.error()));
  } else {
    plan.translated = std::string();
    plan.delta = std::move(delta);
  }
  return PlainTake::planned;
}

void RelayPayloadSteps::plan_payload(std::string_view trimmed, std::string& payload, RelayPayloadPlan& plan) {
  // The retained state and the translation both read the payload: when both can take it read, it is read once.
  // A payload that does not read goes to each as text, for each to refuse in its own words.
  if (way_ != RelayWay::text) {
    if (way_ == RelayWay::fast) {
      // Lifecycle events that make no chunk and carry no usage are recognised the same way and leave nothing.
      if (translate::take_quiet_event(state_, trimmed)) {
        plan.translated = std::optional<std::string>();
        return;
      }
      // So are the events a Messages stream opens and closes its message with, which carry its usage.
      if (auto message = translate::message_event(state_, trimmed)) {
        const bool closing = message->kind == translate::MessageEvent::Kind::delta;
        plan.usage = retained_stream_observe_message_usage(retained_, message->usage, closing);
        plan.translated = translate::translate_message_event(state_, *message);
        plan.value = std::exchange(state_.chunk_value, std::nullopt);
        return;
      }
      // And the chunks a Chat Completions stream finishes its choices and gives its usage with.
      if (auto chat = translate::chat_event(state_, trimmed)) {
        plan.usage = chat->kind == translate::ChatEvent::Kind::finish
                         ? retained_stream_observe_chat_finish(retained_, chat->choice)
                         : retained_stream_observe_chat_usage(retained_, chat->value["usage"]);
        plan.translated = translate::translate_chat_event(state_, std::move(*chat));
        plan.value = std::exchange(state_.chunk_value, std::nullopt);
        return;
      }
      // And the event a Responses stream ends with, built only as far as any stage reads it.
      if (auto completed = translate::completed_event(state_, trimmed)) {
        plan.usage = retained_stream_observe_read(retained_, *completed);
        plan.translated = translate::translate_stream_event_read(state_, std::move(*completed), trimmed.size());
        plan.value = std::exchange(state_.chunk_value, std::nullopt);
        return;
      }
    }
    if (auto read = json::json_from_str_bounded(trimmed, json::STREAM_JSON_BUDGET)) {
      plan.usage = retained_stream_observe_read(retained_, *read);
      plan.translated = translate::translate_stream_event_read(state_, std::move(*read), trimmed.size());
      plan.value = std::exchange(state_.chunk_value, std::nullopt);
      return;
    }
  }
  auto observed = retained_stream_observe(retained_, payload);
  if (!observed) {
    plan.observe_error = std::move(observed.error());
    return;
  }
  plan.usage = std::move(*observed);
  plan.translated = translation_.translate(state_, payload);
  plan.value = std::exchange(state_.chunk_value, std::nullopt);
}

void price_relay_chunk(const gateway::ReplayScope& scope, ValuedChunk& chunk) {
  if (chunk.delta) return;  // a plain text delta carries no usage
  if (chunk.value && chunk.value->is_object()) {
    // The cost goes into the kept value, whose text is then written from it only if a consumer needs the text:
    // what pricing the text would give, as the text is that value's writing.
    const nlohmann::json* usage = json::object_member(*chunk.value, "usage");
    if (usage != nullptr && usage->is_object()) {
      usage::attach_cost(scope.provider, scope.model, *chunk.value);
      chunk.text.clear();
    }
    return;
  }
  std::string written = valued_chunk_text(chunk);
  chunk = ValuedChunk{usage::add_cost_to_sse_data(scope.provider, scope.model, std::move(written)), std::nullopt,
                      std::nullopt};
}

}  // namespace corvane::dispatch::relay
