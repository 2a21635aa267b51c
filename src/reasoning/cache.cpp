/*
 * Turns the client's prompt-cache policy into `cache_control` markers or a cache key, and keeps
 * the number and order of markers within limits. One walk visits the marked nodes in a fixed
 * order; counting, limiting, listing and the lifetime checks all build on it, so they agree on
 * which marker comes first. Segments are placed on the request, and the later policy step works on
 * the body, where it limits the markers again and then checks their order. Both steps read the
 * policy from the request they are given.
 */
#include "reasoning/cache.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "json/lookup.hpp"

namespace corvane::reasoning {

// Member names as views: a map search then compares lengths and bytes inline.
using namespace std::string_view_literals;
namespace {

using gateway::GatewayError;
using Json = nlohmann::json;
using corvane::json::object_member;
using corvane::json::text_member;

GatewayError cache_error(std::string_view reason) {
  return GatewayError::provider_error(400, "invalid x-cache: " + std::string(reason));
}

// The presence of the member decides; its value is not looked at.
bool is_breakpoint(const Json& value) { return value.is_object() && value.contains("cache_control"); }

// Calls visit(path_of, node) for each breakpoint in order; path_of() builds the node's pointer only when asked.
template <class Value, class Visit>
void for_each_breakpoint(Value& root, Visit&& visit) {
  if (!root.is_object()) return;
  const auto visit_list = [&visit](Value& parent, const char* name, const std::string& prefix) {
    const auto list = parent.find(name);
    // A member that is missing or no list, such as a plain-text `system`, has no entries to visit.
    if (list == parent.end() || !list->is_array()) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
      Value& entry = (*list)[i];
      if (is_breakpoint(entry)) {
        // For content block 2 of message 0 this builds /messages/0/content/2. The closure refers
        // to locals of the walk, so path_of has to be called during the visit and not kept.
        visit([&] { return prefix + "/" + name + "/" + std::to_string(i); }, entry);
      }
    }
  };
  const std::string top;
  visit_list(root, "tools", top);
  visit_list(root, "system", top);
  if (const auto messages = root.find("messages"sv); messages != root.end() && messages->is_array()) {
    for (std::size_t i = 0; i < messages->size(); ++i) {
      Value& message = (*messages)[i];
      if (!message.is_object()) continue;
      const std::string path = "/messages/" + std::to_string(i);
      if (is_breakpoint(message)) visit([&] { return path; }, message);
      visit_list(message, "content", path);
      visit_list(message, "tool_calls", path);
    }
  }
  // The empty string is the JSON Pointer of the whole document. Coming last, the root marker is
  // also the last one that the limit would remove.
  if (is_breakpoint(root)) visit([] { return std::string(); }, root);
}

std::size_t count_breakpoints(const Json& value) {
  std::size_t count = 0;
  for_each_breakpoint(value, [&count](auto&&, const Json&) { ++count; });
  return count;
}

// Anything that is not static gets five minutes, so the caller has to filter out "turn" segments
// first.
Json ephemeral(model::Stability stability) {
  return Json{{"type", "ephemeral"}, {"ttl", stability == model::Stability::static_prefix ? "1h" : "5m"}};
}

bool nonempty_list(const Json* value) { return value != nullptr && value->is_array() && !value->empty(); }

// The block a segment ending at `message` marks, after turning a string content into one text block; null when the
// message offers none (no object to mark, or a reasoning block last, which must not carry a breakpoint).
Json* segment_block(Json& message) {
  if (!message.is_object()) return nullptr;
  const std::string* role = text_member(message, "role");
  // A tool message carries the marker itself; its content is not looked at.
  if (role != nullptr && *role == "tool") return &message;
  if (role != nullptr && *role == "assistant") {
    if (const auto calls = message.find("tool_calls"sv); calls != message.end() && nonempty_list(&*calls)) {
      // With calls present only the last call can be marked; the content is not tried instead when
      // that call is no object.
      return calls->back().is_object() ? &calls->back() : nullptr;
    }
  }
  const auto content = message.find("content"sv);
  if (content == message.end()) return nullptr;
  if (content->is_string() && !content->get_ref<const std::string&>().empty()) {
    // Moved out before the assignment, which replaces the string held in the same place.
    Json text = std::move(*content);
    *content = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  }
  if (!nonempty_list(&*content) || !content->back().is_object()) return nullptr;
  Json& block = content->back();
  const std::string* type = text_member(block, "type");
  if (type != nullptr && (*type == "thinking" || *type == "redacted_thinking")) return nullptr;
  return &block;
}

// Whether the block a segment would mark already carries a breakpoint, judged before anything changes.
bool candidate_has_breakpoint(const Json& message) {
  // Has to look at the same node that segment_block picks, or the count kept by
  // apply_cache_segments goes wrong. It is a separate read-only test because segment_block
  // rewrites a string content, which must not happen to a message that then gets no marker for
  // want of a free slot.
  if (!message.is_object()) return false;
  const std::string* role = text_member(message, "role");
  if (role != nullptr && *role == "tool") return is_breakpoint(message);
  if (role != nullptr && *role == "assistant") {
    if (const Json* calls = object_member(message, "tool_calls"); nonempty_list(calls)) {
      return is_breakpoint(calls->back());
    }
  }
  const Json* content = object_member(message, "content");
  return nonempty_list(content) && is_breakpoint(content->back());
}

}  // namespace

std::expected<std::optional<model::CachePolicy>, GatewayError> read_cache_policy(const Json& request) {
  const Json* member = object_member(request, "x-cache");
  if (member == nullptr) return std::nullopt;
  auto policy = model::cache_policy_from_json(*member);
  if (!policy)
    return std::unexpected(cache_error("expected segments with message indices and static/session/turn stability"));
  return std::move(*policy);
}

std::expected<Json, GatewayError> apply_cache_segments(Json request, model::WireFormat wire) {
  // Read before the wire is considered, so a malformed policy fails even on a wire that ignores
  // segments.
  auto policy = read_cache_policy(request);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (!*policy || wire != model::WireFormat::anthropic_messages) return request;
  const std::vector<model::CacheSegment>& segments = (*policy)->segments;

  const Json* messages = object_member(request, "messages");
  const std::size_t message_count = messages != nullptr && messages->is_array() ? messages->size() : 0;
  for (const model::CacheSegment& segment : segments) {
    // All indices are checked before the request is changed. With 3 messages the last valid index
    // is 2; without a message list the count is 0 and any segment fails.
    if (segment.upto_message >= message_count)
      return std::unexpected(cache_error("segment message index is out of range"));
  }
  if (!segments.empty()) request.erase("cache_control");

  // Limiting comes before counting, so the loop below starts with at most 4 markers. A request
  // with 6 loses its first 2 and starts at 4, and then only segments whose block is already marked
  // take effect.
  limit_cache_breakpoints(request);
  std::size_t breakpoints = count_breakpoints(request);

  // The last segment naming a message decides its stability.
  std::map<std::size_t, model::Stability> stability_at;
  // Later assignments overwrite earlier ones: a static segment for message 2 followed by a turn
  // segment for message 2 leaves that message without a new marker.
  for (const model::CacheSegment& segment : segments) stability_at[segment.upto_message] = segment.stability;

  if (stability_at.empty()) return request;
  Json& message_list = request["messages"];
  // The map yields ascending message indices, whatever order the policy lists them in, so free
  // slots go to the earlier messages.
  for (const auto& [index, stability] : stability_at) {
    if (stability == model::Stability::turn) continue;
    Json& message = message_list[index];
    const bool had = candidate_has_breakpoint(message);
    if (!had && breakpoints >= kMaxCacheBreakpoints) continue;
    Json* block = segment_block(message);
    if (block == nullptr) continue;
    (*block)["cache_control"] = ephemeral(stability);
    // Replacing an existing marker takes no further slot.
    if (!had) ++breakpoints;
  }
  return request;
}

std::expected<void, GatewayError> apply_cache_policy(const Json& request, Json& body, model::WireFormat wire) {
  auto policy = read_cache_policy(request);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // Looked for before the erase, which searches the map with a key built for it; most bodies have none.
  if (object_member(body, "x-cache") != nullptr) body.erase("x-cache");
  if (!*policy) return {};
  switch (wire) {
    case model::WireFormat::openai_responses:
      // A policy without a key leaves any `prompt_cache_key` in the body as it was.
      if ((*policy)->key && body.is_object()) body["prompt_cache_key"] = *(*policy)->key;
      return {};
    case model::WireFormat::openai_chat:
    case model::WireFormat::google_generate_content: return {};
    case model::WireFormat::anthropic_messages: break;
  }
  if (!(*policy)->segments.empty() && body.is_object()) body.erase("cache_control");
  // Done before the order check, so a marker that is dropped cannot cause a failure: one 5m marker
  // followed by four 1h markers loses the first and passes.
  limit_cache_breakpoints(body);
  bool other_lifetime_seen = false;
  bool out_of_order = false;
  for_each_breakpoint(std::as_const(body), [&](auto&&, const Json& node) {
    const std::string* ttl = text_member(corvane::json::member_or_null(node, "cache_control"), "ttl");
    if (ttl != nullptr && *ttl == "1h") {
      // The walk cannot be stopped from inside, so the result is kept in a flag. Lifetimes 1h, 5m
      // pass and 5m, 1h fail; a marker without a `ttl` text counts like 5m.
      out_of_order = out_of_order || other_lifetime_seen;
    } else {
      other_lifetime_seen = true;
    }
  });
  if (out_of_order) return std::unexpected(cache_error("1h breakpoints must precede 5m breakpoints"));
  return {};
}

bool uses_one_hour_cache_ttl(const Json& body) {
  bool found = false;
  for_each_breakpoint(body, [&found](auto&&, const Json& node) {
    const std::string* ttl = text_member(corvane::json::member_or_null(node, "cache_control"), "ttl");
    found = found || (ttl != nullptr && *ttl == "1h");
  });
  return found;
}

std::vector<std::string> cache_breakpoint_paths(const Json& value) {
  std::vector<std::string> paths;
  for_each_breakpoint(value, [&paths](auto&& path_of, const Json&) { paths.push_back(path_of()); });
  return paths;
}

void limit_cache_breakpoints(Json& value) {
  std::vector<Json*> nodes;
  // The nodes are collected first and changed after the walk. The pointers stay valid during the
  // erasing because only a member inside each node goes; no node is moved or destroyed.
  for_each_breakpoint(value, [&nodes](auto&&, Json& node) { nodes.push_back(&node); });
  if (nodes.size() <= kMaxCacheBreakpoints) return;
  const std::size_t excess = nodes.size() - kMaxCacheBreakpoints;
  for (std::size_t i = 0; i < excess; ++i) nodes[i]->erase("cache_control");
}

}  // namespace corvane::reasoning
