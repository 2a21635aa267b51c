#include "dispatch/translate/stream_parsers.hpp"

#include <map>
#include <optional>
#include <string>

#include "providers/anthropic.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_family.hpp"
#include "providers/xai.hpp"
#include "reasoning/stream_normalize.hpp"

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

TranslationStep chat_openrouter_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return default_provider<providers::OpenRouterProvider>("openrouter").parse_stream_event(scope.model, text);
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

TranslationStep chat_other_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return providers::compat_parse_stream_event(chat_engine(scope.provider), scope.model, text);
}

TranslationStep gemini_row(const ReplayScope& scope, const Json&, std::string_view text) {
  return default_provider<providers::GeminiProvider>("gemini").parse_stream_event(scope.model, text);
}

}  // namespace

ParserRow parser_row(const ReplayScope& scope) {
  switch (scope.wire) {
    case model::WireFormat::anthropic_messages:
      return ParserRow::anthropic;
    case model::WireFormat::openai_responses:
      if (scope.provider == "chatgpt") return ParserRow::responses_chatgpt;
      if (scope.provider == "xai") return ParserRow::responses_xai;
      return ParserRow::responses_other;
    case model::WireFormat::openai_chat:
      return scope.provider == "openrouter" ? ParserRow::chat_openrouter : ParserRow::chat_other;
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

ScopedStreamParser::ScopedStreamParser(ParserRow row, StreamParser parser)
    : row_(row), previous_(parser_overrides()[static_cast<std::size_t>(row)].exchange(parser)) {}

ScopedStreamParser::~ScopedStreamParser() { parser_overrides()[static_cast<std::size_t>(row_)].store(previous_); }

}  // namespace corvane::dispatch::translate
