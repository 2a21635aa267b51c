// Answers of the ChatGPT backend, which streams every answer: the input as the event stream of a streamed request
// (translated chunk by chunk, whole and cut) and of a whole one (its events folded into the Responses object,
// read in pieces cut at points taken from the input, then translated).
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/support/upstream.hpp"
#include "providers/chatgpt/fold.hpp"
#include "providers/chatgpt/streaming.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;

constexpr std::string_view kModel = "gpt-6-sol";

asio::awaitable<void> fold_answer(std::vector<std::string_view> pieces, const gateway::ReplayScope& scope) {
  auto next = std::make_shared<std::size_t>(0);
  providers::chatgpt::BodyPieces body = [pieces, next]() -> asio::awaitable<client::BodyEvent> {
    if (*next == pieces.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::string(pieces[(*next)++]));
  };
  auto reading = providers::chatgpt::read_chatgpt_events(std::move(body), std::chrono::seconds(60),
                                                         gateway::RetentionLimits{},
                                                         std::chrono::steady_clock::now() + std::chrono::hours(1));
  providers::chatgpt::ChatgptRead read = co_await std::move(reading);
  if (!read.result) co_return;
  auto translated = providers::chatgpt::translate_chatgpt_response(scope, kModel, std::move(*read.result));
  if (translated) (void)streaming::charge_chunk_metadata(*translated, scope, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const gateway::ReplayScope scope =
      gateway::replay_scope("chatgpt", kModel, model::WireFormat::openai_responses);
  const std::string_view body = fuzz::as_text(data, size);
  fuzz::check_stream(scope, body);

  asio::io_context io;
  asio::co_spawn(io, fold_answer(fuzz::pieces(body), scope), asio::detached);
  io.run();
  return 0;
}
