/*
 * Audio calls pass through here in two halves: a request is checked and turned into an upload or
 * JSON call, and later the upstream's answer is checked and given a cost. OpenAI and OpenRouter
 * transcription share the validation, the upload builder and the answer reader, and each adds its
 * own limits before them and its own pricing after them. Speech synthesis follows the same path
 * for OpenAI only. Failures come back as gateway errors, 400 for a request that cannot be sent and
 * 502 for an answer that cannot be used. Constant tables decide which OpenAI models are accepted
 * and what they cost; nothing here sends a request or changes shared state.
 */
#include "providers/audio.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "json/lookup.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"
#include "model/usage.hpp"
#include "providers/upstream_error.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

namespace {

// The refusal messages below spell these limits out as literal numbers, so a changed limit needs
// its message changed too.
constexpr std::size_t kMaxTranscriptionAudio = 25'000'000;
constexpr std::size_t kMaxTranscriptionFilename = 255;
constexpr std::size_t kMaxTranscriptionMediaType = 128;
constexpr std::size_t kMaxTranscriptionPrompt = 16'384;
// Counted in Unicode characters, unlike the transcription limits above, which are in bytes.
constexpr std::size_t kMaxSpeechInputChars = 4096;
constexpr std::size_t kMaxSpeechVoice = 64;

GatewayError audio_refusal(std::uint16_t status, std::string_view message) {
  return GatewayError::provider_error(status, std::string(message));
}

// Returning the bare unexpected lets one helper serve functions whose results hold different value
// types.
std::unexpected<GatewayError> refuse_audio(std::uint16_t status, std::string_view message) {
  return std::unexpected(audio_refusal(status, message));
}

// The callers append a path that starts with a slash, so a base ending in one would otherwise give
// a double slash.
std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

gateway::HeaderList bearer_only(std::string_view api_key) {
  return {{"Authorization", "Bearer " + std::string(api_key)}};
}

// Tested per character, so a name that is not UTF-8 has no characters to test and is refused too: it would
// otherwise reach the upload's part header as bytes no one checked.
bool is_transcription_basename(std::string_view name) {
  // The limit is on bytes, so a name in a multi-byte script reaches it with fewer than 255
  // characters.
  if (name.empty() || name.size() > kMaxTranscriptionFilename) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto ch = corvane::json::decode_utf8_at(name, pos);
    if (!ch) return false;
    const char32_t c = ch->code;
    // Refuses both path separators, the C0 controls (CR and LF among them), DEL and the C1
    // controls. Working on decoded characters matters here: bytes 0x80 to 0x9F also occur inside
    // ordinary multi-byte characters and must not be refused there.
    if (c <= 0x1F || c == '/' || c == '\\' || (c >= 0x7F && c <= 0x9F)) return false;
    pos += ch->length;
  }
  return true;
}

// Tests the shape only: two lowercase ASCII letters pass whether or not the code is assigned,
// while "EN" and "en-US" fail.
bool is_language_code(std::string_view code) {
  return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool is_transcription_format(std::string_view format) {
  return format == "json" || format == "text" || format == "verbose_json";
}

// The one place that supplies the default, so the checks and the form field agree on "json" when
// the request names no format. The view may point into the request and must not outlive it.
std::string_view transcription_format(const TranscriptionRequest& request) {
  return request.response_format ? std::string_view(*request.response_format) : std::string_view("json");
}

// Shortest digits that read back to the same double, in plain decimal: never an exponent, never a trailing ".0".
std::string transcription_temperature_text(double value) {
  // A double in [0, 1] needs at most "0." and 340 digits in fixed notation.
  std::array<char, 400> buffer{};
  // Without a precision argument to_chars picks the shortest round-trip digits, so 0.2 gives "0.2"
  // and 1.0 gives "1". It also ignores the locale, which could otherwise put a comma in the
  // number.
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t scalar_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx. A two-byte character such as C3 A9 counts once: C3
  // masks to C0 and is counted, A9 masks to 80 and is not.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool is_speech_voice(std::string_view voice) {
  // Explicit ranges keep the test to ASCII; the standard isalpha depends on the locale and is
  // undefined for negative char values.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return !voice.empty() && voice.size() <= kMaxSpeechVoice && std::all_of(voice.begin(), voice.end(), letter);
}

struct SpeechFormat {
  std::string_view format;
  std::string_view media_type;
};

// Serves both directions: the request check accepts exactly these formats, and the answer check
// takes the expected media type from the same row.
constexpr std::array<SpeechFormat, 6> kSpeechFormats = {{{"mp3", "audio/mpeg"},
                                                         {"opus", "audio/ogg"},
                                                         {"aac", "audio/aac"},
                                                         {"flac", "audio/flac"},
                                                         {"wav", "audio/wav"},
                                                         {"pcm", "audio/pcm"}}};

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid; null means the format is not supported.
const SpeechFormat* speech_format(std::string_view format) {
  for (const SpeechFormat& row : kSpeechFormats) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

// Media types compare without regard to case. The whole strings must match, so a type followed by
// parameters is not equal to the bare type.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Built-in audio prices in USD: per million tokens, per minute of audio, per million input characters.
struct OpenAiTranscriptionRow {
  std::string_view model;
  std::string_view label;
  // A row fills either these three token prices or the per-minute price. The response step chooses
  // its formula by whether the per-minute price is present, so a new row must keep to one of the
  // two forms.
  std::optional<double> audio_token_price;
  std::optional<double> text_token_price;
  std::optional<double> output_token_price;
  std::optional<double> per_minute_price;
};

// Besides pricing, this table is the list of models offered and the gate for requests: a row added
// here makes its model accepted, though the refusal text names the models separately.
const std::array<OpenAiTranscriptionRow, 3>& openai_transcription_table() {
  static const std::array<OpenAiTranscriptionRow, 3> table = {{
      {"whisper-1", "Whisper (OpenAI)", std::nullopt, std::nullopt, std::nullopt, 0.006},
      {"gpt-4o-transcribe", "GPT-4o Transcribe (OpenAI)", 6.00, 2.50, 10.00, std::nullopt},
      {"gpt-4o-mini-transcribe", "GPT-4o mini Transcribe (OpenAI)", 3.00, 1.25, 5.00, std::nullopt},
  }};
  return table;
}

const OpenAiTranscriptionRow* openai_transcription_row(std::string_view model) {
  for (const OpenAiTranscriptionRow& row : openai_transcription_table()) {
    if (row.model == model) return &row;
  }
  return nullptr;
}

struct SpeechPrice {
  std::string_view model;
  double per_million_characters;
};

// Acts as the gate for speech models as well as their price list, so a model without a row is
// refused before a call is built.
constexpr std::array<SpeechPrice, 2> kOpenAiSpeechPrices = {{{"tts-1", 15.00}, {"tts-1-hd", 30.00}}};

const SpeechPrice* openai_speech_price(std::string_view model) {
  for (const SpeechPrice& row : kOpenAiSpeechPrices) {
    if (row.model == model) return &row;
  }
  return nullptr;
}

// (model, "Vendor: Name")
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kOpenRouterTranscriptionModels = {{
    {"assemblyai/universal-3-5-pro", "AssemblyAI: Universal-3.5 Pro"},
    {"deepgram/nova-3", "Deepgram: Nova-3"},
    {"elevenlabs/scribe-v2", "ElevenLabs: Scribe v2"},
    {"elevenlabs/scribe-v2-medical", "ElevenLabs: Scribe v2 Medical"},
    {"fish-audio/transcribe-1", "Fish Audio: Transcribe 1"},
    {"fish-audio/transcribe-1-pro", "Fish Audio: Transcribe 1 Pro"},
    {"google/chirp-3", "Google: Chirp 3"},
    {"google/gemini-3.5-transcribe", "Google: Gemini 3.5 Transcribe"},
    {"meta/muse-voice-transcribe-1.0", "Meta: Muse Voice Transcribe 1.0"},
    {"microsoft/mai-transcribe-1.5", "Microsoft AI: MAI-Transcribe 1.5"},
    {"microsoft/mai-transcribe-2", "Microsoft AI: MAI-Transcribe 2"},
    {"mistralai/voxtral-mini-3b-2507", "Mistral: Voxtral Mini 3B 2507"},
    {"mistralai/voxtral-mini-transcribe", "Mistral: Voxtral Mini Transcribe"},
    {"mistralai/voxtral-small-24b-2507-stt", "Mistral: Voxtral Small 24B 2507 STT"},
    {"nvidia/nemotron-3.5-asr-streaming-multilingual-0.6b", "NVIDIA: Nemotron 3.5 ASR Streaming Multilingual 0.6B"},
    {"nvidia/parakeet-tdt-0.6b-v3", "NVIDIA: Parakeet TDT 0.6B v3"},
    {"openai/gpt-4o-mini-transcribe", "OpenAI: GPT-4o Mini Transcribe"},
    {"openai/gpt-4o-transcribe", "OpenAI: GPT-4o Transcribe"},
    {"openai/gpt-transcribe", "OpenAI: GPT Transcribe"},
    {"openai/whisper-1", "OpenAI: Whisper 1"},
    {"openai/whisper-large-v3", "OpenAI: Whisper Large V3"},
    {"openai/whisper-large-v3-turbo", "OpenAI: Whisper Large V3 Turbo"},
    {"qwen/qwen3-asr-0.6b", "Qwen: Qwen3 ASR 0.6B"},
    {"qwen/qwen3-asr-1.7b", "Qwen: Qwen3 ASR 1.7B"},
    {"x-ai/grok-stt-1.0", "SpaceXAI: Grok STT 1.0"},
}};

// "Vendor: Name" becomes "Name (Vendor via OpenRouter)".
std::string openrouter_transcription_label(std::string_view display) {
  // Only the first ": " splits, so a later one would stay in the name. "OpenAI: Whisper 1" becomes
  // "Whisper 1 (OpenAI via OpenRouter)".
  const std::size_t split = display.find(": ");
  if (split == std::string_view::npos) return std::string(display) + " (via OpenRouter)";
  std::string label(display.substr(split + 2));
  label += " (";
  label += display.substr(0, split);
  label += " via OpenRouter)";
  return label;
}

// The usage's own charge when it is a number that is finite and not negative; -0 reads as 0.
std::optional<double> provider_charge(const Json& usage) {
  const Json* cost = corvane::json::object_member(usage, "cost");
  if (cost == nullptr || !usage::is_valid_charge(*cost)) return std::nullopt;
  // Adding positive zero turns -0.0 into 0.0 and leaves other finite values as they are.
  return cost->get<double>() + 0.0;
}

// Writes both members even when the cost is unknown, as null with its source, so a reader can tell
// an unknown cost from a free call. The usage must be an object or null: nlohmann::json makes an
// object of null on a keyed write but throws for other types.
void set_cost(Json& usage, std::optional<double> cost, std::string_view source) {
  usage["cost_usd"] = cost ? Json(*cost) : Json(nullptr);
  usage["cost_source"] = source;
}

std::optional<std::uint64_t> token_count(const Json& usage, std::string_view name) {
  const Json* value = corvane::json::object_member(usage, name);
  return value != nullptr ? usage::usage_count(*value) : std::nullopt;
}

// Tokens priced by the row: audio and text input must add up to the input total, input and output to the total.
std::optional<double> token_table_cost(const OpenAiTranscriptionRow& row, const Json& usage) {
  // Any gap or contradiction in the counts gives no price at all, rather than one worked out from
  // part of them.
  if (!corvane::json::type_is(usage, "tokens")) return std::nullopt;
  const Json* details = corvane::json::object_member(usage, "input_token_details");
  if (details == nullptr) return std::nullopt;
  const auto input = token_count(usage, "input_tokens");
  const auto output = token_count(usage, "output_tokens");
  const auto total = token_count(usage, "total_tokens");
  const auto audio = token_count(*details, "audio_tokens");
  const auto text = token_count(*details, "text_tokens");
  if (!input || !output || !total || !audio || !text) return std::nullopt;
  std::uint64_t input_sum = *audio;
  // Audio 900 and text 100 need an input total of exactly 1000. With 1001 one token would belong
  // to neither price, so the cost is left open; a sum that cannot be formed ends the same way.
  if (!model::add_checked(input_sum, *text) || input_sum != *input) return std::nullopt;
  std::uint64_t total_sum = *input;
  if (!model::add_checked(total_sum, *output) || total_sum != *total) return std::nullopt;
  if (!row.audio_token_price || !row.text_token_price || !row.output_token_price) return std::nullopt;
  // The prices are per million tokens. For gpt-4o-transcribe, 1000 audio, 100 text and 200 output
  // tokens give (6000 + 250 + 2000) / 1,000,000 = 0.00825 USD.
  return (static_cast<double>(*audio) * *row.audio_token_price + static_cast<double>(*text) * *row.text_token_price +
          static_cast<double>(*output) * *row.output_token_price) /
         1'000'000.0;
}

// Shared by the request check and the per-minute pricing, so NaN, infinity, zero and negative
// lengths never reach the cost formula.
bool usable_duration(const std::optional<double>& duration) {
  return duration && std::isfinite(*duration) && *duration > 0.0;
}

}  // namespace

// Shared pieces

GatewayResult<void> check_transcription_request(const TranscriptionRequest& request) {
  // The checks run in order and the first failure is the one reported. An upload of exactly
  // 25,000,000 bytes still passes.
  if (request.audio.empty() || request.audio.size() > kMaxTranscriptionAudio) {
    return refuse_audio(400, "transcription audio must contain 1 to 25000000 bytes (25 MB limit)");
  }
  if (!is_transcription_basename(request.filename)) {
    return refuse_audio(400, "transcription filename must be a basename of 1 to 255 bytes");
  }
  // Only the length is limited; an empty media type passes.
  if (request.media_type.size() > kMaxTranscriptionMediaType) {
    return refuse_audio(400, "transcription media type exceeds 128 bytes");
  }
  if (request.language && !is_language_code(*request.language)) {
    return refuse_audio(400, "transcription language must be a two-letter ISO-639-1 code");
  }
  if (request.prompt && request.prompt->size() > kMaxTranscriptionPrompt) {
    return refuse_audio(400, "transcription prompt exceeds 16384 bytes");
  }
  if (!is_transcription_format(transcription_format(request))) {
    return refuse_audio(400, "transcription response format must be json, text or verbose_json");
  }
  // Written so that NaN fails.
  if (request.temperature && !(*request.temperature >= 0.0 && *request.temperature <= 1.0)) {
    return refuse_audio(400, "transcription temperature must be from 0 to 1");
  }
  // The duration is not part of the upload; it is checked because the response step may price the
  // call by it.
  if (request.duration_seconds && !usable_duration(request.duration_seconds)) {
    return refuse_audio(400, "transcription duration must be finite and positive");
  }
  return {};
}

GatewayResult<TranscriptionUpload> transcription_upload(std::string_view base_url, std::string_view api_key,
                                                        std::string_view model, const TranscriptionRequest& request) {
  // Validation comes before anything is built, so both providers get the common limits simply by
  // ending in this function.
  if (auto checked = check_transcription_request(request); !checked) return std::unexpected(std::move(checked.error()));
  TranscriptionUpload upload;
  upload.url = std::string(trim_trailing_slashes(base_url)) + "/audio/transcriptions";
  upload.headers = bearer_only(api_key);
  upload.form_fields["model"] = model;
  // Always sent, with the default filled in, while the optional fields below are left out when the
  // request does not set them.
  upload.form_fields["response_format"] = transcription_format(request);
  if (request.language) upload.form_fields["language"] = *request.language;
  if (request.prompt) upload.form_fields["prompt"] = *request.prompt;
  if (request.temperature) upload.form_fields["temperature"] = transcription_temperature_text(*request.temperature);
  upload.audio = request.audio;
  upload.filename = request.filename;
  upload.media_type = request.media_type;
  return upload;
}

GatewayResult<Transcription> transcription_from_answer(const Json& answer) {
  const std::string* text = corvane::json::text_member(answer, "text");
  // An answer without text is the upstream's failure, hence 502. An empty string is still a valid
  // transcription.
  if (text == nullptr) return refuse_audio(502, "transcription response has no text string");
  Transcription transcription;
  transcription.text = *text;
  // Usage is optional: a missing one, or one that is not an object, leaves the default value and
  // does not fail the transcription.
  if (const Json* usage = corvane::json::object_member(answer, "usage"); usage != nullptr && usage->is_object()) {
    transcription.usage = *usage;
  }
  return transcription;
}

GatewayResult<void> check_speech_request(const Json& request) {
  const std::string* input = corvane::json::text_member(request, "input");
  // Trimming only detects blank input. Surrounding spaces still count towards the 4096 characters,
  // and the request builder sends the text untrimmed.
  if (input == nullptr || corvane::json::trim_unicode_space(*input).empty() ||
      scalar_count(*input) > kMaxSpeechInputChars) {
    return refuse_audio(400, "speech input must contain 1 to 4096 characters");
  }
  const std::string* voice = corvane::json::text_member(request, "voice");
  if (voice == nullptr || !is_speech_voice(*voice)) {
    return refuse_audio(400, "speech voice must be an ASCII word of 1 to 64 letters");
  }
  // An absent format passes; the request builder and the response step each read it as mp3.
  if (const Json* format = corvane::json::object_member(request, "response_format"); format != nullptr) {
    if (!format->is_string() || speech_format(format->get_ref<const std::string&>()) == nullptr) {
      return refuse_audio(400, "unsupported speech format");
    }
  }
  if (const Json* speed = corvane::json::object_member(request, "speed"); speed != nullptr) {
    // Written so that NaN fails.
    if (!speed->is_number() || !(speed->get<double>() >= 0.25 && speed->get<double>() <= 4.0)) {
      return refuse_audio(400, "speech speed must be from 0.25 to 4");
    }
  }
  if (const Json* stream = corvane::json::object_member(request, "stream"); stream != nullptr) {
    // An explicit false is accepted, but the member is not forwarded.
    if (!stream->is_boolean() || stream->get<bool>()) return refuse_audio(400, "speech streaming is not supported");
  }
  return {};
}

TranscriptionModel transcription_model_entry(std::string_view provider, std::string_view model,
                                             std::string_view label) {
  // The provider prefix is added even when the model id has a vendor part, so "openai/whisper-1"
  // from OpenRouter becomes "openrouter/openai/whisper-1".
  std::string id(provider);
  id += '/';
  id += model;
  return TranscriptionModel{std::move(id), std::string(provider), std::string(model), std::string(label)};
}

// OpenAI

std::vector<TranscriptionModel> openai_transcription_models() {
  std::vector<TranscriptionModel> models;
  models.reserve(openai_transcription_table().size());
  for (const OpenAiTranscriptionRow& row : openai_transcription_table()) {
    models.push_back(transcription_model_entry("openai", row.model, row.label));
  }
  return models;
}

GatewayResult<TranscriptionUpload> openai_transcription_request(const KeyedProvider& provider, std::string_view model,
                                                                const TranscriptionRequest& request) {
  // Model and format are settled first, so their errors come before those of the shared check on
  // audio, filename and the rest.
  if (openai_transcription_row(model) == nullptr) {
    return refuse_audio(400, "transcription requires whisper-1, gpt-4o-transcribe or gpt-4o-mini-transcribe");
  }
  const std::string_view format = transcription_format(request);
  // The shared check allows verbose_json because OpenRouter takes it, so it has to be refused
  // here.
  if (format == "verbose_json") return refuse_audio(400, "OpenAI transcription supports json or text response format");
  // Leaves "text" to whisper-1 alone; the other two models take only json.
  if (model != "whisper-1" && format != "json") {
    return refuse_audio(400, "GPT transcription models require json response format");
  }
  const std::string key = provider.api_key().value_or(std::string());
  return transcription_upload(provider.base_url(), key, model, request);
}

GatewayResult<Transcription> openai_transcription_response(std::string_view model, const TranscriptionRequest& request,
                                                           Json answer) {
  auto transcription = transcription_from_answer(answer);
  if (!transcription) return transcription;
  // A reference into the result, so the cost members written below are part of what is returned.
  Json& usage = transcription->usage;
  const std::optional<double> charged = provider_charge(usage);
  std::optional<double> table_cost;
  if (const OpenAiTranscriptionRow* row = openai_transcription_row(model)) {
    if (row->per_minute_price) {
      if (usable_duration(request.duration_seconds)) {
        // Ninety seconds of whisper-1 cost 90 / 60 · 0.006 = 0.009 USD. Without a usable duration
        // the table gives no cost.
        table_cost = *request.duration_seconds / 60.0 * *row->per_minute_price;
        // Recorded even when the provider's own charge wins below, and named as the caller's
        // figure because the upstream did not measure it.
        usage["caller_duration_seconds"] = *request.duration_seconds;
      }
    } else {
      table_cost = token_table_cost(*row, usage);
    }
  }
  // The upstream's own charge wins over the table's estimate, and cost_source records which one
  // was used. A charge of zero counts as a charge, since the test is for presence.
  if (charged) {
    set_cost(usage, charged, "provider");
  } else if (table_cost) {
    set_cost(usage, table_cost, "catalog");
  } else {
    set_cost(usage, std::nullopt, "unknown");
  }
  return transcription;
}

GatewayResult<UpstreamRequest> openai_speech_request(const KeyedProvider& provider, std::string_view model,
                                                     const Json& request) {
  // Must come first: it guarantees the input and voice that at() reads below, which would throw if
  // either were missing.
  if (auto checked = check_speech_request(request); !checked) return std::unexpected(std::move(checked.error()));
  if (openai_speech_price(model) == nullptr) return refuse_audio(400, "speech synthesis requires tts-1 or tts-1-hd");
  // The body is built from chosen members instead of copying the request, so other client members
  // do not reach the upstream.
  Json body = Json::object();
  body["model"] = model;
  body["input"] = request.at("input");
  body["voice"] = request.at("voice");
  const Json* format = corvane::json::object_member(request, "response_format");
  // This default has to match the one in openai_speech_response, which would otherwise expect a
  // different media type from the one asked for.
  body["response_format"] = format != nullptr ? *format : Json("mp3");
  if (const Json* speed = corvane::json::object_member(request, "speed")) body["speed"] = *speed;
  UpstreamRequest call;
  call.url = std::string(trim_trailing_slashes(provider.base_url())) + "/audio/speech";
  call.headers = bearer_only(provider.api_key().value_or(std::string()));
  call.body = std::move(body);
  return call;
}

GatewayResult<Speech> openai_speech_response(std::string_view model, const Json& request, Bytes audio,
                                             std::string_view content_type) {
  const std::string* format_text = corvane::json::text_member(request, "response_format");
  // Needs the same request the call was built from, since the expected media type follows from its
  // format.
  const SpeechFormat* format = speech_format(format_text != nullptr ? std::string_view(*format_text) : "mp3");
  if (format == nullptr) return refuse_audio(502, "unsupported speech format");
  // The generic octet-stream type is accepted for any format. Other types are refused, so a JSON
  // or HTML body is not handed on as sound.
  if (audio.empty() ||
      (!ascii_iequal(content_type, format->media_type) && !ascii_iequal(content_type, "application/octet-stream"))) {
    return refuse_audio(502, "empty speech or unexpected speech media type");
  }
  const std::string* input = corvane::json::text_member(request, "input");
  if (input == nullptr) return refuse_audio(400, "missing speech input");
  // Billing uses the same character count as the request limit, not bytes.
  const std::size_t characters = scalar_count(*input);
  Json usage = Json::object();
  usage["input_characters"] = static_cast<std::uint64_t>(characters);
  if (const SpeechPrice* price = openai_speech_price(model)) {
    // A thousand characters on tts-1-hd cost 1000 · 30 / 1,000,000 = 0.03 USD.
    set_cost(usage, static_cast<double>(characters) * price->per_million_characters / 1'000'000.0, "catalog");
  } else {
    set_cost(usage, std::nullopt, "unknown");
  }
  // The media type comes from the format table, so audio that arrived as octet-stream is still
  // labelled with its real format.
  return Speech{std::move(audio), std::string(format->media_type), std::move(usage)};
}

// OpenRouter

std::vector<TranscriptionModel> openrouter_transcription_models() {
  std::vector<TranscriptionModel> models;
  models.reserve(kOpenRouterTranscriptionModels.size());
  for (const auto& [model, display] : kOpenRouterTranscriptionModels) {
    // The table holds the display form "Vendor: Name"; the label is rewritten on each call.
    models.push_back(transcription_model_entry("openrouter", model, openrouter_transcription_label(display)));
  }
  return models;
}

GatewayResult<TranscriptionUpload> openrouter_transcription_request(const KeyedProvider& provider,
                                                                    std::string_view model,
                                                                    const TranscriptionRequest& request) {
  // No model check here, unlike the OpenAI path: the model table only feeds the listing, and an id
  // outside it is passed on.
  const std::string_view format = transcription_format(request);
  if (format != "json" && format != "verbose_json") {
    return refuse_audio(400, "OpenRouter transcription supports json or verbose_json response format");
  }
  // Tests presence, so even an empty prompt is refused rather than silently dropped.
  if (request.prompt) return refuse_audio(400, "OpenRouter transcription does not accept a prompt");
  const std::string key = provider.api_key().value_or(std::string());
  return transcription_upload(provider.base_url(), key, model, request);
}

GatewayResult<Transcription> openrouter_transcription_response(Json answer) {
  // Looked for first, because an answer carrying an error would otherwise be reported as one
  // without text and lose the upstream's message.
  if (auto error = upstream_error_message(answer)) return std::unexpected(std::move(*error));
  auto transcription = transcription_from_answer(answer);
  if (!transcription) return transcription;
  const std::optional<double> charged = provider_charge(transcription->usage);
  // There is no price table to fall back on, so without a charge from the upstream the cost is
  // null and its source "unknown".
  set_cost(transcription->usage, charged, charged ? "provider" : "unknown");
  return transcription;
}

}  // namespace corvane::providers
