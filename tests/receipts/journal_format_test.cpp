/*
 * Pins the text form of the receipt journal: one JSON header line, then one JSON line for each
 * record. Records are turned into text, written through the buffered writer and read back, so
 * writer and reader are checked against the same literal strings. Three checks are kept apart
 * here: whether a line parses, whether the values of a parsed record are allowed, and whether the
 * version of a parsed header is supported. The writer holds bytes back, so it has to be flushed
 * before the file is compared.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "receipts/files.hpp"
#include "receipts/journal_format.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::receipts {
namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;

// Both constants are 64 hex digits, the length the value rules ask for. The digest mixes lower and
// upper case, so a round trip that changed the case of the letters would show up as a difference.
const std::string kKey(64, 'a');
const std::string kDigest = std::string(32, 'b') + std::string(32, 'C');

TEST(JournalFormat, WritesEveryLineInItsDeclaredForm) {
  const model::JournalHeader header{1, "0123456789abcdef0123456789abcdef", 2, 300, true};
  const PendingWrite pending{kKey, 15, 1700000000, kDigest, false};
  // Each record is paired with its exact text, member order included, because the comparison is by
  // bytes. The baseline carries 18446744073709551615, the largest 64-bit unsigned value, which
  // would lose digits if it passed through a double.
  const std::vector<std::pair<JournalRecord, std::string>> records = {
      {{JournalRecord::Put{kKey, 15, 1700000000, true}},
       R"({"operation":"put","key":")" + kKey + R"(","bytes":15,"issued_at":1700000000,"shadows_legacy":true})"},
      {{JournalRecord::Remove{kKey}}, R"({"operation":"remove","key":")" + kKey + R"("})"},
      {{JournalRecord::ShadowLegacy{kKey}}, R"({"operation":"shadow_legacy","key":")" + kKey + R"("})"},
      {{JournalRecord::Baseline{3, 18446744073709551615u, false}},
       R"({"operation":"baseline","legacy_count":3,"legacy_bytes":18446744073709551615,"legacy_complete":false})"},
      {{JournalRecord::Prepare{pending}},
       R"({"operation":"prepare","pending":{"key":")" + kKey + R"(","bytes":15,"issued_at":1700000000,"content_digest":")" +
           kDigest + R"(","shadows_legacy":false}})"},
      {{JournalRecord::Abort{}}, R"({"operation":"abort"})"},
  };

  test_support::TempDir tmp;
  const auto path = tmp.path() / "journal";
  std::string expected = R"({"version":1,"generation":"0123456789abcdef0123456789abcdef","legacy_count":2,)"
                         R"("legacy_bytes":300,"legacy_complete":true})"
                         "\n";
  {
    // The inner scope ends the writer and the file before the text is read back from the path.
    auto file = create_truncate(path);
    ASSERT_TRUE(file);
    BufferedFileWriter out(*file);
    ASSERT_TRUE(write_journal_header(out, header));
    for (const auto& [record, text] : records) {
      // The text comes without a line feed; write_journal_record adds it, which is why expected
      // grows by text and "\n".
      EXPECT_EQ(journal_record_json(record), text);
      ASSERT_TRUE(write_journal_record(out, record));
      expected += text + "\n";
      // What is written reads back as the same record.
      auto back = read_journal_record(text + "\n");
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, record);
    }
    // Without this flush the last records could still sit in the buffer and be absent from the
    // file.
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(read_file(path), expected);
  // The + 1 keeps the line feed, so the reader gets the header line just as it stands in the file.
  auto header_back = read_journal_header(expected.substr(0, expected.find('\n') + 1));
  ASSERT_TRUE(header_back);
  EXPECT_EQ(*header_back, header);
}

// The records take 140 to 142 bytes a line, 42490 bytes for all 300, and a block of 20000 goes in
// after the first 151 lines. The lines still buffered at that moment have to reach the file before
// the block does, or the final comparison fails.
TEST(JournalFormat, BufferedWriterKeepsOrderAcrossItsBuffer) {
  test_support::TempDir tmp;
  const auto path = tmp.path() / "big";
  std::string expected;
  {
    auto file = create_truncate(path);
    ASSERT_TRUE(file);
    BufferedFileWriter out(*file);
    for (int i = 0; i < 300; ++i) {
      const JournalRecord record{JournalRecord::Put{kKey, static_cast<std::uint64_t>(i), 7, false}};
      ASSERT_TRUE(write_journal_record(out, record));
      expected += journal_record_json(record) + "\n";
      if (i == 150) {
        const std::string large(20000, 'x');  // larger than the buffer: written straight through, in order
        ASSERT_TRUE(out.write(large));
        expected += large;
      }
    }
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(read_file(path), expected);
}

TEST(JournalFormat, RecordReaderTable) {
  const std::string k = kKey;
  struct Case {
    std::string line;
    bool valid;
  };
  // The table only says whether a line parses. Member order is free and unused members are
  // skipped, but the operation must be known and given once, and each member it uses must be there
  // once with the right type. White space around the object is accepted; other text after it is
  // not.
  const std::vector<Case> cases = {
      // Members in another order than written.
      {R"({"key":")" + k + R"(","shadows_legacy":false,"issued_at":5,"bytes":1,"operation":"put"})", true},
      {R"({"pending":{"shadows_legacy":true,"content_digest":")" + kDigest + R"(","issued_at":1,"bytes":2,"key":")" + k +
           R"("},"operation":"prepare"})",
       true},
      // Members the operation does not use are skipped, whatever their type.
      {R"({"operation":"remove","key":")" + k + R"(","extra":12})", true},
      {R"({"operation":"remove","key":")" + k + R"(","bytes":"not a number","pending":[1,{"a":null}]})", true},
      {R"({"operation":"abort"})", true},
      {" \t{\"operation\":\"abort\"}\r\n", true},
      {R"({"operation":"abort","operation":"abort"})", false},
      {R"({"operation":"abort"} x)", false},
      {R"({"operation":"abort")", false},
      {R"({"operation":"truncate","key":")" + k + R"("})", false},
      {R"({"key":")" + k + R"("})", false},
      {R"({"operation":5})", false},
      {R"(["abort"])", false},
      {"", false},
      {"\n", false},
      // A member of the operation given twice, or missing.
      {R"({"operation":"remove","key":")" + k + R"(","key":")" + k + R"("})", false},
      {R"({"operation":"put","key":")" + k + R"(","bytes":1,"issued_at":5})", false},
      {R"({"operation":"prepare","pending":{"key":")" + k + R"(","bytes":1,"issued_at":5,"shadows_legacy":false}})",
       false},
      // Integers: unsigned text only.
      {R"({"operation":"put","key":")" + k + R"(","bytes":0,"issued_at":5,"shadows_legacy":false})", true},
      {R"({"operation":"put","key":")" + k + R"(","bytes":-1,"issued_at":5,"shadows_legacy":false})", false},
      {R"({"operation":"put","key":")" + k + R"(","bytes":1.0,"issued_at":5,"shadows_legacy":false})", false},
      {R"({"operation":"put","key":")" + k + R"(","bytes":1e2,"issued_at":5,"shadows_legacy":false})", false},
      {R"({"operation":"put","key":")" + k +
           R"(","bytes":18446744073709551616,"issued_at":5,"shadows_legacy":false})",
       false},
      {R"({"operation":"baseline","legacy_count":18446744073709551615,"legacy_bytes":0,"legacy_complete":true})",
       true},
      {R"({"operation":"baseline","legacy_count":1,"legacy_bytes":0,"legacy_complete":1})", false},
      {R"({"operation":"shadow_legacy","key":7})", false},
  };
  // The line is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(read_journal_record(c.line).has_value(), c.valid) << c.line;
  }
  // This relies on the reordered "put" staying first in the table. It shows that members are
  // matched by name: bytes is 1 and issued_at is 5, although issued_at comes first in the text.
  const auto reordered = read_journal_record(cases[0].line);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, (JournalRecord{JournalRecord::Put{k, 1, 5, false}}));
}

TEST(JournalFormat, ValueRules) {
  const std::string upper(64, 'F');
  EXPECT_TRUE(is_hex_key(upper));
  // 22 digits and letters plus 42 zeros make 64, covering every hex digit in both cases.
  EXPECT_TRUE(is_hex_key("0123456789abcdefABCDEF" + std::string(42, '0')));
  EXPECT_FALSE(is_hex_key(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_key(std::string(65, 'a')));
  EXPECT_FALSE(is_hex_key(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_hex_key(""));

  // Builds a "put" in which only the key and the size vary, so a refusal can be blamed on one of
  // them.
  const auto put = [](std::string key, std::uint64_t bytes) {
    return JournalRecord{JournalRecord::Put{std::move(key), bytes, 1, false}};
  };
  // 4194304 bytes (4 MiB) is the largest size allowed, and the next byte is refused. The same
  // limit holds for the pending write inside a "prepare" below.
  EXPECT_TRUE(journal_record_values_valid(put(upper, 4194304)));
  EXPECT_FALSE(journal_record_values_valid(put(upper, 4194305)));
  EXPECT_FALSE(journal_record_values_valid(put(std::string(63, 'a') + "g", 1)));
  EXPECT_FALSE(journal_record_values_valid(JournalRecord{JournalRecord::Remove{std::string(65, 'a')}}));
  EXPECT_FALSE(journal_record_values_valid(JournalRecord{JournalRecord::ShadowLegacy{"x"}}));
  // An issued_at of 0 is allowed here, and the digest may contain upper case letters.
  EXPECT_TRUE(journal_record_values_valid(JournalRecord{JournalRecord::Prepare{{upper, 4194304, 0, kDigest, true}}}));
  EXPECT_FALSE(journal_record_values_valid(JournalRecord{JournalRecord::Prepare{{upper, 4194305, 0, kDigest, true}}}));
  // The size is fine in this one; the digest is refused because it is not 64 hex digits.
  EXPECT_FALSE(journal_record_values_valid(JournalRecord{JournalRecord::Prepare{{upper, 1, 0, "digest", true}}}));
  // A large remembered baseline is no value fault.
  EXPECT_TRUE(journal_record_values_valid(JournalRecord{JournalRecord::Baseline{UINT64_MAX, UINT64_MAX, true}}));
}

TEST(JournalFormat, HeaderReaderAndVersionCheck) {
  // The version goes in as raw text, so a value such as -1 that the header type may not be able to
  // hold can still be tried.
  const auto header_line = [](std::string_view version) {
    return "{\"version\":" + std::string(version) +
           ",\"generation\":\"g\",\"legacy_count\":0,\"legacy_bytes\":0,\"legacy_complete\":false}\n";
  };
  auto v1 = read_journal_header(header_line("1"));
  ASSERT_TRUE(v1);
  EXPECT_TRUE(journal_header_is_supported(*v1));
  // Version 2 parses and fails only the support check, so a caller has to make both calls before
  // using a header. 256 and -1 below already fail to parse.
  auto v2 = read_journal_header(header_line("2"));
  ASSERT_TRUE(v2);
  EXPECT_FALSE(journal_header_is_supported(*v2));
  EXPECT_FALSE(read_journal_header(header_line("256")));
  EXPECT_FALSE(read_journal_header(header_line("-1")));
  // Any order; unknown members skipped; a repeated or missing member refused.
  EXPECT_TRUE(read_journal_header(
      R"({"legacy_complete":true,"x":[1],"legacy_bytes":1,"legacy_count":2,"generation":"g","version":1})"));
  EXPECT_FALSE(read_journal_header(
      R"({"version":1,"version":1,"generation":"g","legacy_count":0,"legacy_bytes":0,"legacy_complete":false})"));
  EXPECT_FALSE(read_journal_header(R"({"version":1,"generation":"g","legacy_count":0,"legacy_bytes":0})"));
  // The header line ends in a line feed, so the x stands after a complete line and still makes the
  // reader refuse the whole text.
  EXPECT_FALSE(read_journal_header(header_line("1") + "x"));
}

}  // namespace
}  // namespace corvane::receipts
