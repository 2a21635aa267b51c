#pragma once
// The steps of the canonical conversion that only an Anthropic Messages request needs: its `system` member, its
// messages block by block (tool results become tool messages, tool uses become verified calls, thinking blocks come
// back only from the receipt filed when the gateway rendered them) and its provider settings in canonical form.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/wire/request_conversion.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kMessagesRoleInvalid = "Messages roles must be user or assistant";
inline constexpr std::string_view kBlockNotForRole = "content block is not valid for this role";
inline constexpr std::string_view kIsErrorNotBoolean = "is_error must be a boolean";
inline constexpr std::string_view kToolChoiceInvalid = "invalid tool_choice";

// Each tool must be a custom tool: no `type`, or `type` "custom".
std::expected<void, std::string> check_messages_tools(const nlohmann::json& request);

// A `system` member becomes the first canonical message; one of null or an empty list is refused, as a system
// prompt says something.
std::expected<void, std::string> append_messages_system(const nlohmann::json& request, ConvertedMessages& out);

// One client message appended to `out` as zero or more canonical messages, with its index map entry. Its content is
// a text or a list of blocks, not empty in a user turn; a block that is no object, a type that is no text and a text
// block without its text are refused naming the member.
std::expected<void, std::string> convert_messages_message(const nlohmann::json& message, const ReplayLookup& lookup,
                                                          ConvertedMessages& out);
// The same, moving what a string-content message keeps out of `message`; other messages are read as above.
std::expected<void, std::string> convert_messages_message(nlohmann::json&& message, const ReplayLookup& lookup,
                                                          ConvertedMessages& out);

// The usual Messages request (a model, turns of text given as strings, and at most a string `system`,
// `max_tokens` and a boolean `stream`) as the general conversion makes it, made of `request` itself in place (it is
// taken); nothing, and `request` untouched, for any other request, which takes the general conversion (a refusal
// included).
std::optional<nlohmann::json> plain_messages_canonical(nlohmann::json& request);

// Messages tools as canonical function tools, one per tool, in order.
nlohmann::json native_tools_to_canonical(const nlohmann::json& tools);

// Stop sequences, structured output, tools and tool choice of `request` rewritten into `provider_config`.
std::expected<void, std::string> rewrite_messages_config(const nlohmann::json& request,
                                                         nlohmann::json& provider_config);

}  // namespace corvane::proxy::wire
