// Streams of a Responses upstream (OpenAI, and xAI, which the relay reads once) on the relay's fast ways (plain
// text deltas, the opening, quiet lifecycle events, the closing event) against its general ones, and every usage
// the input holds through the plain Responses usage against the general conversion: each must give the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/relay.hpp"
#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/strict_equal.hpp"
#include "providers/openai_answer.hpp"
#include "providers/openai_family.hpp"
#include "usage/usage.hpp"

namespace {

using namespace corvane;
using Json = nlohmann::json;

// The plain usage's two stream views against the general conversions of the same value.
void check_plain_usage(const Json& usage) {
  const auto plain = providers::plain_responses_usage(usage);
  if (!plain) return;
  Json chat = providers::openai_usage_to_chat(usage);
  if (!chat.contains("reasoning_tokens")) {
    const Json* details = json::object_member(usage, "output_tokens_details");
    const Json* reasoning = details != nullptr ? json::object_member(*details, "reasoning_tokens") : nullptr;
    chat["reasoning_tokens"] = reasoning != nullptr ? *reasoning : Json(std::uint64_t{0});
  }
  CORVANE_FUZZ_CHECK(json::json_strict_equal(providers::plain_stream_usage_to_chat(*plain), chat));
  const auto general = usage::canonical_usage(model::WireFormat::openai_responses, usage::convert_usage(usage), false);
  CORVANE_FUZZ_CHECK(general.has_value());
  const usage::CanonicalUsage typed = providers::plain_stream_usage_canonical(*plain);
  CORVANE_FUZZ_CHECK(json::json_strict_equal(typed.usage, general->usage));
  CORVANE_FUZZ_CHECK(typed.from_answer == general->from_answer && typed.counts_present == general->counts_present &&
                     typed.all_zero == general->all_zero);
}

// Every object member named "usage" in the value, at any depth.
void check_usages_in(const Json& value, int depth = 0) {
  if (depth > 16) return;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "usage") check_plain_usage(member);
      check_usages_in(member, depth + 1);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) check_usages_in(item, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::private_home();
  static const auto openai = providers::openai_provider_new("fuzz-key");
  static const auto xai = providers::xai_provider_new("fuzz-key");
  const std::string_view body = fuzz::as_text(data, size);
  fuzz::check_relay_ways(openai->scope_for_model("gpt-6-sol"), body);
  fuzz::check_relay_ways(xai->scope_for_model("grok-9"), body);
  // The usages of the stream's events, and of the input read whole.
  streaming::SseParser parser;
  parser.feed(body);
  bool ended = false;
  for (;;) {
    const streaming::SsePoll p = parser.poll();
    if (p.status == streaming::SseStatus::Frame) {
      if (auto read = json::json_from_str_bounded(json::trim_unicode_space(p.frame), json::STREAM_JSON_BUDGET)) {
        check_usages_in(*read);
      }
    } else if (p.status == streaming::SseStatus::NeedInput && !ended) {
      // The parser takes the end only once it has read what it was fed.
      parser.end_of_body();
      ended = true;
    } else if (p.status != streaming::SseStatus::Yield) {
      break;
    }
  }
  if (auto whole = json::json_from_str_bounded(json::trim_unicode_space(body), json::STREAM_JSON_BUDGET)) {
    check_usages_in(*whole);
  }
  return 0;
}
