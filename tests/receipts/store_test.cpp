/*
 * Exercises the receipt store from its settings to its shared state. Settings are read from
 * environment variables, so the tests set those through EnvScope before they build a config or a
 * store, and the scope puts the process back afterwards. Folder tests work below a temporary
 * directory and compare mode bits, with the umask pinned where it matters. The remaining tests
 * drive the state object directly: its index callback, its one-time rescan claim and the lock
 * timeout that scoped calls put in force.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/env.hpp"
#include "receipts/store.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::receipts {
namespace CORVANE_UNITY_ID {

using corvane::test_support::mode_of;

using namespace std::chrono_literals;

// Sets variables for one test and puts the old values back.
class EnvScope {
 public:
  // Undoes the changes newest first, so a name set twice ends at its oldest value. From unset,
  // set(X, "a") then set(X, "b") saves unset and "a"; the loop writes "a" back and then unsets X.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        platform::env_set(it->first, *it->second);
      } else {
        platform::env_unset(it->first);
      }
    }
  }
  // Records the old value before changing anything. An empty optional removes the variable, which
  // is a different case from setting it to an empty string.
  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::env_get(name));
    if (value) {
      platform::env_set(name, *value);
    } else {
      platform::env_unset(name);
    }
  }

 private:
  // One entry per set call, in call order; an empty optional means the variable did not exist
  // before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Swaps the file mode mask for one scope. The mask belongs to the whole process, so files made by
// other threads in that time are affected too.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReceiptStoreSettings, NumbersAndSwitchFollowTheirRanges) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  // A value outside its range gives the default, not the nearest limit: 59 seconds becomes
  // 2592000, not 60, and so does 315360001. A leading plus is accepted, a leading space is not.
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, and must also end at the default
  // instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", std::nullopt, 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "0", 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "100001", 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", " 5", 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "-1", 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "+", 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "", 100000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "+250", 250},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "1", 1},
      {"CORVANE_REPLAY_RECEIPTS_MAX_ENTRIES", "18446744073709551616", 100000},
      {"CORVANE_REPLAY_RECEIPTS_TTL_SECS", "59", 2592000},
      {"CORVANE_REPLAY_RECEIPTS_TTL_SECS", "60", 60},
      {"CORVANE_REPLAY_RECEIPTS_TTL_SECS", "315360000", 315360000},
      {"CORVANE_REPLAY_RECEIPTS_TTL_SECS", "315360001", 2592000},
      {"CORVANE_REPLAY_RECEIPTS_MAX_BYTES", "4194303", 268435456},
      {"CORVANE_REPLAY_RECEIPTS_MAX_BYTES", "4194304", 4194304},
      {"CORVANE_REPLAY_RECEIPTS_MAX_BYTES", "1099511627776", 1099511627776},
      {"CORVANE_REPLAY_RECEIPTS_MAX_BYTES", "1099511627777", 268435456},
  };
  for (const auto& c : cases) {
    // A scope per case, so that no value leaks into the next one.
    EnvScope env;
    env.set(c.variable, c.value);
    const auto config = receipt_config_from_env();
    const std::string_view name = c.variable;
    // The variable's ending picks the field to compare; a name with neither ending is taken as the
    // byte limit, so a new kind of variable needs its own branch here.
    const std::uint64_t got = name.ends_with("ENTRIES") ? config.max_entries
                              : name.ends_with("SECS")  ? config.ttl_secs
                                                        : config.max_bytes;
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value.value_or("(unset)");
  }

  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"true", false}, {"01", false}, {"1 ", false}, {"TRUE", false}, {"1", true}}) {
    EnvScope env;
    env.set("CORVANE_REPLAY_RECEIPTS_RESCAN_INCOMPLETE_BASELINE", value);
    EXPECT_EQ(receipt_config_from_env().rescan_incomplete_baseline, on) << value.value_or("(unset)");
  }

  // Accepted values run from 1 to 30000 milliseconds. Both 0 and 30001 fall back to 2000, so
  // neither end is clamped.
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::chrono::milliseconds>>{
           {std::nullopt, 2000ms}, {"30001", 2000ms}, {"0", 2000ms}, {"1500", 1500ms}, {"1", 1ms}, {"30000", 30000ms}}) {
    EnvScope env;
    env.set("CORVANE_REPLAY_RECEIPTS_LOCK_TIMEOUT_MS", value);
    EXPECT_EQ(receipt_store_from_env().lock_timeout, expected) << value.value_or("(unset)");
  }
}

TEST(ReceiptStoreSettings, FolderComesFromTheVariableOrTheDataFolder) {
  {
    EnvScope env;
    // Removed explicitly, because a value inherited from the environment running the tests would
    // take the place of the data folder.
    env.set("CORVANE_REPLAY_RECEIPTS_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(receipt_config_from_env().dir, std::filesystem::path("/srv/data/corvane/replay-receipts"));
  }
  {
    // Taken as the bytes stand, also when they are not UTF-8.
    EnvScope env;
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The space, besides testing blanks, ends
    // the hex escape: a "d" right after \xfe would be read as one more hex digit.
    const std::string raw = "/tmp/r\xff\xfe dir/";
    env.set("CORVANE_REPLAY_RECEIPTS_DIR", raw);
    EXPECT_EQ(receipt_config_from_env().dir.native(), raw);
  }
}

TEST(ReceiptStore, BuildingTouchesNoFileAndCarriesTheLimits) {
  test_support::TempDir tmp;
  EnvScope env;
  env.set("CORVANE_REPLAY_RECEIPTS_DIR", (tmp.path() / "receipts").string());
  const DefaultReceiptStore store = receipt_store_from_env();
  // The folder must not appear as a side effect of building the store; creating it is left to
  // ensure_receipt_dirs.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "receipts"));
  EXPECT_EQ(store.max_replay_bytes, 2097152u);
  EXPECT_EQ(store.max_replay_json_bytes, 8388608u);
  EXPECT_EQ(store.max_replay_json_nodes, 32768u);
  EXPECT_EQ(store.max_replay_receipts, 4096u);
  EXPECT_EQ(store.max_converted_request_bytes, 2097152u);
  EXPECT_EQ(store.run_permits->available(), 2u);
  EXPECT_EQ(store.request_run_permits->available(), 1u);
  EXPECT_EQ(store.request_admission_permits->available(), 8u);
  EXPECT_EQ(store.render_admission_permits->available(), 4u);
  EXPECT_FALSE(store.state->rescan_attempted());
  EXPECT_EQ(store.state->config().dir, tmp.path() / "receipts");

  // Copies share the state and the permits; another build shares nothing.
  const DefaultReceiptStore copy = store;
  // Held until the test ends. Taken through the copy, it lowers the original's count from 2 to 1,
  // which proves that both use the same permits.
  auto permit = copy.run_permits->try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_EQ(store.run_permits->available(), 1u);
  EXPECT_EQ(copy.state.get(), store.state.get());
  const DefaultReceiptStore other = receipt_store_from_env();
  EXPECT_NE(other.state.get(), store.state.get());
  EXPECT_EQ(other.run_permits->available(), 2u);

  // The permits are awaited from coroutines, with the coroutine's own executor.
  boost::asio::io_context io;
  bool got = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // One of the two permits is still free, so this takes the last one and does not need the
        // second it is allowed to wait.
        auto second = co_await copy.run_permits->acquire_for(1s);
        got = second.has_value();
      },
      boost::asio::detached);
  // Returns once the coroutine has finished, so the locals it captured by reference are still
  // alive and got has its final value.
  io.run();
  EXPECT_TRUE(got);
}

TEST(ReceiptStore, FallbackStoreIsBuiltOnce) {
  const DefaultReceiptStore& first = fallback_receipt_store();
  ASSERT_TRUE(first.state);
  // Compares addresses: repeated calls must hand out the same object, not equal copies.
  EXPECT_EQ(&fallback_receipt_store(), &first);
  EXPECT_EQ(fallback_receipt_store().state.get(), first.state.get());
}

TEST(ReceiptStore, FolderBelowAFileFailsOnlyWhenUsed) {
  test_support::TempDir tmp;
  const auto blocker = tmp.path() / "file";
  // The temporary stream is closed at the end of this statement, so the regular file is in place
  // before the store is pointed below it.
  std::ofstream(blocker) << "x";
  EnvScope env;
  env.set("CORVANE_REPLAY_RECEIPTS_DIR", (blocker / "receipts").string());
  const DefaultReceiptStore store = receipt_store_from_env();
  ASSERT_TRUE(store.state);
  // No directory can be made beneath a regular file, so the error appears here and not while the
  // store was being built.
  const auto result = ensure_receipt_dirs(*store.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(receipt_error_text(result.error()), "native replay metadata is unavailable");
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
}

TEST(ReceiptStore, NewFoldersArePrivateAndAnExistingOneOfTheUserIsTightened) {
  // With this mask the 0755 passed to mkdir below stays 0755. A stricter mask such as 077 would
  // already make that folder 0700, and the tightening would go untested.
  UmaskScope umask_022(022);
  test_support::TempDir tmp;
  {
    // Neither "a" nor "b" exists yet, so the private mode is checked on the intermediate folder as
    // well as on the last one.
    const ReceiptStoreState state(ReceiptStoreConfig{.dir = tmp.path() / "a" / "b"});
    ASSERT_TRUE(ensure_receipt_dirs(state));
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b" / ".retained-v1"), 0700u);
    ASSERT_TRUE(ensure_receipt_dirs(state));  // a second call finds everything in place
  }
  {
    const auto existing = tmp.path() / "shared";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    const ReceiptStoreState state(ReceiptStoreConfig{.dir = existing});
    ASSERT_TRUE(ensure_receipt_dirs(state));
    EXPECT_EQ(mode_of(existing), 0700u);  // the folder holds receipts: an open one of ours is tightened
    EXPECT_EQ(mode_of(existing / ".retained-v1"), 0700u);
  }
}

TEST(ReceiptStore, LayoutNames) {
  // Pins the literal names on disk. Lock and journal files sit directly in the folder, while
  // retained receipts and the pending receipt write sit in .retained-v1.
  const std::filesystem::path d = "/r";
  const std::string key(64, 'e');
  EXPECT_EQ(legacy_receipt_path(d, key), "/r/" + key + ".json");
  EXPECT_EQ(retained_receipt_path(d, key), "/r/.retained-v1/" + key + ".json");
  EXPECT_EQ(receipts_lock_path(d), "/r/.receipt-retention-v1.lock");
  EXPECT_EQ(receipts_journal_path(d), "/r/.receipt-retention-v1.jsonl");
  EXPECT_EQ(receipts_journal_pending_path(d), "/r/.receipt-retention-v1.pending");
  EXPECT_EQ(receipt_write_pending_path(d), "/r/.retained-v1/.receipt-write-v1.pending");
}

TEST(ReceiptStore, StateRefusesEverythingAfterWorkThrew) {
  ReceiptStoreState state(ReceiptStoreConfig{.dir = "/nonexistent"});
  auto ok = state.with_index([](ReceiptIndex& index) -> ReceiptResult<int> {
    index.legacy_count = 3;
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  // The count has already moved from 3 to 4 when the work throws, so the index may be half
  // changed. with_index turns the exception into an error result and marks the state as poisoned.
  auto thrown = state.with_index([](ReceiptIndex& index) -> ReceiptResult<void> {
    index.legacy_count = 4;
    throw std::runtime_error("half done");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), ReceiptError::unavailable);
  EXPECT_TRUE(state.poisoned());
  // Shows that later work is not even started, which the failed result alone would not prove.
  bool ran = false;
  auto later = state.with_index([&](ReceiptIndex&) -> ReceiptResult<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(later);
  EXPECT_FALSE(ran);
}

TEST(ReceiptStore, RescanIsClaimedOnce) {
  ReceiptStoreState state(ReceiptStoreConfig{});
  // Claiming only sets the mark: the first caller gets true, later ones false, and no scan runs in
  // this test.
  EXPECT_TRUE(state.claim_rescan());
  EXPECT_FALSE(state.claim_rescan());
  EXPECT_TRUE(state.rescan_attempted());
}

TEST(ReceiptLockTimeout, ScopesNestAndRestoreOnEveryExit) {
  EXPECT_EQ(receipt_lock_timeout(), std::nullopt);
  with_receipt_lock_timeout(100ms, [] {
    EXPECT_EQ(receipt_lock_timeout(), 100ms);
    const int inner = with_receipt_lock_timeout(5ms, [] {
      EXPECT_EQ(receipt_lock_timeout(), 5ms);
      return 42;
    });
    EXPECT_EQ(inner, 42);
    EXPECT_EQ(receipt_lock_timeout(), 100ms);
    // The exception must reach the caller, and unwinding must bring back the 100 ms of the
    // enclosing scope, not clear the timeout.
    EXPECT_THROW(with_receipt_lock_timeout(7ms,
                                           []() -> int {
                                             EXPECT_EQ(receipt_lock_timeout(), 7ms);
                                             throw std::runtime_error("work failed");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(receipt_lock_timeout(), 100ms);

    // Starts at 1 ms so that an empty result can only come from the thread's own read. The timeout
    // belongs to the thread that set it; work handed to another thread does not inherit it.
    std::optional<std::chrono::milliseconds> seen_elsewhere = 1ms;
    std::thread([&] { seen_elsewhere = receipt_lock_timeout(); }).join();
    EXPECT_EQ(seen_elsewhere, std::nullopt);
  });
  EXPECT_EQ(receipt_lock_timeout(), std::nullopt);
}

}  // namespace
}  // namespace corvane::receipts
