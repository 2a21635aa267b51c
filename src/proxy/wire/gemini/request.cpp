#include "proxy/wire/gemini/request.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "client/http_types.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "model/content.hpp"
#include "providers/gemini_request.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/expect_array.hpp"
#include "proxy/wire/gemini/config.hpp"
#include "proxy/wire/request_conversion.hpp"

namespace corvane::proxy::wire::gemini {
namespace {

using corvane::json::member_or_null;
using corvane::json::object_member;
using corvane::json::text_member;
using Json = nlohmann::json;

using RequestStep = std::expected<void, std::string>;

constexpr std::string_view kUnsupportedGeminiPart = "unsupported Gemini content part at ";
constexpr std::string_view kUnsupportedFunctionResponsePart = "unsupported Gemini function response part at ";
constexpr std::string_view kUnmatchedFunctionResponse = "Gemini function response has no matching function call";
constexpr std::string_view kGeneratedCallIdPrefix = "call_gc_";

std::unexpected<std::string> request_refusal(std::string_view text) { return std::unexpected(std::string(text)); }

struct ReceiptReader {
  receipts::ReceiptStoreState& store;
  std::string_view scope;
  receipts::ReplayReadBudget& budget;
};

// Where a part sits in the request: what a call without an id is named after, and a refusal names.
struct PartPosition {
  std::string_view model;
  std::size_t content = 0;
  std::size_t part = 0;

  std::string parts_name() const { return "contents[" + std::to_string(content) + "].parts"; }
  std::string name() const { return parts_name() + "[" + std::to_string(part) + "]"; }
};

// A part refused by its place and by the key it was written with (the first besides those of a thought), as JSON.
std::unexpected<std::string> part_refusal(std::string_view refusal, std::string place, const Json& part) {
  std::string text(refusal);
  text += place;
  if (part.is_object()) {
    for (const auto& [name, value] : part.get_ref<const Json::object_t&>()) {
      if (name == "thought" || name == "thoughtSignature" || name == "thought_signature") continue;
      text += ": ";
      text += corvane::json::to_json_string(Json(name));
      break;
    }
  }
  return std::unexpected(std::move(text));
}

// Ids of the calls not yet answered, oldest first, per function name. Gemini answers a call by name and position,
// so a response without an id takes the oldest call of its name, across the contents of the request.
using PendingCalls = std::map<std::string, std::deque<std::string>, std::less<>>;

// What the parts of one content produce.
struct ContentOutput {
  Json parts = Json::array();
  Json tool_calls = Json::array();
  Json reasoning = Json::array();
  std::vector<Json> tool_results;

  bool makes_turn() const { return !parts.empty() || !tool_calls.empty() || !reasoning.empty(); }
};

// "call_gc_" and the hex SHA-256 of "{model}/{content}/{part}/{name as compact JSON}": the same history always
// gives the same ids, and another model's history other ones.
std::string generated_call_id(const PartPosition& at, const Json& name) {
  std::string seed(at.model);
  seed += '/';
  seed += std::to_string(at.content);
  seed += '/';
  seed += std::to_string(at.part);
  seed += '/';
  seed += corvane::json::to_json_string(name);
  std::string id(kGeneratedCallIdPrefix);
  id += platform::sha256_hex(seed);
  return id;
}

std::string pending_key(const Json& name) { return name.is_string() ? name.get<std::string>() : std::string(); }

const std::string* nonempty_text(const Json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

Json canonical_text_part(std::string text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = std::move(text);
  return part;
}

Json canonical_image_part(const std::string& media_type, const std::string& data) {
  std::string url = "data:";
  url.reserve(url.size() + media_type.size() + data.size() + 8);
  url += media_type;
  url += ";base64,";
  url += data;
  Json image = Json::object();
  image["url"] = std::move(url);
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(image);
  return part;
}

// "type/subtype" and nothing else: parameters or a list would make a broken data URL, or on the Gemini wire a
// text part of the whole payload.
bool plain_media_type(std::string_view media_type) {
  const std::size_t slash = media_type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media_type.size()) return false;
  for (std::size_t i = 0; i < media_type.size(); ++i) {
    if (i != slash && !client::is_token_char(media_type[i])) return false;
  }
  return true;
}

// A part's inline data as a canonical image part; nothing when the part holds none, or holds it without data or
// with a media type that is not plain.
std::optional<Json> inline_image_part(const Json& inline_data) {
  const std::string* media_type = text_member(inline_data, "mimeType");
  if (media_type == nullptr) media_type = text_member(inline_data, "mime_type");
  const std::string* data = text_member(inline_data, "data");
  if (media_type == nullptr || data == nullptr || !plain_media_type(*media_type)) return std::nullopt;
  return canonical_image_part(*media_type, *data);
}

const Json* inline_data_of(const Json& part) {
  const Json* inline_data = object_member(part, "inlineData");
  return inline_data != nullptr ? inline_data : object_member(part, "inline_data");
}

// A file part's URI, from either spelling of the part.
const std::string* file_part_uri(const Json& part, const Json*& file) {
  file = object_member(part, "fileData");
  if (const std::string* uri = file != nullptr ? text_member(*file, "fileUri") : nullptr) return uri;
  file = object_member(part, "file_data");
  return file != nullptr ? text_member(*file, "file_uri") : nullptr;
}

// A file part as the canonical text "[Image: URI]" every other wire gets, marked with the file ({fileUri, mimeType})
// for the Gemini wire. Only this conversion writes the mark; the other intakes strip it from what a client wrote.
Json canonical_file_part(const Json& file, const std::string& uri) {
  Json entry = Json::object();
  entry["fileUri"] = uri;
  const std::string* media_type = text_member(file, "mimeType");
  if (media_type == nullptr) media_type = text_member(file, "mime_type");
  if (media_type != nullptr) entry["mimeType"] = *media_type;
  Json part = canonical_text_part("[Image: " + uri + "]");
  part[std::string(model::kFilePartMember)] = std::move(entry);
  return part;
}

RequestStep append_system_instruction(const Json& request, Json& messages) {
  const Json* instruction = object_member(request, "systemInstruction");
  if (instruction == nullptr) return {};
  auto parts = expect_array(object_member(*instruction, "parts"), "systemInstruction parts");
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string joined;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string* text = text_member((*parts)[i], "text");
    if (text == nullptr) return request_refusal("systemInstruction supports text parts only");
    if (i > 0) joined += "\n\n";
    joined += *text;
  }
  if (joined.empty()) return {};
  Json message = Json::object();
  message["role"] = "system";
  message["content"] = std::move(joined);
  messages.push_back(std::move(message));
  return {};
}

std::expected<std::string_view, std::string> canonical_role(const Json& content) {
  const std::string* role = text_member(content, "role");
  if (role == nullptr || *role == "user") return "user";
  if (*role == "model") return "assistant";
  std::string message = "unsupported Gemini role: ";
  message += *role;
  return std::unexpected(std::move(message));
}

// A thought comes back only through the receipt of the part exactly as it was sent; one without is dropped.
RequestStep restore_thought(const Json& part, const ReceiptReader& reader, ContentOutput& out) {
  auto receipt = receipts::load_receipt(reader.store, reader.scope, kThoughtReceiptKind, part, &reader.budget);
  if (!receipt) return request_refusal(receipts::receipt_error_text(receipt.error()));
  if (*receipt) out.reasoning.push_back(std::move(**receipt));
  return {};
}

// The part's own thoughtSignature is not read: a replayed call gets its signature back from its receipt.
RequestStep append_function_call(const Json& call, const PartPosition& at, const ReceiptReader& reader,
                                 PendingCalls& pending, ContentOutput& out) {
  const Json& name = member_or_null(call, "name");
  const std::string* given_id = nonempty_text(call, "id");
  std::string id = given_id != nullptr ? *given_id : generated_call_id(at, name);
  pending[pending_key(name)].push_back(id);

  const Json& args = member_or_null(call, "args");
  Json function = Json::object();
  function["name"] = name;
  function["arguments"] = args.is_null() ? std::string("{}") : corvane::json::to_json_string(args);
  Json canonical = Json::object();
  canonical["id"] = std::move(id);
  canonical["type"] = "function";
  canonical["function"] = std::move(function);
  auto verified = verify_call_receipt(canonical, reader.store, reader.scope, reader.budget);
  if (!verified) return std::unexpected(std::move(verified.error()));
  out.tool_calls.push_back(std::move(*verified));
  return {};
}

RequestStep append_function_response(const Json& response, const PartPosition& at, PendingCalls& pending,
                                     ContentOutput& out) {
  std::string id;
  if (const std::string* given_id = nonempty_text(response, "id")) {
    id = *given_id;
  } else {
    auto queue = pending.find(pending_key(member_or_null(response, "name")));
    if (queue == pending.end() || queue->second.empty()) return request_refusal(kUnmatchedFunctionResponse);
    id = std::move(queue->second.front());
    queue->second.pop_front();
  }
  const Json* body = object_member(response, "response");
  Json message = Json::object();
  message["role"] = "tool";
  message["tool_call_id"] = std::move(id);
  message["content"] = body != nullptr ? corvane::json::to_json_string(*body) : std::string("{}");
  // The response's own parts (images) go beside its text, as a result of several parts.
  if (const Json* parts = object_member(response, "parts"); parts != nullptr && !parts->is_null()) {
    auto given = expect_array(*parts, "functionResponse parts");
    if (!given) return std::unexpected(std::move(given.error()));
    if (!given->empty()) {
      Json content = Json::array();
      content.push_back(canonical_text_part(message["content"].get<std::string>()));
      for (std::size_t i = 0; i < given->size(); ++i) {
        const Json& part = (*given)[i];
        const Json* inline_data = inline_data_of(part);
        auto image = inline_data != nullptr ? inline_image_part(*inline_data) : std::nullopt;
        const Json* file = nullptr;
        const std::string* uri = inline_data == nullptr ? file_part_uri(part, file) : nullptr;
        if (uri != nullptr) image = canonical_file_part(*file, *uri);
        if (!image) {
          return part_refusal(kUnsupportedFunctionResponsePart,
                              at.name() + ".functionResponse.parts[" + std::to_string(i) + "]", part);
        }
        content.push_back(std::move(*image));
      }
      message["content"] = std::move(content);
    }
  }
  out.tool_results.push_back(std::move(message));
  return {};
}

// The first of the rules below that matches the part decides what it becomes.
RequestStep convert_part(const Json& part, const PartPosition& at, const ReceiptReader& reader,
                         PendingCalls& pending, ContentOutput& out) {
  if (!part.is_object()) return request_refusal(at.name() + " must be an object");
  if (const Json* thought = object_member(part, "thought"); thought != nullptr && thought->is_boolean() &&
                                                            thought->get<bool>()) {
    return restore_thought(part, reader, out);
  }
  if (const Json* text = object_member(part, "text")) {
    if (!text->is_string()) return request_refusal(at.name() + ".text must be a string");
    if (!text->get_ref<const std::string&>().empty()) {
      out.parts.push_back(canonical_text_part(text->get_ref<const std::string&>()));
    }
    return {};
  }
  if (const Json* inline_data = inline_data_of(part)) {
    if (auto image = inline_image_part(*inline_data)) {
      out.parts.push_back(std::move(*image));
      return {};
    }
  } else {
    const Json* file = nullptr;
    if (const std::string* uri = file_part_uri(part, file)) {
      out.parts.push_back(canonical_file_part(*file, *uri));
      return {};
    }
  }
  if (const Json* call = object_member(part, "functionCall")) {
    return append_function_call(*call, at, reader, pending, out);
  }
  if (const Json* response = object_member(part, "functionResponse")) {
    return append_function_response(*response, at, pending, out);
  }
  return part_refusal(kUnsupportedGeminiPart, at.name(), part);
}

// A content's tool results go first, in part order, then its turn when any part produced something for it.
RequestStep append_content(const Json& content, PartPosition at, const ReceiptReader& reader,
                           PendingCalls& pending, Json& messages) {
  auto role = canonical_role(content);
  if (!role) return std::unexpected(std::move(role.error()));
  // The parts are a list, named where they are; a user turn's says something.
  const Json* given = object_member(content, "parts");
  const bool user = *role == "user";
  if (given == nullptr || !given->is_array() || (user && given->empty())) {
    return request_refusal(at.parts_name() + (user ? " must be a non-empty array" : " must be an array"));
  }
  const Json::array_t* parts = &given->get_ref<const Json::array_t&>();
  ContentOutput out;
  for (at.part = 0; at.part < parts->size(); ++at.part) {
    if (auto done = convert_part((*parts)[at.part], at, reader, pending, out); !done) return done;
  }
  for (Json& result : out.tool_results) messages.push_back(std::move(result));
  if (!out.makes_turn()) return {};
  Json turn = Json::object();
  turn["role"] = *role;
  turn["content"] = std::move(out.parts);
  if (!out.tool_calls.empty()) turn["tool_calls"] = std::move(out.tool_calls);
  if (!out.reasoning.empty()) turn["reasoning"] = std::move(out.reasoning);
  messages.push_back(std::move(turn));
  return {};
}

}  // namespace

std::expected<Json, std::string> gemini_request_to_canonical(const Json& request, receipts::ReceiptStoreState& store,
                                                             std::string_view scope,
                                                             receipts::ReplayReadBudget& budget) {
  if (!request.is_object()) return request_refusal("request must be an object");
  const std::string* model = nonempty_text(request, "model");
  if (model == nullptr) return request_refusal(kModelRequired);

  Json messages = Json::array();
  if (auto system = append_system_instruction(request, messages); !system) {
    return std::unexpected(std::move(system.error()));
  }
  auto contents = expect_array(object_member(request, "contents"), "contents");
  if (!contents) return std::unexpected(std::move(contents.error()));
  const ReceiptReader reader{store, scope, budget};
  PendingCalls pending;
  PartPosition at{*model};
  for (at.content = 0; at.content < contents->size(); ++at.content) {
    if (auto done = append_content((*contents)[at.content], at, reader, pending, messages); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  // The other members are judged only once the conversation has converted.
  auto provider_config = gemini_config_to_canonical(request);
  if (!provider_config) return std::unexpected(std::move(provider_config.error()));
  const Json* stream = object_member(request, "stream");
  Json canonical = Json::object();
  canonical["model"] = *model;
  canonical["stream"] = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  canonical["fallback"] = member_or_null(request, "fallback");
  canonical["messages"] = std::move(messages);
  canonical["provider_config"] = std::move(*provider_config);
  return canonical;
}

}  // namespace corvane::proxy::wire::gemini
