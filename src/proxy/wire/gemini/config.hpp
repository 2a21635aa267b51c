#pragma once
// The top-level members of a Gemini request that are not its conversation: tools, tool choice and generation
// settings become provider_config members in the Chat Completions vocabulary; the cached-content reference and
// safety settings travel unchanged under `x-gemini` for a Gemini upstream. Anything else is refused by name, so no
// setting is dropped without the client hearing of it.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::gemini {

// The provider_config object of `request`, or the refusal of the first bad member in byte order of the names.
std::expected<nlohmann::json, std::string> gemini_config_to_canonical(const nlohmann::json& request);

// `config[name]` = a copy of `value`, replacing what was there.
void put_config_member(nlohmann::json& config, std::string_view name, const nlohmann::json& value);

}  // namespace corvane::proxy::wire::gemini
