// The Anthropic and Gemini provider objects, slot by slot.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "providers/anthropic.hpp"
#include "providers/base_url.hpp"
#include "providers/gemini.hpp"
#include "providers/provider_checks.hpp"
#include "providers/scoped_env.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::UpstreamRequest;
using Json = nlohmann::json;
using provider_tests::expect_refused;

// Drives the awaitable build to its end on a private io_context, so a plain test can compare it
// with the direct build. The coroutine captures by reference, which holds because run() finishes
// before the locals and arguments go away.
GatewayResult<UpstreamRequest> built_async(const Provider& provider, std::string_view model, const Json& request) {
  std::optional<GatewayResult<UpstreamRequest>> result;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto built = co_await provider.build_request_async(model, request);
        result = std::move(built);
      },
      boost::asio::detached);
  // Returns once the context has no work left, that is, after the coroutine has stored its result.
  // The dereference below depends on that.
  io.run();
  return std::move(*result);
}

// The media slots both providers refuse with the framework's texts.
void expect_no_transcription_or_speech(const Provider& provider, std::string_view model) {
  EXPECT_TRUE(provider.transcription_models().empty());
  expect_refused(provider.transcription_request(model, {}).error(), 400,
                 "provider does not support transcription");
  // The response slot is refused with the same 400 and text as the request slot, even for a
  // well-formed answer. Embeddings differ: there the response side gives 502.
  expect_refused(provider.transcription_response(model, {}, Json{{"text", "hi"}}).error(), 400,
                 "provider does not support transcription");
  const Json speech{{"input", "hi"}, {"voice", "alloy"}};
  expect_refused(provider.speech_request(model, speech).error(), 400,
                 "provider does not support speech synthesis");
  expect_refused(provider.speech_response(model, speech, Bytes{1, 2, 3}, "audio/mpeg").error(), 400,
                 "provider does not support speech synthesis");
}

// The seed's scope must equal the one scope_for_model gives, so stream state and replay agree on
// provider, model and account. The byte limits are 16 * 1024 * 1024 = 16777216 retained and 4 *
// 1024 * 1024 = 4194304 for metadata.
void expect_standard_stream_state(const Provider& provider, std::string_view model) {
  const StreamStateSeed seed = provider.new_stream_state(model);
  EXPECT_EQ(seed.scope, provider.scope_for_model(model));
  EXPECT_EQ(seed.limits.retained_bytes, 16777216u);
  EXPECT_EQ(seed.limits.retained_items, 4096u);
  EXPECT_EQ(seed.limits.metadata_bytes, 4194304u);
  EXPECT_EQ(seed.limits.metadata_items, 4096u);
}

// Has no model member, so the model reaches the build only as an argument. Being static, the
// object outlives the coroutines that hold a reference to it.
const Json& user_hi() {
  static const Json request{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  return request;
}

// Walks through the provider's operations on one object with a non-empty key. Loopback URLs are
// compared as text only.
TEST(ProviderObjects, AnthropicSlots) {
  const AnthropicProvider provider("ka", "http://127.0.0.1:9/v1");
  EXPECT_EQ(provider.name(), "anthropic");
  EXPECT_EQ(provider.extension_descriptor(),
            (ExtensionDescriptor{"x-anthropic",
                                 {"model", "messages"},
                                 {"system", "tools", "tool_choice", "thinking", "output_config"},
                                 {"max_tokens"}}));

  const auto scope = provider.scope_for_model("claude-sonnet-4-5");
  EXPECT_EQ(scope.provider, "anthropic");
  EXPECT_EQ(scope.model, "claude-sonnet-4-5");
  EXPECT_EQ(scope.wire, model::WireFormat::anthropic_messages);
  // An account is present because the key is not empty; EmptyKeysAndDefaultBases covers the
  // opposite case.
  EXPECT_TRUE(scope.account.has_value());
  // The model text in the built body wins over the argument: "x" is passed, yet the scope names
  // the body's model.
  UpstreamRequest served{"u", {}, {{"model", "claude-sonnet-5-5"}}};
  EXPECT_EQ(provider.scope_for_request("x", served).model, "claude-sonnet-5-5");
  // A number is not a model name, so the scope falls back to the argument "x".
  served.body["model"] = 45;
  EXPECT_EQ(provider.scope_for_request("x", served).model, "x");
  // The account follows from the provider's own settings, so a change of model leaves it as it
  // was.
  EXPECT_EQ(provider.scope_for_request("x", served).account, scope.account);

  const std::string model = "claude-sonnet-4-5";
  const auto built = provider.build_request(model, user_hi());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/messages");
  // The awaitable form must give the same URL and body as the direct one. Headers are not compared
  // here.
  const auto async = built_async(provider, model, user_hi());
  ASSERT_TRUE(async) << async.error().display();
  EXPECT_EQ(async->url, built->url);
  EXPECT_EQ(async->body, built->body);
  EXPECT_EQ(provider.item_limits(), (ItemLimits{8192, 4194304}));

  // The embeddings texts name the provider, while the image, transcription and speech refusals use
  // a shared wording. A change to either wording shows up here.
  expect_refused(provider.embeddings_request(model, Json{{"input", "hi"}}).error(), 400,
                 "anthropic has no embeddings API");
  expect_refused(provider.embeddings_response(model, Json{{"data", Json::array()}}).error(), 502,
                 "anthropic returned an embeddings response but has no embeddings wire");
  expect_refused(provider.image_request(model, Json{{"prompt", "cat"}}).error(), 400,
                 "provider does not support image generation");
  expect_refused(provider.image_response(model, Json{{"data", Json::array()}}).error(), 400,
                 "provider does not support image generation");
  expect_no_transcription_or_speech(provider, model);

  // The text block of the upstream content list has to come out in the chat shape, as the content
  // of the first choice's message.
  const auto answer = provider.parse_response(
      model, Json::parse(R"({"id":"msg_1","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn"})"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "hi");
  expect_standard_stream_state(provider, model);
  const auto chunk = provider.parse_stream_event(
      model, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");
  ASSERT_TRUE(chunk && chunk->has_value());
  // The first dereference opens the result and the second the optional, leaving the chunk as JSON
  // text that is parsed again to reach the delta.
  EXPECT_EQ(Json::parse(**chunk)["choices"][0]["delta"]["content"], "Hel");
}

TEST(ProviderObjects, GeminiSlots) {
  const GeminiProvider provider("kg", "http://127.0.0.1:9/v1beta");
  EXPECT_EQ(provider.name(), "gemini");
  // The last list is empty, where Anthropic names max_tokens, and contents is the only entry in
  // the first list because the model is not part of a Gemini body.
  EXPECT_EQ(provider.extension_descriptor(),
            (ExtensionDescriptor{
                "x-gemini", {"contents"}, {"systemInstruction", "tools", "toolConfig", "thinkingConfig"}, {}}));

  const std::string model = "gemini-2.5-flash";
  const auto scope = provider.scope_for_model(model);
  EXPECT_EQ(scope.provider, "gemini");
  EXPECT_EQ(scope.model, model);
  EXPECT_EQ(scope.wire, model::WireFormat::google_generate_content);
  EXPECT_TRUE(scope.account.has_value());

  const auto built = provider.build_request(model, user_hi());
  ASSERT_TRUE(built) << built.error().display();
  // The model is placed in the URL path, between "models/" and the method name, so a wrong id
  // changes the address rather than the body.
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1beta/models/gemini-2.5-flash:generateContent");
  // A Gemini body names no model: the scope keeps the given id.
  EXPECT_EQ(provider.scope_for_request(model, *built), scope);
  const auto async = built_async(provider, model, user_hi());
  ASSERT_TRUE(async) << async.error().display();
  EXPECT_EQ(async->url, built->url);
  EXPECT_EQ(async->body, built->body);
  EXPECT_EQ(provider.item_limits(), (ItemLimits{8192, 4194304}));

  const auto embeddings = provider.embeddings_request("text-embedding-004", Json::parse(R"({"input":["hi"]})"));
  ASSERT_TRUE(embeddings) << embeddings.error().display();
  // A list with a single input still goes to the batch method.
  EXPECT_EQ(embeddings->url, "http://127.0.0.1:9/v1beta/models/text-embedding-004:batchEmbedContents");
  // Each upstream embeddings entry holds its numbers under values; the converted answer holds them
  // under data[i].embedding, so [0.5] must arrive unchanged at index 0.
  const auto vectors = provider.embeddings_response(model, Json::parse(R"({"embeddings":[{"values":[0.5]}]})"));
  ASSERT_TRUE(vectors) << vectors.error().display();
  EXPECT_EQ((*vectors)["data"][0]["embedding"], Json::parse("[0.5]"));

  const auto image = provider.image_request("gemini-2.5-flash-image", Json{{"prompt", "cat"}});
  ASSERT_TRUE(image) << image.error().display();
  // Image generation uses the same generateContent method as chat; only the model id in the path
  // differs.
  EXPECT_EQ(image->url, "http://127.0.0.1:9/v1beta/models/gemini-2.5-flash-image:generateContent");
  const auto pictures = provider.image_response(
      "gemini-2.5-flash-image",
      Json::parse(R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"aGk=","mimeType":"image/png"}}]}}]})"));
  ASSERT_TRUE(pictures) << pictures.error().display();
  // One part with inlineData gives one image. The check covers the count, not the bytes.
  EXPECT_EQ(pictures->images.size(), 1u);
  expect_no_transcription_or_speech(provider, model);

  const auto answer = provider.parse_response(
      model, Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"hi"}]},"finishReason":"STOP"}]})"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "hi");
  expect_standard_stream_state(provider, model);
  const auto chunk = provider.parse_stream_event(model, R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})");
  ASSERT_TRUE(chunk && chunk->has_value());
}

TEST(ProviderObjects, EmptyKeysAndDefaultBases) {
  testing::ScopedEnv env;
  // Both overrides are cleared before the providers are made, since a value set on the developer's
  // machine would replace the built-in base and fail the comparison.
  env.set("CORVANE_ANTHROPIC_BASE_URL", std::nullopt);
  env.set("CORVANE_GEMINI_BASE_URL", std::nullopt);
  const auto anthropic = anthropic_provider_new("");
  const auto gemini = gemini_provider_new("");
  EXPECT_EQ(anthropic->base_url(), builtin_base_url("anthropic"));
  // Comparing with builtin_base_url alone would also pass if both sides were empty, so the scheme
  // and the version suffix are checked separately.
  EXPECT_TRUE(anthropic->base_url().starts_with("https://"));
  EXPECT_TRUE(anthropic->base_url().ends_with("/v1"));
  EXPECT_EQ(gemini->base_url(), builtin_base_url("gemini"));
  EXPECT_TRUE(gemini->base_url().starts_with("https://"));
  EXPECT_TRUE(gemini->base_url().ends_with("/v1beta"));

  // Plain pointers borrowed from the two owners above, which stay alive until the test ends.
  const Provider* providers[] = {anthropic.get(), gemini.get()};
  for (const Provider* provider : providers) {
    // With an empty key there is no account, neither in the scope nor in the scope copied into the
    // stream seed.
    EXPECT_FALSE(provider->scope_for_model("m").account.has_value()) << provider->name();
    EXPECT_FALSE(provider->new_stream_state("m").scope.account.has_value()) << provider->name();
  }
  // Objects constructed directly follow the same rule, so it does not depend on the factory
  // functions.
  EXPECT_FALSE(AnthropicProvider("", "https://a.invalid/v1").scope_for_model("m").account.has_value());
  EXPECT_FALSE(GeminiProvider("", "https://g.invalid/v1beta").scope_for_model("m").account.has_value());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
