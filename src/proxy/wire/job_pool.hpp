#pragma once
// The blocking pool the wire's conversion and rendering jobs run on when the proxy hands none over.
#include <boost/asio/thread_pool.hpp>

namespace corvane::proxy::wire {

// Made on first use and kept for the life of the process. The conversion permits let at most two jobs of one
// store run at once, so a few threads never leave an admitted job waiting for a thread.
boost::asio::thread_pool& wire_job_pool();

}  // namespace corvane::proxy::wire
