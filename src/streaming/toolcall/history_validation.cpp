/*
 * Checks that the tool calls in a request's history are well formed and that each is answered
 * before the next assistant turn. One walk over the messages keeps the set of open call ids: calls
 * add to it, tool results take from it, and it must be empty at each assistant turn and at the
 * end. For a Responses target with x-responses-controls, adjacent assistant turns are first merged
 * in a copy, and the same walk runs on that. The first violation is returned, and the request is
 * never changed.
 */
#include "streaming/toolcall/history_validation.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "streaming/toolcall/owned_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using Json = nlohmann::json;
using corvane::json::object_member;

using corvane::json::text_member;


bool has_role(const Json& message, std::string_view role) {
  const std::string* text = text_member(message, "role");
  return text != nullptr && *text == role;
}

// Absent, null or an array: the forms an assistant message's calls may take.
bool calls_mergeable(const Json& message) {
  const Json* calls = object_member(message, "tool_calls");
  return calls == nullptr || calls->is_null() || calls->is_array();
}

}  // namespace

// `upstream_side` selects both the budget and the kind of error, so the same text may be judged by
// different limits on the two sides. The parser's message is matched by its exact wording, and
// only when too_complex() is false.
std::expected<void, gateway::GatewayError> check_tool_arguments_json(std::string_view text, bool upstream_side) {
  const auto& budget = upstream_side ? json::STREAM_JSON_BUDGET : json::REQUEST_JSON_BUDGET;
  const auto parsed = json::json_check_bounded(text, budget);
  if (parsed) return {};
  // The reader's own nesting allowance can stop deep arguments before the budget's depth does: same condition.
  const bool too_complex = parsed.error().too_complex() || parsed.error().error->message == "recursion limit exceeded";
  const std::string_view reason =
      too_complex ? "tool arguments exceed JSON complexity limit" : "arguments are not complete JSON";
  return std::unexpected(upstream_side ? upstream_tool_call_error(reason) : tool_history_error(reason));
}

std::expected<void, gateway::GatewayError> validate_chat_tool_history(std::span<const nlohmann::json> messages) {
  // Views into `messages`, which outlive the walk and are not changed.
  std::unordered_set<std::string_view> pending;
  // Holds the ids of the whole history, while `pending` holds only the unanswered ones.
  std::unordered_set<std::string_view> seen;
  for (const Json& message : messages) {
    const Json* calls = object_member(message, "tool_calls");
    // Tested before the role is looked at, so a malformed tool_calls is refused on a message of
    // any role.
    if (calls != nullptr && !calls->is_null() && !calls->is_array()) {
      return std::unexpected(tool_history_error("tool_calls must be an array or null"));
    }
    // The role is read once for both tests.
    const std::string* role = text_member(message, "role");
    if (role != nullptr && *role == "assistant") {
      // Comes before the test for calls, so a plain text turn of the assistant is also refused
      // while results are outstanding.
      if (!pending.empty())
        return std::unexpected(tool_history_error("an assistant turn follows unanswered tool calls"));
      if (calls == nullptr || !calls->is_array()) continue;
      for (const Json& call : *calls) {
        const std::string* id = text_member(call, "id");
        if (id == nullptr || id->empty()) return std::unexpected(tool_history_error("call has no id"));
        if (pending.contains(*id)) return std::unexpected(tool_history_error("duplicate call id"));
        // A client's own id may come back once its first call is answered: "call_1", its result,
        // then "call_1" again passes. An owned id, or a call that carries wire_ids, may appear
        // only once in the history. The insert stands first so that every id is recorded.
        if (!seen.insert(*id).second && (is_owned_call_id(*id) || object_member(call, "wire_ids") != nullptr)) {
          return std::unexpected(tool_history_error("duplicate call id"));
        }
        const Json* function = object_member(call, "function");
        const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
        if (name == nullptr || name->empty()) return std::unexpected(tool_history_error("call has no function name"));
        const std::string* arguments = text_member(*function, "arguments");
        // Absent arguments are checked as empty text, which is not a complete JSON value; a call
        // without parameters has to send "{}".
        if (auto ok = check_tool_arguments_json(
                arguments != nullptr ? std::string_view(*arguments) : std::string_view{}, false);
            !ok) {
          return ok;
        }
        pending.insert(*id);
      }
    } else if (role != nullptr && *role == "tool") {
      const std::string* answered = text_member(message, "tool_call_id");
      if (answered == nullptr) return std::unexpected(tool_history_error("result has no call id"));
      // Results may come in any order, but each takes its id out, so a second result for the same
      // call finds nothing and is refused like one for an unknown id.
      if (pending.erase(*answered) == 0) {
        return std::unexpected(tool_history_error("tool result has no unanswered matching call"));
      }
    }
  }
  if (!pending.empty()) {
    return std::unexpected(tool_history_error("tool calls must be answered before requesting another assistant turn"));
  }
  return {};
}

// A request without a messages array has no history to check and passes.
std::expected<void, gateway::GatewayError> validate_request_tool_history(const nlohmann::json& request,
                                                                         model::WireFormat target) {
  const Json* messages = object_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return {};
  const auto& list = messages->get_ref<const Json::array_t&>();
  if (target != model::WireFormat::openai_responses || object_member(request, "x-responses-controls") == nullptr) {
    return validate_chat_tool_history(list);
  }
  // Merging joins adjacent assistant turns only; without such a pair the list is read as it is, uncopied.
  const auto joins = [](const Json& message) { return has_role(message, "assistant") && calls_mergeable(message); };
  bool adjacent = false;
  // Stops at the first pair found: for user, assistant, assistant, tool that is i = 2.
  for (std::size_t i = 1; i < list.size() && !adjacent; ++i) adjacent = joins(list[i]) && joins(list[i - 1]);
  if (!adjacent) return validate_chat_tool_history(list);
  std::vector<Json> merged;
  merged.reserve(list.size());
  for (const Json& message : list) {
    // Compares with the last merged message, not the previous original one, so a run of any length
    // folds into one turn. Turns calling a, b and c followed by their three results would fail
    // unmerged at the second turn, with a still open; merged, they are one turn with calls a, b,
    // c.
    if (!merged.empty() && has_role(message, "assistant") && calls_mergeable(message) &&
        has_role(merged.back(), "assistant") && calls_mergeable(merged.back())) {
      Json& last = merged.back();
      // Absent and null lists count as empty. Only the calls of the later turn are carried over;
      // its other members are left out, which does no harm because the copy serves this check
      // alone.
      Json joined = Json::array();
      if (const Json* own = object_member(last, "tool_calls"); own != nullptr && own->is_array()) joined = *own;
      if (const Json* more = object_member(message, "tool_calls"); more != nullptr && more->is_array()) {
        for (const Json& call : *more) joined.push_back(call);
      }
      last["tool_calls"] = std::move(joined);
      continue;
    }
    merged.push_back(message);
  }
  return validate_chat_tool_history(merged);
}

}  // namespace corvane::streaming::toolcall
