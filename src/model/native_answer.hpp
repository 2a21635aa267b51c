#pragma once
// The gateway's own answers on its native endpoints, written member by member straight into the answer text in
// the order clients see: the chat answer, the model list, the health and error bodies, and the served-model
// status of the request log. Only writers exist; nothing here is read back.
//
// Writers append one compact JSON object (no framing) and report whether the text could grow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/usage.hpp"

namespace corvane::model {

struct ResponseMessage {
  std::string role = "assistant";
  std::optional<std::string> refusal;
  nlohmann::json content;  // text, content parts or null; always written
  std::optional<nlohmann::json> tool_calls;
  std::optional<nlohmann::json> reasoning;
  std::optional<nlohmann::json> responses_output;

  bool operator==(const ResponseMessage&) const = default;
};

struct ChatResponse {
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::string> finish_reason;
  std::optional<std::string> served_model;  // JSON member "x-corvane-served-model"
  std::string id;
  std::string model;
  std::string provider;
  ResponseMessage message;
  std::optional<std::string> reasoning;
  Usage usage;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> stop_sequence;  // the sequence the answer stopped on, when it did
  bool pause_turn = false;  // the turn paused (server tools) and may be continued; its finish reason is "stop"
  bool context_window_exceeded = false;  // cut off because the context window filled; its finish reason is "length"

  bool operator==(const ChatResponse&) const = default;
};

struct ModelListEntry {
  std::string id;
  std::string object = "model";
  std::int64_t created = 0;  // Unix seconds of the release date, 0 when unknown
  std::string owned_by;

  bool operator==(const ModelListEntry&) const = default;
};

struct ModelSummary {
  std::string id;
  std::string provider;
  std::string name;

  bool operator==(const ModelSummary&) const = default;
};

struct ModelsList {
  std::string object = "list";
  std::vector<ModelListEntry> data;
  std::vector<ModelSummary> models;

  bool operator==(const ModelsList&) const = default;
};

struct HealthStatus {
  std::string status = "ok";
  std::vector<std::string> providers;

  bool operator==(const HealthStatus&) const = default;
};

struct ErrorDetail {
  std::string code;  // machine code, "rate_limited" say
  std::string message;

  bool operator==(const ErrorDetail&) const = default;
};

struct ErrorBody {
  ErrorDetail error;

  bool operator==(const ErrorBody&) const = default;
};

// Whether the model that served an answer is the one asked for.
struct ServedModelStatus {
  enum class Kind : std::uint8_t { ok, mismatch, unknown };
  Kind kind = Kind::unknown;
  std::string requested;            // mismatch only
  std::vector<std::string> served;  // mismatch only: distinct, ascending

  static ServedModelStatus ok() { return {Kind::ok, {}, {}}; }
  static ServedModelStatus unknown() { return {Kind::unknown, {}, {}}; }
  static ServedModelStatus mismatch(std::string requested, std::vector<std::string> served) {
    return {Kind::mismatch, std::move(requested), std::move(served)};
  }

  bool operator==(const ServedModelStatus&) const = default;
};

bool write_chat_response_json(const ChatResponse& response, std::string& out);
bool write_models_list_json(const ModelsList& list, std::string& out);
bool write_health_json(const HealthStatus& health, std::string& out);
bool write_error_body_json(const ErrorBody& body, std::string& out);
bool write_served_model_status_json(const ServedModelStatus& status, std::string& out);

// True when every byte is an ASCII letter or digit or one of - . / : _ (so also for the empty text).
bool model_id_chars_valid(std::string_view id);

}  // namespace corvane::model
