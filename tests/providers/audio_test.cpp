/*
 * Checks transcription and speech synthesis from the request rules to the cost record, without any
 * network traffic. For transcription, a request is checked and made into an upload record, and
 * later the upstream's JSON answer is read into a text and a usage object with its cost; speech
 * goes the same way with a JSON body and audio bytes. Providers add their own rules around the
 * shared ones, so many cases break two rules at once to show which is reported. The two provider
 * objects are shared by the tests and constant, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/anthropic.hpp"
#include "providers/audio.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_family.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::HeaderList;
using Json = nlohmann::json;

// The refusal texts are compared in full, so a change of wording in the providers has to be made
// here as well.
constexpr const char* kAudioSize = "transcription audio must contain 1 to 25000000 bytes (25 MB limit)";
constexpr const char* kFilename = "transcription filename must be a basename of 1 to 255 bytes";
constexpr const char* kMediaType = "transcription media type exceeds 128 bytes";
constexpr const char* kLanguage = "transcription language must be a two-letter ISO-639-1 code";
constexpr const char* kPrompt = "transcription prompt exceeds 16384 bytes";
constexpr const char* kFormat = "transcription response format must be json, text or verbose_json";
constexpr const char* kTemperature = "transcription temperature must be from 0 to 1";
constexpr const char* kDuration = "transcription duration must be finite and positive";
// From here on, the texts of single providers are mixed with the shared ones. The provider tests
// rely on the difference to tell which check answered.
constexpr const char* kOpenAiModel = "transcription requires whisper-1, gpt-4o-transcribe or gpt-4o-mini-transcribe";
constexpr const char* kOpenAiFormat = "OpenAI transcription supports json or text response format";
constexpr const char* kGptFormat = "GPT transcription models require json response format";
constexpr const char* kRouterFormat = "OpenRouter transcription supports json or verbose_json response format";
constexpr const char* kRouterPrompt = "OpenRouter transcription does not accept a prompt";
constexpr const char* kNoText = "transcription response has no text string";
constexpr const char* kSpeechInput = "speech input must contain 1 to 4096 characters";
constexpr const char* kSpeechVoice = "speech voice must be an ASCII word of 1 to 64 letters";
constexpr const char* kSpeechFormat = "unsupported speech format";
constexpr const char* kSpeechSpeed = "speech speed must be from 0.25 to 4";
constexpr const char* kSpeechStream = "speech streaming is not supported";
constexpr const char* kSpeechModel = "speech synthesis requires tts-1 or tts-1-hd";
constexpr const char* kSpeechAnswer = "empty speech or unexpected speech media type";

const OpenAiProvider& test_openai() {
  // The base URL ends in two slashes on purpose: the URLs expected below have a single slash
  // before the path, so trailing slashes must be removed.
  static const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1//");
  return provider;
}

const OpenRouterProvider& test_router() {
  static const OpenRouterProvider provider("or-test", "http://127.0.0.1:9/api/v1");
  return provider;
}

using provider_tests::compact;

// A request that passes every shared check with all optional members unset. Each test starts from
// it and changes only what it is about, so a refusal can be traced to that change.
TranscriptionRequest small_request() {
  TranscriptionRequest request;
  request.audio = Bytes{1, 2, 3};
  request.filename = "clip.mp3";
  request.media_type = "audio/mpeg";
  return request;
}

// Compares the whole error, not just the text. A refusal made locally or from an answer body must
// carry no retry delay.
void expect_refusal(const GatewayError& error, std::uint16_t status, std::string_view text) {
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError) << error.display();
  EXPECT_EQ(error.status, status) << error.display();
  EXPECT_EQ(error.text, text);
  EXPECT_FALSE(error.retry_after.has_value());
}

// "" expects success.
template <class Result>
void expect_outcome(const Result& result, std::string_view message, std::uint16_t status, const std::string& label) {
  if (message.empty()) {
    // The streamed part of a gtest check is evaluated only when the check fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error().display();
    return;
  }
  // The assertion returns from this helper only. The loop that called it goes on with its next
  // case.
  ASSERT_FALSE(result.has_value()) << label;
  EXPECT_EQ(result.error().status, status) << label;
  EXPECT_EQ(result.error().text, message) << label;
}

TEST(TranscriptionChecks, EachRuleAndItsBoundary) {
  struct Case {
    // The label is the only thing that tells the cases apart in a failure message, since they
    // share one loop.
    std::string label;
    std::function<void(TranscriptionRequest&)> change;
    const char* message;
  };
  // Limits are inclusive and count bytes: 25,000,000 bytes of audio pass and one more fails. Names
  // may hold spaces and accented letters, but not separators, control characters or broken UTF-8;
  // C2 85 is valid UTF-8 and is refused because it encodes a control character. NaN needs its own
  // cases because every ordered comparison with it is false, so a test such as "below 0 or above
  // 1" would let it through.
  const std::vector<Case> cases = {
      {"audio at the limit", [](auto& r) { r.audio.assign(25'000'000, 7); }, ""},
      {"audio one over", [](auto& r) { r.audio.assign(25'000'001, 7); }, kAudioSize},
      {"no audio", [](auto& r) { r.audio.clear(); }, kAudioSize},
      {"space in name", [](auto& r) { r.filename = "a b.mp3"; }, ""},
      {"non-ASCII name", [](auto& r) { r.filename = "caf\xC3\xA9.mp3"; }, ""},
      {"255-byte name", [](auto& r) { r.filename = std::string(255, 'a'); }, ""},
      {"256-byte name", [](auto& r) { r.filename = std::string(256, 'a'); }, kFilename},
      {"slash", [](auto& r) { r.filename = "a/b"; }, kFilename},
      {"backslash", [](auto& r) { r.filename = "a\\b"; }, kFilename},
      {"tab", [](auto& r) { r.filename = "a\tb"; }, kFilename},
      {"CR LF", [](auto& r) { r.filename = "a\r\nb"; }, kFilename},
      {"DEL", [](auto& r) { r.filename = "a\x7f"; }, kFilename},
      {"C1 control", [](auto& r) { r.filename = "a\xC2\x85"; }, kFilename},
      {"not UTF-8", [](auto& r) { r.filename = "a\xFF.mp3"; }, kFilename},
      {"empty name", [](auto& r) { r.filename.clear(); }, kFilename},
      {"media type 128", [](auto& r) { r.media_type = std::string(128, 'm'); }, ""},
      {"media type 129", [](auto& r) { r.media_type = std::string(129, 'm'); }, kMediaType},
      {"empty media type", [](auto& r) { r.media_type.clear(); }, ""},
      {"language en", [](auto& r) { r.language = "en"; }, ""},
      {"language EN", [](auto& r) { r.language = "EN"; }, kLanguage},
      {"language eng", [](auto& r) { r.language = "eng"; }, kLanguage},
      {"language empty", [](auto& r) { r.language = ""; }, kLanguage},
      {"prompt at the limit", [](auto& r) { r.prompt = std::string(16'384, 'p'); }, ""},
      {"prompt one over", [](auto& r) { r.prompt = std::string(16'385, 'p'); }, kPrompt},
      {"empty prompt", [](auto& r) { r.prompt = ""; }, ""},
      {"format verbose_json", [](auto& r) { r.response_format = "verbose_json"; }, ""},
      {"format srt", [](auto& r) { r.response_format = "srt"; }, kFormat},
      {"format JSON", [](auto& r) { r.response_format = "JSON"; }, kFormat},
      {"temperature 0", [](auto& r) { r.temperature = 0.0; }, ""},
      {"temperature 1", [](auto& r) { r.temperature = 1.0; }, ""},
      {"temperature 1.5", [](auto& r) { r.temperature = 1.5; }, kTemperature},
      {"temperature below 0", [](auto& r) { r.temperature = -0.01; }, kTemperature},
      {"temperature NaN", [](auto& r) { r.temperature = std::nan(""); }, kTemperature},
      {"duration 90", [](auto& r) { r.duration_seconds = 90.0; }, ""},
      {"duration 0", [](auto& r) { r.duration_seconds = 0.0; }, kDuration},
      {"duration -1", [](auto& r) { r.duration_seconds = -1.0; }, kDuration},
      {"duration infinite", [](auto& r) { r.duration_seconds = std::numeric_limits<double>::infinity(); }, kDuration},
      {"duration NaN", [](auto& r) { r.duration_seconds = std::nan(""); }, kDuration},
      // The first failing rule wins.
      {"audio before name", [](auto& r) { r.audio.clear(); r.filename.clear(); }, kAudioSize},
      {"name before media type", [](auto& r) { r.filename = "a/b"; r.media_type = std::string(200, 'm'); }, kFilename},
      {"language before prompt", [](auto& r) { r.language = "EN"; r.prompt = std::string(20'000, 'p'); }, kLanguage},
      {"format before temperature", [](auto& r) { r.response_format = "srt"; r.temperature = 2.0; }, kFormat},
      {"temperature before duration", [](auto& r) { r.temperature = 2.0; r.duration_seconds = 0.0; }, kTemperature},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, so that no change leaks into the next one.
    TranscriptionRequest request = small_request();
    c.change(request);
    expect_outcome(check_transcription_request(request), c.message, 400, c.label);
  }
}

TEST(TranscriptionUpload, PreparedRecord) {
  TranscriptionRequest request = small_request();
  request.language = "en";
  request.prompt = "names: Ada";
  request.response_format = "text";
  request.temperature = 0.2;
  const auto upload = test_openai().transcription_request("whisper-1", request);
  ASSERT_TRUE(upload) << upload.error().display();
  // The path is added to the base URL after both trailing slashes are gone.
  EXPECT_EQ(upload->url, "http://127.0.0.1:9/v1/audio/transcriptions");
  EXPECT_EQ(upload->headers, (HeaderList{{"Authorization", "Bearer sk-test"}}));
  // Form fields are text, which is why the temperature appears as the string "0.2" and not as a
  // number.
  EXPECT_EQ(compact(upload->form_fields),
            R"({"language":"en","model":"whisper-1","prompt":"names: Ada","response_format":"text","temperature":"0.2"})");
  EXPECT_EQ(upload->audio, request.audio);
  EXPECT_EQ(upload->filename, "clip.mp3");
  EXPECT_EQ(upload->media_type, "audio/mpeg");

  // The shared function does not judge the model name; "m" is accepted. An unset format is sent as
  // json, and the other unset members leave no field behind.
  const auto plain = transcription_upload("http://127.0.0.1:9", "k", "m", small_request());
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->url, "http://127.0.0.1:9/audio/transcriptions");
  EXPECT_EQ(compact(plain->form_fields), R"({"model":"m","response_format":"json"})");
}

TEST(TranscriptionUpload, TemperatureIsPlainShortestDecimal) {
  // The text has no exponent, so 1e-7 is written out as 0.0000001, and it has as few digits as
  // will still read back to the same double. That is why 0.1 + 0.2 needs 17 digits while 0.2 needs
  // one.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},         {1.0, "1"},           {0.2, "0.2"},
      {1e-7, "0.0000001"}, {0.5, "0.5"},        {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},       {1e-20, "0.00000000000000000001"},
  };
  for (const auto& [value, text] : cases) {
    TranscriptionRequest request = small_request();
    request.temperature = value;
    const auto upload = transcription_upload("http://127.0.0.1:9", "k", "m", request);
    ASSERT_TRUE(upload) << text;
    const std::string written = upload->form_fields.at("temperature").get<std::string>();
    EXPECT_EQ(written, text);
    // Reading the text back must give exactly the same double, hence EQ and not NEAR.
    EXPECT_EQ(std::stod(written), value) << text;
  }
}

TEST(TranscriptionUpload, NothingPreparedOnRefusal) {
  TranscriptionRequest request = small_request();
  request.language = "eng";
  // The shared function runs the checks itself, so a caller that goes straight to it gets the
  // refusal instead of a record.
  const auto upload = transcription_upload("http://127.0.0.1:9", "k", "m", request);
  ASSERT_FALSE(upload);
  expect_refusal(upload.error(), 400, kLanguage);
}

TEST(OpenAiTranscription, ProviderRulesBeforeSharedOnes) {
  struct Case {
    std::string model;
    std::optional<std::string> format;
    bool empty_audio;
    const char* message;
  };
  // The cases fix the order of the checks. The model comes first: whisper-2 is reported although
  // format and audio are bad too. Then verbose_json is refused for both families, then GPT models
  // refuse whatever is not json, and the shared rules come last, so "srt" gives a different
  // message for whisper-1 than for a GPT model. A missing format counts as json. The name must be
  // bare; a provider prefix makes it unknown.
  const std::vector<Case> cases = {
      {"whisper-1", "text", false, ""},
      {"whisper-1", std::nullopt, false, ""},
      {"gpt-4o-transcribe", "json", false, ""},
      {"gpt-4o-mini-transcribe", std::nullopt, false, ""},
      {"gpt-4o-transcribe", "text", false, kGptFormat},
      {"gpt-4o-mini-transcribe", "srt", true, kGptFormat},
      {"whisper-1", "verbose_json", false, kOpenAiFormat},
      {"gpt-4o-transcribe", "verbose_json", true, kOpenAiFormat},
      {"whisper-1", "srt", false, kFormat},
      {"whisper-1", "json", true, kAudioSize},
      {"whisper-2", "verbose_json", true, kOpenAiModel},
      {"openai/whisper-1", std::nullopt, false, kOpenAiModel},
  };
  for (const Case& c : cases) {
    TranscriptionRequest request = small_request();
    request.response_format = c.format;
    if (c.empty_audio) request.audio.clear();
    expect_outcome(test_openai().transcription_request(c.model, request), c.message, 400,
                   c.model + " " + c.format.value_or("(none)"));
  }
}

TEST(OpenRouterTranscription, ProviderRulesBeforeSharedOnes) {
  struct Case {
    std::optional<std::string> format;
    std::optional<std::string> prompt;
    bool empty_audio;
    const char* message;
  };
  // Format is checked before prompt, and both before the shared rules, which is why empty audio is
  // reported only in the last case. An empty prompt is still a prompt and is refused, although the
  // shared rules allow one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, ""},
      {"verbose_json", std::nullopt, false, ""},
      {"text", "p", true, kRouterFormat},
      {"srt", std::nullopt, true, kRouterFormat},
      {"json", "", true, kRouterPrompt},
      {"json", "who", false, kRouterPrompt},
      {"json", std::nullopt, true, kAudioSize},
  };
  for (const Case& c : cases) {
    TranscriptionRequest request = small_request();
    request.response_format = c.format;
    request.prompt = c.prompt;
    if (c.empty_audio) request.audio.clear();
    expect_outcome(test_router().transcription_request("openai/whisper-1", request), c.message, 400,
                   c.format.value_or("(none)") + " prompt " + c.prompt.value_or("(none)"));
  }
  // The model name goes out whole, with its vendor prefix, whereas the OpenAI provider refuses
  // that same name.
  const auto upload = test_router().transcription_request("openai/whisper-1", small_request());
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->url, "http://127.0.0.1:9/api/v1/audio/transcriptions");
  EXPECT_EQ(upload->headers, (HeaderList{{"Authorization", "Bearer or-test"}}));
  EXPECT_EQ(compact(upload->form_fields), R"({"model":"openai/whisper-1","response_format":"json"})");
}

TEST(OpenAiTranscription, CostOfEachPricingKind) {
  // The counts agree with each other: 80 + 20 = 100 input tokens, and 100 + 50 = 150 in total.
  // Most cases below break one of these sums or types.
  const Json tokens = Json::parse(
      R"({"type":"tokens","input_tokens":100,"input_token_details":{"audio_tokens":80,"text_tokens":20},"output_tokens":50,"total_tokens":150})");
  // The usage is taken by value, so each case changes its own copy and the base record stays as it
  // is.
  const auto with_usage = [](Json usage, const std::function<void(Json&)>& change) {
    change(usage);
    return Json{{"text", "hello"}, {"usage", usage}};
  };
  struct Case {
    std::string label;
    std::string model;
    std::optional<double> duration;
    Json answer;
    std::optional<double> cost;  // nothing: null
    const char* source;
  };
  const auto same = [](Json&) {};
  // A valid "cost" from the upstream comes first. After that the catalogue prices tokens or
  // minutes, and otherwise the cost is unknown. Token counts must be non-negative integers whose
  // sums agree; 50.0 is refused because it is a float. A cost given as text is ignored, so the 60
  // seconds of that case are priced at 0.006. The mini model comes to half the price of the larger
  // one for the same counts.
  const std::vector<Case> cases = {
      {"whisper without duration", "whisper-1", std::nullopt, Json{{"text", "hi"}}, std::nullopt, "unknown"},
      {"tokens", "gpt-4o-transcribe", std::nullopt, with_usage(tokens, same), 0.00103, "catalog"},
      {"mini tokens", "gpt-4o-mini-transcribe", std::nullopt, with_usage(tokens, same), 0.000515, "catalog"},
      {"total off by one", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u["total_tokens"] = 151; }), std::nullopt, "unknown"},
      {"input parts off", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u["input_token_details"]["text_tokens"] = 21; }), std::nullopt, "unknown"},
      {"type not tokens", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u["type"] = "duration"; }), std::nullopt, "unknown"},
      {"float count", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u["output_tokens"] = 50.0; }), std::nullopt, "unknown"},
      {"negative count", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u["input_token_details"]["audio_tokens"] = -80; }), std::nullopt, "unknown"},
      {"no details", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u.erase("input_token_details"); }), std::nullopt, "unknown"},
      {"overflowing sum", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens,
                  [](Json& u) {
                    // The largest 64-bit value plus 101 wraps around to 100, which is exactly
                    // input_tokens. A sum without an overflow check would accept these counts and
                    // price them.
                    u["input_token_details"]["audio_tokens"] = std::numeric_limits<std::uint64_t>::max();
                    u["input_token_details"]["text_tokens"] = 101;
                  }),
       std::nullopt, "unknown"},
      {"provider cost wins", "gpt-4o-transcribe", std::nullopt,
       with_usage(tokens, [](Json& u) { u["cost"] = 0.01; }), 0.01, "provider"},
      {"whisper cost given", "whisper-1", 90.0, Json{{"text", "hi"}, {"usage", {{"cost", 0.01}}}}, 0.01, "provider"},
      {"integer cost", "whisper-1", std::nullopt, Json{{"text", "hi"}, {"usage", {{"cost", 2}}}}, 2.0, "provider"},
      {"negative cost", "whisper-1", std::nullopt, Json{{"text", "hi"}, {"usage", {{"cost", -1}}}}, std::nullopt,
       "unknown"},
      {"text cost", "whisper-1", 60.0, Json{{"text", "hi"}, {"usage", {{"cost", "0.01"}}}}, 0.006, "catalog"},
      {"unknown model", "whisper-2", 90.0, with_usage(tokens, same), std::nullopt, "unknown"},
      {"usage not an object", "gpt-4o-transcribe", std::nullopt, Json{{"text", "hi"}, {"usage", 3}}, std::nullopt,
       "unknown"},
  };
  for (const Case& c : cases) {
    TranscriptionRequest request = small_request();
    request.duration_seconds = c.duration;
    const auto got = test_openai().transcription_response(c.model, request, c.answer);
    // An unknown cost is not a failure: the text is still returned, and only the usage record says
    // that there is no price.
    ASSERT_TRUE(got) << c.label << ": " << got.error().display();
    const Json& usage = got->usage;
    EXPECT_EQ(usage.at("cost_source"), c.source) << c.label;
    if (c.cost) {
      // The cost must be a float even when the upstream sent the integer 2, so readers of the
      // record meet a single number type.
      ASSERT_TRUE(usage.at("cost_usd").is_number_float()) << c.label << " " << compact(usage);
      // Prices are products of decimal fractions that a double cannot hold exactly, so a tiny
      // difference is allowed.
      EXPECT_NEAR(usage.at("cost_usd").get<double>(), *c.cost, 1e-12) << c.label;
    } else {
      EXPECT_TRUE(usage.at("cost_usd").is_null()) << c.label << " " << compact(usage);
    }
  }
}

TEST(OpenAiTranscription, WhisperMinutePriceAndCallerDuration) {
  TranscriptionRequest request = small_request();
  // 90 seconds are 1.5 minutes at 0.006 each. The product in double is 0.009000000000000001, and
  // the exact text is expected below, so cost_usd is not rounded.
  request.duration_seconds = 90.0;
  const auto got = test_openai().transcription_response("whisper-1", request, Json{{"text", "hello"}});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->text, "hello");
  EXPECT_EQ(compact(got->usage),
            R"({"caller_duration_seconds":90.0,"cost_source":"catalog","cost_usd":0.009000000000000001})");

  // The duration is recorded even when the upstream's own charge wins; the charge stays and -0 reads as 0.
  const auto charged = test_openai().transcription_response(
      "whisper-1", request, Json::parse(R"({"text":"hello","usage":{"cost":-0.0,"cost_usd":5,"seconds":90}})"));
  ASSERT_TRUE(charged) << charged.error().display();
  // The upstream's cost_usd of 5 is overwritten, because that member is worked out from "cost".
  // The members "cost" and "seconds" pass through untouched.
  EXPECT_EQ(compact(charged->usage),
            R"({"caller_duration_seconds":90.0,"cost":-0.0,"cost_source":"provider","cost_usd":0.0,"seconds":90})");
}

TEST(TranscriptionAnswer, TextMustBeAString) {
  // Each of these parses as JSON but has no text string, so the fault lies with the upstream and
  // the status is 502. The last one shows that the OpenAI provider does not read an error object
  // here, unlike OpenRouter.
  for (const char* answer : {R"({"usage":{}})", R"({"text":5})", R"({"text":null})", R"(["text"])", R"("hello")",
                             R"({"error":{"message":"bad"}})"}) {
    const auto openai = test_openai().transcription_response("whisper-1", small_request(), Json::parse(answer));
    ASSERT_FALSE(openai) << answer;
    expect_refusal(openai.error(), 502, kNoText);
  }
  // An empty text is a valid answer, for instance for silence. A usage that is not an object is
  // replaced by an empty one, and this shared step adds no cost members; the providers do that.
  const auto read = transcription_from_answer(Json::parse(R"({"text":"","usage":[1]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "");
  EXPECT_EQ(compact(read->usage), "{}");
}

TEST(OpenRouterTranscription, ProviderCostOrUnknown) {
  struct Case {
    const char* answer;
    const char* usage;
  };
  // A cost of 0 is a real price and is kept as coming from the provider, which differs from having
  // no cost. Negative or textual costs stay in the record as received but lead to an unknown cost.
  // An "error" member that is null does not count as an error.
  const std::vector<Case> cases = {
      {R"({"text":"hi","usage":{"cost":0.0012,"seconds":3}})",
       R"({"cost":0.0012,"cost_source":"provider","cost_usd":0.0012,"seconds":3})"},
      {R"({"text":"hi","usage":{"cost":0}})", R"({"cost":0,"cost_source":"provider","cost_usd":0.0})"},
      {R"({"text":"hi","usage":{"cost":-1}})", R"({"cost":-1,"cost_source":"unknown","cost_usd":null})"},
      {R"({"text":"hi","usage":{"cost":"0.0012"}})", R"({"cost":"0.0012","cost_source":"unknown","cost_usd":null})"},
      {R"({"text":"hi"})", R"({"cost_source":"unknown","cost_usd":null})"},
      {R"({"text":"hi","error":null})", R"({"cost_source":"unknown","cost_usd":null})"},
  };
  for (const Case& c : cases) {
    const auto got = test_router().transcription_response("openai/whisper-1", small_request(), Json::parse(c.answer));
    ASSERT_TRUE(got) << c.answer << ": " << got.error().display();
    EXPECT_EQ(got->text, "hi");
    EXPECT_EQ(compact(got->usage), c.usage) << c.answer;
  }
}

TEST(OpenRouterTranscription, ErrorBodyThenMissingText) {
  // The error wins although a text is present as well, and its numeric code becomes the status.
  const auto limited = test_router().transcription_response(
      "m", small_request(), Json::parse(R"({"error":{"code":429,"message":"slow down"},"text":"hi"})"));
  ASSERT_FALSE(limited);
  expect_refusal(limited.error(), 429, "slow down");
  // A code that is not a number falls back to 400, and a missing message to "unknown error".
  const auto vague = test_router().transcription_response("m", small_request(),
                                                          Json::parse(R"({"error":{"code":"bad"}})"));
  ASSERT_FALSE(vague);
  expect_refusal(vague.error(), 400, "unknown error");
  // With neither an error nor a text, the shared check for the text answers with 502.
  const auto empty = test_router().transcription_response("m", small_request(), Json::object());
  ASSERT_FALSE(empty);
  expect_refusal(empty.error(), 502, kNoText);
}

TEST(TranscriptionModels, BuiltInTables) {
  const std::vector<TranscriptionModel> openai = test_openai().transcription_models();
  // The members are id, provider, model and label. The comparison covers the order of the list
  // too.
  const std::vector<TranscriptionModel> expected = {
      {"openai/whisper-1", "openai", "whisper-1", "Whisper (OpenAI)"},
      {"openai/gpt-4o-transcribe", "openai", "gpt-4o-transcribe", "GPT-4o Transcribe (OpenAI)"},
      {"openai/gpt-4o-mini-transcribe", "openai", "gpt-4o-mini-transcribe", "GPT-4o mini Transcribe (OpenAI)"},
  };
  EXPECT_EQ(openai, expected);

  const std::vector<TranscriptionModel> router = test_router().transcription_models();
  // The size is asserted before front(), back() and index 9 are read. Adding or removing a model
  // means changing this number and perhaps the entries checked by position.
  ASSERT_EQ(router.size(), 25u);
  EXPECT_EQ(router.front(), (TranscriptionModel{"openrouter/assemblyai/universal-3-5-pro", "openrouter",
                                                "assemblyai/universal-3-5-pro",
                                                "Universal-3.5 Pro (AssemblyAI via OpenRouter)"}));
  EXPECT_EQ(router[9].label, "MAI-Transcribe 1.5 (Microsoft AI via OpenRouter)");
  EXPECT_EQ(router.back().id, "openrouter/x-ai/grok-stt-1.0");
  EXPECT_EQ(router.back().label, "Grok STT 1.0 (SpaceXAI via OpenRouter)");
  // A set drops duplicates, so equal sizes at the end prove that each id occurs once.
  std::set<std::string> ids;
  for (const TranscriptionModel& entry : router) {
    EXPECT_EQ(entry.id, "openrouter/" + entry.model);
    EXPECT_EQ(entry.provider, "openrouter");
    ids.insert(entry.id);
  }
  EXPECT_EQ(ids.size(), router.size());
  EXPECT_EQ(transcription_model_entry("openai", "whisper-1", "W").id, "openai/whisper-1");
}

TEST(AudioRefusals, OtherProvidersKeepTheSharedOnes) {
  const XaiProvider xai("k", "http://127.0.0.1:9/v1");
  const AnthropicProvider anthropic("k", "http://127.0.0.1:9/v1");
  const GeminiProvider gemini("k", "http://127.0.0.1:9/v1");
  const OpenAiCompatProvider compat("local", "http://127.0.0.1:9/v1", std::nullopt, model::WireFormat::openai_chat);
  const Json speech = Json::parse(R"({"input":"hi","voice":"alloy"})");
  // The calls go through base class pointers, so what is tested is the behaviour a provider has as
  // a plain Provider.
  const std::vector<const Provider*> providers = {&xai, &anthropic, &gemini, &compat};
  for (const Provider* provider : providers) {
    EXPECT_TRUE(provider->transcription_models().empty()) << provider->name();
    // The model and the request would be accepted by the OpenAI provider, so the refusal can only
    // come from this provider's lack of support.
    const auto upload = provider->transcription_request("whisper-1", small_request());
    ASSERT_FALSE(upload) << provider->name();
    expect_refusal(upload.error(), 400, kNoTranscription);
    // The answer side must refuse as well, even for a well-formed answer.
    const auto answer = provider->transcription_response("whisper-1", small_request(), Json{{"text", "hi"}});
    ASSERT_FALSE(answer) << provider->name();
    expect_refusal(answer.error(), 400, kNoTranscription);
    const auto call = provider->speech_request("tts-1", speech);
    ASSERT_FALSE(call) << provider->name();
    expect_refusal(call.error(), 400, kNoSpeech);
    const auto audio = provider->speech_response("tts-1", speech, Bytes{1}, "audio/mpeg");
    ASSERT_FALSE(audio) << provider->name();
    expect_refusal(audio.error(), 400, kNoSpeech);
  }
  // OpenRouter transcribes but does not speak, so it keeps the shared refusal for one half only.
  const auto router_speech = test_router().speech_request("tts-1", speech);
  ASSERT_FALSE(router_speech);
  expect_refusal(router_speech.error(), 400, kNoSpeech);
  const auto router_audio = test_router().speech_response("tts-1", speech, Bytes{1}, "audio/mpeg");
  ASSERT_FALSE(router_audio);
  expect_refusal(router_audio.error(), 400, kNoSpeech);
}

// Repeats a whole piece, which the fill constructor of std::string cannot do for characters of
// several bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SpeechChecks, EachRuleAndItsBoundary) {
  const std::string grin = "\xF0\x9F\x98\x80";  // four bytes, one character
  struct Case {
    std::string label;
    Json changes;  // members set on {"input":"hello","voice":"alloy"}; null values included
    const char* message;
  };
  // The input limit counts characters, not bytes: 4096 emoji take 16384 bytes and pass. It is
  // applied before trimming, so a space plus 4096 letters is refused, yet an input of nothing but
  // white space counts as empty; E3 80 80 is the ideographic space. For format, speed and stream,
  // null is not the same as absent and is refused. The speed limits 0.25 and 4 are both allowed.
  // The last four cases give the order: input, voice, format, speed, stream.
  const std::vector<Case> cases = {
      {"minimal", Json::object(), ""},
      {"4096 four-byte characters", {{"input", repeated(grin, 4096)}}, ""},
      {"4097 characters", {{"input", repeated("a", 4097)}}, kSpeechInput},
      {"limit counted before trimming", {{"input", " " + repeated("a", 4096)}}, kSpeechInput},
      {"spaces only", {{"input", "   "}}, kSpeechInput},
      {"Unicode space only", {{"input", "\xE3\x80\x80\n"}}, kSpeechInput},
      {"empty input", {{"input", ""}}, kSpeechInput},
      {"input a number", {{"input", 5}}, kSpeechInput},
      {"input null", {{"input", nullptr}}, kSpeechInput},
      {"voice upper and lower", {{"voice", "Alloy"}}, ""},
      {"voice of 64 letters", {{"voice", std::string(64, 'v')}}, ""},
      {"voice of 65 letters", {{"voice", std::string(65, 'v')}}, kSpeechVoice},
      {"voice with a hyphen", {{"voice", "al-loy"}}, kSpeechVoice},
      {"voice with a digit", {{"voice", "alloy2"}}, kSpeechVoice},
      {"empty voice", {{"voice", ""}}, kSpeechVoice},
      {"voice not a text", {{"voice", 1}}, kSpeechVoice},
      {"format wav", {{"response_format", "wav"}}, ""},
      {"format pcm", {{"response_format", "pcm"}}, ""},
      {"format MP3", {{"response_format", "MP3"}}, kSpeechFormat},
      {"format null", {{"response_format", nullptr}}, kSpeechFormat},
      {"format a number", {{"response_format", 3}}, kSpeechFormat},
      {"speed 0.25", {{"speed", 0.25}}, ""},
      {"speed 4", {{"speed", 4}}, ""},
      {"speed 4.01", {{"speed", 4.01}}, kSpeechSpeed},
      {"speed 0.24", {{"speed", 0.24}}, kSpeechSpeed},
      {"speed as text", {{"speed", "1"}}, kSpeechSpeed},
      {"speed null", {{"speed", nullptr}}, kSpeechSpeed},
      {"stream false", {{"stream", false}}, ""},
      {"stream true", {{"stream", true}}, kSpeechStream},
      {"stream null", {{"stream", nullptr}}, kSpeechStream},
      {"input before voice", {{"input", ""}, {"voice", ""}}, kSpeechInput},
      {"voice before format", {{"voice", "a b"}, {"response_format", "ogg"}}, kSpeechVoice},
      {"format before speed", {{"response_format", "ogg"}, {"speed", 9}}, kSpeechFormat},
      {"speed before stream", {{"speed", 9}, {"stream", true}}, kSpeechSpeed},
  };
  for (const Case& c : cases) {
    Json request{{"input", "hello"}, {"voice", "alloy"}};
    // The changes are laid over a valid request, so a member named in both takes the value from
    // the case.
    for (const auto& [name, value] : c.changes.items()) request[name] = value;
    expect_outcome(check_speech_request(request), c.message, 400, c.label);
  }
  // A request that is not an object is treated like one without input, the first member to be
  // checked.
  expect_outcome(check_speech_request(Json::array()), kSpeechInput, 400, "not an object");
  // There is no default voice, whereas a missing format or speed is accepted.
  Json no_voice{{"input", "hello"}};
  expect_outcome(check_speech_request(no_voice), kSpeechVoice, 400, "no voice");
}

TEST(OpenAiSpeech, RequestBody) {
  // The body is put together from the members that are supported: "instructions" and "stream" do
  // not appear in it, and the missing format is filled in as mp3.
  const auto call = test_openai().speech_request(
      "tts-1", Json::parse(R"({"input":"Hello there","voice":"alloy","stream":false,"instructions":"calm"})"));
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(call->url, "http://127.0.0.1:9/v1/audio/speech");
  EXPECT_EQ(call->headers, (HeaderList{{"Authorization", "Bearer sk-test"}}));
  EXPECT_EQ(compact(call->body), R"({"input":"Hello there","model":"tts-1","response_format":"mp3","voice":"alloy"})");

  // Trimming serves the check only. The input is sent with its spaces, and the voice keeps its
  // capital letter.
  const auto full = test_openai().speech_request(
      "tts-1-hd", Json::parse(R"({"input":" hi ","voice":"Nova","response_format":"wav","speed":1.5})"));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(compact(full->body),
            R"({"input":" hi ","model":"tts-1-hd","response_format":"wav","speed":1.5,"voice":"Nova"})");

  // The request itself is valid here, so the model is what gets refused.
  const auto other_model =
      test_openai().speech_request("gpt-4o-mini-tts", Json::parse(R"({"input":"hi","voice":"a"})"));
  ASSERT_FALSE(other_model);
  expect_refusal(other_model.error(), 400, kSpeechModel);
  // The request's own checks come first.
  const auto both_bad = test_openai().speech_request("tts-2", Json::parse(R"({"input":"hi","voice":"a-b"})"));
  ASSERT_FALSE(both_bad);
  expect_refusal(both_bad.error(), 400, kSpeechVoice);
}

TEST(OpenAiSpeech, AnswerMediaType) {
  struct Case {
    std::string label;
    Json format;  // null: absent
    std::string content_type;
    std::size_t bytes;
    const char* media_type;  // "" when refused
    std::uint16_t status;
    const char* message;
  };
  // The content type is compared without regard to case but otherwise in full, so a parameter
  // after it leads to a refusal. An octet stream is accepted and takes the type that belongs to
  // the requested format, for example audio/ogg for opus. A format that is not text reads as mp3
  // here, although check_speech_request would refuse it. An unknown format at this stage gives
  // 502, not 400.
  const std::vector<Case> cases = {
      {"mp3 in capitals", nullptr, "AUDIO/MPEG", 3, "audio/mpeg", 0, ""},
      {"mp3 named", "mp3", "audio/mpeg", 3, "audio/mpeg", 0, ""},
      {"octet stream for mp3", nullptr, "application/octet-stream", 3, "audio/mpeg", 0, ""},
      {"octet stream for opus", "opus", "Application/Octet-Stream", 3, "audio/ogg", 0, ""},
      {"aac", "aac", "audio/aac", 3, "audio/aac", 0, ""},
      {"flac", "flac", "audio/flac", 3, "audio/flac", 0, ""},
      {"wav", "wav", "audio/wav", 3, "audio/wav", 0, ""},
      {"pcm", "pcm", "audio/pcm", 3, "audio/pcm", 0, ""},
      {"format not a text reads as mp3", 7, "audio/mpeg", 3, "audio/mpeg", 0, ""},
      {"parameter", nullptr, "audio/mpeg; x=1", 3, "", 502, kSpeechAnswer},
      {"empty body", nullptr, "audio/mpeg", 0, "", 502, kSpeechAnswer},
      {"other format's type", "opus", "audio/mpeg", 3, "", 502, kSpeechAnswer},
      {"no content type", nullptr, "", 3, "", 502, kSpeechAnswer},
      {"unknown format", "ogg", "audio/ogg", 3, "", 502, kSpeechFormat},
  };
  for (const Case& c : cases) {
    Json request{{"input", "hi"}, {"voice", "alloy"}};
    // Null in a case stands for an absent member. Setting it would send a null format, which is a
    // different input.
    if (!c.format.is_null()) request["response_format"] = c.format;
    const Bytes audio(c.bytes, 9);
    const auto got = test_openai().speech_response("tts-1", request, audio, c.content_type);
    // Status 0 marks the cases that must succeed.
    if (c.status != 0) {
      ASSERT_FALSE(got) << c.label;
      expect_refusal(got.error(), c.status, c.message);
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().display();
    EXPECT_EQ(got->media_type, c.media_type) << c.label;
    // The audio bytes must come back unchanged; only the media type is normalised.
    EXPECT_EQ(got->audio, audio) << c.label;
  }
  // The answer needs the input text of the request again, since the price depends on its length.
  // Without it the result is refused even though the audio is fine.
  const auto no_input = test_openai().speech_response("tts-1", Json{{"voice", "alloy"}}, Bytes{1}, "audio/mpeg");
  ASSERT_FALSE(no_input);
  expect_refusal(no_input.error(), 400, "missing speech input");
}

TEST(OpenAiSpeech, CharacterPrices) {
  struct Case {
    std::string model;
    std::string input;
    const char* usage;
  };
  // The price goes by characters: 1000 at tts-1 cost 0.015, so one costs 0.000015, and tts-1-hd
  // costs twice that, 0.0003 for 10. Those 10 characters take 20 bytes, so counting bytes would
  // double the price. A model without a price still returns its audio, with the cost unknown; the
  // model is refused when the request is built, not here.
  const std::vector<Case> cases = {
      {"tts-1", std::string(1000, 'a'), R"({"cost_source":"catalog","cost_usd":0.015,"input_characters":1000})"},
      {"tts-1-hd", repeated("\xC3\xA9", 10), R"({"cost_source":"catalog","cost_usd":0.0003,"input_characters":10})"},
      {"gpt-4o-mini-tts", "hello", R"({"cost_source":"unknown","cost_usd":null,"input_characters":5})"},
  };
  for (const Case& c : cases) {
    const auto got = test_openai().speech_response(c.model, Json{{"input", c.input}}, Bytes{1}, "audio/mpeg");
    ASSERT_TRUE(got) << c.model << ": " << got.error().display();
    EXPECT_EQ(compact(got->usage), c.usage) << c.model;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
