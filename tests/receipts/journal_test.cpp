/*
 * Drives the receipt journal and the in-memory index built from it, mostly by writing journal text
 * straight to disk and comparing the file's bytes and the index afterwards. load_journal fills the
 * index and moves its journal_offset past the lines it has applied, recover_pending_write closes a
 * "prepare" left open, and append_journal_record adds a line and applies it to the same index.
 * Loading therefore comes first. Many tests end by replaying the file into an empty index, which
 * must equal the one that was kept up to date.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "platform/sha256.hpp"
#include "receipts/journal.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::receipts {
namespace CORVANE_UNITY_ID {

using corvane::test_support::mode_of;
using corvane::test_support::read_file;
using corvane::test_support::write_file;

namespace fs = std::filesystem;

// Gives a valid 64-digit key as long as c is a hex digit.
std::string key_of(char c) { return std::string(64, c); }

// journal_record_json leaves out the line feed, yet offsets and file sizes count it, so expected
// texts are built with this helper.
std::string line_of(const JournalRecord& record) { return journal_record_json(record) + "\n"; }

// The header claims a complete baseline of zero legacy receipts. A journal starting with it
// already exists for load_journal, so the folder is not counted again.
std::string header_line(std::string_view generation = "0123456789abcdef0123456789abcdef") {
  return journal_header_json({1, std::string(generation), 0, 0, true}) + "\n";
}

// A store folder of its own with a state on it.
class JournalTest : public ::testing::Test {
 protected:
  // Any dir in the config passed in is overwritten. The store lives in the subfolder "r", which
  // leaves room beside it for files that must stay outside the store, such as the target of a
  // link. EXPECT is used because the ASSERT macros return from the function and cannot be used in
  // a constructor.
  JournalTest(ReceiptStoreConfig config = {}) {
    config.dir = tmp_.path() / "r";
    state_ = std::make_unique<ReceiptStoreState>(config);
    EXPECT_TRUE(ensure_receipt_dirs(*state_));
  }

  const fs::path& dir() const { return state_->config().dir; }
  fs::path journal() const { return receipts_journal_path(dir()); }
  ReceiptStoreState& state() { return *state_; }

  // The index a fresh state builds from the journal as it stands.
  ReceiptResult<ReceiptIndex> fresh_load() {
    // Only the index is new; the state object is the one the test already uses. With an empty
    // index the load has no offset to continue from and reads the journal from its header.
    ReceiptIndex index;
    if (auto r = load_journal(*state_, index); !r) return std::unexpected(r.error());
    return index;
  }

  // load, then recover, as every store operation begins.
  ReceiptResult<void> open(ReceiptIndex& index) {
    // The load has to come first, as it sets index.pending from the journal and recovery acts on
    // that.
    if (auto r = load_journal(*state_, index); !r) return r;
    return recover_pending_write(*state_, index);
  }

  // Declared before state_ so that it is destroyed after it: the folder outlives the state that
  // uses it.
  test_support::TempDir tmp_;
  std::unique_ptr<ReceiptStoreState> state_;
};

// Only regular files named by a 64-digit hex key count, in either letter case: 5 bytes for a and 7
// for B give a count of 2 and 12 bytes. The 63-digit name, the directory and the link are passed
// over without making the baseline incomplete.
TEST_F(JournalTest, FirstLoadCountsLegacyReceiptsIntoANewJournal) {
  write_file(dir() / (key_of('a') + ".json"), "12345");
  write_file(dir() / (key_of('B') + ".json"), "1234567");
  write_file(dir() / (std::string(63, 'c') + ".json"), "not counted");
  fs::create_directory(dir() / (key_of('d') + ".json"));
  write_file(tmp_.path() / "target", "a linked file is not counted");
  fs::create_symlink(tmp_.path() / "target", dir() / (key_of('e') + ".json"));

  ReceiptIndex index;
  ASSERT_TRUE(load_journal(state(), index));
  const std::string text = read_file(journal());
  // The text {"version":1,"generation":" is 27 characters long, so the 32-digit generation starts
  // at offset 27. It is new for each journal and has to be taken from the file before the whole
  // line can be compared.
  const std::string generation = text.substr(27, 32);
  EXPECT_EQ(text, R"({"version":1,"generation":")" + generation +
                      R"(","legacy_count":2,"legacy_bytes":12,"legacy_complete":true})"
                      "\n");
  EXPECT_EQ(generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(journal()), 0600u);
  EXPECT_EQ(index.generation, generation);
  EXPECT_EQ(index.legacy_count, 2u);
  EXPECT_EQ(index.legacy_bytes, 12u);
  EXPECT_TRUE(index.legacy_complete);
  // The header counts as read, so the next load starts just behind it.
  EXPECT_EQ(index.journal_offset, text.size());
  EXPECT_FALSE(fs::exists(receipts_journal_pending_path(dir())));

  // Loading again changes nothing.
  ASSERT_TRUE(load_journal(state(), index));
  EXPECT_EQ(read_file(journal()), text);
}

TEST(LegacyScan, StopsIncompleteWhenTheFolderHoldsTooMuch) {
  test_support::TempDir tmp;
  for (int i = 0; i < 17; ++i) write_file(tmp.path() / ("other" + std::to_string(i)), "x");
  // 17 entries with max_entries 1: all looked at.
  EXPECT_EQ(scan_legacy_receipts(tmp.path(), 1, 1000), (LegacyScan{0, 0, true}));
  write_file(tmp.path() / "other17", "x");
  // The eighteenth entry ends the scan early. None of these names is a receipt, so the entries
  // looked at are limited as well as the receipts counted.
  EXPECT_EQ(scan_legacy_receipts(tmp.path(), 1, 1000), (LegacyScan{0, 0, false}));

  test_support::TempDir receipts;
  write_file(receipts.path() / (key_of('1') + ".json"), "abc");
  write_file(receipts.path() / (key_of('2') + ".json"), "abc");
  // Both limits are inclusive: two receipts and 6 bytes fit limits of 2 and 6. Lowering either by
  // one gives an incomplete result, which is still a success, while a missing folder is an error.
  EXPECT_EQ(scan_legacy_receipts(receipts.path(), 2, 6), (LegacyScan{2, 6, true}));
  EXPECT_FALSE(scan_legacy_receipts(receipts.path(), 1, 6)->complete);
  EXPECT_FALSE(scan_legacy_receipts(receipts.path(), 2, 5)->complete);
  EXPECT_FALSE(scan_legacy_receipts(receipts.path() / "missing", 2, 5));
}

TEST_F(JournalTest, ReadsOnlyWhatWasAppendedSinceAndRebuildsOnANewGeneration) {
  const std::string put_a = line_of({JournalRecord::Put{key_of('a'), 10, 100, false}});
  const std::string put_b = line_of({JournalRecord::Put{key_of('b'), 20, 200, false}});
  write_file(journal(), header_line() + put_a);
  ReceiptIndex index;
  ASSERT_TRUE(load_journal(state(), index));
  EXPECT_EQ(index.retained_bytes, 10u);

  // Another writer appends; the applied line is also rewritten in place (same length): only the new line is read.
  std::string changed_a = put_a;
  // Both texts are 10 characters long, so the line keeps its length and the index's offset still
  // falls on a line boundary.
  changed_a.replace(changed_a.find("\"bytes\":10"), 10, "\"bytes\":11");
  write_file(journal(), header_line() + changed_a + put_b);
  ASSERT_TRUE(load_journal(state(), index));
  // Still 10, although the file now says 11: lines before the offset are not read a second time.
  EXPECT_EQ(index.entries.at(key_of('a')).bytes, 10u);
  EXPECT_EQ(index.entries.at(key_of('b')).bytes, 20u);
  EXPECT_EQ(index.journal_offset, header_line().size() + changed_a.size() + put_b.size());
  // A new state reads everything.
  auto fresh = fresh_load();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->entries.at(key_of('a')).bytes, 11u);

  // A journal of another generation replaces the index.
  const std::string other = header_line("ffffffffffffffffffffffffffffffff");
  write_file(journal(), other + put_b);
  ASSERT_TRUE(load_journal(state(), index));
  EXPECT_EQ(index.generation, "ffffffffffffffffffffffffffffffff");
  // The old entries must go, not be merged with the new ones. Keeping a would leave 30 retained
  // bytes instead of the 20 that b accounts for.
  EXPECT_FALSE(index.entries.contains(key_of('a')));
  EXPECT_EQ(index.retained_bytes, 20u);
  EXPECT_EQ(index.journal_offset, other.size() + put_b.size());

  // So does a journal that shrank below the index's offset.
  write_file(journal(), other);
  // The generation is the same as in the step before, so only the length tells that the index no
  // longer matches the file.
  ASSERT_TRUE(load_journal(state(), index));
  EXPECT_TRUE(index.entries.empty());
  EXPECT_EQ(index.journal_offset, other.size());
}

TEST(ApplyJournalRecord, KeepsTheIndexConsistent) {
  ReceiptIndex index;
  const std::string a = key_of('a');
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Put{a, 100, 50, false}}));
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Put{key_of('b'), 7, 60, true}}));
  // A second "put" for a key replaces the first. The old 100 bytes come off the total and the old
  // age 50 leaves by_age, giving 30 + 7 = 37 bytes and one age entry per key.
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Put{a, 30, 70, false}}));
  EXPECT_EQ(index.retained_bytes, 37u);
  EXPECT_EQ(index.by_age, (std::set<std::pair<std::uint64_t, std::string>>{{60, key_of('b')}, {70, a}}));
  EXPECT_EQ(index.shadowed, (std::unordered_set<std::string>{key_of('b')}));

  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Remove{key_of('9')}}));  // unknown: no change
  EXPECT_EQ(index.retained_bytes, 37u);
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Remove{key_of('b')}}));
  EXPECT_EQ(index.retained_bytes, 30u);
  EXPECT_EQ(index.by_age.size(), 1u);
  EXPECT_TRUE(index.shadowed.contains(key_of('b')));  // removal leaves the shadow

  const PendingWrite pending{key_of('c'), 5, 80, key_of('d'), false};
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Prepare{pending}}));
  // This copy is compared after three refused records. A refusal must leave the index as it was,
  // since callers go on using it after a failed append.
  const ReceiptIndex before = index;
  // Only one write may be pending at a time, even if the second "prepare" is identical.
  EXPECT_FALSE(apply_journal_record(index, {JournalRecord::Prepare{pending}}));
  EXPECT_FALSE(apply_journal_record(index, {JournalRecord::Put{std::string(63, 'a'), 1, 1, false}}));
  EXPECT_FALSE(apply_journal_record(index, {JournalRecord::Put{a, 4194305, 1, false}}));
  EXPECT_EQ(index, before);
  // The "put" for the pending key is what completes the write, so it also clears pending.
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Put{key_of('c'), 5, 80, false}}));
  EXPECT_FALSE(index.pending);
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Abort{}}));  // nothing to abort is fine

  index.legacy_count = 10;
  index.legacy_bytes = 100;
  index.legacy_complete = true;
  // An incomplete baseline is only a lower bound, so each field keeps the larger value: count
  // max(10, 3) = 10 and bytes max(100, 500) = 500.
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Baseline{3, 500, false}}));
  EXPECT_EQ(index.legacy_count, 10u);
  EXPECT_EQ(index.legacy_bytes, 500u);
  EXPECT_FALSE(index.legacy_complete);
  // A complete baseline is exact and replaces both numbers, even with smaller ones.
  ASSERT_TRUE(apply_journal_record(index, {JournalRecord::Baseline{3, 5, true}}));
  EXPECT_EQ(index.legacy_count, 3u);
  EXPECT_EQ(index.legacy_bytes, 5u);
  EXPECT_TRUE(index.legacy_complete);
}

// A "remove" line padded with an unused member to exactly `size` bytes, its line feed included.
std::string remove_line_of_size(std::size_t size) {
  const std::string base = R"({"operation":"remove","key":")" + key_of('a') + R"(","pad":"")";
  std::string line = base;
  line.insert(line.size() - 1, std::string(size - base.size() - 2, 'x'));
  line += "}\n";
  EXPECT_EQ(line.size(), size);
  return line;
}

TEST_F(JournalTest, LineLengthLimits) {
  // For reading, the limit of 1024 bytes includes the line feed. The unused "pad" member is
  // skipped, so length is the only thing that differs between these two journals.
  write_file(journal(), header_line() + remove_line_of_size(1024));
  EXPECT_TRUE(fresh_load());
  write_file(journal(), header_line() + remove_line_of_size(1025));
  EXPECT_FALSE(fresh_load());
  // A longer line at the end without its line feed is no cut line: it fails and stays.
  std::string long_tail = header_line() + remove_line_of_size(1100);
  long_tail.pop_back();
  write_file(journal(), long_tail);
  EXPECT_FALSE(fresh_load());
  EXPECT_EQ(read_file(journal()), long_tail);

  // Appending a record whose text is 1024 bytes (1025 with its line feed) is refused; 1023 is taken.
  write_file(journal(), header_line());
  auto index = fresh_load();
  ASSERT_TRUE(index);
  const std::string long_key(1024 - std::string(R"({"operation":"shadow_legacy","key":""})").size(), 'a');
  const JournalRecord too_long{JournalRecord::ShadowLegacy{long_key}};
  ASSERT_EQ(journal_record_json(too_long).size(), 1024u);
  EXPECT_FALSE(append_journal_record(state(), *index, too_long));
  EXPECT_EQ(read_file(journal()), header_line());
}

TEST_F(JournalTest, AppendWritesSyncedLinesWithinTheFileLimit) {
  write_file(journal(), header_line());
  auto index = fresh_load();
  ASSERT_TRUE(index);
  const JournalRecord put{JournalRecord::Put{key_of('a'), 3, 9, false}};
  ASSERT_TRUE(append_journal_record(state(), *index, put));
  EXPECT_EQ(read_file(journal()), header_line() + line_of(put));
  // The offset moves over the line just written, so the next load does not apply it again.
  EXPECT_EQ(index->journal_offset, header_line().size() + line_of(put).size());
  EXPECT_EQ(index->entries.at(key_of('a')).bytes, 3u);

  // A record the index refuses is never written.
  const ReceiptIndex before = *index;
  EXPECT_FALSE(append_journal_record(state(), *index, {JournalRecord::Remove{"short"}}));
  EXPECT_EQ(*index, before);
  EXPECT_EQ(read_file(journal()), header_line() + line_of(put));

  // Past 64 MiB nothing is written.
  {
    auto file = open_append_create(journal());
    ASSERT_TRUE(file);
    // Here truncate makes the file longer. That gives a journal near the limit without writing 64
    // MiB of records.
    ASSERT_TRUE(file->truncate(kMaxJournalBytes - 10));
  }
  // The "abort" line takes 22 bytes with its line feed and only 10 are left. The index still holds
  // the offset of the short journal, so the refusal has to come from the real length of the file.
  EXPECT_FALSE(append_journal_record(state(), *index, {JournalRecord::Abort{}}));
  EXPECT_EQ(fs::file_size(journal()), kMaxJournalBytes - 10);
  EXPECT_FALSE(append_journal_record(state(), *index, {JournalRecord::Remove{key_of('a')}}));
  EXPECT_EQ(fs::file_size(journal()), kMaxJournalBytes - 10);
  // The refused "remove" must not have reached the index either, or it would differ from the
  // journal.
  EXPECT_EQ(index->entries.at(key_of('a')).bytes, 3u);
}

TEST_F(JournalTest, FailedAppendIsCutOffAgain) {
  write_file(journal(), header_line());
  const auto before = fs::file_size(journal());
  // The child may write only a few bytes past the current end: the write fails half way (EFBIG).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The size limit applies to a whole process, so it is set in a child and cannot disturb other
  // tests. SIGXFSZ is ignored because by default it ends the process; ignored, it lets the write
  // return an error. The child leaves through _exit, which skips destructors and the test
  // framework's own shutdown, and its codes 3 to 6 tell which step went wrong.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before + 10, before + 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    ReceiptIndex index;
    if (!load_journal(state(), index)) ::_exit(4);
    const auto r = append_journal_record(state(), index, {JournalRecord::Put{key_of('a'), 3, 9, false}});
    if (r) ::_exit(5);
    // The index must be back where it was too: no entry for a, and the offset at the end of the
    // header.
    if (!index.entries.empty() || index.journal_offset != before) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The few bytes that fitted under the limit are gone, and the journal still loads.
  EXPECT_EQ(read_file(journal()), header_line());
  EXPECT_TRUE(fresh_load());
}

TEST_F(JournalTest, CompactionRewritesFromSixteenMebibytes) {
  write_file(journal(), header_line());
  auto index = fresh_load();
  ASSERT_TRUE(index);
  ASSERT_TRUE(append_journal_record(state(), *index, {JournalRecord::Baseline{4, 40, true}}));
  ASSERT_TRUE(append_journal_record(state(), *index, {JournalRecord::Put{key_of('b'), 5, 300, true}}));
  ASSERT_TRUE(append_journal_record(state(), *index, {JournalRecord::Put{key_of('a'), 6, 100, false}}));
  ASSERT_TRUE(append_journal_record(state(), *index, {JournalRecord::ShadowLegacy{key_of('c')}}));
  ASSERT_TRUE(append_journal_record(state(), *index, {JournalRecord::Put{key_of('d'), 7, 100, false}}));
  ASSERT_TRUE(append_journal_record(state(), *index, {JournalRecord::Remove{key_of('d')}}));
  const std::string original = read_file(journal());

  // Compaction decides by the offset in the index, so setting it by hand stands in for a journal
  // of that size. One byte below the limit the call succeeds and changes nothing.
  index->journal_offset = kCompactJournalBytes - 1;
  ASSERT_TRUE(compact_journal(state(), *index));
  EXPECT_EQ(read_file(journal()), original);

  // Nothing happens while a write is pending.
  index->journal_offset = kCompactJournalBytes;
  // A rewrite at this point would have to carry the open "prepare" along, as recovery needs it;
  // compaction waits instead.
  index->pending = PendingWrite{key_of('e'), 1, 1, key_of('f'), false};
  ASSERT_TRUE(compact_journal(state(), *index));
  EXPECT_EQ(read_file(journal()), original);
  index->pending.reset();

  const std::string old_generation = index->generation;
  ASSERT_TRUE(compact_journal(state(), *index));
  EXPECT_NE(index->generation, old_generation);
  EXPECT_EQ(index->generation.size(), 32u);
  const std::string rewritten = read_file(journal());
  // The baseline moves into the header and d, put and then removed, leaves no line. The shadow
  // flag of b becomes a line of its own, so its "put" is written with false. Shadows come before
  // the "put" lines, in key order, so the result does not depend on the order of the unordered
  // set.
  EXPECT_EQ(rewritten, journal_header_json({1, index->generation, 4, 40, true}) + "\n" +
                           line_of({JournalRecord::ShadowLegacy{key_of('b')}}) +
                           line_of({JournalRecord::ShadowLegacy{key_of('c')}}) +
                           line_of({JournalRecord::Put{key_of('a'), 6, 100, false}}) +
                           line_of({JournalRecord::Put{key_of('b'), 5, 300, false}}));
  EXPECT_EQ(index->journal_offset, rewritten.size());
  EXPECT_EQ(mode_of(journal()), 0600u);
  auto replayed = fresh_load();
  ASSERT_TRUE(replayed);
  // Generation and journal_offset are part of this comparison, so compaction has to leave the
  // index just as a replay of the new file would.
  EXPECT_EQ(*replayed, *index);
}

TEST_F(JournalTest, RecoveryClosesAPendingWrite) {
  // The size and digest of this text go into the "prepare". Recovery compares the receipt in its
  // place with them to decide between "put" and "abort".
  const std::string content = R"({"id":"call_1"})";
  const std::string digest = platform::sha256_hex(content);
  const std::string key = key_of('a');
  const PendingWrite pending{key, content.size(), 1700000000, digest, true};
  const std::string prefix = header_line() + line_of({JournalRecord::Prepare{pending}});
  const JournalRecord put{JournalRecord::Put{key, content.size(), 1700000000, true}};
  const JournalRecord abort{JournalRecord::Abort{}};

  // expected refers to the local put or abort record, so both must outlive the table, and the
  // checks below can tell the cases apart by address.
  struct Case {
    const char* name;
    std::optional<std::string> temporary;
    std::optional<std::string> retained;
    const JournalRecord& expected;
  };
  // A temporary file still there means the rename did not happen, so the first case aborts even
  // though matching content is already in place. The third has the right length and fails only on
  // its digest; call_1 and call_2 differ in one character.
  const std::vector<Case> cases = {
      {"temporary file left", content, content, abort},
      {"nothing written", std::nullopt, std::nullopt, abort},
      {"other content of the same length", std::nullopt, R"({"id":"call_2"})", abort},
      {"shorter content", std::nullopt, "{}", abort},
      {"renamed into place", std::nullopt, content, put},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the journal is reset and both files are removed before each
    // of them.
    write_file(journal(), prefix);
    fs::remove(receipt_write_pending_path(dir()));
    fs::remove(retained_receipt_path(dir(), key));
    if (c.temporary) write_file(receipt_write_pending_path(dir()), *c.temporary);
    if (c.retained) write_file(retained_receipt_path(dir(), key), *c.retained);

    ReceiptIndex index;
    ASSERT_TRUE(load_journal(state(), index));
    ASSERT_TRUE(index.pending);
    ASSERT_TRUE(recover_pending_write(state(), index));
    EXPECT_FALSE(index.pending);
    EXPECT_FALSE(fs::exists(receipt_write_pending_path(dir())));
    EXPECT_EQ(read_file(journal()), prefix + line_of(c.expected));
    EXPECT_EQ(index.entries.contains(key), &c.expected == &put);
    // The shadow is taken over only with the "put"; an aborted write must not hide the legacy
    // receipt.
    EXPECT_EQ(index.shadowed.contains(key), &c.expected == &put);
    // Nothing pending: recovery does nothing more.
    ASSERT_TRUE(recover_pending_write(state(), index));
    EXPECT_EQ(read_file(journal()), prefix + line_of(c.expected));
  }
}

// A last line without its line feed counts as never written. Both scenarios are cut at each
// possible length, from nothing left up to the whole text lacking only its line feed, and all of
// these must end in the same journal.
TEST_F(JournalTest, TornLastLineIsCutAndItsChangeRederived) {
  const std::string content = "[1,2,3]";
  const std::string k0 = key_of('0');
  const std::string k1 = key_of('1');
  // The receipt is in place in both scenarios. With the "prepare" cut nothing refers to it, so it
  // must not appear in the index.
  write_file(retained_receipt_path(dir(), k1), content);
  // The digest must be the real one for this content, or recovery would write "abort" instead of
  // "put".
  const PendingWrite pending{k1, content.size(), 42, platform::sha256_hex(content), false};
  const std::string put0 = line_of({JournalRecord::Put{k0, 9, 41, false}});
  const std::string prepare1 = line_of({JournalRecord::Prepare{pending}});
  const std::string put1 = line_of({JournalRecord::Put{k1, content.size(), 42, false}});

  struct Scenario {
    const char* name;
    std::string earlier;  // the complete lines before the last one
    std::string last;
    std::string recovered;  // what recovery appends after the cut
  };
  const std::vector<Scenario> scenarios = {
      // The receipt reached its place, its "put" was cut: recovery writes the "put" again.
      {"cut put", header_line() + put0 + prepare1, put1, put1},
      // The "prepare" was cut: nothing is pending and nothing is appended.
      {"cut prepare", header_line() + put0, prepare1, ""},
  };
  for (const auto& s : scenarios) {
    for (std::size_t cut = 0; cut < s.last.size(); ++cut) {
      SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(cut));
      write_file(journal(), s.earlier + s.last.substr(0, cut));
      ReceiptIndex index;
      ASSERT_TRUE(open(index));
      EXPECT_EQ(read_file(journal()), s.earlier + s.recovered);
      EXPECT_FALSE(index.pending);
      EXPECT_EQ(index.entries.contains(k1), !s.recovered.empty());
      EXPECT_TRUE(index.entries.contains(k0));
      auto replayed = fresh_load();
      ASSERT_TRUE(replayed);
      // The index that went through the cut and the recovery equals one read from the repaired
      // file, offset included.
      EXPECT_EQ(*replayed, index);
    }
  }
}

TEST_F(JournalTest, AnInvalidLineFailsEveryLoadAndStaysAsItWas) {
  const std::string put0 = line_of({JournalRecord::Put{key_of('0'), 9, 41, false}});
  // Only a torn last line may be cut. An empty line, bad JSON, a key that breaks the value rules,
  // an unsupported version or a broken header makes the load fail, even when good lines follow.
  // With an invalid line before a torn one, the torn one stays as well.
  const std::vector<std::string> journals = {
      header_line() + "{\"operation\":\"put\",garbage}\n" + put0,
      header_line() + "\n" + put0,
      header_line() + line_of({JournalRecord::Remove{"not a key"}}) + put0,
      header_line() + "{\"operation\":\"put\",garbage}\n" + put0.substr(0, 10),  // invalid line before a torn one
      journal_header_json({2, "g", 0, 0, true}) + "\n" + put0,
      header_line().substr(0, 20),  // the header is never cut
  };
  for (const auto& text : journals) {
    SCOPED_TRACE(text);
    write_file(journal(), text);
    // The second attempt shows that the first neither repaired the file nor left anything behind
    // that lets a later load pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ReceiptIndex index;
      const auto r = open(index);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ReceiptError::unavailable);
      EXPECT_EQ(read_file(journal()), text);
    }
  }
}

TEST_F(JournalTest, AJournalThatCannotBeExaminedIsNeverReplaced) {
  // A directory in the journal's place makes the load fail for a reason other than absence.
  // Treating it as absent would start a new journal and lose what the old one recorded.
  fs::create_directory(journal());
  write_file(journal() / "inside", "x");
  ReceiptIndex index;
  EXPECT_FALSE(load_journal(state(), index));
  EXPECT_TRUE(fs::is_directory(journal()));
  EXPECT_EQ(read_file(journal() / "inside"), "x");
}

class RescanTest : public JournalTest {
 protected:
  // config() is static because it runs before the base class is constructed. It leaves dir unset,
  // as the base constructor fills that in.
  RescanTest() : JournalTest(config()) {}
  static ReceiptStoreConfig config() {
    ReceiptStoreConfig c;
    c.max_entries = 1;
    c.rescan_incomplete_baseline = true;
    return c;
  }
};

TEST_F(RescanTest, RescansOncePerStateWhileTheBaselineIsIncomplete) {
  write_file(dir() / (key_of('a') + ".json"), "1");
  write_file(dir() / (key_of('b') + ".json"), "22");
  ReceiptIndex index;
  ASSERT_TRUE(load_journal(state(), index));
  EXPECT_FALSE(index.legacy_complete);  // two receipts over an entry limit of one
  const std::string created = read_file(journal());

  fs::remove(dir() / (key_of('b') + ".json"));
  // Only a is left, one receipt of 1 byte, which fits the limit of one entry. The result is
  // appended as a "baseline" line, and the header keeps its first count.
  ASSERT_TRUE(rescan_baseline(state(), index));
  EXPECT_TRUE(index.legacy_complete);
  EXPECT_EQ(index.legacy_count, 1u);
  EXPECT_EQ(read_file(journal()), created + line_of({JournalRecord::Baseline{1, 1, true}}));

  // Never again on this state, even with the baseline incomplete once more.
  ASSERT_TRUE(append_journal_record(state(), index, {JournalRecord::Baseline{0, 0, false}}));
  const std::string after = read_file(journal());
  ASSERT_TRUE(rescan_baseline(state(), index));
  EXPECT_EQ(read_file(journal()), after);
}

}  // namespace
}  // namespace corvane::receipts
