/*
 * Checks how a provider registry is filled and how a model string then becomes a provider and a
 * model. The fixture points HOME and the ChatGPT token folder into a temporary directory, and its
 * build() hands a map to build_provider_registry in place of the environment, while base URL
 * overrides are set through env_. Tests of filling read the result back with sorted_names and
 * keyed. Tests of model strings mostly start from registry_with_all, put aliases and routes
 * straight into the registry, and compare targets or whole errors.
 */
#include "providers/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "catalog/global.hpp"
#include "providers/base_url.hpp"
#include "providers/openai_family.hpp"
#include "providers/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::providers {

using gateway::GatewayError;

void PrintTo(const GatewayError& error, std::ostream* out) { *out << error.debug(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so the overload stands beside the type's
// namespace and not in the inner test namespace.
void PrintTo(const ModelTarget& target, std::ostream* out) { *out << target.provider << " | " << target.model; }

namespace CORVANE_UNITY_ID {

using corvane::test_support::write_file;

namespace fs = std::filesystem;

// Home (for the configuration file) and the ChatGPT token folder point into a fresh folder; the catalogue is set up
// for the whole program (catalog_environment.cpp).
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary anew for a death test, so the child starts without
    // the state earlier tests built up; BrokenCatalogueFailsEveryModelString needs that.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env_.set("HOME", dir_.path().c_str());
    env_.set("CHATGPT_TOKEN_DIR", (dir_.path() / "chatgpt").c_str());
    env_.set("CHATGPT_AUTH_FILE", nullptr);
    // The overrides do not pass through the map given to build(): BaseUrlOverrides sets them with
    // env_. A value from the developer's shell could otherwise change the base URLs the tests
    // expect.
    for (const char* name : {"CORVANE_OPENAI_BASE_URL", "CORVANE_ANTHROPIC_BASE_URL", "CORVANE_GEMINI_BASE_URL",
                             "CORVANE_XAI_BASE_URL", "CORVANE_OPENROUTER_BASE_URL"})
      env_.set(name, nullptr);
  }

  // Builds a registry with vars as the environment. The lookup owns a copy of the map and tells a
  // missing name (nullopt) from one set to the empty text, a difference the VLLM_BASE_URL cases
  // depend on. Warnings go to a local stream and are handed back only when the caller asks for
  // them.
  ProviderRegistry build(const std::map<std::string, std::string>& vars, std::string* warnings = nullptr) {
    EnvLookup env = [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    std::ostringstream out;
    auto registry = build_provider_registry(EmptyKeySource{}, env, true, out);
    if (warnings != nullptr) *warnings = out.str();
    return registry;
  }

  // Declared before env_, so it is destroyed after it: the folder outlives the object that set
  // variables pointing into it.
  test_support::TempDir dir_;
  testing::ScopedEnv env_;
};

// Sorting frees the tests from the order in which the registry lists its providers, so expected
// names must be written in alphabetical order.
std::vector<std::string> sorted_names(const ProviderRegistry& registry) {
  std::vector<std::string> names;
  for (auto name : provider_names(registry)) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The name must be registered, since the lookup result is dereferenced without a check. A provider
// of another class makes the cast throw std::bad_cast, which fails the test. The registry must
// outlive the returned reference.
const KeyedProvider& keyed(const ProviderRegistry& registry, std::string_view name) {
  return dynamic_cast<const KeyedProvider&>(**provider_by_name(registry, name));
}

// A hosted provider appears when its key holds more than white space, Unicode spaces included. A
// local engine appears when its base URL variable is set, even to the empty text; a key and a wire
// without that variable register nothing.
TEST_F(RegistryTest, ProvidersFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"OPENAI_API_KEY", "   "}}, {}},
      {{{"OPENAI_API_KEY", "\xE3\x80\x80"}}, {}},  // ideographic space only
      {{{"OPENAI_API_KEY", "sk"}, {"ANTHROPIC_API_KEY", "a"}, {"GEMINI_API_KEY", "g"}, {"XAI_API_KEY", "x"},
        {"OPENROUTER_API_KEY", "r"}},
       {"anthropic", "gemini", "openai", "openrouter", "xai"}},
      {{{"VLLM_BASE_URL", ""}}, {"vllm"}},
      {{{"SGLANG_API_KEY", "k"}, {"SGLANG_WIRE", "responses"}}, {}},
      {{{"SGLANG_BASE_URL", "http://127.0.0.1:30000/v1"}, {"VLLM_BASE_URL", "x"}}, {"sglang", "vllm"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_names(build(c.vars)), c.names) << ::testing::PrintToString(c.vars);
  }
}

// White space matters only for deciding whether a key is blank; a key that counts is not trimmed.
// Without an override the base URL is the built-in one.
TEST_F(RegistryTest, KeysAreKeptAsGiven) {
  auto registry = build({{"OPENAI_API_KEY", "  sk-1  "}});
  EXPECT_EQ(keyed(registry, "openai").api_key(), "  sk-1  ");
  EXPECT_EQ(keyed(registry, "openai").base_url(), builtin_base_url("openai"));
}

// A line break in a key could end the HTTP header that carries it and start another, here X-Evil.
// For vllm the bad key removes the provider although its base URL is usable, rather than leaving
// it registered without a key.
TEST_F(RegistryTest, AKeyWithControlCharactersIsRefusedWithoutShowingIt) {
  std::string warnings;
  auto registry = build({{"OPENAI_API_KEY", "sk-secret\r\nX-Evil: 1"},
                         {"XAI_API_KEY", "x"},
                         {"VLLM_BASE_URL", "http://127.0.0.1:1"},
                         {"VLLM_API_KEY", "tok\n"}},
                        &warnings);
  EXPECT_EQ(sorted_names(registry), std::vector<std::string>{"xai"});
  EXPECT_THAT(warnings, ::testing::HasSubstr("OPENAI_API_KEY"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("VLLM_API_KEY"));
  EXPECT_THAT(warnings, ::testing::Not(::testing::HasSubstr("secret")));
  // These are plain substring checks, so a warning that used the word "token" would fail here too.
  EXPECT_THAT(warnings, ::testing::Not(::testing::HasSubstr("tok")));
}

// An empty key counts as no key, while " k " keeps its spaces, and base URLs stay as written,
// trailing slash included.
TEST_F(RegistryTest, LocalEngineSettings) {
  auto registry = build({{"VLLM_BASE_URL", ""}, {"VLLM_API_KEY", ""}, {"VLLM_WIRE", "Responses"},
                         {"SGLANG_BASE_URL", "http://127.0.0.1:30000/v1/"}, {"SGLANG_API_KEY", " k "},
                         {"SGLANG_WIRE", "responses"}});
  const auto& vllm = dynamic_cast<const OpenAiCompatProvider&>(keyed(registry, "vllm"));
  EXPECT_EQ(vllm.base_url(), "");
  EXPECT_FALSE(vllm.api_key().has_value());
  // The wire name is matched by case: "Responses" leaves the engine on openai_chat, and only the
  // lower-case spelling used for sglang selects openai_responses.
  EXPECT_EQ(vllm.wire(), model::WireFormat::openai_chat);
  const auto& sglang = dynamic_cast<const OpenAiCompatProvider&>(keyed(registry, "sglang"));
  EXPECT_EQ(sglang.base_url(), "http://127.0.0.1:30000/v1/");
  EXPECT_EQ(sglang.api_key(), " k ");
  EXPECT_EQ(sglang.wire(), model::WireFormat::openai_responses);
  EXPECT_EQ(sglang.name(), "sglang");
}

// Plain http is accepted for the loopback address and refused for another host.
TEST_F(RegistryTest, BaseUrlOverrides) {
  env_.set("CORVANE_OPENAI_BASE_URL", "http://127.0.0.1:4010/v1");
  env_.set("CORVANE_XAI_BASE_URL", "http://mock.example.com/v1");
  std::string warnings;
  auto registry = build({{"OPENAI_API_KEY", "sk"}, {"XAI_API_KEY", "x"}}, &warnings);
  EXPECT_EQ(keyed(registry, "openai").base_url(), "http://127.0.0.1:4010/v1");
  // A refused override drops the provider although its key is good; there is no fall back to the
  // built-in URL, which would send requests somewhere the user did not choose.
  EXPECT_FALSE(provider_by_name(registry, "xai").has_value());
  EXPECT_THAT(warnings, ::testing::HasSubstr("CORVANE_XAI_BASE_URL"));
}

// A key source backed by two maps from provider name to value; a name missing from a map gives
// nullopt.
class MapKeySource final : public KeySource {
 public:
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> keys, bases;
  std::optional<std::string> api_key(std::string_view p) const override { return find(keys, p); }
  std::optional<std::string> base_url(std::string_view p) const override { return find(bases, p); }

 private:
  static std::optional<std::string> find(const std::map<std::string, std::string, std::less<>>& m,
                                         std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// The key source supplies what the environment lacks. Its base URLs face the same test as
// overrides: gemini has a key, but its http base on a remote host keeps it out of the registry.
TEST_F(RegistryTest, KeySourceCredentialsAndBases) {
  MapKeySource source;
  source.keys = {{"openai", "from-source"}, {"anthropic", "a"}, {"gemini", "g"}};
  source.bases = {{"anthropic", "https://proxy.example.com/v1"}, {"gemini", "http://example.com/v1beta"}};
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    // A blank variable must count as absent, or it would hide the key from the source.
    if (name == "OPENAI_API_KEY") return std::string(" ");
    return std::nullopt;
  };
  std::ostringstream warnings;
  auto registry = build_provider_registry(source, env, false, warnings);
  EXPECT_EQ(sorted_names(registry), (std::vector<std::string>{"anthropic", "openai"}));
  EXPECT_EQ(keyed(registry, "openai").api_key(), "from-source");
  EXPECT_EQ(keyed(registry, "anthropic").base_url(), "https://proxy.example.com/v1");

  // The single-key lookup has to agree with the registry built above, and it also reports where
  // the key came from.
  auto key = provider_api_key("openai", env, source);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->origin, KeyOrigin::KeySource);
}

// Registration depends on auth.json being a file, and "{}" is enough: its content is not required
// to hold a token at this point.
TEST_F(RegistryTest, ChatgptRegistersOnlyWithATokenFile) {
  EXPECT_FALSE(provider_by_name(build({}), "chatgpt").has_value());
  fs::create_directories(dir_.path() / "chatgpt" / "auth.json");  // a folder is not a token file
  EXPECT_FALSE(provider_by_name(build({}), "chatgpt").has_value());
  // The folder has to go first, since a file cannot be written under a name a folder holds.
  fs::remove(dir_.path() / "chatgpt" / "auth.json");
  write_file(dir_.path() / "chatgpt" / "auth.json", "{}");
  auto registry = build({});
  ASSERT_TRUE(provider_by_name(registry, "chatgpt").has_value());
  EXPECT_EQ((*provider_by_name(registry, "chatgpt"))->name(), "chatgpt");
}

// CHATGPT_API_BASE wins whenever it is not blank. A bad primary is refused even beside a good
// secondary, a blank primary hands over to the secondary, and a good primary keeps a bad secondary
// from being reported.
TEST_F(RegistryTest, ChatgptWithAnUnusableBaseIsLeftOutWithAWarning) {
  write_file(dir_.path() / "chatgpt" / "auth.json", "{}");
  struct Case {
    const char* primary;
    const char* secondary;
    std::string warning;  // empty: registered without one
  };
  const auto refused = [](std::string_view variable) {
    return "warning: " + std::string(variable) +
           " is not a usable base URL (https, or http to a loopback host, without user, query or fragment); chatgpt "
           "is not configured\n";
  };
  for (const Case& c : {Case{"http://example.com/x", nullptr, refused("CHATGPT_API_BASE")},
                        Case{"http://example.com/x", "https://ok.example/x", refused("CHATGPT_API_BASE")},
                        Case{"  ", "http://example.com/x", refused("OPENAI_CHATGPT_API_BASE")},
                        Case{"http://127.0.0.1:9/base//", "http://example.com/x", ""},
                        Case{nullptr, nullptr, ""}}) {
    SCOPED_TRACE(std::string(c.primary ? c.primary : "-") + " " + (c.secondary ? c.secondary : "-"));
    env_.set("CHATGPT_API_BASE", c.primary);
    env_.set("OPENAI_CHATGPT_API_BASE", c.secondary);
    std::string warnings;
    auto registry = build({}, &warnings);
    // The whole output is compared, so a second warning or a changed word fails as well.
    EXPECT_EQ(warnings, c.warning);
    EXPECT_EQ(provider_by_name(registry, "chatgpt").has_value(), c.warning.empty());
  }
}

// The file is found below HOME, which SetUp points at dir_. The table name after "routes." becomes
// the key in registry.routes.
TEST_F(RegistryTest, RoutesComeFromTheConfigurationFile) {
  write_file(dir_.path() / ".corvane" / "config.toml",
             "[routes.fast]\nmodel = \"openai/gpt-x\"\ntemperature = 0.5\n");
  auto registry = build({});
  ASSERT_EQ(registry.routes.size(), 1u);
  EXPECT_EQ(registry.routes.at("fast").model, "openai/gpt-x");
}

// Each name gets an OpenAiProvider object of its own. Comparing pointers therefore tells the
// entries apart, although name() answers "openai" for all of them.
ProviderRegistry registry_with_all() {
  ProviderRegistry registry = provider_registry_new();
  for (std::string_view name : {"openai", "anthropic", "gemini", "xai", "openrouter"})
    register_provider(registry, std::string(name), std::make_shared<OpenAiProvider>("k", "https://x.invalid"));
  return registry;
}

TEST_F(RegistryTest, BareNamesAndPairs) {
  auto registry = registry_with_all();
  struct Case {
    std::string model;
    std::optional<ModelTarget> target;  // nothing: UnknownProvider with the string
  };
  const Case cases[] = {
      {"GPT-Custom-9", ModelTarget{"openai", "GPT-Custom-9"}},
      {"gPt", ModelTarget{"openai", "gPt"}},
      {"o1", ModelTarget{"openai", "o1"}},
      {"O3-zz", ModelTarget{"openai", "O3-zz"}},
      {"o4x", ModelTarget{"openai", "o4x"}},
      {"o5-mini", std::nullopt},
      {"o", std::nullopt},
      {"Claude-Custom", ModelTarget{"anthropic", "Claude-Custom"}},
      {"gemini-custom-1", ModelTarget{"gemini", "gemini-custom-1"}},
      {"gro", std::nullopt},
      {"grok-custom", ModelTarget{"xai", "grok-custom"}},
      {"GRO\xE2\x84\xAA-custom", ModelTarget{"xai", "GRO\xE2\x84\xAA-custom"}},  // KELVIN SIGN lower-cases to k
      {"GEMIN\xC4\xB0-x", ModelTarget{"gemini", "GEMIN\xC4\xB0-x"}},
      {"llama-3", std::nullopt},
      {"", std::nullopt},
      {"acme/some/model", ModelTarget{"acme", "some/model"}},
      {"/x", ModelTarget{"", "x"}},
      {"openai/", ModelTarget{"openai", ""}},
  };
  for (const auto& c : cases) {
    auto target = resolve_model_target(registry, c.model);
    if (c.target) {
      ASSERT_TRUE(target.has_value()) << c.model << ": " << target.error().display();
      EXPECT_EQ(*target, *c.target) << c.model;
    } else {
      ASSERT_FALSE(target.has_value()) << c.model;
      EXPECT_EQ(target.error(), GatewayError::unknown_provider(c.model));
    }
  }
  // Splitting a pair does not ask whether its provider is registered; that is checked in this
  // later step. The error then names the provider part alone, the empty text for "/x" and "acme"
  // for "acme/m".
  auto empty = resolve_provider(registry, "/x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), GatewayError::unknown_provider(""));
  auto unregistered = resolve_provider_ref(registry, "acme/m");
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error(), GatewayError::unknown_provider("acme"));
}

// A pair passes through the catalogue as well: "flash" under google is replaced by the full model
// name, while "sol" under anthropic stays as typed.
TEST_F(RegistryTest, CatalogueEntries) {
  auto registry = registry_with_all();
  struct Case {
    std::string model;
    ModelTarget target;
  };
  const Case cases[] = {
      {"openai/gpt-6-sol", {"openai", "gpt-6-sol"}},
      {"google/flash", {"gemini", "gemini-3.5-flash"}},  // google names the gemini entry
      {"anthropic/sol", {"anthropic", "sol"}},          // an entry of another provider is not used
  };
  for (const auto& c : cases) {
    auto target = resolve_model_target(registry, c.model);
    ASSERT_TRUE(target.has_value()) << c.model << ": " << target.error().display();
    EXPECT_EQ(*target, c.target) << c.model;
  }
  auto resolved = resolve_provider(registry, "google/flash");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->provider->name(), "openai");  // the test registered one record under every name
  EXPECT_EQ(resolved->model, "gemini-3.5-flash");
}

// Neither alias name has a prefix that would pick a provider. The alias value is resolved in turn,
// so "xai/grok-fast" is split into provider and model.
TEST_F(RegistryTest, AliasesAreConsultedFirst) {
  auto registry = registry_with_all();
  registry.aliases["fast"] = "xai/grok-fast";
  registry.aliases["sol"] = "openai/gpt-6-sol";
  EXPECT_EQ(resolve_model_target(registry, "fast").value(), (ModelTarget{"xai", "grok-fast"}));
  EXPECT_EQ(resolve_model_target(registry, "sol").value(), (ModelTarget{"openai", "gpt-6-sol"}));
}

// The error-free lookup finds the provider resolve_provider_ref finds, and fails where it fails, whatever the cause.
TEST_F(RegistryTest, ProviderOrNullAgreesWithTheResolvedReference) {
  auto registry = registry_with_all();
  registry.aliases["fast"] = "xai/grok-fast";
  // This alias exists but leads to a name no prefix matches, so the failure arises only after the
  // alias is followed.
  registry.aliases["nowhere"] = "llama-3";
  registry.routes["b"] = config::Route{"grok-custom", {}};
  // route/a points at another route and must fail, while route/b by itself resolves to xai.
  registry.routes["a"] = config::Route{"route/b", {}};
  for (std::string_view model :
       {"gpt-x", "Claude-Custom", "gemini/flash", "google/flash", "openai/gpt-6-sol", "anthropic/sol", "fast", "sol",
        "nowhere", "llama-3", "", "acme/m", "/x", "route/b", "route/a", "route/nope", "Route/b", "m"}) {
    auto reference = resolve_provider_ref(registry, model);
    // Null stands for all the failures alike; on success both lookups must return the same object,
    // not merely an equal one.
    EXPECT_EQ(resolved_provider_or_null(registry, model), reference ? reference->provider : nullptr) << model;
  }
}

// A catalogue that cannot be read fails even "acme/m", which would otherwise resolve by splitting
// alone. The variable is set in the child process, so the other tests keep their catalogue.
TEST_F(RegistryTest, BrokenCatalogueFailsEveryModelString) {
  EXPECT_EXIT(
      {
        // The catalogue is built on first use, which in this child process is the call below.
        write_file(dir_.path() / "broken/models.toml", "aliases = 5\n");
        ::setenv("CORVANE_CATALOG_PROJECT", (dir_.path() / "broken/models.toml").c_str(), 1);
        auto registry = registry_with_all();
        for (std::string_view model : {"openai/gpt-6-sol", "gpt-x", "acme/m"}) {
          auto target = resolve_model_target(registry, model);
          // Exit code 3 marks a string that resolved or failed with another status. The parent
          // expects 0, so one such string fails the test.
          if (target || target.error().status != 400) std::_Exit(3);
          std::fprintf(stderr, "[%s]\n", target.error().text.c_str());
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[invalid model catalog configuration: invalid catalog: aliases must be a table\\]");
}

// The error for an unknown route lists the configured names in sorted order, quoted and escaped,
// whatever the order of insertion; with none configured the list is [].
TEST_F(RegistryTest, NamedRoutes) {
  auto registry = registry_with_all();
  auto unknown = resolve_model_target(registry, "route/nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), GatewayError::provider_error(400, "unknown named route: nope (configured: [])"));

  registry.routes["b"] = config::Route{"grok-custom", {}};
  registry.routes["a"] = config::Route{"route/b", {}};
  registry.routes["q\"x"] = config::Route{"openai/gpt-x", {}};
  unknown = resolve_model_target(registry, "route/c");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, R"(unknown named route: c (configured: ["a", "b", "q\"x"]))");

  // Only one step is allowed: route/a fails although route/b, its target, resolves.
  auto chained = resolve_model_target(registry, "route/a");
  ASSERT_FALSE(chained.has_value());
  EXPECT_EQ(chained.error(),
            GatewayError::provider_error(400, "named route a targets another route; routes do not chain"));

  EXPECT_EQ(resolve_model_target(registry, "route/b").value(), (ModelTarget{"xai", "grok-custom"}));
  // The "route/" prefix is matched by case, so "Route/b" is an ordinary pair whose provider
  // "Route" is not registered.
  EXPECT_EQ(resolve_provider(registry, "Route/b").error(), GatewayError::unknown_provider("Route"));
}

// A request that names a route gets a copy with the route's model and with those route members the
// request lacks.
TEST_F(RegistryTest, RequestModelTakesTheRoutesMembers) {
  auto registry = registry_with_all();
  registry.routes["fast"] = config::Route{"openai/gpt-x", {{"temperature", 0.2}, {"max_tokens", 64}}};

  const nlohmann::json plain = {{"model", "openai/gpt-x"}, {"messages", nlohmann::json::array()}};
  // An empty optional means there is nothing to rewrite; a model that is not text is treated this
  // way too and is no error here.
  EXPECT_EQ(resolve_request_model(registry, plain).value(), std::nullopt);
  EXPECT_EQ(resolve_request_model(registry, nlohmann::json{{"model", 5}}).value(), std::nullopt);

  // A null temperature is still a member of the request, so it stands against the route's 0.2,
  // while the absent max_tokens is filled in with 64.
  const nlohmann::json routed = {{"model", "route/fast"}, {"temperature", nullptr}};
  auto copy = resolve_request_model(registry, routed).value();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, (nlohmann::json{{"model", "openai/gpt-x"}, {"temperature", nullptr}, {"max_tokens", 64}}));

  const nlohmann::json bare = {{"model", "route/fast"}};
  EXPECT_EQ(resolve_request_model(registry, bare).value()->at("temperature"), 0.2);

  auto missing = resolve_request_model(registry, nlohmann::json{{"model", "route/slow"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, R"(unknown named route: slow (configured: ["fast"]))");
}

}  // namespace
}  // namespace corvane::providers
