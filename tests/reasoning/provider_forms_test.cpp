/*
 * Tests how stored reasoning blocks are turned back into provider formats, and how the optional
 * reader parses them. One table feeds each block to both the Gemini and the Anthropic converter,
 * so a row shows where one format can be produced and the other cannot. An empty optional means
 * the block has no form for that provider. The reader test then checks that parsed members survive
 * and that incomplete blocks are refused.
 */
#include "reasoning/provider_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvane::reasoning {
namespace {

using nlohmann::json;

json origin() {
  return {{"provider", "anthropic"},
          {"model", "claude-x"},
          {"family", "claude"},
          {"wire", "anthropic-messages"},
          {"received_at", "2025-01-01T00:00:00Z"}};
}

// Takes the members by value and adds the origin, without which a block is refused. Rows that test
// a missing origin therefore build their JSON directly.
json block(json members) {
  members["origin"] = origin();
  return members;
}

// An empty optional in gemini or anthropic is itself an expectation: that converter must return
// nothing for the value.
struct FormCase {
  const char* name;
  json value;
  std::optional<json> gemini;
  std::optional<json> anthropic;
};

TEST(ReasoningProviderForms, GeminiPartAndAnthropicBlock) {
  // The payload texts and signatures differ from those in the blocks, so the result reveals its
  // source: "original" came from the payload, "differs" from the block's own members.
  const json thinking_payload{{"type", "thinking"}, {"thinking", "original"}, {"signature", "orig-sig"}};
  const json redacted_payload{{"type", "redacted_thinking"}, {"data", "orig-data"}};
  // Anthropic needs a signature together with text, though the text may be empty, while Gemini
  // also accepts unsigned text. A payload is returned whole for Anthropic only when its type fits
  // the block's kind: thinking for text, redacted_thinking for redacted. Otherwise the block's own
  // members are used. Gemini takes nothing from the payload, so a text block holding only a
  // payload gives no part. Encrypted blocks have no Anthropic form, even with a thinking payload,
  // but their text can still become a Gemini part.
  const std::vector<FormCase> cases = {
      {"signed_text", block({{"kind", "text"}, {"text", "T"}, {"signature", "S"}}),
       json{{"text", "T"}, {"thought", true}, {"thoughtSignature", "S"}},
       json{{"signature", "S"}, {"thinking", "T"}, {"type", "thinking"}}},
      {"unsigned_text", block({{"kind", "text"}, {"text", "T"}}), json{{"text", "T"}, {"thought", true}}, std::nullopt},
      {"empty_signed_text", block({{"kind", "text"}, {"text", ""}, {"signature", "S"}}),
       json{{"text", ""}, {"thought", true}, {"thoughtSignature", "S"}},
       json{{"signature", "S"}, {"thinking", ""}, {"type", "thinking"}}},
      {"signature_without_text", block({{"kind", "text"}, {"signature", "S"}}), std::nullopt, std::nullopt},
      {"thinking_payload_reused",
       block({{"kind", "text"}, {"text", "differs"}, {"signature", "S"}, {"payload", thinking_payload}}),
       json{{"text", "differs"}, {"thought", true}, {"thoughtSignature", "S"}}, thinking_payload},
      {"thinking_payload_reused_without_signature", block({{"kind", "text"}, {"payload", thinking_payload}}),
       std::nullopt, thinking_payload},
      {"redacted_payload_on_text_not_reused",
       block({{"kind", "text"}, {"text", "T"}, {"signature", "S"}, {"payload", redacted_payload}}),
       json{{"text", "T"}, {"thought", true}, {"thoughtSignature", "S"}},
       json{{"signature", "S"}, {"thinking", "T"}, {"type", "thinking"}}},
      {"redacted_with_data", block({{"kind", "redacted"}, {"data", "D"}}), std::nullopt,
       json{{"data", "D"}, {"type", "redacted_thinking"}}},
      {"redacted_without_data", block({{"kind", "redacted"}, {"signature", "S"}}), std::nullopt, std::nullopt},
      {"redacted_payload_reused", block({{"kind", "redacted"}, {"data", "D"}, {"payload", redacted_payload}}),
       std::nullopt, redacted_payload},
      {"thinking_payload_on_redacted_not_reused",
       block({{"kind", "redacted"}, {"data", "D"}, {"payload", thinking_payload}}), std::nullopt,
       json{{"data", "D"}, {"type", "redacted_thinking"}}},
      {"encrypted_with_text", block({{"kind", "encrypted"}, {"data", "E"}, {"text", "summary"}, {"signature", "S"}}),
       json{{"text", "summary"}, {"thought", true}, {"thoughtSignature", "S"}}, std::nullopt},
      {"encrypted_with_thinking_payload", block({{"kind", "encrypted"}, {"data", "E"}, {"payload", thinking_payload}}),
       std::nullopt, std::nullopt},
      {"no_origin", json{{"kind", "text"}, {"text", "T"}, {"signature", "S"}}, std::nullopt, std::nullopt},
      {"unknown_kind", block({{"kind", "thinking"}, {"text", "T"}, {"signature", "S"}}), std::nullopt, std::nullopt},
      {"text_of_wrong_kind", block({{"kind", "text"}, {"text", 5}, {"signature", "S"}}), std::nullopt, std::nullopt},
      {"not_an_object", json("T"), std::nullopt, std::nullopt},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both converters run on the same block, and the trace above names the failing row.
    EXPECT_EQ(reasoning_block_to_gemini_part(c.value), c.gemini);
    EXPECT_EQ(reasoning_block_to_anthropic(c.value), c.anthropic);
  }
}

TEST(ReasoningProviderForms, OptionalReaderKeepsEveryMember) {
  const json payload{{"type", "reasoning"}, {"id", "rs_1"}};
  // Members outside the provider forms, such as item_id and source_field, must survive too. Kind
  // and family arrive as strings and are read into enum values.
  const auto read = reasoning_block_from_json_opt(block({{"kind", "encrypted"},
                                                         {"data", "E"},
                                                         {"item_id", "rs_1"},
                                                         {"payload", payload},
                                                         {"source_field", "reasoning_details"}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, model::ReasoningKind::encrypted);
  EXPECT_EQ(read->data, "E");
  EXPECT_EQ(read->item_id, "rs_1");
  EXPECT_EQ(read->payload, payload);
  EXPECT_EQ(read->source_field, "reasoning_details");
  EXPECT_EQ(read->origin.model, "claude-x");
  EXPECT_EQ(read->origin.family, model::ModelFamily::claude);

  // Three separate refusals: a block with no origin, one with no kind, and a value that is not an
  // object. Each gives an empty optional.
  EXPECT_FALSE(reasoning_block_from_json_opt(json{{"kind", "text"}, {"text", "T"}}));
  EXPECT_FALSE(reasoning_block_from_json_opt(block({{"text", "T"}})));
  EXPECT_FALSE(reasoning_block_from_json_opt(json(nullptr)));
}

}  // namespace
}  // namespace corvane::reasoning
