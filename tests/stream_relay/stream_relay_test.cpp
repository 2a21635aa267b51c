// The stream relay against a local server streaming the OpenAI-compatible chat wire, with a scripted policy.
#include "dispatch/relay/stream_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/test_server.hpp"
#include "json/bounded.hpp"
#include "json/text.hpp"
#include "send_dispatch/fake_policy.hpp"

namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::client::testing::ClientFixture;
using corvane::client::testing::FakeAdmission;
using corvane::client::testing::PolicyScript;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::TestServer;
using corvane::dispatch::relay::StreamTranslation;
using corvane::gateway::GatewayError;
using Json = nlohmann::json;

StreamTranslation::Step chat_finish(corvane::streaming::StreamState& state) {
  if (state.ended) return std::nullopt;
  state.ended = true;
  if (!state.open_choices.empty())
    return std::unexpected(GatewayError::stream("stream ended before all tool choices completed"));
  return std::string(
      R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"object":"chat.completion.chunk","usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})");
}

// A small stand-in for the chat-wire translation: chunks pass through, tool calls keep their choice open.
StreamTranslation::Step chat_translate(corvane::streaming::StreamState& state, std::string_view payload) {
  if (state.ended) return std::unexpected(GatewayError::stream("stream already ended"));
  const auto trimmed = corvane::json::trim_unicode_space(payload);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "[DONE]") return chat_finish(state);
  auto value = Json::parse(trimmed, nullptr, false);
  if (value.is_discarded() || value.contains("error")) {
    state.ended = true;
    return std::unexpected(GatewayError::stream("upstream stream failed"));
  }
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    for (const auto& choice : *choices) {
      const auto index = choice.value("index", std::uint64_t{0});
      if (choice.contains("delta") && choice["delta"].contains("tool_calls")) state.open_choices.insert(index);
      if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) state.open_choices.erase(index);
    }
  }
  return value.dump();
}

std::string delta(int i) {
  return R"(data: {"choices":[{"delta":{"content":"w)" + std::to_string(i) +
         R"("},"index":0}],"id":"c1","model":"m","object":"chat.completion.chunk"})" + "\n\n";
}

const std::string kUsagePayload =
    "data: {\"choices\":[],\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":4,"
    "\"prompt_tokens\":6,\"total_tokens\":10}}\n\n";
const std::string kToolPayload =
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"t1\",\"index\":0,\"function\":{\"name\":\"f\"}}]},"
    "\"index\":0}]}\n\n";

constexpr std::string_view kSseHead = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";

// One body piece, optionally after a pause.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

TestServer::Handler serve(std::vector<Piece> pieces) {
  return [pieces](const RecordedRequest&, int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    corvane::client::testing::send_all(fd, kSseHead);
    for (const auto& piece : pieces) {
      if (piece.pause.count() > 0) std::this_thread::sleep_for(piece.pause);
      if (!corvane::client::testing::send_all(fd, piece.bytes)) return false;
    }
    return false;
  };
}

using Item = std::variant<std::string, GatewayError>;

struct Drained {
  std::vector<Item> items;
  bool ends_for_good = false;  // two more requests after the end both answered the end
};

class RelayTest : public ClientFixture {
 protected:
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();
  corvane::client::PolicyFailureSlot cell = corvane::client::policy_failure_cell_new();
  corvane::client::UpstreamSettings timeouts;
  corvane::gateway::RetentionLimits limits;
  std::chrono::nanoseconds deadline_in = 60s;
  bool with_admission = true;
  bool stand_in_translation = true;
  bool plain_deltas = true;
  std::weak_ptr<FakeAdmission> last_admission;  // held by the relay task and its stream until both are gone

  asio::awaitable<std::unique_ptr<corvane::dispatch::relay::RelayStream>> start(const std::string& url) {
    auto request = corvane::client::make_json_request(url, {}, "{}");
    auto& http = client();
    auto sent = co_await http.send(std::move(request));
    EXPECT_TRUE(sent.has_value());
    corvane::dispatch::relay::RelayInputs inputs;
    inputs.response = std::move(*sent);
    if (with_admission) {
      auto admission = std::make_shared<FakeAdmission>(script);
      last_admission = admission;
      inputs.admission = std::move(admission);
    }
    inputs.scope.provider = "openai";
    inputs.scope.model = "gpt-4o-mini";
    inputs.failure_cell = cell;
    inputs.timeouts = timeouts;
    inputs.attempt_deadline = std::chrono::steady_clock::now() + deadline_in;
    inputs.limits = limits;
    if (stand_in_translation) inputs.translation = StreamTranslation{&chat_translate, &chat_finish};
    inputs.plain_deltas = plain_deltas;
    const auto ex = co_await asio::this_coro::executor;
    co_return corvane::dispatch::relay::start_stream_relay(ex, std::move(inputs));
  }

  static asio::awaitable<Drained> drain(corvane::client::ChunkStream& stream) {
    Drained out;
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      if (*item) {
        out.items.emplace_back(std::move(**item));
      } else {
        out.items.emplace_back(std::move(item->error()));
      }
    }
    auto again = co_await stream.next();
    auto third = co_await stream.next();
    out.ends_for_good = !again && !third;
    co_return out;
  }

  Drained relay(const TestServer& server) {
    return run([this, &server]() -> asio::awaitable<Drained> {
      const std::string url = server.url("/v1/chat/completions");
      auto stream = co_await start(url);
      auto drained = co_await drain(*stream);
      co_return drained;
    }());
  }

  // Waits (bounded) until the relay has told the policy `line`.
  bool policy_heard(const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& e : script->events())
        if (e == line) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

std::vector<std::string> chunk_texts(const Drained& d) {
  std::vector<std::string> out;
  for (const auto& item : d.items)
    if (const auto* text = std::get_if<std::string>(&item)) out.push_back(*text);
  return out;
}

const GatewayError* terminal(const Drained& d) {
  return d.items.empty() ? nullptr : std::get_if<GatewayError>(&d.items.back());
}

TEST_F(RelayTest, DoneForwardsClosingChunkReportsUsageSettlesAndReadsNoFurther) {
  // What follows "[DONE]" would fail the stream if it were read.
  TestServer server(serve({{delta(1) + delta(2) + kUsagePayload + "data: [DONE]\n\ndata: {\"error\":{}}\n\n"}}));
  const auto drained = relay(server);
  const auto texts = chunk_texts(drained);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(Json::parse(texts[0])["choices"][0]["delta"]["content"], "w1");
  EXPECT_EQ(Json::parse(texts[1])["choices"][0]["delta"]["content"], "w2");
  const auto closing = Json::parse(texts[3]);
  EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(closing["usage"].contains("cost_usd"));
  EXPECT_TRUE(closing["usage"].contains("cost_source"));
  EXPECT_EQ(terminal(drained), nullptr);
  EXPECT_TRUE(drained.ends_for_good);
  ASSERT_TRUE(policy_heard("settle 0/0/0"));
  const auto events = script->events();
  // The usage payload is reported before its chunk goes out; the final usage again before the settlement.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "usage");
  EXPECT_EQ(events.back(), "settle 0/0/0");
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("release")), 0);
  EXPECT_FALSE(cell->peek());
  EXPECT_TRUE(script->usage_reports.front().contains("cost_usd"));
}

// A policy that reads no usage hears of the same reports in the same order (the usage payload's, then the final
// usage), each without its usage, while the client's chunk is priced as before.
TEST_F(RelayTest, APolicyThatReadsNoUsageIsToldOfItUnpriced) {
  script->reads_usage = false;
  stand_in_translation = false;
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  TestServer server(serve({{delta(1) + finish + kUsagePayload + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  const auto texts = chunk_texts(drained);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_TRUE(Json::parse(texts[3])["usage"].contains("cost_usd"));
  EXPECT_EQ(terminal(drained), nullptr);
  ASSERT_TRUE(policy_heard("settle 0/0/0"));
  EXPECT_EQ(script->events(), (std::vector<std::string>{"usage", "usage", "settle 0/0/0"}));
  ASSERT_EQ(script->usage_reports.size(), 2u);
  for (const auto& usage : script->usage_reports) EXPECT_TRUE(usage.is_null()) << usage;
}

// A policy that takes reports and the settlement at once hears what one that has them awaited hears, in the same
// order and with the same usage, whether it reads usage or not; a settlement it refuses ends the stream alike.
TEST_F(RelayTest, APolicyAnsweringAtOnceHearsWhatAnAwaitedOneHears) {
  struct Heard {
    std::vector<std::string> texts;
    std::string terminal;
    std::vector<std::string> events;
    std::vector<Json> usage_reports;
    std::optional<corvane::client::PolicyFailure> failure;
  };
  stand_in_translation = false;
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  const auto hear = [&](bool reads_usage, bool at_once, bool settlement_fails) {
    script = std::make_shared<PolicyScript>();
    script->reads_usage = reads_usage;
    script->answers_at_once = at_once;
    if (settlement_fails) {
      script->settlement_result = std::unexpected(corvane::client::PolicyFailure::ObservationFailed);
    }
    cell = corvane::client::policy_failure_cell_new();
    TestServer server(serve({{delta(1) + finish + kUsagePayload + "data: [DONE]\n\n"}}));
    const auto drained = relay(server);
    for (int i = 0; i < 200 && !last_admission.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(last_admission.expired());
    const GatewayError* error = terminal(drained);
    return Heard{chunk_texts(drained), error != nullptr ? error->display() : std::string(), script->events(),
                 script->usage_reports, cell->peek()};
  };
  for (const bool reads_usage : {true, false}) {
    for (const bool settlement_fails : {false, true}) {
      const Heard awaited = hear(reads_usage, false, settlement_fails);
      const Heard at_once = hear(reads_usage, true, settlement_fails);
      const std::string label = std::to_string(reads_usage) + std::to_string(settlement_fails);
      EXPECT_EQ(at_once.texts, awaited.texts) << label;
      EXPECT_EQ(at_once.terminal, awaited.terminal) << label;
      EXPECT_EQ(at_once.events, awaited.events) << label;
      EXPECT_EQ(at_once.usage_reports, awaited.usage_reports) << label;
      EXPECT_EQ(at_once.failure, awaited.failure) << label;
      ASSERT_GE(at_once.events.size(), 3u) << label;
      EXPECT_EQ(std::vector<std::string>(at_once.events.begin(), at_once.events.begin() + 3),
                (std::vector<std::string>{"usage", "usage", "settle 0/0/0"}))
          << label;
      EXPECT_EQ(at_once.terminal.empty(), !settlement_fails) << label;
      ASSERT_EQ(at_once.usage_reports.size(), 2u) << label;
      for (const Json& usage : at_once.usage_reports) EXPECT_EQ(usage.is_null(), !reads_usage) << usage;
    }
  }
}

TEST_F(RelayTest, ByDefaultTheStreamTranslationHoldsFinishReasonsForTheClosingChunk) {
  const StreamTranslation defaults;
  EXPECT_EQ(defaults.translate, &corvane::dispatch::translate::translate_stream_event);
  EXPECT_EQ(defaults.finish, &corvane::streaming::finish_stream);
  with_admission = false;
  stand_in_translation = false;
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  TestServer server(serve({{delta(1) + finish + kUsagePayload + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  EXPECT_EQ(terminal(drained), nullptr);
  const auto texts = chunk_texts(drained);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(Json::parse(texts[0])["choices"][0]["delta"]["content"], "w1");
  EXPECT_TRUE(Json::parse(texts[1])["choices"][0]["finish_reason"].is_null()) << texts[1];
  const auto closing = Json::parse(texts[3]);
  EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(closing["usage"]["total_tokens"], 10);
  EXPECT_TRUE(closing["usage"].contains("cost_usd"));
  EXPECT_TRUE(drained.ends_for_good);
}

TEST_F(RelayTest, ByDefaultABodyEndingWithoutAFinishReasonFailsTheStream) {
  with_admission = false;
  stand_in_translation = false;
  TestServer server(serve({{delta(1) + delta(2)}}));
  const auto drained = relay(server);
  EXPECT_EQ(chunk_texts(drained).size(), 2u);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(*terminal(drained), GatewayError::stream("stream ended before a terminal response"));
}

// Beside each chunk text the relay hands over the value it was written from, which is what the text reads back
// as; a chunk whose usage is priced after translation carries its cost in that value too.
TEST_F(RelayTest, EachHandedOverValueIsWhatItsChunkTextReadsBackAs) {
  stand_in_translation = false;
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  TestServer server(serve({{delta(1) + delta(2) + finish + kUsagePayload + "data: [DONE]\n\n"}}));
  struct Handed {
    std::string text;
    std::optional<Json> value;
  };
  const auto handed = run([this, &server]() -> asio::awaitable<std::vector<Handed>> {
    const std::string url = server.url("/v1/chat/completions");
    auto stream = co_await start(url);
    std::vector<Handed> out;
    for (;;) {
      auto item = co_await stream->next();
      if (!item || !*item) break;
      out.push_back({**item, stream->take_chunk_value()});
      EXPECT_FALSE(stream->take_chunk_value()) << "a value is taken once";
    }
    co_return out;
  }());
  ASSERT_EQ(handed.size(), 5u);
  std::size_t with_value = 0;
  for (const Handed& h : handed) {
    if (!h.value) continue;
    ++with_value;
    auto read = corvane::json::json_from_str_bounded(h.text, corvane::json::STREAM_JSON_BUDGET);
    ASSERT_TRUE(read) << h.text;
    EXPECT_EQ(*h.value, *read) << h.text;
  }
  EXPECT_EQ(with_value, 5u) << "the priced usage and closing chunks too";
}

// Read as valued chunks the relay gives the same chunks, each text left unwritten only where its value is there
// to write it from.
TEST_F(RelayTest, ValuedChunksAreTheChunkTextsWithTheirValues) {
  stand_in_translation = false;
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  const std::string body = delta(1) + delta(2) + finish + kUsagePayload + "data: [DONE]\n\n";
  TestServer by_text(serve({{body}}));
  const auto texts = chunk_texts(relay(by_text));
  TestServer by_value(serve({{body}}));
  struct Valued {
    std::vector<std::string> texts;
    std::size_t unwritten = 0;
  };
  const auto valued = run([this, &by_value]() -> asio::awaitable<Valued> {
    const std::string url = by_value.url("/v1/chat/completions");
    auto stream = co_await start(url);
    Valued out;
    for (;;) {
      auto item = co_await stream->next_valued();
      if (!item || !*item) break;
      corvane::dispatch::ValuedChunk& chunk = **item;
      if (chunk.text.empty()) {
        ++out.unwritten;
        EXPECT_TRUE(chunk.value);
      }
      if (chunk.value && !chunk.text.empty()) {
        EXPECT_EQ(*chunk.value, Json::parse(chunk.text));
      }
      out.texts.push_back(corvane::dispatch::valued_chunk_text(chunk));
    }
    co_return out;
  }());
  EXPECT_EQ(valued.texts, texts);
  EXPECT_EQ(valued.unwritten, 5u) << "every chunk, the priced ones too";
}

// Records the raw payloads the relay shows the policy.
class PayloadAdmission final : public FakeAdmission {
 public:
  using FakeAdmission::FakeAdmission;
  void observe_stream_payload(std::string_view payload) override {
    const std::lock_guard lock(mutex);
    payloads.emplace_back(payload);
  }
  std::mutex mutex;
  std::vector<std::string> payloads;
};

TEST_F(RelayTest, ThePolicySeesEveryPayloadBlankOnesIncludedButNothingAfterDone) {
  auto admission = std::make_shared<PayloadAdmission>(script);
  TestServer server(serve({{delta(1) + "data:  \n\n" + "data: [DONE]\n\n" + delta(2)}}));
  const auto drained = run([this, &server, admission]() -> asio::awaitable<Drained> {
    with_admission = false;
    const std::string url = server.url("/v1/chat/completions");
    auto request = corvane::client::make_json_request(url, {}, "{}");
    auto& http = client();
    auto sent = co_await http.send(std::move(request));
    corvane::dispatch::relay::RelayInputs inputs;
    inputs.response = std::move(*sent);
    inputs.admission = admission;
    inputs.scope.provider = "openai";
    inputs.scope.model = "gpt-4o-mini";
    inputs.failure_cell = cell;
    inputs.attempt_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    inputs.translation = StreamTranslation{&chat_translate, &chat_finish};
    const auto ex = co_await asio::this_coro::executor;
    auto stream = corvane::dispatch::relay::start_stream_relay(ex, std::move(inputs));
    auto out = co_await drain(*stream);
    co_return out;
  }());
  EXPECT_EQ(chunk_texts(drained).size(), 2u);
  ASSERT_TRUE(policy_heard("settle 0/1/0"));
  const std::lock_guard lock(admission->mutex);
  ASSERT_EQ(admission->payloads.size(), 3u);
  EXPECT_EQ(admission->payloads[1], " ");
  EXPECT_EQ(admission->payloads[2], "[DONE]");
}

TEST_F(RelayTest, WithoutAnAdmissionTheStreamEndsRightAfterItsLastChunk) {
  with_admission = false;
  TestServer server(serve({{delta(1) + delta(2) + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  ASSERT_EQ(drained.items.size(), 3u);
  EXPECT_EQ(terminal(drained), nullptr);
  EXPECT_TRUE(drained.ends_for_good);
  EXPECT_TRUE(script->events().empty());
  EXPECT_FALSE(cell->peek());
}

TEST_F(RelayTest, TheSameStreamSplitAtEveryByteGivesTheSameItems) {
  with_admission = false;
  const std::string body = delta(1) + kToolPayload +
                           "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\",\"index\":0}]}\r\n\r\n" +
                           delta(2) + "data: [DONE]\n\n";
  TestServer whole(serve({{body}}));
  const auto expected = relay(whole);
  ASSERT_EQ(expected.items.size(), 5u);
  for (std::size_t at = 1; at < body.size(); ++at) {
    TestServer split(serve({{body.substr(0, at)}, {body.substr(at), 1ms}}));
    const auto got = relay(split);
    ASSERT_EQ(chunk_texts(got), chunk_texts(expected)) << "split at " << at;
    ASSERT_EQ(terminal(got), nullptr) << "split at " << at;
  }
}

// A long burst the upstream writes at once goes through in order, every chunk once, however it is read: by
// text, by value, or taking what is ready before each wait.
TEST_F(RelayTest, ALongBurstArrivesWholeAndInOrderByEveryReading) {
  stand_in_translation = false;
  std::string body;
  for (int i = 0; i < 100; ++i) body += delta(i);
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  body += kUsagePayload + "data: [DONE]\n\n";
  enum class Reading { text, value, ready_first };
  for (const Reading reading : {Reading::text, Reading::value, Reading::ready_first}) {
    TestServer server(serve({{body}}));
    const auto got = run([this, &server, reading]() -> asio::awaitable<std::vector<std::string>> {
      const std::string url = server.url("/v1/chat/completions");
      auto stream = co_await start(url);
      std::vector<std::string> out;
      for (;;) {
        if (reading == Reading::value) {
          auto item = co_await stream->next_valued();
          if (!item || !*item) break;
          out.push_back(corvane::dispatch::valued_chunk_text(**item));
          continue;
        }
        std::optional<std::optional<corvane::client::ChunkItem>> ready;
        if (reading == Reading::ready_first) ready = stream->ready_item();
        if (!ready) {
          auto waited = co_await stream->next();
          ready.emplace(std::move(waited));
        }
        if (!*ready || !**ready) break;
        out.push_back(***ready);
      }
      co_return out;
    }());
    ASSERT_EQ(got.size(), 103u) << static_cast<int>(reading);
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(Json::parse(got[i])["choices"][0]["delta"]["content"], "w" + std::to_string(i)) << i;
    }
  }
}

// An answer the upstream wrote at once is handed over at once: its opening waits for the deltas already at hand,
// and its usage and closing chunks join them, so that the consumer finds all of them behind the first.
TEST_F(RelayTest, AnAnswerAtHandIsHandedOverInOneBatch) {
  stand_in_translation = false;
  const std::string opening =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"index\":0}],\"created\":1,"
      "\"id\":\"c1\",\"model\":\"m\",\"object\":\"chat.completion.chunk\"}\n\n";
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],\"id\":\"c1\"}\n\n";
  TestServer server(serve({{opening + delta(1) + delta(2) + finish + kUsagePayload + "data: [DONE]\n\n"}}));
  const auto behind_first = run([this, &server]() -> asio::awaitable<std::size_t> {
    const std::string url = server.url("/v1/chat/completions");
    auto stream = co_await start(url);
    auto first = co_await stream->next_valued();
    EXPECT_TRUE(first && *first);
    std::size_t ready = 0;
    for (auto item = stream->ready_valued(); item && *item && **item; item = stream->ready_valued()) ++ready;
    co_return ready;
  }());
  EXPECT_EQ(behind_first, 5u);
  ASSERT_TRUE(policy_heard("settle 0/0/0"));
  EXPECT_EQ(script->events(), (std::vector<std::string>{"usage", "usage", "settle 0/0/0"}));
}

TEST_F(RelayTest, AnUpstreamErrorComesOnceAfterEveryChunkAndSettlesAsFailed) {
  TestServer server(serve({{delta(1) + delta(2) + "data: {\"error\":{\"message\":\"boom\"}}\n\n"}}));
  const auto drained = relay(server);
  ASSERT_EQ(drained.items.size(), 3u);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(terminal(drained)->display(), GatewayError::stream("upstream stream failed").display());
  EXPECT_TRUE(drained.ends_for_good);
  EXPECT_TRUE(policy_heard("settle 4/2/0"));
}

TEST_F(RelayTest, ABodyClosedWithAnOpenToolCallFailsTheStream) {
  TestServer server(serve({{delta(1) + kToolPayload}}));
  const auto drained = relay(server);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_NE(terminal(drained)->display().find("stream ended before all tool choices completed"), std::string::npos);
  EXPECT_EQ(chunk_texts(drained).size(), 2u);
  EXPECT_TRUE(policy_heard("settle 4/2/0"));
}

TEST_F(RelayTest, DroppingTheStreamWhileTheRelayWaitsForRoomStopsItWithOneRelease) {
  // Apart, so that the first chunk goes alone: the relay joins only what is at hand. The end comes long after the
  // drop, so a relay that reads late still can't finish first.
  std::vector<Piece> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back({delta(i), 5ms});
  pieces.push_back({"data: [DONE]\n\n", 400ms});
  TestServer server(serve(pieces));
  run([this, &server]() -> asio::awaitable<void> {
    const std::string url = server.url("/v1/chat/completions");
    auto stream = co_await start(url);
    auto first = co_await stream->next();
    EXPECT_TRUE(first && *first);
    // The relay now holds one chunk in the channel and waits with the next.
    co_await corvane::runtime::sleep_for(std::chrono::milliseconds(200));
    stream.reset();
  }());
  std::this_thread::sleep_for(300ms);
  const auto events = script->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("release")), 1);
  for (const auto& e : events) EXPECT_EQ(e.rfind("settle", 0), std::string::npos) << e;
  EXPECT_FALSE(cell->peek());
}

// A client's encoder stops reading at the answer's end, while the relay may still have its last chunk's send to
// finish and the stream to report. Leaving with that chunk is no abandon: the complete stream is reported and
// settled as completed, once, and never released instead.
TEST_F(RelayTest, AConsumerLeavingWithTheLastChunkLeavesTheStreamSettledAsCompleted) {
  stand_in_translation = false;
  const std::string one_event =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"stop\",\"index\":0}],"
      "\"id\":\"c1\",\"usage\":{\"completion_tokens\":1,\"prompt_tokens\":2,\"total_tokens\":3}}\n\n";
  TestServer server(serve({{one_event + "data: [DONE]\n\n"}}));
  run([this, &server]() -> asio::awaitable<void> {
    const std::string url = server.url("/v1/chat/completions");
    auto stream = co_await start(url);
    // The relay fills the channel and waits with its last chunk before the consumer takes anything.
    co_await corvane::runtime::sleep_for(std::chrono::milliseconds(200));
    for (;;) {
      auto item = co_await stream->next();
      if (!item || !*item) break;
      const Json chunk = Json::parse(**item);
      if (!chunk["choices"].empty() && chunk["choices"][0]["finish_reason"].is_string()) break;
    }
    stream.reset();
  }());
  const auto started = std::chrono::steady_clock::now();
  while (!last_admission.expired() && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(last_admission.expired());
  const auto events = script->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("settle 0/0/0")), 1) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("release")), 0) << ::testing::PrintToString(events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "usage");
  EXPECT_EQ(events.back(), "settle 0/0/0");
  EXPECT_FALSE(cell->peek());
}

// The consumer going away while the relay waits for a silent upstream ends the task at once, not at the idle
// limit or with the upstream's next bytes, and the attempt is only released.
TEST_F(RelayTest, DroppingTheStreamWhileTheRelayWaitsForTheUpstreamStopsItWithOneRelease) {
  TestServer server(serve({{delta(1)}, {delta(2), std::chrono::milliseconds(5000)}}));
  std::chrono::steady_clock::time_point dropped;
  run([this, &server, &dropped]() -> asio::awaitable<void> {
    const std::string url = server.url("/v1/chat/completions");
    auto stream = co_await start(url);
    auto first = co_await stream->next();
    EXPECT_TRUE(first && *first);
    dropped = std::chrono::steady_clock::now();
    stream.reset();
  }());
  // The task lets go of the admission as it ends, long before the upstream's next bytes.
  while (!last_admission.expired() && std::chrono::steady_clock::now() - dropped < 4s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(last_admission.expired());
  const auto events = script->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string("release")), 1);
  for (const auto& e : events) EXPECT_EQ(e.rfind("settle", 0), std::string::npos) << e;
  EXPECT_FALSE(cell->peek());
}

TEST_F(RelayTest, OnlyBlankPayloadsTimeOutWhileRealOnesKeepTheStreamAlive) {
  // Wide margins both ways: a loaded machine may stretch every gap.
  timeouts.stream_idle_timeout = 500ms;
  std::vector<Piece> blank{{delta(0)}};
  for (int i = 0; i < 30; ++i) blank.push_back({"data: \n\ndata:   \n\n", 50ms});
  TestServer stalled(serve(blank));
  const auto timed_out = relay(stalled);
  ASSERT_NE(terminal(timed_out), nullptr);
  EXPECT_EQ(terminal(timed_out)->display(), corvane::dispatch::relay::stream_timeout_error().display());
  EXPECT_EQ(chunk_texts(timed_out).size(), 1u);
  EXPECT_TRUE(policy_heard("settle 4/2/0"));

  std::vector<Piece> alive;
  for (int i = 0; i < 5; ++i) alive.push_back({delta(i), 150ms});
  alive.push_back({"data: [DONE]\n\n"});
  TestServer steady(serve(alive));
  const auto drained = relay(steady);
  EXPECT_EQ(terminal(drained), nullptr);
  EXPECT_EQ(chunk_texts(drained).size(), 6u);
}

TEST_F(RelayTest, AnAttemptDeadlineWhileAChunkWaitsForRoomDropsItAndTimesOut) {
  deadline_in = 300ms;
  // The first chunk alone in the channel, the others after it while the consumer still sleeps (apart by enough
  // that a relay reading late still finds the first alone, and well before the deadline).
  TestServer server(serve({{delta(1)}, {delta(2) + delta(3) + "data: [DONE]\n\n", 150ms}}));
  const auto drained = run([this, &server]() -> asio::awaitable<Drained> {
    const std::string url = server.url("/v1/chat/completions");
    auto stream = co_await start(url);
    co_await corvane::runtime::sleep_for(std::chrono::milliseconds(600));
    auto drained = co_await drain(*stream);
    co_return drained;
  }());
  // The chunk already in the channel still arrives; the one waiting for room is dropped.
  ASSERT_EQ(drained.items.size(), 2u);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(terminal(drained)->display(), corvane::dispatch::relay::stream_timeout_error().display());
  EXPECT_TRUE(policy_heard("settle 4/2/0"));
}

TEST_F(RelayTest, AUsageReportSlowerThanThePolicyTimeoutEndsAHealthyStream) {
  timeouts.attempt_policy_timeout = 200ms;
  script->hang_usage = true;
  TestServer server(serve({{delta(1) + kUsagePayload + delta(2) + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  ASSERT_EQ(drained.items.size(), 2u);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(terminal(drained)->display(), corvane::dispatch::relay::policy_unavailable_error().display());
  EXPECT_EQ(cell->peek(), corvane::client::PolicyFailure::CoordinatorUnavailable);
}

TEST_F(RelayTest, ARetainedStateOverflowDropsThatChunkAndEndsWithItsError) {
  // Room for the choice's two index entries, not for the final usage that the usage payload would retain.
  limits.metadata_bytes = 200;
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n";
  TestServer server(serve({{delta(1) + finish + kUsagePayload + delta(2) + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(terminal(drained)->display(),
            GatewayError::stream("upstream stream retained state exceeds limit").display());
  EXPECT_EQ(chunk_texts(drained).size(), 2u);
  // The payload's usage was reported before its retention error was taken.
  EXPECT_TRUE(policy_heard("settle 4/0/0"));
}

// The same overflow met by a plain text delta, recognised typed or read the general way: the chunks before it,
// then its error, and the stream settles as failed.
TEST_F(RelayTest, ARetainedStateOverflowOnAPlainDeltaEndsAsTheGeneralWayEnds) {
  stand_in_translation = false;
  limits.metadata_bytes = 200;
  std::string body;
  for (int choice = 0; choice < 12; ++choice) {
    body += R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":)" +
            std::to_string(choice) + R"(,"delta":{"content":"w"},"logprobs":null,"finish_reason":null}]})" + "\n\n";
  }
  body += "data: [DONE]\n\n";
  std::vector<std::string> texts[2];
  for (const bool plain : {false, true}) {
    plain_deltas = plain;
    TestServer server(serve({{body}}));
    const auto drained = relay(server);
    ASSERT_NE(terminal(drained), nullptr) << plain;
    EXPECT_EQ(terminal(drained)->display(),
              GatewayError::stream("upstream stream retained state exceeds limit").display())
        << plain;
    EXPECT_TRUE(policy_heard("settle 4/2/0")) << plain;
    texts[plain] = chunk_texts(drained);
  }
  EXPECT_FALSE(texts[0].empty());
  EXPECT_LT(texts[0].size(), 12u);
  EXPECT_EQ(texts[0], texts[1]);
}

TEST_F(RelayTest, AStreamStateThatCannotBeBuiltEndsBeforeTheFirstEventWithoutSettlement) {
  limits.retained_bytes = 0;
  TestServer server(serve({{delta(1) + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  ASSERT_EQ(drained.items.size(), 1u);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(terminal(drained)->display(),
            GatewayError::stream("upstream stream retained state exceeds limit").display());
  ASSERT_TRUE(policy_heard("release"));
  for (const auto& e : script->events()) EXPECT_EQ(e.rfind("settle", 0), std::string::npos) << e;
}

// An idle limit whose deadline the clock cannot hold ends the stream as timed out before any event, and the
// attempt is only released: there was no wait to settle.
TEST_F(RelayTest, AnIdleLimitBeyondTheClockTimesOutWithoutSettlement) {
  timeouts.stream_idle_timeout = std::chrono::nanoseconds::max();
  TestServer server(serve({{delta(1) + "data: [DONE]\n\n"}}));
  const auto drained = relay(server);
  ASSERT_EQ(drained.items.size(), 1u);
  ASSERT_NE(terminal(drained), nullptr);
  EXPECT_EQ(terminal(drained)->display(), corvane::dispatch::relay::stream_timeout_error().display());
  ASSERT_TRUE(policy_heard("release"));
  for (const auto& e : script->events()) EXPECT_EQ(e.rfind("settle", 0), std::string::npos) << e;
}

}  // namespace CORVANE_UNITY_ID
