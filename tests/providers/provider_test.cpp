/*
 * Checks the operations the Provider base class supplies by default, then what the concrete
 * providers report about themselves. A small provider overrides just the operations without a
 * default and counts its builds, so the tests can see what the base class does on its own. The
 * later tests construct concrete providers and compare descriptors, wire formats, account keys,
 * base URLs and headers, and the last one reads ChatGPT settings from the environment. The
 * provider header is included first, so it has to compile without help from other headers.
 */
#include "providers/provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "providers/anthropic.hpp"
#include "providers/chatgpt/provider.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_family.hpp"
#include "providers/scoped_env.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::HeaderList;
using gateway::ReplayScope;
using gateway::UpstreamRequest;

namespace CORVANE_UNITY_ID {

// Supplies only what has no default, so every default operation can be observed.
class MinimalProvider final : public Provider {
 public:
  std::string_view name() const override { return "minimal"; }
  // The last two members stay empty: this provider has no credential, so its scope carries no
  // account.
  ReplayScope scope_for_model(std::string_view model) const override {
    return {"minimal", std::string(model), model::WireFormat::openai_chat, std::nullopt, std::nullopt};
  }
  // Goes through request_model, so a model text in the built body takes precedence over the
  // argument.
  ReplayScope scope_for_request(std::string_view model, const UpstreamRequest& request) const override {
    return scope_for_model(request_model(model, request));
  }
  // Counts the call before looking at the request, so failed builds are counted too. The body
  // records the model argument and the number of top-level members, which lets a test tell that
  // the whole request arrived.
  GatewayResult<UpstreamRequest> build_request(std::string_view model, const nlohmann::json& request) const override {
    ++builds;
    if (!request.is_object()) return std::unexpected(GatewayError::missing_model());
    return UpstreamRequest{"http://127.0.0.1/x", {{"Content-Type", "application/json"}},
                           {{"model", model}, {"n", request.size()}}};
  }
  // The shared helpers put name() at the front of the message, which is why the texts expected
  // below begin with "minimal".
  GatewayResult<UpstreamRequest> embeddings_request(std::string_view, const nlohmann::json&) const override {
    return std::unexpected(no_embeddings_api(name()));
  }
  GatewayResult<nlohmann::json> embeddings_response(std::string_view, nlohmann::json) const override {
    return std::unexpected(no_embeddings_wire(name()));
  }
  GatewayResult<nlohmann::json> parse_response(std::string_view, nlohmann::json answer) const override {
    return answer;
  }
  // Passes itself to the shared helper, so the seed is made from this provider's own answers
  // rather than fixed values.
  StreamStateSeed new_stream_state(std::string_view model) const override {
    return standard_stream_state(*this, model);
  }
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view,
                                                               std::string_view) const override {
    // A success holding an empty optional: the event was read and yields no chunk, which is
    // different from an error.
    return std::nullopt;
  }

  // Mutable because build_request is const and the tests hold the provider as const. It is a plain
  // int, fit for the single thread these tests run on.
  mutable int builds = 0;
};

// Compares kind, status, exact text and the absence of a retry delay, and carries on after a
// mismatch so that the rest is still reported.
void expect_refusal(const GatewayError& error, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError);
  EXPECT_EQ(error.status, status);
  EXPECT_EQ(error.text, body);
  EXPECT_FALSE(error.retry_after.has_value());
}

// None of the media operations is overridden, so these refusals come from the base class. The
// request and response slots of one medium share the same status and text.
TEST(Provider, DefaultOperations) {
  const MinimalProvider p;
  const nlohmann::json request = {{"prompt", "a cat"}};
  EXPECT_EQ(p.extension_descriptor(), ExtensionDescriptor{});
  EXPECT_EQ(p.item_limits(), (ItemLimits{8192, 4194304}));
  EXPECT_TRUE(p.transcription_models().empty());
  expect_refusal(p.image_request("m", request).error(), 400, "provider does not support image generation");
  expect_refusal(p.image_response("m", {{"data", {}}}).error(), 400, "provider does not support image generation");
  expect_refusal(p.transcription_request("m", {}).error(), 400, "provider does not support transcription");
  expect_refusal(p.transcription_response("m", {}, {{"text", "hi"}}).error(), 400,
                 "provider does not support transcription");
  expect_refusal(p.speech_request("m", request).error(), 400, "provider does not support speech synthesis");
  expect_refusal(p.speech_response("m", request, Bytes{1, 2, 3}, "audio/mpeg").error(), 400,
                 "provider does not support speech synthesis");
  expect_refusal(p.embeddings_request("m", request).error(), 400, "minimal has no embeddings API");
  // Differs from the media responses in its status: 502, because an embeddings answer from a
  // provider without that API points to the upstream side.
  expect_refusal(p.embeddings_response("m", {}).error(), 502,
                 "minimal returned an embeddings response but has no embeddings wire");
}

TEST(Provider, DefaultBuildRequestAsyncCallsBuildRequestOnce) {
  const MinimalProvider p;
  const nlohmann::json request = {{"messages", nlohmann::json::array()}, {"model", "x"}};
  std::optional<GatewayResult<UpstreamRequest>> result;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The string lives in the coroutine frame, so a view of it stays valid while the build is
        // awaited.
        const std::string model = "m-1";
        result = co_await p.build_request_async(model, request);
      },
      boost::asio::detached);
  EXPECT_EQ(p.builds, 0);  // nothing runs before the future is driven
  io.run();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(p.builds, 1);
  // The request has two members, messages and model, hence n is 2. The model is "m-1" from the
  // argument, not the "x" inside the request.
  EXPECT_EQ((*result)->body, (nlohmann::json{{"model", "m-1"}, {"n", 2}}));
  EXPECT_EQ(p.scope_for_request("m-1", **result).model, "m-1");
}

TEST(Provider, RequestModelPrefersTheBodysModelText) {
  UpstreamRequest request{"u", {}, {{"model", "served"}}};
  EXPECT_EQ(request_model("asked", request), "served");
  // A model that is not text is ignored and the asked name is used.
  request.body["model"] = 5;
  EXPECT_EQ(request_model("asked", request), "asked");
  // The body need not be an object: an array has no members to look up, and the call must still
  // fall back instead of failing.
  request.body = nlohmann::json::array();
  EXPECT_EQ(request_model("asked", request), "asked");
}

TEST(ProviderRecords, NamesWiresAndDescriptors) {
  const OpenAiCompatProvider vllm("vllm", "http://127.0.0.1:8000/v1", std::nullopt, model::WireFormat::openai_chat);
  EXPECT_EQ(vllm.name(), "vllm");
  // The extension key is "x-" followed by the name the provider was constructed with.
  EXPECT_EQ(vllm.extension_descriptor().key, "x-vllm");
  EXPECT_EQ(vllm.extension_descriptor().identity_fields, (std::vector<std::string_view>{"model", "messages"}));
  // On the Responses wire the message list is called input and the token limit max_output_tokens,
  // so the descriptor depends on the wire and not just on the provider. An empty base is accepted,
  // since nothing here builds a URL.
  const OpenAiCompatProvider responses("sglang", "", std::nullopt, model::WireFormat::openai_responses);
  EXPECT_EQ(responses.extension_descriptor().identity_fields, (std::vector<std::string_view>{"model", "input"}));
  EXPECT_EQ(responses.extension_descriptor().token_limit_fields,
            (std::vector<std::string_view>{"max_output_tokens"}));

  const XaiProvider xai("k", "https://x.invalid/v1");
  // Equal to the default descriptor, the same one the minimal provider gets from the base class.
  EXPECT_EQ(xai.extension_descriptor(), ExtensionDescriptor{});

  const OpenAiProvider openai("k", "https://o.invalid/v1");
  // Both limits are a quarter of the default pair: 8192 / 4 = 2048 and 4194304 / 4 = 1048576.
  EXPECT_EQ(openai.item_limits(), (ItemLimits{2048, 1048576}));
  EXPECT_EQ(openai.extension_descriptor().key, "x-openai");
  EXPECT_EQ(openai.scope_for_model("gpt-x").wire, model::WireFormat::openai_responses);

  const AnthropicProvider anthropic("k", "https://a.invalid/v1");
  EXPECT_EQ(anthropic.scope_for_model("claude-x").wire, model::WireFormat::anthropic_messages);
  // An empty argument is enough: the refusal does not depend on the content of the request.
  expect_refusal(anthropic.image_request("claude-x", {}).error(), 400, "provider does not support image generation");
  expect_refusal(anthropic.speech_response("claude-x", {}, Bytes(10), "audio/mpeg").error(), 400,
                 "provider does not support speech synthesis");
  expect_refusal(anthropic.embeddings_request("claude-x", {}).error(), 400, "anthropic has no embeddings API");

  const GeminiProvider gemini("k", "https://g.invalid/v1beta");
  EXPECT_EQ(gemini.scope_for_model("gemini-x").wire, model::WireFormat::google_generate_content);
  EXPECT_EQ(gemini.extension_descriptor().token_limit_fields, std::vector<std::string_view>{});

  const OpenRouterProvider openrouter("k", "https://r.invalid/api/v1");
  expect_refusal(openrouter.embeddings_request("m", {}).error(), 400, "openrouter has no embeddings API");
  EXPECT_EQ(openrouter.scope_for_model("m").wire, model::WireFormat::openai_chat);
}

// The account key must tell credentials and bases apart without containing the credential, because
// it travels inside replay scopes.
TEST(ProviderRecords, AccountKeyNamesBaseAndCredentialWithoutShowingThem) {
  const OpenAiProvider a("sk-secret", "https://o.invalid/v1");
  const OpenAiProvider same_base_slash("sk-secret", "https://o.invalid/v1/");
  const OpenAiProvider other_key("sk-other", "https://o.invalid/v1");
  const OpenAiProvider no_key("", "https://o.invalid/v1");
  const auto scope = a.scope_for_model("m");
  ASSERT_TRUE(scope.account.has_value());
  EXPECT_TRUE(scope.account->starts_with("sha256:"));
  // The prefix "sha256:" has 7 characters and a SHA-256 digest written in hex has 64, so the key
  // is 71 long.
  EXPECT_EQ(scope.account->size(), 7u + 64u);
  EXPECT_EQ(scope.account->find("secret"), std::string::npos);
  // A trailing slash on the base does not change the account, so two spellings of one address
  // share a scope. Another key does change it, and an empty key gives no account.
  EXPECT_EQ(same_base_slash.scope_for_model("m").account, scope.account);
  EXPECT_NE(other_key.scope_for_model("m").account, scope.account);
  EXPECT_FALSE(no_key.scope_for_model("m").account.has_value());
}

TEST(ProviderRecords, CompatHelpers) {
  const OpenAiCompatProvider keyed("vllm", "http://127.0.0.1:8000/v1//", std::string("tok"),
                                   model::WireFormat::openai_responses);
  // A key that is present but empty must act like an absent one: neither gets an Authorization
  // header.
  const OpenAiCompatProvider empty_key("vllm", "///", std::string(""), model::WireFormat::openai_chat);
  const OpenAiCompatProvider no_key("vllm", "", std::nullopt, model::WireFormat::openai_chat);

  EXPECT_EQ(json_request_headers(keyed),
            (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(json_request_headers(empty_key), (HeaderList{{"Content-Type", "application/json"}}));
  EXPECT_EQ(json_request_headers(no_key), (HeaderList{{"Content-Type", "application/json"}}));

  // The conversion drops the slashes at the end of the base, both of them in "v1//" and all three
  // in "///", which leaves an empty base. A missing key becomes an empty string.
  const auto as_openai = openai_base_url(keyed);
  EXPECT_EQ(as_openai.base_url(), "http://127.0.0.1:8000/v1");
  EXPECT_EQ(as_openai.api_key(), "tok");
  EXPECT_EQ(openai_base_url(empty_key).base_url(), "");
  EXPECT_EQ(openai_base_url(no_key).api_key(), "");

  // No wire is passed, so the chat format is the default.
  EXPECT_EQ(compat_provider_new("vllm", "http://127.0.0.1:1", std::string("k"))->wire(),
            model::WireFormat::openai_chat);
}

TEST(ProviderRecords, ChatgptSettings) {
  testing::ScopedEnv env;
  // An originator of blanks counts as unset, so the built-in name is expected both alone and at
  // the start of the user agent.
  env.set("CHATGPT_ORIGINATOR", "  ");
  env.set("CHATGPT_USER_AGENT_SUFFIX", "extra");
  env.set("OPENAI_CHATGPT_API_BASE", "https://second.invalid/x");
  // Cleared so that the second base variable can be seen to take effect, and the user agent so
  // that it is composed from its parts. The suffix set above ends up last, after the product name.
  env.set("CHATGPT_API_BASE", nullptr);
  env.set("CHATGPT_USER_AGENT", nullptr);
  auto p = chatgpt::chatgpt_provider_from_env({});
  EXPECT_EQ(p->originator(), "codex_cli_rs");
  EXPECT_TRUE(p->user_agent().starts_with("codex_cli_rs/0.26.0 ("));
  EXPECT_TRUE(p->user_agent().ends_with(") corvane extra"));
  EXPECT_EQ(p->base_url(), "https://second.invalid/x");
  // With both base variables set, CHATGPT_API_BASE wins. A new provider is made because the
  // setting is compared as read by that call.
  env.set("CHATGPT_API_BASE", "https://first.invalid/y");
  EXPECT_EQ(chatgpt::chatgpt_provider_from_env({})->base_url(), "https://first.invalid/y");

  // The directory and file name are joined, with auth.json as the default file: "/tokens" gives
  // "/tokens/auth.json", and "mine.json" gives "/tokens/mine.json".
  env.set("CHATGPT_TOKEN_DIR", "/tokens");
  env.set("CHATGPT_AUTH_FILE", nullptr);
  EXPECT_EQ(chatgpt::chatgpt_auth_from_env().token_path, "/tokens/auth.json");
  env.set("CHATGPT_AUTH_FILE", "mine.json");
  EXPECT_EQ(chatgpt::chatgpt_auth_from_env().token_path, "/tokens/mine.json");
  // An absolute file path stands alone, and the directory is not put in front of it.
  env.set("CHATGPT_AUTH_FILE", "/elsewhere/a.json");
  EXPECT_EQ(chatgpt::chatgpt_auth_from_env().token_path, "/elsewhere/a.json");
  // An empty directory adds no separator, so the result is the relative "auth.json" and not
  // "/auth.json".
  env.set("CHATGPT_TOKEN_DIR", "");
  env.set("CHATGPT_AUTH_FILE", nullptr);
  EXPECT_EQ(chatgpt::chatgpt_auth_from_env().token_path, "auth.json");
}

}  // namespace
}  // namespace corvane::providers
