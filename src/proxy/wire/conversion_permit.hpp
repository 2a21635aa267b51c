#pragma once
// The permits that bound the wire's jobs that touch the receipt store (conversions that look receipts up, the
// issuing of an answer's receipts), taken from the store's semaphores. They are wait queues: admission, then the
// running slots, all under one deadline. Work that touches no receipt takes none.
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "receipts/store.hpp"
#include "runtime/async_semaphore.hpp"

namespace corvane::proxy::wire {

enum class PermitSide : std::uint8_t {
  request,  // looking receipts up for a request: admission of 8, the single request slot, one of the 2 run slots
  render,   // issuing an answer's receipts: admission of 4, one of the 2 run slots
};

// The whole wait of a request-side job; after it, busy.
inline constexpr std::chrono::seconds kConversionPermitWait{5};
// An answer the upstream produced waits as long as its request lives: no deadline of its own.
inline constexpr std::chrono::steady_clock::duration kNoPermitDeadline = std::chrono::steady_clock::duration::max();

// Everything one job holds from before it is spawned until it ends. Move-only; gives all of it back when
// destroyed or released, the running slots first.
class ConversionPermit {
 public:
  ConversionPermit() = default;
  ConversionPermit(runtime::SemaphorePermit admission, std::optional<runtime::SemaphorePermit> request_run,
                   runtime::SemaphorePermit run);
  ConversionPermit(ConversionPermit&&) noexcept = default;
  ConversionPermit& operator=(ConversionPermit&&) noexcept = default;
  ConversionPermit(const ConversionPermit&) = delete;
  ConversionPermit& operator=(const ConversionPermit&) = delete;
  ~ConversionPermit() { release(); }

  void release();
  bool holds() const noexcept { return admission_.holds(); }

 private:
  // Declared in the reverse of the release order, so that destruction releases like release().
  runtime::SemaphorePermit admission_;
  runtime::SemaphorePermit request_run_;
  runtime::SemaphorePermit run_;
};

// A permit of `side`, or nothing for busy: once `wait` has passed (or a semaphore is closed) before admission and
// the running slots were all obtained. Whatever was taken before a failure or a cancellation (the request went
// away) is given back at once.
boost::asio::awaitable<std::optional<ConversionPermit>> acquire_conversion_permit(
    const receipts::DefaultReceiptStore& store, PermitSide side,
    std::chrono::steady_clock::duration wait = kConversionPermitWait);

}  // namespace corvane::proxy::wire
