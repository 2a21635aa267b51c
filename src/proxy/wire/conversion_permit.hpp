#pragma once
// The permits that bound the wire's blocking jobs (request conversions and answer renderings), taken from the
// receipt store's semaphores. Admission is taken without waiting so queues stay short; the running slots are
// waited for under one deadline.
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "receipts/store.hpp"
#include "runtime/async_semaphore.hpp"

namespace corvane::proxy::wire {

enum class PermitSide : std::uint8_t {
  request,  // converting a client request: admission of 8, one of the single request slot, one of the 2 run slots
  render,   // rendering an answer: admission of 4, one of the 2 run slots
};

inline constexpr std::chrono::seconds kConversionPermitWait{5};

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

// A permit of `side`, or nothing for busy: at once when the side's admission is full, else once `wait` has passed
// (or a semaphore is closed) before the running slots were obtained. Whatever was taken before a failure or a
// cancellation is given back at once.
boost::asio::awaitable<std::optional<ConversionPermit>> acquire_conversion_permit(
    const receipts::DefaultReceiptStore& store, PermitSide side,
    std::chrono::steady_clock::duration wait = kConversionPermitWait);

}  // namespace corvane::proxy::wire
