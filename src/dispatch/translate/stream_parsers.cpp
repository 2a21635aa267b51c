#include "dispatch/translate/stream_parsers.hpp"

#include <map>
#include <optional>
#include <string>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "providers/anthropic.hpp"
#include "providers/anthropic_answer.hpp"
#include "providers/openai_answer.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_family.hpp"
#include "providers/xai.hpp"
#include "reasoning/stream_normalize.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch::translate {

namespace {

using gateway::ReplayScope;
using Json = nlohmann::json;
using streaming::TranslationStep;

// Replacements only; an empty row uses its built-in parser.
std::array<std::atomic<StreamParser>, kParserRowCount>& parser_overrides() {
  static std::array<std::atomic<StreamParser>, kParserRowCount> rows{};
  return rows;
}

// Providers are immutable and shared between threads, and without a key nothing a stream parser gives depends on
// the base address: one record per row serves every call.
template <class P>
const P& default_provider(std::string_view name) {
  static const P provider(std::string(), providers::default_base_url(name));
  return provider;
}

TranslationStep anthropic_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return default_provider<providers::AnthropicProvider>("anthropic").parse_stream_event(scope.model, text);
}

TranslationStep responses_chatgpt_row(const ReplayScope& scope, const Json& event, std::string_view text) {
  auto chunk = providers::chatgpt::chatgpt_event_to_chunk(scope.model, text);
  if (!chunk) return chunk;
  return reasoning::normalize_stream_reasoning(scope, event, std::move(*chunk));
}

TranslationStep responses_xai_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return providers::xai_parse_stream_event(default_provider<providers::XaiProvider>("xai"), scope.model, text);
}

TranslationStep responses_other_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return default_provider<providers::OpenAiProvider>("openai").parse_stream_event(scope.model, text);
}

// The chat wire's parser reads the text it is given exactly as the event was read (the text is the event's compact
// writing), so it takes the value and spares a read. Text over the stream budget still goes the reading way, where
// it fails as it would.
bool chat_text_within_budget(std::string_view text) { return text.size() <= corvane::json::STREAM_JSON_BUDGET.max_bytes; }

// An event without a usage object to normalise is its own chunk; when the reasoning pass would leave that chunk as
// it is (nearly every content delta), the event's text already is the pass's writing of it.
TranslationStep chat_wire_row(const providers::Provider& provider, const ReplayScope& scope, const Json& event,
                              std::string_view text) {
  const Json* usage = corvane::json::object_member(event, "usage");
  if ((usage == nullptr || !usage->is_object()) && reasoning::stream_chunk_passes_unchanged(model::WireFormat::openai_chat, event, event)) {
    return std::optional<std::string>(std::string(text));
  }
  return providers::chat_wire_stream_value(provider, scope.model, event);
}

TranslationStep chat_openrouter_row(const ReplayScope& scope, const Json& event, std::string_view text) {
  const auto& provider = default_provider<providers::OpenRouterProvider>("openrouter");
  if (!chat_text_within_budget(text)) return provider.parse_stream_event(scope.model, text);
  return chat_wire_row(provider, scope, event, text);
}

// Engines are named after the stream's provider: a few records per thread, by name.
const providers::OpenAiCompatProvider& chat_engine(const std::string& name) {
  constexpr std::size_t kEnginesPerThread = 32;
  thread_local std::map<std::string, providers::OpenAiCompatProvider, std::less<>> engines;
  if (auto found = engines.find(name); found != engines.end()) return found->second;
  if (engines.size() >= kEnginesPerThread) engines.clear();
  return engines
      .try_emplace(name, name, std::string(), std::nullopt, model::WireFormat::openai_chat)
      .first->second;
}

TranslationStep chat_other_row(const ReplayScope& scope, const Json& event, std::string_view text) {
  const providers::OpenAiCompatProvider& engine = chat_engine(scope.provider);
  if (engine.wire() != model::WireFormat::openai_chat || !chat_text_within_budget(text)) {
    return providers::compat_parse_stream_event(engine, scope.model, text);
  }
  return chat_wire_row(engine, scope, event, text);
}

// Whether a chat row gives an event's own compact text back, known without writing it. The row checks that text
// against the stream budget's size; a payload of at most an eighth of it cannot be written any longer than that
// (a number's shortest writing is at most a few times its shortest text), and a larger one goes the text way.
bool chat_row_passes_through(const Json& event, std::size_t payload_bytes) {
  if (payload_bytes > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return false;
  const Json* usage = corvane::json::object_member(event, "usage");
  if (usage != nullptr && usage->is_object()) return false;
  return reasoning::stream_chunk_passes_unchanged(model::WireFormat::openai_chat, event, event);
}

// The chunk a chat row makes of an event whose only change is its usage being normalised (a usage chunk without
// reasoning or tool calls, which the reasoning pass leaves as it is), as the value its text reads as; nothing for
// any other event. Sizes as chat_row_passes_through.
std::optional<Json> chat_usage_chunk(const Json& event, std::size_t payload_bytes) {
  if (payload_bytes > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  const Json* usage = corvane::json::object_member(event, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  if (!reasoning::stream_chunk_passes_unchanged(model::WireFormat::openai_chat, event, event)) return std::nullopt;
  Json chunk = event;
  usage::normalize_response_usage(chunk);
  return chunk;
}

// What a row's chunk made as a value gives: the value, no chunk, or the error.
ValueParse value_parse(providers::GatewayResult<std::optional<Json>> made) {
  if (!made) return ValueParse{std::unexpected(std::move(made.error())), false, std::nullopt};
  if (!*made) return ValueParse{std::optional<std::string>(), false, std::nullopt};
  return ValueParse{std::nullopt, false, std::move(*made)};
}

// The rows that read the event's text back read exactly the event when that text is within the stream budget.
bool text_reads_back(const Json& event) {
  return corvane::json::json_text_within_budget(event, corvane::json::STREAM_JSON_BUDGET);
}

TranslationStep gemini_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return default_provider<providers::GeminiProvider>("gemini").parse_stream_event(scope.model, text);
}

}  // namespace

ParserRow parser_row(const ReplayScope& scope) {
  // Asked for every event of a stream: the names are told apart by their sizes first.
  const std::string_view provider = scope.provider;
  switch (scope.wire) {
    case model::WireFormat::anthropic_messages:
      return ParserRow::anthropic;
    case model::WireFormat::openai_responses:
      if (provider == "chatgpt") return ParserRow::responses_chatgpt;
      if (provider == "xai") return ParserRow::responses_xai;
      return ParserRow::responses_other;
    case model::WireFormat::openai_chat:
      return provider == "openrouter" ? ParserRow::chat_openrouter : ParserRow::chat_other;
    case model::WireFormat::google_generate_content:
      break;
  }
  return ParserRow::gemini;
}

StreamParser builtin_stream_parser(ParserRow row) {
  switch (row) {
    case ParserRow::anthropic:
      return &anthropic_row;
    case ParserRow::responses_chatgpt:
      return &responses_chatgpt_row;
    case ParserRow::responses_xai:
      return &responses_xai_row;
    case ParserRow::responses_other:
      return &responses_other_row;
    case ParserRow::chat_openrouter:
      return &chat_openrouter_row;
    case ParserRow::chat_other:
      return &chat_other_row;
    case ParserRow::gemini:
      break;
  }
  return &gemini_row;
}

TranslationStep parse_provider_event(const ReplayScope& scope, const Json& event, std::string_view text) {
  const ParserRow row = parser_row(scope);
  StreamParser parser = parser_overrides()[static_cast<std::size_t>(row)].load(std::memory_order_acquire);
  if (parser == nullptr) parser = builtin_stream_parser(row);
  return parser(scope, event, text);
}

std::optional<ValueParse> parse_provider_event_value(const ReplayScope& scope, const Json& event,
                                                     std::size_t payload_bytes) {
  const ParserRow row = parser_row(scope);
  if (parser_overrides()[static_cast<std::size_t>(row)].load(std::memory_order_acquire) != nullptr) return std::nullopt;
  switch (row) {
    case ParserRow::chat_other:
      if (chat_engine(scope.provider).wire() != model::WireFormat::openai_chat) return std::nullopt;
      [[fallthrough]];
    case ParserRow::chat_openrouter:
      if (chat_row_passes_through(event, payload_bytes)) return ValueParse{std::nullopt, true, std::nullopt};
      if (auto chunk = chat_usage_chunk(event, payload_bytes)) return ValueParse{std::nullopt, false, std::move(chunk)};
      return std::nullopt;
    case ParserRow::anthropic:
      if (!text_reads_back(event)) return std::nullopt;
      if (auto chunk = providers::anthropic_text_delta_chunk(scope.model, event)) {
        return ValueParse{std::nullopt, false, std::move(chunk)};
      }
      return value_parse(providers::anthropic_stream_chunk(default_provider<providers::AnthropicProvider>("anthropic"),
                                                           scope.model, event));
    case ParserRow::responses_other:
      if (!text_reads_back(event)) return std::nullopt;
      if (auto chunk = providers::responses_text_delta_chunk(scope.model, event)) {
        return ValueParse{std::nullopt, false, std::move(chunk)};
      }
      return value_parse(
          providers::responses_stream_chunk(default_provider<providers::OpenAiProvider>("openai"), scope.model, event));
    case ParserRow::responses_chatgpt:
    case ParserRow::responses_xai:
    case ParserRow::gemini:
      break;
  }
  return std::nullopt;
}

bool row_reads_plain_deltas(const ReplayScope& scope) {
  const ParserRow row = parser_row(scope);
  if (parser_overrides()[static_cast<std::size_t>(row)].load(std::memory_order_acquire) != nullptr) return false;
  switch (row) {
    case ParserRow::chat_other:  // its engines are all made for the chat wire (chat_engine)
    case ParserRow::chat_openrouter:
    case ParserRow::anthropic:
    case ParserRow::responses_other:
      return true;
    case ParserRow::responses_chatgpt:
    case ParserRow::responses_xai:
    case ParserRow::gemini:
      break;
  }
  return false;
}

ScopedStreamParser::ScopedStreamParser(ParserRow row, StreamParser parser)
    : row_(row), previous_(parser_overrides()[static_cast<std::size_t>(row)].exchange(parser)) {}

ScopedStreamParser::~ScopedStreamParser() { parser_overrides()[static_cast<std::size_t>(row_)].store(previous_); }

}  // namespace corvane::dispatch::translate
