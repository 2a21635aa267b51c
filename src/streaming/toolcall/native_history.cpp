/*
 * Reads the tool calls and results back out of a finished upstream body and restates them as a
 * canonical chat history for validate_chat_tool_history. Each dialect has its own reader, chosen
 * by the target's wire, which first applies the rules only that dialect has and then hands over
 * bare assistant turns and tool results; a chat body is already in that form and goes straight to
 * the validator. The readers reproduce only what the history rules look at, so message text is
 * left out. Nothing is shared between calls except one constant empty array, and the first error
 * ends the reading.
 */
#include "streaming/toolcall/native_history.hpp"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/responses_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using gateway::GatewayError;
using json::object_member;
using json::text_member;
using model::WireFormat;
using Json = nlohmann::json;

using History = std::expected<void, GatewayError>;

// The result refers into the object, or to the static empty array when the member is missing or no
// array, so callers can loop over it without a check. It must not outlive the object.
const Json::array_t& array_or_empty(const Json& object, std::string_view name) {
  static const Json::array_t kEmpty;
  const Json* value = object_member(object, name);
  return value != nullptr && value->is_array() ? value->get_ref<const Json::array_t&>() : kEmpty;
}

bool text_is(const Json& object, std::string_view name, std::string_view expected) {
  const std::string* text = text_member(object, name);
  return text != nullptr && *text == expected;
}

// The members the history rules read; "id" and "name" stay whatever JSON the body had, so that a non-string is
// refused by those rules rather than read as text here.
Json canonical_call(const Json* id, Json name, std::string arguments) {
  Json call = Json::object();
  if (id != nullptr) call["id"] = *id;
  call["type"] = "function";
  call["function"] = Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  return call;
}

// Readers also add this turn when it holds no calls: it still marks the point before which earlier
// calls must have been answered.
Json assistant_turn(Json::array_t calls) { return Json{{"role", "assistant"}, {"tool_calls", std::move(calls)}}; }

Json tool_result(const Json* answers) {
  Json result = Json{{"role", "tool"}};
  if (answers != nullptr) result["tool_call_id"] = *answers;
  return result;
}

// A Gemini call may come without "args"; writing "{}" for it keeps the rule that arguments are one
// complete JSON value.
std::string compact_or_empty_object(const Json* value) {
  return value != nullptr ? json::to_json_string(*value) : std::string("{}");
}

// The Responses wire lists calls as separate items, so neighbouring items of the model are
// gathered into one assistant turn. For example reasoning, call a, call b, output a, output b
// becomes one turn with two calls and then two results. Read one by one, call b would start a new
// assistant turn while a is still unanswered.
History read_responses(const Json::array_t& input) {
  std::vector<Json> history;
  std::optional<Json::array_t> open;  // the calls of the assistant turn being read
  const auto close = [&] {
    if (open) history.push_back(assistant_turn(std::move(*open)));
    // Moving the array out leaves the optional engaged, so without the reset the next close would
    // add an empty turn.
    open.reset();
  };
  for (const Json& item : input) {
    const bool call = text_is(item, "type", "function_call") || text_is(item, "type", "custom_tool_call");
    if (call || text_is(item, "role", "assistant") || text_is(item, "type", "reasoning")) {
      // Reasoning and assistant messages open a turn too, even if no call follows them.
      if (!open) open.emplace();
      if (call) {
        auto canonical = responses_call_to_canonical(item);
        if (!canonical) return std::unexpected(std::move(canonical.error()));
        open->push_back(std::move(*canonical));
      }
      continue;
    }
    // Whatever is not the model's own ends its turn, and the turn must enter the history before
    // the result or user message that follows it.
    close();
    if (text_is(item, "type", "function_call_output") || text_is(item, "type", "custom_tool_call_output")) {
      history.push_back(tool_result(object_member(item, "call_id")));
    } else {
      history.push_back(Json{{"role", "user"}});
    }
  }
  close();
  return validate_chat_tool_history(history);
}

// Gemini matches results to calls by name and often without ids, so this reader pairs them itself
// and makes up the ids the common rules need. Calls are accepted only in model content and results
// only in user content.
History read_gemini(const Json::array_t& contents, std::string_view model) {
  // A user content that carries nothing but function responses continues the tool exchange. It
  // takes at least one other part to count as a new user turn, so a content without parts does not
  // count.
  const auto real_user_turn = [](const Json& content) {
    if (!text_is(content, "role", "user")) return false;
    for (const Json& part : array_or_empty(content, "parts")) {
      if (object_member(part, "functionResponse") == nullptr) return true;
    }
    return false;
  };
  std::optional<std::size_t> last_user;
  // Counts down from the last content and stops at the first real user turn; with none, last_user
  // stays empty.
  for (std::size_t i = contents.size(); i-- > 0 && !last_user;) {
    if (real_user_turn(contents[i])) last_user = i;
  }
  const bool signed_model = !model.starts_with("gemini-2");

  std::vector<Json> history;
  std::uint64_t calls_met = 0;
  std::unordered_map<std::string, std::deque<std::string>> open_by_name;
  std::unordered_map<std::string, std::string> name_of;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Json& content = contents[i];
    const bool from_model = text_is(content, "role", "model");
    const bool from_user = text_is(content, "role", "user");
    // Signatures are asked for only after the last real user turn, or everywhere when there is
    // none. With real user turns at 0 and 4, a call in content 3 passes without one and a call in
    // content 5 needs one.
    const bool needs_signature = signed_model && (!last_user || i > *last_user);
    Json::array_t calls;
    std::vector<Json> results;
    for (const Json& part : array_or_empty(content, "parts")) {
      if (const Json* function_call = object_member(part, "functionCall")) {
        if (i == 0) return std::unexpected(tool_history_error("Gemini tool history must begin with a user turn"));
        if (!from_model) return std::unexpected(tool_history_error("functionCall must be model content"));
        // Only the first call of a content must be signed; parallel calls after it may come
        // without a signature.
        if (needs_signature && calls.empty()) {
          const std::string* signature = text_member(part, "thoughtSignature");
          if (signature == nullptr || signature->empty()) {
            return std::unexpected(tool_history_error("first Gemini functionCall is missing its signature"));
          }
        }
        const std::string* name_text = text_member(*function_call, "name");
        std::string name = name_text != nullptr ? *name_text : std::string();
        const std::string* id_text = text_member(*function_call, "id");
        // The counter also runs for calls that bring an id, so the number is the call's position
        // in the whole history: an unnamed id on the second call becomes native_gemini_1.
        std::string id = id_text != nullptr ? *id_text : "native_gemini_" + std::to_string(calls_met);
        ++calls_met;
        // Calls wait in order under their name, so a result without an id answers the oldest open
        // one. With two open calls to f, the first such result takes the earlier call.
        open_by_name[name].push_back(id);
        name_of.insert_or_assign(id, name);
        const Json id_value(id);
        calls.push_back(canonical_call(&id_value, Json(std::move(name)),
                                       compact_or_empty_object(object_member(*function_call, "args"))));
      }
      if (const Json* response = object_member(part, "functionResponse")) {
        if (!from_user) return std::unexpected(tool_history_error("functionResponse must be user content"));
        const std::string* name_text = text_member(*response, "name");
        const std::string name = name_text != nullptr ? *name_text : std::string();
        const auto queue = open_by_name.find(name);
        std::string id;
        if (const std::string* id_text = text_member(*response, "id")) {
          const auto known = name_of.find(*id_text);
          // An id alone is not enough: the result must also name the function that the id was
          // called with.
          if (known == name_of.end() || known->second != name) {
            return std::unexpected(tool_history_error("Gemini result does not match a call"));
          }
          id = *id_text;
          // Takes the answered call out of the queue, so that a later result without an id cannot
          // be paired with it. A second result for the same id still passes here, since name_of
          // keeps it, and is left to the common rules.
          if (queue != open_by_name.end()) std::erase(queue->second, id);
        } else {
          if (queue == open_by_name.end() || queue->second.empty()) {
            return std::unexpected(tool_history_error("Gemini result does not match a call"));
          }
          id = std::move(queue->second.front());
          queue->second.pop_front();
        }
        const Json id_value(std::move(id));
        results.push_back(tool_result(&id_value));
      }
    }
    // At most one of the two lists is filled, because calls need model content and results need
    // user content.
    if (from_model) history.push_back(assistant_turn(std::move(calls)));
    for (Json& result : results) history.push_back(std::move(result));
  }
  return validate_chat_tool_history(history);
}

// Content that is plain text rather than an array of blocks reads as no blocks. Ids and names are
// copied as they stand, with null for a missing name, so that the common rules judge them.
History read_anthropic(const Json::array_t& messages) {
  std::vector<Json> history;
  for (const Json& message : messages) {
    const bool from_assistant = text_is(message, "role", "assistant");
    const bool from_user = text_is(message, "role", "user");
    // Kept per message: any block other than thinking sets it, and a thinking block after that is
    // refused. Thinking, text, tool_use passes; text, thinking does not.
    bool past_thinking = false;
    Json::array_t calls;
    std::vector<Json> results;
    for (const Json& block : array_or_empty(message, "content")) {
      const std::string* type = text_member(block, "type");
      if (type != nullptr && (*type == "thinking" || *type == "redacted_thinking")) {
        if (past_thinking) return std::unexpected(tool_history_error("thinking blocks must precede text and tool calls"));
        continue;
      }
      past_thinking = true;
      if (type != nullptr && *type == "tool_result") {
        if (!from_user) return std::unexpected(tool_history_error("tool_result must be user content"));
        results.push_back(tool_result(object_member(block, "tool_use_id")));
      } else if (type != nullptr && *type == "tool_use") {
        if (!from_assistant) return std::unexpected(tool_history_error("tool_use must be assistant content"));
        const Json* input = object_member(block, "input");
        // Tested on the value itself, because once written out as text an array or a number would
        // also pass as complete JSON.
        if (input == nullptr || !input->is_object()) {
          return std::unexpected(tool_history_error("Anthropic tool input must be an object"));
        }
        const Json* name = object_member(block, "name");
        calls.push_back(
            canonical_call(object_member(block, "id"), name != nullptr ? *name : Json(), json::to_json_string(*input)));
      }
    }
    if (from_assistant) history.push_back(assistant_turn(std::move(calls)));
    for (Json& result : results) history.push_back(std::move(result));
  }
  return validate_chat_tool_history(history);
}

}  // namespace

History read_native_tool_history(const Json& body, const gateway::ReplayScope& target) {
  switch (target.wire) {
    case WireFormat::openai_chat:
      return validate_chat_tool_history(array_or_empty(body, "messages"));
    case WireFormat::openai_responses:
      return read_responses(array_or_empty(body, "input"));
    case WireFormat::google_generate_content:
      return read_gemini(array_or_empty(body, "contents"), target.model);
    case WireFormat::anthropic_messages:
      return read_anthropic(array_or_empty(body, "messages"));
  }
  // Reached only by a wire value outside the four cases, which passes unchecked.
  return {};
}

}  // namespace corvane::streaming::toolcall
