// The store shared by several processes: the folder lock against another holder, concurrent writers, and writers
// killed at random moments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/sha256.hpp"
#include "json/write.hpp"
#include "receipts/journal.hpp"
#include "receipts/receipts.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"
#include "receipts/shown.hpp"

namespace corvane::receipts {
namespace CORVANE_UNITY_ID {

using test_support::shown;

using corvane::test_support::read_file;

namespace fs = std::filesystem;
using nlohmann::json;

using namespace std::chrono_literals;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the other end wrote until it closed.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  void close_read() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
};

TEST(ReceiptLock, AnotherProcessHoldingTheLockMakesScopedOperationsBusy) {
  test_support::TempDir tmp;
  ReceiptStoreState state(ReceiptStoreConfig{tmp.path() / "r"});
  ASSERT_TRUE(ensure_receipt_dirs(state));
  const fs::path lock_path = receipts_lock_path(state.config().dir);

  Pipe locked;
  Pipe release;
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    locked.close_read();
    release.close_write();
    auto lock = platform::FileLock::lock(lock_path);
    const char byte = lock ? 'L' : 'E';
    (void)write_all(locked.write_end(), &byte, 1);
    char ignored;
    (void)::read(release.read_end(), &ignored, 1);
    std::_Exit(0);
  }
  locked.close_write();
  release.close_read();
  char byte = 0;
  ASSERT_EQ(::read(locked.read_end(), &byte, 1), 1);
  ASSERT_EQ(byte, 'L');

  const auto started = std::chrono::steady_clock::now();
  auto busy = with_receipt_lock_timeout(1ms, [&] { return issue_receipt(state, "s", "call", "c", json("v")); });
  EXPECT_EQ(busy, std::unexpected(ReceiptError::busy));
  EXPECT_EQ(receipt_error_text(busy.error()), "native replay metadata is busy");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto busy_lookup = with_receipt_lock_timeout(1ms, [&] { return load_receipt(state, "s", "call", "c"); });
  EXPECT_EQ(busy_lookup, std::unexpected(ReceiptError::busy));
  EXPECT_FALSE(fs::exists(receipts_journal_path(state.config().dir)));

  // Without a scope the issue waits for the holder.
  std::atomic<bool> done{false};
  ReceiptResult<void> waited = std::unexpected(ReceiptError::unavailable);
  std::thread waiter([&] {
    waited = issue_receipt(state, "s", "call", "c", json("v"));
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  release.close_write();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(wait_exit(holder), 0);
  EXPECT_EQ(shown(load_receipt(state, "s", "call", "c")), shown(json("v")));
}

// Each line of the journal as read back: the header, then the records.
struct JournalLines {
  std::vector<JournalRecord> records;
  bool clean = false;
};

JournalLines read_journal_file(const fs::path& dir) {
  JournalLines out;
  const std::string text = read_file(receipts_journal_path(dir));
  if (text.empty() || text.back() != '\n') return out;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start) + 1;
    const std::string_view line(text.data() + start, end - start);
    if (line.size() > kMaxJournalLine) return out;
    if (header) {
      auto h = read_journal_header(line);
      if (!h || !journal_header_is_supported(*h)) return out;
      header = false;
    } else {
      auto r = read_journal_record(line);
      if (!r || !journal_record_values_valid(*r)) return out;
      out.records.push_back(std::move(*r));
    }
    start = end;
  }
  out.clean = !header;
  return out;
}

TEST(ReceiptProcesses, FourWritersKeepTheJournalAndFilesConsistent) {
  constexpr int kWriters = 4;
  constexpr int kIssues = 200;
  test_support::TempDir tmp(test_support::memory_temp_root(std::uint64_t{16} << 20));
  const ReceiptStoreConfig config{tmp.path() / "r"};

  Pipe go;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      go.close_write();
      char ignored;
      (void)::read(go.read_end(), &ignored, 1);  // all start together
      ReceiptStoreState state(config);
      for (int i = 0; i < kIssues; ++i) {
        const json identity = {{"writer", w}, {"i", i}};
        const std::string pad(static_cast<std::size_t>(i % 37) * 29, 'p');
        const json content = {{"writer", w}, {"i", i}, {"pad", pad}};
        if (!issue_receipt(state, "stress", "call", identity, content)) std::_Exit(1);
      }
      std::_Exit(0);
    }
    writers.push_back(pid);
  }
  go.close_write();
  for (const pid_t pid : writers) EXPECT_EQ(wait_exit(pid), 0);

  const fs::path& dir = config.dir;
  const JournalLines journal = read_journal_file(dir);
  ASSERT_TRUE(journal.clean);
  std::map<std::string, int> prepares;
  std::map<std::string, JournalRecord::Put> puts;
  std::map<std::string, int> put_count;
  for (const auto& record : journal.records) {
    if (const auto* prepare = std::get_if<JournalRecord::Prepare>(&record.operation)) {
      ++prepares[prepare->pending.key];
    } else if (const auto* put = std::get_if<JournalRecord::Put>(&record.operation)) {
      ++put_count[put->key];
      puts[put->key] = *put;
    } else {
      ADD_FAILURE() << "unexpected record " << journal_record_json(record);
    }
  }
  EXPECT_EQ(prepares.size(), static_cast<std::size_t>(kWriters * kIssues));
  EXPECT_EQ(puts.size(), static_cast<std::size_t>(kWriters * kIssues));
  for (const auto& [key, n] : prepares) EXPECT_EQ(n, 1) << key;
  for (const auto& [key, n] : put_count) EXPECT_EQ(n, 1) << key;

  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(retained_receipts_dir(dir))) {
    const std::string name = entry.path().filename().string();
    ASSERT_NE(name, ".receipt-write-v1.pending");
    ++files;
    const std::string key = name.substr(0, name.size() - 5);
    const auto put = puts.find(key);
    ASSERT_NE(put, puts.end()) << name;
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(bytes.size(), put->second.bytes) << name;
    // The digest the writer announced in its "prepare" is the file's.
    EXPECT_TRUE(std::any_of(journal.records.begin(), journal.records.end(), [&](const JournalRecord& r) {
      const auto* prepare = std::get_if<JournalRecord::Prepare>(&r.operation);
      return prepare && prepare->pending.key == key && prepare->pending.content_digest == platform::sha256_hex(bytes);
    })) << name;
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kWriters * kIssues));

  ReceiptStoreState reader(config);
  const json identity = {{"writer", 2}, {"i", 150}};
  auto content = load_receipt(reader, "stress", "call", identity);
  ASSERT_TRUE(content && *content);
  EXPECT_EQ((**content)["pad"], std::string(150 % 37 * 29, 'p'));
}

// The crash test's receipts: content depends only on (run, i), sizes spread from 1 KiB up to 1 MiB.
json crash_identity(int run, int i) { return {{"run", run}, {"i", i}}; }
json crash_content(int run, int i) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(run) * 1000003u + static_cast<std::uint64_t>(i));
  const std::size_t size = std::size_t{1024} << (rng() % 11);
  return {{"run", run}, {"i", i}, {"pad", std::string(size - rng() % 1024, static_cast<char>('a' + i % 26))}};
}

// Half of the runs issue batches, as a rendered answer does: receipt i of such a run is a batch of 1 to 4 receipts
// under one lock; its report means all of them were issued.
int crash_batch_size(int run, int i) { return run % 4 >= 2 ? 1 + i % 4 : 0; }
json batch_identity(int run, int i, int j) { return {{"run", run}, {"i", i}, {"j", j}}; }
json batch_content(int run, int i, int j) {
  json content = crash_content(run, i);
  content["j"] = j;
  return content;
}

ReceiptResult<void> issue_crash_receipt(ReceiptStoreState& state, int run, int i) {
  const int batch = crash_batch_size(run, i);
  if (batch == 0) return issue_receipt(state, "crash", "call", crash_identity(run, i), crash_content(run, i));
  std::vector<ReceiptToIssue> receipts;
  for (int j = 0; j < batch; ++j) receipts.push_back({"call", batch_identity(run, i, j), batch_content(run, i, j)});
  return issue_receipts(state, "crash", receipts);
}

// Each receipt of issue i: nothing or its exact content, or with `required` its exact content; else what is wrong.
const char* crash_receipt_fault(ReceiptStoreState& state, int run, int i, bool required) {
  const int batch = crash_batch_size(run, i);
  for (int j = 0; j < std::max(batch, 1); ++j) {
    const json identity = batch == 0 ? crash_identity(run, i) : batch_identity(run, i, j);
    const json content = batch == 0 ? crash_content(run, i) : batch_content(run, i, j);
    auto got = load_receipt(state, "crash", "call", identity);
    if (!got) return "lookup failed";
    if (!*got) {
      if (required) return "reported receipt missing";
    } else if (**got != content) {
      return required ? "wrong content" : "corrupt receipt served";
    }
  }
  return nullptr;
}

[[noreturn]] void run_crash_writer(int run, int report_fd) {
  ReceiptStoreState state(receipt_config_from_env());
  for (int i = 0;; ++i) {
    if (!issue_crash_receipt(state, run, i)) {
      const std::int32_t failed = -1;
      (void)write_all(report_fd, &failed, sizeof failed);
      std::_Exit(1);
    }
    const std::int32_t reported = i;
    if (!write_all(report_fd, &reported, sizeof reported)) std::_Exit(1);
  }
}

// What a fresh process must find after a kill: the reported receipts with their content (those of the last run,
// or with `all` of every run in the folder); for the keys in flight nothing or exactly their content; no temporary
// receipt file once an operation has run.
[[noreturn]] void run_crash_checker(const std::vector<std::pair<int, int>>& runs, bool all) {
  const auto complain = [](const char* what, int run, int i) {
    std::fprintf(stderr, "%s: run %d receipt %d\n", what, run, i);
    std::_Exit(1);
  };
  ReceiptStoreState state(receipt_config_from_env());
  bool first = true;
  for (const auto& [run, reported] : runs) {
    for (const int i : {reported + 1, reported + 2}) {
      if (const char* fault = crash_receipt_fault(state, run, i, false)) complain(fault, run, i);
      if (first && fs::exists(receipt_write_pending_path(state.config().dir))) complain("pending file left", run, i);
      first = false;
    }
    if (!all && run != runs.back().first) continue;
    for (int i = 0; i <= reported; ++i) {
      if (const char* fault = crash_receipt_fault(state, run, i, true)) complain(fault, run, i);
    }
  }
  std::_Exit(0);
}

TEST(ReceiptProcesses, WritersKilledAtRandomLoseNothingTheyReported) {
  constexpr int kKills = 100;
  constexpr int kKillsPerFolder = 20;
  test_support::TempDir tmp(test_support::memory_temp_root(std::uint64_t{64} << 20));
  const fs::path dir = tmp.path() / "r";
  test_support::ScopedEnv env;
  env.set("CORVANE_REPLAY_RECEIPTS_DIR", dir.string());
  env.set("CORVANE_REPLAY_RECEIPTS_MAX_BYTES", "1099511627776");
  ASSERT_EQ(receipt_config_from_env().max_bytes, 1099511627776u);

  std::mt19937 rng(20261214);
  std::vector<std::pair<int, int>> runs;  // (run, last reported receipt) of the current folder
  int reported_total = 0;
  for (int run = 0; run < kKills; ++run) {
    if (run % kKillsPerFolder == 0) {
      fs::remove_all(dir);
      runs.clear();
    }
    Pipe report;
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      report.close_read();
      run_crash_writer(run, report.write_end());
    }
    report.close_write();
    // Every other writer is killed only after its first receipt, so that kills also land in later writes
    // however slow the machine is; the others may die anywhere, even while creating the journal.
    std::string reports;
    if (run % 2 == 1) {
      reports.resize(sizeof(std::int32_t));
      ASSERT_EQ(::read(report.read_end(), reports.data(), reports.size()), 4);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(writer, SIGKILL);
    reports += read_to_end(report.read_end());
    EXPECT_EQ(wait_exit(writer), 128 + SIGKILL) << "run " << run;
    int last = -1;
    for (std::size_t at = 0; at + sizeof(std::int32_t) <= reports.size(); at += sizeof(std::int32_t)) {
      std::int32_t value;
      std::memcpy(&value, reports.data() + at, sizeof value);
      ASSERT_NE(value, -1) << "issue failed in run " << run;
      ASSERT_EQ(value, last + 1);
      last = value;
    }
    reported_total += last + 1;
    runs.emplace_back(run, last);

    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    // A lost receipt stays lost, so a sweep of the whole folder every 5 kills (the last before the folder is
    // replaced included) finds any loss that the checks of single runs did not look for.
    if (checker == 0) run_crash_checker(runs, (run + 1) % 5 == 0);
    ASSERT_EQ(wait_exit(checker), 0) << "after run " << run;
  }
  // The kills must have let receipts through, or the test proves nothing.
  EXPECT_GE(reported_total, kKills / 2);
  RecordProperty("reported_receipts", reported_total);
}

}  // namespace
}  // namespace corvane::receipts
