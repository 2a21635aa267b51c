#pragma once
// The request log: an append-only file of JSON lines, one per finished request or failed attempt. Shared by every
// request that logs; a line is written with one write(2) under a lock, so lines never interleave, and a failed
// write loses the line without failing the request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/native_answer.hpp"
#include "providers/chat_answer.hpp"

namespace corvane::dispatch {

class UsageLog {
 public:
  ~UsageLog();
  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;

  // Appends `line` and a line feed in one write, completing a short write at once; failures are dropped, and a
  // line they leave torn is ended before the next one.
  void append_line(std::string_view line);

 private:
  friend std::expected<std::shared_ptr<UsageLog>, std::error_code> open_usage_log(const std::string& path);
  explicit UsageLog(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
  bool torn_ = false;  // the file ends inside a line a failed write left behind (under the lock)
};

// Opens `path` for appending, creating it when missing (never truncating); the operating system's error otherwise.
std::expected<std::shared_ptr<UsageLog>, std::error_code> open_usage_log(const std::string& path);

struct UsageLogRecord {
  std::chrono::system_clock::time_point ts;
  std::string model;
  std::string provider;
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_source;  // null in error records
  std::string status;                      // "ok" or "error"
  model::ServedModelStatus gateway_integrity;
  std::optional<std::string> error;
  std::optional<std::string> request_id;
  // False for an answer whose upstream reported no usage: the token members are written as null, not as counts.
  bool usage_known = true;
};

// The record of an answer (or of a stream's chunk that carried a usage). An answer without a usage object carried
// none: its usage is unknown, as usage_log_unknown_usage_record writes it, never counted as zero.
UsageLogRecord usage_log_success_record(std::string_view provider, std::string_view model,
                                        const nlohmann::json& answer, std::chrono::nanoseconds elapsed);
// The same for an answer read into its typed form, priced; without a usage (`has_usage` false) its usage is unknown.
UsageLogRecord usage_log_success_record(std::string_view provider, std::string_view model,
                                        const providers::PlainChatAnswer& answer, std::chrono::nanoseconds elapsed);
UsageLogRecord usage_log_error_record(std::string_view provider, std::string_view model, std::string_view error,
                                      std::chrono::nanoseconds elapsed);
// The error record of a stream cut before its end (`error` says why) that keeps the usage of `usage_chunk`, the
// last chunk that carried one, as the upstream bills for it; zero counts when none came.
UsageLogRecord usage_log_cut_stream_record(std::string_view provider, std::string_view model,
                                           const nlohmann::json* usage_chunk, std::string_view error,
                                           std::chrono::nanoseconds elapsed);

// The success record of a streamed answer that ended without any usage: its tokens unknown (written as null),
// its cost unknown (`cost_usd` null, `cost_source` "unknown"), which model served unknown.
UsageLogRecord usage_log_unknown_usage_record(std::string_view provider, std::string_view model,
                                              std::chrono::nanoseconds elapsed);

// The record as one compact JSON object, members in the log's fixed order; false when it cannot be written.
bool write_usage_log_record_json(const UsageLogRecord& record, std::string& out);

// Appends the record as one line; never reports a failure.
void write_usage_log_record(UsageLog& log, const UsageLogRecord& record);

// The final success record of a request whose answer a higher layer finishes (a client format renders it, or
// re-encodes its stream). The dispatch hands the record here instead of writing it; the finisher gives the verdict
// once the client's answer is complete, and the record is written once both are there: "ok" (with a note in
// `error`, such as receipts that could not be issued) or "error" with the text the client got. Destroyed without a
// verdict (the client went away), it writes the record as the dispatch made it. Safe across threads.
class HeldLogRecord {
 public:
  HeldLogRecord() = default;
  HeldLogRecord(const HeldLogRecord&) = delete;
  HeldLogRecord& operator=(const HeldLogRecord&) = delete;
  ~HeldLogRecord();

  void hold(std::shared_ptr<UsageLog> log, UsageLogRecord record);
  // A streamed answer's record, made as the error of its client going away (usage_log_cut_stream_record): written
  // so when no verdict comes; a verdict makes it "ok" or its own error. With `usage_unknown` (no usage arrived)
  // an "ok" verdict writes the record with its usage unknown, as usage_log_unknown_usage_record does.
  void hold_stream(std::shared_ptr<UsageLog> log, UsageLogRecord record, bool usage_unknown);
  void finish_ok(std::optional<std::string> note);
  void finish_error(std::string text);

 private:
  void write_when_ready(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::shared_ptr<UsageLog> log_;
  std::optional<UsageLogRecord> record_;
  std::optional<std::pair<std::string, std::optional<std::string>>> verdict_;  // status and error text
  bool usage_unknown_ = false;
  bool written_ = false;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, always with three fraction digits.
std::string usage_log_timestamp(std::chrono::system_clock::time_point t);

}  // namespace corvane::dispatch
