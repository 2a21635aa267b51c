#pragma once
// A client fixture for the send tests: an upstream client with tiny back-off and a request aimed at a test server.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/test_server.hpp"
#include "dispatch/send/send_dispatch.hpp"

namespace corvane::dispatch::send {
inline void PrintTo(const AttemptError& e, std::ostream* os) {
  *os << "AttemptError{kind " << static_cast<int>(e.kind) << ", " << e.error.debug() << ", reason "
      << static_cast<int>(e.reason) << ", failure " << static_cast<int>(e.failure) << "}";
}
}  // namespace corvane::dispatch::send

namespace corvane::client::testing {

using namespace corvane::dispatch::send;  // the send under test; the fixtures are the client's

class SendFixture : public ClientFixture {
 protected:
  // Back-off capped at zero: retries wait at most the 250 ms hint jitter.
  UpstreamClient upstream() {
    UpstreamClient c;
    c.http_client = client();
    c.max_backoff = Nanos::zero();
    c.max_retries = 3;
    return c;
  }

  static gateway::UpstreamRequest request_to(const TestServer& server) {
    gateway::UpstreamRequest r;
    r.url = server.url("/v1/chat/completions");
    r.headers = {{"authorization", "Bearer k"}, {"x-extra", "1"}};
    r.body = {{"model", "m"}, {"stream", false}};
    return r;
  }

  static gateway::ReplayScope scope() {
    gateway::ReplayScope s;
    s.provider = "openai";
    s.model = "m";
    s.wire = model::WireFormat::openai_chat;
    return s;
  }

  DispatchResult send(UpstreamClient c, const gateway::UpstreamRequest& r, AttemptPolicyContext* policy = nullptr,
                      const gateway::ReplayScope* target = nullptr, AttemptKind kind = AttemptKind::Unary) {
    return run(send_prepared_dispatch(std::move(c), "m", policy, target, r, kind));
  }

  // Reads the rest of a successful response's body.
  std::string body_of(DispatchedResponse& d) {
    auto all = run(read_all(d.response));
    return all ? *all : std::string("<error>");
  }
};

// Answers the n-th request (from 0) with responses[min(n, last)]; an empty entry closes the connection.
inline TestServer::Handler scripted(std::vector<std::string> responses,
                                    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0)) {
  return [responses = std::move(responses), counter](const RecordedRequest&, int fd) {
    const int n = counter->fetch_add(1);
    const auto& r = responses[std::min<std::size_t>(static_cast<std::size_t>(n), responses.size() - 1)];
    return !r.empty() && send_all(fd, r);  // an empty script entry closes without answering
  };
}

// Waits until the peer closes (or the server shuts the socket down); never answers.
inline bool never_answer(const RecordedRequest&, int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  return false;
}

}  // namespace corvane::client::testing
