/*
 * Reads a response and its output items from JSON and writes them back, with unknown members kept
 * in extra. There are two ways out: one builds a JSON value, by copying or by moving from an
 * object the caller gives up, and the other appends the text directly without building that value.
 * Either way a declared member wins over a kept one of the same name. The size functions estimate
 * the text length so that a caller can reserve room before appending.
 */
#include "model/responses_items.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "json/write.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

constexpr std::array kOutputItemMembers = {
    member<&OutputItem::id>("id", Presence::required),
    member<&OutputItem::type>("type", Presence::required),
    member<&OutputItem::content>("content", Presence::optional),
};

// Without keep and the extra pointer, members outside the table would be lost between reading and
// writing.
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
  // The codec is named here because it is a local alias, while OutputItem is read through the
  // Codec specialization at the end.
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
  // A moved-from optional stays engaged, so it is reset; write_record then has only id and type to
  // handle and copies no large values.
  item.content.reset();
  item.extra.clear();
  nlohmann::json out = json::write_record(kOutputItemMapping, item);
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  if (content) {
    // This goes in before the merge, which skips names already present, so a kept "content" loses
    // to this one. A present but empty list still gives [].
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
  // Each item gives up its own content and extra in turn, so no part of the output list is
  // deep-copied.
  for (OutputItem& item : output) items.push_back(output_item_to_json(std::move(item)));
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  // Replaces any list written from the emptied output, where merge would have left that one
  // standing. It therefore has to be insert_or_assign, and has to come before the merge.
  members.insert_or_assign("output", std::move(items));
  members.merge(extra);
  return out;
}

nlohmann::json output_item_to_json(const OutputItem& item) { return json::write_record(kOutputItemMapping, item); }

namespace {

// Writes a record's members in name order: its declared names (`declared`, sorted; `write_declared` writes each)
// merged with the kept ones, which are in name order already; a kept member named like a declared one stays out.
template <std::size_t N, class WriteDeclared>
void write_members_in_order(json::JsonObjectWriter& w, const std::array<std::string_view, N>& declared,
                            std::size_t declared_count, const json::ExtraMembers& extra,
                            WriteDeclared&& write_declared) {
  auto kept = extra.begin();
  // Starting at N - declared_count drops names from the front, so a member that may be absent has
  // to sort first. With content absent, N is 3 and the count 2, so the loop starts at "id"; kept
  // call_id and status then give call_id, id, status, type.
  for (std::size_t i = N - declared_count; i < N; ++i) {
    const std::string_view name = declared[i];
    for (; kept != extra.end() && std::string_view(kept->first) < name; ++kept) w.value(kept->first, kept->second);
    // Stepping over the kept twin keeps the name from appearing twice in the object.
    if (kept != extra.end() && std::string_view(kept->first) == name) ++kept;
    write_declared(name);
  }
  for (; kept != extra.end(); ++kept) w.value(kept->first, kept->second);
}

}  // namespace

// The members output_item_to_json gives the item, in name order.
void append_output_item_json(std::string& out, const OutputItem& item) {
  static constexpr std::array<std::string_view, 3> kDeclared = {"content", "id", "type"};
  json::JsonObjectWriter w(out);
  // Passing 2 when content is absent also protects the last branch below, which dereferences
  // item.content without testing it.
  write_members_in_order(w, kDeclared, item.content ? 3 : 2, item.extra, [&](std::string_view name) {
    if (name == "id") {
      w.string(name, item.id);
    } else if (name == "type") {
      w.string(name, item.type);
    } else {
      std::string& list = w.key(name);
      list += '[';
      for (std::size_t i = 0; i < item.content->size(); ++i) {
        if (i != 0) list += ',';
        json::append_json(list, (*item.content)[i]);
      }
      list += ']';
    }
  });
  w.finish();
}

// What append_output_item_json writes, give or take a few bytes: enough to size the text beforehand.
std::size_t output_item_json_size(const OutputItem& item) {
  // The fixed text {"content":[],"id":"","type":""} takes 32 bytes, which 48 covers. Escapes in id
  // or type are not counted, so the result is no upper bound.
  std::size_t size = item.id.size() + item.type.size() + 48;
  if (item.content) {
    for (const nlohmann::json& element : *item.content) size += json::json_text_length(element) + 1;
  }
  // The 4 is two quotes, a colon and a comma around each kept member: "status" with the value
  // "done" adds 6 + 4 + 6 = 16.
  for (const auto& [name, value] : item.extra) size += name.size() + 4 + json::json_text_length(value);
  return size;
}

void append_response_json(std::string& out, const Response& response) {
  static constexpr std::array<std::string_view, 2> kDeclared = {"id", "output"};
  json::JsonObjectWriter w(out);
  // Both names are always written, so the count equals the array size and nothing is dropped from
  // the front.
  write_members_in_order(w, kDeclared, 2, response.extra, [&](std::string_view name) {
    if (name == "id") {
      w.string(name, response.id);
    } else {
      std::string& list = w.key(name);
      list += '[';
      for (std::size_t i = 0; i < response.output.size(); ++i) {
        if (i != 0) list += ',';
        // Items append to the same growing text, so no string is built per item.
        append_output_item_json(list, response.output[i]);
      }
      list += ']';
    }
  });
  w.finish();
}

std::size_t response_json_size(const Response& response) {
  std::size_t size = response.id.size() + 16;
  // The extra byte is the comma between items.
  for (const OutputItem& item : response.output) size += output_item_json_size(item) + 1;
  for (const auto& [name, value] : response.extra) size += name.size() + 4 + json::json_text_length(value);
  return size;
}

}  // namespace corvane::model

namespace corvane::json {

// This specialization is also what lets a vector of items be read element by element in
// output_items_from_json.
bool Codec<model::OutputItem>::read(nlohmann::json& value, model::OutputItem& out, std::string& error) {
  return read_record(model::kOutputItemMapping, value, out, error);
}

nlohmann::json Codec<model::OutputItem>::to_json(const model::OutputItem& item) {
  return write_record(model::kOutputItemMapping, item);
}

}  // namespace corvane::json
