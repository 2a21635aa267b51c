#pragma once
// Executors that run one job at a time: strands, and the runtime's shards (single-threaded contexts).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace corvane::runtime {

// The shard this thread serves, when it is a shard thread: its context and its index in its runtime.
struct ShardSlot {
  boost::asio::io_context* context = nullptr;
  std::size_t index = 0;
};
ShardSlot this_thread_shard() noexcept;

// `ex` itself when it already runs one job at a time (a strand, or the shard this thread serves), else a new
// strand over it. What is handed to it never runs concurrently with itself.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace corvane::runtime
