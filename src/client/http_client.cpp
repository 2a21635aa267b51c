#include "client/http_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "client/content_decoder.hpp"
#include "client/http1_wire.hpp"
#include "platform/env.hpp"
#include "runtime/context_life.hpp"
#include "runtime/runtime.hpp"

namespace corvane::client {

using gateway::TransportError;
using gateway::TransportErrorKind;

namespace asio = boost::asio;
// Runs one job at a time: a strand, or a runtime shard, whose single thread does that already.
using Strand = asio::any_io_executor;

namespace detail {

struct RawEvent {
  std::string data;
  bool end = false;
  std::optional<TransportError> error;
};

using HeadSig = void(SendResult);
using RawSig = void(RawEvent);

// Hands a result to a waiting coroutine on its own executor, never inline inside a curl callback.
// Deferred, not posted: the coroutine goes on on this thread after the current job instead of waking another
// thread for it, which costs more than the job itself on a busy machine.
// The handler sits behind a pointer: Asio 1.81's any_completion_handler move assignment recurses, so it is only
// ever move-constructed.
template <typename Signature>
struct Waiter {
  std::unique_ptr<asio::any_completion_handler<Signature>> handler;
  asio::any_io_executor executor;  // the waiting coroutine's own
  asio::cancellation_slot slot;
  explicit operator bool() const noexcept { return static_cast<bool>(handler); }
};

static_assert(!std::is_copy_constructible_v<Waiter<void(int)>>);

template <typename Signature, typename Handler>
Waiter<Signature> make_waiter(Handler&& h, const asio::any_io_executor& fallback) {
  Waiter<Signature> w;
  w.slot = asio::get_associated_cancellation_slot(h);
  w.executor = asio::get_associated_executor(h, fallback);
  w.handler = std::make_unique<asio::any_completion_handler<Signature>>(std::forward<Handler>(h));
  return w;
}

// The cancellation handler is taken off on the waiter's own executor, where its cancellations are emitted, never on
// the client's strand while one may be under way. `at_once` is for a caller with nothing left to do after it: a
// waiter whose executor runs on this thread then goes on here and now, without a turn of the scheduler.
template <typename Signature, typename Value>
void complete(Waiter<Signature>& w, Value&& v, bool at_once = false) {
  auto handler = std::move(w.handler);
  auto ex = std::move(w.executor);
  auto slot = w.slot;
  w = Waiter<Signature>();
  if (at_once) {
    // A plain executor of the context this thread is running: dispatching would call the handler here and now, so
    // it is called without wrapping it up for the executor first.
    if (const auto* io = ex.template target<asio::io_context::executor_type>();
        io != nullptr && io->running_in_this_thread()) {
      if (slot.is_connected()) slot.clear();
      std::move(*handler)(std::forward<Value>(v));
      return;
    }
  }
  auto job = [h = std::move(handler), slot, v = std::forward<Value>(v)]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(*h)(std::move(v));
  };
  if (at_once) {
    asio::dispatch(ex, std::move(job));
  } else {
    asio::defer(ex, std::move(job));
  }
}

// Set by an operation's cancellation handler, which runs wherever the cancellation is emitted; read on the strand.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct SockInfo {
  curl_socket_t fd = CURL_SOCKET_BAD;
  ino_t ino = 0;
  dev_t dev = 0;
  asio::posix::stream_descriptor desc;  // wraps our own dup of curl's descriptor
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
  SockInfo(const Strand& s, int dup_fd) : desc(s, dup_fd) {}
};

struct Transfer;

// A pooled connection of the client's own HTTP/1.1 exchanges. From its first exchange on, a read is kept running on
// it: what it reads belongs to the exchange that uses the connection, and while the connection sits idle in the
// pool, its end (the server closed it, or sent something nobody asked for) marks it broken. A reused connection
// then needs no look of its own before it is written to, and the answer's read is already waiting.
struct PlainConn {
  asio::ip::tcp::socket socket;
  std::weak_ptr<Transfer> user;  // the exchange the running read reads for; none while idle
  bool read_pending = false;
  bool broken = false;
  std::string key;        // address and port
  std::string unparsed;   // bytes received that the response parser has not taken yet
  std::unique_ptr<char[]> buffer;
  SteadyTime idle_since{};
  // Its list among the core's idle connections, once it has been in it: lists are never removed, so it stays valid.
  std::vector<std::shared_ptr<PlainConn>>* idle_list = nullptr;
  bool non_blocking = false;  // writes are tried at once, without a wait
  static constexpr std::size_t kBufferSize = 16 * 1024;
  explicit PlainConn(const Strand& s) : socket(s), buffer(new char[kBufferSize]) {}
  // Closed before the buffer goes: a read still running must not fill freed memory.
  ~PlainConn() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;
};

// A transfer's pending deadline: its response head, or one body read (told apart by the read's generation).
struct DeadlineEntry {
  std::weak_ptr<Transfer> transfer;
  bool head = false;
  std::uint64_t read_generation = 0;
};
using DeadlineMap = std::multimap<SteadyTime, DeadlineEntry>;

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  Strand strand;
  // One timer for curl's timeouts and every transfer's deadline. It is moved only when something is due earlier
  // than its pending wait: cancelling a wait wakes a thread, and deadlines come and go with every request.
  asio::steady_timer timer;
  std::optional<SteadyTime> timer_at;  // the pending wait's expiry
  std::uint64_t timer_generation = 0;  // tells a stale wake-up from the pending wait
  std::optional<SteadyTime> curl_due;  // when curl wants its timeouts handled
  bool timeout_queued = false;         // curl asked for them at once and a job to do that is queued
  DeadlineMap deadlines;
  HttpClientSettings settings;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SockInfo>> socks;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live;
  std::atomic<std::size_t> live_count{0};
  std::optional<asio::any_io_executor> work;  // keeps the runtime running while transfers are live
  // Finished easy handles, reset, for the next transfers: a fresh handle costs allocations and its receive buffer.
  std::mutex idle_mutex;
  std::vector<CURL*> idle_easy;

  // One core per runtime shard, each with its own multi handle and connections, so that a request served on a
  // shard drives its transfer on that same thread. Empty for a client outside a runtime and in the lanes
  // themselves.
  std::vector<std::shared_ptr<ClientCore>> lanes;
  const asio::execution_context* lane_context = nullptr;  // a lane's shard

  // Idle connections of the own HTTP/1.1 exchanges by address and port, the most recently used last.
  std::unordered_map<std::string, std::vector<std::shared_ptr<PlainConn>>> plain_idle;
  std::size_t plain_idle_count = 0;
  // While a read's bytes are parsed: a connection given back meanwhile has its idle read started by plain_take,
  // after the head has gone to its reader, so that a read finding nothing is not on the way to the answer.
  bool idle_read_later = false;
  std::shared_ptr<PlainConn> idle_read_due;
  std::size_t plain_live = 0;  // own exchanges under way

  // The strand's context: a response let go of after it has shut down (as the process ends) hands it nothing.
  runtime::ContextLife context_life;

  ClientCore(Strand serial, HttpClientSettings s)
      : strand(std::move(serial)), timer(strand), settings(std::move(s)), context_life(strand.context()) {}
  ~ClientCore();

  // The lane of the shard this thread serves, or `self` off the shards.
  static const std::shared_ptr<ClientCore>& for_this_thread(const std::shared_ptr<ClientCore>& self) noexcept {
    const auto slot = runtime::this_thread_shard();
    if (slot.context != nullptr && slot.index < self->lanes.size() &&
        self->lanes[slot.index]->lane_context == slot.context)
      return self->lanes[slot.index];
    return self;
  }

  // This thread is the one that runs this lane's shard: the strand's jobs run here and nowhere else.
  bool on_own_thread() const noexcept {
    return lane_context != nullptr && runtime::this_thread_shard().context == lane_context;
  }

  // Runs `job` on the strand: here and now on the lane's own thread, which is what dispatching would do too, only
  // without wrapping the job up for the executor first.
  template <typename Job>
  void run_on_strand(Job&& job) {
    if (on_own_thread()) {
      job();
    } else {
      asio::dispatch(strand, std::forward<Job>(job));
    }
  }

  void socket_event(const std::shared_ptr<SockInfo>& info, int flags);
  void arm(const std::shared_ptr<SockInfo>& info);
  void forget(curl_socket_t fd);
  void on_timeout();
  void queue_timeout();
  void schedule_timer();
  void on_timer(std::uint64_t generation);
  void set_deadline(Transfer& t, SteadyTime at, bool head, std::uint64_t read_generation);
  void clear_deadline(Transfer& t);
  void drain_messages();
  void add(const std::shared_ptr<Transfer>& t);
  void remove(Transfer& t);
  CURL* take_easy();
  void give_back_easy(CURL* easy);
  void update_live();

  // The own HTTP/1.1 exchange: connect or reuse, write, read until the response is done.
  std::shared_ptr<PlainConn> take_idle(const std::string& key);
  void give_back_idle(std::shared_ptr<PlainConn> conn);
  void plain_start(const std::shared_ptr<Transfer>& t);
  void plain_connect(const std::shared_ptr<Transfer>& t);
  void plain_write(const std::shared_ptr<Transfer>& t);
  void plain_read(const std::shared_ptr<Transfer>& t);
  void conn_read(const std::shared_ptr<PlainConn>& conn);
  void plain_take(const std::shared_ptr<Transfer>& t, std::string_view data);
  void plain_parse(const std::shared_ptr<Transfer>& t, std::string_view data, Waiter<HeadSig>& head_reader);
  enum class PlainStep { Connect, Write, Read };
  void plain_failed(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, PlainStep step);
  void plain_done(const std::shared_ptr<Transfer>& t, bool reusable);
};

// The part of a transfer the own HTTP/1.1 exchange keeps, instead of a curl handle.
struct PlainExchange {
  std::string address;
  std::uint16_t port = 80;
  std::string key;  // address and port, as the pool knows the connection
  std::string head;  // the request head
  http1::ResponseParser parser;
  std::shared_ptr<PlainConn> conn;
  bool registered = false;  // counted in the core's live exchanges
  bool reused = false;      // the connection came from the pool
  bool retried = false;
  bool reading = false;
  bool paused = false;
  PlainExchange(const http1::PlainTarget& t, std::string pool_key, std::string h, bool head_only)
      : address(t.address), port(t.port), key(std::move(pool_key)), head(std::move(h)), parser(head_only) {}

  // Closes the connection, whose state is unknown part way through an exchange, and lets go of it (pending waits
  // on it end with an error and find it gone).
  void drop_connection() noexcept {
    if (!conn) return;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
    conn.reset();
  }
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<ClientCore> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<PlainExchange> plain;  // set when the client frames the exchange itself
  std::string url;
  std::string body;
  bool in_multi = false;

  // Producer side: touched on the strand only.
  enum class Phase { Head, Body, Done } phase = Phase::Head;
  bool head_started = false;
  std::uint16_t status = 0;
  int version = 11;
  HeaderMap head;
  std::string raw;
  bool paused = false;
  std::optional<TransportError> failure;

  Waiter<HeadSig> head_handler;
  Waiter<RawSig> raw_handler;
  std::uint64_t raw_generation = 0;  // tells a stale deadline from the current read
  CancelFlag raw_cancel;             // the current read's; tells a stale cancellation from it
  std::optional<DeadlineMap::iterator> deadline_entry;  // in core->deadlines

  // Consumer side: touched only by the single reader of the response.
  std::optional<std::uint64_t> exact_length;
  std::unique_ptr<ContentDecoder> decoder;
  std::string pending;
  std::size_t pending_off = 0;
  bool input_ended = false;
  bool body_done = false;
  std::optional<TransportError> consumer_error;

  ~Transfer() {
    // Normally already released on the strand; this covers a runtime that went away first.
    if (easy != nullptr) {
      if (in_multi && core && core->multi != nullptr) curl_multi_remove_handle(core->multi, easy);
      curl_easy_cleanup(easy);
    }
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  std::string clean(std::string text) const {
    // Error texts never carry the URL, nor its query (a key may sit there).
    auto scrub = [&text](std::string_view needle) {
      if (needle.empty()) return;
      for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos))
        text.replace(pos, needle.size(), "<url>");
    };
    scrub(url);
    const auto q = url.find('?');
    if (q != std::string::npos && q + 1 < url.size()) scrub(std::string_view(url).substr(q + 1));
    return text;
  }

  TransportError classify(CURLcode rc) const {
    TransportErrorKind kind = TransportErrorKind::Other;
    const bool before_head = phase == Phase::Head;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_PROXY:
        kind = TransportErrorKind::Connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = TransportErrorKind::Timeout;
        break;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP3:
        kind = before_head ? TransportErrorKind::Send : TransportErrorKind::Body;
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        kind = TransportErrorKind::Decode;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        kind = TransportErrorKind::Build;
        break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_TOO_MANY_REDIRECTS:
        kind = TransportErrorKind::Protocol;
        break;
      case CURLE_ABORTED_BY_CALLBACK:
        kind = TransportErrorKind::Cancelled;
        break;
      default:
        kind = TransportErrorKind::Other;
        break;
    }
    // libcurl's fixed text for the code: its detailed message names the host, the resolved address and the port.
    return TransportError{kind, clean(curl_easy_strerror(rc)), static_cast<int>(rc)};
  }

  // With `held`, the reader of the head is moved there instead of being handed the response: the caller hands it
  // over once its own work is done.
  void head_done(Waiter<HeadSig>* held = nullptr) {
    phase = Phase::Body;
    long v = 0;
    if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v) == CURLE_OK)
      version = v == CURL_HTTP_VERSION_2_0 ? 20 : v == CURL_HTTP_VERSION_3 ? 30 : v == CURL_HTTP_VERSION_1_0 ? 10 : 11;
    if (head_handler) {
      if (held != nullptr) {
        *held = std::move(head_handler);
      } else {
        complete(head_handler, SendResult(HttpResponse(shared_from_this())));
      }
    }
    core->clear_deadline(*this);
  }

  void wake_reader() {
    if (!raw_handler) return;
    core->clear_deadline(*this);
    if (!raw.empty()) {
      RawEvent ev;
      ev.data.swap(raw);
      // The last bytes of a finished transfer carry its end along: the reader needs no further read for it.
      ev.end = phase == Phase::Done && !failure.has_value();
      complete(raw_handler, std::move(ev));
      // Resuming may call the write callback at once; the reader has been served first.
      resume_if_paused();
      return;
    }
    if (phase == Phase::Done) {
      RawEvent ev;
      ev.end = !failure.has_value();
      ev.error = failure;
      complete(raw_handler, std::move(ev));
    }
  }

  // In a pool's hands: a curl handle, or an own exchange.
  bool registered() const noexcept { return easy != nullptr || (plain && plain->registered); }

  void resume_if_paused() {
    if (plain) {
      if (plain->paused && plain->registered) {
        plain->paused = false;
        core->plain_take(shared_from_this(), {});
      }
      return;
    }
    if (!paused || easy == nullptr || !in_multi) return;
    paused = false;
    // May deliver held data through the write callback right away; the buffer was just emptied for it.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  // The transfer ended (curl finished it, or we gave it up): leave the multi handle on the strand.
  void finish(std::optional<TransportError> err) {
    if (phase == Phase::Done) return;
    const bool had_head = phase != Phase::Head;
    phase = Phase::Done;
    failure = std::move(err);
    if (!had_head && head_handler) {
      complete(head_handler,
               SendResult(std::unexpected(failure.value_or(TransportError{TransportErrorKind::Protocol,
                                                                          "no response head", 0}))));
    }
    core->clear_deadline(*this);
    wake_reader();
  }
};

ClientCore::~ClientCore() {
  if (multi != nullptr) {
    for (auto& [easy, t] : live) {
      curl_multi_remove_handle(multi, easy);
      t->in_multi = false;
    }
    live.clear();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi);
  }
  for (CURL* easy : idle_easy) curl_easy_cleanup(easy);
  for (auto& [fd, info] : socks) {
    info->closed = true;
    boost::system::error_code ec;
    info->desc.close(ec);
  }
}

void ClientCore::forget(curl_socket_t fd) {
  auto it = socks.find(fd);
  if (it == socks.end()) return;
  it->second->closed = true;
  boost::system::error_code ec;
  it->second->desc.close(ec);  // our dup only; aborts its waits
  socks.erase(it);
}

void ClientCore::arm(const std::shared_ptr<SockInfo>& info) {
  if (info->closed) return;
  std::weak_ptr<ClientCore> weak = weak_from_this();
  auto start = [&](bool read) {
    bool& busy = read ? info->reading : info->writing;
    const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (busy || (info->want & flag) == 0) return;
    busy = true;
    // Asio's reactor is edge-triggered: readiness that curl left unconsumed would never be reported again, so look
    // first and only wait when there is nothing to do.
    pollfd p{info->desc.native_handle(), static_cast<short>(read ? POLLIN : POLLOUT), 0};
    const bool ready = ::poll(&p, 1, 0) > 0;
    auto on_ready = [weak, info, read](boost::system::error_code ec) {
      (read ? info->reading : info->writing) = false;
      if (ec || info->closed) return;
      if (auto self = weak.lock()) self->socket_event(info, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    };
    if (ready) {
      asio::post(strand, [on_ready]() mutable { on_ready({}); });
    } else {
      info->desc.async_wait(read ? asio::posix::stream_descriptor::wait_read
                                 : asio::posix::stream_descriptor::wait_write,
                            asio::bind_executor(strand, std::move(on_ready)));
    }
  };
  start(true);
  start(false);
}

void ClientCore::socket_event(const std::shared_ptr<SockInfo>& info, int flags) {
  int running = 0;
  curl_multi_socket_action(multi, info->fd, flags, &running);
  drain_messages();
  if (!info->closed) arm(info);
}

void ClientCore::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_messages();
}

void ClientCore::queue_timeout() {
  if (timeout_queued) return;
  timeout_queued = true;
  std::weak_ptr<ClientCore> weak = weak_from_this();
  asio::defer(strand, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->timeout_queued = false;
    self->on_timeout();
  });
}

void ClientCore::schedule_timer() {
  std::optional<SteadyTime> next = curl_due;
  if (!deadlines.empty() && (!next || deadlines.begin()->first < *next)) next = deadlines.begin()->first;
  if (!next) {
    // Nothing to wait for: a pending wait would keep an otherwise idle runtime running. A lane's shard runs until its
    // runtime stops whatever waits on it, so there the wait stays and wakes up once for nothing, rather than being
    // cancelled when one request ends and set again when the next begins.
    if (timer_at && lane_context == nullptr) {
      timer_at.reset();
      ++timer_generation;
      timer.cancel();
    }
    return;
  }
  if (timer_at && *timer_at <= *next) return;  // wakes up first and looks again then
  timer_at = *next;
  const std::uint64_t generation = ++timer_generation;
  timer.expires_at(*next);
  std::weak_ptr<ClientCore> weak = weak_from_this();
  timer.async_wait(asio::bind_executor(strand, [weak, generation](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer(generation);
  }));
}

void ClientCore::on_timer(std::uint64_t generation) {
  if (generation != timer_generation) return;  // a wait since replaced, that had already fired
  timer_at.reset();
  const auto now = std::chrono::steady_clock::now();
  if (curl_due && *curl_due <= now) {
    curl_due.reset();
    on_timeout();
  }
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    auto node = deadlines.extract(deadlines.begin());
    auto t = node.mapped().transfer.lock();
    if (!t) continue;
    t->deadline_entry.reset();
    if (node.mapped().head) {
      if (t->phase != Transfer::Phase::Head) continue;
      remove(*t);
      t->finish(TransportError{TransportErrorKind::Deadline, "response head deadline passed", 0});
    } else if (t->raw_handler && t->raw_generation == node.mapped().read_generation) {
      complete(t->raw_handler,
               RawEvent{{}, false, TransportError{TransportErrorKind::Deadline, "body read deadline passed", 0}});
    }
  }
  schedule_timer();
}

void ClientCore::set_deadline(Transfer& t, SteadyTime at, bool head, std::uint64_t read_generation) {
  if (t.deadline_entry) deadlines.erase(*t.deadline_entry);
  t.deadline_entry = deadlines.emplace(at, DeadlineEntry{t.weak_from_this(), head, read_generation});
  schedule_timer();
}

void ClientCore::clear_deadline(Transfer& t) {
  if (!t.deadline_entry) return;
  deadlines.erase(*t.deadline_entry);
  t.deadline_entry.reset();
  // The timer stays as it is: it wakes up once for nothing rather than being moved for every request.
  if (deadlines.empty() && !curl_due) schedule_timer();
}

void ClientCore::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = live.find(msg->easy_handle);
    if (it == live.end()) continue;
    auto t = it->second;
    const CURLcode rc = msg->data.result;
    std::optional<TransportError> err;
    if (rc != CURLE_OK) err = t->classify(rc);
    remove(*t);
    t->finish(std::move(err));
  }
}

void ClientCore::update_live() {
  const std::size_t n = live.size() + plain_live;
  live_count.store(n, std::memory_order_relaxed);
  if (n == 0) {
    work.reset();
  } else if (!work) {
    work.emplace(asio::prefer(asio::any_io_executor(strand), asio::execution::outstanding_work.tracked));
  }
}

void ClientCore::add(const std::shared_ptr<Transfer>& t) {
  if (t->plain) {
    t->plain->registered = true;
    ++plain_live;
    update_live();
    plain_start(t);
    return;
  }
  live.emplace(t->easy, t);
  t->in_multi = true;
  update_live();
  curl_multi_add_handle(multi, t->easy);
}

void ClientCore::remove(Transfer& t) {
  if (t.plain) {
    auto& p = *t.plain;
    if (!p.registered) return;
    p.registered = false;
    p.drop_connection();  // given up part way: not reused
    clear_deadline(t);
    --plain_live;
    update_live();
    return;
  }
  if (t.easy == nullptr) return;
  CURL* const easy = t.easy;
  if (t.in_multi) {
    curl_multi_remove_handle(multi, t.easy);
    t.in_multi = false;
  }
  give_back_easy(t.easy);
  t.easy = nullptr;
  if (t.header_list != nullptr) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }
  clear_deadline(t);
  live.erase(easy);  // callers hold their own reference to t
  update_live();
}

CURL* ClientCore::take_easy() {
  {
    std::lock_guard lock(idle_mutex);
    if (!idle_easy.empty()) {
      CURL* easy = idle_easy.back();
      idle_easy.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void ClientCore::give_back_easy(CURL* easy) {
  // Out of every multi handle by now; a reset leaves no option of the last request behind.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(idle_mutex);
    if (idle_easy.size() < settings.max_pooled_connections) {
      idle_easy.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// ---------------------------------------------------------------------------------------------------------------
// The own HTTP/1.1 exchange. Every step runs on the strand; a step whose transfer was removed meanwhile finds its
// connection gone (removing closes it) and stops.

namespace {

bool still_on(const std::shared_ptr<Transfer>& t, const std::shared_ptr<PlainConn>& conn) {
  return t->plain && t->plain->registered && t->plain->conn == conn;
}

void set_socket_options(asio::ip::tcp::socket& s, const HttpClientSettings& settings) {
  boost::system::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int idle = static_cast<int>(settings.tcp_keepalive_idle.count());
  if (idle > 0) {
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }
}

}  // namespace

std::shared_ptr<PlainConn> ClientCore::take_idle(const std::string& key) {
  auto it = plain_idle.find(key);
  if (it == plain_idle.end()) return nullptr;
  auto& conns = it->second;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<PlainConn> found;
  while (!conns.empty() && !found) {
    auto conn = std::move(conns.back());
    conns.pop_back();
    --plain_idle_count;
    // A connection whose read ended while it sat idle was closed by the server or sent what nobody asked for.
    if (now - conn->idle_since <= settings.idle_connection_timeout && !conn->broken) found = std::move(conn);
  }
  // The oldest sit in front: those past their time go now rather than holding a descriptor until asked for.
  std::size_t expired = 0;
  while (expired < conns.size() && now - conns[expired]->idle_since > settings.idle_connection_timeout) ++expired;
  if (expired > 0) {
    conns.erase(conns.begin(), conns.begin() + static_cast<std::ptrdiff_t>(expired));
    plain_idle_count -= expired;
  }
  // An emptied list stays for the connection given back next: upstream addresses are few, and a request would
  // otherwise make the entry and its list anew.
  return found;
}

void ClientCore::give_back_idle(std::shared_ptr<PlainConn> conn) {
  if (plain_idle_count >= settings.max_pooled_connections) return;  // closed as it goes
  conn->idle_since = std::chrono::steady_clock::now();
  conn->unparsed.clear();
  conn->user.reset();
  if (idle_read_later) {
    idle_read_due = conn;
  } else if (!conn->read_pending) {
    conn_read(conn);
  }
  if (conn->idle_list == nullptr) conn->idle_list = &plain_idle[conn->key];
  auto& conns = *conn->idle_list;
  conns.push_back(std::move(conn));
  ++plain_idle_count;
}

void ClientCore::plain_start(const std::shared_ptr<Transfer>& t) {
  auto& p = *t->plain;
  if (auto conn = take_idle(p.key)) {
    conn->user = t;  // what its running read finds from now on is this exchange's
    p.conn = std::move(conn);
    p.reused = true;
    plain_write(t);
    return;
  }
  plain_connect(t);
}

void ClientCore::plain_connect(const std::shared_ptr<Transfer>& t) {
  auto& p = *t->plain;
  p.reused = false;
  auto conn = std::make_shared<PlainConn>(strand);
  conn->key = p.key;
  p.conn = conn;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(p.address, ec), p.port);
  if (!ec) conn->socket.open(endpoint.protocol(), ec);
  if (ec) {
    plain_failed(t, ec, PlainStep::Connect);
    return;
  }
  set_socket_options(conn->socket, settings);
  // Synchronous operations then fail rather than wait; asynchronous ones are not affected.
  conn->socket.non_blocking(true, ec);
  conn->non_blocking = !ec;
  // Connecting is the one step with a timer of its own: it is rare once connections are pooled.
  auto timer = std::make_shared<asio::steady_timer>(strand, settings.connect_timeout);
  auto timed_out = std::make_shared<bool>(false);
  timer->async_wait(asio::bind_executor(strand, [conn, timed_out](boost::system::error_code wait_ec) {
    if (wait_ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  }));
  std::weak_ptr<Transfer> weak = t;
  conn->socket.async_connect(endpoint, asio::bind_executor(strand, [weak, conn, timer, timed_out](
                                                                         boost::system::error_code connect_ec) {
    timer->cancel();
    auto tt = weak.lock();
    if (!tt || !still_on(tt, conn)) return;
    if (*timed_out) connect_ec = asio::error::timed_out;
    if (connect_ec) {
      tt->core->plain_failed(tt, connect_ec, PlainStep::Connect);
      return;
    }
    tt->core->plain_write(tt);
  }));
}

void ClientCore::plain_write(const std::shared_ptr<Transfer>& t) {
  auto& p = *t->plain;
  auto conn = p.conn;
  std::array<asio::const_buffer, 2> out{asio::buffer(p.head), asio::buffer(t->body)};
  if (conn->non_blocking) {
    // What the send buffer takes at once goes now, and a request that fits needs no completion of its own: the
    // read starts here. A failure is left to the asynchronous write, which reports it as usual.
    boost::system::error_code ec;
    const std::size_t n = conn->socket.write_some(out, ec);
    if (!ec) {
      if (n == asio::buffer_size(out)) {
        plain_read(t);
        return;
      }
      std::size_t skip = n;
      for (auto& buffer : out) {
        const std::size_t k = std::min(skip, buffer.size());
        buffer += k;
        skip -= k;
      }
    }
  }
  std::weak_ptr<Transfer> weak = t;
  asio::async_write(conn->socket, out, asio::bind_executor(strand, [weak, conn](boost::system::error_code ec, std::size_t) {
    auto tt = weak.lock();
    if (!tt || !still_on(tt, conn)) return;
    if (ec) {
      tt->core->plain_failed(tt, ec, PlainStep::Write);
      return;
    }
    tt->core->plain_read(tt);
  }));
}

void ClientCore::plain_read(const std::shared_ptr<Transfer>& t) {
  auto& p = *t->plain;
  if (p.reading) return;
  p.reading = true;
  p.conn->user = t;
  if (!p.conn->read_pending) conn_read(p.conn);  // else the read begun while it sat idle goes on for this exchange
}

void ClientCore::conn_read(const std::shared_ptr<PlainConn>& conn) {
  conn->read_pending = true;
  std::weak_ptr<PlainConn> weak = conn;
  conn->socket.async_read_some(
      asio::buffer(conn->buffer.get(), PlainConn::kBufferSize),
      // The socket's own executor is the strand: the handler needs no binding to it.
      [weak](boost::system::error_code ec, std::size_t n) {
        auto c = weak.lock();
        if (!c) return;
        c->read_pending = false;
        auto tt = c->user.lock();
        if (!tt || !still_on(tt, c)) {
          // Read while idle, or for an exchange that has let go of it: the connection is no longer fit for use.
          c->broken = true;
          boost::system::error_code ignored;
          c->socket.close(ignored);
          return;
        }
        tt->plain->reading = false;
        if (ec) {
          tt->core->plain_failed(tt, ec, PlainStep::Read);
          return;
        }
        tt->core->plain_take(tt, std::string_view(c->buffer.get(), n));
      });
}

void ClientCore::plain_take(const std::shared_ptr<Transfer>& t, std::string_view data) {
  detail::Waiter<detail::HeadSig> head_reader;
  const bool outer = std::exchange(idle_read_later, true);
  plain_parse(t, data, head_reader);
  idle_read_later = outer;
  std::shared_ptr<PlainConn> idle = std::move(idle_read_due);
  idle_read_due.reset();
  // The head goes to its reader last, once the exchange's own steps are done: the reader then goes on here at once
  // (a whole answer that came in one read is complete by then) instead of after a turn of the scheduler.
  if (head_reader) detail::complete(head_reader, SendResult(HttpResponse(t)), true);
  // The connection given back, unless an exchange took it meanwhile and reads it already.
  if (idle && idle->socket.is_open() && !idle->read_pending) conn_read(idle);
}

// Parses what arrived (after whatever was left unparsed), hands the head and body on, and reads on unless the
// response is done or the reader has fallen too far behind.
void ClientCore::plain_parse(const std::shared_ptr<Transfer>& t, std::string_view data,
                             detail::Waiter<detail::HeadSig>& head_reader) {
  auto& p = *t->plain;
  auto conn = p.conn;
  if (!conn) return;
  std::string_view in = data;
  if (!conn->unparsed.empty()) {
    conn->unparsed.append(data);
    in = conn->unparsed;
  }
  const bool had_head = p.parser.head_done();
  boost::system::error_code ec;
  const std::size_t taken = p.parser.feed(in, t->raw, ec);
  if (ec) {
    remove(*t);  // closes the connection
    t->finish(t->classify(had_head || p.parser.head_done() ? CURLE_RECV_ERROR : CURLE_WEIRD_SERVER_REPLY));
    return;
  }
  if (!had_head && p.parser.head_done()) {
    t->status = p.parser.status();
    t->version = p.parser.version() == 10 ? 10 : 11;
    t->head = std::move(p.parser.headers());
    t->head_done(&head_reader);
  }
  if (!t->raw.empty()) t->wake_reader();
  if (p.parser.done()) {
    plain_done(t, p.parser.keep_alive() && taken == in.size());
    return;
  }
  if (in.data() == conn->unparsed.data()) {
    conn->unparsed.erase(0, taken);
  } else {
    conn->unparsed.assign(in.substr(taken));
  }
  if (t->raw.size() >= settings.max_buffered_bytes) {
    p.paused = true;  // resume_if_paused reads on
    return;
  }
  plain_read(t);
}

void ClientCore::plain_failed(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, PlainStep step) {
  auto& p = *t->plain;
  // A pooled connection the server closed meanwhile fails before any answer: once more on a new one, as libcurl
  // does. No answer came, so none can have been lost.
  if (step != PlainStep::Connect && p.reused && !p.retried && !p.parser.started()) {
    p.retried = true;
    p.drop_connection();
    plain_connect(t);
    return;
  }
  if (step == PlainStep::Read && ec == asio::error::eof) {
    boost::system::error_code parse_ec;
    p.parser.end_of_input(parse_ec);
    if (!parse_ec && p.parser.done()) {
      // A body that runs to the end of the connection.
      remove(*t);
      t->finish(std::nullopt);
      return;
    }
  }
  CURLcode rc = CURLE_RECV_ERROR;  // the connection is closed by remove() below
  if (step == PlainStep::Connect) {
    rc = ec == asio::error::timed_out ? CURLE_OPERATION_TIMEDOUT : CURLE_COULDNT_CONNECT;
  } else if (t->phase == Transfer::Phase::Body) {
    rc = ec == asio::error::eof ? CURLE_PARTIAL_FILE : CURLE_RECV_ERROR;
  } else if (step == PlainStep::Write) {
    rc = CURLE_SEND_ERROR;
  } else if (!p.parser.started()) {
    rc = ec == asio::error::eof ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR;
  }
  remove(*t);
  t->finish(t->classify(rc));
}

void ClientCore::plain_done(const std::shared_ptr<Transfer>& t, bool reusable) {
  auto& p = *t->plain;
  if (reusable) give_back_idle(std::move(p.conn));
  remove(*t);  // closes a connection not given back
  t->finish(std::nullopt);
}

namespace {

int socket_callback(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* core = static_cast<ClientCore*>(userp);
  if (what == CURL_POLL_REMOVE) {
    core->forget(s);
    return 0;
  }
  struct stat st {};
  if (::fstat(s, &st) != 0) return -1;
  auto it = core->socks.find(s);
  if (it != core->socks.end() && (it->second->ino != st.st_ino || it->second->dev != st.st_dev)) {
    core->forget(s);  // the number was reused for another socket
    it = core->socks.end();
  }
  if (it == core->socks.end()) {
    // Waiting on a duplicate keeps our reactor registration apart from curl's descriptor: when curl closes its
    // socket, nothing of ours can touch a new socket that reuses the number.
    const int d = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return -1;
    auto info = std::make_shared<SockInfo>(core->strand, d);
    info->fd = s;
    info->ino = st.st_ino;
    info->dev = st.st_dev;
    it = core->socks.emplace(s, std::move(info)).first;
  }
  it->second->want = what;
  core->arm(it->second);
  return 0;
}

int timer_callback(CURLM*, long timeout_ms, void* userp) {
  auto* core = static_cast<ClientCore*>(userp);
  // Each call replaces the last: no timeout, one now (a job on the strand, no timer), or one later.
  core->curl_due.reset();
  if (timeout_ms == 0) core->queue_timeout();
  if (timeout_ms > 0) core->curl_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  core->schedule_timer();
  return 0;
}

std::string_view trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t header_callback(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t->phase != Transfer::Phase::Head) return len;  // trailers
  const auto line = trim_crlf(std::string_view(buf, len));
  if (line.starts_with("HTTP/")) {
    t->head.clear();
    t->head_started = true;
    const auto sp = line.find(' ');
    std::uint16_t code = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;  // not HTTP
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      }
    }
    t->status = code;
    return len;
  }
  if (line.empty()) {
    if (!t->head_started) return len;
    t->head_started = false;
    if (t->status >= 100 && t->status < 200) return len;  // interim head; the real one follows
    t->head_done();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.empty()) {
    t->head.append_to_last(trim_ws(line));  // an obsolete folded line
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->head.add(line.substr(0, colon), trim_ws(line.substr(colon + 1)));
  return len;
}

std::size_t write_callback(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t->phase == Transfer::Phase::Head) t->head_done();
  if (len == 0) return 0;
  if (t->raw.size() >= t->core->settings.max_buffered_bytes) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->raw.append(p, len);
  t->wake_reader();
  return len;
}

std::once_flag g_curl_init;

template <typename... A>
bool set(CURL* e, CURLoption o, A... a) {
  return curl_easy_setopt(e, o, a...) == CURLE_OK;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return x;
}

}  // namespace
}  // namespace detail

using detail::ClientCore;
using detail::RawEvent;
using detail::Transfer;

// ---------------------------------------------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {
  auto& t = *transfer_;
  // One walk over the fields for the three that decide the framing.
  bool has_te = false;
  bool coded = false;
  std::optional<std::string_view> length;  // the first one
  for (std::size_t i = 0; i < t.head.size(); ++i) {
    const auto f = t.head.field(i);
    // Told apart by length first: most fields are none of these.
    if (f.name.size() == 17 && f.name == "transfer-encoding") {
      has_te = true;
    } else if (f.name.size() == 16 && f.name == "content-encoding") {
      const auto s = detail::trim_ws(f.value);
      if (!s.empty() && !json::ascii_iequals(s, "identity")) coded = true;
    } else if (f.name.size() == 14 && f.name == "content-length" && !length) {
      length = f.value;
    }
  }
  if (!coded && !has_te && length) t.exact_length = detail::parse_length(detail::trim_ws(*length));
  if (coded) {
    std::string joined;
    for (auto v : t.head.all("content-encoding")) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    auto dec = make_content_decoder(joined);
    if (dec) {
      t.decoder = std::move(*dec);
    } else {
      t.consumer_error = TransportError{TransportErrorKind::Decode, dec.error(), 0};
    }
  }
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

std::uint16_t HttpResponse::status() const noexcept { return transfer_ ? transfer_->status : 0; }

const HeaderMap& HttpResponse::headers() const noexcept {
  static const HeaderMap empty;
  return transfer_ ? transfer_->head : empty;
}

std::optional<std::uint64_t> HttpResponse::exact_length() const noexcept {
  return transfer_ ? transfer_->exact_length : std::nullopt;
}

int HttpResponse::http_version() const noexcept { return transfer_ ? transfer_->version : 0; }

namespace {

// Removes the transfer on the strand; the last reference travels with the job, so the easy handle is cleaned up there.
void drop_transfer(std::shared_ptr<Transfer> t) noexcept {
  try {
    auto core = t->core;
    // The strand's context has shut down (the process is ending): it runs nothing more, and handing it a job
    // would touch what it is releasing. The transfer is let go of here; a curl transfer stays among the core's
    // live ones.
    if (core->context_life.ended()) return;
    core->run_on_strand([t = std::move(t)]() mutable {
      if (t->registered()) {
        t->core->remove(*t);
        t->finish(TransportError{TransportErrorKind::Cancelled, "response dropped", 0});
      }
      t.reset();
    });
  } catch (...) {
    // Posting fails only when memory runs out; the transfer's destructor then cleans up.
  }
}

bool coin_flip() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return (gen() & 1U) != 0;
}

}  // namespace

void HttpResponse::cancel() noexcept {
  if (!transfer_) return;
  drop_transfer(std::move(transfer_));
  transfer_.reset();
}

namespace {

auto async_fetch_raw(std::shared_ptr<Transfer> t, std::optional<SteadyTime> deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(RawEvent)>(
      [t = std::move(t), deadline](auto handler) mutable {
        auto core = t->core;
        auto w = detail::make_waiter<detail::RawSig>(std::move(handler), core->strand);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        if (w.slot.is_connected()) {
          // Installed now, not in the strand job below: a cancellation that comes before that job runs would
          // otherwise be lost and the read would wait for its deadline.
          std::weak_ptr<Transfer> weak = t;
          auto strand = core->strand;
          w.slot.assign([weak, strand, cancelled](asio::cancellation_type) {
            cancelled->store(true, std::memory_order_release);
            asio::dispatch(strand, [weak, cancelled] {
              auto tt = weak.lock();
              if (!tt || !tt->raw_handler || tt->raw_cancel != cancelled) return;
              tt->core->clear_deadline(*tt);
              detail::complete(tt->raw_handler,
                               RawEvent{{}, false, TransportError{TransportErrorKind::Cancelled, "read cancelled", 0}});
            });
          });
        }
        core->run_on_strand([t, deadline, cancelled, w = std::move(w)]() mutable {
          t->raw_handler = std::move(w);
          t->raw_cancel = cancelled;
          const std::uint64_t gen = ++t->raw_generation;
          if (cancelled->load(std::memory_order_acquire)) {
            detail::complete(t->raw_handler,
                             RawEvent{{}, false, TransportError{TransportErrorKind::Cancelled, "read cancelled", 0}});
            return;
          }
          if (!t->raw.empty() || t->phase == Transfer::Phase::Done) {
            // Data already here wins over a deadline that has also passed only half the time, so that a reader
            // that is late does not always see one and never the other.
            const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
            if (!late || coin_flip()) {
              t->wake_reader();
              return;
            }
          }
          if (deadline) {
            if (std::chrono::steady_clock::now() >= *deadline) {
              detail::complete(t->raw_handler,
                               RawEvent{{}, false, TransportError{TransportErrorKind::Deadline, "body read deadline passed", 0}});
              return;
            }
            t->core->set_deadline(*t, *deadline, false, gen);
          }
        });
      },
      asio::use_awaitable);
}

// What a fetch would give at once, taken here when the bytes (or the end) are already in and this thread is the only
// one that runs the transfer's lane, so nothing else touches the transfer meanwhile: no hand-over through the strand
// and back. Nothing when the read has to wait, or off the lane's thread.
std::optional<RawEvent> ready_raw(Transfer& t, std::optional<SteadyTime> deadline) {
  auto& core = *t.core;
  if (t.raw_handler || (t.raw.empty() && t.phase != Transfer::Phase::Done) || !core.on_own_thread())
    return std::nullopt;
  ++t.raw_generation;
  // As in a fetch: for a reader that is late, the data wins only half the time.
  const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
  if (late && !coin_flip())
    return RawEvent{{}, false, TransportError{TransportErrorKind::Deadline, "body read deadline passed", 0}};
  core.clear_deadline(t);
  RawEvent ev;
  if (!t.raw.empty()) {
    ev.data.swap(t.raw);
    ev.end = t.phase == Transfer::Phase::Done && !t.failure.has_value();
    t.resume_if_paused();
  } else {
    ev.end = !t.failure.has_value();
    ev.error = t.failure;
  }
  return ev;
}

}  // namespace

asio::awaitable<BodyEvent> HttpResponse::next_chunk(std::optional<SteadyTime> deadline) {
  if (!transfer_) co_return std::unexpected(TransportError{TransportErrorKind::Cancelled, "response dropped", 0});
  auto t = transfer_;
  const std::size_t max_chunk = t->core->settings.max_chunk_bytes;
  for (;;) {
    if (t->consumer_error) co_return std::unexpected(*t->consumer_error);
    if (t->body_done) co_return std::optional<std::string>();
    if (!t->decoder) {
      if (t->pending_off < t->pending.size()) {
        std::string out;
        if (t->pending_off == 0) {
          out.swap(t->pending);
        } else {
          out.assign(t->pending, t->pending_off);
          t->pending.clear();
        }
        t->pending_off = 0;
        co_return std::optional<std::string>(std::move(out));
      }
      if (t->input_ended) {
        t->body_done = true;
        co_return std::optional<std::string>();
      }
    } else {
      std::string out;
      std::string_view in(t->pending);
      in.remove_prefix(t->pending_off);
      const std::size_t before = in.size();
      auto r = t->decoder->decode(in, out, max_chunk);
      t->pending_off += before - in.size();
      if (t->pending_off == t->pending.size()) {
        t->pending.clear();
        t->pending_off = 0;
      }
      if (!r) {
        t->consumer_error = TransportError{TransportErrorKind::Decode, r.error(), 0};
        drop_transfer(t);  // status and headers stay readable
        co_return std::unexpected(*t->consumer_error);
      }
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
      if (t->input_ended && t->pending.empty()) {
        if (auto f = t->decoder->finish(); !f) {
          t->consumer_error = TransportError{TransportErrorKind::Decode, f.error(), 0};
          co_return std::unexpected(*t->consumer_error);
        }
        t->body_done = true;
        co_return std::optional<std::string>();
      }
      if (!t->pending.empty()) continue;  // still input, made progress
    }
    std::optional<RawEvent> ready = ready_raw(*t, deadline);
    if (!ready) {
      auto op = async_fetch_raw(t, deadline);  // named: see send()
      RawEvent fetched = co_await std::move(op);
      ready.emplace(std::move(fetched));
    }
    RawEvent& ev = *ready;
    if (ev.error) {
      if (ev.error->kind != TransportErrorKind::Deadline && ev.error->kind != TransportErrorKind::Cancelled)
        t->consumer_error = ev.error;
      co_return std::unexpected(*ev.error);
    }
    if (t->pending.empty()) {
      t->pending = std::move(ev.data);
      t->pending_off = 0;
    } else {
      t->pending.append(ev.data);
    }
    if (ev.end) t->input_ended = true;
  }
}

std::optional<std::string> HttpResponse::ready_whole_body(std::optional<SteadyTime> deadline) {
  if (!transfer_) return std::nullopt;
  auto& t = *transfer_;
  // Nothing read yet and the transfer done without a failure: its bytes are the whole body.
  if (t.raw_generation != 0 || t.decoder || t.consumer_error || t.body_done || t.input_ended || !t.pending.empty() ||
      t.raw_handler || t.phase != Transfer::Phase::Done || t.failure || !t.core->on_own_thread())
    return std::nullopt;
  // A late reader meets the deadline half the time in next_chunk: left to it.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
  // The steps of next_chunk's read of this one piece and of the end that follows it.
  ++t.raw_generation;
  t.core->clear_deadline(t);
  std::string body;
  body.swap(t.raw);
  t.resume_if_paused();
  t.input_ended = true;
  t.body_done = true;
  return body;
}

// ---------------------------------------------------------------------------------------------------------------
// HttpClient

namespace {

std::expected<std::shared_ptr<ClientCore>, TransportError> make_core(Strand serial, const HttpClientSettings& settings) {
  auto core = std::make_shared<ClientCore>(std::move(serial), settings);
  core->multi = curl_multi_init();
  if (core->multi == nullptr)
    return std::unexpected(TransportError{TransportErrorKind::Build, "cannot create the transfer pool", 0});
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &detail::socket_callback);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &detail::timer_callback);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // By default the cache holds four connections per attached handle, and handles come and go with requests: under
  // load finished connections were closed only to be opened again for the next request.
  curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(std::min<std::size_t>(core->settings.max_pooled_connections, 1U << 16)));
  return core;
}

}  // namespace

std::expected<HttpClient, TransportError> HttpClient::create(asio::any_io_executor executor,
                                                             HttpClientSettings settings) {
  std::call_once(detail::g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto core = make_core(asio::make_strand(executor), settings);
  if (!core) return std::unexpected(core.error());
  for (auto& shard : runtime::shard_executors_for(executor)) {
    const asio::execution_context* context = &shard.context();
    auto lane = make_core(std::move(shard), settings);
    if (!lane) return std::unexpected(lane.error());
    (*lane)->lane_context = context;
    (*core)->lanes.push_back(std::move(*lane));
  }
  return HttpClient(std::move(*core));
}

const HttpClientSettings& HttpClient::settings() const noexcept { return core_->settings; }

std::size_t HttpClient::live_transfers() const noexcept {
  std::size_t n = core_->live_count.load(std::memory_order_relaxed);
  for (const auto& lane : core_->lanes) n += lane->live_count.load(std::memory_order_relaxed);
  return n;
}

namespace {

// Requests go to a handful of base URLs over and over: each thread remembers the last one that passed the URL check.
thread_local std::string tl_accepted_url;

bool url_accepted(const std::string& url) noexcept { return !url.empty() && url == tl_accepted_url; }

void remember_accepted_url(const std::string& url) noexcept {
  try {
    tl_accepted_url = url;
  } catch (...) {
    tl_accepted_url.clear();
  }
}

}  // namespace

std::optional<TransportError> check_request(const HttpRequest& req) {
  auto fail = [](std::string msg) { return TransportError{TransportErrorKind::Build, std::move(msg), 0}; };
  if (!url_accepted(req.url)) {
    CURLU* u = curl_url();
    if (u == nullptr) return fail("out of memory");
    const CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    std::string scheme_text;
    if (uc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      scheme_text = scheme;
      curl_free(scheme);
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return fail("invalid URL");
    if (scheme_text != "http" && scheme_text != "https") return fail("only http and https URLs are allowed");
    remember_accepted_url(req.url);
  }
  for (const auto& h : req.headers) {
    if (!valid_header_name(h.name)) return fail("invalid header name");
    if (!valid_header_value(h.value)) return fail(fmt::format("invalid value for header \"{}\"", h.name));
  }
  return std::nullopt;
}

namespace {

// libcurl sends plain-http requests through a proxy named by these. Asked on every request, since a variable may be
// set after the client was made.
constexpr std::array<std::string_view, 3> kProxyVariables = {"http_proxy", "all_proxy", "ALL_PROXY"};

// Sets up the own HTTP/1.1 exchange in `out` for a simple plain-http request; leaves it empty for libcurl.
void plain_exchange(const HttpClientSettings& s, const HttpRequest& req, std::optional<detail::PlainExchange>& out) {
  if (!s.own_http1 || s.http2_prior_knowledge) return;
  const std::string_view method = req.method;
  if (method == "GET" && !req.body.empty()) return;  // libcurl sends no body with a GET
  // Requests go to a handful of base URLs over and over: each thread keeps the last one's parts.
  thread_local std::string last_url;
  thread_local std::optional<http1::PlainTarget> last_target;
  thread_local std::string last_key;
  if (req.url != last_url) {
    last_target = http1::plain_target(req.url);
    last_key = last_target ? last_target->address + ' ' + std::to_string(last_target->port) : std::string();
    last_url = req.url;
  }
  if (!last_target || platform::env_any_nonempty(kProxyVariables)) return;
  const auto& target = last_target;
  const bool has_accept_encoding = std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) {
    return json::ascii_iequals(h.name, "accept-encoding");
  });
  auto head = http1::request_head(req.method, *target, req.headers, req.body.size(),
                                  has_accept_encoding ? std::string_view() : std::string_view(accept_encoding_value()));
  if (!head) return;
  out.emplace(*target, last_key, std::move(*head), method == "HEAD");
}

std::expected<std::shared_ptr<Transfer>, TransportError> build_transfer(const std::shared_ptr<ClientCore>& core,
                                                                        HttpRequest& req) {
  auto fail = [](std::string msg) { return std::unexpected(TransportError{TransportErrorKind::Build, std::move(msg), 0}); };
  if (!req.checked) {
    if (auto refused = check_request(req)) return std::unexpected(std::move(*refused));
  }

  auto t = std::make_shared<Transfer>();
  t->core = core;
  plain_exchange(core->settings, req, t->plain);
  t->url = std::move(req.url);
  t->body = std::move(req.body);
  if (t->plain) return t;
  t->easy = core->take_easy();
  if (t->easy == nullptr) return fail("out of memory");
  CURL* e = t->easy;
  const auto& s = core->settings;

  bool has_accept_encoding = false;
  bool has_expect = false;
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) {
    if (json::ascii_iequals(h.name, "accept-encoding")) has_accept_encoding = true;
    if (json::ascii_iequals(h.name, "expect")) has_expect = true;
    // curl drops "Name:" lines as removals; "Name;" is its way to send an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    auto* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return fail("out of memory");
    }
    list = next;
  }
  if (!has_accept_encoding) list = curl_slist_append(list, ("accept-encoding: " + accept_encoding_value()).c_str());
  // No 100-continue round trip for large bodies: providers answer the request anyway.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  t->header_list = list;

  using detail::set;
  // Waiting for a connection that may multiplex only pays where one can: HTTP/2 over TLS or by prior knowledge. On
  // plain HTTP/1.1 curl would hold every request behind the first one's answer until it learns that it cannot.
  const bool may_multiplex = s.http2_prior_knowledge || json::ascii_iequals(std::string_view(t->url).substr(0, 6), "https:");
  // The receive buffer stays at curl's 16 KB: curl allocates it for every transfer and frees it at the end, and a
  // larger one is big enough for the allocator to hand pages back to the system and fault them in again each time.
  bool ok = set(e, CURLOPT_URL, t->url.c_str()) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(e, CURLOPT_NOSIGNAL, 1L) &&
            set(e, CURLOPT_PRIVATE, t.get()) && set(e, CURLOPT_HTTPHEADER, t->header_list) &&
            set(e, CURLOPT_HEADERFUNCTION, &detail::header_callback) && set(e, CURLOPT_HEADERDATA, t.get()) &&
            set(e, CURLOPT_WRITEFUNCTION, &detail::write_callback) && set(e, CURLOPT_WRITEDATA, t.get()) &&
            set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count())) &&
            set(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_connection_timeout.count())) &&
            set(e, CURLOPT_TCP_KEEPALIVE, 1L) && set(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive_idle.count())) &&
            set(e, CURLOPT_TCP_NODELAY, 1L) && set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) && set(e, CURLOPT_PIPEWAIT, may_multiplex ? 1L : 0L) &&
            set(e, CURLOPT_HTTP_VERSION,
                s.http2_prior_knowledge ? static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
                                        : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // libcurl before 8.0.0 layers HTTP/2 a second time onto a reused prior-knowledge connection, which then fails
  // with a framing error: there, each such request gets a connection of its own.
  if (ok && s.http2_prior_knowledge && curl_version_info(CURLVERSION_NOW)->version_num < 0x080000)
    ok = set(e, CURLOPT_FRESH_CONNECT, 1L) && set(e, CURLOPT_FORBID_REUSE, 1L);
  if (ok && !s.ca_file.empty()) ok = set(e, CURLOPT_CAINFO, s.ca_file.c_str());
  if (ok) {
    if (req.method == "POST") {
      ok = set(e, CURLOPT_POST, 1L) && set(e, CURLOPT_POSTFIELDS, t->body.data()) &&
           set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    } else if (req.method == "GET") {
      ok = set(e, CURLOPT_HTTPGET, 1L);
    } else if (valid_header_name(req.method)) {
      ok = set(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (ok && !t->body.empty())
        ok = set(e, CURLOPT_POSTFIELDS, t->body.data()) &&
             set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    } else {
      return fail("invalid method");
    }
  }
  if (!ok) return fail("the HTTP client refused a setting");
  return t;
}

}  // namespace

namespace {

asio::awaitable<SendResult> send_refused(TransportError error) { co_return std::unexpected(std::move(error)); }

}  // namespace

// No coroutine of its own: the transfer is built at the call, which owns all it needs of the request, and the
// caller awaits the initiation itself.
asio::awaitable<SendResult> HttpClient::send(HttpRequest request, std::optional<SteadyTime> head_deadline) {
  auto core = ClientCore::for_this_thread(core_);
  auto built = build_transfer(core, request);
  if (!built) return send_refused(std::move(built.error()));
  auto t = std::move(*built);
  return asio::async_initiate<decltype(asio::use_awaitable), void(SendResult)>(
      [t, core, head_deadline](auto handler) mutable {
        auto w = detail::make_waiter<detail::HeadSig>(std::move(handler), core->strand);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<Transfer> weak = t;
        auto give_up = [weak](TransportError err) {
          auto tt = weak.lock();
          if (!tt || tt->phase != Transfer::Phase::Head) return;
          tt->core->remove(*tt);
          tt->finish(std::move(err));
        };
        if (w.slot.is_connected()) {
          // Installed now, not in the strand job below: a cancellation that comes before that job runs would
          // otherwise be lost, and the transfer would hold its permit and run on until its deadline.
          auto strand = core->strand;
          w.slot.assign([give_up, strand, cancelled](asio::cancellation_type) {
            cancelled->store(true, std::memory_order_release);
            asio::dispatch(strand, [give_up] {
              give_up(TransportError{TransportErrorKind::Cancelled, "request cancelled", 0});
            });
          });
        }
        core->run_on_strand([t, core, head_deadline, cancelled, give_up, w = std::move(w)]() mutable {
          t->head_handler = std::move(w);
          if (cancelled->load(std::memory_order_acquire) || t->phase != Transfer::Phase::Head) {
            // Cancelled before the transfer was registered: nothing has been sent.
            core->remove(*t);
            t->phase = Transfer::Phase::Done;
            t->failure = TransportError{TransportErrorKind::Cancelled, "request cancelled", 0};
            detail::complete(t->head_handler, SendResult(std::unexpected(*t->failure)));
            return;
          }
          if (head_deadline) {
            if (std::chrono::steady_clock::now() >= *head_deadline) {
              detail::complete(t->head_handler,
                               SendResult(std::unexpected(TransportError{TransportErrorKind::Deadline,
                                                                         "response head deadline passed", 0})));
              core->remove(*t);
              return;
            }
            core->set_deadline(*t, *head_deadline, true, 0);
          }
          core->add(t);
        });
      },
      asio::use_awaitable);
}

}  // namespace corvane::client
