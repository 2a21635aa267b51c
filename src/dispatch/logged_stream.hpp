#pragma once
// A streamed answer that writes its own request-log line: the wrapper passes every item through unchanged, keeps the
// last chunk that carried a usage object, and writes one record for the stream: the success record of that chunk
// at a clean end, an error record at an error, a success record of unknown usage at a clean end without usage. A
// stream dropped before its end lost its client (or its lifetime, when the deadline has passed): an error record
// that keeps the usage known then. With a held record, the record goes there instead, for the layer that finishes
// the answer to give the verdict; until it does, the client may still go away.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/chunk_stream.hpp"
#include "dispatch/chunk_value_stream.hpp"
#include "dispatch/usage_log.hpp"

namespace corvane::dispatch {

inline constexpr std::string_view kClientClosedConnection = "client closed the connection";

class LoggedStream final : public client::ChunkStream, public ChunkValueSource {
 public:
  LoggedStream(std::shared_ptr<UsageLog> log, std::string provider, std::string model,
               std::chrono::steady_clock::time_point start, client::ChunkStreamPtr inner,
               std::shared_ptr<HeldLogRecord> held = nullptr,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  ~LoggedStream() override;
  LoggedStream(const LoggedStream&) = delete;
  LoggedStream& operator=(const LoggedStream&) = delete;

  boost::asio::awaitable<std::optional<client::ChunkItem>> next() override;
  std::optional<std::optional<client::ChunkItem>> ready_item() override;
  // The inner stream's, passed on.
  std::optional<nlohmann::json> take_chunk_value() override;

 private:
  // Logs what `item` tells (the end, an error, or keeps a usage chunk) as it passes.
  void observe(const std::optional<client::ChunkItem>& item);
  void keep_usage_chunk(const std::string& text);
  void log_success() noexcept;
  // The stream is dropped before its end.
  void log_cut() noexcept;
  // The error record of the stream cut now, with the usage it has seen.
  UsageLogRecord cut_record() const;
  std::chrono::nanoseconds elapsed() const;

  std::shared_ptr<UsageLog> log_;
  std::string provider_;
  std::string model_;
  std::chrono::steady_clock::time_point start_;
  std::optional<nlohmann::json> usage_chunk_;
  bool logged_ = false;
  client::ChunkStreamPtr inner_;
  ChunkValueSource* inner_values_ = nullptr;  // inner_ when it hands over values
  std::shared_ptr<HeldLogRecord> held_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // the request's lifetime
};

// `inner` wrapped in a LoggedStream.
client::ChunkStreamPtr logged_stream(std::shared_ptr<UsageLog> log, std::string provider, std::string model,
                                     std::chrono::steady_clock::time_point start, client::ChunkStreamPtr inner,
                                     std::shared_ptr<HeldLogRecord> held = nullptr,
                                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace corvane::dispatch
