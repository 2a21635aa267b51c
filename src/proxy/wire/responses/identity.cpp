#include "proxy/wire/responses/identity.hpp"

#include <cstddef>
#include <limits>

#include "json/bounded.hpp"
#include "json/tokenizer.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"

namespace corvane::proxy::wire::responses {

namespace {
// Only the nesting is limited: the relay has already bounded every chunk it forwards.
constexpr corvane::json::JsonBudget kIdentityChunkBudget{128, std::numeric_limits<std::size_t>::max(),
                                                         std::numeric_limits<std::size_t>::max()};
}  // namespace

namespace {

// {"created","id","model","type"} written in name order from the chunk's members, without building the object.
server::SseEvent identity_of(const nlohmann::json& created, const nlohmann::json& id, const nlohmann::json& model) {
  server::SseEvent event{std::string(kResponseIdentityEvent), {}};
  std::string& out = event.data;
  out.reserve(128);
  out += R"({"created":)";
  corvane::json::append_json(out, created);
  out += R"(,"id":)";
  corvane::json::append_json(out, id);
  out += R"(,"model":)";
  corvane::json::append_json(out, model);
  out += R"(,"type":"response_identity"})";
  return event;
}

server::SseEvent identity_of(const nlohmann::json& chunk) {
  return identity_of(corvane::json::member_or_null(chunk, "created"), corvane::json::member_or_null(chunk, "id"),
                     corvane::json::member_or_null(chunk, "model"));
}

// The three members of an event's text read in one pass, each keeping its last value as the full reader's does;
// nothing when one of them is an array or object, or the text needs the full reader.
std::optional<server::SseEvent> scanned_identity(std::string_view text) {
  using corvane::json::ValueStart;
  corvane::json::Tokenizer tok(text);
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return std::nullopt;
  nlohmann::json created, id, model;
  std::string name_scratch, value_scratch;
  for (;;) {
    std::string_view name;
    const corvane::json::Step step = tok.next_member(name, name_scratch);
    if (step == corvane::json::Step::error) return std::nullopt;
    if (step == corvane::json::Step::end) break;
    nlohmann::json* slot = name == "created" ? &created : name == "id" ? &id : name == "model" ? &model : nullptr;
    if (slot == nullptr) {
      if (!tok.skip_value()) return std::nullopt;
      continue;
    }
    switch (tok.peek()) {
      case ValueStart::null:
        if (!tok.read_null()) return std::nullopt;
        *slot = nullptr;
        break;
      case ValueStart::boolean: {
        bool flag = false;
        if (!tok.read_bool(flag)) return std::nullopt;
        *slot = flag;
        break;
      }
      case ValueStart::number: {
        corvane::json::Number number;
        if (!tok.read_number(number)) return std::nullopt;
        *slot = corvane::json::json_number_value(number);
        break;
      }
      case ValueStart::string: {
        std::string_view value;
        if (!tok.read_string(value, value_scratch)) return std::nullopt;
        *slot = value;
        break;
      }
      default: return std::nullopt;  // an array or object, or no value
    }
  }
  if (!tok.finish()) return std::nullopt;
  return identity_of(created, id, model);
}

}  // namespace

std::optional<server::SseEvent> response_identity_event(std::string_view chunk) {
  auto parsed = corvane::json::json_from_str_bounded(chunk, kIdentityChunkBudget);
  if (!parsed) return std::nullopt;
  return identity_of(*parsed);
}

std::optional<server::SseEvent> value_identity_event(const nlohmann::json& chunk) {
  // What reading the chunk's compact text back would refuse is refused here too.
  if (!corvane::json::json_text_within_budget(chunk, kIdentityChunkBudget)) return std::nullopt;
  return identity_of(chunk);
}

std::optional<server::SseEvent> delta_identity_event(const dispatch::TextDeltaChunk& delta) {
  using Basis = dispatch::TextDeltaChunk::Basis;
  if (delta.kind == Basis::content) {
    // The plain content chunk of a model names only that model.
    return identity_of(nullptr, nullptr, nlohmann::json(delta.basis));
  }
  if (delta.kind == Basis::opening) {
    // The opening chunk carries the answer's id and creation time beside its model.
    return identity_of(nlohmann::json(delta.created), nlohmann::json(delta.text), nlohmann::json(delta.basis));
  }
  if (std::optional<server::SseEvent> scanned = scanned_identity(delta.basis)) return scanned;
  return response_identity_event(delta.basis);
}

bool is_response_identity(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kResponseIdentityEvent;
}

}  // namespace corvane::proxy::wire::responses
