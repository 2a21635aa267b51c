/*
 * Gathers the semaphore slots a receipt job must hold, in a fixed order and against one shared
 * deadline, and binds them into a single ConversionPermit. Slots already won sit in local
 * optionals until the end, so an early return gives them back without any cleanup code.
 */
#include "proxy/wire/conversion_permit.hpp"

#include <memory>
#include <utility>

#include "runtime/select.hpp"

namespace corvane::proxy::wire {

ConversionPermit::ConversionPermit(runtime::SemaphorePermit admission,
                                   std::optional<runtime::SemaphorePermit> request_run, runtime::SemaphorePermit run)
    : admission_(std::move(admission)),
      request_run_(request_run ? std::move(*request_run) : runtime::SemaphorePermit()),
      run_(std::move(run)) {}

void ConversionPermit::release() {
  run_.release();
  request_run_.release();
  admission_.release();
}

boost::asio::awaitable<std::optional<ConversionPermit>> acquire_conversion_permit(
    const receipts::DefaultReceiptStore& store, PermitSide side, std::chrono::steady_clock::duration wait) {
  // Copies keep the semaphores alive across the waits whatever becomes of `store`.
  const std::shared_ptr<runtime::AsyncSemaphore> admission =
      side == PermitSide::request ? store.request_admission_permits : store.render_admission_permits;
  const std::shared_ptr<runtime::AsyncSemaphore> request_run =
      side == PermitSide::request ? store.request_run_permits : nullptr;
  const std::shared_ptr<runtime::AsyncSemaphore> run = store.run_permits;
  // A missing semaphore gives the same empty result as busy, and is found before anything is
  // taken.
  if (!admission || !run || (side == PermitSide::request && !request_run)) co_return std::nullopt;

  // A wait past the clock's range has no deadline; the semaphores read such a duration the same way.
  const bool bounded = runtime::deadline_in_range(wait);
  const auto deadline = bounded ? std::chrono::steady_clock::now() + wait : std::chrono::steady_clock::time_point();
  // Each wait gets only what the earlier ones left: of 5 s, an admission that took 3 s leaves 2 s
  // for the running slots. An unbounded wait is passed on unchanged, as adding it to the clock
  // would overflow.
  const auto time_left = [&] { return bounded ? deadline - std::chrono::steady_clock::now() : wait; };

  std::optional<runtime::SemaphorePermit> admitted;
  {
    const auto left = time_left();
    admitted = co_await admission->acquire_for(left);
  }
  if (!admitted) co_return std::nullopt;

  std::optional<runtime::SemaphorePermit> request_slot;
  // The request slot is obtained before the shared run slot, so a request queued here does not
  // hold a run slot that a render job could use.
  if (request_run) {
    const auto left = time_left();
    request_slot = co_await request_run->acquire_for(left);
    if (!request_slot) co_return std::nullopt;
  }
  const auto left = time_left();
  std::optional<runtime::SemaphorePermit> run_slot = co_await run->acquire_for(left);
  if (!run_slot) co_return std::nullopt;
  co_return ConversionPermit(std::move(*admitted), std::move(request_slot), std::move(*run_slot));
}

}  // namespace corvane::proxy::wire
