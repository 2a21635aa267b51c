#pragma once
// The relay's three ways with a streamed answer, for the differential targets: the fast way (plain deltas, the
// opening, quiet lifecycle events, message and chat events and the closing event recognised in one scan each, as
// the relay takes them by default), the way the relay takes with plain deltas off (each payload read once into a
// value) and the text way (each payload handed as text to the usage bookkeeping and the translation, as a stand-in
// translation or a wire read whole does). Each way runs the relay's own payload steps; each step is put in words:
// the chunk a client would be sent (priced as the relay prices it), its kept value, the usage reported and how the
// stream failed or ended. The three must tell the same; the fast way reads the body in the pieces taken from the
// input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/chunk_value_stream.hpp"
#include "dispatch/relay/payload_plan.hpp"
#include "dispatch/retained_stream.hpp"
#include "fuzz/support/fuzz.hpp"
#include "gateway/retention_limits.hpp"
#include "json/strict_equal.hpp"
#include "json/text.hpp"
#include "streaming/sse_parser.hpp"
#include "streaming/stream_state.hpp"

namespace corvane::fuzz {

using dispatch::relay::RelayWay;

// What one way made of a stream: a line per payload and one for the end, and the values the chunks were kept as.
struct RelayRecord {
  std::vector<std::string> lines;
  std::vector<std::optional<nlohmann::json>> values;
};

// The text with what the translation makes up afresh on each run made fixed: a moment (received_at), a UUID, and
// 32 or 64 hexadecimal digits after "_" (call ids).
inline std::string stable_ids(std::string text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // yyyy-mm-ddThh:mm:ss.f+Z
  auto moment = [&](std::size_t at) -> std::size_t {
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.";
    if (at + kShape.size() >= text.size()) return 0;
    for (std::size_t k = 0; k < kShape.size(); ++k) {
      const char c = text[at + k];
      if (kShape[k] == 'd' ? !digit(c) : c != kShape[k]) return 0;
    }
    std::size_t end = at + kShape.size();
    while (end < text.size() && digit(text[end])) ++end;
    return end < text.size() && text[end] == 'Z' && end > at + kShape.size() ? end + 1 - at : 0;
  };
  auto hex_run = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && hex(text[at + n])) ++n;
    return n;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (digit(text[i]) && (i == 0 || !digit(text[i - 1]))) {
      if (const std::size_t n = moment(i)) {
        out += 'T';
        i += n;
        continue;
      }
    }
    if (hex(text[i]) && (i == 0 || !hex(text[i - 1]))) {
      // 8-4-4-4-12
      std::size_t at = i;
      bool uuid = true;
      for (const std::size_t len : {8, 4, 4, 4, 12}) {
        if (hex_run(at) != len) {
          uuid = false;
          break;
        }
        at += len;
        if (len != 12) {
          if (at >= text.size() || text[at] != '-') {
            uuid = false;
            break;
          }
          ++at;
        }
      }
      if (uuid) {
        out += 'U';
        i = at;
        continue;
      }
    }
    if (text[i] == '_') {
      const std::size_t n = hex_run(i + 1);
      if (n == 32 || n == 64) {
        out += "_H";
        i += 1 + n;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

inline std::string usage_words(const std::optional<usage::CanonicalUsage>& usage) {
  if (!usage) return "none";
  return usage->usage.dump() + (usage->from_answer ? " answer" : "") + (usage->counts_present ? " counts" : "") +
         (usage->all_zero ? " zero" : "");
}

class RelayWayRun {
 public:
  RelayWayRun(const gateway::ReplayScope& scope, RelayWay way)
      : scope_(scope), retained_(dispatch::retained_stream_state_new(scope, gateway::RetentionLimits{})) {
    auto built = streaming::stream_state_new(scope, gateway::RetentionLimits{});
    if (built) {
      state_.emplace(std::move(*built));
      state_->keep_chunk_value = true;
      state_->defer_chunk_text = true;
      steps_.emplace(way, dispatch::relay::StreamTranslation{}, *state_, retained_);
    } else {
      record_.lines.push_back("state " + built.error().display());
      done_ = true;
    }
  }

  RelayRecord run(const std::vector<std::string_view>& pieces) {
    streaming::SseParser parser;
    std::size_t next = 0;
    std::string payload;
    while (!done_) {
      const streaming::SsePoll p = parser.poll_into(payload);
      switch (p.status) {
        case streaming::SseStatus::Frame:
          on_payload(payload);
          break;
        case streaming::SseStatus::NeedInput:
          if (next < pieces.size()) {
            parser.feed(pieces[next++]);
          } else {
            parser.end_of_body();
          }
          break;
        case streaming::SseStatus::Yield:
          break;
        case streaming::SseStatus::End:
          on_body_end();
          break;
        case streaming::SseStatus::Error:
          record_.lines.push_back("read error " + std::string(streaming::sse_error_message(p.error)));
          done_ = true;
          break;
      }
    }
    return std::move(record_);
  }

 private:
  // The chunk as the relay prices it and a client's encoder reads it: its text, and the value it was kept as.
  void put_chunk(std::string& line, dispatch::ValuedChunk chunk) {
    dispatch::relay::price_relay_chunk(scope_, chunk);
    line += " chunk " + stable_ids(dispatch::valued_chunk_text(chunk));
    record_.values.push_back(std::move(chunk.value));
  }

  void finish_usage(std::string& line) {
    line += " final " + usage_words(dispatch::retained_stream_take_final(retained_));
    line += " retained " + std::to_string(retained_.retained_bytes) + "/" + std::to_string(retained_.retained_items);
  }

  void on_payload(std::string& payload) {
    const std::string_view trimmed = json::trim_unicode_space(payload);
    if (trimmed.empty()) return;
    dispatch::relay::RelayPayloadPlan plan;
    dispatch::TextDeltaChunk delta;
    const dispatch::relay::PlainTake took = steps_->take_plain_delta(trimmed, payload, delta, plan);
    if (took == dispatch::relay::PlainTake::queued) {
      // The relay sends it as it is: a typed chunk, no usage, nothing ended.
      plan.translated = std::string();
      plan.delta = std::move(delta);
    } else if (took == dispatch::relay::PlainTake::no) {
      steps_->plan_payload(trimmed, payload, plan);
    }
    std::string line = "usage " + usage_words(plan.usage);
    if (plan.observe_error) {
      line += " observe error " + plan.observe_error->display();
      record_.lines.push_back(std::move(line));
      done_ = true;
      return;
    }
    if (retained_.error) {
      line += " retained error " + retained_.error->display();
      record_.lines.push_back(std::move(line));
      done_ = true;
      return;
    }
    if (!plan.translated) {
      line += " error " + plan.translated.error().display();
      record_.lines.push_back(std::move(line));
      done_ = true;
      return;
    }
    if (*plan.translated || plan.delta) {
      put_chunk(line, dispatch::ValuedChunk{plan.translated->value_or(std::string()), std::move(plan.value),
                                            std::move(plan.delta)});
    }
    if (state_->ended) {
      line += " ended";
      finish_usage(line);
      done_ = true;
    }
    record_.lines.push_back(std::move(line));
  }

  void on_body_end() {
    auto closing = streaming::finish_stream(*state_);
    std::string line = "end";
    finish_usage(line);
    if (!closing) {
      line += " error " + closing.error().display();
    } else if (*closing) {
      put_chunk(line, dispatch::ValuedChunk{std::move(**closing), std::exchange(state_->chunk_value, std::nullopt),
                                            std::nullopt});
    }
    record_.lines.push_back(std::move(line));
    done_ = true;
  }

  const gateway::ReplayScope& scope_;
  dispatch::RetainedStreamState retained_;
  std::optional<streaming::StreamState> state_;
  std::optional<dispatch::relay::RelayPayloadSteps> steps_;  // over the two states above
  bool done_ = false;
  RelayRecord record_;
};

// The two values alike, numbers of the same kind, texts alike once stable_ids has made them fixed.
inline bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same_value(*i, *j)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      return stable_ids(a.get<std::string>()) == stable_ids(b.get<std::string>());
    default:
      return json::json_strict_equal(a, b);
  }
}

inline void print_lines(const char* name, const RelayRecord& record) {
  std::fprintf(stderr, "%s:\n", name);
  for (const std::string& line : record.lines) std::fprintf(stderr, "  %s\n", line.c_str());
}

// The three ways over one stream must agree line for line and value for value (numbers of the same kind).
inline void check_relay_ways(const gateway::ReplayScope& scope, std::string_view body) {
  const RelayRecord text = RelayWayRun(scope, RelayWay::text).run({body});
  const RelayRecord once = RelayWayRun(scope, RelayWay::read_once).run({body});
  const RelayRecord fast = RelayWayRun(scope, RelayWay::fast).run(pieces(body));
  auto same = [](const RelayRecord& a, const RelayRecord& b) {
    if (a.lines != b.lines || a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (a.values[i].has_value() && b.values[i].has_value() && !same_value(*a.values[i], *b.values[i])) {
        return false;
      }
    }
    return true;
  };
  const bool once_agrees = same(text, once);
  const bool fast_agrees = same(text, fast);
  if (!once_agrees || !fast_agrees) {
    print_lines("text way", text);
    print_lines(once_agrees ? "fast way" : "read-once way", once_agrees ? fast : once);
  }
  CORVANE_FUZZ_CHECK(once_agrees);
  CORVANE_FUZZ_CHECK(fast_agrees);
}

}  // namespace corvane::fuzz
