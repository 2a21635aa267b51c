/*
 * Speaks HTTP/2 to a server on the loopback address without a thread of its own. Requests are
 * queued in the nghttp2 session, flush() writes what the session has due to the socket, and pump()
 * feeds received bytes back into it. The session then runs the static callbacks, which reach the
 * client through the user pointer and record what arrived by stream id. A test therefore submits,
 * pumps through run_until or a wait function, and then reads stream(id). The end of the connection
 * or a socket error sets one flag, after which nothing more is read or written.
 */
#pragma once
// A blocking HTTP/2 (prior knowledge) test client: an nghttp2 client session over a plain socket, pumped by the
// test with a timeout on every wait. A test that wants a client which stops reading simply stops pumping.
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::proxy::server::testing {

struct H2ClientOptions {
  // When false, a PING from the server stays unanswered even while the client is being pumped.
  bool auto_ping_ack = true;
  // Our receive windows (stream and connection); the nghttp2 default is 65535.
  std::optional<std::int32_t> window = std::nullopt;
};

class H2Client {
 public:
  using Ms = std::chrono::milliseconds;

  using Options = H2ClientOptions;

  struct StreamResult {
    int status = 0;
    // A repeated name keeps only its last value, and trailers land in the same map.
    std::map<std::string, std::string> headers;
    std::string body;
    // Counts calls of the data callback. nghttp2 hands over a DATA frame in pieces when it spans
    // several reads, so one frame can count more than once.
    std::size_t data_frames = 0;
    bool closed = false;
    std::uint32_t error_code = 0;
    // Set only by an RST_STREAM that arrives, so it tells a reset by the server from one sent with
    // reset().
    bool reset_received = false;
  };

  // When the connection fails, session_ stays null, so a test must check connected() before it
  // submits anything.
  explicit H2Client(std::uint16_t port, Options options = Options()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (!options.auto_ping_ack) nghttp2_option_set_no_auto_ping_ack(opt, 1);
    // Large header lists are sent on purpose, to see the server refuse them.
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    // The session keeps its own copy of the callbacks and options, so both can be deleted straight
    // away. It also stores `this`, so the client must stay at one address and cannot be copied.
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> settings{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    if (options.window) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::uint32_t(*options.window)});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // The SETTINGS entry above governs only the windows of streams. The connection's window,
    // addressed as stream 0, has to be changed separately.
    if (options.window) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, *options.window);
    // Sends the client preface, which nghttp2 puts out by itself, and the SETTINGS before any
    // request can be queued.
    flush();
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;
  ~H2Client() {
    // Nothing is flushed here, so the server sees the socket close without a GOAWAY.
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  bool connection_closed() const { return eof_; }
  bool goaway_received() const { return goaway_count_ > 0; }
  std::int32_t goaway_last_stream() const { return goaway_last_stream_; }
  // Gives the protocol's default until the server's SETTINGS have been pumped in.
  std::uint32_t remote_setting(nghttp2_settings_id id) { return nghttp2_session_get_remote_settings(session_, id); }
  StreamResult& stream(std::int32_t id) { return streams_[id]; }

  std::int32_t submit(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::optional<std::string> body = std::nullopt) {
    std::vector<nghttp2_nv> nva;
    // Stores pointers only, so the strings must live until the submit call, where nghttp2 copies
    // them. That is why even the fixed texts are named variables.
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", http = "http", host = "t";
    add(m, method);
    add(p, path);
    add(s, http);
    add(a, host);
    for (const auto& [n, v] : headers) add(n, v);
    std::int32_t id;
    if (body) {
      auto holder = std::make_shared<Upload>();
      holder->data = std::move(*body);
      nghttp2_data_provider prd{};
      prd.source.ptr = holder.get();
      prd.read_callback = &H2Client::on_upload;
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
      // nghttp2 holds just a raw pointer to the upload and may read it long after this call, as
      // the server's window opens. The map keeps it alive, and must do so before holder goes out
      // of scope.
      uploads_[id] = holder;
    } else {
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }
    streams_[id];
    flush();
    return id;
  }

  // A request whose body is announced but never sent: its stream stays open on the client's side.
  std::int32_t submit_open(const std::string& method, const std::string& path) {
    const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", http = "http", host = "t";
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(m, method);
    add(p, path);
    add(s, http);
    add(a, host);
    // The missing END_STREAM flag keeps the stream open; nghttp2_submit_request without a body
    // would set it. The -1 asks for a new stream id.
    const std::int32_t id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(),
                                                   nullptr);
    streams_[id];
    flush();
    return id;
  }

  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    // The close callback runs once the frame is written, so the stream is marked closed with this
    // code without an answer from the server.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    flush();
  }

  // Pumps the connection until `done()` holds; false on timeout or when the connection ends first.
  bool run_until(const std::function<bool()>& done, Ms timeout = Ms(10000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Asked before the check for the connection's end, so a condition met by the last bytes
      // still counts.
      if (done()) return true;
      if (eof_ || std::chrono::steady_clock::now() >= deadline) return done();
      pump(Ms(20));
    }
  }

  bool wait_stream_closed(std::int32_t id, Ms timeout = Ms(10000)) {
    return run_until([&] { return streams_[id].closed; }, timeout);
  }
  // Pumps until the server closes the connection.
  bool wait_connection_closed(Ms timeout = Ms(10000)) {
    return run_until([&] { return eof_; }, timeout);
  }

  // One read (waiting at most `wait`) and everything that is due written.
  void pump(Ms wait) {
    // Requests, acknowledgements and window updates must go out before the wait, or both sides
    // could wait for each other.
    flush();
    if (eof_) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A read of 0 is an orderly close and a negative one an error such as a reset; both end the
      // connection alike.
      eof_ = true;
      return;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
      eof_ = true;
      return;
    }
    flush();
  }

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
  };

  void flush() {
    if (fd_ < 0 || eof_) return;
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned bytes are valid only until the next call, so each block is sent whole before
      // another is asked for. 0 means nothing can be sent now, also when flow control holds a body
      // back.
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      std::size_t sent = 0;
      while (sent < static_cast<std::size_t>(n)) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would end the test
        // process with SIGPIPE.
        auto r = ::send(fd_, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
        if (r <= 0) {
          eof_ = true;
          return;
        }
        sent += static_cast<std::size_t>(r);
      }
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto& st = self->streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      st.status = std::stoi(v);
    } else {
      st.headers[n] = v;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto& st = static_cast<H2Client*>(user)->streams_[id];
    st.body.append(reinterpret_cast<const char*>(data), len);
    st.data_frames++;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_count_++;
      // A graceful shutdown may send two GOAWAY frames, the first with the highest possible id;
      // the latest one counts.
      self->goaway_last_stream_ = frame->goaway.last_stream_id;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self->streams_[frame->hd.stream_id].reset_received = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& st = static_cast<H2Client*>(user)->streams_[id];
    st.closed = true;
    st.error_code = code;
    return 0;
  }
  static ssize_t on_upload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* up = static_cast<Upload*>(source->ptr);
    // A body of 20000 bytes read with a length of 16384 goes out as 16384 and then 3616 bytes, the
    // second with the EOF flag. An empty body gives 0 bytes and EOF at once.
    std::size_t n = std::min(length, up->data.size() - up->offset);
    std::memcpy(buf, up->data.data() + up->offset, n);
    up->offset += n;
    if (up->offset == up->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool eof_ = false;
  int goaway_count_ = 0;
  // -1 stands for no GOAWAY yet, since 0 is a valid last stream id.
  std::int32_t goaway_last_stream_ = -1;
  std::map<std::int32_t, StreamResult> streams_;
  std::map<std::int32_t, std::shared_ptr<Upload>> uploads_;
};

}  // namespace corvane::proxy::server::testing
