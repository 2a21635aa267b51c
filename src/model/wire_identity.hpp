#pragma once
// Where something came from, in upstream terms: the dialect spoken to an upstream (WireFormat) and the upstream
// identity of a tool call the gateway issued to a client (WireToolId), so that the client's tool result can be
// mapped back to the upstream call. Identities travel as JSON in hidden members of tool calls and in receipts.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record_codec.hpp"

namespace corvane::model {

enum class WireFormat : std::uint8_t { anthropic_messages, openai_responses, openai_chat, google_generate_content };

inline constexpr std::array<std::string_view, 4> kWireFormatNames = {
    "anthropic-messages", "openai-responses", "openai-chat", "google-generate-content"};

std::string_view wire_format_name(WireFormat wire);
std::expected<WireFormat, json::JsonError> wire_format_from_json(nlohmann::json value);
nlohmann::json wire_format_to_json(WireFormat wire);
// Appends the name as a JSON string, quotes included, to JSON text being written.
void write_wire_format(WireFormat wire, std::string& out);

struct WireToolId {
  std::string provider;
  WireFormat wire = WireFormat::openai_chat;
  std::string scope;    // chosen by the tool-call code
  std::string part_id;  // decimal number of the call's part within the scope
  std::optional<std::string> id;       // the upstream call id, where there is one
  std::optional<std::string> item_id;  // the upstream output item id, where there is one
  std::optional<std::string> signature_field;

  bool operator==(const WireToolId&) const = default;
};

// Object or array ("struct WireToolId", "struct WireToolId with 7 elements"): the first five elements must be
// there (`id` as null when absent), the last two may be left off; unknown members are skipped.
std::expected<WireToolId, json::JsonError> wire_tool_id_from_json(nlohmann::json value);
// `id` always (null when absent), `item_id` and `signature_field` when present; members in name order.
nlohmann::json write_wire_tool_id(const WireToolId& id);
// Each element in order; the first that fails fails the list with its own error.
std::expected<std::vector<WireToolId>, json::JsonError> wire_tool_ids_from_json(nlohmann::json::array_t elements);
nlohmann::json wire_tool_ids_to_json(const std::vector<WireToolId>& ids);

}  // namespace corvane::model

namespace corvane::json {

template <>
struct Codec<model::WireFormat> : EnumCodec<model::WireFormat, model::kWireFormatNames> {};

template <>
struct Codec<model::WireToolId> {
  static bool read(nlohmann::json& value, model::WireToolId& out, std::string& error);
  static bool read(Tokenizer& tok, model::WireToolId& out);
  static nlohmann::json to_json(const model::WireToolId& id);
};

}  // namespace corvane::json
