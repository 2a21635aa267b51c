#pragma once
// A whole Chat Completions answer both ways the unary path reads it, for the differential targets: typed, when
// the provider's plain reader takes it, and in general (the value, the parse with its passes, the metadata charge
// and the pricing). When the plain reader takes an answer, the general way must answer too, with the same native
// answer, the same body and the same request-log record; what either way makes up afresh (an id, a time) aside.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/body/body_reader.hpp"
#include "dispatch/convert.hpp"
#include "dispatch/unary_completion.hpp"
#include "dispatch/usage_log.hpp"
#include "fuzz/support/fuzz.hpp"
#include "providers/provider.hpp"
#include "streaming/stream_state.hpp"
#include "usage/cost.hpp"

namespace corvane::fuzz {

struct AnswerMade {
  model::ChatResponse response;
  std::string body;
  std::string log;
};

inline AnswerMade answer_made(model::ChatResponse response, dispatch::UsageLogRecord record) {
  record.ts = {};
  AnswerMade out{std::move(response), {}, {}};
  CORVANE_FUZZ_CHECK(model::write_chat_response_json(out.response, out.body));
  CORVANE_FUZZ_CHECK(dispatch::write_usage_log_record_json(record, out.log));
  return out;
}

inline void check_plain_answer(const providers::Provider& provider, std::string_view model, std::string_view text) {
  using namespace std::chrono_literals;
  auto plain = provider.read_plain_answer(text);
  if (!plain) return;
  const gateway::ReplayScope scope = provider.scope_for_model(model);
  const std::string name = scope.provider;
  const bool made_id = !plain->id || plain->id->empty();
  const bool made_time = !plain->created;
  dispatch::price_plain_answer(scope, *plain);
  dispatch::UsageLogRecord typed_record = dispatch::usage_log_success_record(name, model, *plain, 3ms);
  AnswerMade typed = answer_made(dispatch::chat_response_from_plain(std::move(*plain), name, 7), std::move(typed_record));

  auto value = client::json_body_value(text);
  CORVANE_FUZZ_CHECK(value.has_value());
  auto parsed = provider.parse_response(model, std::move(*value));
  CORVANE_FUZZ_CHECK(parsed.has_value());
  CORVANE_FUZZ_CHECK(streaming::charge_chunk_metadata(*parsed, scope, false).has_value());
  usage::attach_cost(scope.provider, scope.model, *parsed);
  dispatch::UsageLogRecord general_record = dispatch::usage_log_success_record(name, model, *parsed, 3ms);
  AnswerMade general = answer_made(dispatch::chat_response_from_json(std::move(*parsed), name, 7),
                                   std::move(general_record));
  if (made_id) {
    CORVANE_FUZZ_CHECK(general.response.id.size() == typed.response.id.size());
    typed.response.id = general.response.id;
  }
  if (made_time) typed.response.created_at = general.response.created_at;
  if (made_id || made_time) {
    typed.body.clear();
    CORVANE_FUZZ_CHECK(model::write_chat_response_json(typed.response, typed.body));
  }
  if (typed.body != general.body || typed.log != general.log) {
    std::fprintf(stderr, "typed:   %s\n         %s\ngeneral: %s\n         %s\n", typed.body.c_str(), typed.log.c_str(),
                 general.body.c_str(), general.log.c_str());
  }
  CORVANE_FUZZ_CHECK(typed.body == general.body);
  CORVANE_FUZZ_CHECK(typed.log == general.log);
  CORVANE_FUZZ_CHECK(typed.response == general.response);
}

}  // namespace corvane::fuzz
