/*
 * Builds each body by appending straight to the caller's string, with no JSON tree built in
 * between. The chat answer is put together from literal pieces and the append helpers, while the
 * other four bodies go through JsonObjectWriter. All five writers run inside append_guarded, so
 * each returns true with one whole object appended, or false with the earlier text restored when
 * memory runs out. Statement order is member order, so moving a line changes what clients receive.
 */
#include "model/native_answer.hpp"

#include <new>
#include <stdexcept>

#include "json/write.hpp"

namespace corvane::model {
namespace {

using json::JsonObjectWriter;

// Commas go before each element but the first, so an empty vector gives [] and the texts a and b
// give ["a","b"].
void append_string_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    json::append_json_string(out, texts[i]);
  }
  out += ']';
}

// Member names written here need no escaping: each goes out with its quotes and separators as one piece.
void write_message(const ResponseMessage& m, std::string& out) {
  // The role is always written and comes first, so every later piece can carry its own leading
  // comma whichever optional members are missing.
  out += "{\"role\":";
  json::append_json_string(out, m.role);
  if (m.refusal) {
    out += ",\"refusal\":";
    json::append_json_string(out, *m.refusal);
  }
  out += ",\"content\":";
  json::append_json(out, m.content);
  if (m.tool_calls) {
    out += ",\"tool_calls\":";
    json::append_json(out, *m.tool_calls);
  }
  if (m.reasoning) {
    out += ",\"reasoning\":";
    json::append_json(out, *m.reasoning);
  }
  if (m.responses_output) {
    out += ",\"responses_output\":";
    json::append_json(out, *m.responses_output);
  }
  out += '}';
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
  // Shrinking a string does not allocate, so the rollback cannot run out of memory itself. With 10
  // bytes before and 300 after a failed write, the caller gets its 10 bytes back.
  out.resize(mark);
  return false;
}

}  // namespace

bool write_chat_response_json(const ChatResponse& r, std::string& out) {
  return append_guarded(out, [&] {
    // Room for the fixed part of a usual answer and its text, so the answer is not copied as it grows.
    const auto& content = r.message.content;
    // Only a hint: escapes and other members may still make the text grow. The is_string test
    // comes first because get_ref throws on any other type. With 200 bytes in out and a 5000-byte
    // text, room for 6224 is asked.
    out.reserve(out.size() + 1024 + (content.is_string() ? content.get_ref<const std::string&>().size() : 0));
    auto string = [&out](std::string_view name_piece, std::string_view value) {
      out += name_piece;
      json::append_json_string(out, value);
    };
    out += "{\"created_at\":";
    json::append_json_number(out, r.created_at);
    if (r.finish_reason) string(",\"finish_reason\":", *r.finish_reason);
    if (r.stop_sequence) string(",\"stop_sequence\":", *r.stop_sequence);
    // The two flags appear only when true; false leaves the member out.
    if (r.pause_turn) out += ",\"pause_turn\":true";
    if (r.context_window_exceeded) out += ",\"context_window_exceeded\":true";
    if (r.served_model) string(",\"x-corvane-served-model\":", *r.served_model);
    string(",\"id\":", r.id);
    string(",\"model\":", r.model);
    string(",\"provider\":", r.provider);
    out += ",\"message\":";
    write_message(r.message, out);
    if (r.reasoning) string(",\"reasoning\":", *r.reasoning);
    out += ",\"usage\":";
    write_usage_json(r.usage, out);
    out += ",\"latency_ms\":";
    json::append_json_number(out, r.latency_ms);
    out += '}';
  });
}

bool write_models_list_json(const ModelsList& list, std::string& out) {
  return append_guarded(out, [&] {
    JsonObjectWriter w(out);
    w.string("object", list.object);
    // The list is appended by hand to the text key() returns, so it must be closed before the next
    // key is written.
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
    // Only a mismatch carries details; ok gives just {"status":"ok"}.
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
  // Explicit ASCII ranges keep the result independent of the locale: "gpt-4.1" passes, "a b" fails
  // at the space, and so does any byte of a multi-byte UTF-8 character.
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::model
