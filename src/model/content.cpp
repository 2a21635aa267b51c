#include "model/content.hpp"

#include <type_traits>

#include "json/lookup.hpp"

namespace corvane::model {
namespace {

using corvane::json::text_member;
using Json = nlohmann::json;

bool is_hosted_tool_type(std::string_view type) {
  // A service's own tools write their calls and results into the turn ("web_search_tool_result",
  // "code_execution_tool_result", ...); "tool_result" alone is the client's own tool.
  if (type == "server_tool_use" || type == "mcp_tool_use" || type == "mcp_tool_result" || type == "container_upload" ||
      type == "web_search_call") {
    return true;
  }
  return type.size() > std::string_view("_tool_result").size() && type.ends_with("_tool_result");
}

}  // namespace

namespace {

// The members the one rule reads, found in one walk: a part has few members, and comparing lengths first costs less
// than a lookup per name.
struct PartMembers {
  const Json* type = nullptr;
  const Json* text = nullptr;
  bool file = false;  // a Gemini client's file part
};

PartMembers part_members(const Json& part) {
  PartMembers read;
  if (!part.is_object()) return read;
  for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, "type")) {
      read.type = &value;
    } else if (json::name_is(name, "text")) {
      read.text = &value;
    } else if (json::name_is(name, kFilePartMember)) {
      read.file = value.is_object();
    }
  }
  return read;
}

PartKind kind_of(const PartMembers& read) {
  if (read.file) return PartKind::file;
  if (read.type == nullptr || !read.type->is_string()) return PartKind::other;
  const std::string_view type = read.type->get_ref<const std::string&>();
  if (type == "text" || type == "input_text") return PartKind::text;
  if (type == "image" || type == "image_url" || type == "input_image") return PartKind::image;
  if (type == "file" || type == "input_file" || type == "document") return PartKind::file;
  if (type == "input_audio" || type == "audio") return PartKind::audio;
  if (type == "thinking" || type == "redacted_thinking" || type == "reasoning") return PartKind::reasoning;
  if (type == "refusal") return PartKind::refusal;
  if (type == "tool_use" || type == "function_call") return PartKind::tool_call;
  if (type == "tool_result" || type == "function_call_output") return PartKind::tool_result;
  if (is_hosted_tool_type(type)) return PartKind::hosted_tool;
  return PartKind::other;
}

}  // namespace

PartKind part_kind(const Json& part) { return kind_of(part_members(part)); }

PartFate ContentTable::fate_of(const Json& part, bool assistant_turn) const {
  const PartMembers read = part_members(part);
  if (read.file) return file_uris ? PartFate::carried : PartFate::text;
  PartKind kind = kind_of(read);
  if (kind == PartKind::other && untyped_text && read.type == nullptr && read.text != nullptr &&
      read.text->is_string()) {
    kind = PartKind::text;
  }
  return fate(kind, assistant_turn);
}

std::string_view part_kind_name(PartKind kind) {
  switch (kind) {
    case PartKind::text: return "text";
    case PartKind::image: return "image";
    case PartKind::file: return "file";
    case PartKind::audio: return "audio";
    case PartKind::reasoning: return "reasoning";
    case PartKind::refusal: return "refusal";
    case PartKind::hosted_tool: return "hosted_tool";
    case PartKind::tool_call: return "tool_call";
    case PartKind::tool_result: return "tool_result";
    case PartKind::other: return "other";
  }
  return "other";
}

const std::string* part_text(const Json& part) {
  const PartMembers read = part_members(part);
  if (kind_of(read) != PartKind::text || read.text == nullptr || !read.text->is_string()) return nullptr;
  return &read.text->get_ref<const std::string&>();
}

const std::string* part_refusal(const Json& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && *type == "refusal" ? text_member(part, "refusal") : nullptr;
}

const std::string* part_words(const Json& part) {
  if (const std::string* refusal = part_refusal(part)) return refusal;
  return text_member(part, "text");
}

const Json* gemini_file_of(const Json& part) {
  if (!part.is_object()) return nullptr;
  // A part has few members: a walk that compares lengths first costs less than a lookup.
  for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, kFilePartMember)) return value.is_object() ? &value : nullptr;
  }
  return nullptr;
}

ClientPart read_client_part(const Json& part) {
  ClientPart read;
  if (!part.is_object()) return read;
  // A part has few members: one walk that compares lengths first finds its type, text and mark.
  const Json* text = nullptr;
  for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, "type")) read.type = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
    if (json::name_is(name, "text")) text = &value;
    if (json::name_is(name, kFilePartMember)) read.marked = true;
  }
  if (text == nullptr || text->is_string() || read.type == nullptr) return read;
  const std::string& kind = *read.type;
  read.text_fault = kind == "text" || kind == "input_text" || kind == "output_text";
  return read;
}

std::string part_text_fault(std::size_t index) { return "[" + std::to_string(index) + "].text must be a string"; }

namespace {

bool part_fault(const Json& part, bool& marked) {
  const ClientPart read = read_client_part(part);
  marked = read.marked;
  return read.text_fault;
}

template <class Content>
std::optional<std::string> read_content(Content& content, bool strip, bool& any_marked) {
  if (content.is_null() || content.is_string()) return std::nullopt;
  if (!content.is_array()) return std::string(" must be a string, an array of content parts or null");
  for (std::size_t i = 0; i < content.size(); ++i) {
    bool marked = false;
    if (part_fault(content[i], marked)) return part_text_fault(i);
    any_marked = any_marked || marked;
    if constexpr (!std::is_const_v<Content>) {
      if (strip && marked) strip_part_mark(content[i]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> content_fault(const Json& content) {
  bool marked = false;
  return read_content(content, false, marked);
}

std::optional<std::string> content_fault(const Json& content, bool& marked) {
  return read_content(content, false, marked);
}

std::optional<std::string> take_client_content(Json& content) {
  bool marked = false;
  return read_content(content, true, marked);
}

void strip_part_mark(Json& part) {
  if (!part.is_object()) return;
  auto& members = part.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (json::name_is(it->first, kFilePartMember)) {
      members.erase(it);
      return;
    }
  }
}

void strip_client_part_marks(Json& content) {
  if (!content.is_array()) return;
  for (Json& part : content) strip_part_mark(part);
}

}  // namespace corvane::model
