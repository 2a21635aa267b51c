/*
 * Finds the tool calls in a whole upstream answer, gives each a wire identity and can turn an
 * identity into a text key. collect_call_identities picks a reader by wire format; the reader
 * locates the container and passes it to walk with a small lambda that tells calls from other
 * elements and pulls out their ids. Each call then goes through make_call_wire_identity, which
 * charges the shared budget before build_wire_tool_id builds anything. The first refused charge
 * ends the walk with that error, and the identities gathered so far are dropped.
 */
#include "streaming/toolcall/call_identity.hpp"

#include <fmt/format.h>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"

namespace corvane::streaming::toolcall {
namespace {

using Json = nlohmann::json;
using corvane::json::object_member;

// Length of n in decimal without writing it out: 1234 is divided three times and gives 4, and 0
// gives 1. It has to agree with the part id text that build_wire_tool_id formats.
std::uint64_t decimal_digits(std::uint64_t n) noexcept {
  std::uint64_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

using corvane::json::array_member;
using model::add_checked;

// A missing member, a member that is no string and a value that is no object all give nothing. The
// view points into `object`, so it must not outlive it.
std::optional<std::string_view> text_view(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}


// The index is compared with the size first because the const operator[] of a JSON array does no
// bounds check. A choice past the end gives null, which the readers treat as no calls.
const Json* choice_element(const Json& upstream, const char* list, std::size_t choice) {
  const Json* items = array_member(upstream, list);
  if (items == nullptr || choice >= items->size()) return nullptr;
  return &(*items)[choice];
}

using Identities = std::expected<std::vector<model::WireToolId>, gateway::GatewayError>;

// Walks `container`, counting every element; `read` says whether an element is a call and gives its ids.
template <class Read>
Identities walk(const Json* container, std::string_view scope, const ReplayScope& replay, MetadataBudget& budget,
                Read read) {
  std::vector<model::WireToolId> out;
  // A missing or misshapen container means an answer without calls, not an error.
  if (container == nullptr || !container->is_array()) return out;
  out.reserve(container->size());
  std::uint64_t index = 0;
  for (const Json& element : *container) {
    std::optional<std::string_view> id;
    std::optional<std::string_view> item_id;
    if (read(element, id, item_id)) {
      auto identity = make_call_wire_identity(replay, scope, index, id, item_id, budget);
      if (!identity) return std::unexpected(std::move(identity.error()));
      out.push_back(std::move(*identity));
    }
    // Advances for skipped elements too, so a part id is a position in the container: text,
    // tool_use, text, tool_use gives parts 1 and 3.
    ++index;
  }
  return out;
}

// An absent type compares unequal to "tool_use", so such a block is skipped. A tool_use block
// without a text id still counts as a call and is then keyed by its part.
Identities assign_anthropic_call_identity(const Json& upstream, std::string_view answer_scope,
                                          const ReplayScope& replay, MetadataBudget& budget) {
  return walk(object_member(upstream, "content"), answer_scope, replay, budget, [](const Json& block, auto& id, auto&) {
    if (text_view(block, "type") != "tool_use") return false;
    id = text_view(block, "id");
    return true;
  });
}

// These items can carry two ids: call_id becomes the identity's id and takes part in the key,
// while the item's own id is only kept beside it as item_id.
Identities assign_responses_call_identity(const Json& upstream, std::string_view answer_scope,
                                          const ReplayScope& replay, MetadataBudget& budget) {
  return walk(object_member(upstream, "output"), answer_scope, replay, budget, [](const Json& item, auto& id, auto& item_id) {
    const auto type = text_view(item, "type");
    if (type != "function_call" && type != "custom_tool_call") return false;
    id = text_view(item, "call_id");
    item_id = text_view(item, "id");
    return true;
  });
}

// The scope of a choice's calls, "<answer scope>/choice:<n>", is only written for a choice that has elements.
std::string choice_scope(std::string_view answer_scope, std::size_t choice) {
  return fmt::format("{}/choice:{}", answer_scope, choice);
}

bool has_elements(const Json* container) {
  return container != nullptr && container->is_array() && !container->empty();
}

// Every element of tool_calls counts as a call, with or without an id. Each lookup runs only if
// the one before it found something, so an incomplete choice ends as an empty list.
Identities assign_chat_call_identity(const Json& upstream, std::size_t choice, std::string_view answer_scope,
                                     const ReplayScope& replay, MetadataBudget& budget) {
  const Json* element = choice_element(upstream, "choices", choice);
  const Json* message = element != nullptr ? object_member(*element, "message") : nullptr;
  const Json* calls = message != nullptr ? object_member(*message, "tool_calls") : nullptr;
  if (!has_elements(calls)) return std::vector<model::WireToolId>{};
  // The scope string is a temporary that walk sees as a view; it lives until the full call
  // expression ends, which is long enough because the identities are built inside it.
  return walk(calls, choice_scope(answer_scope, choice), replay, budget, [](const Json& call, auto& id, auto&) {
    id = text_view(call, "id");
    return true;
  });
}

// Parts hold text and calls side by side, so only those with a functionCall member are taken. The
// id is read from inside that member and may be absent.
Identities assign_gemini_call_identity(const Json& upstream, std::size_t choice, std::string_view answer_scope,
                                       const ReplayScope& replay, MetadataBudget& budget) {
  const Json* candidate = choice_element(upstream, "candidates", choice);
  const Json* content = candidate != nullptr ? object_member(*candidate, "content") : nullptr;
  const Json* parts = content != nullptr ? object_member(*content, "parts") : nullptr;
  if (!has_elements(parts)) return std::vector<model::WireToolId>{};
  return walk(parts, choice_scope(answer_scope, choice), replay, budget, [](const Json& part, auto& id, auto&) {
    const Json* call = object_member(part, "functionCall");
    if (call == nullptr) return false;
    id = text_view(*call, "id");
    return true;
  });
}

}  // namespace

// Strings are written as escaped JSON, so a quote or comma inside an id cannot blur where one
// field ends. The "id" or "part" tag keeps a call whose id is "0" apart from a call without an id
// at part 0.
std::string wire_identity_key(const model::WireToolId& identity) {
  std::string out;
  // Only an estimate to save reallocations; escapes can make the text longer, and the string then
  // grows as usual.
  out.reserve(identity.provider.size() + identity.scope.size() +
              (identity.id ? identity.id->size() : identity.part_id.size()) + 48);
  out += '[';
  json::append_json_string(out, identity.provider);
  out += ',';
  model::write_wire_format(identity.wire, out);
  out += ',';
  json::append_json_string(out, identity.scope);
  if (identity.id) {
    out += ",[\"id\",";
    json::append_json_string(out, *identity.id);
  } else {
    out += ",[\"part\",";
    json::append_json_string(out, identity.part_id);
  }
  out += "]]";
  return out;
}

// Charges nothing itself. The part id is filled in even when there is an id, though the key then
// ignores it.
model::WireToolId build_wire_tool_id(const ReplayScope& replay, std::string_view scope, std::uint64_t part,
                                     std::optional<std::string_view> id, std::optional<std::string_view> item_id) {
  model::WireToolId identity;
  identity.provider = replay.provider;
  identity.wire = replay.wire;
  identity.scope = scope;
  identity.part_id = fmt::format("{}", part);
  if (id) identity.id.emplace(*id);
  if (item_id) identity.item_id.emplace(*item_id);
  return identity;
}

std::expected<model::WireToolId, gateway::GatewayError> make_call_wire_identity(
    const ReplayScope& replay, std::string_view scope, std::uint64_t part, std::optional<std::string_view> id,
    std::optional<std::string_view> item_id, MetadataBudget& budget) {
  std::uint64_t length = replay.provider.size();
  std::uint64_t bytes = 0;
  // The chain stops at the first overflow, which is reported as an exceeded limit instead of
  // wrapping to a small charge. With a provider of 6 bytes, a scope of 10, part 12 and an id of 8,
  // length is 6 + 10 + 2 + 8 = 26 and bytes is 2 x 26 + 2016 = 2068.
  const bool fits = add_checked(length, scope.size()) && add_checked(length, decimal_digits(part)) &&
                    add_checked(length, id ? id->size() : 0) && add_checked(length, item_id ? item_id->size() : 0) &&
                    !__builtin_mul_overflow(length, 2, &bytes) && add_checked(bytes, 2016);
  if (!fits) return std::unexpected(metadata_limit_error(budget));
  // Must come before the identity is built, so that a refused call costs no copies of its strings.
  if (auto charged = metadata_budget_charge(budget, bytes, 2); !charged) return std::unexpected(charged.error());
  return build_wire_tool_id(replay, scope, part, id, item_id);
}

std::expected<std::vector<model::WireToolId>, gateway::GatewayError> collect_call_identities(
    const nlohmann::json& upstream, std::size_t choice, std::string_view answer_scope, const ReplayScope& replay,
    MetadataBudget& budget) {
  switch (replay.wire) {
    case model::WireFormat::anthropic_messages:
      return assign_anthropic_call_identity(upstream, answer_scope, replay, budget);
    case model::WireFormat::openai_responses:
      return assign_responses_call_identity(upstream, answer_scope, replay, budget);
    case model::WireFormat::openai_chat:
      return assign_chat_call_identity(upstream, choice, answer_scope, replay, budget);
    case model::WireFormat::google_generate_content:
      return assign_gemini_call_identity(upstream, choice, answer_scope, replay, budget);
  }
  // Reached only for a wire value that none of the cases names; it yields no calls rather than an
  // error.
  return std::vector<model::WireToolId>{};
}

}  // namespace corvane::streaming::toolcall
