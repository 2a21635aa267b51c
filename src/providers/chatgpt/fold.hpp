#pragma once
// A whole answer from the ChatGPT backend, which streams even when the client did not ask it to: the finished
// output items and texts of the event stream are kept, within a retention budget of their own, until the terminal
// event gives the Responses object they complete. Deltas are never accumulated; only the ".done" events count.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "client/upstream_client.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/retention_limits.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "streaming/retention.hpp"

namespace corvane::providers::chatgpt {

// A kept value with the charge booked for it, so that replacing or removing it returns exactly that charge.
struct FoldEntry {
  nlohmann::json value;
  streaming::RetainedSize charge;
};

// The text parts of one output index by content index; the group itself costs 96 bytes and 1 item.
struct FoldTextGroup {
  std::map<std::uint64_t, FoldEntry> parts;
};

// The state of one read. Totals are everything charged to `budget` by this fold.
struct ChatgptAnswerFold {
  std::shared_ptr<streaming::RetentionBudget> budget;
  std::map<std::uint64_t, FoldEntry> items;
  std::map<std::uint64_t, FoldTextGroup> text_parts;
  std::uint64_t charged_bytes = 0;
  std::uint64_t charged_items = 0;
};

// A fresh fold whose budget has the limits' retained bytes and items.
ChatgptAnswerFold chatgpt_answer_fold_new(const gateway::RetentionLimits& limits);

// Keeps the finished item of an output index (the later of two wins) and drops the index's text parts; texts for
// it are ignored from then on. Past the budget: "upstream stream retained state exceeds limit", nothing changed.
std::expected<void, gateway::GatewayError> fold_output_item(ChatgptAnswerFold& fold, std::uint64_t output_index,
                                                            nlohmann::json item);

// Keeps {"type":"output_text","text":text} at (output index, content index), the later of two winning, unless the
// index already has a finished item. Past the budget: the retained-state error, nothing changed.
std::expected<void, gateway::GatewayError> fold_output_text(ChatgptAnswerFold& fold, std::uint64_t output_index,
                                                            std::uint64_t content_index, std::string text);

// The terminal response with its "output": kept as sent when it is a non-empty array, else the fold's items (an
// index with texts only becomes an assistant message of them) in index order. The whole answer replaces the fold's
// charge and must fit the budget alone.
std::expected<nlohmann::json, gateway::GatewayError> finish_chatgpt_answer(ChatgptAnswerFold fold,
                                                                           nlohmann::json response);

// What a read gives: the whole Responses object or the error, and beside it the usage ({"usage": ...} in chat
// fields) of the terminal or failure event's response, when it carried one.
struct ChatgptRead {
  std::expected<nlohmann::json, gateway::GatewayError> result;
  std::optional<nlohmann::json> usage;
};

// Reads the backend's event stream to its terminal event. Each wait for an event is bounded by the idle timeout
// (restarted by every event, skipped ones too) and by the attempt deadline; either expiring is
// upstream_body_timeout_error(). A stream that ends without an item is "ChatGPT: missing terminal response"; the
// stream's own errors come back unchanged.
boost::asio::awaitable<ChatgptRead> read_chatgpt_stream(client::HttpResponse response, client::Nanos idle_timeout,
                                                        gateway::RetentionLimits limits,
                                                        client::SteadyTime attempt_deadline);

// The same over any source of the body's pieces.
boost::asio::awaitable<ChatgptRead> read_chatgpt_events(BodyPieces body,
                                                        client::Nanos idle_timeout, gateway::RetentionLimits limits,
                                                        client::SteadyTime attempt_deadline);

}  // namespace corvane::providers::chatgpt
