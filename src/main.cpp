// Process entry: builds the runtime, runs the main task on this thread and ends the process with its status.
#include <signal.h>

#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main_task.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using corvane::cli::Console;

  // Writes to a closed pipe or socket must fail with EPIPE, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::system_error& e) {
    std::cerr << fmt::format("Failed building the Runtime: {} (os error {})\n", e.code().message(), e.code().value());
    corvane::cli::exit_now(101);
  }

  Console console{std::cout, std::cerr};
  int status = 0;
  std::exception_ptr failure;
  asio::co_spawn(*io, corvane::cli::main_task(corvane::cli::collect_arguments(argc, argv), console),
                 [&](std::exception_ptr e, int result) {
                   failure = e;
                   status = result;
                 });
  io->run();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << fmt::format("internal error: {}\n", e.what());
    } catch (...) {
      std::cerr << "internal error\n";
    }
    status = 1;
  }
  // A status other than 0 ends the process at once; tasks still running are abandoned.
  if (status != 0) corvane::cli::exit_now(status);
  std::cout.flush();
  return 0;
}
