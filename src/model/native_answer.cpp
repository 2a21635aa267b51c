#include "model/native_answer.hpp"

#include <new>
#include <stdexcept>

#include "json/write.hpp"

namespace corvane::model {
namespace {

using json::JsonObjectWriter;

void append_string_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    json::append_json_string(out, texts[i]);
  }
  out += ']';
}

void write_message(const ResponseMessage& m, std::string& out) {
  JsonObjectWriter w(out);
  w.string("role", m.role);
  if (m.refusal) w.string("refusal", *m.refusal);
  w.value("content", m.content);
  if (m.tool_calls) w.value("tool_calls", *m.tool_calls);
  if (m.reasoning) w.value("reasoning", *m.reasoning);
  if (m.responses_output) w.value("responses_output", *m.responses_output);
  w.finish();
}

// Appending can only fail by running out of memory; the text is then cut back to where it was.
template <class Write>
bool append_guarded(std::string& out, Write write) {
  const std::size_t mark = out.size();
  try {
    write();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out.resize(mark);
  return false;
}

}  // namespace

bool write_chat_response_json(const ChatResponse& r, std::string& out) {
  return append_guarded(out, [&] {
    JsonObjectWriter w(out);
    w.number("created_at", r.created_at);
    if (r.finish_reason) w.string("finish_reason", *r.finish_reason);
    if (r.served_model) w.string("x-corvane-served-model", *r.served_model);
    w.string("id", r.id);
    w.string("model", r.model);
    w.string("provider", r.provider);
    write_message(r.message, w.key("message"));
    if (r.reasoning) w.string("reasoning", *r.reasoning);
    write_usage_json(r.usage, w.key("usage"));
    w.number("latency_ms", r.latency_ms);
    w.finish();
  });
}

bool write_models_list_json(const ModelsList& list, std::string& out) {
  return append_guarded(out, [&] {
    JsonObjectWriter w(out);
    w.string("object", list.object);
    std::string& data = w.key("data");
    data += '[';
    for (std::size_t i = 0; i < list.data.size(); ++i) {
      if (i != 0) data += ',';
      const auto& e = list.data[i];
      JsonObjectWriter entry(data);
      entry.string("id", e.id);
      entry.string("object", e.object);
      entry.number("created", e.created);
      entry.string("owned_by", e.owned_by);
      entry.finish();
    }
    data += ']';
    std::string& models = w.key("models");
    models += '[';
    for (std::size_t i = 0; i < list.models.size(); ++i) {
      if (i != 0) models += ',';
      const auto& m = list.models[i];
      JsonObjectWriter summary(models);
      summary.string("id", m.id);
      summary.string("provider", m.provider);
      summary.string("name", m.name);
      summary.finish();
    }
    models += ']';
    w.finish();
  });
}

bool write_health_json(const HealthStatus& health, std::string& out) {
  return append_guarded(out, [&] {
    JsonObjectWriter w(out);
    w.string("status", health.status);
    append_string_list(w.key("providers"), health.providers);
    w.finish();
  });
}

bool write_error_body_json(const ErrorBody& body, std::string& out) {
  return append_guarded(out, [&] {
    JsonObjectWriter w(out);
    JsonObjectWriter detail(w.key("error"));
    detail.string("code", body.error.code);
    detail.string("message", body.error.message);
    detail.finish();
    w.finish();
  });
}

bool write_served_model_status_json(const ServedModelStatus& status, std::string& out) {
  return append_guarded(out, [&] {
    JsonObjectWriter w(out);
    switch (status.kind) {
      case ServedModelStatus::Kind::ok: w.string("status", "ok"); break;
      case ServedModelStatus::Kind::unknown: w.string("status", "unknown"); break;
      case ServedModelStatus::Kind::mismatch:
        w.string("status", "mismatch");
        w.string("requested", status.requested);
        append_string_list(w.key("served"), status.served);
        break;
    }
    w.finish();
  });
}

bool model_id_chars_valid(std::string_view id) {
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::model
