/*
 * Keeps the registry of live connections and passes shutdown requests on to them. The mutex guards
 * the flags, the deadline and the map; signals are triggered and connections called only after it
 * is released. Connections are held weakly, so the registry does not prolong their lives.
 * all_closed_ fires when the map is empty after stop_accepting(), or at once on a hard shutdown.
 */
#include "proxy/server/server_handle.hpp"

#include <vector>

namespace corvane::proxy::server {

ServerHandle::ServerHandle(boost::asio::any_io_executor ex) : graceful_(ex), hard_(ex), all_closed_(ex) {}

void ServerHandle::request_graceful_shutdown(std::optional<std::chrono::milliseconds> drain_deadline) {
  {
    std::lock_guard lock(mutex_);
    // The first call wins, its deadline included. The deadline is stored before the signal, so
    // whoever the signal wakes already finds it.
    if (graceful_sent_) return;
    graceful_sent_ = true;
    drain_deadline_ = drain_deadline;
  }
  graceful_.trigger();
  notify_all(false);
}

void ServerHandle::request_hard_shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (hard_sent_) return;
    hard_sent_ = true;
  }
  hard_.trigger();
  notify_all(true);
  // Dropped connections are not waited for.
  all_closed_.trigger();
}

void ServerHandle::notify_all(bool hard) {
  // Strong references are collected under the lock and used after it, so a connection that calls
  // back into this handle cannot deadlock on the mutex. An entry whose connection is already
  // destroyed but not yet removed is skipped.
  std::vector<std::shared_ptr<ConnectionControl>> live;
  {
    std::lock_guard lock(mutex_);
    live.reserve(connections_.size());
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) hard ? c->drop() : c->shutdown_gracefully();
}

std::optional<std::chrono::milliseconds> ServerHandle::drain_deadline() const {
  std::lock_guard lock(mutex_);
  return drain_deadline_;
}

std::size_t ServerHandle::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::uint64_t ServerHandle::add_connection(std::weak_ptr<ConnectionControl> connection) {
  bool graceful = false;
  bool hard = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    connections_.emplace(id, connection);
    // Read under the same lock as the insertion: a concurrent shutdown either shows in these flags
    // or finds the new entry in notify_all(). Both can happen, so a connection must tolerate being
    // told twice.
    graceful = graceful_sent_;
    hard = hard_sent_;
  }
  if (auto c = connection.lock()) {
    if (hard) {
      c->drop();
    } else if (graceful) {
      c->shutdown_gracefully();
    }
  }
  return id;
}

void ServerHandle::remove_connection(std::uint64_t id) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    drained = !accepting_ && connections_.empty();
  }
  if (drained) all_closed_.trigger();
}

void ServerHandle::stop_accepting() {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    // With no connection left, no later remove_connection() would fire the signal, so it has to
    // happen here.
    drained = connections_.empty();
  }
  if (drained) all_closed_.trigger();
}

}  // namespace corvane::proxy::server
