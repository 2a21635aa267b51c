#pragma once
// The request's logical lifetime as the chat entry points see it: their port, implemented on the proxy's record.
#include "dispatch/chat_entry.hpp"
#include "proxy/lifetime/lifetime.hpp"

namespace corvane::proxy {

class LifetimePort final : public dispatch::RequestLifetimePort {
 public:
  explicit LifetimePort(LogicalRequestLifetime lifetime) : lifetime_(std::move(lifetime)) {}

  bool expired(bool use_stream_deadline) override { return lifetime_expired(lifetime_, use_stream_deadline); }
  dispatch::MonoTime deadline() const override { return lifetime_.deadline(); }

 private:
  LogicalRequestLifetime lifetime_;
};

}  // namespace corvane::proxy
