#pragma once
// Which provider turns a normalised upstream event into its chunk: one table keyed by the stream's wire and
// provider name. Each row calls the stream parser of a provider made for the call with default settings and no
// key. A row's parser can be replaced for a while (tests script upstream dialects whose adapters are not built).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "streaming/translate.hpp"

namespace corvane::dispatch::translate {

enum class ParserRow : std::uint8_t {
  anthropic,            // "anthropic-messages", any provider
  responses_chatgpt,    // "openai-responses", "chatgpt"
  responses_xai,        // "openai-responses", "xai"
  responses_other,      // "openai-responses", any other provider
  chat_openrouter,      // "openai-chat", "openrouter"
  chat_other,           // "openai-chat", any other provider
  gemini,               // "google-generate-content", any provider
};
inline constexpr std::size_t kParserRowCount = 7;

ParserRow parser_row(const gateway::ReplayScope& scope);

// `event` is the event as read and `text` its compact text, which is what the provider's parser is given.
using StreamParser = streaming::TranslationStep (*)(const gateway::ReplayScope& scope, const nlohmann::json& event,
                                                    std::string_view text);

// The built-in parser of a row.
StreamParser builtin_stream_parser(ParserRow row);

// The row's parser in force (a replacement while one is installed, else the built-in one), called.
streaming::TranslationStep parse_provider_event(const gateway::ReplayScope& scope, const nlohmann::json& event,
                                                std::string_view text);

// What the built-in row makes of an event without its text, when it can: the step the row's parser would give
// for the event's compact text, or (`passes_through`) word that it would give that text back unchanged, so the
// text need not be written at all, or (`chunk_value`) the value the step's chunk text would read as. Nothing when the text must be written and parsed (a replaced row, a row that
// reads only text, an event whose text could fail the stream budget or is too large to know without writing it).
struct ValueParse {
  streaming::TranslationStep step;
  bool passes_through = false;
  std::optional<nlohmann::json> chunk_value;
};
std::optional<ValueParse> parse_provider_event_value(const gateway::ReplayScope& scope, const nlohmann::json& event,
                                                     std::size_t payload_bytes);

// Whether the row in force is a built-in one that makes of a plain text delta (see plain_delta.hpp) its plain
// chunk: the event itself on the chat wire, the content chunk of its text on the Messages and Responses wires; and
// no chunk of a quiet lifecycle event (see quiet_event.hpp).
bool row_reads_plain_deltas(const gateway::ReplayScope& scope);

// Puts `parser` in the row's place for its lifetime; the parser it replaced comes back afterwards. Replacements
// of one row must end in the reverse order of their start.
class ScopedStreamParser {
 public:
  ScopedStreamParser(ParserRow row, StreamParser parser);
  ~ScopedStreamParser();
  ScopedStreamParser(const ScopedStreamParser&) = delete;
  ScopedStreamParser& operator=(const ScopedStreamParser&) = delete;

 private:
  ParserRow row_;
  StreamParser previous_;
};

}  // namespace corvane::dispatch::translate
