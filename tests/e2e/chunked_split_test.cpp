// A plain-http engine whose chunked answer ends in its first chunk, the trailer arriving in pieces: the proxy
// reads it as the same answer sent in one piece, and the process lives on.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/scripted_upstream.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::test_support::ProxyProcess;
using corvane::test_support::without_volatile;

// Sends the same chunked answer through a running proxy in different cuts and compares the
// replies. A test hands post() the pieces, which are stored under the mutex before the request
// goes out; the engine's handler copies them under the same lock and writes them with pauses. The
// pieces stay in place until the next post(), so calls must not overlap. The engine and home are
// declared before the proxy because its environment names both, and the proxy is destroyed before
// them. Teardown interrupts the process and requires a normal exit, so a crash in mid-test is
// caught there.
class ChunkedSplitBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // With retries off, a misread answer goes back to the test as it is and is not hidden by a
    // second attempt.
    proxy.emplace(std::vector<std::string>{"proxy"},
                  std::vector<std::string>{"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                           "CORVANE_PORT=0", "CORVANE_MAX_RETRIES=0",
                                           "VLLM_BASE_URL=" + engine.url("/v1"),
                                           "CORVANE_REPLAY_RECEIPTS_DIR=" + (home.path() / "receipts").string()});
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  void TearDown() override {
    proxy->send_signal(SIGINT);
    const auto ended = proxy->wait();
    EXPECT_EQ(ended.status, 0) << proxy->err();
    // A signal number other than 0 would mean that the process was killed by a signal and did not
    // end by itself.
    EXPECT_EQ(ended.signal, 0) << proxy->err();
  }

  // The reply to `body` when the engine writes its answer in `pieces`, a short pause after each.
  std::optional<corvane::proxy::server::testing::Reply> post(const std::string& path, const std::string& body,
                                                             std::vector<std::string> pieces) {
    {
      std::lock_guard lock(mutex);
      next = std::move(pieces);
    }
    Client client(port);
    if (!client.send(corvane::test_support::http_post_json(path, body))) return std::nullopt;
    return client.read_response(20s);
  }

  std::mutex mutex;
  std::vector<std::string> next;
  TestServer engine{[this](const RecordedRequest&, int fd) {
    std::vector<std::string> pieces;
    {
      std::lock_guard lock(mutex);
      // Copying lets the lock go before the slow sending starts.
      pieces = next;
    }
    for (const std::string& piece : pieces) {
      send_all(fd, piece);
      // The pause makes it likely that the proxy reads the pieces separately. Without it they
      // could arrive joined and the cut would go untested.
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

TEST_F(ChunkedSplitBinary, AFirstChunkThatIsTheLastReadsTheSameInPieces) {
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  // Joined up, the pieces of each row give the same bytes: the head, "0\r\n", the trailer "Tr:
  // t\r\n" and a closing blank line. The cuts fall inside the size line, between its \r and \n,
  // and within the trailer's name. A new row has to keep to this total.
  const std::vector<std::vector<std::string>> splits = {
      {head + "0\r\n", "T", "r", ": t\r\n\r\n"},
      {head, "0", "\r\n", "Tr", ": t\r\n", "\r\n"},
      {head + "0\r", "\nT", "r: t\r\n\r\n"},
  };
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::string request = std::string(R"({"model":"vllm/m","stream":)") + (stream ? "true" : "false") +
                                R"(,"messages":[{"role":"user","content":"hi"}]})";
    std::string all;
    for (const std::string& piece : splits[0]) all += piece;
    // The unsplit answer sets the expectation, so the test fixes no status or body of its own,
    // just that cutting changes neither.
    const auto whole = post("/v1/chat/completions", request, {all});
    ASSERT_TRUE(whole);
    for (const auto& pieces : splits) {
      // Labels the row by what its first piece holds after the head, which is empty for the second
      // row.
      SCOPED_TRACE(pieces[0].substr(head.size()));
      const auto split = post("/v1/chat/completions", request, pieces);
      ASSERT_TRUE(split) << proxy->err();
      EXPECT_EQ(split->status, whole->status);
      EXPECT_EQ(without_volatile(split->body), without_volatile(whole->body));
    }
  }
}

}  // namespace CORVANE_UNITY_ID
