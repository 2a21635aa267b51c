/*
 * Carries the request's JSON-schema response format into the upstream body in the shape its wire
 * reads. The format is looked up in the request while all edits go to the body, so the two may
 * already differ in dialect. The schema is normalised first, then placed by a switch on the wire,
 * and the finished body is charged last. One budget is shared by normalising and charging, and an
 * error from either goes straight back to the caller.
 */
#include "reasoning/structured_output.hpp"

#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "json/pointer.hpp"
#include "schema/normalize.hpp"

namespace corvane::reasoning {
namespace {

using Json = nlohmann::json;
using corvane::json::object_member;
using corvane::json::text_member;

// The member `name` of the body, made an empty object first when it is missing or no object.
Json& object_slot(Json& body, const char* name) {
  // Indexing inserts a null when the member is missing, which the next line turns into an object.
  // An existing object keeps its other members: a `text` of {"verbosity":"low"} still has its
  // verbosity once `format` is added. The body must itself be an object, since indexing an array
  // or a string by name throws.
  Json& slot = body[name];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

}  // namespace

bool response_schema_strict(model::WireFormat wire, const Json& json_schema) {
  if (wire == model::WireFormat::google_generate_content) return false;
  const Json* strict = object_member(json_schema, "strict");
  return strict != nullptr && strict->is_boolean() ? strict->get<bool>() : true;
}

std::expected<void, gateway::GatewayError> apply_native_structured_output(const Json& request, model::WireFormat wire,
                                                                          Json& body,
                                                                          schema::RequestSchemaBudget& budget) {
  // Looked for before the erase, which searches the map with a key built for it; most bodies have none.
  if (object_member(body, "x-shim") != nullptr) body.erase("x-shim");
  const Json* format = object_member(request, "response_format");
  const std::string* type = format != nullptr ? text_member(*format, "type") : nullptr;
  // Stays null when any lookup before it failed, so a request without a usable schema skips
  // straight to the charge.
  const Json* schema = type != nullptr && *type == "json_schema"
                           ? corvane::json::evaluate_json_pointer(*format, "/json_schema/schema")
                           : nullptr;
  if (schema != nullptr && body.is_object()) {
    // The dereference holds because the pointer above could only reach `schema` through an object
    // named `json_schema`.
    const Json& spec = *object_member(*format, "json_schema");
    auto normalized = schema::normalize_response_schema(schema::schema_target_for_wire(wire), *schema,
                                                        response_schema_strict(wire, spec), &budget);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    const std::string* name_member = text_member(spec, "name");
    const std::string name = name_member != nullptr ? *name_member : "response";
    Json& normal = normalized->schema;
    // The flag written upstream is the one the normaliser gives back, not the one asked of it.
    const bool strict = normalized->strict;
    switch (wire) {
      case model::WireFormat::openai_responses:
        object_slot(body, "text")["format"] =
            Json{{"type", "json_schema"}, {"name", name}, {"schema", std::move(normal)}, {"strict", strict}};
        // The format now lives under `text`, so the chat-style member must not go out beside it.
        body.erase("response_format");
        break;
      case model::WireFormat::openai_chat:
        body["response_format"] =
            Json{{"type", "json_schema"},
                 {"json_schema", {{"name", name}, {"schema", std::move(normal)}, {"strict", strict}}}};
        break;
      case model::WireFormat::google_generate_content: {
        Json& config = object_slot(body, "generationConfig");
        config["responseMimeType"] = "application/json";
        config["responseSchema"] = std::move(normal);
        break;
      }
      // This shape carries neither the name nor the strict flag.
      case model::WireFormat::anthropic_messages:
        object_slot(body, "output_config")["format"] = Json{{"type", "json_schema"}, {"schema", std::move(normal)}};
        break;
    }
  }
  return schema::charge_request_schemas(budget, body);
}

}  // namespace corvane::reasoning
