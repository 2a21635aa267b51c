/*
 * Works in place on the response's output items, steered by two members taken out of the carrier.
 * It checks the limit on calls, empties summaries, gives each call whose flat name is known the
 * name, namespace and form of the client's tool, and last sets `metadata` and drops encrypted
 * content. The limit has to be checked before calls are rewritten, and `metadata` set after both
 * members have left the carrier.
 */
#include "proxy/wire/responses/output_controls.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "streaming/toolcall/responses_calls.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using nlohmann::json;
using corvane::json::member_or_null;
using corvane::json::text_member;
using model::OutputItem;
namespace toolcall = streaming::toolcall;

// Gives null for a missing member or a carrier that is no object. The value is moved out before
// the erase, which destroys the element.
json take_member(json& carrier, const char* name) {
  if (!carrier.is_object()) return nullptr;
  const auto it = carrier.find(name);
  if (it == carrier.end()) return nullptr;
  json value = std::move(*it);
  carrier.erase(it);
  return value;
}

// The reference points into `item.extra`, or at a static null that outlives the call; it holds
// until that member is changed or erased.
const json& extra_or_null(const OutputItem& item, const std::string& name) {
  static const json kNull;
  const auto it = item.extra.find(name);
  return it == item.extra.end() ? kNull : it->second;
}

// The client's tools, then those loaded by tool searches of this output, each with the flat name the
// canonical request knew it by.
struct KnownTool {
  std::string flat_name;
  json tool;
};

std::vector<KnownTool> known_tools(const json& client_tools, const std::vector<OutputItem>& output) {
  std::vector<json> flat = toolcall::flatten_responses_tools(client_tools);
  for (const OutputItem& item : output) {
    if (item.type != "tool_search_output") continue;
    for (json& tool : toolcall::flatten_responses_tools(extra_or_null(item, "tools"))) flat.push_back(std::move(tool));
  }
  std::vector<KnownTool> known;
  known.reserve(flat.size());
  for (json& tool : flat) {
    const std::string* name = text_member(tool, "name");
    const std::string* ns = text_member(tool, "namespace");
    std::optional<std::string> space;
    if (ns != nullptr) space = *ns;
    known.push_back({toolcall::namespaced_tool_name(name != nullptr ? *name : std::string(), space), std::move(tool)});
  }
  return known;
}

std::expected<void, std::string> restore_call(OutputItem& item, const json& tool) {
  item.extra["name"] = member_or_null(tool, "name");
  if (const auto ns = tool.find("namespace"); tool.is_object() && ns != tool.end()) item.extra["namespace"] = *ns;
  const std::string* type = text_member(tool, "type");
  if (type == nullptr || *type != "custom") return {};
  const auto arguments = item.extra.find("arguments");
  if (arguments == item.extra.end() || !arguments->second.is_string()) {
    return std::unexpected(std::string("custom tool arguments must be text"));
  }
  auto input = toolcall::custom_tool_input(arguments->second.get_ref<const std::string&>());
  if (!input) return std::unexpected(std::move(input.error()));
  item.type = "custom_tool_call";
  // The input was made from a reference to this text, so the member can go only after the
  // conversion.
  item.extra.erase(arguments);
  item.extra["input"] = std::move(*input);
  return {};
}

}  // namespace

std::expected<void, std::string> apply_responses_controls(model::Response& response, json carrier,
                                                          bool include_encrypted) {
  const json tools = take_member(carrier, "x-responses-tools");
  const json controls = take_member(carrier, "x-responses-controls");

  const json& parallel = member_or_null(controls, "parallel_tool_calls");
  // Custom calls still have the type "function_call" at this point, so they count too. A missing
  // or non-boolean value sets no limit.
  if (parallel.is_boolean() && !parallel.get<bool>()) {
    std::size_t calls = 0;
    for (const OutputItem& item : response.output) calls += item.type == "function_call" ? 1 : 0;
    if (calls > 1) {
      return std::unexpected(std::string("parallel_tool_calls is false but the provider returned multiple calls"));
    }
  }

  const std::string* summary = text_member(member_or_null(controls, "reasoning"), "summary");
  if (summary != nullptr && *summary == "none") {
    // The member stays as an empty array instead of being removed.
    for (OutputItem& item : response.output) {
      if (item.type == "reasoning") item.extra["summary"] = json::array();
    }
  }

  const std::vector<KnownTool> known = known_tools(tools, response.output);
  for (OutputItem& item : response.output) {
    if (item.type != "function_call") continue;
    const json& name_value = extra_or_null(item, "name");
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
    for (const KnownTool& candidate : known) {
      // Client tools stand before loaded ones in `known`, so on equal flat names the client's own
      // tool wins. A call that matches none keeps its name and type.
      if (candidate.flat_name != name) continue;
      if (auto restored = restore_call(item, candidate.tool); !restored) return restored;
      break;
    }
  }

  response.extra["metadata"] = std::move(carrier);
  if (!include_encrypted) {
    for (OutputItem& item : response.output) item.extra.erase("encrypted_content");
  }
  return {};
}

}  // namespace corvane::proxy::wire::responses
