/*
 * Finds out from signed Claude reasoning which models produced an answer and records a mismatch on
 * it. set_served_model asks infer_served_models, which collects the names that signature_model_id
 * digs out of each signature and compares them with the requested model after
 * normalize_claude_model_id has evened out the spelling. The signature is read by a small, strict
 * protocol-buffers scanner. A signature that cannot be read adds no name, so bad data alone leads
 * to "unknown" and not to a mismatch.
 */
#include "reasoning/served_model.hpp"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include "catalog/global.hpp"
#include "json/lookup.hpp"
#include "platform/base64.hpp"

namespace corvane::reasoning {

namespace {

using Message = std::span<const std::uint8_t>;

constexpr std::size_t kMaxSignatureBytes = 1048576;
constexpr std::size_t kMaxServedNameBytes = 128;
constexpr std::string_view kAnthropicPrefix = "anthropic/";

// A varint of at most ten bytes whose tenth byte holds only the top bit of a 64-bit value.
bool read_protobuf_varint(Message message, std::size_t& pos, std::uint64_t& value) {
  // Seven bits per byte, lowest group first: the bytes AC 02 give 44 + (2 << 7) = 300. On failure
  // `pos` and `value` may already have moved, so callers give up on the whole message.
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= message.size()) return false;
    const std::uint8_t byte = message[pos++];
    if (i == 9 && byte > 1) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Compared as a difference, so a huge length cannot wrap round the end.
bool skip_protobuf_bytes(Message message, std::size_t& pos, std::uint64_t count) {
  // Relies on `pos` never being past the end, which holds because it advances only after a bounds
  // check; otherwise the subtraction would wrap.
  if (count > message.size() - pos) return false;
  pos += static_cast<std::size_t>(count);
  return true;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_served_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxServedNameBytes && is_ascii_alnum(name.front()) &&
         model::model_id_chars_valid(name);
}

// A true result also promises that "signature" is a text member, which infer_served_models relies
// on when it dereferences the lookup without a test.
bool is_claude_signed_block(const nlohmann::json& block) {
  const nlohmann::json* origin = json::object_member(block, "origin");
  if (origin == nullptr) return false;
  const std::string* wire = json::text_member(*origin, "wire");
  const std::string* family = json::text_member(*origin, "family");
  return wire != nullptr && *wire == "anthropic-messages" && family != nullptr && *family == "claude" &&
         json::text_member(block, "signature") != nullptr;
}

}  // namespace

// Scans to the end even after a hit, so that a second occurrence or a malformed tail still rejects
// the message. The result points into the caller's bytes, which must outlive it.
std::optional<Message> find_protobuf_field(Message message, std::uint64_t field) {
  std::optional<Message> found;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::uint64_t tag = 0;
    // A tag is the field number shifted left by three, plus the wire type: 0x12 is field 2, type
    // 2. Values below 8 would mean field 0, which is not valid.
    if (!read_protobuf_varint(message, pos, tag) || tag > 0xFFFFFFFFu || tag < 8) return std::nullopt;
    const std::uint64_t wire_type = tag & 7;
    const bool wanted = (tag >> 3) == field;
    if (wanted && wire_type != 2) return std::nullopt;
    std::uint64_t skipped = 0;
    switch (wire_type) {
      case 0:
        if (!read_protobuf_varint(message, pos, skipped)) return std::nullopt;
        break;
      case 1:
        if (!skip_protobuf_bytes(message, pos, 8)) return std::nullopt;
        break;
      case 2: {
        std::uint64_t length = 0;
        if (!read_protobuf_varint(message, pos, length)) return std::nullopt;
        const std::size_t start = pos;
        if (!skip_protobuf_bytes(message, pos, length)) return std::nullopt;
        if (wanted) {
          if (found) return std::nullopt;
          found = message.subspan(start, pos - start);
        }
        break;
      }
      case 5:
        if (!skip_protobuf_bytes(message, pos, 4)) return std::nullopt;
        break;
      // Group markers (3 and 4) and the undefined types 6 and 7 have no length to skip by here, so
      // they end the scan.
      default:
        return std::nullopt;
    }
  }
  return found;
}

std::optional<std::string> signature_model_id(std::string_view signature) {
  // Measured on the encoded text, before any memory is spent on decoding.
  if (signature.size() > kMaxSignatureBytes) return std::nullopt;
  auto decoded = platform::decode_base64(signature, platform::Base64Padding::required);
  if (!decoded) decoded = platform::decode_base64(signature, platform::Base64Padding::none);
  if (!decoded) return std::nullopt;
  std::optional<Message> part = Message(*decoded);
  // Each pass narrows `part` to the content of the next nested field: field 2 of the message,
  // field 1 inside that, field 6 inside that. The slices stay valid because `decoded` lives until
  // the name has been copied out.
  for (const std::uint64_t field : {2, 1, 6}) {
    part = find_protobuf_field(*part, field);
    if (!part) return std::nullopt;
  }
  std::string name(part->begin(), part->end());
  if (!valid_served_name(name)) return std::nullopt;
  return name;
}

// For a name the catalogue does not know, "anthropic/Claude-Sonnet-4.5-20250929" becomes
// "claude-sonnet-4-5". The catalogue is asked with the prefix whether or not the caller gave one,
// so both spellings find the same entry.
std::string normalize_claude_model_id(std::string_view model) {
  if (model.size() >= kAnthropicPrefix.size() && model.starts_with(kAnthropicPrefix)) {
    model.remove_prefix(kAnthropicPrefix.size());
  }
  std::string qualified(kAnthropicPrefix);
  qualified += model;
  const auto entry = catalog::catalog_resolve(qualified);
  std::string id = entry != nullptr ? entry->name : std::string(model);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.' || c == '_') c = '-';
  }
  // One trailing date stamp is dropped: "-20250929".
  if (const auto dash = id.rfind('-'); dash != std::string::npos && id.size() - dash - 1 == 8) {
    const std::string_view stamp = std::string_view(id).substr(dash + 1);
    if (stamp.find_first_not_of("0123456789") == std::string_view::npos) id.resize(dash);
  }
  return id;
}

model::ServedModelStatus infer_served_models(const nlohmann::json& answer, std::string_view requested) {
  std::set<std::string> names;  // ascending byte order
  if (const nlohmann::json* choices = json::array_member(answer, "choices")) {
    for (const auto& choice : *choices) {
      const nlohmann::json* message = json::object_member(choice, "message");
      const nlohmann::json* blocks = message != nullptr ? json::array_member(*message, "reasoning") : nullptr;
      if (blocks == nullptr) continue;
      for (const auto& block : *blocks) {
        if (!is_claude_signed_block(block)) continue;
        if (auto name = signature_model_id(*json::text_member(block, "signature"))) names.insert(std::move(*name));
      }
    }
  }
  // No readable signature proves nothing about the model, hence "unknown" and not "ok".
  if (names.empty()) return model::ServedModelStatus::unknown();
  const std::string wanted = normalize_claude_model_id(requested);
  // One differing name is enough, and the mismatch then lists all names found, including those
  // that do match the request. Names are compared normalised but reported as the signatures spell
  // them.
  for (const auto& name : names) {
    if (normalize_claude_model_id(name) != wanted) {
      return model::ServedModelStatus::mismatch(std::string(requested),
                                                std::vector<std::string>(names.begin(), names.end()));
    }
  }
  return model::ServedModelStatus::ok();
}

void set_served_model(nlohmann::json& answer, std::string_view requested) {
  if (!answer.is_object()) return;
  const auto status = infer_served_models(answer, requested);
  if (status.kind != model::ServedModelStatus::Kind::mismatch) return;
  std::string joined;
  for (const auto& name : status.served) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  answer["x-corvane-served-model"] = std::move(joined);
}

}  // namespace corvane::reasoning
