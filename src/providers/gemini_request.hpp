#pragma once
// One canonical chat request as one call of the Gemini generateContent API: a POST to
// "{base}/models/{model}:generateContent" (or ":streamGenerateContent?alt=sse") with the account key in the
// "x-goog-api-key" header, and the contents, generationConfig, tools and toolConfig body.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/upstream_request.hpp"
#include "providers/gemini.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// An `x-gemini` member of the gateway's own, never sent: a client that writes it gets no file part from it (a
// Gemini client's file parts travel marked on their own parts, model::kFilePartMember).
inline constexpr std::string_view kGeminiFileParts = "_corvane_file_parts";

// Builds the call for `model` (the upstream id, one path segment: letters, digits, "-", "." and "_", never "." or
// ".." alone, else 400 "invalid model id"). The request is only read; the first failing step is the error, the
// errors of the shared hooks unchanged.
GatewayResult<gateway::UpstreamRequest> gemini_build_request(const GeminiProvider& provider, std::string_view model,
                                                             const nlohmann::json& request);

// Whether `model` may stand as the one path segment after "models/" of a URL the key is sent to: nothing that could
// end the segment, start a query or climb out of "models/" passes.
bool gemini_model_id_ok(std::string_view model);

// "Content-Type: application/json", then the account key in "x-goog-api-key" when there is one; the key never goes
// in the query string, where it would show in any logged URL.
gateway::HeaderList gemini_request_headers(const GeminiProvider& provider);

// `reasoning_effort` when it is a text, else `output_config.effort` when that is a text, else nothing.
std::optional<std::string> requested_effort(const nlohmann::json& request);

// The `thinkingLevel` for an effort word (compared byte for byte); `pro` raises the lower levels one step.
std::string_view gemini_thinking_level(std::string_view model, bool pro, std::string_view effort);

// Always [{"functionDeclarations": [...]}], even for no tools; tools without a name are left out.
nlohmann::json gemini_tools(const nlohmann::json& tools);
// {"description","name","parameters"} of a chat function tool (or a bare function object); nothing without a name.
std::optional<nlohmann::json> gemini_function_declaration(const nlohmann::json& tool);
// {"functionCallingConfig":{"mode":...}} for auto, none and required/any choices; a choice naming one function
// ({"type":"function","function":{"name":N}}) forces it: mode "ANY" with `allowedFunctionNames` [N]. An
// `allowed_tools` choice gives its functions' names as `allowedFunctionNames`, with mode "ANY" for "required" and
// "VALIDATED" for "auto". Nothing for any other choice.
std::optional<nlohmann::json> gemini_tool_config(const nlohmann::json& choice);

}  // namespace corvane::providers
