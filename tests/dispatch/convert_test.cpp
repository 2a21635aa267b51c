/*
 * Checks the conversions between native chat types and the gateway's chat JSON in both directions:
 * requests out, answers and usage back in, the models list, and stream chunks to native events.
 * The request tests share a fixture whose registry is built anew for each test, and go from a JSON
 * literal through request_from to chat_request_to_json. The other tests call the conversion
 * functions directly and compare fields, whole values or written text. Dumped requests can be
 * compared as text because nlohmann's default object keeps its keys sorted, whatever order the
 * input had.
 */
#include "dispatch/convert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/openai_family.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using nlohmann::json;

// OpenAI (Responses wire, extension x-openai) and a local engine "vllm" on the chat wire (extension x-vllm).
providers::ProviderRegistry test_registry() {
  auto registry = providers::provider_registry_new();
  providers::register_provider(registry, "openai",
                               std::make_shared<providers::OpenAiProvider>("sk-test", "https://api.openai.com/v1"));
  providers::register_provider(registry, "vllm",
                               std::make_shared<providers::OpenAiCompatProvider>(
                                   "vllm", "http://127.0.0.1:1/v1", std::nullopt, model::WireFormat::openai_chat));
  // The route's temperature lets a test see whether the request or the route wins, and user is a
  // member the request leaves out, so it can only come from here.
  registry.routes["fast"] = config::Route{"openai/gpt-6-sol", {{"temperature", 0.2}, {"user", "route"}}};
  return registry;
}

// A value that does not parse is recorded as a failure and replaced by an empty request, so the
// test goes on without reading an absent value.
model::ChatRequest request_from(json value) {
  auto request = model::chat_request_from_json(std::move(value));
  EXPECT_TRUE(request.has_value());
  return request.value_or(model::ChatRequest{});
}

json user_messages() { return json::array({{{"role", "user"}, {"content", "hi"}}}); }

GatewayError error_400(std::string text) { return GatewayError::provider_error(400, std::move(text)); }

class ConvertRequest : public ::testing::Test {
 protected:
  providers::ProviderRegistry registry = test_registry();

  // Takes the request by value, so a test can pass a shared base and change its own copy for the
  // next call.
  providers::GatewayResult<json> convert(json request) {
    return chat_request_to_json(registry, request_from(std::move(request)));
  }
};

TEST_F(ConvertRequest, ProviderConfigOverridesAdmittedMembersButNotXShim) {
  const json base = {{"model", "vllm/m1"},
                     {"messages", user_messages()},
                     {"stream", true},
                     {"fallback", {"openai/gpt-6-sol"}},
                     {"config", {{"max_tokens", 10}, {"top_k", 3}}},
                     {"provider_config", {{"max_tokens", 5}, {"x-shim", json::object()}, {"seed", 7}}}};
  // provider_config beats config: max_tokens 5 replaces 10, top_k 3 stays because nothing
  // overrides it, and seed 7 is added. The x-shim from provider_config passes through as an empty
  // object because the request sets none of its own.
  auto out = convert(base);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->dump(),
            R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"vllm/m1","seed":7,"top_k":3,)"
            R"("x-shim":{}})");

  json with_shim = base;
  // An x-shim admitted from the request beats the empty one in provider_config. The members it
  // leaves out are filled in, here tool_calling with "auto" and reasoning_capture with "off".
  with_shim["x-shim"] = {{"structured_output", "prompt"}};
  out = convert(with_shim);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("x-shim"),
            (json{{"structured_output", "prompt"}, {"tool_calling", "auto"}, {"reasoning_capture", "off"}}));
  EXPECT_FALSE(out->contains("stream"));
  EXPECT_FALSE(out->contains("fallback"));
}

TEST_F(ConvertRequest, SamplingMembersOnlyWhenSet) {
  auto bare = convert({{"model", "vllm/m1"}, {"messages", user_messages()}});
  ASSERT_TRUE(bare);
  // The two members are model and messages. Unset sampling values must be left out altogether, not
  // written as null, or the count would be higher.
  EXPECT_EQ(bare->size(), 2u);

  auto only_top_k = convert({{"model", "vllm/m1"}, {"messages", user_messages()}, {"config", {{"top_k", 3}}}});
  ASSERT_TRUE(only_top_k);
  EXPECT_EQ(only_top_k->size(), 3u);
  EXPECT_EQ(only_top_k->at("top_k"), 3u);

  auto all = convert({{"model", "vllm/m1"},
                      {"messages", user_messages()},
                      {"config",
                       {{"max_tokens", 1},
                        {"temperature", 0.5},
                        {"top_p", 0.25},
                        {"top_k", 2},
                        {"stop", {"a", "b"}},
                        {"reasoning_effort", "high"},
                        {"reasoning_mode", "pro"}}},
                      {"x-cache", {{"segments", json::array()}}},
                      {"response_format", {{"type", "json_object"}}}});
  ASSERT_TRUE(all);
  // The members of config move up to the top level and the config wrapper itself disappears. The
  // values 0.5 and 0.25 are exact in binary, so the text comparison does not depend on rounding.
  EXPECT_EQ(all->dump(),
            R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"vllm/m1","reasoning_effort":"high",)"
            R"("reasoning_mode":"pro","response_format":{"type":"json_object"},"stop":["a","b"],"temperature":0.5,)"
            R"("top_k":2,"top_p":0.25,"x-cache":{"segments":[]}})");
}

TEST_F(ConvertRequest, RefusedProviderConfigsAndExtensionIdentityFields) {
  struct Case {
    const char* what;
    json request;
    GatewayError error;
  };
  // An extra given as {} arrives as JSON null, and update throws on anything that is not an
  // object, hence the check before merging.
  const auto with = [](const char* model, json extra) {
    json request = {{"model", model}, {"messages", user_messages()}};
    if (extra.is_object()) request.update(extra);
    return request;
  };
  // Which extension is looked into depends on the target: input is refused in x-openai for an
  // openai model, and model in x-vllm for a vllm model. When provider_config holds both messages
  // and model, the error names model, although the sorted object holds messages first. An unknown
  // route is answered with the names that are configured, an unknown provider with its own kind of
  // error.
  const Case cases[] = {
      {"array", with("vllm/m1", {{"provider_config", json::array()}}), error_400("provider_config must be an object")},
      {"text", with("vllm/m1", {{"provider_config", "x"}}), error_400("provider_config must be an object")},
      {"number", with("vllm/m1", {{"provider_config", 1}}), error_400("provider_config must be an object")},
      {"model and messages", with("vllm/m1", {{"provider_config", {{"messages", 1}, {"model", "m"}}}}),
       error_400("provider_config.model cannot replace a field admitted from the proxy request")},
      {"messages", with("vllm/m1", {{"provider_config", {{"messages", 1}}}}),
       error_400("provider_config.messages cannot replace a field admitted from the proxy request")},
      {"x-openai input", with("openai/gpt-6-sol", {{"provider_config", {{"x-openai", {{"input", 1}}}}}}),
       error_400("x-openai.input cannot replace a field admitted from the proxy request")},
      {"x-vllm model", with("vllm/m1", {{"provider_config", {{"x-vllm", {{"model", "m9"}}}}}}),
       error_400("x-vllm.model cannot replace a field admitted from the proxy request")},
      {"unknown provider", with("nope/m1", {}), GatewayError::unknown_provider("nope")},
      {"unknown route", with("route/slow", {}),
       error_400(R"(unknown named route: slow (configured: ["fast"]))")},
  };
  for (const auto& c : cases) {
    auto out = convert(c.request);
    ASSERT_FALSE(out) << c.what << ": " << out->dump();
    EXPECT_EQ(out.error(), c.error) << c.what << ": " << out.error().debug();
  }
}

TEST_F(ConvertRequest, ExtensionOfAnotherProviderPasses) {
  // The x-openai.input that is refused for an openai target goes through unchanged here, because
  // the target is vllm. The target's own extension may still carry members such as temperature
  // that do not replace admitted fields.
  auto out = convert({{"model", "vllm/m1"},
                      {"messages", user_messages()},
                      {"provider_config", {{"x-openai", {{"input", 1}}}, {"x-vllm", {{"temperature", 1}}}}}});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->at("x-openai"), (json{{"input", 1}}));
  // Not an object: nothing to look into.
  EXPECT_TRUE(convert({{"model", "vllm/m1"}, {"messages", user_messages()}, {"provider_config", {{"x-vllm", "model"}}}}));
}

TEST_F(ConvertRequest, NamedRouteSuppliesModelAndMissingMembers) {
  auto out = convert({{"model", "route/fast"}, {"messages", user_messages()}, {"config", {{"temperature", 0.9}}}});
  ASSERT_TRUE(out) << out.error().display();
  // The model comes from the route, temperature stays at the request's 0.9 instead of the route's
  // 0.2, and user is filled in because the request has none.
  EXPECT_EQ(out->at("model"), "openai/gpt-6-sol");
  EXPECT_EQ(out->at("temperature"), 0.9);
  EXPECT_EQ(out->at("user"), "route");
}

TEST_F(ConvertRequest, ToolHistoryIsCheckedForTheTarget) {
  // The tool result names call_1, but no earlier assistant message made that call, so the history
  // is refused. Only the start of the error text is compared, which leaves the detail after it
  // free to change.
  auto out = convert({{"model", "vllm/m1"},
                      {"messages",
                       {{{"role", "user"}, {"content", "hi"}},
                        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "orphan result"}}}}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status, 400);
  EXPECT_THAT(out.error().text, ::testing::StartsWith("invalid tool history: "));
}

TEST_F(ConvertRequest, ReasoningMetadataIsChargedToOneBudgetPerRequest) {
  // Builds one request with two assistant messages whose reasoning arrays have the given lengths,
  // so the total can be moved across the limit by a single entry.
  const auto with_reasoning = [&](std::size_t first, std::size_t second) {
    json messages = user_messages();
    for (std::size_t count : {first, second}) {
      // Parentheses matter here: they make count null entries, while braces would make an array
      // holding the single number count.
      json::array_t nulls(count);
      messages.push_back({{"role", "assistant"}, {"content", "a"}, {"reasoning", std::move(nulls)}});
    }
    return convert({{"model", "vllm/m1"}, {"messages", std::move(messages)}});
  };
  // 8192 + 8192 = 16,384 entries pass, and one more, 16,385, is refused.
  EXPECT_TRUE(with_reasoning(8192, 8192));
  const auto over = with_reasoning(8192, 8193);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), error_400("request reasoning metadata exceeds derived size limit")) << over.error().debug();
}

TEST_F(ConvertRequest, FallbackCandidatesAreCheckedInOrder) {
  // Passes for vllm, fails for OpenAI, whose extension member it writes to.
  auto request = convert({{"model", "vllm/m1"},
                          {"messages", user_messages()},
                          {"provider_config", {{"x-openai", {{"input", 1}}}}}});
  ASSERT_TRUE(request);
  // Works on the JSON already converted for vllm/m1, so the candidates are checked against that
  // output and not against the native request.
  const auto check = [&](std::vector<std::string> fallback) { return fallback_requests(registry, *request, fallback); };

  EXPECT_TRUE(check({}));
  // Candidates that do not resolve are passed over as long as another one resolves and is
  // accepted, here vllm/m2.
  EXPECT_TRUE(check({"nope/m1", "route/slow", "vllm/m2"}));
  // The unknown provider in first place does not decide the result, and vllm/m2 is accepted. The
  // openai candidate is the first that resolves and is refused, so its error is returned.
  const auto failed = check({"nope/m1", "vllm/m2", "openai/gpt-6-sol", "also-not-reached/x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error_400("x-openai.input cannot replace a field admitted from the proxy request"))
      << failed.error().debug();
  // A route is resolved for the check like the candidate itself.
  EXPECT_FALSE(check({"route/fast"}));
  // When no candidate resolves, the first one's resolution error is the answer.
  for (const auto& [candidates, expected] :
       std::vector<std::pair<std::vector<std::string>, GatewayError>>{
           {{"nope/m1", "route/none"}, GatewayError::unknown_provider("nope")},
           {{"route/none", "nope/m1"}, error_400("unknown named route: none (configured: [\"fast\"])")}}) {
    const auto unresolved = check(candidates);
    ASSERT_FALSE(unresolved) << candidates[0];
    EXPECT_EQ(unresolved.error(), expected) << unresolved.error().debug();
  }
  // An array has no members that could be refused, so the check passes instead of failing on the
  // type.
  EXPECT_TRUE(fallback_requests(registry, json::array(), std::vector<std::string>{"vllm/m1"}));
}

TEST(ChatResponseFromJson, DefaultsOfAnEmptyAnswer) {
  // An empty id counts as a missing one, so all four answers must get a generated id.
  for (const json& answer : {json::object(), json{{"choices", json::array()}}, json(nullptr), json{{"id", ""}}}) {
    // Taken before the call as a lower bound for the default creation time. The upper bound allows
    // five seconds so that a slow run or a tick of the clock does not fail the test.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const model::ChatResponse r = chat_response_from_json(answer, "openai", 42);
    EXPECT_EQ(r.message.role, "assistant");
    EXPECT_TRUE(r.message.content.is_null());
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.provider, "openai");
    EXPECT_EQ(r.latency_ms, 42u);
    EXPECT_THAT(r.id, ::testing::MatchesRegex("chat_[0-9a-f]{32}"));
    EXPECT_GE(r.created_at, before);
    EXPECT_LE(r.created_at, before + 5);
    EXPECT_EQ(r.usage, model::Usage{});
    // One condition covers the optional members: if a single one is present, even with an empty
    // value, the check fails. Absent and empty are different results here.
    EXPECT_FALSE(r.finish_reason || r.served_model || r.reasoning || r.message.refusal || r.message.tool_calls ||
                 r.message.reasoning || r.message.responses_output);
  }
  // Both calls get a null answer, so the ids are generated, and they must differ from call to
  // call.
  EXPECT_NE(chat_response_from_json({}, "p", 0).id, chat_response_from_json({}, "p", 0).id);
}

TEST(ChatResponseFromJson, MembersOfTheFirstChoice) {
  // The members are chosen to conflict. created_at is 1.5, not an integer, so created is used and
  // its negative value is kept. The message claims the role tool, yet the result is an assistant
  // message, and the second choice must leave no trace.
  const json answer = json::parse(R"({
    "id": "chatcmpl-1", "model": "gpt-6-sol", "created_at": 1.5, "created": -5, "x-corvane-served-model": "gpt-6-sol-x",
    "choices": [
      {"finish_reason": "tool_calls", "message": {"role": "tool", "content": [{"type": "text", "text": "a"}],
       "refusal": "no", "tool_calls": null, "reasoning": null, "responses_output": null}},
      {"finish_reason": "stop", "message": {"content": "second"}}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 4}})");
  const model::ChatResponse r = chat_response_from_json(answer, "openai", 1);
  EXPECT_EQ(r.created_at, -5);
  EXPECT_EQ(r.id, "chatcmpl-1");
  EXPECT_EQ(r.model, "gpt-6-sol");
  EXPECT_EQ(r.served_model, "gpt-6-sol-x");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.message.role, "assistant");
  EXPECT_EQ(r.message.refusal, "no");
  EXPECT_EQ(r.message.content, json::parse(R"([{"type":"text","text":"a"}])"));
  // Nulls are not treated alike: a null tool_calls becomes absent, while null reasoning and null
  // responses_output stay present and hold null.
  EXPECT_FALSE(r.message.tool_calls.has_value());
  ASSERT_TRUE(r.message.reasoning.has_value());
  EXPECT_TRUE(r.message.reasoning->is_null());
  ASSERT_TRUE(r.message.responses_output.has_value());
  EXPECT_TRUE(r.message.responses_output->is_null());
  EXPECT_FALSE(r.reasoning.has_value());
  EXPECT_EQ(r.usage.input_tokens, 3u);
  EXPECT_EQ(r.usage.output_tokens, 4u);
  // The answer sends no total, so it is the sum 3 + 4 = 7.
  EXPECT_EQ(r.usage.total_tokens, 7u);

  // Reads back only the creation time, to try pairs of the two source members; created_at has
  // priority when it is usable.
  const auto created = [](json members) { return chat_response_from_json(members, "p", 0).created_at; };
  EXPECT_EQ(created({{"created_at", 7}, {"created", 9}}), 7);
  // A number in quotes is not usable, so created supplies the 9.
  EXPECT_EQ(created({{"created_at", "7"}, {"created", 9}}), 9);
  EXPECT_EQ(created({{"created_at", 9223372036854775807LL}}), 9223372036854775807LL);
  // created_at is one above the largest signed 64-bit value and created is a float, so neither is
  // usable and the current time is taken. The bound only has to rule out small values such as 1.
  EXPECT_GT(created({{"created_at", 9223372036854775808ULL}, {"created", 1.0}}), 1000000000);
}

TEST(ChatResponseFromJson, ReasoningTextOfTheMessage) {
  // The text joins "think " with the summary text inside the payload and leaves out the entry
  // marked replace. That entry still stays in the message's reasoning list, which keeps its three
  // entries.
  const json with_text = json::parse(R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"c"}],
    "reasoning":[{"text":"think "},{"replace":true,"text":"gone"},{"payload":{"summary":[{"text":"more"}]}}]}}]})");
  const model::ChatResponse r = chat_response_from_json(with_text, "p", 0);
  EXPECT_EQ(r.reasoning, "think more");
  EXPECT_EQ(r.message.tool_calls, json::parse(R"([{"id":"c"}])"));
  EXPECT_EQ(r.message.reasoning->size(), 3u);

  // Blocks that carry no text leave the reasoning text absent, not set to an empty string.
  const json without_text = json::parse(R"({"choices":[{"message":{"reasoning":[{"signature":"s"},{"data":"d"}]}}]})");
  EXPECT_FALSE(chat_response_from_json(without_text, "p", 0).reasoning.has_value());
}

// An answer handed over gives the native answer one that is only read gives (ids and times fixed, so both agree).
TEST(ChatResponseFromJson, TakingTheAnswerGivesTheSameResponse) {
  // Besides complete answers, the list has members of the wrong type: a number as model or
  // finish_reason, a number as a choice, an object for choices and an array for usage. Both ways
  // of reading must treat these alike.
  for (const char* text : {
           R"({"id":"a","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},
               "finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":3,"cost_usd":0.5,
               "cost_source":"catalog"}})",
           R"({"id":"b","created_at":4,"x-corvane-served-model":"s","choices":[{"message":{"content":[{"type":"text",
               "text":"a"}],"refusal":"no","tool_calls":[{"id":"c"}],"responses_output":[{"type":"x"}],
               "reasoning":[{"text":"think "},{"payload":{"summary":[{"text":"more"}]}}]}}]})",
           R"({"id":"c","created":2,"model":7,"choices":[{"finish_reason":5,"message":{"tool_calls":null,
               "reasoning":null}},{"message":{"content":"second"}}]})",
           R"({"id":"d","created":3,"choices":[7]})",
           R"({"id":"e","created":3,"choices":{"message":{"content":"x"}},"usage":[]})",
       }) {
    const json answer = json::parse(text);
    // The move works on a separate copy, so answer stays whole for the other call whichever of the
    // two arguments is evaluated first.
    json taken = answer;
    EXPECT_EQ(chat_response_from_json(std::move(taken), "p", 9), chat_response_from_json(answer, "p", 9)) << text;
  }
}

TEST(ChatUsageFromJson, CountsOnlyNonNegativeIntegers) {
  struct Case {
    const char* usage;
    model::Usage want;
  };
  // Sets only the three main counts and leaves the other members at their defaults, so an expected
  // value also states that nothing else was filled in.
  const auto usage = [](std::uint64_t in, std::uint64_t out, std::uint64_t total) {
    model::Usage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.total_tokens = total;
    return u;
  };
  // The total of 31 is not 10 + 20 on purpose: it shows that a total that was sent is kept and not
  // computed again. The reasoning count of 5 likewise beats the 99 in the nested details.
  model::Usage full = usage(10, 20, 31);
  full.reasoning_tokens = 5;
  full.uncached_input_tokens = 6;
  full.cache_read_tokens = 4;
  full.cache_write_tokens = 2;
  full.cost_usd = 3;
  full.cost_source = "provider";
  model::Usage nested = usage(1, 2, 3);
  nested.reasoning_tokens = 9;
  model::Usage cost = usage(0, 0, 0);
  cost.cost_usd = 0.25;
  // A negative number, a float such as 2.0 and a number in quotes each count as 0. A missing total
  // is the sum of input and output, held at the largest unsigned 64-bit value:
  // 18446744073709551615 + 2 would otherwise wrap round to 1. A cost_source that is not a string
  // is dropped while the cost beside it is kept. In the last row the total is 7 + 1 = 8, because
  // neither prompt nor total is a name that counts.
  const Case cases[] = {
      {"null", usage(0, 0, 0)},
      {R"({"prompt_tokens":-1,"completion_tokens":2.0,"total_tokens":"3"})", usage(0, 0, 0)},
      {R"({"prompt_tokens":1,"completion_tokens":2})", usage(1, 2, 3)},
      {R"({"prompt_tokens":18446744073709551615,"completion_tokens":2})",
       usage(18446744073709551615ULL, 2, 18446744073709551615ULL)},
      {R"({"prompt_tokens":10,"completion_tokens":20,"total_tokens":31,"reasoning_tokens":5,"uncached_input_tokens":6,
          "cache_read_tokens":4,"cache_write_tokens":2,"cost_usd":3,"cost_source":"provider",
          "completion_tokens_details":{"reasoning_tokens":99}})",
       full},
      {R"({"prompt_tokens":1,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":9}})", nested},
      // A present but unusable member hides the nested one.
      {R"({"prompt_tokens":1,"completion_tokens":2,"reasoning_tokens":null,"completion_tokens_details":{"reasoning_tokens":9}})",
       usage(1, 2, 3)},
      {R"({"cost_usd":0.25,"cost_source":1})", cost},
      // Only exact names count: near misses around the real members are ignored.
      {R"({"cost":1,"prompt":5,"prompt_tokens_details":{"cached_tokens":1},"prompt_tokens":7,"completion_tokens":1,
          "cost_usd_x":2,"total":9,"reasoning":3})",
       usage(7, 1, 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_usage_from_json(json::parse(c.usage)), c.want) << c.usage;
}

std::string written(const model::ModelsList& list) {
  std::string out;
  EXPECT_TRUE(model::write_models_list_json(list, out));
  return out;
}

TEST(BuildModelsList, ConfiguredProvidersInTableOrderDatedByTheCatalogue) {
  // With no providers both arrays are still written, empty, so a reader finds the same members in
  // any case.
  EXPECT_EQ(written(build_models_list({})), R"({"object":"list","data":[],"models":[]})");

  const std::vector<std::string_view> openai = {"openai"};
  const model::ModelsList list = build_models_list(openai);
  ASSERT_EQ(list.data.size(), 3u);
  ASSERT_EQ(list.models.size(), 3u);
  // data and models run in parallel: the same index describes the same model in both, with the
  // provider prefix in the id.
  EXPECT_EQ(list.data[1], (model::ModelListEntry{"openai/gpt-6-sol", "model", 1790035200, "openai"}));
  EXPECT_EQ(list.models[1], (model::ModelSummary{"openai/gpt-6-sol", "openai", "gpt-6-sol"}));
  EXPECT_EQ(list.data[0].id, "openai/gpt-6-astra");
  EXPECT_EQ(list.data[2].id, "openai/gpt-6-luna");

  // Names are matched with their case, so "Openai" adds nothing, and neither does the unknown
  // "nope"; both are passed over without an error.
  const std::vector<std::string_view> several = {"xai", "Openai", "chatgpt", "nope"};
  const model::ModelsList mixed = build_models_list(several);
  std::vector<std::string> ids;
  for (const auto& entry : mixed.models) ids.push_back(entry.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("xai/grok-4.7", "chatgpt/gpt-6-astra", "chatgpt/gpt-6-sol",
                                          "chatgpt/gpt-6-luna", "chatgpt/gpt-6.1-sol"));
}

// The events as the native stream writes them, one per line.
std::string events_of(std::string_view chunk) {
  // The writer appends to out, so the line break goes in before an event and only once something
  // is there. No events give an empty string, and the last line has no break after it.
  std::string out;
  for (const auto& event : stream_events_from_chunk(chunk)) {
    if (!out.empty()) out += '\n';
    EXPECT_TRUE(model::write_stream_event_json(event, out));
  }
  return out;
}

// A depth of 2 gives [[]]: well-formed text whose only content is its nesting.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// When one chunk carries several things, reasoning comes before content, refusal text follows as a
// further content event, and usage comes before done.
TEST(StreamEventsFromChunk, EventsInTheirOrder) {
  constexpr const char* kZeroUsageTail =
      R"("uncached_input_tokens":0,"output_tokens":0,"total_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
      R"("cost_usd":null,"x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":0,)"
      R"("reasoning_tokens":0,"uncached_input_tokens":0}})";
  struct Case {
    std::string chunk;
    std::string events;
  };
  // Only one choice is read: index 0, or one whose index is missing or unusable. With indexes 1
  // and 0 the text is "zero", but an index of -1 counts like a missing one and wins because it
  // stands first. A chunk with only index 2 gives neither content nor done, just its usage. Text
  // that is broken, has something after the JSON or is not an object gives no events.
  const Case cases[] = {
      {"[DONE]", ""},
      {"{\"choices\":", ""},
      {R"({"a":1} x)", ""},
      {R"(5)", ""},
      {R"({"choices":[{"index":1,"delta":{"content":"one"}},{"index":0,"delta":{"content":"zero"}}]})",
       R"({"type":"content","text":"zero"})"},
      {R"({"choices":[{"delta":{"content":"no index"}}]})", R"({"type":"content","text":"no index"})"},
      {R"({"choices":[{"index":-1,"delta":{"content":"odd index"}},{"index":0,"delta":{"content":"zero"}}]})",
       R"({"type":"content","text":"odd index"})"},
      {R"({"choices":[{"index":2,"delta":{"content":"two"},"finish_reason":"stop"}],"usage":{}})",
       std::string(R"({"type":"usage","input_tokens":0,)") + kZeroUsageTail},
      {R"({"choices":[{"delta":{"content":"","refusal":""}}]})", ""},
      {R"({"choices":[{"delta":{"content":"text","refusal":"no"}}]})",
       "{\"type\":\"content\",\"text\":\"text\"}\n{\"type\":\"content\",\"text\":\"no\"}"},
      {R"({"choices":[{"delta":{"reasoning":[]}}]})", ""},
      {R"({"choices":[{"delta":{"reasoning":[{"signature":"s"}]}}]})",
       R"({"type":"reasoning","text":"","blocks":[{"signature":"s"}]})"},
      {R"({"choices":[{"delta":{"content":"c","reasoning":[{"text":"a"},{"replace":true,"text":"x"},{"text":"b"}]}}]})",
       "{\"type\":\"reasoning\",\"text\":\"ab\",\"blocks\":[{\"text\":\"a\"},{\"replace\":true,\"text\":\"x\"},"
       "{\"text\":\"b\"}]}\n{\"type\":\"content\",\"text\":\"c\"}"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":7,"function":{"name":"f"}},{"id":"c1","function":{"name":"f"}},
          {"id":"c2","function":{"arguments":"{}"}},
          {"id":"c3","function":{"name":"g","arguments":"{\"a\":1}"},"thought_signature":{"data":"s"},"wire_ids":null}]}}]})",
       "{\"type\":\"tool_call\",\"id\":\"c1\",\"name\":\"f\",\"arguments\":\"\"}\n"
       "{\"type\":\"tool_call\",\"id\":\"c3\",\"name\":\"g\",\"arguments\":\"{\\\"a\\\":1}\","
       "\"thought_signature\":{\"data\":\"s\"},\"wire_ids\":null}"},
      {R"({"x-corvane-served-model":"gpt-x","responses_output":["top"],
          "choices":[{"finish_reason":"stop","delta":{"content":"end","responses_output":[{"id":"o"}]}}],
          "usage":{"prompt_tokens":1,"completion_tokens":2}})",
       "{\"type\":\"content\",\"text\":\"end\"}\n"
       "{\"type\":\"usage\",\"input_tokens\":1,\"uncached_input_tokens\":0,\"output_tokens\":2,\"total_tokens\":3,"
       "\"cache_read_tokens\":0,\"cache_write_tokens\":0,\"cost_usd\":null,\"x-corvane-usage\":{\"cache_read_tokens\":0,"
       "\"cache_write_tokens\":0,\"output_tokens\":2,\"reasoning_tokens\":0,\"uncached_input_tokens\":0}}\n"
       "{\"type\":\"done\",\"responses_output\":[{\"id\":\"o\"}],\"finish_reason\":\"stop\","
       "\"x-corvane-served-model\":\"gpt-x\"}"},
      {R"({"choices":[{"finish_reason":"length"}],"x-corvane-served-model":5})",
       R"({"type":"done","finish_reason":"length"})"},
      {R"({"type":"error","choices":[{"delta":{"content":"ignored"}}]})",
       R"({"type":"error","message":"upstream stream failed"})"},
      {R"({"type":"error","message":{"text":"x"}})", R"({"type":"error","message":"upstream stream failed"})"},
      {R"({"type":"error","message":"quota gone"})", R"({"type":"error","message":"quota gone"})"},
  };
  // The tool call rows drop a call whose id is not a string or that has no name, and give missing
  // arguments as an empty string. responses_output is taken from the delta, not from the top
  // level. An error chunk gives one error event and its choices are ignored; without a string
  // message it gets a fixed text.
  for (const auto& c : cases) EXPECT_EQ(events_of(c.chunk), c.events) << c.chunk;
}

TEST(StreamEventsFromChunk, ComplexChunksAreOneErrorEvent) {
  constexpr const char* kComplex = R"({"type":"error","message":"stream JSON exceeds complexity limit"})";
  // 16,384 nodes pass: an object holding an array of 16,382 numbers.
  const auto numbers = [](std::size_t count) {
    std::string text = R"({"choices":[)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]}";
  };
  // The array holds no usable choice, so an accepted chunk gives no events; that is how passing
  // the limit looks here.
  EXPECT_EQ(events_of(numbers(16382)), "");
  // One more number makes 16,385 nodes with the object and the array counted.
  EXPECT_EQ(events_of(numbers(16383)), kComplex);
  // The reader's own nesting allowance ends at the 128th open level, before the budget's depth of 128 is passed.
  EXPECT_EQ(events_of(nested_arrays(127)), "");
  EXPECT_EQ(events_of(nested_arrays(128)), kComplex);
  EXPECT_EQ(events_of(nested_arrays(129)), kComplex);
  EXPECT_EQ(events_of(nested_arrays(5000)), kComplex);
  // Deep but broken text is still the complexity error once it is deeper than the reader goes.
  EXPECT_EQ(events_of(std::string(200, '[')), kComplex);
  // Broken text that stays shallow is simply unreadable and gives no events, unlike the 200 open
  // levels above.
  EXPECT_EQ(events_of(std::string(20, '[')), "");
}

}  // namespace
}  // namespace corvane::dispatch
