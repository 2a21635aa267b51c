#pragma once
// The main task: validates the command line, answers help requests and runs exactly one command.
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/config_commands.hpp"  // Console

namespace corvane::cli {

// Runs on the process's main thread. `args` are the raw process arguments, program name first. Returns the
// exit status: 0 when the task completes, 2 for a rejected command line, or the status a command ends the
// process with; the process entry flushes the streams and ends at once on a non-zero status. `runtime` is the
// executor of the multi-threaded runtime, handed to commands that serve.
boost::asio::awaitable<int> main_task(std::vector<std::string> args, Console console,
                                      boost::asio::any_io_executor runtime = {});

// Collects the process arguments as given (no decoding; main_task checks them).
std::vector<std::string> collect_arguments(int argc, char** argv);

}  // namespace corvane::cli
