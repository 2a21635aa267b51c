#include "model/responses_items.hpp"

#include <iterator>
#include <utility>

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

constexpr std::array kOutputItemMembers = {
    member<&OutputItem::id>("id", Presence::required),
    member<&OutputItem::type>("type", Presence::required),
    member<&OutputItem::content>("content", Presence::optional),
};

constexpr json::RecordMapping<OutputItem> kOutputItemMapping{
    .name = "OutputItem",
    .members = kOutputItemMembers,
    .array_form = false,
    .unknown = json::UnknownMembers::keep,
    .extra = &OutputItem::extra,
};
static_assert(json::record_mapping_is_valid(kOutputItemMapping));

constexpr std::array kResponseMembers = {
    member<&Response::id>("id", Presence::required),
    member<&Response::output>("output", Presence::required),
};

constexpr json::RecordMapping<Response> kResponseMapping{
    .name = "Response",
    .members = kResponseMembers,
    .array_form = false,
    .unknown = json::UnknownMembers::keep,
    .extra = &Response::extra,
};
static_assert(json::record_mapping_is_valid(kResponseMapping));

using ResponseCodec = json::RecordCodec<Response, kResponseMapping>;

}  // namespace

std::expected<Response, json::JsonError> response_from_json(nlohmann::json value) {
  return json::read_value_as<Response, ResponseCodec>(value);
}

std::expected<OutputItem, json::JsonError> output_item_from_json(nlohmann::json value) {
  return json::read_value_as<OutputItem>(value);
}

std::expected<std::vector<OutputItem>, json::JsonError> output_items_from_json(nlohmann::json array) {
  return json::read_value_as<std::vector<OutputItem>>(array);
}

nlohmann::json response_to_json(const Response& response) { return json::write_record(kResponseMapping, response); }

// As write_record writes them, but the parts and kept members are moved in (map nodes spliced, so no key is
// copied); a kept member named like a written one stays out, as there.
nlohmann::json output_item_to_json(OutputItem&& item) {
  std::optional<std::vector<nlohmann::json>> content = std::move(item.content);
  json::ExtraMembers extra = std::move(item.extra);
  item.content.reset();
  item.extra.clear();
  nlohmann::json out = json::write_record(kOutputItemMapping, item);
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  if (content) {
    members.insert_or_assign("content", nlohmann::json::array_t(std::make_move_iterator(content->begin()),
                                                                std::make_move_iterator(content->end())));
  }
  members.merge(extra);
  return out;
}

nlohmann::json response_to_json(Response&& response) {
  std::vector<OutputItem> output = std::move(response.output);
  json::ExtraMembers extra = std::move(response.extra);
  response.output.clear();
  response.extra.clear();
  nlohmann::json out = json::write_record(kResponseMapping, response);
  nlohmann::json::array_t items;
  items.reserve(output.size());
  for (OutputItem& item : output) items.push_back(output_item_to_json(std::move(item)));
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  members.insert_or_assign("output", std::move(items));
  members.merge(extra);
  return out;
}

nlohmann::json output_item_to_json(const OutputItem& item) { return json::write_record(kOutputItemMapping, item); }

}  // namespace corvane::model

namespace corvane::json {

bool Codec<model::OutputItem>::read(nlohmann::json& value, model::OutputItem& out, std::string& error) {
  return read_record(model::kOutputItemMapping, value, out, error);
}

nlohmann::json Codec<model::OutputItem>::to_json(const model::OutputItem& item) {
  return write_record(model::kOutputItemMapping, item);
}

}  // namespace corvane::json
