/*
 * Turns a chat-shaped answer into a Responses response along two paths. One builds a
 * model::Response: message, reasoning and call items are made first, then put into the upstream's
 * output order. The other writes a plain answer, one of text and refusal without calls or
 * reasoning, straight to JSON text through append_plain. Both paths have to agree on names, order,
 * ids and null members, so a change to one needs its match in the other. The ids come from one
 * digest of the answer's id, which is why an opening response and the finished one carry the same
 * id.
 */
#include "proxy/wire/responses/response_body.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "platform/sha256.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using nlohmann::json;
using corvane::json::member_or_null;
using corvane::json::object_member;
using corvane::json::text_member;
using model::OutputItem;

// Compared with a reasoning block's `origin` and with a call's `wire_ids` to tell what came from a
// Responses upstream.
constexpr std::string_view kResponsesWire = "openai-responses";

// The unsigned test comes first because is_number_integer also holds for unsigned values:
// 18446744073709551615 read as a signed 64-bit number would come out as -1 and be refused.
// Negative numbers, floats such as 3.0 and other types give nothing.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Members go in by name order, each at the end of the map: no search, no key built twice.
void append_member(json::object_t& members, std::string_view name, json value) {
  // The end position is just a hint: a name out of order still lands in its sorted place, at the
  // cost of a search. A name already present keeps its first value, since emplacing does not
  // overwrite.
  members.emplace_hint(members.end(), name, std::move(value));
}

json one_member(std::string_view name, json value) {
  json::object_t members;
  append_member(members, name, std::move(value));
  return json(std::move(members));
}

// The client's input count is the sum of three separate counters: 100 uncached, 20 read from cache
// and 5 written to cache give 125. A missing or unusable counter adds 0, and a sum too large for
// 64 bits stays at the maximum instead of wrapping.
std::uint64_t input_tokens(const json& usage) {
  std::uint64_t input = 0;
  for (const char* name : {"uncached_input_tokens", "cache_read_tokens", "cache_write_tokens"}) {
    input = model::add_saturating(input, non_negative_integer(member_or_null(usage, name)).value_or(0));
  }
  return input;
}

// Mixes two treatments: `input_tokens` and `reasoning_tokens` are always numbers, while the
// cached, output and total counts pass through as given and are null when missing. `total_tokens`
// is not recomputed from the parts.
json responses_usage(const json& usage) {
  const std::uint64_t input = input_tokens(usage);
  json::object_t out;
  append_member(out, "cost_source", member_or_null(usage, "cost_source"));
  append_member(out, "cost_usd", member_or_null(usage, "cost_usd"));
  append_member(out, "input_tokens", input);
  append_member(out, "input_tokens_details", one_member("cached_tokens", member_or_null(usage, "cache_read_tokens")));
  append_member(out, "output_tokens", member_or_null(usage, "output_tokens"));
  const std::uint64_t reasoning = non_negative_integer(member_or_null(usage, "reasoning_tokens")).value_or(0);
  append_member(out, "output_tokens_details", one_member("reasoning_tokens", reasoning));
  append_member(out, "total_tokens", member_or_null(usage, "total_tokens"));
  return json(std::move(out));
}

std::uint64_t counter(const json& usage, const char* name) {
  return non_negative_integer(member_or_null(usage, name)).value_or(0);
}

// responses_usage of the normalised usage (every counter that is no non-negative integer read as 0) with the
// counters a client is shown as `x-corvane-usage`, read from `usage` as given: no normalised copy is made.
json shown_responses_usage(const json& usage) {
  const std::uint64_t uncached = counter(usage, "uncached_input_tokens");
  const std::uint64_t cache_read = counter(usage, "cache_read_tokens");
  const std::uint64_t cache_write = counter(usage, "cache_write_tokens");
  const std::uint64_t output = counter(usage, "output_tokens");
  const std::uint64_t reasoning = counter(usage, "reasoning_tokens");
  json::object_t out;
  append_member(out, "cost_source", member_or_null(usage, "cost_source"));
  append_member(out, "cost_usd", member_or_null(usage, "cost_usd"));
  // The parts are added as in input_tokens, but from the counters already read, so `cached_tokens`
  // and the shown counters below agree with this sum.
  append_member(out, "input_tokens", model::add_saturating(model::add_saturating(uncached, cache_read), cache_write));
  append_member(out, "input_tokens_details", one_member("cached_tokens", cache_read));
  append_member(out, "output_tokens", output);
  append_member(out, "output_tokens_details", one_member("reasoning_tokens", reasoning));
  append_member(out, "total_tokens", counter(usage, "total_tokens"));
  json::object_t shown;
  append_member(shown, "cache_read_tokens", cache_read);
  append_member(shown, "cache_write_tokens", cache_write);
  append_member(shown, "output_tokens", output);
  append_member(shown, "reasoning_tokens", reasoning);
  append_member(shown, "uncached_input_tokens", uncached);
  append_member(out, "x-corvane-usage", json(std::move(shown)));
  return json(std::move(out));
}

json output_text_part(const std::string& text) {
  json::object_t part;
  append_member(part, "annotations", json::array());
  append_member(part, "text", text);
  append_member(part, "type", "output_text");
  return json(std::move(part));
}

// Empty string content gives no part, while an empty text inside an array still gives one. Array
// entries without a string `text` are skipped, and a refusal follows the texts.
// append_plain_response picks its texts by the same rules.
std::vector<json> content_parts(const json& message) {
  std::vector<json> parts;
  const json& content = member_or_null(message, "content");
  if (content.is_string()) {
    const auto& text = content.get_ref<const std::string&>();
    if (!text.empty()) parts.push_back(output_text_part(text));
  } else if (content.is_array()) {
    for (const json& entry : content) {
      if (const std::string* text = text_member(entry, "text")) parts.push_back(output_text_part(*text));
    }
  }
  if (const std::string* refusal = text_member(message, "refusal")) {
    parts.push_back(json{{"refusal", *refusal}, {"type", "refusal"}});
  }
  return parts;
}

std::string item_id(std::string_view prefix, std::string_view digest, std::size_t index) {
  std::string id;
  // The 24 spare bytes cover the underscore and an index of up to 20 digits.
  id.reserve(prefix.size() + digest.size() + 24);
  id.append(prefix).append(digest).push_back('_');
  id.append(std::to_string(index));
  return id;
}

// Only blocks that carry something a Responses client can hand back (a summary, encrypted data, a signature)
// become items; plain reasoning text has no item form.
void add_reasoning_items(std::vector<OutputItem>& items, const json& message, std::string_view digest) {
  const json& blocks = member_or_null(message, "reasoning");
  if (!blocks.is_array()) return;
  for (const json& block : blocks) {
    const json& summary = member_or_null(member_or_null(block, "payload"), "summary");
    const json* data = object_member(block, "data");
    const bool carries = (summary.is_array() && !summary.empty()) || (data != nullptr && data->is_string()) ||
                         text_member(block, "signature") != nullptr;
    if (!carries) continue;
    OutputItem item;
    // The index is the number of items built so far, whatever their type. A message, one reasoning
    // block and two calls get `msg_<digest>_0`, `rs_<digest>_1`, `fc_<digest>_2` and
    // `fc_<digest>_3`; without the message the reasoning item would take index 0. Ids are fixed
    // before ordered_items runs, so they need not follow the final order.
    item.id = item_id("rs_", digest, items.size());
    item.type = "reasoning";
    item.extra["summary"] = summary.is_array() ? summary : json::array();
    const std::string* wire = text_member(member_or_null(block, "origin"), "wire");
    // Data from another wire still earns the block an item, but is not shown as
    // `encrypted_content`.
    if (data != nullptr && wire != nullptr && *wire == kResponsesWire) item.extra["encrypted_content"] = *data;
    items.push_back(std::move(item));
  }
}

void add_call_items(std::vector<OutputItem>& items, const json& message, std::string_view digest,
                    std::string_view status) {
  const json& calls = member_or_null(message, "tool_calls");
  if (!calls.is_array()) return;
  for (const json& call : calls) {
    const json& function = member_or_null(call, "function");
    OutputItem item;
    item.id = item_id("fc_", digest, items.size());
    item.type = "function_call";
    item.extra["status"] = status;
    // This is the canonical id, not the upstream's own Responses identity; ordered_items relies on
    // it to find the item again. Members the call lacks are written as null.
    item.extra["call_id"] = member_or_null(call, "id");
    item.extra["name"] = member_or_null(function, "name");
    item.extra["arguments"] = member_or_null(function, "arguments");
    items.push_back(std::move(item));
  }
}

// Items of these types are not built from the message; ordered_items copies them from the
// upstream's entries.
bool is_hosted_type(const json& type) {
  return type == "web_search_call" || type == "tool_search_call" || type == "tool_search_output";
}

// The canonical id of the call whose Responses identity is `call_id`, or none.
const json* call_with_responses_identity(const json& message, const json& call_id) {
  const json& calls = member_or_null(message, "tool_calls");
  if (!calls.is_array()) return nullptr;
  for (const json& call : calls) {
    const json& identities = member_or_null(call, "wire_ids");
    if (!identities.is_array()) continue;
    for (const json& identity : identities) {
      const std::string* wire = text_member(identity, "wire");
      if (wire != nullptr && *wire == kResponsesWire && member_or_null(identity, "id") == call_id) {
        // The pointer leads into `message`. A matching call without an id gives a pointer to a
        // null value, which is not the same as no match.
        return &member_or_null(call, "id");
      }
    }
  }
  return nullptr;
}

// The upstream's own output order wins: hosted entries stand where they stood, and each other entry pulls the
// built item it stands for; whatever no entry claimed follows in built order.
std::vector<OutputItem> ordered_items(std::vector<OutputItem> built, const json& message) {
  // Without a recorded upstream order the built order stands: message, reasoning, calls.
  const json& entries = member_or_null(message, "responses_output");
  if (!entries.is_array()) return built;
  std::vector<bool> taken(built.size(), false);
  std::vector<OutputItem> out;
  out.reserve(built.size() + entries.size());
  // Claims the first matching item not yet taken. The `taken` flag keeps a moved-from item from
  // being matched or moved again, and an entry that finds nothing adds nothing. With a message and
  // a reasoning item built, entries ordered reasoning then message give the reasoning item first.
  auto take_first = [&](auto&& matches) {
    for (std::size_t i = 0; i < built.size(); ++i) {
      if (!taken[i] && matches(built[i])) {
        taken[i] = true;
        out.push_back(std::move(built[i]));
        return;
      }
    }
  };
  for (const json& entry : entries) {
    const json& type = member_or_null(entry, "type");
    if (is_hosted_type(type)) {
      if (auto item = model::output_item_from_json(entry)) out.push_back(std::move(*item));
    } else if (type == "function_call" || type == "custom_tool_call") {
      const json* call_id = call_with_responses_identity(message, member_or_null(entry, "call_id"));
      // A call whose identity is unknown is not lost: its item stays unclaimed and is added by the
      // last loop.
      if (call_id == nullptr) continue;
      take_first([&](const OutputItem& item) {
        // Entries for custom tool calls also look for "function_call", the one type add_call_items
        // gives. The custom form is restored later by apply_responses_controls.
        if (item.type != "function_call") return false;
        const auto it = item.extra.find("call_id");
        return it != item.extra.end() && it->second == *call_id;
      });
    } else if (type.is_string()) {
      const auto& name = type.get_ref<const std::string&>();
      take_first([&](const OutputItem& item) { return item.type == name; });
    }
  }
  // Keeps every built item in the output, even when the upstream's list has no entry for it.
  for (std::size_t i = 0; i < built.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(built[i]));
  }
  return out;
}

// The response without its output: the members every response carries, in name order.
model::Response response_frame(const json& created_at, const json& model, std::string_view digest,
                               std::string_view status, std::string_view incomplete_reason, json usage) {
  // Shared by opening and finished responses, so both show the same members. The id and the output
  // are fields of their own and are not put among `extra`; a new member here belongs at its place
  // in name order and in append_plain too.
  model::Response response;
  response.id.reserve(5 + digest.size());
  response.id.append("resp_").append(digest);
  auto& members = response.extra;
  append_member(members, "created_at", created_at);
  append_member(members, "error", nullptr);
  append_member(members, "incomplete_details",
                incomplete_reason.empty() ? json(nullptr) : one_member("reason", std::string(incomplete_reason)));
  append_member(members, "model", model);
  append_member(members, "object", "response");
  append_member(members, "previous_response_id", nullptr);
  append_member(members, "status", status);
  append_member(members, "store", false);
  append_member(members, "usage", std::move(usage));
  return response;
}

}  // namespace

// An empty result means the response is complete: callers derive the status from it. "length"
// gives "max_output_tokens", while "stop", an empty reason or an unknown one all count as
// completed.
std::string_view responses_incomplete_reason(std::string_view finish_reason) {
  if (finish_reason == "length") return "max_output_tokens";
  if (finish_reason == "content_filter") return "content_filter";
  return {};
}

std::string responses_answer_digest(const json& answer) { return responses_id_digest(member_or_null(answer, "id")); }

// The hash runs over the JSON text of the id, not its bare characters: the id abc is hashed with
// its quotes, five bytes in all, and a missing id as the text null. plain_response_text has to
// hash the same form to arrive at the same ids.
std::string responses_id_digest(const json& id) { return platform::sha256_hex(corvane::json::to_json_string(id)); }

model::Response responses_response_body(const json& answer, const json& usage, std::string_view finish_reason) {
  return responses_response_body(answer, usage, finish_reason, responses_answer_digest(answer));
}

namespace {

model::Response response_body_with_usage(const json& answer, json usage, std::string_view finish_reason,
                                         std::string_view digest) {
  const std::string_view incomplete_reason = responses_incomplete_reason(finish_reason);
  const std::string_view status = incomplete_reason.empty() ? "completed" : "incomplete";
  const json& message = member_or_null(answer, "message");

  std::vector<OutputItem> built;
  // An answer with neither text nor refusal gets no message item at all, instead of one with empty
  // content. When there is one it is built first, hence the fixed index 0.
  if (auto parts = content_parts(message); !parts.empty()) {
    OutputItem item;
    item.id = item_id("msg_", digest, 0);
    item.type = "message";
    item.content = std::move(parts);
    item.extra["role"] = "assistant";
    item.extra["status"] = status;
    built.push_back(std::move(item));
  }
  add_reasoning_items(built, message, digest);
  add_call_items(built, message, digest, status);

  model::Response response = response_frame(member_or_null(answer, "created_at"), member_or_null(answer, "model"), digest,
                                            status, incomplete_reason, std::move(usage));
  response.output = ordered_items(std::move(built), message);
  return response;
}

}  // namespace

model::Response responses_response_body(const json& answer, const json& usage, std::string_view finish_reason,
                                        std::string_view digest) {
  return response_body_with_usage(answer, responses_usage(usage), finish_reason, digest);
}

// Unlike responses_response_body, this takes the usage from the answer itself and adds the
// `x-corvane-usage` counters.
model::Response responses_shown_response_body(const json& answer, std::string_view finish_reason,
                                              std::string_view digest) {
  return response_body_with_usage(answer, shown_responses_usage(member_or_null(answer, "usage")), finish_reason,
                                  digest);
}

model::Response responses_opening_response(const json& answer) {
  return responses_opening_response(answer, responses_answer_digest(answer));
}

model::Response responses_opening_response(const json& answer, std::string_view digest) {
  return responses_opening_response(member_or_null(answer, "created_at"), member_or_null(answer, "model"), digest);
}

// The empty reason leaves `incomplete_details` null and the usage is null as well. Passing the
// digest later used for the finished response is what keeps the two ids equal.
model::Response responses_opening_response(const json& created_at, const json& model, std::string_view digest) {
  return response_frame(created_at, model, digest, "in_progress", {}, nullptr);
}

// The mere presence of one of these members rules an answer out, even if its value is null or an
// empty array. append_plain has no form for calls, reasoning or a recorded output order, so this
// test has to hold before an answer given as a value goes to append_plain_response.
bool plain_responses_answer(const json& message) {
  return object_member(message, "tool_calls") == nullptr && object_member(message, "reasoning") == nullptr &&
         object_member(message, "responses_output") == nullptr;
}

namespace {

// What the response of a plain answer shows, read from the answer as a value or from the typed answer. The
// counters are those of the normalised usage.
struct PlainResponse {
  // The digest, the texts and the pointers are borrowed. Whatever they refer to has to live until
  // append_plain returns.
  std::string_view digest;
  bool opening = false;  // in progress, no output and no usage yet
  std::string_view incomplete_reason;  // empty: complete
  const json* created_at = nullptr;  // null: written as null
  const json* model = nullptr;
  const json* carrier = nullptr;
  std::vector<std::string_view> texts;  // the output_text parts
  const std::string* refusal = nullptr;
  const json* cost_source = nullptr;
  const json* cost_usd = nullptr;
  std::uint64_t uncached = 0, cache_read = 0, cache_write = 0, output = 0, reasoning = 0, total = 0;
  const json* served = nullptr;  // absent: no member
};

void append_or_null(std::string& out, const json* value) {
  if (value != nullptr) {
    corvane::json::append_json(out, *value);
  } else {
    corvane::json::append_json_null(out);
  }
}

// The carrier as `metadata`: what apply_responses_controls leaves of it once it took the tools and controls.
void append_metadata(std::string& out, const json* carrier) {
  // A carrier that is no object is written whole, and a null pointer as null. From an object the
  // two request members are left out while writing, which saves copying the carrier: one holding
  // `x-responses-tools` and `user` comes out with `user` alone.
  if (carrier == nullptr || !carrier->is_object()) {
    append_or_null(out, carrier);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, value] : carrier->get_ref<const json::object_t&>()) {
    if (name == "x-responses-tools" || name == "x-responses-controls") continue;
    // Tied to members written, not members visited, so a skipped first member leaves no stray
    // comma.
    if (!first) out += ',';
    first = false;
    corvane::json::append_json_string(out, name);
    out += ':';
    corvane::json::append_json(out, value);
  }
  out += '}';
}

// Written in name order, as append_response_json writes what responses_response_body builds and
// apply_responses_controls shapes: for a plain answer that shaping only sets `metadata`. The names are fixed, so
// they go in as literal text.
void append_plain(std::string& out, const PlainResponse& r, PlainResponseSpans* spans = nullptr) {
  using corvane::json::append_json_string;
  using namespace std::string_view_literals;  // the fixed pieces go in without a length count
  const std::string_view status = r.opening ? "in_progress" : r.incomplete_reason.empty() ? "completed" : "incomplete";
  std::size_t text_size = 0;
  for (std::string_view text : r.texts) text_size += text.size();
  if (r.refusal != nullptr) text_size += r.refusal->size();
  // An estimate that spares regrowth: 768 bytes for the fixed pieces and an eighth of the text for
  // escapes. A text of 8000 bytes reserves 9768 beyond what `out` holds. Longer output still fits,
  // as the string grows.
  out.reserve(out.size() + 768 + text_size + text_size / 8);

  out += R"({"created_at":)"sv;
  append_or_null(out, r.created_at);
  out += R"(,"error":null,"id":"resp_)"sv;
  // Goes in without escaping, so the digest has to be text that needs none, such as the hex from
  // sha256_hex.
  out += r.digest;
  out += R"(","incomplete_details":)"sv;
  if (r.incomplete_reason.empty()) {
    out += "null"sv;
  } else {
    out += R"({"reason":)"sv;
    append_json_string(out, r.incomplete_reason);
    out += '}';
  }
  out += R"(,"metadata":)"sv;
  append_metadata(out, r.carrier);
  out += R"(,"model":)"sv;
  append_or_null(out, r.model);
  out += R"(,"object":"response","output":[)"sv;
  // The same condition as a non-empty content_parts: with no text and no refusal the output array
  // stays empty, and the spans are left as the caller gave them.
  if (!r.texts.empty() || r.refusal != nullptr) {
    const std::size_t item_begin = out.size();
    out += R"({"content":[)"sv;
    bool first = true;
    for (std::string_view text : r.texts) {
      const bool first_part = first;
      if (!first) out += ',';
      first = false;
      const std::size_t part_begin = out.size();
      out += R"({"annotations":[],"text":)"sv;
      const std::size_t text_begin = out.size();
      append_json_string(out, text);
      const std::size_t text_end = out.size();
      out += R"(,"type":"output_text"})"sv;
      // Spans are offsets into the whole of `out`, counting what it held before, with the end just
      // past the last byte. Just the first text part is recorded. The text span includes the
      // quotes: for the text hi, `text_begin` is 25 bytes after `part_begin`, `text_end` 4 bytes
      // further, and `part_end` another 22, so the part is 51 bytes long.
      if (spans != nullptr && first_part) {
        spans->part_begin = part_begin;
        spans->part_end = out.size();
        spans->text_begin = text_begin;
        spans->text_end = text_end;
      }
    }
    if (r.refusal != nullptr) {
      if (!first) out += ',';
      out += R"({"refusal":)"sv;
      append_json_string(out, *r.refusal);
      out += R"(,"type":"refusal"})"sv;
    }
    out += R"(],"id":")"sv;
    out += item_id("msg_", r.digest, 0);
    out += R"(","role":"assistant","status":")"sv;
    out += status;
    out += R"(","type":"message"})"sv;
    // Set for a message with nothing but a refusal too; the part and text spans are then not
    // written.
    if (spans != nullptr) {
      spans->item_begin = item_begin;
      spans->item_end = out.size();
    }
  }
  out += R"(],"previous_response_id":null,"status":")"sv;
  out += status;
  // An opening response ends here: its usage is null, and the counters and served model are not
  // looked at.
  if (r.opening) {
    out += R"(","store":false,"usage":null})"sv;
    return;
  }
  out += R"(","store":false,"usage":{"cost_source":)"sv;
  append_or_null(out, r.cost_source);
  out += R"(,"cost_usd":)"sv;
  append_or_null(out, r.cost_usd);
  // The counters and their names are laid out in a stack buffer and appended at once: ten small appends cost more
  // than the digits themselves. Under 300 bytes of names and ten counts of at most 20 digits.
  char counts[512];
  char* p = counts;
  // Copies a name and writes its count right behind it, with no terminator. The 20 bytes allowed
  // are just enough for the largest 64-bit count, 18446744073709551615, so the conversion cannot
  // run out of room. A counter added below has to fit in the buffer as well, since nothing checks
  // its end.
  const auto put = [&p](std::string_view piece, std::uint64_t count) {
    std::memcpy(p, piece.data(), piece.size());
    p = std::to_chars(p + piece.size(), p + piece.size() + 20, count).ptr;
  };
  put(R"(,"input_tokens":)"sv, model::add_saturating(model::add_saturating(r.uncached, r.cache_read), r.cache_write));
  put(R"(,"input_tokens_details":{"cached_tokens":)"sv, r.cache_read);
  // The leading brace closes the details object the piece before opened; `total_tokens` does the
  // same for the output details. Reordering these pieces would break the nesting.
  put(R"(},"output_tokens":)"sv, r.output);
  put(R"(,"output_tokens_details":{"reasoning_tokens":)"sv, r.reasoning);
  put(R"(},"total_tokens":)"sv, r.total);
  put(R"(,"x-corvane-usage":{"cache_read_tokens":)"sv, r.cache_read);
  put(R"(,"cache_write_tokens":)"sv, r.cache_write);
  put(R"(,"output_tokens":)"sv, r.output);
  put(R"(,"reasoning_tokens":)"sv, r.reasoning);
  put(R"(,"uncached_input_tokens":)"sv, r.uncached);
  out.append(counts, p);
  // Closes `x-corvane-usage` and then `usage`; the response itself is closed after the served
  // model.
  out += "}}"sv;
  if (r.served != nullptr) {
    out += R"(,"x-corvane-served-model":)"sv;
    corvane::json::append_json(out, *r.served);
  }
  out += '}';
}

}  // namespace

void append_plain_response(std::string& out, const json& answer, const json& usage, std::string_view finish_reason,
                           const json& carrier) {
  // For callers that have no use for the spans.
  PlainResponseSpans spans;
  append_plain_response(out, answer, usage, finish_reason, carrier, responses_answer_digest(answer), spans);
}

namespace {

// What every plain response takes from the answer, the usage and the carrier; the texts are the caller's.
void fill_plain(PlainResponse& r, const PlainHead& head, const PlainUsage& usage, std::string_view finish_reason,
                const json& carrier, std::string_view digest) {
  // Copies pointers, not values. The head and the usage may be temporaries, as they are in the
  // callers below, but the JSON values they point at, the carrier and the digest have to outlast
  // the writing.
  r.digest = digest;
  r.incomplete_reason = responses_incomplete_reason(finish_reason);
  r.created_at = head.created_at;
  r.model = head.model;
  r.carrier = &carrier;
  r.refusal = head.refusal;
  r.cost_source = usage.cost_source;
  r.cost_usd = usage.cost_usd;
  r.uncached = usage.uncached;
  r.cache_read = usage.cache_read;
  r.cache_write = usage.cache_write;
  r.output = usage.output;
  r.reasoning = usage.reasoning;
  r.total = usage.total;
  r.served = head.served;
}

}  // namespace

PlainHead plain_head_of(const json& answer) {
  PlainHead head;
  // A missing member gives the address of a null value, so it is written as null. The head borrows
  // from `answer` and is valid as long as that is.
  head.created_at = &member_or_null(answer, "created_at");
  head.model = &member_or_null(answer, "model");
  head.refusal = text_member(member_or_null(answer, "message"), "refusal");
  if (answer.is_object()) {
    // Looked up directly to tell absent from null: an absent member stays out of the response,
    // while one present as null is written as null.
    if (const auto served = answer.find("x-corvane-served-model"); served != answer.end()) head.served = &*served;
  }
  return head;
}

PlainUsage plain_usage_of(const json& usage) {
  PlainUsage shown;
  shown.cost_source = &member_or_null(usage, "cost_source");
  shown.cost_usd = &member_or_null(usage, "cost_usd");
  // Counters are normalised here, a missing or negative one becoming 0, whereas the two cost
  // members are passed on as they stand.
  shown.uncached = counter(usage, "uncached_input_tokens");
  shown.cache_read = counter(usage, "cache_read_tokens");
  shown.cache_write = counter(usage, "cache_write_tokens");
  shown.output = counter(usage, "output_tokens");
  shown.reasoning = counter(usage, "reasoning_tokens");
  shown.total = counter(usage, "total_tokens");
  return shown;
}

void append_plain_response(std::string& out, const json& answer, const json& usage, std::string_view finish_reason,
                           const json& carrier, std::string_view digest, PlainResponseSpans& spans) {
  PlainResponse r;
  fill_plain(r, plain_head_of(answer), plain_usage_of(usage), finish_reason, carrier, digest);
  // Reads nothing of the message but its content and refusal, so calls or reasoning in it would be
  // silently left out. The texts are views into `answer`, which saves copying them before they are
  // escaped.
  const json& content = member_or_null(member_or_null(answer, "message"), "content");
  if (content.is_string()) {
    const auto& text = content.get_ref<const std::string&>();
    if (!text.empty()) r.texts.push_back(text);
  } else if (content.is_array()) {
    for (const json& entry : content) {
      if (const std::string* text = text_member(entry, "text")) r.texts.push_back(*text);
    }
  }
  append_plain(out, r, &spans);
}

void append_plain_response(std::string& out, const PlainHead& head, std::string_view content, const PlainUsage& usage,
                           std::string_view finish_reason, const json& carrier, std::string_view digest,
                           PlainResponseSpans& spans) {
  PlainResponse r;
  fill_plain(r, head, usage, finish_reason, carrier, digest);
  // Empty content gives no text part, as with an empty string in the overload above.
  if (!content.empty()) r.texts.push_back(content);
  append_plain(out, r, &spans);
}

void append_opening_response(std::string& out, const json& answer, std::string_view digest, const json& carrier) {
  append_opening_response(out, member_or_null(answer, "created_at"), member_or_null(answer, "model"), digest, carrier);
}

void append_opening_response(std::string& out, const json& created_at, const json& model, std::string_view digest,
                             const json& carrier) {
  // With no texts and no refusal set, the output is written as an empty array, and no spans are
  // asked for.
  PlainResponse r;
  r.digest = digest;
  r.opening = true;
  r.created_at = &created_at;
  r.model = &model;
  r.carrier = &carrier;
  append_plain(out, r);
}

std::optional<PlainAnswerText> plain_response_text(const model::ChatResponse& answer, const json& carrier) {
  const model::ResponseMessage& message = answer.message;
  // An empty result tells the caller to take another path. A field that is set rules the answer
  // out even when its list is empty, which matches plain_responses_answer.
  if (message.tool_calls || message.reasoning || message.responses_output) return std::nullopt;
  // Text the writer would have mended on the way (bad UTF-8) and content parts are left to the text.
  const json& content = message.content;
  if (content.is_array() || content.is_object()) return std::nullopt;
  const auto valid = [](const std::optional<std::string>& text) {
    return !text || corvane::json::is_valid_utf8(*text);
  };
  // The finish reason needs no such check: its own text is not written, just the fixed reason it
  // maps to.
  if (!corvane::json::is_valid_utf8(answer.id) || !corvane::json::is_valid_utf8(answer.model) ||
      !valid(message.refusal) || !valid(answer.served_model) || !valid(answer.usage.cost_source) ||
      (content.is_string() && !corvane::json::is_valid_utf8(content.get_ref<const std::string&>()))) {
    return std::nullopt;
  }

  PlainResponse r;
  std::string digest;
  {
    std::string quoted;
    quoted.reserve(answer.id.size() + 8);
    // Quoted first because responses_id_digest hashes the JSON text of an id; hashing the bare id
    // would give the response another id than the other path does. `digest` is declared outside
    // this block since `r` keeps a view of it.
    corvane::json::append_json_string(quoted, answer.id);
    digest = platform::sha256_hex(quoted);
  }
  r.digest = digest;
  if (answer.finish_reason) r.incomplete_reason = responses_incomplete_reason(*answer.finish_reason);
  // This value and the ones made below for the model, costs and served model are named locals
  // because `r` holds their addresses until append_plain has run.
  const json created_at(answer.created_at);
  r.created_at = &created_at;
  const json model(answer.model);
  r.model = &model;
  r.carrier = &carrier;
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    r.texts.push_back(content.get_ref<const std::string&>());
  }
  if (message.refusal) r.refusal = &*message.refusal;
  const model::Usage& usage = answer.usage;
  json cost_source;
  if (usage.cost_source) cost_source = *usage.cost_source;
  r.cost_source = &cost_source;
  // The text always carries the cost: null when there is none or it is not finite.
  json cost_usd;
  // JSON has no form for infinity or NaN, so such a cost keeps the null of a default value.
  if (usage.cost_usd && std::isfinite(*usage.cost_usd)) cost_usd = *usage.cost_usd;
  r.cost_usd = &cost_usd;
  r.uncached = usage.uncached_input_tokens;
  r.cache_read = usage.cache_read_tokens;
  r.cache_write = usage.cache_write_tokens;
  r.output = usage.output_tokens;
  r.reasoning = usage.reasoning_tokens;
  r.total = usage.total_tokens;
  json served;
  if (answer.served_model) {
    served = *answer.served_model;
    // The pointer is set only when there is a served model; otherwise the null pointer keeps the
    // member out of the body.
    r.served = &served;
  }
  PlainAnswerText text;
  text.body.reserve(768 + (content.is_string() ? content.get_ref<const std::string&>().size() : 0));
  append_plain(text.body, r);
  // Handed back beside the body as well, so a caller can use it without parsing the text.
  if (answer.served_model) text.served_model = *answer.served_model;
  return text;
}

}  // namespace corvane::proxy::wire::responses
