/*
 * Turns the outcome of a model call into a JSON object and appends it as a line to a file. The
 * record builders fill a UsageLogRecord from an answer, an error or a cut stream;
 * write_usage_log_record renders it and passes the text to UsageLog::append_line, which lets one
 * writer in at a time. HeldLogRecord serves requests whose record and final verdict arrive
 * separately, in either order: the line goes out once both are there, and at most once. Usage that
 * never came is kept apart from a usage of zero, so its counts are written as null.
 */
#include "dispatch/usage_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "json/write.hpp"
#include "model/usage.hpp"
#include "reasoning/served_model.hpp"
#include "usage/cost.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch {
namespace {

// A negative span would become a huge number in the unsigned cast, so it counts as 0. Parts of a
// millisecond are cut off: 1,999,999 ns gives 1.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The member's count; nothing when it is absent or no count.
std::optional<std::uint64_t> count_member(const nlohmann::json& usage, const char* name) {
  // reasoning_of passes the completion details on unchecked, so the value may be of any JSON type
  // here.
  if (!usage.is_object()) return std::nullopt;
  const auto it = usage.find(name);
  if (it == usage.end()) return std::nullopt;
  return usage::usage_count(*it);
}

std::uint64_t count_of(const nlohmann::json& usage, const char* name) { return count_member(usage, name).value_or(0); }

// The answer's own member when it has one; a Chat Completions usage gives its reasoning share among the completion
// details instead, as the client is shown it.
std::uint64_t reasoning_of(const nlohmann::json& usage) {
  if (!usage.is_object()) return 0;
  // Presence decides, not validity: a member that is no count gives 0 and the details are not
  // consulted.
  if (usage.contains("reasoning_tokens")) return count_of(usage, "reasoning_tokens");
  const auto details = usage.find("completion_tokens_details");
  return details != usage.end() ? count_of(*details, "reasoning_tokens") : 0;
}

// "a,b," gives "a", "b" and "": every piece is kept as written.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma the length is npos, which takes all that is left, so the last piece is added
    // before the return. An empty text gives one empty piece.
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// A record of now with its attempt's names, time taken and status.
UsageLogRecord record_of(std::string_view provider, std::string_view model, std::chrono::nanoseconds elapsed,
                         std::string_view status) {
  UsageLogRecord record;
  // The time is that of building the record; a held record keeps it however late its line is
  // written.
  record.ts = std::chrono::system_clock::now();
  record.model = std::string(model);
  record.provider = std::string(provider);
  record.latency_ms = latency_ms(elapsed);
  record.status = std::string(status);
  return record;
}

// No usage came: nothing was counted, so nothing is written as a count or priced.
void mark_usage_unknown(UsageLogRecord& record) {
  // write_usage_log_record_json writes null for the counts once this is false. The other fields
  // are reset as well because write_when_ready may call this on a record already filled from a
  // usage.
  record.usage_known = false;
  record.input_tokens = record.output_tokens = record.reasoning_tokens = 0;
  record.cache_read_tokens = record.cache_write_tokens = record.total_tokens = 0;
  record.cost_usd.reset();
  record.cost_source = "unknown";
}

}  // namespace

// The log owns the descriptor from open_usage_log; shared ownership keeps it open until the last
// holder lets go.
UsageLog::~UsageLog() { ::close(fd_); }

void UsageLog::append_line(std::string_view line) {
  std::string bytes;
  // Room for the line, its own line feed and one more that may have to end a torn line.
  bytes.reserve(line.size() + 2);
  // Held over the whole loop, as a record may take several writes and another thread's bytes must
  // not land between them; it also guards torn_.
  std::lock_guard lock(mutex_);
  // A line an earlier failure left torn is ended first, so that this record never joins it.
  if (torn_) bytes += '\n';
  bytes.append(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is given up and the caller is not told. For "abc" the buffer has 4
    // bytes: if 2 went out, the last written is "b" and the line is torn; if only a leading line
    // feed went out, it is not. With nothing written, torn_ keeps its value.
    if (n <= 0) {
      // The file ends inside a line when any byte but the last written one was a line feed.
      if (rest.size() < bytes.size()) torn_ = bytes[bytes.size() - rest.size() - 1] != '\n';
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  torn_ = false;
}

// O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor from
// programs started by exec.
std::expected<std::shared_ptr<UsageLog>, std::error_code> open_usage_log(const std::string& path) {
  // Lines carry error texts and request ids: the log is its owner's alone. An existing file keeps
  // the mode its owner gave it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::shared_ptr<UsageLog>(new UsageLog(fd));
}

// UTC with milliseconds. Flooring, unlike truncation, keeps the fraction from going negative
// before 1970: -1 ms splits into second -1 and 999 ms, giving 1969-12-31T23:59:59.999Z.
std::string usage_log_timestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

UsageLogRecord usage_log_success_record(std::string_view provider, std::string_view model,
                                        const nlohmann::json& answer, std::chrono::nanoseconds elapsed) {
  const nlohmann::json* usage = nullptr;
  if (answer.is_object()) {
    // An empty usage object still counts as a usage: its token counts are then a known 0, not
    // null.
    if (const auto it = answer.find("usage"); it != answer.end() && it->is_object()) usage = &*it;
  }

  UsageLogRecord record = record_of(provider, model, elapsed, "ok");
  if (usage != nullptr) {
    auto cost = usage::log_cost_fields(provider, model, *usage);
    record.input_tokens = count_of(*usage, "prompt_tokens");
    record.output_tokens = count_of(*usage, "completion_tokens");
    record.reasoning_tokens = reasoning_of(*usage);
    record.cache_read_tokens = count_of(*usage, "cache_read_tokens");
    record.cache_write_tokens = count_of(*usage, "cache_write_tokens");
    // Many upstreams leave the total out (every xAI stream): the sum the client is shown stands in for it.
    record.total_tokens = count_member(*usage, "total_tokens")
                              .value_or(model::add_saturating(record.input_tokens, record.output_tokens));
    record.cost_usd = cost.amount;
    record.cost_source = std::move(cost.source);
  } else {
    mark_usage_unknown(record);
  }

  const nlohmann::json* served = nullptr;
  if (answer.is_object()) {
    if (const auto it = answer.find("x-corvane-served-model"); it != answer.end() && it->is_string()) served = &*it;
  }
  // A string in the served-model member settles the status by itself, "a,b" naming the models "a"
  // and "b"; only without one is the status inferred from the answer.
  record.gateway_integrity = served != nullptr
                                 ? model::ServedModelStatus::mismatch(
                                       std::string(model), split_commas(served->get_ref<const std::string&>()))
                                 : reasoning::infer_served_models(answer, model);
  if (answer.is_object()) {
    if (const auto it = answer.find("id"); it != answer.end() && it->is_string()) {
      record.request_id = it->get<std::string>();
    }
  }
  return record;
}

// The typed form of the record above. Total and cost are copied, not worked out here, so the
// answer has to be priced beforehand, as price_plain_answer does.
UsageLogRecord usage_log_success_record(std::string_view provider, std::string_view model,
                                        const providers::PlainChatAnswer& answer, std::chrono::nanoseconds elapsed) {
  UsageLogRecord record = record_of(provider, model, elapsed, "ok");
  if (answer.has_usage) {
    const model::Usage& usage = answer.usage;
    record.input_tokens = usage.input_tokens;
    record.output_tokens = usage.output_tokens;
    // Read from the completion details, as the plain reader leaves a usage with its own member to the general one.
    record.reasoning_tokens = usage.reasoning_tokens;
    record.cache_read_tokens = usage.cache_read_tokens;
    record.cache_write_tokens = usage.cache_write_tokens;
    record.total_tokens = usage.total_tokens;
    record.cost_usd = usage.cost_usd;
    record.cost_source = usage.cost_source;
  } else {
    mark_usage_unknown(record);
  }
  // No reasoning blocks, no served model: nothing tells which model served.
  record.gateway_integrity = model::ServedModelStatus::unknown();
  record.request_id = answer.id;
  return record;
}

// Sets neither the counts nor usage_known, which stay as a new UsageLogRecord has them.
UsageLogRecord usage_log_error_record(std::string_view provider, std::string_view model, std::string_view error,
                                      std::chrono::nanoseconds elapsed) {
  UsageLogRecord record = record_of(provider, model, elapsed, "error");
  record.gateway_integrity = model::ServedModelStatus::unknown();
  record.error = std::string(error);
  return record;
}

UsageLogRecord usage_log_cut_stream_record(std::string_view provider, std::string_view model,
                                           const nlohmann::json* usage_chunk, std::string_view error,
                                           std::chrono::nanoseconds elapsed) {
  // With a usage chunk, the counts and cost that did arrive are kept, and only the status and
  // error are changed to tell of the cut.
  if (usage_chunk == nullptr) return usage_log_error_record(provider, model, error, elapsed);
  UsageLogRecord record = usage_log_success_record(provider, model, *usage_chunk, elapsed);
  record.status = "error";
  record.error = std::string(error);
  return record;
}

UsageLogRecord usage_log_unknown_usage_record(std::string_view provider, std::string_view model,
                                              std::chrono::nanoseconds elapsed) {
  UsageLogRecord record = record_of(provider, model, elapsed, "ok");
  record.gateway_integrity = model::ServedModelStatus::unknown();
  mark_usage_unknown(record);
  return record;
}

// Appends the object to `out`. On false, `out` holds an unfinished object that the caller must
// discard.
bool write_usage_log_record_json(const UsageLogRecord& record, std::string& out) {
  json::JsonObjectWriter w(out);
  w.string("ts", usage_log_timestamp(record.ts));
  w.string("model", record.model);
  w.string("provider", record.provider);
  w.number("latency_ms", record.latency_ms);
  const auto tokens = [&](std::string_view name, std::uint64_t count) {
    if (record.usage_known) {
      w.number(name, count);
    } else {
      w.null(name);
    }
  };
  tokens("input_tokens", record.input_tokens);
  tokens("output_tokens", record.output_tokens);
  tokens("reasoning_tokens", record.reasoning_tokens);
  tokens("cache_read_tokens", record.cache_read_tokens);
  tokens("cache_write_tokens", record.cache_write_tokens);
  tokens("total_tokens", record.total_tokens);
  model::write_optional_cost_json(record.cost_usd, w.key("cost_usd"));
  if (record.cost_source) {
    w.string("cost_source", *record.cost_source);
  } else {
    w.null("cost_source");
  }
  w.string("status", record.status);
  if (!model::write_served_model_status_json(record.gateway_integrity, w.key("gateway_integrity"))) return false;
  // These two members are left out when unset, whereas an unset cost_source is written as null.
  if (record.error) w.string("error", *record.error);
  if (record.request_id) w.string("request_id", *record.request_id);
  w.finish();
  return true;
}

void write_usage_log_record(UsageLog& log, const UsageLogRecord& record) {
  std::string line;
  line.reserve(128);
  if (!write_usage_log_record_json(record, line)) return;
  log.append_line(line);
}

// Writes a record whose verdict never came, with the status it was built with. Exceptions are
// caught because one leaving a destructor ends the program.
HeldLogRecord::~HeldLogRecord() {
  try {
    std::unique_lock lock(mutex_);
    if (written_ || !record_ || !log_) return;
    written_ = true;
    write_usage_log_record(*log_, *record_);
  } catch (...) {
    // The log never fails a request; a line that cannot be made is lost.
  }
}

void HeldLogRecord::hold(std::shared_ptr<UsageLog> log, UsageLogRecord record) {
  std::unique_lock lock(mutex_);
  // The first record wins and later ones are dropped, even if the first came with a null log and
  // so is never written.
  if (written_ || record_) return;
  log_ = std::move(log);
  record_ = std::move(record);
  write_when_ready(lock);
}

void HeldLogRecord::hold_stream(std::shared_ptr<UsageLog> log, UsageLogRecord record, bool usage_unknown) {
  std::unique_lock lock(mutex_);
  if (written_ || record_) return;
  log_ = std::move(log);
  record_ = std::move(record);
  // Must be set before write_when_ready, which writes at once if the verdict is already in.
  usage_unknown_ = usage_unknown;
  write_when_ready(lock);
}

// The first verdict wins, whether ok or error. A note goes into the line's "error" member although
// the status is "ok".
void HeldLogRecord::finish_ok(std::optional<std::string> note) {
  std::unique_lock lock(mutex_);
  if (verdict_) return;
  verdict_.emplace("ok", std::move(note));
  write_when_ready(lock);
}

void HeldLogRecord::finish_error(std::string text) {
  std::unique_lock lock(mutex_);
  if (verdict_) return;
  verdict_.emplace("error", std::move(text));
  write_when_ready(lock);
}

// The lock parameter is not used; it makes callers show that they hold the mutex.
void HeldLogRecord::write_when_ready(std::unique_lock<std::mutex>&) {
  if (written_ || !record_ || !verdict_ || !log_) return;
  // Set before the write, so that if the write throws, the destructor does not try the record
  // again.
  written_ = true;
  // Only a stream that ended well loses its counts here; one that failed keeps what its record
  // holds.
  if (usage_unknown_ && verdict_->first == "ok") mark_usage_unknown(*record_);
  record_->status = verdict_->first;
  // Replaces any error text the record came with, and clears it when the verdict has none.
  record_->error = verdict_->second;
  write_usage_log_record(*log_, *record_);
}

}  // namespace corvane::dispatch
