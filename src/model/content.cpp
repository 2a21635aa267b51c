/*
 * Sorts message content parts into kinds, checks the content a client wrote, and decides whether
 * an assistant turn says anything. Classification runs one way: part_members walks a part once,
 * kind_of turns what it found into a PartKind, and part_kind, part_text and FateRow::fate_of build
 * on that. The three client content checks share read_content, which takes each part through
 * read_client_part and stops at the first fault. Nothing here keeps state, and the pointers handed
 * back point into the JSON they were read from, so they last only while that value is unchanged.
 */
#include "model/content.hpp"

#include <type_traits>

#include "json/lookup.hpp"
#include "model/reasoning.hpp"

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
  // The plain "tool_result" is one character shorter than the suffix and cannot end with it, so
  // the size test only keeps out the bare "_tool_result". "web_search_tool_result" passes both
  // tests.
  return type.size() > std::string_view("_tool_result").size() && type.ends_with("_tool_result");
}

}  // namespace

namespace {

// The members the one rule reads, found in one walk: a part has few members, and comparing lengths first costs less
// than a lookup per name.
struct PartMembers {
  // Both pointers borrow from the part and stay null when the member is absent. Their values are
  // not checked yet: a `type` of 5 gives a non-null pointer, which is how readers tell a wrong
  // type from a missing one.
  const Json* type = nullptr;
  const Json* text = nullptr;
  bool file = false;  // a Gemini client's file part
};

// A part that is no object gives the empty result, which kind_of then calls other.
PartMembers part_members(const Json& part) {
  PartMembers read;
  if (!part.is_object()) return read;
  for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, "type")) {
      read.type = &value;
    } else if (json::name_is(name, "text")) {
      read.text = &value;
    } else if (json::name_is(name, kFilePartMember)) {
      // Only an object counts as a file mark. A part whose mark is a string or null keeps the kind
      // its type names.
      read.file = value.is_object();
    }
  }
  return read;
}

// The mark is tested before the type, because a marked part also has a type of its own: {"type":
// "text", "text": "...", "_corvane_file": {...}} is a file_uri, not a text.
PartKind kind_of(const PartMembers& read) {
  if (read.file) return PartKind::file_uri;
  if (read.type == nullptr || !read.type->is_string()) return PartKind::other;
  return type_kind(read.type->get_ref<const std::string&>());
}

}  // namespace

// Types are compared exactly, case included. A type that matches no list is other and not an
// error, so each wire's table decides what becomes of it.
PartKind type_kind(std::string_view type) {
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

PartKind part_kind(const Json& part) { return kind_of(part_members(part)); }

PartFate FateRow::fate_of(const Json& part) const {
  const PartMembers read = part_members(part);
  PartKind kind = kind_of(read);
  // Only a missing `type` qualifies. With untyped_text set, {"text": "hi"} takes the fate of text,
  // while {"type": 5, "text": "hi"} stays other because its type is present.
  if (kind == PartKind::other && untyped_text && read.type == nullptr && read.text != nullptr &&
      read.text->is_string()) {
    kind = PartKind::text;
  }
  return fate(kind);
}

// Either sign is enough and neither cancels the other, so the order of the members does not
// matter: {"type": "text", "thought": true} is reasoning, and {"type": "thinking", "thought":
// false} is too.
bool is_reasoning_part(const Json& part) {
  if (!part.is_object()) return false;
  bool reasoning = false;
  // A part has few members: one walk reads its type and its thought flag.
  for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, "type")) {
      reasoning =
          reasoning || (value.is_string() && type_kind(value.get_ref<const std::string&>()) == PartKind::reasoning);
    } else if (json::name_is(name, "thought")) {
      reasoning = reasoning || (value.is_boolean() && value.get<bool>());
    }
  }
  return reasoning;
}

std::string_view part_kind_name(PartKind kind) {
  switch (kind) {
    case PartKind::text: return "text";
    case PartKind::image: return "image";
    case PartKind::file: return "file";
    case PartKind::file_uri: return "file_uri";
    case PartKind::audio: return "audio";
    case PartKind::reasoning: return "reasoning";
    case PartKind::refusal: return "refusal";
    case PartKind::hosted_tool: return "hosted_tool";
    case PartKind::tool_call: return "tool_call";
    case PartKind::tool_result: return "tool_result";
    case PartKind::other: return "other";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new kind here.
  return "other";
}

// Null means the part is not a readable text; an empty text gives a pointer to an empty string. A
// part with the file mark gives null even when it holds a `text`, since its kind is file_uri.
const std::string* part_text(const Json& part) {
  const PartMembers read = part_members(part);
  if (kind_of(read) != PartKind::text || read.text == nullptr || !read.text->is_string()) return nullptr;
  return &read.text->get_ref<const std::string&>();
}

const std::string* part_refusal(const Json& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && *type == "refusal" ? text_member(part, "refusal") : nullptr;
}

// The kind is not checked, so a part of any type that has a text `text` gives it. A refusal part
// without a usable `refusal` falls back to its `text` as well.
const std::string* part_words(const Json& part) {
  if (const std::string* refusal = part_refusal(part)) return refusal;
  return text_member(part, "text");
}

// Asks the same of the mark as part_members does, an object value, so this is non-null exactly
// when part_kind says file_uri. walk_parts relies on that when it looks at the marks alone.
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
  if (!part.is_object()) {
    read.fault = PartFault::not_object;
    return read;
  }
  // A part has few members: one walk that compares lengths first finds its type, text and mark.
  const Json* text = nullptr;
  for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, "type")) {
      if (!value.is_string()) {
        read.fault = PartFault::type;
        return read;
      }
      read.type = &value.get_ref<const std::string&>();
    }
    if (json::name_is(name, "text")) text = &value;
    // Any value counts here, not just an object, so a mark that gemini_file_of would ignore is
    // still reported and stripped.
    if (json::name_is(name, kFilePartMember)) read.marked = true;
  }
  // Only text types need a text `text`: {"type": "image"} and {"text": 5} pass, {"type": "text"}
  // does not.
  if (read.type == nullptr || (text != nullptr && text->is_string())) return read;
  const std::string& kind = *read.type;
  if (kind == "text" || kind == "input_text" || kind == "output_text") read.fault = PartFault::text;
  return read;
}

std::string part_fault_text(std::size_t index, PartFault fault) {
  std::string text = "[" + std::to_string(index) + "]";
  switch (fault) {
    case PartFault::not_object: return text + " must be an object";
    case PartFault::type: return text + ".type must be a string";
    case PartFault::text: return text + ".text must be a string";
    case PartFault::none: break;
  }
  return text;
}

ContentNeed content_need(std::string_view role, ContentNeed otherwise) {
  return role == "user" || role == "system" || role == "developer" ? ContentNeed::nonempty : otherwise;
}

namespace {

// The wording lists what `need` accepts, so it has to change together with the tests at the top of
// read_content.
std::string kind_fault(ContentNeed need) {
  switch (need) {
    case ContentNeed::any: return " must be a string, an array of content parts or null";
    case ContentNeed::present: return " must be a string or an array of content parts";
    case ContentNeed::nonempty: break;
  }
  return " must be a string or a non-empty array of content parts";
}

// Content is either Json or const Json, so one body serves the read-only checks and the one that
// strips. `any_marked` is only ever raised, never cleared, so the caller starts it at false; after
// a fault it covers just the parts before the faulty one.
template <class Content>
std::optional<std::string> read_content(Content& content, bool strip, bool& any_marked, ContentNeed need) {
  // Any string passes, an empty one included, even under nonempty: that need rules out null and
  // the empty list, not "".
  if (content.is_string()) return std::nullopt;
  if (content.is_null() && need == ContentNeed::any) return std::nullopt;
  // A null that was not accepted above fails here as no array. An empty list under any or present
  // passes and skips the loop.
  if (!content.is_array() || (content.empty() && need == ContentNeed::nonempty)) return kind_fault(need);
  for (std::size_t i = 0; i < content.size(); ++i) {
    const ClientPart read = read_client_part(content[i]);
    if (read.fault != PartFault::none) return part_fault_text(i, read.fault);
    any_marked = any_marked || read.marked;
    // strip_part_mark needs a mutable part, so this branch must be dropped at compile time for
    // const content; a plain `if` would not compile.
    if constexpr (!std::is_const_v<Content>) {
      if (strip && read.marked) strip_part_mark(content[i]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> content_fault(const Json& content, ContentNeed need) {
  bool marked = false;
  return read_content(content, false, marked, need);
}

std::optional<std::string> content_fault(const Json& content, bool& marked, ContentNeed need) {
  return read_content(content, false, marked, need);
}

std::optional<std::string> take_client_content(Json& content, ContentNeed need) {
  bool marked = false;
  return read_content(content, true, marked, need);
}

void strip_part_mark(Json& part) {
  if (!part.is_object()) return;
  auto& members = part.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (json::name_is(it->first, kFilePartMember)) {
      // Erasing invalidates the iterator, so the walk must end here. Names are unique in an
      // object, so there is no second mark to find.
      members.erase(it);
      return;
    }
  }
}

void strip_client_part_marks(Json& content) {
  if (!content.is_array()) return;
  for (Json& part : content) strip_part_mark(part);
}

// Content "Hi" with refusal "No" becomes [{"text": "Hi", "type": "text"}, {"refusal": "No",
// "type": "refusal"}].
void take_refusal_member(Json& message) {
  if (!message.is_object()) return;
  auto& members = message.get_ref<Json::object_t&>();
  // A message has few members: one walk finds the refusal and the content.
  auto refusal = members.end();
  Json* content = nullptr;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (json::name_is(it->first, "refusal")) refusal = it;
    if (json::name_is(it->first, "content")) content = &it->second;
  }
  if (refusal == members.end() || !refusal->second.is_string()) return;
  // The words are moved out first because the erase destroys the value that holds them. An empty
  // refusal is erased too, and the content is then left as it was. The `content` pointer survives,
  // since erasing from the object's map leaves its other nodes in place.
  std::string words = std::move(refusal->second.get_ref<std::string&>());
  members.erase(refusal);
  if (words.empty()) return;
  Json part = Json::object();
  part["refusal"] = std::move(words);
  part["type"] = "refusal";
  // Indexing adds a null `content`, which the last branch below turns into an empty list.
  if (content == nullptr) content = &message["content"];
  if (content->is_string()) {
    Json text = Json::object();
    // Must be read before the next line moves the string out of `content`.
    const bool said = !content->get_ref<const std::string&>().empty();
    text["text"] = std::move(*content);
    text["type"] = "text";
    *content = Json::array();
    if (said) content->push_back(std::move(text));
  } else if (!content->is_array()) {
    *content = Json::array();
  }
  content->push_back(std::move(part));
}

namespace {

// Whether a part says nothing where `table` decides it: the table leaves it out, or it is a text or a refusal without
// words. A part the table refuses says something.
bool part_says_nothing(const Json& part, const ContentTable& table) {
  switch (table.assistant.fate_of(part)) {
    case PartFate::left_out: return true;
    // Counting it as silent could let the turn be dropped before the conversion gets to refuse it.
    case PartFate::refused: return false;
    case PartFate::carried:
    case PartFate::text:
    case PartFate::reasoning_filter: break;
  }
  const PartMembers read = part_members(part);
  const PartKind kind = kind_of(read);
  const std::string* words = nullptr;
  if (kind == PartKind::refusal) {
    words = part_refusal(part);
  } else if (kind == PartKind::text || (kind == PartKind::other && read.type == nullptr)) {
    // An untyped part is judged by its `text` whatever the row's untyped_text says.
    words = read.text != nullptr && read.text->is_string() ? &read.text->get_ref<const std::string&>() : nullptr;
  }
  // Only words that are present and empty are silent. An image, or a text part whose `text` is no
  // string, leaves `words` null and so says something.
  return words != nullptr && words->empty();
}

// A number, a boolean or an object counts as saying something, even an empty object.
bool says_nothing(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  return value->is_array() && value->empty();
}

}  // namespace

bool assistant_says_nothing(const Json& message, const ContentTable& table) {
  if (!message.is_object()) return false;
  const Json* role = nullptr;
  const Json* content = nullptr;
  const Json* calls = nullptr;
  const Json* refusal = nullptr;
  // A message has few members: one walk finds the four.
  for (const auto& [name, value] : message.get_ref<const Json::object_t&>()) {
    if (json::name_is(name, "role")) role = &value;
    if (json::name_is(name, "content")) content = &value;
    if (json::name_is(name, "tool_calls")) calls = &value;
    if (json::name_is(name, "refusal")) refusal = &value;
  }
  if (role == nullptr || !role->is_string() || role->get_ref<const std::string&>() != "assistant") return false;
  if (!says_nothing(calls)) return false;
  if (refusal != nullptr && refusal->is_string() && !refusal->get_ref<const std::string&>().empty()) return false;
  // An empty list passes through the loop and counts as silent, just as a null does.
  if (content != nullptr && content->is_array()) {
    for (const Json& part : *content) {
      if (!part_says_nothing(part, table)) return false;
    }
  } else if (!says_nothing(content)) {
    return false;
  }
  // Asked last, since a turn with no content, calls or refusal still says something when it
  // carries reasoning.
  return !carries_reasoning_fields(message);
}

// With no kind left out, only parts with empty words are silent: [{"type": "text", "text": ""}]
// says nothing, [{"type": "image"}] says something.
bool assistant_says_nothing(const Json& message) {
  static constexpr FateRow kCarried{.text = PartFate::carried,
                                    .image = PartFate::carried,
                                    .file = PartFate::carried,
                                    .file_uri = PartFate::carried,
                                    .audio = PartFate::carried,
                                    .reasoning = PartFate::carried,
                                    .refusal = PartFate::carried,
                                    .hosted_tool = PartFate::carried,
                                    .tool_call = PartFate::carried,
                                    .tool_result = PartFate::carried,
                                    .other = PartFate::carried};
  static constexpr ContentTable kEveryPartCarried{
      .user = kCarried, .assistant = kCarried, .tool_result = kCarried, .hosted_item = kCarried};
  return assistant_says_nothing(message, kEveryPartCarried);
}

}  // namespace corvane::model
