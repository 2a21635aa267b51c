#pragma once
// The protocol-neutral request/response interface that every route, layer and protocol front end meets at.
// HTTP/1.1 (and later HTTP/2) connections turn wire traffic into a `Request`, call one `Service`, and write the
// `Response` back; nothing here knows about a particular wire.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::proxy::server {

// Header list in arrival order. Names are stored lower-case (as HTTP/2 requires), lookups ignore case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Removes every field whose (lower-case) name `drop` accepts, in one pass.
  template <class Pred>
  void remove_if(Pred drop) {
    std::erase_if(fields_, [&drop](const Field& f) { return drop(std::string_view(f.name)); });
  }
  // First value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// A header name is an RFC 9110 token; a value holds no CR, LF or NUL. The connection refuses to write others.
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

// Typed values attached to a request or response by layers (one value per type). A value that moves without
// throwing and fits kInlineBytes is kept in its item, with no allocation of its own; a larger one on the heap.
class Extensions {
 public:
  // Built in place from `value` (copied or moved, as given).
  template <class V>
  void insert(V&& value) {
    using T = std::decay_t<V>;
    static_assert(std::is_copy_constructible_v<T>, "extension values are copied with their request");
    if (T* existing = get<T>()) {
      *existing = std::forward<V>(value);
      return;
    }
    // A request gathers a few values, layer by layer: room for them at once rather than growth at each.
    if (items_.empty()) items_.reserve(4);
    items_.emplace_back(std::in_place_type<T>, std::forward<V>(value));
  }
  template <class T>
  T* get() {
    for (auto& item : items_) {
      if (item.tag == tag_of<T>()) return item.template value<T>();
    }
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& item : items_) {
      if (item.tag == tag_of<T>()) return const_cast<Item&>(item).template value<T>();
    }
    return nullptr;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  static constexpr std::size_t kInlineBytes = 128;

  // One address per type: a value is found by comparing it, with no type name compared.
  template <class T>
  static const void* tag_of() noexcept {
    static constexpr char tag = 0;
    return &tag;
  }
  template <class T>
  static constexpr bool kInline = sizeof(T) <= kInlineBytes && alignof(T) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<T>;

  enum class Op { Copy, Move, Destroy };

  class Item {
   public:
    template <class T, class V>
    Item(std::in_place_type_t<T>, V&& value) : tag(tag_of<T>()), manage_(&manage<T>) {
      if constexpr (kInline<T>) {
        ::new (static_cast<void*>(storage_)) T(std::forward<V>(value));
      } else {
        ::new (static_cast<void*>(storage_)) T*(new T(std::forward<V>(value)));
      }
    }
    Item(const Item& other) : tag(other.tag), manage_(other.manage_) { manage_(Op::Copy, *this, other); }
    Item(Item&& other) noexcept : tag(other.tag), manage_(other.manage_) { manage_(Op::Move, *this, other); }
    Item& operator=(const Item& other) {
      if (this != &other) {
        Item copy(other);
        *this = std::move(copy);
      }
      return *this;
    }
    Item& operator=(Item&& other) noexcept {
      if (this != &other) {
        manage_(Op::Destroy, *this, *this);
        tag = other.tag;
        manage_ = other.manage_;
        manage_(Op::Move, *this, other);
      }
      return *this;
    }
    ~Item() { manage_(Op::Destroy, *this, *this); }

    template <class T>
    T* value() noexcept {
      if constexpr (kInline<T>) {
        return std::launder(reinterpret_cast<T*>(storage_));
      } else {
        return *std::launder(reinterpret_cast<T**>(storage_));
      }
    }

    const void* tag;

   private:
    // Copy and Move build this item's value from `other`'s (a moved-from value is still destroyed with its item);
    // Destroy ends this item's value.
    template <class T>
    static void manage(Op op, Item& self, const Item& other) {
      Item& from = const_cast<Item&>(other);
      if constexpr (kInline<T>) {
        switch (op) {
          case Op::Copy: ::new (static_cast<void*>(self.storage_)) T(*from.value<T>()); break;
          case Op::Move: ::new (static_cast<void*>(self.storage_)) T(std::move(*from.value<T>())); break;
          case Op::Destroy: std::destroy_at(self.value<T>()); break;
        }
      } else {
        T** mine = std::launder(reinterpret_cast<T**>(self.storage_));
        T** theirs = std::launder(reinterpret_cast<T**>(from.storage_));
        switch (op) {
          case Op::Copy: ::new (static_cast<void*>(self.storage_)) T*(new T(**theirs)); break;
          case Op::Move:
            ::new (static_cast<void*>(self.storage_)) T*(*theirs);
            *theirs = nullptr;
            break;
          case Op::Destroy: delete *mine; break;
        }
      }
    }

    void (*manage_)(Op, Item&, const Item&);
    alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  };
  std::vector<Item> items_;
};

// Why a body could not be produced or read. For request bodies this is a transport failure; for response bodies
// it is the producer's failure, which ends the response without its proper end (the client sees a cut answer).
struct BodyError {
  std::string message;
  // A request body that stopped arriving (or still arrived when the server began to drain): answered 408.
  bool timed_out = false;
  // A request body whose framing declares more than the reader's limit (RequestBody::limit_declared): 413.
  bool too_large = false;
  // A request body whose framing is broken (a chunk size that is no hexadecimal number of at most 16 digits): 400.
  bool malformed = false;
};

// One frame of a body: bytes, or nothing at the end of the body.
using BodyFrame = std::expected<std::optional<std::string>, BodyError>;

// Pull source of the request body. Read it only while the service call that received it is running; after the
// service returned, reads fail. A body left unread makes an HTTP/1.1 connection close after the response.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual boost::asio::awaitable<BodyFrame> next() = 0;
  // The declared length, when the client sent one.
  virtual std::optional<std::uint64_t> length_hint() const = 0;
  // True once the end of the body has been read.
  virtual bool finished() const = 0;
  // The whole body at once when it is in memory and still unread, which reads it to its end; else nothing, and
  // the body is as it was.
  virtual std::optional<std::string> take_whole() { return std::nullopt; }
  // The reader takes at most `limit` bytes: a body whose framing declares sizes ahead of its bytes (chunks) fails
  // its next frame as too large once they would take it past that, rather than waiting for bytes it will refuse.
  virtual void limit_declared(std::uint64_t limit) { (void)limit; }
};

struct ReadBodyError {
  enum class Kind { TooLarge, Transport, TimedOut, Malformed };
  Kind kind;
  std::string message;
};

// Reads the whole request body, failing with TooLarge as soon as it would exceed `limit` bytes (a declared
// length above the limit fails before anything is read, so no "100 Continue" is sent for it).
boost::asio::awaitable<std::expected<std::string, ReadBodyError>> read_body(RequestBody& body, std::size_t limit);
// What read_body would give, when that needs no wait (a body in memory, or one declared over the limit); else
// nothing, and the body is untouched.
std::optional<std::expected<std::string, ReadBodyError>> read_body_at_hand(RequestBody& body, std::size_t limit);

// A request body of bytes already in memory (one frame, its length declared), for layers that read the body
// and hand it on.
std::shared_ptr<RequestBody> body_from_bytes(std::string bytes);

// Pull source of a streamed response body of unknown length. Each frame is written out as soon as it is
// produced; an error ends the response without its terminator.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyFrame> next() = 0;
  // The frame next() would give when the source has it at hand, else nothing (then next() is awaited). Lets the
  // writer put frames that need no wait out together, without watching the client for each.
  virtual std::optional<BodyFrame> ready_frame() { return std::nullopt; }
};

// The per-connection first-headers record: the peer and a flag shared by the connection and all its requests,
// set once the connection's first request reaches the router. Copies share the flag.
class FirstHeadersReceived {
 public:
  explicit FirstHeadersReceived(boost::asio::ip::tcp::endpoint peer)
      : peer_(peer), flag_(std::make_shared<std::atomic<bool>>(false)) {}

  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  void mark() const { flag_->store(true, std::memory_order_relaxed); }
  bool received() const { return flag_->load(std::memory_order_relaxed); }

 private:
  boost::asio::ip::tcp::endpoint peer_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct ConnectionInfo {
  boost::asio::ip::tcp::endpoint peer;
  bool tls = false;
  // Plain mode only.
  std::optional<FirstHeadersReceived> first_headers;
  // The signal whose slot the service call's coroutine thread takes its cancellation from (the connection's or
  // the stream's), set by the front end for the length of the call. A layer that awaits the rest of the call in
  // that same thread may emit it to end the call; one that runs the rest as a task of its own clears it. Null
  // when the caller offers none.
  boost::asio::cancellation_signal* call_cancel = nullptr;
};

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // origin form: path and query
  int version = 11;    // 10, 11 or 20
  Headers headers;
  std::shared_ptr<RequestBody> body;  // never null
  ConnectionInfo connection;
  Extensions extensions;

  std::string_view path() const;   // target up to '?'
  std::string_view query() const;  // after '?', empty when none
};

using ResponseBody = std::variant<std::string, std::unique_ptr<BodySource>>;

// Framing headers ("content-length", "transfer-encoding", "connection", ...) belong to the connection: any the
// service sets are dropped and the connection writes its own.
struct Response {
  std::uint16_t status = 200;
  Headers headers;
  ResponseBody body;
  Extensions extensions;

  static Response text(std::uint16_t status, std::string body, std::string_view content_type = "text/plain");
  static Response empty(std::uint16_t status);
  static Response stream(std::uint16_t status, std::unique_ptr<BodySource> body);
};

// A service answers one request. It must stay alive while the awaitables it returned are running; one service
// value is shared by every connection of a server, and may be called concurrently. The request is handed over by
// reference, so a layer that passes it on costs no move; whatever must outlive the call is moved out of it.
using Service = std::function<boost::asio::awaitable<Response>(Request&&)>;
using Layer = std::function<Service(Service)>;

// Outermost layer of the plain server: marks the connection's first headers as received, so the connection's
// first-headers deadline no longer applies, then calls `inner` unchanged.
Service mark_first_headers(Service inner);

}  // namespace corvane::proxy::server
