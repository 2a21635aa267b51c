/*
 * Tests how the model that really answered is read from Claude reasoning signatures and compared
 * with the requested one. The path runs from the protobuf field walker, through Base64 decoding
 * and three nested fields, to a model name, which is normalized and compared over the blocks of an
 * answer. The last step writes a response member when the names differ. Small encoders build
 * signatures of exact sizes for the limits, and malformed input must give an empty or unknown
 * result at each stage.
 */
#include "reasoning/served_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using Status = model::ServedModelStatus;

constexpr const char* kOpus41 = "EhMKETIPY2xhdWRlLW9wdXMtNC0x";     // claude-opus-4-1
constexpr const char* kOpus48 = "EhMKETIPY2xhdWRlLW9wdXMtNC04";     // claude-opus-4-8
constexpr const char* kSonnet45 = "EhUKEzIRY2xhdWRlLXNvbm5ldC00LTU=";  // claude-sonnet-4-5

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Turns each three bytes into four characters and pads the last group: one leftover byte gives two
// characters and "==", two give three and "=".
std::string encode_base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The cast to unsigned char comes first because a byte of 0x80 or more may be negative as a
    // char, and sign extension would then spoil the upper bits of the group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Writes seven bits at a time, lowest first, with the top bit set while more follow. For 150 the
// low bits are 0x16, stored as 0x96, and the rest is 1, giving 96 01. The loop tests at its end so
// that 0 still yields one byte.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

std::string length_delimited(std::uint64_t field, std::string_view content) {
  // The tag holds the field number above a three-bit wire type, where 2 means length-delimited:
  // field 2 gives 2 << 3 | 2 = 0x12.
  return varint(field << 3 | 2) + varint(content.size()) + std::string(content);
}

// Fields 2, 1 and 6 nested round the name, as a Claude signature carries it.
std::string signature_message(std::string_view name) {
  return length_delimited(2, length_delimited(1, length_delimited(6, name)));
}

// Copies the slice into a vector so that it can be compared by content, and keeps an absent field
// apart from one that is present but empty.
std::optional<std::vector<std::uint8_t>> field_of(const std::vector<std::uint8_t>& message, std::uint64_t field) {
  const auto found = find_protobuf_field(message, field);
  if (!found) return std::nullopt;
  return std::vector<std::uint8_t>(found->begin(), found->end());
}

TEST(FindProtobufField, WalksWellFormedMessagesOnly) {
  // field 1 varint 150, field 2 "ab", field 3 fixed64, field 4 fixed32
  const auto message = bytes_of({0x08, 0x96, 0x01, 0x12, 0x02, 'a', 'b', 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0x25, 0, 0, 0, 0});
  EXPECT_EQ(field_of(message, 2), bytes_of({'a', 'b'}));
  EXPECT_EQ(field_of(message, 5), std::nullopt);  // absent
  EXPECT_EQ(field_of(message, 1), std::nullopt);  // not length-delimited
  // A field of length 0 is found and empty, which is not the same as missing.
  EXPECT_EQ(field_of(bytes_of({0x12, 0x00}), 2), std::vector<std::uint8_t>{});
  // The slice points into the message: nothing is copied.
  const auto slice = find_protobuf_field(message, 2);
  ASSERT_TRUE(slice);
  // Offset 5 is three bytes for field 1, then one for the tag of field 2 and one for its length.
  EXPECT_EQ(slice->data(), message.data() + 5);

  // Many rows hold a readable field 2 next to the defect, so the walker may not stop at the first
  // match: the whole message has to be well formed before a slice is returned.
  const std::vector<std::vector<std::uint8_t>> malformed = {
      bytes_of({0x12, 0x01, 'a', 0x12, 0x01, 'b'}),                                 // wanted field twice
      bytes_of({0x12, 0x02, 'a', 'b', 0x1b}),                                       // wire type 3
      bytes_of({0x12, 0x02, 'a', 'b', 0x1c}),                                       // wire type 4
      bytes_of({0x12, 0x02, 'a', 'b', 0x1e}),                                       // wire type 6
      bytes_of({0x12, 0x05, 'a'}),                                                  // length past the end
      bytes_of({0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),  // length 2^64 - 1
      bytes_of({0x02, 0x00, 0x12, 0x00}),                                           // field number 0
      bytes_of({0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x12, 0x00}),                   // tag 2^32
      bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),  // an 11-byte tag
      bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),        // tenth byte above 1
      bytes_of({0x12, 0x00, 0x08}),                                                 // varint cut short
      bytes_of({0x12, 0x00, 0x19, 0, 0}),                                           // fixed64 cut short
      bytes_of({0x12, 0x00, 0x25, 0}),                                              // fixed32 cut short
  };
  for (std::size_t i = 0; i < malformed.size(); ++i) EXPECT_EQ(field_of(malformed[i], 2), std::nullopt) << i;
}

TEST(SignatureModelId, ReadsTheNestedName) {
  struct Case {
    std::string signature;
    std::optional<std::string> model;
  };
  // A name is returned only if the Base64 text, the protobuf at each level and the characters of
  // the name are all acceptable. Padding may be left out, but a trailing newline or a URL-safe
  // character is refused. Unrelated fields are skipped by their wire type, while a repeated field
  // on the path makes the signature unreadable.
  const std::vector<Case> cases = {
      {kOpus41, "claude-opus-4-1"},
      {"EhUKEzIRY2xhdWRlLXNvbm5ldC00LTU", "claude-sonnet-4-5"},  // unpadded
      {kSonnet45, "claude-sonnet-4-5"},
      {"EhMKETIPY2xhdWRlLW9wdXMtNC0xGIA+", "claude-opus-4-1"},  // a varint field skipped
      {"EhMKETIPY2xhdWRlLW9wdXMtNC0xGIA-", std::nullopt},      // URL-safe alphabet
      {"EhMKETIPY2xhdWRlLW9wdXMtNC0xEhMKETIPY2xhdWRlLW9wdXMtNC0x", std::nullopt},  // field 2 twice
      {"EAU=", std::nullopt},                                                      // field 2 as a varint
      {"EhQKEjIPY2xhdWRlLW9wdXMtNC0xCw==", std::nullopt},                          // wire type 3 inside
      {"gICAgICAgICAgAE=", std::nullopt},                                          // an 11-byte tag
      {"EjJhYmM=", std::nullopt},                                                  // a length past the end
      {"EhwZAAAAAAAAAAAlAAAAAAoMMgpjbGF1ZGUteC0x", "claude-x-1"},                  // fixed64 and fixed32 skipped
      {"EggKBjIBYTIBYg==", std::nullopt},                                          // field 6 twice
      {"EgsKCTIHLWNsYXVkZQ==", std::nullopt},  // "-claude"
      {"Eg8KDTILY2xhdWRlIG9wdXM=", std::nullopt},  // "claude opus"
      {"EgsKCTIHY2xhdWTDqQ==", std::nullopt},  // "claudé"
      {"", std::nullopt},
      {"not base64!", std::nullopt},
      {"EhMKETIPY2xhdWRlLW9wdXMtNC0x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_model_id(c.signature), c.model) << c.signature;

  // A name may have up to 128 characters; one more gives no result instead of a shortened name.
  // Slash, colon, underscore and dot are allowed inside it.
  EXPECT_EQ(signature_model_id(encode_base64(signature_message(std::string(128, 'a')))), std::string(128, 'a'));
  EXPECT_EQ(signature_model_id(encode_base64(signature_message(std::string(129, 'a')))), std::nullopt);
  EXPECT_EQ(signature_model_id(encode_base64(signature_message("anthropic/claude:x_1.2"))), "anthropic/claude:x_1.2");
}

TEST(SignatureModelId, OverOneMebibyteIsNotDecoded) {
  // The name followed by a filler field sized so that the Base64 text has exactly the wanted length.
  const auto padded_to = [](std::size_t message_bytes) {
    std::string message = signature_message("claude-opus-4-1");
    // The filler's tag takes one byte and its length three, as for any length from 16,384 to
    // 2,097,151. The size check below fails if that stops holding.
    const std::size_t filler = message_bytes - message.size() - 4;  // tag and a three-byte length
    message += length_delimited(3, std::string(filler, '\0'));
    EXPECT_EQ(message.size(), message_bytes);
    return encode_base64(message);
  };
  // 786,432 bytes are 262,144 groups of three, so the text has exactly 1,048,576 characters and no
  // padding. The limit itself is still accepted.
  const std::string at_cap = padded_to(786432);
  ASSERT_EQ(at_cap.size(), 1048576u);
  EXPECT_EQ(signature_model_id(at_cap), "claude-opus-4-1");
  // Three more bytes add one group of four characters, the smallest step that keeps the text
  // unpadded.
  const std::string over_cap = padded_to(786435);
  ASSERT_EQ(over_cap.size(), 1048580u);
  EXPECT_EQ(signature_model_id(over_cap), std::nullopt);
  EXPECT_EQ(signature_model_id(at_cap + "A"), std::nullopt);  // 1,048,577 bytes
}

TEST(NormalizeClaudeModelId, ComparableForms) {
  // Case, dots, underscores, a provider prefix and a trailing date stamp are all evened out, so
  // differently written names of one model compare equal.
  EXPECT_EQ(normalize_claude_model_id("claude-sonnet-4.5"), normalize_claude_model_id("claude-sonnet-4-5-20250929"));
  EXPECT_EQ(normalize_claude_model_id("claude-sonnet-4.5"), "claude-sonnet-4-5");
  EXPECT_EQ(normalize_claude_model_id("anthropic/claude_sonnet_4_5"), normalize_claude_model_id("claude-sonnet-4-5"));
  EXPECT_EQ(normalize_claude_model_id("Claude-Opus-4-1"), "claude-opus-4-1");
  // Only a hyphen followed by exactly eight digits at the end counts as a stamp. Seven digits,
  // nine digits or a letter among them leave the name whole.
  EXPECT_EQ(normalize_claude_model_id("claude-x-1234567"), "claude-x-1234567");
  EXPECT_EQ(normalize_claude_model_id("claude-x-123456789"), "claude-x-123456789");
  EXPECT_EQ(normalize_claude_model_id("claude-x-2025092a"), "claude-x-2025092a");
  EXPECT_EQ(normalize_claude_model_id("claude-x-20250929-20250929"), "claude-x-20250929");  // only one stamp
  // Without a name and hyphen before them, eight digits are kept as the name itself.
  EXPECT_EQ(normalize_claude_model_id("20250929"), "20250929");
  EXPECT_EQ(normalize_claude_model_id("anthropic/"), "");
  // An alias the catalogue knows compares by its entry's name.
  EXPECT_EQ(normalize_claude_model_id("opus-alias"), "claude-test-opus-4-1");
  // The prefix has to be removed before the alias is looked up, or this form would not reach the
  // catalogue entry.
  EXPECT_EQ(normalize_claude_model_id("anthropic/opus-alias"), "claude-test-opus-4-1");
}

// The defaults describe a block that counts for the comparison. Wire and family can be changed one
// at a time to make it ignored; family is a Json so that a test can also pass null.
Json claude_block(const std::string& signature, const char* wire = "anthropic-messages",
                  const Json& family = "claude") {
  return Json{{"kind", "text"},
              {"text", "t"},
              {"signature", signature},
              {"origin",
               {{"provider", "anthropic"}, {"model", "m"}, {"wire", wire}, {"family", family},
                {"received_at", "2026-01-01T00:00:00Z"}}}};
}

// Wraps the blocks in an answer with one choice. The extra pair of braces makes choices an array
// holding one object.
Json answer_with(const std::vector<Json>& blocks) {
  return Json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"reasoning", blocks}}}}}}};
}

TEST(InferServedModels, ComparesSignedModelsWithTheRequestedOne) {
  EXPECT_EQ(infer_served_models(answer_with({claude_block(kOpus41), claude_block(kOpus41)}), "claude-opus-4-1"),
            Status::ok());
  // One differing signature is enough for a mismatch, even though the requested model also signed
  // a block. The result lists both names, in name order and not in block order.
  EXPECT_EQ(infer_served_models(answer_with({claude_block(kOpus48), claude_block(kOpus41)}), "claude-opus-4-8"),
            Status::mismatch("claude-opus-4-8", {"claude-opus-4-1", "claude-opus-4-8"}));
  // The requested text is kept as given; the served names as read.
  EXPECT_EQ(infer_served_models(answer_with({claude_block(kSonnet45)}), "anthropic/Claude-Opus-4.1"),
            Status::mismatch("anthropic/Claude-Opus-4.1", {"claude-sonnet-4-5"}));
  // The prefix, the dot and the date stamp are normalized away before comparing, so this is not a
  // mismatch.
  EXPECT_EQ(infer_served_models(answer_with({claude_block(kSonnet45)}), "anthropic/claude-sonnet-4.5-20250929"),
            Status::ok());

  // Each block here fails one condition: wrong wire, wrong or null family, a signature that is not
  // a string, no origin, or an unreadable signature. Most carry the 4-1 signature while 4-8 is
  // requested, so a block counted by mistake would show up as a mismatch instead of unknown.
  Json unsigned_block = claude_block(kOpus41);
  unsigned_block["signature"] = 5;
  Json no_origin = claude_block(kOpus41);
  no_origin.erase("origin");
  const std::vector<Json> ignored = {claude_block(kOpus41, "openai-responses"), claude_block(kOpus41, "anthropic-messages", "gpt"),
                                     claude_block(kOpus41, "anthropic-messages", nullptr), unsigned_block, no_origin,
                                     claude_block("not a signature")};
  for (const auto& block : ignored) {
    EXPECT_EQ(infer_served_models(answer_with({block}), "claude-opus-4-8"), Status::unknown()) << block.dump();
  }
  // Answers of the wrong shape, down to a reasoning member that is an object and a choice that is
  // a number, give unknown and do not throw.
  EXPECT_EQ(infer_served_models(Json::object(), "m"), Status::unknown());
  EXPECT_EQ(infer_served_models(Json::array(), "m"), Status::unknown());
  EXPECT_EQ(infer_served_models(Json::parse(R"({"choices":[{"message":{"reasoning":{}}},7]})"), "m"),
            Status::unknown());
}

TEST(SetServedModel, WritesTheMemberOnlyOnAMismatch) {
  Json mismatch = answer_with({claude_block(kOpus41), claude_block(kOpus48)});
  // A value already present must be replaced by the served names, joined with a comma and no
  // space.
  mismatch["x-corvane-served-model"] = "stale";
  set_served_model(mismatch, "claude-opus-4-8");
  EXPECT_EQ(mismatch["x-corvane-served-model"], "claude-opus-4-1,claude-opus-4-8");

  Json equal = answer_with({claude_block(kSonnet45)});
  const Json before = equal;
  set_served_model(equal, "claude-sonnet-4.5");
  // The whole answer is compared, so a match may not add or alter anything.
  EXPECT_EQ(equal, before);

  // The wire makes this block count for nothing, and an unknown result must not be written as if
  // it were a mismatch.
  Json unknown = answer_with({claude_block(kOpus41, "openai-responses")});
  set_served_model(unknown, "claude-opus-4-8");
  EXPECT_FALSE(unknown.contains("x-corvane-served-model"));

  // Writing a member by string key into a JSON array would throw, so a value that is not an object
  // has to be left as it is.
  Json not_object = Json::array();
  set_served_model(not_object, "m");
  EXPECT_EQ(not_object, Json::array());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
