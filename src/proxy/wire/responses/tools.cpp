/*
 * Turns the tool declarations of a Responses request into chat function tools and keeps the
 * client's own declarations next to them. One list is gathered from `tools`, then from the
 * `additional_tools` items, then from the `tool_search_output` items; its namespaces are checked,
 * it is flattened, and canonical_tools rewrites it tool by tool. A refusal is an error text handed
 * straight back through the steps, and the result members are written once all of them have
 * passed. The namespace entries hold pointers into the gathered list, so it must stay unchanged
 * until the rewriting is over.
 */
#include "proxy/wire/responses/tools.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/strict_equal.hpp"
#include "json/write.hpp"
#include "proxy/wire/expect_array.hpp"
#include "streaming/toolcall/responses_calls.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using nlohmann::json;

using Step = std::expected<void, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

bool type_is(const json& value, std::string_view type) {
  const std::string* text = text_member(value, "type");
  return text != nullptr && *text == type;
}

// An empty text counts as missing, so a tool or namespace named "" is refused as nameless. The
// pointer leads into `value` and is good for as long as that is.
const std::string* nonempty_text_member(const json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::string text_or_empty(const json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr ? *text : std::string();
}

// Plain text input, or none at all, gives an empty span, so such a request has no items to load
// tools from. The span looks into `request` and copies nothing.
std::span<const json> input_items(const json& request) {
  const json* input = object_member(request, "input");
  if (input == nullptr || !input->is_array()) return {};
  const auto& items = input->get_ref<const json::array_t&>();
  return {items.data(), items.size()};
}

void append_elements(json& to, std::span<const json> from) {
  auto& list = to.get_ref<json::array_t&>();
  list.insert(list.end(), from.begin(), from.end());
}

// Compares whole declarations, not names: two functions of one name that differ in their
// description both stay in the list, and canonical_tools then refuses the second as a duplicate.
bool holds_equal(std::span<const json> known, const json& tool) {
  for (const json& other : known) {
    if (corvane::json::json_strict_equal(other, tool)) return true;
  }
  return false;
}

// Tools that tool search loaded join the list unless the client already declared or loaded the very same one.
void append_unseen(json& loaded, std::span<const json> tools) {
  for (const json& tool : tools) {
    const auto& list = loaded.get_ref<const json::array_t&>();
    // The comparison covers the list as grown so far, so a repeat within `tools` is dropped too:
    // [A] joined by [B, B] gives [A, B]. The span is made anew each round because push_back may
    // move the elements.
    if (!holds_equal(list, tool)) loaded.push_back(tool);
  }
}

// A session moved to another model declares its tools again where that model takes them; a tool declared the very
// same way in `tools` or an earlier item is declared once. Repeats within one list are still the client's own.
void append_redeclared(json& loaded, std::span<const json> tools) {
  const auto& list = loaded.get_ref<const json::array_t&>();
  // Fixes how much of the list counts as known: with [A] present, [A, B, B] leaves [A, B, B], and
  // if B is a function its repeat is refused later by name.
  const std::size_t earlier = list.size();
  for (const json& tool : tools) {
    if (!holds_equal(std::span<const json>(list.data(), earlier), tool)) loaded.push_back(tool);
  }
}

// A text format needs nothing but its type; a grammar needs one of the two syntaxes and a textual
// definition, whose content is not looked into. So {"type":"grammar","syntax":"lark"} alone does
// not pass.
bool is_custom_format(const json& format) {
  const std::string* type = text_member(format, "type");
  if (type == nullptr) return false;
  if (*type == "text") return true;
  const std::string* syntax = text_member(format, "syntax");
  return *type == "grammar" && syntax != nullptr && (*syntax == "regex" || *syntax == "lark") &&
         text_member(format, "definition") != nullptr;
}

// The one text argument a custom tool is called with.
const json& custom_parameters() {
  static const json parameters = json::parse(
      R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})");
  return parameters;
}

std::expected<json, std::string> custom_function(const json& tool) {
  static const json kAbsent;
  const json* format = object_member(tool, "format");
  // A missing format is tested as null, which is_custom_format rejects, so `format` is known to be
  // non-null past this check and is dereferenced below without another test.
  if (!is_custom_format(format != nullptr ? *format : kAbsent)) {
    return refuse("custom tool requires text or grammar format");
  }
  std::string description = text_or_empty(tool, "description");
  description += "\nPass the exact tool input in the input string. Format: ";
  // The parameters carry just the input string, so the format reaches the model as JSON inside the
  // description: a text format ends it with Format: {"type":"text"}.
  corvane::json::append_json(description, *format);
  json function = json::object();
  function["description"] = std::move(description);
  function["parameters"] = custom_parameters();
  function["strict"] = true;
  return function;
}

// A checked namespace's description, by the name it gives its tools; the first namespace of a name wins.
struct NamespaceDescription {
  const std::string* name;
  std::string description;
};

std::expected<std::vector<NamespaceDescription>, std::string> check_namespaces(const json& loaded) {
  std::vector<NamespaceDescription> namespaces;
  for (const json& tool : loaded) {
    if (!type_is(tool, "namespace")) continue;
    const std::string* name = nonempty_text_member(tool, "name");
    if (name == nullptr) return refuse("namespace requires name");
    auto inner = expect_array(object_member(tool, "tools"), "namespace.tools");
    if (!inner) return std::unexpected(std::move(inner.error()));
    // A member must be able to carry its namespace; null becomes a bare tool and is refused as nameless.
    for (const json& member : *inner) {
      if (!member.is_object() && !member.is_null()) return refuse("namespace tools must be objects");
    }
    // Entries keep the order of the list, which is what makes the first of two like-named
    // namespaces win in the lookup.
    namespaces.push_back({name, text_or_empty(tool, "description")});
  }
  return namespaces;
}

// Gives an empty text for a name that no namespace tool declared, as can happen when a function
// carries a `namespace` member of its own.
std::string namespace_description(const std::vector<NamespaceDescription>& namespaces, const std::string& ns) {
  for (const auto& entry : namespaces) {
    if (*entry.name == ns) return entry.description;
  }
  return {};
}

// The client's function tool without the members that only the Responses wire knows. Members come in name
// order, so each goes in at the end without a search.
json function_members(const json& tool) {
  json function = json::object();
  auto& members = function.get_ref<json::object_t&>();
  for (auto it = tool.begin(); it != tool.end(); ++it) {
    const std::string& name = it.key();
    if (name == "type" || name == "namespace" || name == "defer_loading") continue;
    // The client's `name` is copied too; canonical_tools overwrites it with the canonical one.
    members.emplace_hint(members.end(), name, it.value());
  }
  return function;
}

// Hosted tools stay only in the kept lists; this checks them.
Step check_hosted_tool(const json& tool, const json* ns) {
  if (ns != nullptr) return refuse("hosted tools cannot be namespaced");
  if (type_is(tool, "web_search")) return {};
  // What is left is tool_search, as canonical_tools sends just these two types here. Its
  // description may be empty but must be text.
  const std::string* execution = text_member(tool, "execution");
  const json* parameters = object_member(tool, "parameters");
  if (execution == nullptr || (*execution != "client" && *execution != "server") || parameters == nullptr ||
      !parameters->is_object() || text_member(tool, "description") == nullptr) {
    return refuse("tool_search requires execution, description and parameters");
  }
  return {};
}

std::expected<json, std::string> canonical_tools(const std::vector<streaming::toolcall::FlatToolRef>& flat,
                                                 const std::vector<NamespaceDescription>& namespaces) {
  json tools = json::array();
  tools.get_ref<json::array_t&>().reserve(flat.size());
  // Holds canonical names, so uniqueness is judged with the namespace already folded in. Hosted
  // tools are passed over before this check and may repeat.
  std::unordered_set<std::string> names;
  names.reserve(flat.size());
  for (const auto& ref : flat) {
    const json& tool = *ref.tool;
    // A member of a namespace tool takes that namespace; any other tool has its own member, if any.
    const json* ns_member = ref.ns != nullptr ? ref.ns : object_member(tool, "namespace");
    if (type_is(tool, "tool_search") || type_is(tool, "web_search")) {
      if (auto hosted = check_hosted_tool(tool, ns_member); !hosted) return std::unexpected(std::move(hosted.error()));
      continue;
    }
    const std::string* name = nonempty_text_member(tool, "name");
    // The name is tested before the type, so a nameless tool of an unknown type is refused with
    // this text and not as unsupported.
    if (name == nullptr) return refuse("function tool requires name and parameters");
    const std::optional<std::string> ns = ns_member != nullptr && ns_member->is_string()
                                              ? std::optional<std::string>(ns_member->get<std::string>())
                                              : std::nullopt;
    std::string canonical = streaming::toolcall::namespaced_tool_name(*name, ns);
    // insert takes a copy, as `canonical` is still needed for the function's name. The message
    // speaks in the client's terms: `read` in namespace `fs` is reported as fs.read.
    if (!names.insert(canonical).second) return refuse("duplicate tool name: " + (ns ? *ns + "." : "") + *name);

    json function;
    if (type_is(tool, "function")) {
      const json* parameters = object_member(tool, "parameters");
      if (parameters == nullptr || !parameters->is_object()) return refuse("function tool requires name and parameters");
      function = function_members(tool);
    } else if (type_is(tool, "custom")) {
      auto custom = custom_function(tool);
      if (!custom) return custom;
      function = std::move(*custom);
    } else {
      const json* type = object_member(tool, "type");
      // The type is written as JSON, so a textual type appears in quotes and a missing one as
      // null.
      return refuse("unsupported hosted tool: " + (type != nullptr ? corvane::json::to_json_string(*type) : "null"));
    }
    if (ns) {
      // For `read` in namespace `fs`, described as "Files" and "Read a file", this gives "fs.read:
      // Files", a line break and "Read a file".
      std::string description = *ns + "." + *name + ": " + namespace_description(namespaces, *ns) + "\n" +
                                text_or_empty(function, "description");
      function["description"] = std::move(description);
    }
    function["name"] = std::move(canonical);
    json wrapped = json::object();
    wrapped["type"] = "function";
    wrapped["function"] = std::move(function);
    tools.push_back(std::move(wrapped));
  }
  return tools;
}

}  // namespace

Step responses_tools_to_canonical(const json& request, json& members) {
  json loaded = json::array();
  const json* declared = object_member(request, "tools");
  if (declared != nullptr) {
    auto list = expect_array(*declared, "tools");
    if (!list) return std::unexpected(std::move(list.error()));
    append_elements(loaded, *list);
  }
  const std::span<const json> items = input_items(request);
  for (const json& item : items) {
    if (!type_is(item, "additional_tools")) continue;
    const std::string* role = text_member(item, "role");
    if (role == nullptr || *role != "developer") return refuse("additional_tools requires developer role");
    auto list = expect_array(object_member(item, "tools"), "additional_tools.tools");
    if (!list) return std::unexpected(std::move(list.error()));
    append_redeclared(loaded, *list);
  }
  // Copied between the two passes over the items: it has the `additional_tools` declarations but
  // none that tool search loaded. One pass would let an early `tool_search_output` item slip into
  // it.
  json kept = loaded;
  for (const json& item : items) {
    if (!type_is(item, "tool_search_output")) continue;
    auto list = expect_array(object_member(item, "tools"), "tool_search_output.tools");
    if (!list) return std::unexpected(std::move(list.error()));
    append_unseen(loaded, *list);
  }
  auto namespaces = check_namespaces(loaded);
  if (!namespaces) return std::unexpected(std::move(namespaces.error()));
  const auto flat = streaming::toolcall::flatten_responses_tool_refs(loaded);
  auto tools = canonical_tools(flat, *namespaces);
  if (!tools) return std::unexpected(std::move(tools.error()));

  // An explicit empty `tools` still writes three empty arrays; with `tools` absent and nothing
  // loaded, `members` is left untouched.
  if (loaded.empty() && declared == nullptr) return {};
  members["tools"] = std::move(*tools);
  members["x-responses-tools"] = std::move(kept);
  // `loaded` may be moved out now, since the rewritten tools hold copies and the pointers into it
  // are no longer used.
  members["x-responses-loaded-tools"] = std::move(loaded);
  return {};
}

}  // namespace corvane::proxy::wire::responses
