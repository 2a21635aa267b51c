#pragma once
// Which model really served an answer. An upstream may answer with another model than the one asked for (a silent
// fallback, a routed alias); Claude's signed thinking blocks tell, since a signature, decoded, names the model
// that produced the reasoning. Answers without such signatures are "unknown", never a mismatch.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/native_answer.hpp"

namespace corvane::reasoning {

// The content of the only occurrence of `field` (which must be length-delimited) in a well-formed protocol-buffers
// message, as a slice of `message`; nothing when the message is malformed anywhere, lacks the field, holds it
// twice or with another wire type.
std::optional<std::span<const std::uint8_t>> find_protobuf_field(std::span<const std::uint8_t> message,
                                                                  std::uint64_t field);

// The model name a Claude reasoning signature carries (standard Base64, padded or not, of a message whose fields
// 2, 1 and 6 nest to the name), or nothing. Signatures over 1 MiB are not decoded at all.
std::optional<std::string> signature_model_id(std::string_view signature);

// What two Claude model names are compared by: without an "anthropic/" prefix, the catalogue entry's name when the
// catalogue knows it, in lower case, "." and "_" as "-", without a trailing "-" and eight-digit date stamp.
std::string normalize_claude_model_id(std::string_view model);

// The distinct models named by the signatures of an answer's Claude reasoning blocks (Anthropic wire), compared
// with the requested model.
model::ServedModelStatus infer_served_models(const nlohmann::json& answer, std::string_view requested);

// On a mismatch, sets the answer's "x-corvane-served-model" to the served names joined with ","; otherwise leaves
// the answer as it is.
void set_served_model(nlohmann::json& answer, std::string_view requested);

}  // namespace corvane::reasoning
