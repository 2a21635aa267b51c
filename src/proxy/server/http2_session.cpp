#include "proxy/server/http2_session.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "proxy/server/framing.hpp"
#include "proxy/server/http_connection.hpp"

namespace corvane::proxy::server {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 16384;
// Output is gathered up to this much per socket write.
constexpr std::size_t kWriteBatch = 65536;
// How long the final GOAWAY waits for the client to acknowledge the shutdown notice.
constexpr auto kGoawayGrace = std::chrono::seconds(1);

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

struct Stream;

class H2Body;

}  // namespace

namespace {

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), body_wake(ex) {}

  const std::int32_t id;
  // Request head, while it arrives.
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  bool oversized = false;
  // Request body: bytes received and not read yet. They are not given back to the flow-control windows until
  // read, so the stream window bounds them.
  std::shared_ptr<H2Body> body;
  std::string inbox;
  bool inbox_ended = false;
  bool body_detached = false;
  asio::steady_timer body_wake;
  // The whole body must have arrived by then (counted from the end of the head).
  Clock::time_point body_deadline{};
  // Answer.
  bool head_only = false;
  bool whole = true;
  std::string data;  // the whole body, or the current frame of a streamed one
  std::size_t offset = 0;
  std::unique_ptr<BodySource> source;
  bool source_done = false;
  bool pulling = false;
  bool service_running = false;
  asio::cancellation_signal service_cancel;
  asio::cancellation_signal pull_cancel;
  // Closed by either side, or by the connection ending.
  bool closed = false;
};

}  // namespace

class Http2Session::Core : public std::enable_shared_from_this<Http2Session::Core> {
 public:
  struct Link {
    asio::ip::tcp::socket& socket;
    boost::beast::flat_buffer& buffer;
    const Service& service;
    const Http2Settings& settings;
    const ConnectionInfo& info;
    std::function<void(std::optional<Clock::time_point>)> gate;
    const bool& graceful;
  };

  explicit Core(Link link)
      : link_(std::move(link)),
        ex_(link_.socket.get_executor()),
        write_wake_(ex_),
        tasks_done_(ex_),
        keepalive_timer_(ex_),
        goaway_timer_(ex_) {}

  ~Core() {
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> run();
  void shutdown_gracefully();
  void close_now();
  awaitable<BodyFrame> read_body(std::shared_ptr<Stream> st, bool& finished);

 private:
  bool start_session();
  bool feed(const std::uint8_t* data, std::size_t size);
  void wake_writer() { write_wake_.cancel(); }
  awaitable<void> writer();
  awaitable<void> keepalive();
  awaitable<void> goaway_after_grace();
  void send_final_goaway();
  void finish_writing();

  void spawn_task(awaitable<void> op, std::shared_ptr<Stream> owner = nullptr,
                  asio::cancellation_signal* cancel = nullptr);
  void task_done() {
    if (--tasks_ == 0) tasks_done_.cancel();
  }

  void dispatch(const std::shared_ptr<Stream>& st, bool end_stream);
  awaitable<void> serve_stream(std::shared_ptr<Stream> st);
  void submit_response(const std::shared_ptr<Stream>& st, Response response);
  void start_pull(const std::shared_ptr<Stream>& st);
  awaitable<void> pull(std::shared_ptr<Stream> st);
  void detach_body(Stream& st);
  void end_stream(const std::shared_ptr<Stream>& st);
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t on_read(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  Link link_;
  asio::any_io_executor ex_;  // the connection's executor
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::string out_;
  asio::steady_timer write_wake_;
  asio::steady_timer tasks_done_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer goaway_timer_;
  std::size_t tasks_ = 0;
  Clock::time_point last_read_ = Clock::now();
  bool closing_ = false;    // the connection is ending: no more frames, no more nghttp2 work
  bool lingering_ = false;  // everything is written; waiting for the client to close
  bool input_closed_ = false;  // what arrives is read and dropped
  bool ping_acked_ = false;
  bool goaway_notice_ = false;
  bool goaway_final_ = false;
};

namespace {

class H2Body final : public RequestBody {
 public:
  H2Body(Http2Session::Core* core, std::weak_ptr<Stream> stream, std::optional<std::uint64_t> length)
      : core_(core), stream_(std::move(stream)), length_(length) {}

  awaitable<BodyFrame> next() override {
    if (finished_) co_return std::nullopt;
    auto st = stream_.lock();
    if (!core_ || !st) co_return std::unexpected(BodyError{"request body is no longer readable"});
    co_return co_await core_->read_body(std::move(st), finished_);
  }
  std::optional<std::uint64_t> length_hint() const override { return length_; }
  bool finished() const override { return finished_; }
  void detach() { core_ = nullptr; }

 private:
  Http2Session::Core* core_;
  std::weak_ptr<Stream> stream_;
  std::optional<std::uint64_t> length_;
  bool finished_ = false;
};

}  // namespace

bool Http2Session::Core::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Core::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Core::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Core::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Core::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Core::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Core::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Window updates follow what the services read, so unread request bodies hold back their senders.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const auto& s = link_.settings;
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, s.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, s.max_header_list_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, s.stream_window},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) return false;
  if (s.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE &&
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(s.connection_window)) != 0) {
    return false;
  }
  return true;
}

bool Http2Session::Core::feed(const std::uint8_t* data, std::size_t size) {
  auto rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv >= 0) return true;
  // Protocol errors are answered inside nghttp2 with a GOAWAY and never get here. What does (a wrong preface,
  // flooding, a header block split over too many frames) ends the connection too, after a GOAWAY of our own; a failed
  // callback or lack of memory leaves nothing worth sending.
  if (rv == NGHTTP2_ERR_CALLBACK_FAILURE || rv == NGHTTP2_ERR_NOMEM) return false;
  const auto code = rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_ENHANCE_YOUR_CALM;
  if (nghttp2_session_terminate_session(session_, code) != 0) return false;
  input_closed_ = true;
  return true;
}

awaitable<void> Http2Session::Core::run() {
  auto self = shared_from_this();
  bool ok = start_session();
  if (ok) {
    auto pending = link_.buffer.data();
    ok = feed(static_cast<const std::uint8_t*>(pending.data()), pending.size());
    link_.buffer.consume(link_.buffer.size());
  }
  if (ok) {
    if (link_.graceful) shutdown_gracefully();
    spawn_task(writer());
    spawn_task(keepalive());
    std::vector<std::uint8_t> chunk(kReadChunk);
    while (!closing_) {
      if (!lingering_) link_.gate(std::nullopt);
      auto [ec, n] = co_await link_.socket.async_read_some(asio::buffer(chunk), kTuple);
      if (ec || closing_) break;
      last_read_ = Clock::now();
      if (input_closed_) continue;
      if (!feed(chunk.data(), n)) break;
      wake_writer();
    }
  }
  close_now();
  while (tasks_ > 0) {
    tasks_done_.expires_at(Clock::time_point::max());
    co_await tasks_done_.async_wait(kTuple);
  }
}

void Http2Session::Core::spawn_task(awaitable<void> op, std::shared_ptr<Stream> owner,
                                    asio::cancellation_signal* cancel) {
  ++tasks_;
  // Started from a fresh handler, never inside an nghttp2 callback that is still running.
  asio::post(ex_, [self = shared_from_this(), op = std::move(op), owner = std::move(owner), cancel]() mutable {
    auto done = [self, owner](std::exception_ptr) mutable {
      self->task_done();
      // co_spawn clears the cancellation slot (which lives in the stream's signal) only after this handler, as
      // the task's frames unwind: keep the stream until a later handler.
      if (owner) asio::post(self->ex_, [owner = std::move(owner)] {});
    };
    if (cancel) {
      asio::co_spawn(self->ex_, std::move(op), asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
    } else {
      asio::co_spawn(self->ex_, std::move(op), std::move(done));
    }
  });
}

awaitable<void> Http2Session::Core::writer() {
  for (;;) {
    if (closing_) co_return;
    out_.clear();
    ssize_t rv = 0;
    // Frames are produced only as fast as the socket takes them, and a streamed body's next frame is pulled only
    // when nghttp2 asks for it, which it does only while the stream and connection windows are open.
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      rv = nghttp2_session_mem_send(session_, &data);
      if (rv <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(rv));
    }
    if (rv < 0) {
      close_now();
      co_return;
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        finish_writing();
        co_return;
      }
      write_wake_.expires_at(Clock::time_point::max());
      co_await write_wake_.async_wait(kTuple);
      continue;
    }
    link_.gate(std::nullopt);
    auto [ec, n] = co_await asio::async_write(link_.socket, asio::buffer(out_), kTuple);
    if (ec) {
      close_now();
      co_return;
    }
  }
}

void Http2Session::Core::finish_writing() {
  // Nothing more to say (after a final GOAWAY with no open stream, or a connection error): close our side, read
  // until the client closes its side or the linger time passes.
  lingering_ = true;
  input_closed_ = true;
  boost::system::error_code ec;
  link_.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  link_.gate(Clock::now() + kLingerTime);
}

awaitable<void> Http2Session::Core::keepalive() {
  const auto interval = link_.settings.keepalive_interval;
  const auto timeout = link_.settings.keepalive_timeout;
  for (;;) {
    keepalive_timer_.expires_at(last_read_ + interval);
    co_await keepalive_timer_.async_wait(kTuple);
    if (closing_) co_return;
    if (Clock::now() < last_read_ + interval) continue;
    ping_acked_ = false;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    wake_writer();
    keepalive_timer_.expires_after(timeout);
    co_await keepalive_timer_.async_wait(kTuple);
    if (closing_) co_return;
    if (!ping_acked_) {
      // The peer is gone or has stopped reading.
      close_now();
      co_return;
    }
  }
}

void Http2Session::Core::shutdown_gracefully() {
  if (closing_ || goaway_notice_ || !session_) return;
  goaway_notice_ = true;
  // Bodies still awaited are not waited for.
  for (auto& [id, st] : streams_) st->body_wake.cancel();
  // A GOAWAY that still admits streams in flight, then the final one once a PING round trip shows that the
  // client has seen it (or after a short grace when it does not answer).
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  spawn_task(goaway_after_grace());
  wake_writer();
}

awaitable<void> Http2Session::Core::goaway_after_grace() {
  goaway_timer_.expires_after(kGoawayGrace);
  co_await goaway_timer_.async_wait(kTuple);
  send_final_goaway();
}

void Http2Session::Core::send_final_goaway() {
  if (closing_ || goaway_final_) return;
  goaway_final_ = true;
  goaway_timer_.cancel();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake_writer();
}

void Http2Session::Core::close_now() {
  if (closing_) return;
  closing_ = true;
  boost::system::error_code ec;
  link_.socket.close(ec);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) end_stream(st);
  write_wake_.cancel();
  keepalive_timer_.cancel();
  goaway_timer_.cancel();
}

void Http2Session::Core::end_stream(const std::shared_ptr<Stream>& st) {
  st->closed = true;
  std::string().swap(st->inbox);
  std::string().swap(st->data);
  st->body_wake.cancel();
  // What the stream holds goes at once: the body source now unless a pull is running (the pull drops it when
  // it returns), and the service and pull are told to stop.
  if (!st->pulling) st->source.reset();
  if (st->service_running || st->pulling) {
    asio::post(ex_, [st] {
      if (st->service_running) st->service_cancel.emit(asio::cancellation_type::terminal);
      if (st->pulling) st->pull_cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

void Http2Session::Core::detach_body(Stream& st) {
  st.body_detached = true;
  if (st.body) st.body->detach();
  if (!st.inbox.empty() && !st.closed && !closing_) {
    // Unread bytes still count against the connection window: give that back so other streams keep flowing.
    // The stream's own window stays closed; the stream is reset once its answer is complete.
    nghttp2_session_consume_connection(session_, st.inbox.size());
    wake_writer();
  }
  std::string().swap(st.inbox);
}

void Http2Session::Core::dispatch(const std::shared_ptr<Stream>& st, bool end_stream) {
  if (end_stream) st->inbox_ended = true;
  if (st->oversized) {
    Response refused = Response::empty(431);
    submit_response(st, std::move(refused));
    return;
  }
  auto& request = st->request;
  request.version = 20;
  if (request.target.empty()) request.target = st->authority;  // CONNECT names only an authority
  // The authority a request names is its host (a Host field beside it is an intermediary's copy).
  if (!st->authority.empty()) request.headers.set("host", st->authority);
  request.connection = link_.info;
  // The stream's task takes its cancellation from this signal (see spawn_task below).
  request.connection.call_cancel = &st->service_cancel;
  std::optional<std::uint64_t> length;
  if (auto declared = request.headers.get("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (ec == std::errc() && end == declared->data() + declared->size()) length = n;
  }
  st->body_deadline = Clock::now() + 4 * link_.settings.body_idle_timeout;
  st->body = std::make_shared<H2Body>(this, st, length);
  request.body = st->body;
  st->head_only = request.method == "HEAD";
  st->service_running = true;
  spawn_task(serve_stream(st), st, &st->service_cancel);
}

awaitable<void> Http2Session::Core::serve_stream(std::shared_ptr<Stream> st) {
  Response response;
  bool failed = false;
  if (!st->closed && !closing_) {
    try {
      // The request leaves the stream's record as the service takes it (its body refers to the stream).
      auto call = link_.service(Request(std::move(st->request)));
      response = co_await std::move(call);
    } catch (...) {
      failed = true;
    }
  }
  st->service_running = false;
  detach_body(*st);
  // A reset stream or a closed connection drops the answer (and its body source) here.
  if (st->closed || closing_) co_return;
  if (failed) response = Response::empty(500);
  submit_response(st, std::move(response));
  wake_writer();
}

void Http2Session::Core::submit_response(const std::shared_ptr<Stream>& st, Response response) {
  bool valid = response.status >= 200 && response.status <= 999;
  for (const auto& field : response.headers) {
    if (!valid_header_name(field.name) || !valid_header_value(field.value)) valid = false;
  }
  if (!valid) response = Response::empty(500);  // never put a malformed head on the wire

  auto* source = std::get_if<std::unique_ptr<BodySource>>(&response.body);
  const bool bodiless = response.status == 204 || response.status == 304;
  const std::string status = std::to_string(response.status);
  std::string length;
  std::string date;
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 3);
  nva.push_back(make_nv(":status", status));
  bool has_date = false;
  for (const auto& field : response.headers) {
    if (is_connection_header(field.name)) continue;
    if (field.name == "date") has_date = true;
    nva.push_back(make_nv(field.name, field.value));
  }
  if (!has_date) {
    date = http_date();
    nva.push_back(make_nv("date", date));
  }
  if (!source && !bodiless) {
    length = std::to_string(std::get<std::string>(response.body).size());
    nva.push_back(make_nv("content-length", length));
  }

  bool send_body = false;
  if (!st->head_only && !bodiless) {
    if (source) {
      st->whole = false;
      st->source = std::move(*source);
      send_body = true;
    } else if (!std::get<std::string>(response.body).empty()) {
      st->whole = true;
      st->data = std::move(std::get<std::string>(response.body));
      st->offset = 0;
      send_body = true;
    }
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &Core::on_read;
  if (nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), send_body ? &provider : nullptr) != 0) {
    st->source.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::Core::start_pull(const std::shared_ptr<Stream>& st) {
  st->pulling = true;
  spawn_task(pull(st), st, &st->pull_cancel);
}

awaitable<void> Http2Session::Core::pull(std::shared_ptr<Stream> st) {
  BodyFrame frame = std::unexpected(BodyError{"response body failed"});
  while (!st->closed && !closing_) {
    try {
      frame = co_await st->source->next();
    } catch (const std::exception& e) {
      frame = std::unexpected(BodyError{e.what()});
    } catch (...) {
      frame = std::unexpected(BodyError{"response body failed"});
    }
    if (frame && *frame && (*frame)->empty()) continue;  // nothing to send yet
    break;
  }
  st->pulling = false;
  if (st->closed || closing_) {
    st->source.reset();
    co_return;
  }
  if (!frame) {
    // A failed body ends its stream with a reset, so the client sees a cut answer, never a complete one.
    st->source.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  } else if (!*frame) {
    st->source_done = true;
    st->source.reset();
    nghttp2_session_resume_data(session_, st->id);
  } else {
    st->data = std::move(**frame);
    st->offset = 0;
    nghttp2_session_resume_data(session_, st->id);
  }
  wake_writer();
}

awaitable<BodyFrame> Http2Session::Core::read_body(std::shared_ptr<Stream> st, bool& finished) {
  for (;;) {
    if (!st->inbox.empty()) {
      // Taken in the last step, after any wait: a cancelled read has taken nothing.
      std::string frame;
      frame.swap(st->inbox);
      if (!st->closed && !closing_) {
        nghttp2_session_consume(session_, st->id, frame.size());
        wake_writer();
      }
      co_return frame;
    }
    if (st->inbox_ended) {
      finished = true;
      co_return std::nullopt;
    }
    if (st->closed || closing_) co_return std::unexpected(BodyError{"request stream was reset"});
    // A body that stops arriving, or still arrives when the connection drains, fails alone: the stream is
    // answered and the connection stays.
    const auto now = Clock::now();
    if (goaway_notice_ || now >= st->body_deadline) co_return std::unexpected(BodyError{"request body timed out", true});
    const auto wait_until = std::min(now + link_.settings.body_idle_timeout, st->body_deadline);
    st->body_wake.expires_at(wait_until);
    co_await st->body_wake.async_wait(kTuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (st->inbox.empty() && !st->inbox_ended && !st->closed && !closing_ && Clock::now() >= wait_until) {
      co_return std::unexpected(BodyError{"request body timed out", true});
    }
  }
}

// nghttp2 callbacks. They run inside mem_recv/mem_send on the connection's executor; anything that may resume a
// coroutine is posted.

int Http2Session::Core::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* core = static_cast<Core*>(user);
  if (core->closing_) return 0;
  auto st = std::make_shared<Stream>(frame->hd.stream_id, core->ex_);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st.get());
  core->streams_[frame->hd.stream_id] = std::move(st);
  return 0;
}

int Http2Session::Core::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                                  std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                                  std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers dropped
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!st || st->oversized) return 0;
  auto* core = static_cast<Core*>(user);
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > core->link_.settings.max_header_list_size) {
    // Keep decoding (the compression state is shared by the connection) but keep nothing more.
    st->oversized = true;
    st->request.headers = Headers();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      st->request.method = v;
    } else if (n == ":path") {
      st->request.target = v;
    } else if (n == ":authority") {
      st->authority = v;
    }
    return 0;
  }
  st->request.headers.add(n, v);
  return 0;
}

int Http2Session::Core::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<Core*>(user);
  if (core->closing_) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto st = core->find(frame->hd.stream_id);
      if (!st) break;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        core->dispatch(st, end_stream);
      } else if (end_stream) {
        st->inbox_ended = true;  // trailers end the body
        st->body_wake.cancel();
      }
      break;
    }
    case NGHTTP2_DATA: {
      auto st = core->find(frame->hd.stream_id);
      if (st && end_stream) {
        st->inbox_ended = true;
        st->body_wake.cancel();
      }
      break;
    }
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        core->ping_acked_ = true;
        if (core->goaway_notice_) core->send_final_goaway();
      }
      break;
    default:
      break;
  }
  (void)session;
  return 0;
}

int Http2Session::Core::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                           const std::uint8_t* data, std::size_t len, void* user) {
  auto* core = static_cast<Core*>(user);
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (!st || st->body_detached || st->closed || core->closing_) {
    // Nobody will read these: they must not hold the connection window.
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  st->inbox.append(reinterpret_cast<const char*>(data), len);
  st->body_wake.cancel();
  return 0;
}

int Http2Session::Core::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  // The answer is complete while the client is still sending its body: ask it to stop (RFC 9113, 8.1).
  if (st && !st->inbox_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int Http2Session::Core::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* core = static_cast<Core*>(user);
  auto it = core->streams_.find(stream_id);
  if (it == core->streams_.end()) return 0;
  auto st = std::move(it->second);
  core->streams_.erase(it);
  // Bytes received and never read are given back to the connection window.
  if (!st->inbox.empty() && !core->closing_) nghttp2_session_consume_connection(session, st->inbox.size());
  core->end_stream(st);
  return 0;
}

ssize_t Http2Session::Core::on_read(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  auto* core = static_cast<Core*>(user);
  auto* st = static_cast<Stream*>(source->ptr);
  if (st->offset < st->data.size()) {
    std::size_t n = std::min(length, st->data.size() - st->offset);
    std::memcpy(buf, st->data.data() + st->offset, n);
    st->offset += n;
    if (st->offset == st->data.size()) {
      st->data.clear();
      st->offset = 0;
      if (st->whole) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  if (st->whole || st->source_done) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (st->closed || !st->source) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Asked for more only while both windows are open: only now is the next frame pulled.
  if (!st->pulling) {
    if (auto shared = core->find(stream_id)) core->start_pull(shared);
  }
  return NGHTTP2_ERR_DEFERRED;
}

Http2Session::Http2Session(HttpConnection& connection)
    : core_(std::make_shared<Core>(Core::Link{
          connection.io_.stream().socket(), connection.buffer_, connection.service_, connection.settings_.http2,
          connection.io_.info(), [&connection](std::optional<Clock::time_point> d) { connection.gate(d); },
          connection.graceful_})) {}

Http2Session::~Http2Session() = default;

awaitable<void> Http2Session::run() { return core_->run(); }

void Http2Session::shutdown_gracefully() { core_->shutdown_gracefully(); }

void Http2Session::drop() { core_->close_now(); }

}  // namespace corvane::proxy::server
