#pragma once
// The innermost layer: the client's dialect is told from the path. Until the dialect translations are served
// here, a POST to a dialect path is answered 501 in its dialect; the native paths and every other request go on.
#include <memory>
#include <string_view>

#include "proxy/server/service.hpp"
#include "proxy/state/proxy_state.hpp"

namespace corvane::proxy::router {

inline constexpr std::string_view kGeminiActionsOnlyMessage =
    "this endpoint serves the generateContent and streamGenerateContent actions only";
inline constexpr std::string_view kDialectUnavailableMessage = "this client format is not available in this build";

// Requests that are not POST pass unchanged (the router answers a wrong method itself). A POST under
// "/v1beta/models/" without a served action is 404 in the Gemini dialect; a POST to one of the four dialect paths
// is `path_error_response` 501. `state` is what the translations will read.
server::Layer wire_layer(std::shared_ptr<const ProxyState> state);

}  // namespace corvane::proxy::router
