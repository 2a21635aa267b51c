#pragma once
// Audio transcription and speech synthesis: the checks of a caller's transcription record and speech request, the
// prepared transcription upload, the reading of transcription answers, the built-in model tables and audio prices,
// and the OpenAI and OpenRouter operations built on them. Nothing here sends anything or reads the catalogue.
//
// Every failure is a ProviderError without retry delay: 400 for what the caller sent, 502 for what came back.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/keyed_provider.hpp"
#include "providers/media.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// Audio 1 to 25,000,000 bytes; filename a basename of 1 to 255 bytes of valid UTF-8 with no control character,
// "/" or "\"; media type at most 128 bytes; language two bytes a-z; prompt at most 16,384 bytes; response format
// (absent: "json") "json", "text" or "verbose_json"; temperature from 0 to 1; duration finite and positive. The
// first failing rule, in that order, is reported.
GatewayResult<void> check_transcription_request(const TranscriptionRequest& request);

// The upload to `base_url` (trailing "/" removed) + "/audio/transcriptions" with one Authorization header, after
// check_transcription_request. Form fields: model, response_format (or "json"), language, prompt, and temperature
// as the shortest plain decimal that reads back to the same double ("1", "0.2", "0.0000001").
GatewayResult<TranscriptionUpload> transcription_upload(std::string_view base_url, std::string_view api_key,
                                                        std::string_view model, const TranscriptionRequest& request);

// The answer's text `text` and a copy of its `usage` object (empty when it has none); 502 "transcription response
// has no text string" when `text` is not a JSON string.
GatewayResult<Transcription> transcription_from_answer(const nlohmann::json& answer);

// input (1 to 4096 characters, not blank), voice (1 to 64 ASCII letters), response_format (a known format),
// speed (a number from 0.25 to 4), stream (absent or false), in that order.
GatewayResult<void> check_speech_request(const nlohmann::json& request);

// id = provider + "/" + model.
TranscriptionModel transcription_model_entry(std::string_view provider, std::string_view model,
                                             std::string_view label);

// OpenAI: whisper-1 (priced per minute of audio), gpt-4o-transcribe and gpt-4o-mini-transcribe (priced per token),
// tts-1 and tts-1-hd (priced per input character).
std::vector<TranscriptionModel> openai_transcription_models();
GatewayResult<TranscriptionUpload> openai_transcription_request(const KeyedProvider& provider, std::string_view model,
                                                                const TranscriptionRequest& request);
// The usage gains cost_usd and cost_source: the answer's own usable `cost` ("provider"), else the table cost
// ("catalog"), else null ("unknown"); whisper-1 also records the caller's duration as caller_duration_seconds.
GatewayResult<Transcription> openai_transcription_response(std::string_view model, const TranscriptionRequest& request,
                                                           nlohmann::json answer);
GatewayResult<gateway::UpstreamRequest> openai_speech_request(const KeyedProvider& provider, std::string_view model,
                                                              const nlohmann::json& request);
// The audio unchanged when it is not empty and its content type is the format's media type or
// "application/octet-stream" (ASCII case ignored, parameters not allowed).
GatewayResult<Speech> openai_speech_response(std::string_view model, const nlohmann::json& request, Bytes audio,
                                             std::string_view content_type);

// OpenRouter: its table of 25 transcription models, labelled "<name> (<vendor> via OpenRouter)".
std::vector<TranscriptionModel> openrouter_transcription_models();
// Only "json" or "verbose_json", and no prompt (not even an empty one), checked before the shared rules.
GatewayResult<TranscriptionUpload> openrouter_transcription_request(const KeyedProvider& provider,
                                                                    std::string_view model,
                                                                    const TranscriptionRequest& request);
// The answer's error body first; the usage keeps every member and gains cost_usd and cost_source from its own
// `cost` ("provider") or null ("unknown").
GatewayResult<Transcription> openrouter_transcription_response(nlohmann::json answer);

}  // namespace corvane::providers
