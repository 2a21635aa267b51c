/*
 * Lets a test decide what an attempt policy answers and then read back what it was told.
 * FakePolicy logs a submission and either ends it or hands out a FakeAdmission; both write to one
 * shared PolicyScript, so the log keeps the order across several tries. An admission logs a
 * release when it is dropped without an accepted settlement. The script's lock guards the log and
 * the usage reports, while the verdicts and flags are plain fields to be set when no send is
 * running.
 */
#pragma once
// A scripted attempt policy that records what it is told, and can refuse, fail or never answer.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dispatch/send/policy_port.hpp"
#include "runtime/select.hpp"

namespace corvane::client::testing {

using namespace corvane::dispatch::send;

struct PolicyScript {
  enum class Verdict { Admit, Refuse, DeadlinePassed, Hang };
  Verdict verdict = Verdict::Admit;
  // Handed back as it stands, and just for the Refuse verdict.
  AttemptRefused refusal;
  bool hang_status = false;
  bool hang_usage = false;
  bool hang_settlement = false;
  bool reads_usage = true;  // false: the admission takes reports without their usage
  bool answers_at_once = false;  // usage reports and settlements that do not hang are taken without a wait
  PolicyResult status_result;
  PolicyResult settlement_result;
  std::atomic<bool> deadline_reached{false};
  bool deadline_after_admit = false;  // the deadline passes while admission is under way

  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::vector<nlohmann::json> usage_reports;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller may compare it while a send is still
  // writing.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex);
    return log;
  }
};

// An hour stands for "no answer": it is far beyond the timeouts the tests set, and the caller is
// expected to abandon the wait.
inline boost::asio::awaitable<void> forever() { co_await runtime::sleep_for(std::chrono::hours(1)); }

class FakeAdmission : public AttemptAdmission {
 public:
  explicit FakeAdmission(std::shared_ptr<PolicyScript> script) : script_(std::move(script)) {}
  // Dropping the admission is how an unfinished try shows up in a test, as the line "release".
  ~FakeAdmission() override { release_once(); }

  boost::asio::awaitable<PolicyResult> observe_status(std::uint16_t status) override {
    script_->note(fmt::format("status {}", status));
    if (script_->hang_status) co_await forever();
    co_return script_->status_result;
  }
  // The report is logged before the hang, but counts as taken only after it. An abandoned report
  // is therefore in the log while outcome_pending still answers 1 or 2.
  boost::asio::awaitable<PolicyResult> report_outcome(const UsageReport& report) override {
    note_usage(report);
    if (script_->hang_usage) co_await forever();
    co_return usage_taken();
  }
  boost::asio::awaitable<PolicyResult> report_settlement(Settlement s) override {
    // A second settlement succeeds without a log line, which lets tests see that settling twice
    // reaches the policy once.
    if (already_settled()) co_return PolicyResult{};
    note_settlement(s);
    if (script_->hang_settlement) co_await forever();
    co_return settlement_taken();
  }
  std::optional<PolicyResult> try_report_outcome(const UsageReport& report) override {
    // An empty optional sends the caller to the awaitable form. Nothing may be logged before this
    // point, or the report would appear twice.
    if (!script_->answers_at_once || script_->hang_usage) return std::nullopt;
    note_usage(report);
    return usage_taken();
  }
  std::optional<PolicyResult> try_report_settlement(Settlement s) override {
    if (!script_->answers_at_once || script_->hang_settlement) return std::nullopt;
    if (already_settled()) return PolicyResult{};
    note_settlement(s);
    return settlement_taken();
  }
  std::uint8_t outcome_pending(bool completed) override {
    std::lock_guard lock(mutex_);
    // 0 means usage was taken; without it the code is 1 for a completed try and 2 for one that was
    // not.
    return usage_reported_ ? 0 : static_cast<std::uint8_t>(completed ? 1 : 2);
  }
  void observe_stream_record(dispatch::StreamRecordRef record) override {
    const auto* text = record.get<std::string>();
    script_->note(text != nullptr ? "record " + *text : std::string("record"));
  }
  bool reads_usage() const override { return script_->reads_usage; }
  void release_once() override {
    // Takes the admission's lock first and the script's lock inside note(). Nothing here takes
    // them the other way round, and that must stay so to avoid a deadlock.
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    script_->note("release");
  }

 private:
  void note_usage(const UsageReport& report) {
    // One lock for both lists keeps the "usage" line and its data in step. A report without usage
    // is stored as JSON null.
    std::lock_guard lock(script_->mutex);
    script_->log.push_back("usage");
    script_->usage_reports.push_back(report.usage != nullptr ? *report.usage : nlohmann::json());
  }
  PolicyResult usage_taken() {
    std::lock_guard lock(mutex_);
    usage_reported_ = true;
    return PolicyResult{};
  }
  bool already_settled() {
    std::lock_guard lock(mutex_);
    return settled_;
  }
  void note_settlement(Settlement s) {
    script_->note(fmt::format("settle {}/{}/{}", s.end_kind, s.usage_code, s.status));
  }
  PolicyResult settlement_taken() {
    const PolicyResult result = script_->settlement_result;
    // A settlement that failed leaves the try open, so a later one is logged again and a drop
    // still logs the release.
    if (result) {
      std::lock_guard lock(mutex_);
      settled_ = true;
    }
    return result;
  }

  std::shared_ptr<PolicyScript> script_;
  std::mutex mutex_;
  bool usage_reported_ = false;
  bool settled_ = false;
};

class FakePolicy : public AttemptPolicyContext {
 public:
  explicit FakePolicy(std::shared_ptr<PolicyScript> script) : script_(std::move(script)) {}

  bool deadline_reached() const override { return script_->deadline_reached.load(); }

  boost::asio::awaitable<AdmissionVerdict> submit_attempt(const AttemptSubmission& s) override {
    script_->note(fmt::format("submit {}/{} {}", s.target.provider, s.model, s.kind == AttemptKind::Streaming));
    switch (script_->verdict) {
      case PolicyScript::Verdict::Hang:
        co_await forever();
        co_return DeadlinePassed{};
      case PolicyScript::Verdict::Refuse:
        co_return script_->refusal;
      case PolicyScript::Verdict::DeadlinePassed:
        co_return DeadlinePassed{};
      case PolicyScript::Verdict::Admit:
        break;
    }
    // Sets the deadline just before the admission is returned, so the caller holds an admission it
    // can no longer use.
    if (script_->deadline_after_admit) script_->deadline_reached = true;
    co_return std::make_shared<FakeAdmission>(script_);
  }

 private:
  std::shared_ptr<PolicyScript> script_;
};

}  // namespace corvane::client::testing
