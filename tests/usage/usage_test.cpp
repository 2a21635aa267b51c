/*
 * Checks how the usage objects of four wire formats are read into one set of chat-style members,
 * and how cache counts are worked out on the way. The tests start from the single count, go on to
 * the canonical form and its flags, and then cover the in-place normalising of answers and the
 * filter that keeps counts and a cost. Throughout, a value that is not a non-negative integer is
 * no count, and whether cached tokens lie inside or beside the input count decides if they are
 * subtracted. Results are often compared as compact text, which shows both member order and number
 * kind.
 */
#include "usage/usage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "usage/json_text.hpp"

namespace corvane::usage {
namespace CORVANE_UNITY_ID {

using test_support::read;
using test_support::text;

using nlohmann::json;
using model::WireFormat;

// The literal decides, not the numeric value: 12.0, 1e2 and -0 are refused although they equal
// whole numbers. The largest count is 18446744073709551615, and one more is no count rather than a
// rounded or wrapped one.
TEST(UsageCount, OnlyNonNegativeIntegerLiteralsThatFit64Bits) {
  const std::optional<std::uint64_t> none;
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0u},
      {"12", 12u},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", none},
      {"12.0", none},
      {"1e2", none},
      {"-0", none},
      {"-1", none},
      {"\"12\"", none},
      {"null", none},
      {"true", none},
      {"[1]", none},
  };
  for (const auto& [literal, expected] : cases) EXPECT_EQ(usage_count(read(literal)), expected) << literal;
  // Values built in code may be stored as signed integers, so the sign is what counts for them,
  // not the stored kind.
  EXPECT_EQ(usage_count(json(std::int64_t{7})), 7u) << "a signed value built in code";
  EXPECT_EQ(usage_count(json(std::int64_t{-7})), none);
}

// One usage in the dialect of `wire`, with the members and flags expected from it.
struct Normalised {
  const char* name;
  WireFormat wire;
  const char* usage;
  // prompt, completion, total, cache read, cache write, uncached; nothing: the member is absent
  std::optional<std::uint64_t> expected[6];
  // True when both the input and the output count are there as counts. A usage with just one of
  // them gives false, even though the other may be filled in as 0.
  bool counts_present;
  // Needs both counts to be present, so a missing count that is read as 0 does not make a usage
  // all zero.
  bool all_zero;
};

// In the Messages format the cached tokens come on top of the input: 10 + 5 + 100 + 20 = 135 in
// total, and the uncached count stays 10. In the other formats cache reads are part of the prompt
// and are subtracted, 100 - 80 = 20, stopping at 0 when 120 are cached out of 100. Cache writes
// are not subtracted: 9 tokens with 4 read and 3 written leave 5. Sums that pass 64 bits stay at
// the maximum.
TEST(CanonicalUsage, EachDialectReadIntoChatMembers) {
  // Chat usages without a total stay without one, while the other formats get one computed from
  // their parts.
  constexpr std::optional<std::uint64_t> kAbsent;
  const Normalised cases[] = {
      {"anthropic adds cached reads to the total, no subtraction", WireFormat::anthropic_messages,
       R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})",
       {10, 5, 135, 100, 20, 10}, true, false},
      {"chat cached tokens are inside the prompt", WireFormat::openai_chat,
       R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":80}})",
       {100, 5, kAbsent, 80, 0, 20}, true, false},
      {"more cached than prompt never goes negative", WireFormat::openai_chat,
       R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":120}})",
       {100, 5, kAbsent, 120, 0, 0}, true, false},
      {"gemini", WireFormat::google_generate_content,
       R"({"promptTokenCount":50,"candidatesTokenCount":7,"totalTokenCount":57,"cachedContentTokenCount":30})",
       {50, 7, 57, 30, 0, 20}, true, false},
      {"responses cached details", WireFormat::openai_responses,
       R"({"input_tokens":40,"output_tokens":2,"total_tokens":42,"input_tokens_details":{"cached_tokens":15}})",
       {40, 2, 42, 15, 0, 25}, true, false},
      {"engine cache hits and write details", WireFormat::openai_chat,
       R"({"prompt_tokens":9,"completion_tokens":1,"prompt_cache_hit_tokens":4,
           "prompt_tokens_details":{"cache_write_tokens":3}})",
       {9, 1, kAbsent, 4, 3, 5}, true, false},
      {"normalised before: its uncached count stands", WireFormat::openai_chat,
       R"({"cache_read_tokens":100,"cache_write_tokens":20,"completion_tokens":5,"prompt_tokens":10,
           "uncached_input_tokens":10})",
       {10, 5, kAbsent, 100, 20, 10}, true, false},
      {"cache read without an uncached count still follows the table", WireFormat::openai_chat,
       R"({"cache_read_tokens":80,"prompt_tokens":100})", {100, kAbsent, kAbsent, 80, 0, 20}, false,
       false},
      // Without a total as a count, the total is input plus output.
      {"responses without input tokens", WireFormat::openai_responses, R"({"output_tokens":3})",
       {0, 3, 3, 0, 0, 0}, false, false},
      {"responses total not a count", WireFormat::openai_responses,
       R"({"input_tokens":1000,"output_tokens":200,"total_tokens":"1"})", {1000, 200, 1200, 0, 0, 1000}, true, false},
      {"gemini without a total", WireFormat::google_generate_content,
       R"({"promptTokenCount":1000,"candidatesTokenCount":200})", {1000, 200, 1200, 0, 0, 1000}, true, false},
      {"responses total saturates", WireFormat::openai_responses,
       R"({"input_tokens":18446744073709551615,"output_tokens":5})",
       {std::numeric_limits<std::uint64_t>::max(), 5, std::numeric_limits<std::uint64_t>::max(), 0, 0,
        std::numeric_limits<std::uint64_t>::max()},
       true, false},
      {"chat zeros", WireFormat::openai_chat, R"({"prompt_tokens":0,"completion_tokens":0})", {0, 0, kAbsent, 0, 0, 0},
       true, true},
      {"anthropic totals saturate", WireFormat::anthropic_messages,
       R"({"input_tokens":18446744073709551615,"output_tokens":5})",
       {std::numeric_limits<std::uint64_t>::max(), 5, std::numeric_limits<std::uint64_t>::max(), 0, 0,
        std::numeric_limits<std::uint64_t>::max()},
       true, false},
  };
  // Same order as `expected`, since the loop below pairs the two arrays by index.
  const char* members[] = {"prompt_tokens",     "completion_tokens", "total_tokens",
                           "cache_read_tokens", "cache_write_tokens", "uncached_input_tokens"};
  for (const auto& c : cases) {
    const auto result = canonical_usage(c.wire, read(c.usage), false);
    ASSERT_TRUE(result) << c.name;
    // The flag is handed through from the last argument, here false, and is not derived from the
    // usage.
    EXPECT_FALSE(result->from_answer) << c.name;
    EXPECT_EQ(result->counts_present, c.counts_present) << c.name;
    EXPECT_EQ(result->all_zero, c.all_zero) << c.name;
    for (int i = 0; i < 6; ++i) {
      // Presence is settled before the value is read, because operator[] on a missing name would
      // insert a null or, on a const object, be undefined.
      const bool present = result->usage.contains(members[i]);
      EXPECT_EQ(present, c.expected[i].has_value()) << c.name << ": " << members[i];
      if (present) {
        EXPECT_EQ(usage_count(result->usage[members[i]]), c.expected[i]) << c.name << ": " << members[i];
      }
    }
  }
}

// The source members stay beside the canonical ones, service_tier among them. The reasoning count
// of 6 ends up in three places: in its own details object, in a copy named
// completion_tokens_details, and as a top-level reasoning_tokens.
TEST(CanonicalUsage, KeepsTheSourceAndCopiesResponsesReasoningDetails) {
  const auto result = canonical_usage(
      WireFormat::openai_responses,
      read(R"({"input_tokens":4,"output_tokens":9,"total_tokens":13,"output_tokens_details":{"reasoning_tokens":6},
               "service_tier":"flex"})"),
      true);
  ASSERT_TRUE(result);
  EXPECT_EQ(text(result->usage),
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":9,)"
            R"("completion_tokens_details":{"reasoning_tokens":6},"input_tokens":4,"output_tokens":9,)"
            R"("output_tokens_details":{"reasoning_tokens":6},"prompt_tokens":4,"reasoning_tokens":6,)"
            R"("service_tier":"flex","total_tokens":13,"uncached_input_tokens":4})");
}

TEST(CanonicalUsage, NonCountsReadAsZeroButClonesCopyThem) {
  // 12.0 is not a count: computed members see 0, the Responses and Gemini clones carry the value as it came.
  const auto responses =
      canonical_usage(WireFormat::openai_responses, read(R"({"input_tokens":12.0,"output_tokens":"3"})"), true);
  ASSERT_TRUE(responses);
  EXPECT_FALSE(responses->counts_present);
  // Compared as text because json equality ignores the number kind: 12 and 12.0 would count as
  // equal.
  EXPECT_EQ(text(responses->usage["prompt_tokens"]), "12.0");
  EXPECT_EQ(responses->usage["completion_tokens"], "3");
  EXPECT_EQ(responses->usage["uncached_input_tokens"], 0);

  const auto gemini = canonical_usage(WireFormat::google_generate_content,
                                      read(R"({"promptTokenCount":12.0,"candidatesTokenCount":1e2})"), true);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(text(gemini->usage["prompt_tokens"]), "12.0");
  // The value is kept but not its spelling: 1e2 was parsed to a floating-point number and is
  // written as 100.0.
  EXPECT_EQ(text(gemini->usage["completion_tokens"]), "100.0");
  EXPECT_EQ(text(gemini->usage["uncached_input_tokens"]), "0");

  // The Messages format computes its members instead of cloning them, so 12.0 and -1 both become a
  // count of 0, and the total follows from those zeros.
  const auto anthropic =
      canonical_usage(WireFormat::anthropic_messages, read(R"({"input_tokens":12.0,"output_tokens":-1})"), true);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(text(anthropic->usage["prompt_tokens"]), "0");
  EXPECT_EQ(text(anthropic->usage["completion_tokens"]), "0");
  EXPECT_EQ(text(anthropic->usage["total_tokens"]), "0");

  // A null prompt count leaves just one valid count, and that one is 0. The usage must not pass
  // for one that reported zeros.
  const auto chat = canonical_usage(WireFormat::openai_chat, read(R"({"prompt_tokens":null,"completion_tokens":0})"),
                                    true);
  ASSERT_TRUE(chat);
  EXPECT_FALSE(chat->counts_present);
  EXPECT_FALSE(chat->all_zero) << "all_zero needs the counts";
}

// A usage passed as a const object has to be copied, while a temporary may be taken over and
// changed. Both ways must give the same text and flags.
TEST(CanonicalUsage, AUsageGivenUpReadsAsACopiedOne) {
  // Made in place, the usage is read whole before its chat members are written: members a dialect writes (the
  // prompt count above all) must not stand in for what its source said.
  const std::pair<WireFormat, const char*> cases[] = {
      {WireFormat::openai_responses, R"({"input_tokens":10,"prompt_tokens_details":{"cached_tokens":4}})"},
      {WireFormat::openai_responses,
       R"({"input_tokens":7,"output_tokens":2,"prompt_tokens":3,"total_tokens":"x","output_tokens_details":{"reasoning_tokens":1}})"},
      {WireFormat::google_generate_content, R"({"promptTokenCount":9,"prompt_tokens_details":{"cached_tokens":5}})"},
      {WireFormat::google_generate_content, R"({"promptTokenCount":9,"prompt_cache_hit_tokens":2,"prompt_tokens":1})"},
      {WireFormat::anthropic_messages, R"({"input_tokens":8,"output_tokens":1,"prompt_tokens_details":{"cached_tokens":3}})"},
      {WireFormat::anthropic_messages, R"({"input_tokens":8,"cache_read_tokens":2,"uncached_input_tokens":1})"},
      {WireFormat::openai_chat, R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":80}})"},
      {WireFormat::openai_chat, R"({})"},
  };
  for (const auto& [wire, text_in] : cases) {
    const json source = read(text_in);
    const auto copied = canonical_usage(wire, source, true);
    const auto given = canonical_usage(wire, read(text_in), true);
    ASSERT_TRUE(copied && given) << text_in;
    // The caller's object must come out of the copying call unchanged.
    EXPECT_EQ(source, read(text_in)) << text_in;
    EXPECT_EQ(text(given->usage), text(copied->usage)) << text_in;
    EXPECT_EQ(given->counts_present, copied->counts_present) << text_in;
    EXPECT_EQ(given->all_zero, copied->all_zero) << text_in;
  }
  // The pairing of a cache read with its input total follows the source: no prompt count there, none taken.
  const auto responses = canonical_usage(WireFormat::openai_responses, read(std::get<1>(cases[0])), true);
  ASSERT_TRUE(responses);
  EXPECT_EQ(responses->usage["prompt_tokens"], 10);
  EXPECT_EQ(responses->usage["cache_read_tokens"], 4);
  EXPECT_EQ(responses->usage["uncached_input_tokens"], 0);
}

// An array is refused even when it holds a usage object. An empty object is accepted, so a result
// says that a usage was there, not that it held any counts.
TEST(CanonicalUsage, OnlyObjectsGiveAResult) {
  for (const char* v : {"null", "\"usage\"", "[]", "[{\"prompt_tokens\":1}]", "5"}) {
    EXPECT_FALSE(canonical_usage(WireFormat::openai_chat, read(v), true)) << v;
  }
  EXPECT_TRUE(canonical_usage(WireFormat::openai_chat, json::object(), true));
}

// The flags read without the canonical copy are the canonical usage's, on every wire, whatever the counts say.
TEST(CanonicalUsage, FlagsAloneMatchTheWholeReading) {
  // Near misses of an all-zero usage: zeros with a non-zero cache count, a zero given as text or
  // as 0.0, a negative count, and usages where one of the two counts is missing. They use the
  // names of several dialects, and some mix two.
  const char* sources[] = {
      R"({})",
      R"({"prompt_tokens":0,"completion_tokens":0})",
      R"({"prompt_tokens":0,"completion_tokens":0,"prompt_tokens_details":{"cached_tokens":1}})",
      R"({"prompt_tokens":0,"completion_tokens":0,"cache_write_tokens":2})",
      R"({"prompt_tokens":0,"completion_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0})",
      R"({"prompt_tokens":3,"completion_tokens":0})",
      R"({"prompt_tokens":0,"completion_tokens":"0"})",
      R"({"prompt_tokens":-1,"completion_tokens":0})",
      R"({"prompt_tokens":0.0,"completion_tokens":0})",
      R"({"input_tokens":0,"output_tokens":0})",
      R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":4})",
      R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":5})",
      R"({"input_tokens":0,"output_tokens":0,"input_tokens_details":{"cached_tokens":0}})",
      R"({"input_tokens":0,"output_tokens":7,"prompt_tokens":0,"completion_tokens":0})",
      R"({"input_tokens":240,"output_tokens":20})",
      R"({"promptTokenCount":0,"candidatesTokenCount":0})",
      R"({"promptTokenCount":0,"candidatesTokenCount":0,"cachedContentTokenCount":1})",
      R"({"promptTokenCount":0,"candidatesTokenCount":0,"prompt_cache_hit_tokens":0,)"
      R"("prompt_tokens_details":{"cache_write_tokens":3}})",
      R"({"promptTokenCount":0})",
  };
  const WireFormat wires[] = {WireFormat::openai_chat, WireFormat::anthropic_messages, WireFormat::openai_responses,
                              WireFormat::google_generate_content};
  // Each source is read on all four wires, also on those whose names it does not use, where its
  // counts may go unseen. The two functions must agree there as well.
  for (const WireFormat wire : wires) {
    for (const char* source : sources) {
      for (const bool from_answer : {true, false}) {
        const auto whole = canonical_usage(wire, read(source), from_answer);
        const auto flags = canonical_usage_flags(wire, read(source), from_answer);
        ASSERT_TRUE(whole && flags) << source;
        // The flags come with a null usage, so a caller who needs the members has to use
        // canonical_usage.
        EXPECT_TRUE(flags->usage.is_null()) << source;
        EXPECT_EQ(flags->from_answer, whole->from_answer) << source;
        EXPECT_EQ(flags->counts_present, whole->counts_present) << static_cast<int>(wire) << source;
        EXPECT_EQ(flags->all_zero, whole->all_zero) << static_cast<int>(wire) << source;
      }
    }
  }
  // What is not an object gives no flags, just as it gives no canonical usage.
  EXPECT_FALSE(canonical_usage_flags(WireFormat::openai_chat, read("[]"), true));
  EXPECT_FALSE(canonical_usage_flags(WireFormat::anthropic_messages, read("null"), false));
}

// On the Messages and Chat Completions wires the canonical form of a usage of counts alone is that usage with the
// listed members added as counts: nothing else is added, removed or changes its kind.
TEST(CanonicalUsage, CountsGainOnlyTheListedCountMembers) {
  // The mix holds members that convert_usage drops, such as a total given as text and a cost of
  // -1, next to a valid cost and details that have to pass through unchanged.
  const char* sources[] = {
      R"({})",
      R"({"input_tokens":10,"output_tokens":2})",
      R"({"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":1,)"
      R"("cost":0.5})",
      R"({"prompt_tokens":7,"completion_tokens":1,"total_tokens":8,"prompt_tokens_details":{"cached_tokens":2}})",
      R"({"prompt_tokens":7,"cache_read_tokens":2,"cache_write_tokens":0,"uncached_input_tokens":5,)"
      R"("total_tokens":"x"})",
      R"({"input_tokens_details":{"cached_tokens":1},"completion_tokens_details":{"reasoning_tokens":4},"cost":-1})",
  };
  for (const WireFormat wire : {WireFormat::anthropic_messages, WireFormat::openai_chat}) {
    const auto members = canonical_count_members(wire);
    // With an empty list the check at the end of the loop would pass without looking at anything.
    ASSERT_FALSE(members.empty());
    for (const char* source : sources) {
      // The promise holds for a usage already reduced to counts, so the source goes through
      // convert_usage first. Otherwise a total of "x" would stay in place as a member that is no
      // count.
      const json counts = convert_usage(read(source));
      const auto canonical = canonical_usage(wire, counts, false);
      ASSERT_TRUE(canonical) << source;
      for (const auto& [name, value] : canonical->usage.items()) {
        // A listed member may get another value than its source had, but it has to be a count
        // before and after. An unlisted one must come from the source and be equal to it.
        const bool listed = std::find(members.begin(), members.end(), name) != members.end();
        if (listed) {
          EXPECT_TRUE(usage_count(value).has_value()) << name << " " << source;
          if (counts.contains(name)) {
            EXPECT_TRUE(usage_count(counts[name]).has_value()) << name << " " << source;
          }
        } else {
          ASSERT_TRUE(counts.contains(name)) << name << " " << source;
          EXPECT_EQ(value, counts[name]) << name << " " << source;
        }
      }
      // No source member may be lost.
      for (const auto& [name, value] : counts.items()) EXPECT_TRUE(canonical->usage.contains(name)) << name;
      // Listed members have to appear for each source, even for {}. A member that is written only
      // at times cannot be listed: chat, for one, has no total_tokens when the source has none.
      for (const std::string_view name : members) EXPECT_TRUE(canonical->usage.contains(name)) << name;
    }
  }
  // The other two wires have no such list. Responses, for example, also copies a details object,
  // which is not a count.
  EXPECT_TRUE(canonical_count_members(WireFormat::openai_responses).empty());
  EXPECT_TRUE(canonical_count_members(WireFormat::google_generate_content).empty());
}

// The wire picks the member: chat reads `usage` and Gemini reads `usageMetadata`, and the other
// one is ignored even when both are there.
TEST(UsageFromResponse, ReadsTheWiresMemberAsAWholeAnswer) {
  const json answer = read(R"({"usage":{"prompt_tokens":3,"completion_tokens":1},
                               "usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2}})");
  const auto chat = usage_from_response(WireFormat::openai_chat, answer);
  ASSERT_TRUE(chat);
  // A usage taken from a response is marked as coming from a whole answer without the caller
  // saying so.
  EXPECT_TRUE(chat->from_answer);
  EXPECT_EQ(chat->usage["uncached_input_tokens"], 3);
  const auto gemini = usage_from_response(WireFormat::google_generate_content, answer);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->usage["prompt_tokens"], 8);

  // Gemini does not fall back to `usage` when its own member is missing.
  EXPECT_FALSE(usage_from_response(WireFormat::google_generate_content, read(R"({"usage":{}})")));
  EXPECT_FALSE(usage_from_response(WireFormat::openai_chat, read(R"({"usage":null})")));
  EXPECT_FALSE(usage_from_response(WireFormat::openai_chat, read("[]")));
}

// The first candidate that holds a count wins, not the first that exists: "x" and 2.5 are passed
// over for 7 and 4. The uncached count stays 30 and not 30 - 7, since a cache_read_input_tokens
// count lies outside input_tokens.
TEST(ResolveCacheTokens, FirstPointerWinsAndEarlierValuesAreReplaced) {
  // cache_read_tokens comes before cache_read_input_tokens; cache_write_tokens before the creation count.
  const json source = read(R"({"cache_read_tokens":"x","cache_read_input_tokens":7,"input_tokens":30,
                               "cache_write_tokens":2.5,"cache_creation_input_tokens":4})");
  // The old 999 must go, while members other than the three cache counts stay.
  json target = read(R"({"cache_read_tokens":999,"keep":true})");
  resolve_cache_tokens(source, target);
  EXPECT_EQ(text(target), R"({"cache_read_tokens":7,"cache_write_tokens":4,"keep":true,"uncached_input_tokens":30})");

  // A target that is no object is replaced by one, so its earlier value is lost.
  json not_object = "text";
  resolve_cache_tokens(read(R"({"promptTokenCount":5})"), not_object);
  EXPECT_EQ(text(not_object), R"({"cache_read_tokens":0,"cache_write_tokens":0,"uncached_input_tokens":5})");
}

// Members already there, whatever their type, take the counts; members whose names sort right beside them stay.
TEST(ResolveCacheTokens, ExistingMembersOfAnyTypeTakeTheCounts) {
  // With 4 of 9 prompt tokens cached, the counts to write are 4 read, 0 written and 5 uncached.
  const json source = read(R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4}})");
  for (const std::string old : {"null", R"("text")", "-4", "2.5", "[1,2]", R"({"a":{"b":1}})", "true",
                                "18446744073709551615"}) {
    // The neighbours differ from the real names by one character, missing or added, and so sort
    // directly before or after them. A search that stops one place off, or matches a prefix, would
    // overwrite one of them.
    json target = read(R"({"cache_read_token":1,"cache_read_tokens":)" + old + R"(,"cache_read_tokensx":2,)" +
                       R"("cache_write_tokens":)" + old + R"(,"uncached_input_tokens":)" + old +
                       R"(,"uncached_input_tokens_":3})");
    resolve_cache_tokens(source, target);
    EXPECT_EQ(text(target), R"({"cache_read_token":1,"cache_read_tokens":4,"cache_read_tokensx":2,)"
                            R"("cache_write_tokens":0,"uncached_input_tokens":5,"uncached_input_tokens_":3})")
        << old;
    // Text cannot tell a signed 4 from an unsigned 4, so the kind is checked separately. An old -4
    // or 2.5 must not leave its own number kind behind.
    for (const char* name : {"cache_read_tokens", "cache_write_tokens", "uncached_input_tokens"})
      EXPECT_TRUE(target[name].is_number_unsigned()) << old << " " << name;
  }
}

// A usage object with many members (beyond what is read as a flat list) resolves as its few counts alone do.
TEST(ResolveCacheTokens, ManyOtherMembersChangeNothing) {
  // The sets cover a cache read inside the prompt, one beside the input, members that were
  // normalised before, a cached count that is text, and no counts at all.
  for (const char* counts : {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":80}})",
                             R"({"input_tokens":10,"cache_read_input_tokens":30,"cache_creation_input_tokens":4})",
                             R"({"cache_read_tokens":5,"uncached_input_tokens":7,"cache_write_tokens":1})",
                             R"({"promptTokenCount":9,"cachedContentTokenCount":"x"})", "{}"}) {
    const json few = read(counts);
    json many = few;
    // The padding has to keep the object larger than the flat-list size mentioned above, or both
    // readings would take the same way and the comparison would prove nothing.
    for (int i = 0; i < 24; ++i) many["pad_" + std::to_string(i)] = i;
    json from_few = json::object();
    json from_many = json::object();
    resolve_cache_tokens(few, from_few);
    resolve_cache_tokens(many, from_many);
    EXPECT_EQ(text(from_many), text(from_few)) << counts;
  }
}

// An answer without a usage, or with one that is no object, still gets the three cache members as
// zeros.
TEST(NormalizeResponseUsage, EveryAnswerCarriesTheCacheMembers) {
  json empty = json::object();
  normalize_response_usage(empty);
  EXPECT_EQ(text(empty), R"({"usage":{"cache_read_tokens":0,"cache_write_tokens":0,"uncached_input_tokens":0}})");

  // A null answer is turned into an object and ends up the same as an empty one.
  json null_answer;
  normalize_response_usage(null_answer);
  EXPECT_EQ(null_answer, empty);

  // The uncached count of 1 in the source is replaced by 100 - 80 = 20. It does not stand here,
  // unlike in the canonical case where a cache_read_tokens count came with it.
  json answer = read(R"({"id":"a","usage":{"prompt_tokens":100,"completion_tokens":5,
                                            "prompt_tokens_details":{"cached_tokens":80},"uncached_input_tokens":1}})");
  normalize_response_usage(answer);
  EXPECT_EQ(text(answer["usage"]),
            R"({"cache_read_tokens":80,"cache_write_tokens":0,"completion_tokens":5,)"
            R"("prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":80},"uncached_input_tokens":20})");
  // The usage is read in place: its own normalised members, once written, are what a second pass reads.
  json excluded = read(R"({"usage":{"input_tokens":10,"cache_read_input_tokens":30,"cache_creation_input_tokens":4}})");
  // The first pass leaves 10 uncached tokens, because the 30 cached ones lie beside the input. The
  // second must not take the new cache_read_tokens of 30 as part of the input and bring the count
  // down to 0.
  normalize_response_usage(excluded);
  const json once = excluded;
  EXPECT_EQ(once["usage"]["uncached_input_tokens"], 10);
  EXPECT_EQ(once["usage"]["cache_write_tokens"], 4);
  normalize_response_usage(excluded);
  EXPECT_EQ(excluded, once);

  // A text in place of the usage is overwritten, not kept beside the counts.
  json odd_usage = read(R"({"usage":"none"})");
  normalize_response_usage(odd_usage);
  EXPECT_EQ(text(odd_usage), text(empty));

  json array = read("[1]");
  normalize_response_usage(array);
  EXPECT_EQ(text(array), "[1]") << "not an answer: left alone";
}

// Only known names pass, and only with a valid count, so audio_tokens is dropped although its 1 is
// an integer, and service_tier goes too. A count of 0 is kept. Details objects are filtered in the
// same way, and one that is left with nothing, like output_tokens_details here, is dropped whole.
TEST(ConvertUsage, KeepsOnlyCountsAndAValidCost) {
  const json source = read(R"({"input_tokens":10,"output_tokens":2.0,"total_tokens":"12","prompt_tokens":-3,
                               "promptTokenCount":4,"cache_read_input_tokens":6,"uncached_input_tokens":0,
                               "reasoning_tokens":null,"service_tier":"flex",
                               "input_tokens_details":{"cached_tokens":6,"audio_tokens":1},
                               "prompt_tokens_details":{"cached_tokens":1.5,"cache_write_tokens":2},
                               "output_tokens_details":{"reasoning_tokens":"3"},
                               "completion_tokens_details":{"reasoning_tokens":3},
                               "cost":0})");
  const json out = convert_usage(source);
  EXPECT_EQ(text(out),
            R"({"cache_read_input_tokens":6,"completion_tokens_details":{"reasoning_tokens":3},"cost":0.0,)"
            R"("input_tokens":10,"input_tokens_details":{"cached_tokens":6},"promptTokenCount":4,)"
            R"("prompt_tokens_details":{"cache_write_tokens":2},"uncached_input_tokens":0})");
  // The cost becomes floating-point even when it came as an integer 0, unlike the counts, which
  // stay integers.
  EXPECT_TRUE(out["cost"].is_number_float());

  // Refused are negative, non-finite and text costs; the member is then left out instead of being
  // set to 0 or null.
  const json costs[] = {read("-1"), json(std::nan("")), read("\"1\""), json(std::numeric_limits<double>::infinity())};
  for (const json& cost : costs) {
    EXPECT_FALSE(convert_usage(json{{"cost", cost}}).contains("cost")) << text(cost);
  }
  EXPECT_EQ(text(convert_usage(read(R"({"cost":2})"))), R"({"cost":2.0})");
  // Something that is no object converts to an empty object, not to null.
  EXPECT_EQ(text(convert_usage(read("\"x\""))), "{}");
}

// The result has its counts under `usage` for both wires, also when they came from Gemini's
// usageMetadata. Names inside keep their dialect: promptTokenCount is not renamed to a chat
// member.
TEST(ChatgptUsageToChat, WrapsTheConvertedUsage) {
  const json answer = read(R"({"usage":{"input_tokens":3,"junk":1},"usageMetadata":{"promptTokenCount":2}})");
  EXPECT_EQ(text(*chatgpt_usage_to_chat(WireFormat::openai_responses, answer)), R"({"usage":{"input_tokens":3}})");
  EXPECT_EQ(text(*chatgpt_usage_to_chat(WireFormat::google_generate_content, answer)),
            R"({"usage":{"promptTokenCount":2}})");
  // No usage object means no result at all, where convert_usage on its own would give an empty
  // object.
  EXPECT_FALSE(chatgpt_usage_to_chat(WireFormat::openai_chat, read(R"({"usage":[1]})")));
  EXPECT_FALSE(chatgpt_usage_to_chat(WireFormat::openai_chat, read(R"({})")));
  EXPECT_FALSE(chatgpt_usage_to_chat(WireFormat::openai_chat, read("null")));
}

}  // namespace
}  // namespace corvane::usage
