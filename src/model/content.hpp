#pragma once
// A message's content, read once for every intake and every upstream conversion: absent, a text, or a list of parts,
// each part of one kind. What a wire does with each kind, in user and in assistant turns, is that wire's
// ContentTable, kept beside its conversion.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::model {

enum class PartKind : std::uint8_t {
  text,         // "text" or "input_text"
  image,        // an image in any client's shape: "image", "image_url", "input_image"
  file,         // a file or document: "file", "input_file", "document", or a Gemini client's file part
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

// The one rule that gives a part its kind.
PartKind part_kind(const nlohmann::json& part);
std::string_view part_kind_name(PartKind kind);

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
  carried,   // as the wire writes that kind
  text,      // written as the turn's text
  left_out,  // not sent; the rest of the turn goes
  refused,   // 400 naming the part's type
};

// A row of a table from one letter per kind, in PartKind order (text image file audio reasoning refusal
// hosted_tool tool_call tool_result other): 'c' carried, 't' text, 'l' left out, 'r' refused.
constexpr std::array<PartFate, kPartKindCount> fate_row(std::string_view letters) {
  std::array<PartFate, kPartKindCount> row{};
  if (letters.size() != kPartKindCount) throw "one letter per kind";
  for (std::size_t i = 0; i < kPartKindCount; ++i) {
    switch (letters[i]) {
      case 'c': row[i] = PartFate::carried; break;
      case 't': row[i] = PartFate::text; break;
      case 'l': row[i] = PartFate::left_out; break;
      case 'r': row[i] = PartFate::refused; break;
      default: throw "unknown fate letter";
    }
  }
  return row;
}

struct ContentTable {
  std::array<PartFate, kPartKindCount> user;
  std::array<PartFate, kPartKindCount> assistant;
  // Whether the wire names a file by its URI: there a Gemini client's file part is carried whatever the file row
  // says (the row is for the files other clients write); elsewhere it goes as its text.
  bool file_uris = false;
  // Whether a part with no `type` but a text `text` is of kind text here, not other: instructions have long been
  // taken in that shape on the wires whose instructions are text alone.
  bool untyped_text = false;

  PartFate fate(PartKind kind, bool assistant_turn) const {
    return (assistant_turn ? assistant : user)[static_cast<std::size_t>(kind)];
  }
  // The fate of one part: by its kind, a Gemini client's file by file_uris, a part with no type by untyped_text.
  PartFate fate_of(const nlohmann::json& part, bool assistant_turn) const;
};

// The fault of a message content a client wrote, else nothing: content is absent (null), a text, or a list whose
// text parts hold a text. The fault follows the name of the member that holds the content (" must be ...", or
// "[1].text must be a string"), which the caller writes only when there is one.
std::optional<std::string> content_fault(const nlohmann::json& content);
// The same, telling besides whether any part carries the gateway's own mark (a sound content's marks are then
// stripped only where there are some).
std::optional<std::string> content_fault(const nlohmann::json& content, bool& marked);

// One part of a client's content list, read in one walk of its few members: its type when that is a text, whether
// it is a text part whose text is no text, and whether it carries the gateway's own mark.
struct ClientPart {
  const std::string* type = nullptr;
  bool text_fault = false;
  bool marked = false;
};
ClientPart read_client_part(const nlohmann::json& part);
// The fault of the list's part `index` that read_client_part found, as content_fault words it.
std::string part_text_fault(std::size_t index);

// Removes the gateway's own marks from the parts of a client's content list, or from one part.
void strip_client_part_marks(nlohmann::json& content);
void strip_part_mark(nlohmann::json& part);

// content_fault, and when there is none the marks stripped, in one walk over the parts.
std::optional<std::string> take_client_content(nlohmann::json& content);

}  // namespace corvane::model
