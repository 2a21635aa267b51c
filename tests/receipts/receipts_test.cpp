/*
 * Checks the receipt store inside one process, through single issues, batches, lookups, expiry and
 * eviction. The shared fixture builds a store in a temporary folder and sends its issues and
 * lookups through one scope and kind, so a test only picks identities and contents. Results are
 * compared from several sides: what a lookup returns, a copy of the index, the operations in the
 * journal text, and which files exist. Derived fixtures change only the limits. Time comes from an
 * override set before the call it should affect, which lets ages be tested to the second.
 */
#include "receipts/receipts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "receipts/journal.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"
#include "receipts/shown.hpp"

namespace corvane::receipts {
namespace CORVANE_UNITY_ID {

using test_support::shown;

using corvane::test_support::read_file;
using corvane::test_support::write_file;

namespace fs = std::filesystem;
using nlohmann::json;


// How many journal lines carry this operation.
std::size_t journal_count(const fs::path& dir, std::string_view operation) {
  const std::string text = read_file(receipts_journal_path(dir));
  // The search works on raw text, so it relies on "operation" being the first member of a record,
  // written without spaces. The closing quote in the needle keeps a name from matching a longer
  // one that starts the same way.
  const std::string needle = "{\"operation\":\"" + std::string(operation) + "\"";
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Base of the fixtures below. Keys, issues and lookups made through its helpers must agree on
// scope "s" and kind "call"; a test that builds a path from key() would otherwise look at a
// different file than the one issue() wrote.
class Receipts : public ::testing::Test {
 protected:
  explicit Receipts(ReceiptStoreConfig config = {}) { reset(std::move(config)); }
  // The override outlives the fixture object, so it is cleared here; otherwise the fixed time of
  // one test would carry over into the next.
  ~Receipts() override { set_unix_now_override(std::nullopt); }

  void reset(ReceiptStoreConfig config) {
    // Whatever folder the caller's config names is replaced, which is why the derived fixtures can
    // pass {} for it. Building the state does not create the folder: some tests check that it is
    // still absent, and others create it themselves to plant legacy files.
    config.dir = tmp_.path() / "r";
    state_ = std::make_unique<ReceiptStoreState>(std::move(config));
  }

  const fs::path& dir() const { return state_->config().dir; }
  ReceiptStoreState& state() { return *state_; }
  std::string key(const json& identity) const { return receipt_key("s", "call", identity); }

  ReceiptResult<void> issue(const json& identity, const json& content) {
    return issue_receipt(*state_, "s", "call", identity, content);
  }
  // Without a budget the lookup is unmetered. The two ways can also differ in the error they give
  // for the same file, as the nesting test shows.
  ReceiptResult<std::optional<json>> load(const json& identity, ReplayReadBudget* budget = nullptr) {
    return load_receipt(*state_, "s", "call", identity, budget);
  }
  ReceiptIndex index() {
    // The lambda returns the index by value, so the test holds a snapshot that later operations do
    // not change. If the index cannot be obtained, the expectation fails and an empty index is
    // returned, so the test can go on without dereferencing an error.
    auto copy = state_->with_index([](ReceiptIndex& i) -> ReceiptResult<ReceiptIndex> { return i; });
    EXPECT_TRUE(copy);
    return copy.value_or(ReceiptIndex{});
  }

  // Must stay declared before state_: the constructor body needs the folder path when it builds
  // the state, and members are destroyed in reverse order, so the state goes before its folder.
  test_support::TempDir tmp_;
  std::unique_ptr<ReceiptStoreState> state_;
};

TEST(ReceiptKey, KnownVectorsAndMemberOrder) {
  // Fixed digests pin the framing of a key. Receipts are found by key, so a change in the digest
  // would leave those already stored out of reach.
  EXPECT_EQ(receipt_key("s", "call", json("call_1")),
            "cb86d0e19e9b7291e7c241922167ba547e96f7029bfeeea4bd648ff7f310514a");
  const json ba = json::parse(R"({"b":[2],"a":1})");
  const json ab = json::parse(R"({"a":1,"b":[2]})");
  EXPECT_EQ(receipt_key("s", "call", ba), "522098bee879160baab9e32a107f3b0c9d34c02577ae4709b1e9de4bca504397");
  EXPECT_EQ(receipt_key("s", "call", ab), receipt_key("s", "call", ba));
  // The fields are framed: moving a byte from scope to kind gives another key.
  EXPECT_NE(receipt_key("sc", "all", json("call_1")), receipt_key("s", "call", json("call_1")));
  // The identity is hashed as JSON text, where the string "null" keeps its quotes and so differs
  // from the null value.
  EXPECT_NE(receipt_key("s", "call", json(nullptr)), receipt_key("s", "call", json("null")));
}

// Keys are remembered per thread: asked again, and past the point where the remembered ones are dropped, every
// identity still gets the digest of its own framing, the one sha256_hex_fields makes.
TEST(ReceiptKey, RepeatedAndManyIdentitiesKeepTheirKeys) {
  // Computes the digest directly from its four fields, past anything receipt_key remembers, so a
  // stale or mixed-up remembered key shows as a difference.
  const auto framed_digest = [](const json& identity) {
    return platform::sha256_hex_fields({"corvane-native-receipt-v1", "s", "reasoning", corvane::json::to_json_string(identity)});
  };
  const std::string long_text(3000, 'x');  // past what is remembered
  // The first round meets each identity for the first time; the later two ask for the same 600
  // again, after many others have come between.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 600; ++i) {
      const json identity = {{"content", "turn " + std::to_string(i)}, {"reasoning", nullptr}};
      ASSERT_EQ(receipt_key("s", "reasoning", identity), framed_digest(identity)) << i;
    }
    const json long_identity = {{"content", long_text}};
    EXPECT_EQ(receipt_key("s", "reasoning", long_identity), framed_digest(long_identity));
  }
  // The known vector once more, now that about 1800 calls with another kind have gone through the
  // same thread.
  EXPECT_EQ(receipt_key("s", "call", json("call_1")), "cb86d0e19e9b7291e7c241922167ba547e96f7029bfeeea4bd648ff7f310514a");
}

TEST_F(Receipts, IssueStoresCompactJsonAndReissueReplaces) {
  set_unix_now_override(1000);
  const json first = json::parse(R"({"name":"f","arguments":"{}","id":"c1"})");
  ASSERT_TRUE(issue("c1", first));
  const std::string k = key("c1");
  // The members come out sorted by name because nlohmann::json keeps objects in an ordered map;
  // the order in the parsed text is lost.
  EXPECT_EQ(read_file(retained_receipt_path(dir(), k)), R"({"arguments":"{}","id":"c1","name":"f"})");
  EXPECT_EQ(shown(load("c1")), shown(first));

  set_unix_now_override(1010);
  const json second = json::parse(R"({"id":"c1","longer":"content than before"})");
  ASSERT_TRUE(issue("c1", second));
  EXPECT_EQ(shown(load("c1")), shown(second));
  const ReceiptIndex i = index();
  // Replacing must take the first content out of the total and its (1000, key) pair out of by_age.
  // If either stayed, the byte limit would count the key twice or eviction would meet an outdated
  // age.
  EXPECT_EQ(i.retained_bytes, corvane::json::to_json_string(second).size());
  EXPECT_EQ(i.by_age, (std::set<std::pair<std::uint64_t, std::string>>{{1010, k}}));
  EXPECT_EQ(journal_count(dir(), "prepare"), 2u);
  EXPECT_EQ(journal_count(dir(), "put"), 2u);
  EXPECT_FALSE(fs::exists(receipt_write_pending_path(dir())));
  // A fresh state (as another process) reads the same from the journal.
  ReceiptStoreState other(state().config());
  // The second state shares nothing with the first but the folder. The lookup after it uses
  // another kind, which makes another key, so it finds nothing.
  EXPECT_EQ(shown(load_receipt(other, "s", "call", "c1")), shown(second));
  EXPECT_EQ(shown(load_receipt(other, "s", "other-kind", "c1")), "none");
}

TEST_F(Receipts, ContentOverTheLimitFailsBeforeAnyFolderExists) {
  // A JSON string of 4194303 characters is 4194305 bytes with its quotes.
  const json content = std::string(4194303, 'x');
  EXPECT_EQ(issue("big", content), std::unexpected(ReceiptError::unavailable));
  // The size is checked before the store touches the disk, so a refused receipt leaves no trace,
  // not even an empty folder.
  EXPECT_FALSE(fs::exists(dir()));
  // One byte less fits.
  const json fits = std::string(4194302, 'x');
  ASSERT_TRUE(issue("big", fits));
  EXPECT_EQ(fs::file_size(retained_receipt_path(dir(), key("big"))), 4194304u);
}

TEST_F(Receipts, LegacyReceiptsAreReusedOrShadowed) {
  set_unix_now_override(5000);
  ASSERT_TRUE(fs::create_directories(dir()));
  const json same = json::parse(R"({"a":1,"b":[true]})");
  // Equal as JSON values, written in another layout.
  write_file(legacy_receipt_path(dir(), key("same")), R"({ "b": [true], "a": 1.0 })");
  write_file(legacy_receipt_path(dir(), key("other")), R"({"old":1})");

  // nlohmann::json compares numbers by value across integer and floating types, so 1 equals 1.0
  // and the issue succeeds without writing a retained file or a "prepare".
  ASSERT_TRUE(issue("same", same));
  EXPECT_FALSE(fs::exists(retained_receipt_path(dir(), key("same"))));
  EXPECT_EQ(journal_count(dir(), "prepare"), 0u);
  const json legacy_same = json::parse(R"({"a":1.0,"b":[true]})");
  EXPECT_EQ(shown(load("same")), shown(legacy_same));  // from the legacy file

  // Lookups see legacy receipts before anything shadows them.
  EXPECT_EQ(shown(load("other")), shown(json::parse(R"({"old":1})")));
  const json fresh = json::parse(R"({"new":2})");
  ASSERT_TRUE(issue("other", fresh));
  // The mark is kept apart from the retained entry and has to outlast it; without it, the lookup
  // after expiry below would fall through to the old legacy content.
  EXPECT_TRUE(index().shadowed.contains(key("other")));
  EXPECT_EQ(shown(load("other")), shown(fresh));

  // Once the retained receipt expired, the legacy content does not come back.
  set_unix_now_override(5000 + 2592000);
  EXPECT_EQ(shown(load("other")), "none");
  EXPECT_FALSE(fs::exists(retained_receipt_path(dir(), key("other"))));
  EXPECT_TRUE(fs::exists(legacy_receipt_path(dir(), key("other"))));  // never deleted
  // A legacy receipt never expires.
  EXPECT_EQ(shown(load("same")), shown(legacy_same));
}

TEST_F(Receipts, CorruptLegacyFileFailsTheIssue) {
  ASSERT_TRUE(fs::create_directories(dir()));
  write_file(legacy_receipt_path(dir(), key("bad")), "{not json");
  // An issue has to compare its content with a legacy receipt of the same key. When that cannot be
  // parsed the issue fails instead of shadowing it.
  EXPECT_EQ(issue("bad", json::object()), std::unexpected(ReceiptError::unavailable));
  EXPECT_EQ(load("bad"), std::unexpected(ReceiptError::unavailable));
}

class ShortLivedReceipts : public Receipts {
 protected:
  // The values are positional: folder (set by reset), at most 100000 entries, at most 268435456
  // bytes, and 60 seconds to live.
  ShortLivedReceipts() : Receipts(ReceiptStoreConfig{{}, 100000, 268435456, 60, false}) {}
};

TEST_F(ShortLivedReceipts, ExpiresExactlyAtTheTimeToLive) {
  set_unix_now_override(1000);
  ASSERT_TRUE(issue("c", json("v")));
  // Issued at 1000, the receipt is 59 seconds old here and still served; at 1060 its age is 60,
  // which equals the limit, and it is gone.
  set_unix_now_override(1059);
  EXPECT_EQ(shown(load("c")), shown(json("v")));
  set_unix_now_override(1060);
  EXPECT_EQ(shown(load("c")), "none");
  EXPECT_FALSE(fs::exists(retained_receipt_path(dir(), key("c"))));
  // The lookup itself does the expiry: it removes the file, appends a "remove" record and drops
  // the entry.
  EXPECT_EQ(journal_count(dir(), "remove"), 1u);
  EXPECT_TRUE(index().entries.empty());

  // A clock behind the issue time counts as age 0.
  ASSERT_TRUE(issue("d", json("w")));
  // "d" was issued at 1060. Subtracting that from 900 in unsigned arithmetic would wrap to a huge
  // age and expire a receipt that is still new.
  set_unix_now_override(900);
  EXPECT_EQ(shown(load("d")), shown(json("w")));
}

TEST_F(ShortLivedReceipts, IssueExpiresOldReceiptsFirst) {
  set_unix_now_override(1000);
  ASSERT_TRUE(issue("old", json(1)));
  set_unix_now_override(1030);
  ASSERT_TRUE(issue("young", json(2)));
  // At 1065 "old" is 65 seconds old and "young" 35, so only the first has passed the limit of 60.
  // No lookup runs before the check, so the removal is the work of the issue.
  set_unix_now_override(1065);
  ASSERT_TRUE(issue("new", json(3)));
  const ReceiptIndex i = index();
  EXPECT_FALSE(i.entries.contains(key("old")));
  EXPECT_TRUE(i.entries.contains(key("young")));
  EXPECT_FALSE(fs::exists(retained_receipt_path(dir(), key("old"))));
}

TEST_F(ShortLivedReceipts, ClockBeforeTheEpochFails) {
  set_unix_now_override(-1);
  EXPECT_EQ(issue("c", json(1)), std::unexpected(ReceiptError::unavailable));
  // A failed issue must not leave a prepared write recorded in the index.
  EXPECT_FALSE(index().pending);
}

class OneEntry : public Receipts {
 protected:
  OneEntry() : Receipts(ReceiptStoreConfig{{}, 1, 268435456, 2592000, false}) {}
};

TEST_F(OneEntry, EvictsTheOldestButNeverTheKeyBeingIssued) {
  set_unix_now_override(100);
  ASSERT_TRUE(issue("first", json("1")));
  set_unix_now_override(101);
  ASSERT_TRUE(issue("second", json("2")));
  EXPECT_EQ(shown(load("first")), "none");
  EXPECT_FALSE(fs::exists(retained_receipt_path(dir(), key("first"))));
  EXPECT_EQ(journal_count(dir(), "remove"), 1u);

  // The store is full, but the only entry is the one being replaced, so no extra place is needed
  // and the count of "remove" records stays at 1.
  set_unix_now_override(102);
  ASSERT_TRUE(issue("second", json("2b")));
  EXPECT_EQ(journal_count(dir(), "remove"), 1u);
  EXPECT_EQ(shown(load("second")), shown(json("2b")));
}

TEST_F(OneEntry, LegacyReceiptsCountButAreNeverEvicted) {
  ASSERT_TRUE(fs::create_directories(dir()));
  write_file(legacy_receipt_path(dir(), key("legacy")), R"("l")");
  // One legacy receipt fills the only place: there is nothing eviction may remove.
  EXPECT_EQ(issue("new", json("n")), std::unexpected(ReceiptError::unavailable));
  EXPECT_EQ(shown(load("legacy")), shown(json("l")));
  // The refusal comes with no write left pending, and the legacy receipt is still served.
  EXPECT_FALSE(index().pending);
}

// Uses the same kind as the fixture, so receipts issued in a batch can be read back with load()
// and key().
ReceiptToIssue to_issue(const json& identity, const json& content) { return {"call", identity, content}; }

// A batch writes each new key straight to its place and names them all in one append: one "put" per key, no
// "prepare"; a key given twice keeps its later content.
TEST_F(Receipts, ABatchPutsEachKeyOnceWithoutPreparing) {
  const std::vector<ReceiptToIssue> batch = {to_issue("a", json("1")), to_issue("b", json({{"x", 2}})),
                                             to_issue("a", json("1b")), to_issue("c", json::array({3}))};
  ASSERT_TRUE(issue_receipts(state(), "s", batch));
  EXPECT_EQ(shown(load("a")), shown(json("1b")));
  EXPECT_EQ(shown(load("b")), shown(json({{"x", 2}})));
  EXPECT_EQ(shown(load("c")), shown(json::array({3})));
  EXPECT_EQ(journal_count(dir(), "put"), 3u);
  EXPECT_EQ(journal_count(dir(), "prepare"), 0u);
  EXPECT_FALSE(index().pending);
  // An empty batch succeeds and appends nothing, as the unchanged count of "put" records shows.
  EXPECT_TRUE(issue_receipts(state(), "s", std::vector<ReceiptToIssue>{}));
  EXPECT_EQ(journal_count(dir(), "put"), 3u);
}

// Issued again, a receipt with the same bytes only gets a fresh "put"; one whose content changes is written beside
// the one in force and renamed over it, so a name in force never holds a half file; an equal legacy receipt is
// reused. None of it needs "prepare".
TEST_F(Receipts, ABatchRefreshesReplacesAndReusesLegacyReceipts) {
  set_unix_now_override(100);
  ASSERT_TRUE(issue("same", json("s")));
  ASSERT_TRUE(issue("changed", json("old")));
  write_file(legacy_receipt_path(dir(), key("legacy")), R"("l")");
  // The two single issues above each wrote a "prepare", so the batch is measured against this
  // count rather than against zero.
  const std::size_t prepares = journal_count(dir(), "prepare");

  set_unix_now_override(200);
  const std::vector<ReceiptToIssue> batch = {to_issue("same", json("s")), to_issue("changed", json("new")),
                                             to_issue("legacy", json("l")), to_issue("fresh", json("f"))};
  ASSERT_TRUE(issue_receipts(state(), "s", batch));
  EXPECT_EQ(journal_count(dir(), "prepare"), prepares);
  // A file written beside the one in force must have been renamed or removed by now; a leftover
  // under another ending would show up here.
  for (const auto& entry : fs::directory_iterator(retained_receipts_dir(dir()))) {
    EXPECT_TRUE(entry.path().filename().string().ends_with(".json")) << entry.path();
  }
  EXPECT_EQ(shown(load("same")), shown(json("s")));
  EXPECT_EQ(shown(load("changed")), shown(json("new")));
  EXPECT_EQ(shown(load("legacy")), shown(json("l")));
  EXPECT_EQ(shown(load("fresh")), shown(json("f")));
  const ReceiptIndex after = index();
  // The bytes of "same" did not change, yet its issue time moves from 100 to 200, so the repeat
  // issue renews its time to live. The reused legacy receipt gets no entry of its own.
  EXPECT_EQ(after.entries.at(key("same")).issued_at, 200u);
  EXPECT_FALSE(after.entries.contains(key("legacy")));
}

TEST_F(Receipts, ABatchWithAReceiptOverTheLimitTouchesNothing) {
  const std::vector<ReceiptToIssue> batch = {to_issue("a", json("1")),
                                             to_issue("big", json(std::string(kMaxReceiptBytes, 'x')))};
  EXPECT_EQ(issue_receipts(state(), "s", batch), std::unexpected(ReceiptError::unavailable));
  EXPECT_FALSE(fs::exists(dir()));
}

class ThreeEntries : public Receipts {
 protected:
  ThreeEntries() : Receipts(ReceiptStoreConfig{{}, 3, 268435456, 2592000, false}) {}
};

// Room for a whole batch is made at once, oldest first, and never at the cost of a key of the batch.
TEST_F(ThreeEntries, ABatchMakesRoomForAllItsReceiptsOldestFirst) {
  // Identities 0, 1 and 2 are issued at 100, 101 and 102, which fills the three places and fixes
  // the order of eviction.
  for (int i = 0; i < 3; ++i) {
    set_unix_now_override(100 + i);
    ASSERT_TRUE(issue(i, json(i)));
  }
  set_unix_now_override(200);
  // The batch needs places for 0, "x" and "y". Receipt 0 is the oldest but belongs to the batch,
  // so 1 and 2 go instead, giving two "remove" records.
  const std::vector<ReceiptToIssue> batch = {to_issue(0, json(0)), to_issue("x", json("x")),
                                             to_issue("y", json("y"))};
  ASSERT_TRUE(issue_receipts(state(), "s", batch));
  EXPECT_EQ(shown(load(0)), shown(json(0)));
  EXPECT_EQ(shown(load(1)), "none");
  EXPECT_EQ(shown(load(2)), "none");
  EXPECT_EQ(shown(load("x")), shown(json("x")));
  EXPECT_EQ(journal_count(dir(), "remove"), 2u);

  // Four different keys can never fit in three places, so the batch fails as a whole and its first
  // receipt is not served either.
  const std::vector<ReceiptToIssue> too_many = {to_issue("p", json(1)), to_issue("q", json(2)),
                                                to_issue("r", json(3)), to_issue("s", json(4))};
  EXPECT_EQ(issue_receipts(state(), "s", too_many), std::unexpected(ReceiptError::unavailable));
  EXPECT_EQ(shown(load("p")), "none");
}

TEST(EvictReceipts, ByteLimitRemovesOldestUntilTheNewSizeFits) {
  test_support::TempDir tmp;
  // Room for 100 entries and 100 bytes, so in this test only the byte limit can be reached.
  // Eviction is called directly here, so the test creates the folders and loads the index itself.
  ReceiptStoreState state(ReceiptStoreConfig{tmp.path(), 100, 100, 2592000, false});
  ASSERT_TRUE(ensure_receipt_dirs(state));
  ReceiptIndex index;
  ASSERT_TRUE(load_journal(state, index));
  for (char c : {'a', 'b', 'c'}) {
    // The character code serves as the issue time, which makes 'a' the oldest and 'c' the
    // youngest. Only journal records are written, no receipt files, so eviction also has to cope
    // with files that are absent.
    const std::uint64_t issued_at = static_cast<std::uint64_t>(c);
    ASSERT_TRUE(append_journal_record(state, index, {JournalRecord::Put{std::string(64, c), 30, issued_at, false}}));
  }
  // 90 retained; 10 bytes more under 'c' replaces its 30: 70, fits.
  ASSERT_TRUE(evict_receipts(state, index, std::string(64, 'c'), 10));
  EXPECT_EQ(index.entries.size(), 3u);
  // 45 bytes under a new key need two removals, oldest first.
  ASSERT_TRUE(evict_receipts(state, index, std::string(64, 'd'), 45));
  EXPECT_EQ(index.entries.size(), 1u);
  EXPECT_TRUE(index.entries.contains(std::string(64, 'c')));
  // More than the limit can never fit.
  EXPECT_EQ(evict_receipts(state, index, std::string(64, 'd'), 101), std::unexpected(ReceiptError::unavailable));
  EXPECT_TRUE(index.entries.empty());
}

TEST_F(Receipts, IncompleteLegacyBaselineStopsWritesButNotLookups) {
  set_unix_now_override(100);
  ASSERT_TRUE(issue("kept", json("k")));
  write_file(legacy_receipt_path(dir(), key("legacy")), R"("l")");
  write_file(legacy_receipt_path(dir(), key("equal")), R"("e")");
  {
    // Another writer records an incomplete count.
    ReceiptStoreState writer(state().config());
    ReceiptIndex other;
    ASSERT_TRUE(load_journal(writer, other));
    // Two legacy files of 3 bytes each, quotes included, make 6 bytes; false marks the count as
    // incomplete.
    ASSERT_TRUE(append_journal_record(writer, other, {JournalRecord::Baseline{2, 6, false}}));
  }
  // Three kinds of write are refused while the count is incomplete: a new key, a new content for a
  // retained key, and one that would shadow a legacy receipt.
  EXPECT_EQ(issue("new", json("n")), std::unexpected(ReceiptError::unavailable));
  EXPECT_EQ(issue("kept", json("k2")), std::unexpected(ReceiptError::unavailable));
  EXPECT_EQ(issue("legacy", json("other")), std::unexpected(ReceiptError::unavailable));
  EXPECT_FALSE(index().legacy_complete);
  // Content equal to the legacy receipt needs no write.
  EXPECT_TRUE(issue("equal", json("e")));
  EXPECT_EQ(shown(load("kept")), shown(json("k")));
  EXPECT_EQ(shown(load("legacy")), shown(json("l")));
  // The one "prepare" is from the first issue; the refused ones stopped before writing theirs.
  EXPECT_EQ(journal_count(dir(), "prepare"), 1u);
}

TEST_F(Receipts, FileDeletedBehindTheStoresBackGivesNone) {
  ASSERT_TRUE(issue("gone", json("g")));
  fs::remove(retained_receipt_path(dir(), key("gone")));
  // The index still lists the receipt, but a missing file is answered like a missing receipt, not
  // as an error. The budget stays at its initial values because nothing was read.
  EXPECT_EQ(shown(load("gone")), "none");
  ReplayReadBudget budget;
  EXPECT_EQ(shown(load("gone", &budget)), "none");
  EXPECT_EQ(budget, ReplayReadBudget{});
}

TEST_F(Receipts, BudgetedLookupsChargeAndStopAtTheLimits) {
  const json content = json::parse(R"({"a":[1,2,3],"b":"text"})");
  ASSERT_TRUE(issue("c", content));
  const std::uint64_t size = corvane::json::to_json_string(content).size();

  ReplayReadBudget budget;
  ASSERT_EQ(shown(load("c", &budget)), shown(content));
  EXPECT_EQ(budget.used_receipts, 1u);
  EXPECT_EQ(budget.used_bytes, size);
  EXPECT_EQ(budget.used_json_nodes, 6u);  // object, array, three numbers, string
  EXPECT_GT(budget.used_json_bytes, 0u);

  ReplayReadBudget full;
  // With 4096 receipts used, the next one that is found goes over the limit.
  full.used_receipts = 4096;
  EXPECT_EQ(load("c", &full), std::unexpected(ReceiptError::over_limit));
  // A missing receipt charges nothing and is no failure.
  EXPECT_EQ(shown(load("missing", &full)), "none");
  EXPECT_EQ(full.used_receipts, 4096u);
  EXPECT_EQ(full.used_bytes, 0u);

  struct Case {
    const char* what;
    ReplayReadBudget budget;
  };
  ReplayReadBudget bytes_left;
  // Leaves size - 1 bytes, one too few for this file. The JSON byte case further down is set up
  // the same way.
  bytes_left.used_bytes = bytes_left.max_replay_bytes - size + 1;
  ReplayReadBudget nodes_used;
  nodes_used.used_json_nodes = nodes_used.max_replay_json_nodes;
  ReplayReadBudget nodes_left;
  nodes_left.used_json_nodes = nodes_left.max_replay_json_nodes - 5;  // six are needed
  ReplayReadBudget json_bytes_left;
  json_bytes_left.used_json_bytes = json_bytes_left.max_replay_json_bytes - size + 1;
  // Each case is a copy, so a lookup charges c.budget and leaves the budgets above as they were.
  // That is why nodes_left can be used again after the loop.
  for (Case c : {Case{"file bytes", bytes_left}, Case{"nodes used up", nodes_used},
                 Case{"nodes for the parse", nodes_left}, Case{"JSON bytes", json_bytes_left}}) {
    EXPECT_EQ(load("c", &c.budget), std::unexpected(ReceiptError::over_limit)) << c.what;
  }
  // The read is charged even when the parse then exceeds the budget.
  EXPECT_EQ(nodes_left.used_receipts, 0u);
  ReplayReadBudget charged = nodes_left;
  ASSERT_EQ(load("c", &charged), std::unexpected(ReceiptError::over_limit));
  EXPECT_EQ(charged.used_receipts, 1u);
  EXPECT_EQ(charged.used_bytes, size);
}

TEST_F(Receipts, ReceiptFilesThatAreNotJsonAreUnavailable) {
  ASSERT_TRUE(issue("c", json("v")));
  // Replaces the file while the index still lists it. Unlike a deleted file, unreadable content is
  // an error, and with a budget it must not be mistaken for an exceeded limit.
  write_file(retained_receipt_path(dir(), key("c")), "{oops");
  EXPECT_EQ(load("c"), std::unexpected(ReceiptError::unavailable));
  ReplayReadBudget budget;
  EXPECT_EQ(load("c", &budget), std::unexpected(ReceiptError::unavailable));
}

TEST_F(Receipts, ReceiptsNestUpTo128Levels) {
  ASSERT_TRUE(fs::create_directories(dir()));
  // 127 arrays put the number at level 128.
  const std::string deep = std::string(127, '[') + "1" + std::string(127, ']');
  // Planting a legacy file puts the exact text on disk without going through an issue.
  write_file(legacy_receipt_path(dir(), key("deep")), deep);
  EXPECT_TRUE(load("deep").value().has_value());
  ReplayReadBudget budget;
  EXPECT_TRUE(load("deep", &budget).value().has_value());
  write_file(legacy_receipt_path(dir(), key("deeper")), "[" + deep + "]");
  // One more array moves the number to level 129. With a budget this counts as over the limit;
  // without one the same file is simply unavailable.
  EXPECT_EQ(load("deeper", &budget), std::unexpected(ReceiptError::over_limit));
  EXPECT_EQ(load("deeper"), std::unexpected(ReceiptError::unavailable));
}

TEST_F(Receipts, FolderThatCannotBeCreatedIsUnavailable) {
  write_file(tmp_.path() / "file", "x");
  // The parent is a regular file, so no folder can be created below it, whatever the permissions.
  // The state is built directly because reset() would put its own folder in place of this one.
  state_ = std::make_unique<ReceiptStoreState>(ReceiptStoreConfig{tmp_.path() / "file" / "r"});
  EXPECT_EQ(issue("c", json(1)), std::unexpected(ReceiptError::unavailable));
  EXPECT_EQ(load("c"), std::unexpected(ReceiptError::unavailable));
}

}  // namespace
}  // namespace corvane::receipts
