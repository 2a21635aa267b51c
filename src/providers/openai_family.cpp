/*
 * Turns gateway requests into upstream calls, and upstream answers and stream events back into
 * chat form, for OpenAI, xAI, OpenRouter and engines that speak an OpenAI wire. The provider
 * methods are const and mostly hand themselves, the model and the data to free functions.
 * Chat-wire builds go through chat_build_request with an adapter step that adds extension members,
 * headers and the URL. Whole answers are checked or converted first and then finished under the
 * provider's scope for the model. A compatible engine picks the Responses or the chat path by its
 * wire, and its chat events share chat_wire_stream_event with OpenRouter.
 */
#include "providers/openai_family.hpp"

#include <algorithm>

#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/chat_request.hpp"
#include "providers/answer_passes.hpp"
#include "providers/audio.hpp"
#include "providers/base_url.hpp"
#include "providers/chat_body.hpp"
#include "providers/openai_answer.hpp"
#include "providers/openai_request.hpp"
#include "providers/reasoning_effort.hpp"
#include "providers/upstream_error.hpp"
#include "providers/xai.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/stream_normalize.hpp"
#include "schema/budget.hpp"
#include "streaming/payload_checks.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::HeaderList;
using gateway::UpstreamRequest;

// OpenAI

ExtensionDescriptor OpenAiProvider::extension_descriptor() const {
  // These are the Responses names: `input` and `max_output_tokens` stand where the chat
  // descriptors below have `messages` and `max_tokens`.
  return {"x-openai", {"model", "input"}, {"instructions", "prompt", "text", "tools", "tool_choice"},
          {"max_output_tokens"}};
}
GatewayResult<UpstreamRequest> OpenAiProvider::build_request(std::string_view model,
                                                             const nlohmann::json& request) const {
  // A plain request takes a shorter way that needs neither a schema budget nor a replay scope; any
  // other request goes through the full build below.
  if (model::is_plain_chat_request(request)) {
    // Bound by reference so that the key is passed as a view, without the string copy value_or
    // makes below. An absent key becomes an empty view.
    const std::optional<std::string>& key = api_key();
    return openai_plain_call(key ? std::string_view(*key) : std::string_view(), base_url(), model, request);
  }
  // One fresh budget for each request. The compatible engines call the same builder with a budget
  // they have already charged.
  schema::RequestSchemaBudget budget;
  return openai_build_request(api_key().value_or(std::string()), base_url(), model, request, scope_for_model(model),
                              budget);
}
// Embeddings and images: providers/embeddings.cpp, providers/images.cpp.
std::vector<TranscriptionModel> OpenAiProvider::transcription_models() const { return openai_transcription_models(); }
GatewayResult<TranscriptionUpload> OpenAiProvider::transcription_request(std::string_view model,
                                                                         const TranscriptionRequest& request) const {
  return openai_transcription_request(*this, model, request);
}
GatewayResult<Transcription> OpenAiProvider::transcription_response(std::string_view model,
                                                                    const TranscriptionRequest& request,
                                                                    nlohmann::json answer) const {
  return openai_transcription_response(model, request, std::move(answer));
}
GatewayResult<UpstreamRequest> OpenAiProvider::speech_request(std::string_view model,
                                                              const nlohmann::json& request) const {
  return openai_speech_request(*this, model, request);
}
GatewayResult<Speech> OpenAiProvider::speech_response(std::string_view model, const nlohmann::json& request,
                                                      Bytes audio, std::string_view content_type) const {
  return openai_speech_response(model, request, std::move(audio), content_type);
}
GatewayResult<nlohmann::json> OpenAiProvider::parse_response(std::string_view model, nlohmann::json answer) const {
  auto converted = openai_answer_to_chat(model, answer);
  if (!converted) return converted;
  // The finishing step reads the upstream answer beside the converted one, so the answer may be
  // disposed of only after it.
  auto finished = finish_canonical_answer(scope_for_model(model), answer, std::move(*converted));
  json::dispose(answer);  // the upstream's own form, converted: freed bottom-up
  return finished;
}
GatewayResult<std::optional<std::string>> OpenAiProvider::parse_stream_event(std::string_view model,
                                                                             std::string_view data) const {
  return responses_stream_event(*this, model, data);
}

// xAI declares no extension member: the default descriptor.

GatewayResult<UpstreamRequest> XaiProvider::build_request(std::string_view model,
                                                          const nlohmann::json& request) const {
  return xai_build_request(*this, model, request);
}
// Fails at once with an error naming the provider, so no upstream call is built; the response side
// below does the same with its own error.
GatewayResult<UpstreamRequest> XaiProvider::embeddings_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}
GatewayResult<nlohmann::json> XaiProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}
// The answer is only lent to xai_parse_response, so it is still whole here and is freed once the
// parsed value stands on its own.
GatewayResult<nlohmann::json> XaiProvider::parse_response(std::string_view model, nlohmann::json answer) const {
  auto parsed = xai_parse_response(*this, model, answer);
  json::dispose(answer);  // the upstream's own form, converted: freed bottom-up
  return parsed;
}
GatewayResult<std::optional<std::string>> XaiProvider::parse_stream_event(std::string_view model,
                                                                          std::string_view data) const {
  return xai_parse_stream_event(*this, model, data);
}

// OpenRouter

ExtensionDescriptor OpenRouterProvider::extension_descriptor() const {
  // The chat names apply here, and both spellings of the token limit are listed.
  return {"x-openrouter", {"model", "messages"}, {"tools", "tool_choice", "response_format", "reasoning"},
          {"max_tokens", "max_completion_tokens"}};
}
GatewayResult<UpstreamRequest> OpenRouterProvider::build_request(std::string_view model,
                                                                 const nlohmann::json& request) const {
  return openrouter_build_request(*this, model, request);
}
GatewayResult<UpstreamRequest> OpenRouterProvider::embeddings_request(std::string_view,
                                                                      const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}
GatewayResult<nlohmann::json> OpenRouterProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}
std::vector<TranscriptionModel> OpenRouterProvider::transcription_models() const {
  return openrouter_transcription_models();
}
GatewayResult<TranscriptionUpload> OpenRouterProvider::transcription_request(
    std::string_view model, const TranscriptionRequest& request) const {
  return openrouter_transcription_request(*this, model, request);
}
GatewayResult<Transcription> OpenRouterProvider::transcription_response(std::string_view, const TranscriptionRequest&,
                                                                        nlohmann::json answer) const {
  return openrouter_transcription_response(std::move(answer));
}
// The answer is already in chat form and is finished in place, so it is moved on and there is no
// second form left to dispose of.
GatewayResult<nlohmann::json> OpenRouterProvider::parse_response(std::string_view model, nlohmann::json answer) const {
  return openrouter_parse_response(*this, model, std::move(answer));
}
GatewayResult<std::optional<std::string>> OpenRouterProvider::parse_stream_event(std::string_view model,
                                                                                 std::string_view data) const {
  return chat_wire_stream_event(*this, model, data);
}

namespace {

// A header field value may hold tab and visible bytes, never another control byte: CR or LF would start a header
// of the client's choosing.
bool openrouter_header_value_ok(std::string_view value) {
  // An empty value passes, since no byte in it is refused.
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up is negative and would count as below 0x20. Read as
    // unsigned, the UTF-8 bytes 0xC3 0xA9 are 195 and 169 and pass, while 0x0A (LF) and 0x7F are
    // refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace

// The shared chat build prepares the request and the body, and the adapter step adds what is
// OpenRouter's own. The step captures by reference, so it must not outlive this call.
GatewayResult<UpstreamRequest> openrouter_build_request(const OpenRouterProvider& provider, std::string_view model,
                                                        const nlohmann::json& request) {
  const auto adapter_step = [&](const nlohmann::json& prepared, nlohmann::json& body,
                                UpstreamRequest& call) -> GatewayResult<void> {
    const nlohmann::json* extension = corvane::json::object_member(prepared, "x-openrouter");
    // An extension that is not an object is treated as absent, not as an error, so the code below
    // has only null or an object to deal with.
    if (extension != nullptr && !extension->is_object()) extension = nullptr;
    // A `reasoning` member in the extension wins over `reasoning_effort`: the mapping is skipped
    // and the loop below copies the member into the body. Its presence is enough, whatever its
    // value.
    if (extension == nullptr || !extension->contains("reasoning")) {
      if (const std::string* effort = corvane::json::text_member(prepared, "reasoning_effort")) {
        const std::string* mode = corvane::json::text_member(prepared, "reasoning_mode");
        // Only the exact text "pro" counts; a missing, non-text or other mode gives false.
        const bool pro = mode != nullptr && *mode == "pro";
        body["reasoning"] = nlohmann::json{{"effort", parse_reasoning_effort(*effort, pro)}};
      }
    }
    // This assignment replaces the whole header list, so it has to come before the loop that
    // appends the title and referer headers.
    call.headers = {{"Authorization", "Bearer " + provider.api_key().value_or(std::string())},
                    {"Content-Type", "application/json"}};
    if (extension != nullptr) {
      // Each extension member becomes either a header or a body member. With {"x_title": "Demo",
      // "seed": 5} the call gets the header X-Title: Demo and the body gets "seed": 5, which
      // replaces any `seed` already there.
      for (const auto& [member, value] : extension->items()) {
        const char* header = nullptr;
        if (member == "X-Title" || member == "x_title") header = "X-Title";
        if (member == "HTTP-Referer" || member == "http_referer") header = "HTTP-Referer";
        if (header == nullptr) {
          body[member] = value;
          continue;
        }
        // A title or referer that is not text is dropped silently: it reaches neither the headers
        // nor the body.
        if (!value.is_string()) continue;
        const std::string& text = value.get_ref<const std::string&>();
        // A bad value fails the whole build instead of being cut or skipped. The error names the
        // member but does not repeat its value.
        if (!openrouter_header_value_ok(text)) {
          return std::unexpected(GatewayError::provider_error(400, "invalid x-openrouter header value: " + member));
        }
        call.headers.push_back({header, text});
      }
    }
    // Set after the extension loop, so a `transforms` given there is kept and the empty array is
    // only the default.
    if (!body.contains("transforms")) body["transforms"] = nlohmann::json::array();
    call.url = provider.base_url() + "/chat/completions";
    return {};
  };
  return chat_build_request(provider, model, request, kOpenRouterPassThrough, adapter_step);
}

GatewayResult<nlohmann::json> openrouter_parse_response(const OpenRouterProvider& provider, std::string_view model,
                                                        nlohmann::json answer) {
  // An array, a string or null is refused here, so the steps below can count on an object.
  if (!answer.is_object()) {
    return std::unexpected(GatewayError::provider_error(502, "invalid upstream response shape"));
  }
  // Checked before the usage and the finishing step, so an upstream error body is reported as an
  // error and not finished as an answer.
  if (auto error = upstream_error_message(answer)) return std::unexpected(std::move(*error));
  // Changes the answer in place, and so must run before the next line moves it away.
  usage::normalize_answer_usage(answer);
  return finish_chat_answer(provider.scope_for_model(model), std::move(answer));
}

// OpenAI-compatible engines

ExtensionDescriptor OpenAiCompatProvider::extension_descriptor() const {
  // The key follows the engine's name: an engine named "local" reads "x-local". compat_build_from
  // forms the same key on its own, so the two must change together.
  std::string key = "x-" + name_;
  // The wire decides the set of names; the guided and structured output members appear in both.
  if (wire_ == model::WireFormat::openai_responses) {
    return {std::move(key),
            {"model", "input"},
            {"instructions", "prompt", "text", "tools", "tool_choice", "guided_json", "guided_regex", "guided_ebnf",
             "structured_outputs", "chat_template_kwargs"},
            {"max_output_tokens"}};
  }
  return {std::move(key),
          {"model", "messages"},
          {"tools", "tool_choice", "response_format", "guided_json", "guided_regex", "guided_ebnf",
           "structured_outputs", "chat_template_kwargs"},
          {"max_tokens", "max_completion_tokens"}};
}
GatewayResult<UpstreamRequest> OpenAiCompatProvider::build_request(std::string_view model,
                                                                   const nlohmann::json& request) const {
  return compat_build_request(*this, model, request);
}
// The request is held by value and so lives as long as the coroutine. `model` is only a view, and
// the text behind it, like the engine, must outlive the awaitable.
boost::asio::awaitable<GatewayResult<UpstreamRequest>> OpenAiCompatProvider::build_owned_request_async(
    std::string_view model, nlohmann::json request) const {
  co_return compat_build_request(*this, model, std::move(request));
}
// The result always holds a value, either a call or an error. The caller must treat `request` as
// used up whatever comes back, since the build may have moved from it.
std::optional<GatewayResult<UpstreamRequest>> OpenAiCompatProvider::build_owned_request_at_hand(
    std::string_view model, nlohmann::json& request) const {
  // Nothing here waits: the build is made at once.
  return compat_build_request(*this, model, std::move(request));
}
GatewayResult<nlohmann::json> OpenAiCompatProvider::parse_response(std::string_view model,
                                                                   nlohmann::json answer) const {
  return compat_parse_response(*this, model, std::move(answer));
}
GatewayResult<std::optional<std::string>> OpenAiCompatProvider::parse_stream_event(std::string_view model,
                                                                                   std::string_view data) const {
  return compat_parse_stream_event(*this, model, data);
}
std::unique_ptr<PlainChatAnswer> OpenAiCompatProvider::read_plain_answer(std::string_view text) const {
  // On the chat wire the parse is the error check, the usage normalization and the passes, which a plain answer
  // gives nothing to do.
  if (wire_ != model::WireFormat::openai_chat) return nullptr;
  return read_plain_chat_answer(text);
}

namespace {

// Gives the base URL without its trailing slashes: "base/v1//" becomes "base/v1", and a base of
// slashes only becomes empty. The result is a view, so it is good only while the engine's own text
// lives.
std::string_view compat_base_without_slash(const OpenAiCompatProvider& engine) {
  std::string_view base = engine.base_url();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace

// Writes the body text straight from the typed request, with no JSON body in between. The headers
// and URL must stay the same as those of the chat adapter step in compat_build_from, because both
// serve the same endpoint.
std::optional<UpstreamRequest> OpenAiCompatProvider::written_chat_call(std::string_view model,
                                                                       const model::ChatRequest& request) const {
  // The other wire's body is another shape; the chat wire's adapter step adds nothing to such a request.
  if (wire_ != model::WireFormat::openai_chat) return std::nullopt;
  UpstreamRequest call;
  // When the writer declines the request, the local call is dropped along with anything already
  // written to its body.
  if (!write_plain_chat_body(call.body_text, model, request, kCompatPassThrough)) return std::nullopt;
  call.headers = json_request_headers(*this);
  const std::string_view base = compat_base_without_slash(*this);
  // 17 is the length of "/chat/completions", so the URL is built in one allocation: a base of 20
  // bytes reserves 37. Change the number together with the path.
  call.url.reserve(base.size() + 17);
  call.url.append(base).append("/chat/completions");
  return call;
}

namespace {

// `request` is a const reference or an rvalue the caller is done with; the latter is rewritten instead of a copy.
template <class Request>
GatewayResult<UpstreamRequest> compat_build_from(const OpenAiCompatProvider& engine, std::string_view model,
                                                 Request&& request) {
  const std::string extension_key = "x-" + std::string(engine.name());

  if (engine.wire() == model::WireFormat::openai_responses) {
    // The scope is the engine's own and is passed to the OpenAI builder, so the temporary OpenAI
    // provider made below does not supply it.
    const gateway::ReplayScope scope = engine.scope_for_model(model);
    // The chat wire's preparation makes this check first thing; this wire charges the schemas before it.
    if (auto charged = reasoning::check_request_reasoning_budget(request); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    // The same budget goes on to openai_build_request, so what is charged here stays counted
    // there.
    schema::RequestSchemaBudget budget;
    if (auto charged = schema::charge_request_schemas(budget, request); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    // Copies a const request and moves an rvalue one. Both checks above come first because
    // `request` must not be read after this line.
    nlohmann::json copy = std::forward<Request>(request);
    if (copy.is_object()) {
      if (auto own = copy.find(extension_key); own != copy.end()) {
        // Moved out before the erase, which destroys the member. The engine's key is removed even
        // when its value is not an object, in which case the value is dropped.
        nlohmann::json extension = std::move(*own);
        copy.erase(own);
        // The engine's own extension speaks for the OpenAI one on this wire; its values win.
        if (extension.is_object()) {
          // Starts from the request's "x-openai" object, if any, and lays the engine's members
          // over it: {"a": 1, "b": 2} with {"b": 3} gives {"a": 1, "b": 3}. The merge is one level
          // deep, so a nested object is replaced whole. For an engine named "openai" both keys are
          // the same and already erased, so its own members are the whole result.
          nlohmann::json merged = nlohmann::json::object();
          if (auto openai = copy.find("x-openai"); openai != copy.end() && openai->is_object()) merged = *openai;
          for (auto& [member, value] : extension.items()) merged[member] = std::move(value);
          copy["x-openai"] = std::move(merged);
        }
      }
    }
    // Carries the key and the trimmed base in the form the OpenAI builder takes. Dereferencing the
    // key relies on openai_base_url passing a string, possibly empty, even for an engine without
    // one.
    const OpenAiProvider settings = openai_base_url(engine);
    auto built = openai_build_request(*settings.api_key(), settings.base_url(), model, copy, scope, budget);
    if (!built) return built;
    // Replaces the OpenAI builder's headers, which were made from a key that may be empty; the
    // engine's own list leaves Authorization out in that case.
    built->headers = json_request_headers(engine);
    return built;
  }

  // Reads `prepared` and never `request`, which may already have been moved from when the step
  // runs.
  const auto adapter_step = [&](const nlohmann::json& prepared, nlohmann::json& body,
                                UpstreamRequest& call) -> GatewayResult<void> {
    if (const auto* extension = json::object_member(prepared, extension_key);
        extension != nullptr && extension->is_object()) {
      // Every member goes to the body, over a value already there; unlike OpenRouter's extension,
      // none becomes a header.
      for (const auto& [member, value] : extension->items()) body[member] = value;
    }
    call.headers = json_request_headers(engine);
    // The base openai_base_url gives, without building its record.
    const std::string_view base = compat_base_without_slash(engine);
    call.url.reserve(base.size() + 17);
    call.url.append(base).append("/chat/completions");
    return {};
  };
  return chat_build_request(engine, model, std::forward<Request>(request), kCompatPassThrough, adapter_step);
}

}  // namespace

GatewayResult<UpstreamRequest> compat_build_request(const OpenAiCompatProvider& engine, std::string_view model,
                                                    const nlohmann::json& request) {
  return compat_build_from(engine, model, request);
}

// A named rvalue reference is itself an lvalue, so without std::move the build would copy the
// request on the Responses wire instead of taking it over.
GatewayResult<UpstreamRequest> compat_build_request(const OpenAiCompatProvider& engine, std::string_view model,
                                                    nlohmann::json&& request) {
  return compat_build_from(engine, model, std::move(request));
}
GatewayResult<nlohmann::json> compat_parse_response(const OpenAiCompatProvider& engine, std::string_view model,
                                                    nlohmann::json answer) {
  if (engine.wire() == model::WireFormat::openai_responses) {
    // On the Responses wire the answer is converted, then finished beside its upstream form, and
    // only then freed, in the same order as OpenAiProvider::parse_response.
    auto converted = openai_answer_to_chat(model, answer);
    if (!converted) return converted;
    auto finished = finish_canonical_answer(engine.scope_for_model(model), answer, std::move(*converted));
    json::dispose(answer);  // the upstream's own form, converted: freed bottom-up
    return finished;
  }
  // This takes the answer over, so from here on only `converted` may be used.
  auto converted = streaming::chat_answer_or_error(std::move(answer));
  if (!converted) return converted;
  return finish_chat_answer(engine.scope_for_model(model), std::move(*converted));
}
GatewayResult<std::optional<std::string>> compat_parse_stream_event(const OpenAiCompatProvider& engine,
                                                                    std::string_view model, std::string_view data) {
  // Responses events need converting to chat chunks; chat events already have that shape and take
  // the path shared with OpenRouter.
  if (engine.wire() == model::WireFormat::openai_responses) return responses_stream_event(engine, model, data);

  return chat_wire_stream_event(engine, model, data);
}

GatewayResult<std::optional<std::string>> chat_wire_stream_event(const Provider& provider, std::string_view model,
                                                                 std::string_view data) {
  // One bounded read serves the complexity check and the chunk; data that is merely not JSON gives nothing.
  auto event = json::json_from_str_bounded(data, json::STREAM_JSON_BUDGET);
  if (!event) {
    // Data over the budget has to be told apart from data that is not JSON, or a too complex event
    // would vanish from the stream without an error.
    if (event.error().exceeds_complexity_limit()) {
      return std::unexpected(GatewayError::stream("upstream JSON exceeds complexity limit"));
    }
    // The closing "[DONE]" ends here: it is not JSON, so it gives no chunk and no error.
    return std::nullopt;
  }
  return chat_wire_stream_value(provider, model, *event);
}

GatewayResult<std::optional<std::string>> chat_wire_stream_value(const Provider& provider, std::string_view model,
                                                                 const nlohmann::json& event) {
  // The reasoning pass reads the event as received: the usage is normalised for the chunk only, and the chunk goes
  // to the pass as a value, written once there.
  nlohmann::json chunk = event;
  // Testing for an object first keeps other JSON values out of the normalization. A `usage` of
  // null is left as it is, since only an object has counts to normalize.
  if (auto usage = chunk.is_object() ? chunk.find("usage") : chunk.end(); usage != chunk.end() && usage->is_object()) {
    usage::normalize_response_usage(chunk);
  }
  // The pass gets both forms: `event` as it was received and the chunk with its normalized usage,
  // which is moved since nothing here needs it again.
  return reasoning::normalize_stream_reasoning_value(provider.scope_for_model(model), event, std::move(chunk));
}

// Constructors and helpers

std::shared_ptr<OpenAiProvider> openai_provider_new(std::string api_key) {
  return std::make_shared<OpenAiProvider>(std::move(api_key), default_base_url("openai"));
}

std::shared_ptr<XaiProvider> xai_provider_new(std::string api_key) {
  return std::make_shared<XaiProvider>(std::move(api_key), default_base_url("xai"));
}

// Despite its name this returns a whole provider, set to the default OpenRouter base URL.
std::shared_ptr<OpenRouterProvider> openrouter_base_url(std::string api_key) {
  return std::make_shared<OpenRouterProvider>(std::move(api_key), default_base_url("openrouter"));
}

std::shared_ptr<OpenAiCompatProvider> compat_provider_new(std::string name, std::string base_url,
                                                          std::optional<std::string> api_key) {
  // Always the chat wire; an engine on the Responses wire has to be constructed directly with that
  // format.
  return std::make_shared<OpenAiCompatProvider>(std::move(name), std::move(base_url), std::move(api_key),
                                                model::WireFormat::openai_chat);
}

HeaderList OpenAiCompatProvider::make_json_headers(const std::optional<std::string>& api_key) {
  HeaderList headers;
  headers.reserve(2);
  headers.push_back({"Content-Type", "application/json"});
  // An absent key and an empty one are treated alike: the list then holds only Content-Type, and
  // no bare "Bearer " is sent. A key "abc" gives a second header, "Bearer abc".
  if (api_key && !api_key->empty()) headers.push_back({"Authorization", "Bearer " + *api_key});
  return headers;
}

// Both wires and the directly written chat call take their headers from here, so a change reaches
// all three.
HeaderList json_request_headers(const OpenAiCompatProvider& engine) { return engine.json_headers(); }

OpenAiProvider openai_base_url(const OpenAiCompatProvider& engine) {
  // The trimmed base is copied into a string, so the returned provider does not depend on the
  // engine's lifetime. An absent key becomes an empty string, which compat_build_from counts on
  // when it dereferences the key.
  return OpenAiProvider(engine.api_key().value_or(std::string()), std::string(compat_base_without_slash(engine)));
}

}  // namespace corvane::providers
