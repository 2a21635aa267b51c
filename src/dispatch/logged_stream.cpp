#include "dispatch/logged_stream.hpp"

#include <utility>

#include "dispatch/dispatch_error.hpp"
#include "json/bounded.hpp"

namespace corvane::dispatch {

LoggedStream::LoggedStream(std::shared_ptr<UsageLog> log, std::string provider, std::string model,
                           std::chrono::steady_clock::time_point start, client::ChunkStreamPtr inner,
                           std::shared_ptr<HeldLogRecord> held,
                           std::optional<std::chrono::steady_clock::time_point> deadline)
    : log_(std::move(log)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      start_(start),
      inner_(std::move(inner)),
      inner_values_(dynamic_cast<ChunkValueSource*>(inner_.get())),
      held_(std::move(held)),
      deadline_(deadline) {}

std::optional<nlohmann::json> LoggedStream::take_chunk_value() {
  if (inner_values_ == nullptr) return std::nullopt;
  return inner_values_->take_chunk_value();
}

LoggedStream::~LoggedStream() {
  if (!logged_) log_cut();
}

std::chrono::nanoseconds LoggedStream::elapsed() const { return std::chrono::steady_clock::now() - start_; }

UsageLogRecord LoggedStream::cut_record() const {
  // The lifetime's guard drops a stream that outlives it as the connection does one whose client went away.
  const bool expired = deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  return usage_log_cut_stream_record(provider_, model_, usage_chunk_ ? &*usage_chunk_ : nullptr,
                                     expired ? kLogicalTimeout : kClientClosedConnection, elapsed());
}

void LoggedStream::log_success() noexcept {
  logged_ = true;
  if (!log_) return;
  try {
    if (held_) {
      // The client has not had the whole answer yet: it may still go away before the finisher's verdict.
      held_->hold_stream(log_, cut_record(), !usage_chunk_);
    } else if (usage_chunk_) {
      write_usage_log_record(*log_, usage_log_success_record(provider_, model_, *usage_chunk_, elapsed()));
    } else {
      write_usage_log_record(*log_, usage_log_unknown_usage_record(provider_, model_, elapsed()));
    }
  } catch (...) {
    // The log never fails a request; a line that cannot be made is lost.
  }
}

void LoggedStream::log_cut() noexcept {
  if (held_) {
    // A finisher that stopped reading gives its verdict; without one the client went away.
    log_success();
    return;
  }
  logged_ = true;
  if (!log_) return;
  try {
    write_usage_log_record(*log_, cut_record());
  } catch (...) {
    // The log never fails a request; a line that cannot be made is lost.
  }
}

void LoggedStream::keep_usage_chunk(const std::string& text) {
  // A "usage" member can only be spelt out or escaped; most chunks have neither and need no parse.
  if (text.find("usage") == std::string::npos && text.find("\\u") == std::string::npos) return;
  auto parsed = json::parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  const auto usage = parsed->find("usage");
  if (usage == parsed->end() || !usage->is_object()) return;
  usage_chunk_ = std::move(*parsed);
}

std::optional<std::optional<client::ChunkItem>> LoggedStream::ready_item() {
  auto ready = inner_->ready_item();
  if (ready) observe(*ready);
  return ready;
}

boost::asio::awaitable<std::optional<client::ChunkItem>> LoggedStream::next() {
  std::optional<client::ChunkItem> item = co_await inner_->next();
  observe(item);
  co_return item;
}

void LoggedStream::observe(const std::optional<client::ChunkItem>& item) {
  if (!item) {
    if (!logged_) log_success();
  } else if (!*item) {
    if (!logged_) {
      logged_ = true;
      if (log_) {
        write_usage_log_record(*log_,
                               usage_log_error_record(provider_, model_, item->error().display(), elapsed()));
      }
    }
  } else {
    keep_usage_chunk(**item);
  }
}

client::ChunkStreamPtr logged_stream(std::shared_ptr<UsageLog> log, std::string provider, std::string model,
                                     std::chrono::steady_clock::time_point start, client::ChunkStreamPtr inner,
                                     std::shared_ptr<HeldLogRecord> held,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  return std::make_unique<LoggedStream>(std::move(log), std::move(provider), std::move(model), start,
                                        std::move(inner), std::move(held), deadline);
}

}  // namespace corvane::dispatch
