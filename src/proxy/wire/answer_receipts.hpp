#pragma once
// Issuing the receipts of a rendered answer. The upstream has answered and the answer was paid for, so it is
// delivered however the issue ends: the issue waits for a render permit as long as its request lives, runs on the
// blocking pool, and a failure is only noted (on stderr, at most once per text per minute) and handed back for the
// request log. A later replay of such an answer finds no receipt, as for an expired one.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/response.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire {

// Nothing when every receipt was issued (or there was none); else the store's text, already noted.
boost::asio::awaitable<std::optional<std::string>> issue_answer_receipts(boost::asio::thread_pool& pool,
                                                                         receipts::DefaultReceiptStore store,
                                                                         std::string scope,
                                                                         receipts::ReceiptBatch receipts);

// Writes "corvane: replay receipts were not issued: <text>" to stderr, unless the same text was written less than
// a minute ago.
void note_receipt_failure(std::string_view text);

struct IssuedAnswer {
  nlohmann::json body;
  std::optional<std::string> receipt_failure;  // the store's text when the receipts could not be issued
  std::optional<std::string> written;          // as RenderedAnswer's
};

// render_native_answer on the calling thread (with `shaping`, which must outlive the call), then its receipts
// issued. Fails only when the rendering does, with its text (a rendering that threw: the store's "unavailable").
boost::asio::awaitable<std::expected<IssuedAnswer, std::string>> render_and_issue(
    boost::asio::thread_pool& pool, nlohmann::json answer, NativeWire dialect, receipts::DefaultReceiptStore store,
    std::string scope, ResponsesShaping* shaping = nullptr);

}  // namespace corvane::proxy::wire
