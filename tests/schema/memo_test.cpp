/*
 * Checks the cache that remembers normalised schemas: when a lookup hits, what a hit returns and
 * charges, and which entry leaves when the cache is full. A call looks up the pair of schema and
 * options; a miss runs the normaliser and stores input, result and outcome, while a hit writes the
 * stored result into the caller's value. Counters for hits, entries, bytes and a use stamp let the
 * tests tell the paths apart. Most tests clear the environment variable that turns the cache off,
 * since it would otherwise decide their result.
 */
#include "schema/memo.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/normalize.hpp"
#include "test_support/scoped_env.hpp"

namespace CORVANE_UNITY_ID {

using corvane::schema::NormalizeOutcome;
using corvane::schema::RequestSchemaBudget;
using corvane::schema::SchemaMemo;
using corvane::schema::SchemaTarget;
using corvane::test_support::ScopedEnv;
using nlohmann::json;
namespace schema = corvane::schema;

// A schema that the neutral pass leaves exactly as it is, distinct per `i`.
json distinct_schema(int i) { return json{{"type", "string"}, {"description", "s" + std::to_string(i)}}; }

// The schema is normalised in place, so callers that need the original must keep a copy. A failed
// call is recorded as a test failure and gives a default outcome, which lets the test carry on.
NormalizeOutcome run(SchemaMemo& memo, json& value, const schema::SchemaNormalizeOptions& options,
                     RequestSchemaBudget* budget = nullptr) {
  auto outcome = schema::normalize_schema_cached(options, value, budget, memo);
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(NormalizeOutcome{});
}

const schema::SchemaNormalizeOptions kNeutral = schema::schema_normalize_options(SchemaTarget::Neutral, false);
const schema::SchemaNormalizeOptions kChatStrict = schema::schema_normalize_options(SchemaTarget::ChatCompletions, true);

// Only "a" is required, so the strict pass has something to change. That makes a hit that rewrites
// the value differ visibly from one that leaves it alone.
const json kStrictInput = json::parse(
    R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","description":"B"}},"required":["a"]})");

// Whether `value` under `options` is a hit in `memo` now.
bool is_hit(SchemaMemo& memo, const json& value, const schema::SchemaNormalizeOptions& options) {
  const std::uint64_t before = memo.hits();
  // Asking is not free of effects. A miss stores the schema, so a second question about it is a
  // hit, and a hit makes the entry the most recently used. The copy protects the caller's value
  // from being rewritten.
  json copy = value;
  run(memo, copy, options);
  return memo.hits() == before + 1;
}

TEST(SchemaMemo, RepeatIsAHitWithTheSameOutcomeAndOthersMiss) {
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  SchemaMemo memo;
  json first = kStrictInput;
  const NormalizeOutcome miss = run(memo, first, kChatStrict);
  EXPECT_EQ(memo.hits(), 0u);
  EXPECT_EQ(memo.entries(), 1u);
  EXPECT_TRUE(miss.changed);
  EXPECT_TRUE(miss.strict);

  json second = kStrictInput;
  // The hit must report the same outcome as the miss did, although no normalising pass has run
  // this time.
  EXPECT_EQ(run(memo, second, kChatStrict), miss);
  EXPECT_EQ(memo.hits(), 1u);
  EXPECT_EQ(second, first);

  // The target and the strict flag belong to the key. Both variants miss and are stored as entries
  // of their own, and the last line checks that they did not replace the first one.
  EXPECT_FALSE(is_hit(memo, kStrictInput, schema::schema_normalize_options(SchemaTarget::ChatCompletions, false)));
  EXPECT_FALSE(is_hit(memo, kStrictInput, schema::schema_normalize_options(SchemaTarget::Responses, true)));
  EXPECT_TRUE(is_hit(memo, kStrictInput, kChatStrict));
}

// The schema met last is found without hashing: that hit must count, stamp and rewrite as a keyed one does, and
// anything else must still go through the keyed lookup.
TEST(SchemaMemo, TheSchemaMetLastIsFoundLikeAnyOther) {
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  SchemaMemo memo;
  json keyed = kStrictInput;
  run(memo, keyed, kChatStrict);
  const json other = distinct_schema(7);
  EXPECT_FALSE(is_hit(memo, other, kNeutral));
  EXPECT_TRUE(is_hit(memo, other, kNeutral));  // met last

  std::uint64_t stamp = memo.stamp();
  json again = kStrictInput;
  run(memo, again, kChatStrict);  // not the last one: keyed
  EXPECT_EQ(again, keyed);
  EXPECT_EQ(memo.stamp(), stamp + 1);
  // Two rounds are needed. The first follows a keyed hit and the second follows a hit on the
  // last-met slot, so that slot must still answer after it has been used once.
  for (int i = 0; i < 2; ++i) {
    stamp = memo.stamp();
    const std::uint64_t hits = memo.hits();
    json repeat = kStrictInput;
    run(memo, repeat, kChatStrict);  // met last
    EXPECT_EQ(repeat, keyed);
    EXPECT_EQ(memo.stamp(), stamp + 1);
    EXPECT_EQ(memo.hits(), hits + 1);
  }
  // Same schema, other options: the last slot does not answer, the keyed lookup misses and stores.
  stamp = memo.stamp();
  EXPECT_FALSE(is_hit(memo, kStrictInput, kNeutral));
  // The three entries are the input under strict options, the other schema under neutral options,
  // and now the input under neutral options.
  EXPECT_EQ(memo.entries(), 3u);
  EXPECT_TRUE(is_hit(memo, kStrictInput, kNeutral));
  EXPECT_TRUE(is_hit(memo, kStrictInput, kChatStrict));
  EXPECT_TRUE(is_hit(memo, other, kNeutral));
}

// The JSON library's == treats 1 and 1.0 as equal, but they are stored and written differently. If
// the cache confused them, a caller could get back a number in a form it did not send.
TEST(SchemaMemo, NumberRepresentationMatters) {
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  SchemaMemo memo;
  const json integral = json::parse(R"({"type":"number","minimum":1})");
  const json floating = json::parse(R"({"type":"number","minimum":1.0})");
  EXPECT_FALSE(is_hit(memo, integral, kNeutral));
  EXPECT_FALSE(is_hit(memo, floating, kNeutral));
  EXPECT_TRUE(is_hit(memo, floating, kNeutral));

  struct Case {
    json a, b;
    bool equal;
  };
  // The comparison is stricter than ==: it tells unsigned from signed 1, and 0.0 from -0.0.
  // Containers must agree in kind, length, keys and elements.
  const Case cases[] = {
      {json(1u), json(1), false},          {json(1u), json(1.0), false},
      {json(0.0), json(-0.0), false},      {json(-2), json(-2), true},
      {json::parse(R"({"a":[1,"x",null,true]})"), json::parse(R"({"a":[1,"x",null,true]})"), true},
      {json::parse(R"({"a":[1]})"), json::parse(R"({"a":[1,2]})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {json::array(), json::object(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(schema::memo_schemas_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(SchemaMemo, EvictsTheLeastRecentlyUsed) {
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  {
    SchemaMemo memo;
    // The loop stores 513 schemas, numbers 0 to 512, where 512 fit. Storing the last one pushes
    // out number 0, the oldest, which is why asking for it again misses.
    for (int i = 0; i <= 512; ++i) EXPECT_FALSE(is_hit(memo, distinct_schema(i), kNeutral));
    EXPECT_EQ(memo.entries(), 512u);
    EXPECT_FALSE(is_hit(memo, distinct_schema(0), kNeutral));
  }
  SchemaMemo memo;
  for (int i = 0; i < 512; ++i) is_hit(memo, distinct_schema(i), kNeutral);
  // This hit refreshes number 0 and leaves number 1 as the oldest. Storing number 1000 in the full
  // cache must then evict 1 and keep 0, whereas eviction by age of storing would drop 0.
  EXPECT_TRUE(is_hit(memo, distinct_schema(0), kNeutral));
  is_hit(memo, distinct_schema(1000), kNeutral);
  EXPECT_TRUE(is_hit(memo, distinct_schema(0), kNeutral));
  EXPECT_FALSE(is_hit(memo, distinct_schema(1), kNeutral));
}

TEST(SchemaMemo, NeverStoresASlotOverSixteenMebibytes) {
  SchemaMemo memo;
  // Each copy's size estimate is just under 8 MiB; the two together with the slot overhead pass 16 MiB.
  const json big{{"type", "string"}, {"description", std::string(8388608 - 200, 'x')}};
  const auto key = schema::memo_key(memo, kNeutral, big);
  ASSERT_TRUE(key.has_value());
  // This guards the premise of the test. A slot holds both the input and the result, so the
  // estimate is doubled before the overhead is added; if the sum fitted, the refusal below would
  // prove nothing.
  ASSERT_GT(key->size * 2 + 512, SchemaMemo::kMaxMemoBytes);
  schema::memo_insert(memo, *key, kNeutral, json(big), big, NormalizeOutcome{});
  EXPECT_EQ(memo.entries(), 0u);
  EXPECT_EQ(memo.used_bytes(), 0u);
  EXPECT_EQ(schema::memo_lookup(memo, *key, kNeutral, big), nullptr);

  // A schema past the hashing limits has no key at all.
  const json too_long{{"description", std::string(8388609, 'x')}};
  // The string is one byte longer than 8 MiB, which is enough to be refused a key. The 100 nested
  // levels below are refused for their depth although they hold little text.
  EXPECT_FALSE(schema::memo_key(memo, kNeutral, too_long).has_value());
  json deep = json::object();
  for (int i = 0; i < 100; ++i) deep = json{{"items", std::move(deep)}};
  EXPECT_FALSE(schema::memo_key(memo, kNeutral, deep).has_value());
}

TEST(SchemaMemo, HitsChargeOnlyWhatTheyCopy) {
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  SchemaMemo memo;
  const json unchanged = json::parse(R"({"type":"string"})");
  json value = unchanged;
  RequestSchemaBudget budget;
  run(memo, value, kNeutral, &budget);
  EXPECT_GT(budget.normalizations, 0u);

  // A fresh budget separates the cost of the hit from that of the miss. The stored result equals
  // the input, so there is nothing to copy and nothing is charged.
  RequestSchemaBudget hit_budget;
  const NormalizeOutcome outcome = run(memo, value, kNeutral, &hit_budget);
  EXPECT_EQ(memo.hits(), 1u);
  EXPECT_FALSE(outcome.changed);
  EXPECT_EQ(hit_budget.schemas, 0u);
  EXPECT_EQ(hit_budget.schema_nodes, 0u);
  EXPECT_EQ(hit_budget.normalizations, 0u);

  json changed = kStrictInput;
  run(memo, changed, kChatStrict);
  json again = kStrictInput;
  RequestSchemaBudget changed_budget;
  run(memo, again, kChatStrict, &changed_budget);
  EXPECT_EQ(memo.hits(), 2u);
  EXPECT_EQ(again, changed);
  EXPECT_EQ(changed_budget.schemas, 1u);
  // The charge follows the size of the result, since that is what gets copied into the caller's
  // value. No normalising pass runs, so that counter stays at zero.
  EXPECT_EQ(changed_budget.schema_nodes, schema::measure_schema(changed)->nodes);
  EXPECT_EQ(changed_budget.normalizations, 0u);

  // An exhausted budget on a hit leaves the schema as it was.
  json refused = kStrictInput;
  RequestSchemaBudget empty;
  // The entry is already stored and its result differs from the input, so the hit must pay for one
  // schema. With none allowed the call fails before it writes to the value.
  empty.max_schemas = 0;
  EXPECT_FALSE(schema::normalize_schema_cached(kChatStrict, refused, &empty, memo).has_value());
  EXPECT_EQ(refused, kStrictInput);
}

TEST(SchemaMemo, SwitchedOffTheMemoIsNotTouched) {
  SchemaMemo memo;
  json warm = kStrictInput;
  run(memo, warm, kChatStrict);
  const std::uint64_t stamp = memo.stamp();
  // The switch is set only after the first run, so an entry is there to be found. The calls below
  // must neither read it nor add to it, yet must give the same normalised schema.
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", "1");
  json value = kStrictInput;
  run(memo, value, kChatStrict);
  json other = distinct_schema(7);
  run(memo, other, kNeutral);
  EXPECT_EQ(value, warm);
  EXPECT_EQ(memo.stamp(), stamp);
  EXPECT_EQ(memo.entries(), 1u);
  EXPECT_EQ(memo.hits(), 0u);
}

TEST(SchemaMemo, AHitGivesExactlyTheStoredResult) {
  ScopedEnv env("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  SchemaMemo memo;
  // The limits 1.0 and -0.0 are values that a careless copy could turn into 1 and 0.0 without ==
  // noticing.
  const json input = json::parse(
      R"({"type":"object","properties":{"n":{"type":"number","maximum":1.0,"minimum":-0.0,"description":"N"},)"
      R"("k":{"type":"integer","enum":[1,2]}},"required":["k"]})");
  json missed = input;
  run(memo, missed, kChatStrict);
  // The miss must have changed the schema. Otherwise a hit that wrote nothing at all would pass
  // the last check too.
  ASSERT_FALSE(schema::memo_schemas_equal(missed, input));
  json hit = input;
  run(memo, hit, kChatStrict);
  EXPECT_EQ(memo.hits(), 1u);
  EXPECT_TRUE(schema::memo_schemas_equal(hit, missed)) << hit.dump() << " vs " << missed.dump();
}

TEST(SchemaMemo, KeysFollowTheWholeEncoding) {
  SchemaMemo memo;
  const auto key = [&](const json& value) { return schema::memo_key(memo, kNeutral, value).value().hash; };
  const std::string long_text(3000, 'x');
  // The first two values hold the same letters, split differently between key and text, so the
  // hash has to take in where each string ends. The others vary type, order and length.
  const std::vector<json> distinct = {
      json{{"a", "bc"}},           json{{"ab", "c"}},          json{{"a", json::array({"b", "c"})}},
      json{{"a", long_text}},      json{{"a", long_text + "y"}}, json{{long_text, 1}},
      json::array({1, 2}),         json::array({2, 1}),         json{{"a", 1}},
      json{{"a", 1.5}},            json{{"a", nullptr}},        json{{"a", false}},
  };
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    // A separate copy must hash the same, so the key depends on the content and not on where the
    // value lies in memory.
    EXPECT_EQ(key(distinct[i]), key(json(distinct[i]))) << distinct[i].dump().substr(0, 40);
    for (std::size_t j = i + 1; j < distinct.size(); ++j) {
      EXPECT_NE(key(distinct[i]), key(distinct[j])) << i << " " << j;
    }
  }
}

TEST(SchemaMemo, HashingInPiecesEqualsHashingWhole) {
  std::uint64_t k0 = 0, k1 = 0;
  // The two key halves are filled lowest byte first, so k0 holds the bytes 0 to 7 and k1 the bytes
  // 8 to 15.
  for (int i = 0; i < 8; ++i) k0 |= std::uint64_t(i) << (8 * i);
  for (int i = 0; i < 8; ++i) k1 |= std::uint64_t(i + 8) << (8 * i);
  unsigned char message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<unsigned char>(i);
  schema::SipHasher13 whole(k0, k1);
  whole.write(message, 15);
  schema::SipHasher13 pieces(k0, k1);
  // SipHash works on words of eight bytes. The 15 bytes are split as 3, 9 and 3, so the second
  // write runs from offset 3 to 12 and crosses a word boundary, and the message ends in a partial
  // word of seven bytes.
  pieces.write(message, 3);
  pieces.write(message + 3, 9);
  pieces.write(message + 12, 3);
  EXPECT_EQ(whole.finish(), pieces.finish());
  schema::SipHasher13 other_key(k0 + 1, k1);
  other_key.write(message, 15);
  EXPECT_NE(whole.finish(), other_key.finish());
}

}  // namespace CORVANE_UNITY_ID
