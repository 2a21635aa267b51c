#pragma once
// A message's content, read once for every intake and every upstream conversion: absent, a text, or a list of parts,
// each part of one kind. What a wire does with each kind, in user and assistant turns, in tool results and as a
// hosted tool's whole item, is that wire's ContentTable, kept beside its conversion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/lookup.hpp"

namespace corvane::model {

enum class PartKind : std::uint8_t {
  text,         // "text" or "input_text"
  image,        // an image in any client's shape: "image", "image_url", "input_image"
  file,         // a file or document: "file", "input_file", "document"
  file_uri,     // a Gemini client's file, named by its URI: a part that carries kFilePartMember
  audio,        // "input_audio", "audio"
  reasoning,    // "thinking", "redacted_thinking", "reasoning"
  refusal,      // "refusal" with its text
  hosted_tool,  // a record of a service's own tool: "server_tool_use", "web_search_tool_result" and the like
  tool_call,    // "tool_use", "function_call"
  tool_result,  // "tool_result", "function_call_output"
  other,        // no type, or one of none of the above
};
inline constexpr std::size_t kPartKindCount = static_cast<std::size_t>(PartKind::other) + 1;

// The member that marks a Gemini client's file part, on a text part that holds its "[Image: URI]" text for the
// other wires. Only the Gemini intake writes it; every other intake strips it from the parts a client wrote.
inline constexpr std::string_view kFilePartMember = "_corvane_file";

// The one rule that gives a part its kind: a part that carries the file mark is a file_uri, any other by its type.
PartKind part_kind(const nlohmann::json& part);
// The kind a part's type names, whatever else the part holds.
PartKind type_kind(std::string_view type);
std::string_view part_kind_name(PartKind kind);

// Whether the outbound reasoning filter takes the part out: its type names reasoning, or it says it is a thought
// (`thought` true, as a Gemini part does).
bool is_reasoning_part(const nlohmann::json& part);

// The text of a part of kind text, when it is a text: every reader of a part's text goes by this.
const std::string* part_text(const nlohmann::json& part);
// The text of a refusal part (its `refusal`), when it is a text.
const std::string* part_refusal(const nlohmann::json& part);
// The words a part is written as where a wire takes it as text: a refusal's text, else its `text`.
const std::string* part_words(const nlohmann::json& part);
// The file of a Gemini client's file part ({fileUri, mimeType}), when the part is one.
const nlohmann::json* gemini_file_of(const nlohmann::json& part);

// What a wire does with a part of one kind.
enum class PartFate : std::uint8_t {
  carried,           // as the wire writes that kind
  text,              // written as the turn's text
  left_out,          // not sent; the rest of the turn goes
  refused,           // 400 naming the part's type
  reasoning_filter,  // decided by the outbound reasoning filter, which takes every such part out of every turn
                     // before a table is applied: the table code leaves one it meets as it is
};

// One kind's entry in a row. It has no default, so a row that leaves a kind out does not compile (nor does one
// that names a kind twice or one that is not there).
struct KindFate {
  PartFate fate;
  constexpr KindFate(PartFate given) : fate(given) {}  // implicit: a row names its fates bare
};

// The fate of each kind of part in one place, written with a named entry per kind.
struct FateRow {
  KindFate text, image, file, file_uri, audio, reasoning, refusal, hosted_tool, tool_call, tool_result, other;
  // Whether a part with no `type` but a text `text` is of kind text here, not other: instructions have long been
  // taken in that shape on the wires whose instructions are text alone.
  bool untyped_text = false;

  constexpr PartFate fate(PartKind kind) const {
    switch (kind) {
      case PartKind::text: return text.fate;
      case PartKind::image: return image.fate;
      case PartKind::file: return file.fate;
      case PartKind::file_uri: return file_uri.fate;
      case PartKind::audio: return audio.fate;
      case PartKind::reasoning: return reasoning.fate;
      case PartKind::refusal: return refusal.fate;
      case PartKind::hosted_tool: return hosted_tool.fate;
      case PartKind::tool_call: return tool_call.fate;
      case PartKind::tool_result: return tool_result.fate;
      case PartKind::other: break;
    }
    return other.fate;
  }
  // The fate of one part: by its kind, a part with no type by untyped_text.
  PartFate fate_of(const nlohmann::json& part) const;

  // Whether every kind but file_uri is carried (reasoning left to its filter): then only a part's file mark can
  // ask for anything.
  constexpr bool only_marks_matter() const {
    for (std::size_t i = 0; i < kPartKindCount; ++i) {
      const auto kind = static_cast<PartKind>(i);
      const PartFate given = fate(kind);
      if (kind != PartKind::file_uri && given != PartFate::carried && given != PartFate::reasoning_filter) {
        return false;
      }
    }
    return true;
  }
  constexpr bool refuses_any() const {
    for (std::size_t i = 0; i < kPartKindCount; ++i) {
      if (fate(static_cast<PartKind>(i)) == PartFate::refused) return true;
    }
    return false;
  }
};

// What a wire does with each kind of part, in each place a part can be: each wire keeps its table beside its
// conversion.
struct ContentTable {
  FateRow user;         // the parts of a user, system or developer turn
  FateRow assistant;    // the parts of an assistant turn
  FateRow tool_result;  // the parts of a tool result
  // A hosted tool's call or output that a Responses client's history holds as a whole item (hosted_item_of), by the
  // item's kind: carried is the item itself, text the turn that stands for it.
  FateRow hosted_item;

  constexpr const FateRow& turn(bool assistant_turn) const { return assistant_turn ? assistant : user; }
};

// The item a message holds whole when it stands for a hosted tool's call or output (a Responses client's
// "web_search_call" and the like, kept in `x-responses-item` as the client wrote it), else null.
inline const nlohmann::json* hosted_item_of(const nlohmann::json& message) {
  return json::object_member(message, "x-responses-item");
}

// The table code every conversion goes through: the parts of `parts` by `row`, in order. `take(part, fate)` gets
// each part that goes, its fate carried or text (the wire writes it as the turn's text), and answers whether the
// wire could write it; a part left out is passed over. The walk stops at the first part refused, or that `take`
// could not write, and gives it; else null. A row that carries every kind but file_uri looks at the file marks alone.
template <class Part, class Take>
Part* walk_parts(std::span<Part> parts, const FateRow& row, Take&& take) {
  const bool marks_only = row.only_marks_matter();
  for (Part& part : parts) {
    PartFate fate = PartFate::carried;
    if (!marks_only) {
      fate = row.fate_of(part);
    } else if (gemini_file_of(part) != nullptr) {
      fate = row.file_uri.fate;
    }
    switch (fate) {
      case PartFate::left_out: continue;
      case PartFate::refused: return &part;
      case PartFate::reasoning_filter: fate = PartFate::carried; break;
      case PartFate::carried:
      case PartFate::text: break;
    }
    if (!take(part, fate)) return &part;
  }
  return nullptr;
}

// What a turn's content may be besides a text and a list of parts.
enum class ContentNeed : std::uint8_t {
  any,       // null too: a Chat Completions assistant or tool turn
  present,   // anything but null
  nonempty,  // neither null nor an empty list: a user, system or developer turn, from every client
};
// nonempty for the roles "user", "system" and "developer", else `otherwise`.
ContentNeed content_need(std::string_view role, ContentNeed otherwise);

// The fault of a message content a client wrote, else nothing: content is a text, a list of parts as
// read_client_part reads them, or what `need` takes besides. The fault follows the name of the member that holds the
// content (" must be ...", or "[1].text must be a string"), which the caller writes only when there is one.
std::optional<std::string> content_fault(const nlohmann::json& content, ContentNeed need = ContentNeed::any);
// The same, telling besides whether any part carries the gateway's own mark (a sound content's marks are then
// stripped only where there are some).
std::optional<std::string> content_fault(const nlohmann::json& content, bool& marked,
                                         ContentNeed need = ContentNeed::any);

// What is wrong with one part of a client's content list: it is no object, its `type` is present and no text, or it
// is a text part ("text", "input_text" or "output_text") whose `text` is absent or no text. A part without `type` has
// no fault here: it fares as the wire's table says.
enum class PartFault : std::uint8_t { none, not_object, type, text };

// One part of a client's content list, read in one walk of its few members: its type when that is a text, its fault,
// and whether it carries the gateway's own mark.
struct ClientPart {
  const std::string* type = nullptr;
  PartFault fault = PartFault::none;
  bool marked = false;
};
ClientPart read_client_part(const nlohmann::json& part);
// The fault of the list's part `index`, as content_fault words it ("[1] must be an object", "[1].type must be a
// string", "[1].text must be a string").
std::string part_fault_text(std::size_t index, PartFault fault);

// Removes the gateway's own marks from the parts of a client's content list, or from one part.
void strip_client_part_marks(nlohmann::json& content);
void strip_part_mark(nlohmann::json& part);

// content_fault, and when there is none the marks stripped, in one walk over the parts.
std::optional<std::string> take_client_content(nlohmann::json& content, ContentNeed need = ContentNeed::any);

// An assistant turn's `refusal` member, the service's own words handed back where the service wrote them, when it is
// a text: taken out of the turn and, unless empty, made the turn's refusal part after its other content (a text
// content becomes its text part first, an empty one none; a null content none). A refusal of any other kind stays.
void take_refusal_member(nlohmann::json& message);

// Whether an assistant turn says nothing once `table` decides its parts: no content (absent, null, "", [], or only
// parts the table leaves out and text or refusal parts without words), no calls (`tool_calls` absent, null or empty),
// no refusal text (`refusal` no text, or "") and no reasoning (carries_reasoning_fields). A part the table refuses
// says something: the conversion refuses it. A turn of any other role says something.
bool assistant_says_nothing(const nlohmann::json& message, const ContentTable& table);
// The same with every part carried.
bool assistant_says_nothing(const nlohmann::json& message);

}  // namespace corvane::model
