#include "proxy/wire/plain_answer.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "json/tokenizer.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "proxy/wire/messages_response.hpp"

namespace corvane::proxy::wire {
namespace {

using json::Tokenizer;
using json::ValueStart;

// Far below the answer budget's nesting (the tokenizer's allowance here): whatever this reader accepts, the general
// reader accepts too.
constexpr std::size_t kPlainDepth = 16;

// A scalar member as the rendering repeats it. A text is a view: into the answer's own text or typed answer, or into
// `owned` where its escapes had to be decoded. Fields are read and written in place, never moved.
struct Scalar {
  enum class Kind : std::uint8_t { absent, null, boolean, text, number };
  Kind kind = Kind::absent;
  bool flag = false;
  std::string_view text;
  json::Number number;
  std::string owned;

  bool present() const { return kind != Kind::absent; }
  bool is_text() const { return kind == Kind::text; }
  bool is_true() const { return kind == Kind::boolean && flag; }
};

// The members of an answer the Chat and Messages bodies show.
struct PlainFields {
  Scalar finish_reason, created, created_at, id, model, served, stop_sequence, pause_turn, context_full;
  Scalar content, refusal;
  Scalar cost_source, cost_usd;
  // The counters normalized_answer_usage would give: a non-negative integer, else 0.
  std::uint64_t uncached_input = 0, reasoning = 0, output = 0, total = 0, cache_read = 0, cache_write = 0;
};

// Reads the scalar the tokenizer is at; false for an array, an object or bad text.
bool read_scalar(Tokenizer& tok, Scalar& out) {
  switch (tok.peek()) {
    case ValueStart::null: out.kind = Scalar::Kind::null; return tok.read_null();
    case ValueStart::boolean: out.kind = Scalar::Kind::boolean; return tok.read_bool(out.flag);
    case ValueStart::number: out.kind = Scalar::Kind::number; return tok.read_number(out.number);
    case ValueStart::string: out.kind = Scalar::Kind::text; return tok.read_string(out.text, out.owned);
    default: return false;
  }
}

bool read_message(Tokenizer& tok, PlainFields& fields) {
  json::MembersSeen seen;
  return json::read_members(tok, [&](std::string_view name) {
    if (name == "content") return seen.first(0) && read_scalar(tok, fields.content);
    if (name == "refusal") return seen.first(1) && read_scalar(tok, fields.refusal);
    if (name == "tool_calls" || name == "reasoning") return false;  // receipts to issue: the general path
    return tok.skip_value_nested();
  });
}

bool read_counter(Tokenizer& tok, std::uint64_t& out) {
  const ValueStart start = tok.peek();
  if (start == ValueStart::object || start == ValueStart::array) return tok.skip_value_nested();
  Scalar value;
  if (!read_scalar(tok, value)) return false;
  // The reader gives a non-negative integer the unsigned kind; anything else counts 0.
  if (value.kind == Scalar::Kind::number && value.number.kind == json::Number::Kind::unsigned_integer) {
    out = value.number.u;
  }
  return true;
}

bool read_usage(Tokenizer& tok, PlainFields& fields) {
  if (tok.peek() != ValueStart::object) return tok.skip_value_nested();  // no usage object: all counters 0
  struct Counter {
    std::string_view name;
    std::uint64_t* value;
  };
  const Counter counters[] = {
      {"uncached_input_tokens", &fields.uncached_input}, {"reasoning_tokens", &fields.reasoning},
      {"output_tokens", &fields.output},                 {"total_tokens", &fields.total},
      {"cache_read_tokens", &fields.cache_read},         {"cache_write_tokens", &fields.cache_write},
  };
  json::MembersSeen seen;
  return json::read_members(tok, [&](std::string_view name) {
    for (unsigned i = 0; i < std::size(counters); ++i) {
      if (name == counters[i].name) return seen.first(i) && read_counter(tok, *counters[i].value);
    }
    if (name == "cost_source") return seen.first(6) && read_scalar(tok, fields.cost_source);
    if (name == "cost_usd") return seen.first(7) && read_scalar(tok, fields.cost_usd);
    return tok.skip_value_nested();
  });
}

bool read_answer(std::string_view text, PlainFields& fields) {
  Tokenizer tok(text, kPlainDepth);
  json::MembersSeen seen;
  const bool read = json::read_members(tok, [&](std::string_view name) {
    if (name == "message") return seen.first(0) && read_message(tok, fields);
    if (name == "usage") return seen.first(1) && read_usage(tok, fields);
    if (name == "finish_reason") return seen.first(2) && read_scalar(tok, fields.finish_reason);
    if (name == "created") return seen.first(3) && read_scalar(tok, fields.created);
    if (name == "id") return seen.first(4) && read_scalar(tok, fields.id);
    if (name == "model") return seen.first(5) && read_scalar(tok, fields.model);
    if (name == "x-corvane-served-model") return seen.first(6) && read_scalar(tok, fields.served);
    if (name == "created_at") return seen.first(7) && read_scalar(tok, fields.created_at);
    if (name == "stop_sequence") return seen.first(8) && read_scalar(tok, fields.stop_sequence);
    if (name == "pause_turn") return seen.first(9) && read_scalar(tok, fields.pause_turn);
    if (name == "context_window_exceeded") return seen.first(10) && read_scalar(tok, fields.context_full);
    return tok.skip_value_nested();
  });
  return read && seen.has(0) && tok.finish();
}

// A member the general rendering copies from the answer: absent reads as null.
void append_scalar(std::string& out, const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::absent:
    case Scalar::Kind::null: json::append_json_null(out); return;
    case Scalar::Kind::boolean: json::append_json_bool(out, value.flag); return;
    case Scalar::Kind::text: json::append_json_string(out, value.text); return;
    case Scalar::Kind::number: break;
  }
  switch (value.number.kind) {
    case json::Number::Kind::unsigned_integer: json::append_json_number(out, value.number.u); return;
    case json::Number::Kind::signed_integer: json::append_json_number(out, value.number.i); return;
    case json::Number::Kind::floating: json::append_json_double(out, value.number.d); return;
  }
}

// A scalar among pieces: the usual ones (null, a count) go with the pieces, the others are written at once.
void put_scalar(json::JsonPieces& pieces, std::string& out, const Scalar& value) {
  if (value.kind == Scalar::Kind::absent || value.kind == Scalar::Kind::null) {
    pieces.piece("null");
  } else if (value.kind == Scalar::Kind::number && value.number.kind == json::Number::Kind::unsigned_integer) {
    pieces.count(value.number.u);
  } else {
    pieces.flush();
    append_scalar(out, value);
  }
}

// A text among pieces.
void put_text(json::JsonPieces& pieces, std::string& out, std::string_view text) {
  pieces.flush();
  json::append_json_string(out, text);
}

// The members of each object below stand in name order, as the general rendering's objects hold them.

// The two cost members, which stand at the same place among the names of both bodies' usage.
void put_costs(json::JsonPieces& pieces, std::string& out, const PlainFields& fields) {
  pieces.piece(R"(,"cost_source":)");
  put_scalar(pieces, out, fields.cost_source);
  pieces.piece(R"(,"cost_usd":)");
  put_scalar(pieces, out, fields.cost_usd);
}

// The end of both bodies: the shown counters close the usage, the served model comes last.
void put_closing(json::JsonPieces& pieces, std::string& out, const PlainFields& fields) {
  pieces.piece(R"(,"x-corvane-usage":{"cache_read_tokens":)").count(fields.cache_read);
  pieces.piece(R"(,"cache_write_tokens":)").count(fields.cache_write);
  pieces.piece(R"(,"output_tokens":)").count(fields.output);
  pieces.piece(R"(,"reasoning_tokens":)").count(fields.reasoning);
  pieces.piece(R"(,"uncached_input_tokens":)").count(fields.uncached_input);
  pieces.piece("}}");
  if (fields.served.present()) {
    pieces.piece(R"(,"x-corvane-served-model":)");
    put_scalar(pieces, out, fields.served);
  }
  pieces.piece("}").flush();
}

void append_chat(std::string& out, const PlainFields& fields, std::string_view finish_reason, WallSeconds now) {
  json::JsonPieces pieces(out);
  pieces.piece(R"({"choices":[{"finish_reason":)");
  put_text(pieces, out, finish_reason);
  pieces.piece(R"(,"index":0,"message":{"content":)");
  put_scalar(pieces, out, fields.content);
  if (fields.refusal.present()) {
    pieces.piece(R"(,"refusal":)");
    put_scalar(pieces, out, fields.refusal);
  }
  pieces.piece(R"(,"role":"assistant"}}],"created":)");
  const bool integer_time = fields.created_at.kind == Scalar::Kind::number &&
                            fields.created_at.number.kind != json::Number::Kind::floating;
  if (fields.created.present()) {
    put_scalar(pieces, out, fields.created);
  } else if (integer_time) {
    put_scalar(pieces, out, fields.created_at);
  } else {
    pieces.flush();
    json::append_json_number(out, now());
  }
  pieces.piece(R"(,"id":)");
  put_scalar(pieces, out, fields.id);
  pieces.piece(R"(,"model":)");
  put_scalar(pieces, out, fields.model);
  pieces.piece(R"(,"object":"chat.completion","usage":{"cache_read_tokens":)").count(fields.cache_read);
  pieces.piece(R"(,"cache_write_tokens":)").count(fields.cache_write);
  pieces.piece(R"(,"completion_tokens":)").count(fields.output);
  pieces.piece(R"(,"completion_tokens_details":{"reasoning_tokens":)").count(fields.reasoning);
  pieces.piece("}");
  put_costs(pieces, out, fields);
  pieces.piece(R"(,"prompt_tokens":)")
      .count(model::add_saturating(model::add_saturating(fields.uncached_input, fields.cache_read), fields.cache_write));
  pieces.piece(R"(,"prompt_tokens_details":{"cached_tokens":)").count(fields.cache_read);
  pieces.piece(R"(},"total_tokens":)").count(fields.total);
  put_closing(pieces, out, fields);
}

void put_text_block(json::JsonPieces& pieces, std::string& out, bool& first, std::string_view text) {
  if (!first) pieces.piece(",");
  first = false;
  pieces.piece(R"({"text":)");
  put_text(pieces, out, text);
  pieces.piece(R"(,"type":"text"})");
}

void append_messages(std::string& out, const PlainFields& fields, std::string_view finish_reason) {
  json::JsonPieces pieces(out);
  pieces.piece(R"({"content":[)");
  bool first = true;
  if (fields.content.is_text() && !fields.content.text.empty()) {
    put_text_block(pieces, out, first, fields.content.text);
  }
  if (fields.refusal.is_text()) put_text_block(pieces, out, first, fields.refusal.text);
  pieces.piece(R"(],"id":)");
  put_scalar(pieces, out, fields.id);
  pieces.piece(R"(,"model":)");
  put_scalar(pieces, out, fields.model);
  // As messages_ending reads it: a sequence text on an answer that stopped, flags that are true.
  const bool on_sequence = finish_reason == "stop" && fields.stop_sequence.is_text();
  const MessagesEnding ending{on_sequence, fields.pause_turn.is_true(), fields.context_full.is_true()};
  pieces.piece(R"(,"role":"assistant","stop_reason":)");
  put_text(pieces, out, messages_stop_reason(finish_reason, ending));
  pieces.piece(R"(,"stop_sequence":)");
  if (on_sequence) {
    put_text(pieces, out, fields.stop_sequence.text);
  } else {
    pieces.piece("null");
  }
  pieces.piece(R"(,"type":"message","usage":{"cache_creation_input_tokens":)").count(fields.cache_write);
  pieces.piece(R"(,"cache_read_input_tokens":)").count(fields.cache_read);
  put_costs(pieces, out, fields);
  pieces.piece(R"(,"input_tokens":)").count(fields.uncached_input);
  pieces.piece(R"(,"output_tokens":)").count(fields.output);
  put_closing(pieces, out, fields);
}

void set_text(Scalar& out, const std::optional<std::string>& text) {
  if (!text) return;
  out.kind = Scalar::Kind::text;
  out.text = *text;
}

// A flag the answer's text writes only when it is true.
void set_flag(Scalar& out, bool flag) {
  if (!flag) return;
  out.kind = Scalar::Kind::boolean;
  out.flag = true;
}

// A JSON scalar as the text reader would give it back from its written text; false for anything else.
bool scalar_of(const nlohmann::json& value, Scalar& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out.kind = Scalar::Kind::null; return true;
    case Type::boolean: out.kind = Scalar::Kind::boolean; out.flag = value.get<bool>(); return true;
    case Type::string: {
      // The writer spells a malformed sequence as U+FFFD: written and read back once, the text is what reads back.
      const std::string& text = value.get_ref<const std::string&>();
      if (json::is_valid_utf8(text)) {
        out.kind = Scalar::Kind::text;
        out.text = text;
        return true;
      }
      return false;
    }
    case Type::number_unsigned:
      out.kind = Scalar::Kind::number;
      out.number = json::Number{json::Number::Kind::unsigned_integer, value.get<std::uint64_t>(), 0, 0.0};
      return true;
    case Type::number_integer: {
      const auto n = value.get<std::int64_t>();
      out.kind = Scalar::Kind::number;
      // Written as digits, a non-negative integer reads back unsigned.
      out.number = n >= 0 ? json::Number{json::Number::Kind::unsigned_integer, static_cast<std::uint64_t>(n), 0, 0.0}
                          : json::Number{json::Number::Kind::signed_integer, 0, n, 0.0};
      return true;
    }
    case Type::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) {  // written as null
        out.kind = Scalar::Kind::null;
        return true;
      }
      out.kind = Scalar::Kind::number;
      out.number = json::Number{json::Number::Kind::floating, 0, 0, d};
      return true;
    }
    default: return false;
  }
}

// The fields the text reader would take from model::write_chat_response_json's text of `answer`.
bool fields_of(const model::ChatResponse& answer, PlainFields& fields) {
  const model::ResponseMessage& message = answer.message;
  // Receipts to issue, or output only the Responses form shows: the general path.
  if (message.tool_calls || message.reasoning || message.responses_output) return false;
  if (!scalar_of(message.content, fields.content)) return false;
  set_text(fields.refusal, message.refusal);
  set_text(fields.finish_reason, answer.finish_reason);
  set_text(fields.served, answer.served_model);
  set_text(fields.stop_sequence, answer.stop_sequence);
  set_flag(fields.pause_turn, answer.pause_turn);
  set_flag(fields.context_full, answer.context_window_exceeded);
  fields.id.kind = Scalar::Kind::text;
  fields.id.text = answer.id;
  fields.model.kind = Scalar::Kind::text;
  fields.model.text = answer.model;
  // Written as digits, a non-negative time reads back unsigned.
  fields.created_at.kind = Scalar::Kind::number;
  fields.created_at.number =
      answer.created_at >= 0
          ? json::Number{json::Number::Kind::unsigned_integer, static_cast<std::uint64_t>(answer.created_at), 0, 0.0}
          : json::Number{json::Number::Kind::signed_integer, 0, answer.created_at, 0.0};
  const model::Usage& usage = answer.usage;
  fields.uncached_input = usage.uncached_input_tokens;
  fields.reasoning = usage.reasoning_tokens;
  fields.output = usage.output_tokens;
  fields.total = usage.total_tokens;
  fields.cache_read = usage.cache_read_tokens;
  fields.cache_write = usage.cache_write_tokens;
  set_text(fields.cost_source, usage.cost_source);
  // The text always carries the cost: null when there is none or it is not finite.
  fields.cost_usd.kind = Scalar::Kind::null;
  if (usage.cost_usd && std::isfinite(*usage.cost_usd)) {
    fields.cost_usd.kind = Scalar::Kind::number;
    fields.cost_usd.number = json::Number{json::Number::Kind::floating, 0, 0, *usage.cost_usd};
  }
  return true;
}

std::optional<PlainAnswerText> write_plain(PlainFields& fields, NativeWire dialect, WallSeconds now,
                                           std::size_t expected_size) {
  const std::string_view finish_reason =
      fields.finish_reason.is_text() ? std::string_view(fields.finish_reason.text) : std::string_view("stop");
  PlainAnswerText answer;
  answer.body.reserve(expected_size + 256);
  if (dialect == NativeWire::Chat) {
    append_chat(answer.body, fields, finish_reason, now);
  } else {
    append_messages(answer.body, fields, finish_reason);
  }
  if (fields.served.is_text()) answer.served_model = std::string(fields.served.text);
  return answer;
}

}  // namespace

std::optional<PlainAnswerText> render_plain_answer(std::string_view text, NativeWire dialect, WallSeconds now) {
  if (dialect != NativeWire::Chat && dialect != NativeWire::Messages) return std::nullopt;
  PlainFields fields;
  if (!read_answer(text, fields)) return std::nullopt;
  return write_plain(fields, dialect, now, text.size());
}

std::optional<PlainAnswerText> render_plain_answer(const model::ChatResponse& answer, NativeWire dialect,
                                                   WallSeconds now) {
  if (dialect != NativeWire::Chat && dialect != NativeWire::Messages) return std::nullopt;
  PlainFields fields;
  if (!fields_of(answer, fields)) return std::nullopt;
  const std::size_t content_size = fields.content.is_text() ? fields.content.text.size() : 0;
  return write_plain(fields, dialect, now, content_size + 512);
}

}  // namespace corvane::proxy::wire
