/*
 * Renders a handler's answer in the client's dialect, then files the receipts the rendering
 * produced. render_and_issue renders on the calling thread and hands the batch to
 * issue_answer_receipts, which takes a render permit, runs the store call as a wire job and folds
 * the ways it can fail into one optional text. That text travels beside the body, not in place of
 * it, so only a failed rendering costs the client its answer. Noted texts are remembered in a
 * table shared by the whole process behind a mutex.
 */
#include "proxy/wire/answer_receipts.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/wire_job.hpp"

namespace corvane::proxy::wire {
namespace {

constexpr auto kNoteInterval = std::chrono::minutes(1);
// The size at which stale texts are swept out, not a hard cap: when all 64 are younger than a
// minute, none is erased and a 65th is still added.
constexpr std::size_t kNotedTexts = 64;

// Success carries no data, but the job's result type needs a value to hold.
struct ReceiptsIssued {};

}  // namespace

void note_receipt_failure(std::string_view text) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_noted;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    if (last_noted.size() >= kNotedTexts) {
      std::erase_if(last_noted, [&](const auto& noted) { return now - noted.second >= kNoteInterval; });
    }
    // An existing entry keeps its time here, and a suppressed repeat returns before the time is
    // renewed. A text written at 0 s is therefore dropped at 59 s and written again at 60 s,
    // however often it came in between.
    const auto [noted, fresh] = last_noted.try_emplace(std::string(text), now);
    if (!fresh) {
      if (now - noted->second < kNoteInterval) return;
      noted->second = now;
    }
  }
  // The lock is already released, so a slow stderr does not hold up other threads that note a
  // failure.
  std::string line = "corvane: replay receipts were not issued: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

boost::asio::awaitable<std::optional<std::string>> issue_answer_receipts(boost::asio::thread_pool& pool,
                                                                         receipts::DefaultReceiptStore store,
                                                                         std::string scope,
                                                                         receipts::ReceiptBatch receipts) {
  // Comes before the store check, so an answer with nothing to issue takes no permit and does not
  // report a missing store.
  if (receipts.empty()) co_return std::nullopt;
  std::optional<std::string> failure;
  if (!store.state) {
    failure = receipts::kReceiptsUnavailable;
  } else {
    auto acquiring = acquire_conversion_permit(store, PermitSide::render, kNoPermitDeadline);
    std::optional<ConversionPermit> permit = co_await std::move(acquiring);
    if (!permit) {
      failure = receipts::kReceiptsBusy;  // the permits were closed
    } else {
      // The work owns its scope and batch and has its own copy of the state pointer, so it needs
      // nothing from this coroutine's frame.
      auto work = [state = store.state, scope = std::move(scope),
                   receipts = std::move(receipts)]() -> JobWorkResult<ReceiptsIssued> {
        auto issued = receipts::issue_receipts(*state, scope, receipts);
        if (!issued) return std::unexpected(std::string(receipts::receipt_error_text(issued.error())));
        return ReceiptsIssued{};
      };
      auto job = run_wire_job(pool, std::move(*permit), store.lock_timeout, std::move(work));
      std::optional<JobOutcome<ReceiptsIssued>> outcome = co_await std::move(job);
      // A job that gave no outcome is reported like a missing store; a job error keeps its own
      // text, and success leaves `failure` empty.
      if (!outcome) {
        failure = receipts::kReceiptsUnavailable;
      } else if (std::holds_alternative<JobBusy>(*outcome)) {
        failure = receipts::kReceiptsBusy;
      } else if (const JobError* error = std::get_if<JobError>(&*outcome)) {
        failure = error->text;
      }
    }
  }
  if (failure) note_receipt_failure(*failure);
  co_return failure;
}

boost::asio::awaitable<std::expected<IssuedAnswer, std::string>> render_and_issue(
    boost::asio::thread_pool& pool, nlohmann::json answer, NativeWire dialect, receipts::DefaultReceiptStore store,
    std::string scope, ResponsesShaping* shaping) {
  std::expected<RenderedAnswer, std::string> rendered = std::unexpected(std::string(receipts::kReceiptsUnavailable));
  try {
    rendered = render_native_answer(std::move(answer), dialect, unix_now_seconds, shaping);
  } catch (...) {
    rendered = std::unexpected(std::string(receipts::kReceiptsUnavailable));
  }
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  IssuedAnswer issued{std::move(rendered->body), std::nullopt, std::move(rendered->written)};
  auto issuing = issue_answer_receipts(pool, std::move(store), std::move(scope), std::move(rendered->receipts));
  issued.receipt_failure = co_await std::move(issuing);
  co_return issued;
}

}  // namespace corvane::proxy::wire
