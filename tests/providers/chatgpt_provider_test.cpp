// The ChatGPT provider: its settings, the model check, the backend request it builds from a canonical request and
// the account's tokens, its scopes and the operations it refuses.
#include "providers/chatgpt/provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_fixture.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "providers/chatgpt_clock.hpp"
#include "providers/provider_checks.hpp"
#include "test_support/mock_issuer.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::providers::chatgpt {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::HeaderList;
using gateway::UpstreamRequest;
using provider_tests::compact;
using provider_tests::expect_refused;
using Json = nlohmann::json;

// Expected with status 400 for a model name outside these four. Accepting another model means
// changing this text and the list of good names in the first test together.
constexpr std::string_view kUnsupportedModel =
    "ChatGPT: unsupported model; use chatgpt/gpt-6-astra, chatgpt/gpt-6-sol, chatgpt/gpt-6.1-sol, or "
    "chatgpt/gpt-6-luna";
// The synchronous build gives this answer for expired tokens, for tokens too close to expiry and
// for a missing token file alike, so the text does not tell these cases apart.
constexpr std::string_view kNoLogin =
    "ChatGPT: a valid login is required; use `corvane login chatgpt`, then the async completion/stream entry points";
// Far ahead of any clock these tests run under.
constexpr std::uint64_t kFarFuture = 4102444800;

// Builds the smallest chat request and then assigns the members of extra by name, so a member with
// a known name replaces the default instead of standing beside it. With {"max_tokens": 50} the
// result has three members: model, messages and max_tokens. The model carries the chatgpt/ prefix
// here, while build passes the bare name as a separate argument.
Json hello(Json extra = Json::object()) {
  Json request{{"model", "chatgpt/gpt-6-sol"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

// A provider whose token file lies in a fresh folder, aimed at a base on 127.0.0.1.
class ChatgptProviderTest : public ::testing::Test {
 protected:
  // The trailing slash of the base is deliberate input: the URL test expects exactly one slash
  // before "responses". The initializer reads dir, so dir has to be declared before provider.
  ChatgptProviderTest() : provider(oauth_client(dir.path() / "chatgpt" / "auth.json"), "codex_cli_rs", "agent/1",
                                   "http://127.0.0.1:9/base/") {}

  // Writes the form in which the tokens sit under a "tokens" member and replaces what the file
  // held. The stream is a temporary, so the file is flushed and closed when the statement ends,
  // before a build reads it.
  void write_tokens(const Json& tokens) const {
    std::filesystem::create_directories(dir.path() / "chatgpt");
    std::ofstream(dir.path() / "chatgpt" / "auth.json", std::ios::trunc) << Json{{"tokens", tokens}}.dump();
  }
  // Without a value the account_id member is left out, while an empty string is written as an
  // empty account_id. The account tests need both forms.
  void write_usable_tokens(std::optional<std::string> account = "acct-1") const {
    Json tokens{{"access_token", "at-1"}, {"expires_at", kFarFuture}};
    if (account) tokens["account_id"] = *account;
    write_tokens(tokens);
  }
  std::filesystem::path lock_path() const { return dir.path() / "chatgpt" / "auth.json.lock"; }

  GatewayResult<UpstreamRequest> build(const Json& request, std::string_view model = "gpt-6-sol") const {
    return provider.build_request(model, request);
  }
  // The error is only read when the check fails, because the streamed part of the macro does not
  // run otherwise. A refusal is recorded as a test failure and yields null instead of a body, and
  // the calling test goes on.
  Json body_of(const Json& request) const {
    auto built = build(request);
    EXPECT_TRUE(built) << built.error().display();
    return built ? built->body : Json();
  }
  // Runs the coroutine to its end on a context of its own. io.run() returns once no work is left,
  // so the future is ready at get() and the request and model references outlive the coroutine.
  GatewayResult<UpstreamRequest> build_async(const Json& request, std::string_view model = "gpt-6-sol") const {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, provider.build_request_async(model, request), boost::asio::use_future);
    io.run();
    return future.get();
  }

  // Declared first so that the folder exists before the provider is built and is removed only
  // after the provider is gone.
  test_support::TempDir dir;
  ChatgptProvider provider;
};

TEST_F(ChatgptProviderTest, ModelsAreComparedExactlyBeforeTheTokenFileIsRead) {
  // The accepted names must get through a whole build, which needs usable tokens, not just through
  // the check.
  write_usable_tokens();
  for (std::string_view model : {"gpt-6-sol", "gpt-6-luna", "gpt-6-astra", "gpt-6.1-sol"}) {
    SCOPED_TRACE(model);
    EXPECT_TRUE(check_chatgpt_model(model));
    EXPECT_TRUE(build(hello(), model)) << model;
  }
  // A folder where the token file should be: reading it fails, so only a check made first can answer.
  std::filesystem::remove(dir.path() / "chatgpt" / "auth.json");
  std::filesystem::create_directories(dir.path() / "chatgpt" / "auth.json");
  // Another status than 400 shows that an accepted model gets past the model check and then fails
  // on the token file. A 400 in the loop below can therefore only come from the check.
  ASSERT_FALSE(build(hello()));
  EXPECT_NE(build(hello()).error().status, 400);
  // These differ from a good name by letter case, by a trailing space, by being unknown and by
  // being empty. Names are neither trimmed nor folded to lower case, so each of them is refused.
  for (std::string_view model : {"GPT-6-SOL", "gpt-6-sol ", "gpt-5", ""}) {
    SCOPED_TRACE(model);
    ASSERT_FALSE(check_chatgpt_model(model));
    expect_refused(check_chatgpt_model(model).error(), 400, kUnsupportedModel);
    const auto built = build(hello(), model);
    ASSERT_FALSE(built);
    expect_refused(built.error(), 400, kUnsupportedModel);
    // The asynchronous build must give the same refusal, so it too has to check the model before
    // it turns to the unreadable token file.
    const auto async_built = build_async(hello(), model);
    ASSERT_FALSE(async_built);
    expect_refused(async_built.error(), 400, kUnsupportedModel);
  }
}

TEST_F(ChatgptProviderTest, SmallestRequestAndItsHeaders) {
  write_usable_tokens();
  const Json request = hello();
  const Json before = request;
  const auto built = build(request);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(request, before) << "the request is only read";
  // The base ends in a slash and the path is joined with one slash, not two.
  EXPECT_EQ(built->url, "http://127.0.0.1:9/base/responses");
  // The headers are compared as a list, so their order counts. The account header comes last, and
  // the next test relies on that when it expects User-Agent at the end.
  const HeaderList expected = {{"Authorization", "Bearer at-1"},   {"Content-Type", "application/json"},
                               {"Accept", "text/event-stream"},    {"originator", "codex_cli_rs"},
                               {"User-Agent", "agent/1"},          {"ChatGPT-Account-Id", "acct-1"}};
  EXPECT_EQ(built->headers, expected);
  // The messages arrive as input, and the default instructions appear because the request has no
  // system message. The body asks for a stream and no storage although the request said nothing of
  // either.
  EXPECT_EQ(compact(built->body),
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],)"
            R"("instructions":"You are a helpful assistant.","model":"gpt-6-sol","store":false,"stream":true})");

  const auto async_built = build_async(request);
  ASSERT_TRUE(async_built) << async_built.error().display();
  // URL, headers and body are compared as a whole: with usable tokens it makes no difference which
  // of the two builds is called.
  EXPECT_EQ(*async_built, *built);
}

TEST_F(ChatgptProviderTest, WithoutAnAccountIdThereIsNoAccountHeaderAndNoAccountKey) {
  // An account_id that is missing and one that is empty must act the same. An empty one may not
  // turn into an empty header or into an account key.
  for (const std::optional<std::string>& account : {std::optional<std::string>(), std::optional<std::string>("")}) {
    write_usable_tokens(account);
    const auto built = build(hello());
    ASSERT_TRUE(built) << built.error().display();
    // Five is the full list of six headers less the account header. The assertion stops the test
    // before back() is read from a list of another length.
    ASSERT_EQ(built->headers.size(), 5u);
    EXPECT_EQ(built->headers.back().name, "User-Agent");
    // The two scopes learn the account in different ways, one from the headers of the built
    // request and the other from the token file, so both are checked.
    EXPECT_FALSE(provider.scope_for_request("gpt-6-sol", *built).account);
    EXPECT_FALSE(provider.scope_for_model("gpt-6-sol").account);
  }
}

TEST_F(ChatgptProviderTest, ScopesNameTheAccountTheRequestWasBuiltFor) {
  write_usable_tokens("acct-1");
  const auto built = build(hello());
  ASSERT_TRUE(built) << built.error().display();
  const auto from_model = provider.scope_for_model("gpt-6-sol");
  const auto from_request = provider.scope_for_request("gpt-6-sol", *built);
  EXPECT_EQ(from_model.provider, "chatgpt");
  EXPECT_EQ(from_model.wire, model::WireFormat::openai_responses);
  ASSERT_TRUE(from_model.account);
  // The account comes from the request header on one side and from the token file on the other.
  // The scopes must be equal as a whole, or one request would be filed under two different scopes.
  EXPECT_EQ(from_request, from_model);
  // The expected scope is made from the base as it was configured, with its trailing slash, not
  // from the trimmed form that the URL uses.
  EXPECT_EQ(from_model, keyed_scope("chatgpt", "gpt-6-sol", model::WireFormat::openai_responses,
                                    "http://127.0.0.1:9/base/", "acct-1"));

  // The header is found in any letter case, and the disk is not read for it.
  UpstreamRequest other;
  // The token file still says acct-1, so acct-2 can only come from these headers. With two
  // matching headers the first one wins, and acct-3 is ignored.
  other.headers = {{"x", "y"}, {"CHATGPT-ACCOUNT-ID", "acct-2"}, {"chatgpt-account-id", "acct-3"}};
  EXPECT_EQ(provider.scope_for_request("gpt-6-sol", other).account,
            keyed_scope("chatgpt", "gpt-6-sol", model::WireFormat::openai_responses, "http://127.0.0.1:9/base/",
                        "acct-2")
                .account);
  // A request without the header has no account even though the token file still names acct-1:
  // there is no fallback to the disk.
  EXPECT_FALSE(provider.scope_for_request("gpt-6-sol", UpstreamRequest{}).account);

  // A token file that cannot be read means no account.
  std::filesystem::remove(dir.path() / "chatgpt" / "auth.json");
  EXPECT_FALSE(provider.scope_for_model("gpt-6-sol").account);
}

TEST_F(ChatgptProviderTest, ExpiredTokensNeedALoginAndTakeNoLock) {
  // Second 1000 lies in 1970, so the tokens are expired under any real clock. The refresh token is
  // there to show that the synchronous build does not use it: it answers 401 instead of
  // refreshing.
  write_tokens(Json{{"access_token", "at-1"}, {"expires_at", 1000}, {"refresh_token", "r"}});
  auto built = build(hello());
  ASSERT_FALSE(built);
  expect_refused(built.error(), 401, kNoLogin);
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  // Only the file goes and its folder stays, so a lock file could still be created here. The
  // missing file gives the same refusal as the expired tokens and leaves no lock either.
  std::filesystem::remove(dir.path() / "chatgpt" / "auth.json");
  built = build(hello());
  ASSERT_FALSE(built);
  expect_refused(built.error(), 401, kNoLogin);
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

// Each case puts one member into the x-chatgpt object and looks at the body. A member may be
// carried over, as service_tier is, be left out, as temperature is, or lose against a fixed value:
// model, stream and store keep what the provider sets.
TEST_F(ChatgptProviderTest, ExtensionMembersPassTheAllowListOnly) {
  write_usable_tokens();
  struct Case {
    const char* extension;
    const char* member;
    Json expected;  // null: absent
  };
  const std::vector<Case> cases = {
      {R"({"service_tier":"flex"})", "service_tier", "flex"},
      {R"({"max_output_tokens":100})", "max_output_tokens", nullptr},
      {R"({"temperature":0})", "temperature", nullptr},
      {R"({"model":"x"})", "model", "gpt-6-sol"},
      {R"({"stream":false})", "stream", true},
      {R"({"store":true})", "store", false},
      {R"({"parallel_tool_calls":false})", "parallel_tool_calls", false},
      {R"({"prompt_cache_retention":"24h"})", "prompt_cache_retention", "24h"},
      {R"({"previous_response_id":"r"})", "previous_response_id", nullptr},
      {R"({"instructions":"be brief"})", "instructions", "be brief"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const Json body = body_of(hello({{"x-chatgpt", Json::parse(c.extension)}}));
    if (c.expected.is_null()) {
      // A dropped member has to be missing altogether. Sending it as null would still be sending
      // it.
      EXPECT_FALSE(body.contains(c.member)) << body;
    } else {
      // The null default makes a missing member compare unequal and fail the check instead of
      // throwing.
      EXPECT_EQ(body.value(c.member, Json()), c.expected) << body;
    }
  }
  // What the OpenAI builder itself adds past the allow-list is dropped as well.
  const Json body = body_of(hello({{"max_tokens", 50}, {"safety_identifier", "s"}, {"speed", "fast"}}));
  // The max_tokens of 50 does not return under its Responses name either, so the body carries no
  // limit on the length of the answer.
  EXPECT_FALSE(body.contains("max_output_tokens")) << body;
  EXPECT_FALSE(body.contains("safety_identifier")) << body;
  EXPECT_FALSE(body.contains("priority")) << body;
}

TEST_F(ChatgptProviderTest, OpenAiExtensionMembersNeverArrive) {
  write_usable_tokens();
  // The service_tier member does pass when it stands under x-chatgpt, as the test above shows. Its
  // absence here therefore comes from the x-openai object being ignored, not from the member's
  // name.
  const Json body = body_of(hello({{"x-openai", {{"service_tier", "priority"}, {"truncation", "auto"}}}}));
  EXPECT_FALSE(body.contains("service_tier")) << body;
  EXPECT_FALSE(body.contains("truncation")) << body;
}

TEST_F(ChatgptProviderTest, InstructionsAndIncludeMustHaveTheirTypes) {
  write_usable_tokens();
  // A number is refused, not turned into text. The tokens are usable, so the 400 cannot be
  // mistaken for a missing login.
  auto built = build(hello({{"x-chatgpt", {{"instructions", 5}}}}));
  ASSERT_FALSE(built);
  expect_refused(built.error(), 400, "ChatGPT: instructions must be a string");
  built = build(hello({{"x-chatgpt", {{"include", "x"}}}}));
  ASSERT_FALSE(built);
  expect_refused(built.error(), 400, "ChatGPT: include must be an array");

  struct Case {
    const char* include;
    const char* expected;
  };
  // The encrypted reasoning entry is added at the end when it is missing and is not repeated when
  // the caller already lists it. The caller's own entries keep their order, and an entry that is
  // no string, such as the 1, stays as it is.
  for (const Case& c : {Case{R"(["a"])", R"(["a","reasoning.encrypted_content"])"},
                        Case{R"(["reasoning.encrypted_content","a"])", R"(["reasoning.encrypted_content","a"])"},
                        Case{R"([])", R"(["reasoning.encrypted_content"])"},
                        Case{R"([1,"b"])", R"([1,"b","reasoning.encrypted_content"])"}}) {
    SCOPED_TRACE(c.include);
    const Json body = body_of(hello({{"x-chatgpt", {{"include", Json::parse(c.include)}}}}));
    EXPECT_EQ(compact(body["include"]), c.expected);
  }
  // From the request itself, the same.
  EXPECT_EQ(compact(body_of(hello({{"include", Json::array({"a"})}}))["include"]),
            R"(["a","reasoning.encrypted_content"])");
}

TEST_F(ChatgptProviderTest, SystemContentPartsBecomeOneTextPerLine) {
  write_usable_tokens();
  const Json parts = Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  for (const char* role : {"system", "developer"}) {
    SCOPED_TRACE(role);
    Json request = hello();
    // The message goes in front of the user message, and its text is expected in the instructions,
    // where it takes the place of the default text.
    request["messages"].insert(request["messages"].begin(), Json{{"role", role}, {"content", parts}});
    EXPECT_EQ(body_of(request)["instructions"], "a\nb");
    // An image the instructions cannot carry is refused, not dropped.
    request["messages"][0]["content"].push_back(Json::parse(R"({"type":"image_url","image_url":{"url":"u"}})"));
    auto refused = build(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().text, R"(unsupported system content part for chatgpt: "image_url")");
    // With no parts left the instructions are an empty string and not the default sentence. A
    // system message that says nothing is thus different from having no system message.
    request["messages"][0]["content"] = Json::array();
    EXPECT_EQ(body_of(request)["instructions"], "");
  }
}

TEST_F(ChatgptProviderTest, AForcedFunctionIsNamedFlat) {
  write_usable_tokens();
  const Json tools = Json::parse(
      R"([{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}}])");
  struct Case {
    const char* choice;
    const char* expected;
  };
  // The nested chat form is flattened and only the name is kept, so the extra "x" of the first
  // case is gone. Plain strings pass unchanged, and a choice that is already flat is accepted as
  // it is.
  for (const Case& c : {Case{R"({"type":"function","function":{"name":"f","x":1}})", R"({"name":"f","type":"function"})"},
                        Case{R"("auto")", R"("auto")"}, Case{R"("required")", R"("required")"},
                        Case{R"({"type":"function","name":"f"})", R"({"name":"f","type":"function"})"},
                        // A choice among some tools takes the Responses form, its tools flat.
                        Case{R"({"type":"allowed_tools","allowed_tools":{"mode":"required","tools":[{"type":"function","function":{"name":"f"}},{"type":"custom","custom":{"name":"g"}}]}})",
                             R"({"mode":"required","tools":[{"name":"f","type":"function"},{"name":"g","type":"custom"}],"type":"allowed_tools"})"}}) {
    SCOPED_TRACE(c.choice);
    const Json body = body_of(hello({{"tools", tools}, {"tool_choice", Json::parse(c.choice)}}));
    EXPECT_EQ(compact(body["tool_choice"]), c.expected);
    ASSERT_TRUE(body["tools"].is_array());
    // The request holds the name inside "function", while the body holds it at the top of the
    // tool, in the same flat form as the choice.
    EXPECT_EQ(body["tools"][0]["name"], "f");
  }
}

TEST_F(ChatgptProviderTest, ARequestThatIsNoObjectHasNoModel) {
  write_usable_tokens();
  // The first text is an array around an object that does name a model, and the second is a bare
  // string. The model argument of build is valid in both rounds, so the MissingModel error is
  // about the request itself and the argument does not make up for it.
  for (const char* text : {R"([{"model":"chatgpt/gpt-6-sol"}])", R"("hi")"}) {
    SCOPED_TRACE(text);
    const auto built = build(Json::parse(text));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().is(GatewayError::Kind::MissingModel)) << built.error().display();
  }
}

TEST_F(ChatgptProviderTest, OversizedReasoningIsRefusedBeforeTokens) {
  // No token file: the reasoning charge answers first.
  Json request = hello();
  // The one block holds 6 * 1024 * 1024 = 6291456 characters of reasoning text, attached to an
  // otherwise short assistant message.
  request["messages"].push_back(
      Json{{"role", "assistant"},
           {"content", "ok"},
           {"reasoning", Json::array({Json{{"kind", "text"}, {"text", std::string(6 * 1024 * 1024, 'x')}}})}});
  const auto built = build(request);
  ASSERT_FALSE(built);
  // Had the tokens been read first, the missing file would have given the 401 for a login instead
  // of this 400.
  expect_refused(built.error(), 400, "request reasoning metadata exceeds derived size limit");
}

TEST_F(ChatgptProviderTest, MediaOperationsAreRefusedWithTheirTexts) {
  // No token file is written in this test, so the refusals do not depend on a login.
  expect_refused(provider.embeddings_request("gpt-6-sol", Json::object()).error(), 400,
                 "chatgpt has no embeddings API");
  // The embeddings response is answered with 502, since it speaks of something the upstream
  // returned. The other response calls below give 400, the same as their requests.
  expect_refused(provider.embeddings_response("gpt-6-sol", Json::object()).error(), 502,
                 "chatgpt returned an embeddings response but has no embeddings wire");
  expect_refused(provider.image_request("gpt-6-sol", Json::object()).error(), 400,
                 "provider does not support image generation");
  expect_refused(provider.image_response("gpt-6-sol", Json::object()).error(), 400,
                 "provider does not support image generation");
  expect_refused(provider.transcription_request("gpt-6-sol", TranscriptionRequest{}).error(), 400,
                 "provider does not support transcription");
  expect_refused(provider.transcription_response("gpt-6-sol", TranscriptionRequest{}, Json::object()).error(), 400,
                 "provider does not support transcription");
  expect_refused(provider.speech_request("gpt-6-sol", Json::object()).error(), 400,
                 "provider does not support speech synthesis");
  expect_refused(provider.speech_response("gpt-6-sol", Json::object(), Bytes{}, "audio/mpeg").error(), 400,
                 "provider does not support speech synthesis");
  EXPECT_TRUE(provider.transcription_models().empty());
  // The provider sets no item limits of its own, so a default-made value must compare equal.
  EXPECT_EQ(provider.item_limits(), ItemLimits{});
  // The first member is the name under which requests carry their extension object, the same
  // x-chatgpt that the tests above put into hello.
  EXPECT_EQ(provider.extension_descriptor(),
            (ExtensionDescriptor{"x-chatgpt", {"input"}, {"instructions", "text", "tools", "tool_choice", "reasoning"}, {}}));
}

TEST_F(ChatgptProviderTest, AnswersAndEventsAreTranslated) {
  const Json response = Json::parse(
      R"({"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-6-sol","output":[)"
      R"({"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"pong"}]}],)"
      R"("usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})");
  const auto answer = provider.parse_response("gpt-6-sol", response);
  ASSERT_TRUE(answer) << answer.error().display();
  // The upstream answers with the bare model name, and the caller gets it back with the prefix it
  // used in its request.
  EXPECT_EQ((*answer)["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "pong");
  // The method must add nothing to the free translation function when that is given the scope of
  // the model. No token file exists here, so this scope has no account.
  const auto expected = translate_chatgpt_response(provider.scope_for_model("gpt-6-sol"), "gpt-6-sol", response);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*answer, *expected);

  const auto delta = provider.parse_stream_event(
      "gpt-6-sol", R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"po"})");
  ASSERT_TRUE(delta) << delta.error().display();
  // There are two layers to check: the result says whether the event could be handled, and the
  // value inside it says whether there is a chunk to send. The chunk itself is JSON text and has
  // to be parsed.
  ASSERT_TRUE(*delta);
  EXPECT_EQ(Json::parse(**delta)["choices"][0]["delta"]["content"], "po");
  const auto done = provider.parse_stream_event("gpt-6-sol", "[DONE]");
  ASSERT_TRUE(done);
  // The end marker is handled without an error but gives no chunk.
  EXPECT_FALSE(*done);
  const auto bad = provider.parse_stream_event("gpt-6-sol", "{not json");
  // This ties the method to the free function and leaves open whether broken JSON counts as an
  // error. The two only have to agree.
  EXPECT_EQ(bad.has_value(), chatgpt_event_to_chunk("gpt-6-sol", "{not json").has_value());

  const StreamStateSeed seed = provider.new_stream_state("gpt-6-sol");
  EXPECT_EQ(seed.scope, provider.scope_for_model("gpt-6-sol"));
  // The limits are written out as numbers, so changing the provider's retention limits makes this
  // check fail.
  EXPECT_EQ(seed.limits, (gateway::RetentionLimits{16777216, 4096, 4194304, 4096}));
}

// Tokens within a minute of expiry: the synchronous build asks for a login, the asynchronous one refreshes them
// under the token file lock first.
class ChatgptAsyncBuild : public client::testing::ClientFixture {
 protected:
  // The clock is fixed before a token is looked at, so that expiry can be set to the second. The
  // issuer and the client have to be filled in before auth is moved into the provider.
  void SetUp() override {
    set_token_clock_override(corvane::json::UtcTime(std::chrono::seconds(test_support::kNow)));
    ChatgptAuth auth = oauth_client(dir.path() / "auth.json");
    auth.issuer = issuer.base();
    auth.client = client();
    provider.emplace(std::move(auth), "codex_cli_rs", "agent/1", "http://127.0.0.1:9/base");
  }
  // Without this the fixed time would stay in force for tests that run later in the same process.
  void TearDown() override { set_token_clock_override(std::nullopt); }

  test_support::TempDir dir;
  test_support::MockIssuer issuer;
  // Optional because the provider can only be built in SetUp, after the issuer address and the
  // client are known.
  std::optional<ChatgptProvider> provider;
};

TEST_F(ChatgptAsyncBuild, TheAsynchronousBuildRefreshesTokensCloseToExpiry) {
  // The members stand at the top of the file this time, without the "tokens" wrapper, and are read
  // all the same. The token is valid for another 30 seconds, which is less than the minute a build
  // requires.
  std::ofstream(dir.path() / "auth.json")
      << Json{{"access_token", "a1"}, {"account_id", "acct"}, {"refresh_token", "r1"},
              {"expires_at", test_support::kNow + 30}}
             .dump();
  issuer.on("/oauth/token", {{200, R"({"access_token":"a2","expires_in":3600,"refresh_token":"r2"})", ""}});

  const auto refused = provider->build_request("gpt-6-sol", hello());
  ASSERT_FALSE(refused);
  expect_refused(refused.error(), 401, kNoLogin);
  // The refused build must leave no trace: no call to the issuer and no lock file. Otherwise the
  // refresh below could not be credited to the asynchronous build.
  EXPECT_TRUE(issuer.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "auth.json.lock"));

  const auto built = run(provider->build_request_async("gpt-6-sol", hello()));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->headers.front(), (gateway::HttpHeader{"Authorization", "Bearer a2"}));
  // The issuer's reply names no account, so the one from the file has to survive the refresh.
  EXPECT_EQ(built->headers.back(), (gateway::HttpHeader{"ChatGPT-Account-Id", "acct"}));
  EXPECT_EQ(issuer.paths(), std::vector<std::string>{"/oauth/token"});

  // Now usable: the synchronous build takes the saved tokens.
  const auto rebuilt = provider->build_request("gpt-6-sol", hello());
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  // The reply is valid for 3600 seconds, far more than the minute needed. An equal request shows
  // that the refreshed tokens were written to the file and not only used once.
  EXPECT_EQ(*rebuilt, *built);
}

// The settings come from the environment; blank values count as unset.
class ChatgptSettingsTest : public ::testing::Test {
 protected:
  // Values from the shell that starts the tests would otherwise change the defaults checked below.
  void SetUp() override {
    for (const char* name : {"CHATGPT_ORIGINATOR", "CHATGPT_USER_AGENT", "CHATGPT_USER_AGENT_SUFFIX",
                             "CHATGPT_API_BASE", "OPENAI_CHATGPT_API_BASE"})
      env.unset(name);
  }
  test_support::ScopedEnv env;
};

TEST_F(ChatgptSettingsTest, OriginatorAndAgent) {
  env.set("CHATGPT_ORIGINATOR", "  ");
  auto p = chatgpt_provider_from_env({});
  EXPECT_EQ(p->originator(), "codex_cli_rs");
#if defined(__x86_64__)
  // The expected text names the processor, so it is only compared on x86-64. It starts with the
  // default originator.
  EXPECT_EQ(p->user_agent(), "codex_cli_rs/0.26.0 (linux; x86_64) corvane");
#endif
  EXPECT_EQ(p->base_url(), "https://chatgpt.com/backend-api/codex");
  env.set("CHATGPT_USER_AGENT_SUFFIX", "   ");
  EXPECT_EQ(chatgpt_provider_from_env({})->user_agent(), p->user_agent()) << "a suffix of spaces adds nothing";
  env.set("CHATGPT_ORIGINATOR", "me");
  env.set("CHATGPT_USER_AGENT", "agent/2");
  env.set("CHATGPT_USER_AGENT_SUFFIX", "tail ");
  p = chatgpt_provider_from_env({});
  EXPECT_EQ(p->originator(), "me");
  // A suffix is tested for being blank but is not trimmed: "agent/2", one space and "tail " give
  // this text with its space at the end. The originator "me" does not appear, because a user agent
  // that is set replaces the built one.
  EXPECT_EQ(p->user_agent(), "agent/2 tail ");
}

TEST_F(ChatgptSettingsTest, BaseAddressIsCheckedAndTrimmedForTheUrl) {
  env.set("OPENAI_CHATGPT_API_BASE", "https://second.example/x");
  env.set("CHATGPT_API_BASE", "http://127.0.0.1:9/base//");
  ASSERT_TRUE(chatgpt_base_url_from_env());
  // CHATGPT_API_BASE wins over the second variable and is returned as written. Both slashes are
  // still there and disappear only when the URL is built.
  EXPECT_EQ(*chatgpt_base_url_from_env(), "http://127.0.0.1:9/base//");

  test_support::TempDir dir;
  ChatgptAuth auth = oauth_client(dir.path() / "auth.json");
  std::ofstream(auth.token_path) << Json{{"access_token", "t"}, {"expires_at", kFarFuture}}.dump();
  const auto p = chatgpt_provider_from_env(auth);
  const auto built = p->build_request("gpt-6-sol", hello());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/base/responses");

  // A blank first variable counts as unset, so the second one is used.
  env.set("CHATGPT_API_BASE", " ");
  EXPECT_EQ(chatgpt_base_url_from_env(), "https://second.example/x");
  struct Case {
    const char* primary;
    const char* secondary;
    const char* refused_variable;
  };
  for (const Case& c : {Case{"http://example.com/x", "https://second.example/x", "CHATGPT_API_BASE"},
                        Case{"https://u:p@example.com/x", nullptr, "CHATGPT_API_BASE"},
                        Case{"https://example.com/x?q=1", nullptr, "CHATGPT_API_BASE"},
                        Case{nullptr, "http://example.com/x", "OPENAI_CHATGPT_API_BASE"},
                        Case{"", "ftp://example.com/x", "OPENAI_CHATGPT_API_BASE"}}) {
    SCOPED_TRACE(std::string(c.primary ? c.primary : "-") + " " + (c.secondary ? c.secondary : "-"));
    env.set("CHATGPT_API_BASE", c.primary);
    env.set("OPENAI_CHATGPT_API_BASE", c.secondary);
    const auto base = chatgpt_base_url_from_env();
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().variable, c.refused_variable);
    // A provider built anyway never aims the token at the refused address.
    EXPECT_EQ(chatgpt_provider_from_env({})->base_url(), "https://chatgpt.com/backend-api/codex");
  }
}

// Tool schemas are charged before anything is built: past the budget (1024 charges) the build is the 400.
TEST_F(ChatgptProviderTest, ToolSchemasPastTheBudgetAreRefused) {
  write_usable_tokens();
  Json tools = Json::array();
  // The index runs from 0 to 1024, which makes 1025 tools with a schema each, one more than the
  // 1024 charges allowed.
  for (int i = 0; i < 1025; ++i) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", "t" + std::to_string(i)}, {"parameters", {{"type", "object"}}}}}});
  }
  const auto built = build(hello({{"tools", tools}}));
  ASSERT_FALSE(built);
  expect_refused(built.error(), 400, "request schema budget exceeded");
  // Only t0, t1 and t2 remain. Tools of the same shape now pass, so the refusal came from their
  // number and not from their form.
  tools.erase(tools.begin() + 3, tools.end());
  EXPECT_TRUE(build(hello({{"tools", tools}})));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers::chatgpt
