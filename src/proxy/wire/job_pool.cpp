#include "proxy/wire/job_pool.hpp"

namespace corvane::proxy::wire {

boost::asio::thread_pool& wire_job_pool() {
  // Never destroyed: a job abandoned by its request may still be running while the process exits.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace corvane::proxy::wire
