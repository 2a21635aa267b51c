#pragma once
// A typed whole answer as the chat handler leaves it beside its text: the base the plain renderings' tables vary.
#include "model/native_answer.hpp"

namespace corvane::proxy::wire::test {

// Text with every usage counter and a cost, a finish reason and a served model.
inline model::ChatResponse typed_text_answer() {
  model::ChatResponse base;
  base.created_at = 1;
  base.finish_reason = "stop";
  base.served_model = "served-m";
  base.id = "chatcmpl-1";
  base.model = "m";
  base.provider = "vllm";
  base.message.content = "The quick brown fox.";
  base.usage.input_tokens = 240;
  base.usage.uncached_input_tokens = 200;
  base.usage.output_tokens = 11;
  base.usage.total_tokens = 251;
  base.usage.cache_read_tokens = 40;
  base.usage.cache_write_tokens = 3;
  base.usage.cost_usd = 0.000123;
  base.usage.cost_source = "catalog";
  base.latency_ms = 7;
  return base;
}

}  // namespace corvane::proxy::wire::test
