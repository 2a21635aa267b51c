/*
 * Converts wire format names and tool id records to and from JSON. Records go through one member
 * table, which the free functions and the codec at the end share, and lists are handled element by
 * element through that codec.
 */
#include "model/wire_identity.hpp"

#include "json/record.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;
using json::WhenAbsent;

// The first four must be present. An absent `id` is written as null rather than dropped, which the
// last two entries do not ask for.
constexpr std::array kWireToolIdMembers = {
    member<&WireToolId::provider>("provider", Presence::required),
    member<&WireToolId::wire>("wire", Presence::required),
    member<&WireToolId::scope>("scope", Presence::required),
    member<&WireToolId::part_id>("part_id", Presence::required),
    member<&WireToolId::id>("id", Presence::optional, WhenAbsent::write_null),
    member<&WireToolId::item_id>("item_id", Presence::defaulted),
    member<&WireToolId::signature_field>("signature_field", Presence::defaulted),
};

constexpr json::RecordMapping<WireToolId> kWireToolIdMapping{.name = "WireToolId", .members = kWireToolIdMembers};
static_assert(json::record_mapping_is_valid(kWireToolIdMapping));

}  // namespace

std::string_view wire_format_name(WireFormat wire) { return json::Codec<WireFormat>::name(wire); }

std::expected<WireFormat, json::JsonError> wire_format_from_json(nlohmann::json value) {
  return json::read_value_as<WireFormat>(value);
}

// The name is copied into a std::string, so the JSON value owns its text.
nlohmann::json wire_format_to_json(WireFormat wire) { return std::string(wire_format_name(wire)); }

void write_wire_format(WireFormat wire, std::string& out) { json::append_json_string(out, wire_format_name(wire)); }

std::expected<WireToolId, json::JsonError> wire_tool_id_from_json(nlohmann::json value) {
  return json::read_value_as<WireToolId>(value);
}

nlohmann::json write_wire_tool_id(const WireToolId& id) { return json::write_record(kWireToolIdMapping, id); }

// The elements are wrapped in an array value again because the list reader works on a JSON value.
// The parentheses matter: with braces, nlohmann::json would take the argument as an initializer
// list and nest the array inside another.
std::expected<std::vector<WireToolId>, json::JsonError> wire_tool_ids_from_json(nlohmann::json::array_t elements) {
  nlohmann::json list(std::move(elements));
  return json::read_value_as<std::vector<WireToolId>>(list);
}

nlohmann::json wire_tool_ids_to_json(const std::vector<WireToolId>& ids) {
  return json::Codec<std::vector<WireToolId>>::to_json(ids);
}

}  // namespace corvane::model

namespace corvane::json {

// Reading a list of ids depends on this overload for each element, so a change to the table also
// changes what wire_tool_ids_from_json accepts.
bool Codec<model::WireToolId>::read(nlohmann::json& value, model::WireToolId& out, std::string& error) {
  return read_record(model::kWireToolIdMapping, value, out, error);
}
bool Codec<model::WireToolId>::read(Tokenizer& tok, model::WireToolId& out) {
  return read_record(model::kWireToolIdMapping, tok, out);
}
nlohmann::json Codec<model::WireToolId>::to_json(const model::WireToolId& id) {
  return write_record(model::kWireToolIdMapping, id);
}

}  // namespace corvane::json
