// Process entry: builds the runtime, runs the main task to its end and ends the process with its status.
#include <signal.h>

#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "cli/config_commands.hpp"
#include "cli/console.hpp"
#include "cli/main_task.hpp"
#include "client/upstream_client.hpp"
#include "platform/os_error.hpp"
#include "platform/standard_descriptors.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  using corvane::cli::exit_now;

  // Before anything opens a descriptor: a closed standard input must read as its end, not as whatever the runtime
  // opens first (its wake-up counter would be read as typed answers, and its wake-ups lost).
  if (auto opened = corvane::platform::open_closed_standard_descriptors(); !opened) {
    std::cerr << fmt::format("Failed opening /dev/null on a closed standard descriptor: {}\n",
                             corvane::platform::os_error_text(opened.error()));
    exit_now(101);
  }

  // Writes to a closed pipe or socket must fail with EPIPE, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto runtime = corvane::runtime::Runtime::create();
  if (!runtime) {
    std::cerr << fmt::format("Failed building the Runtime: {} (os error {})\n", runtime.error().message(),
                             runtime.error().value());
    exit_now(101);
  }
  (*runtime)->make_current();

  // The upstream client lives on the runtime's own executor; a failed build is kept and reported where it is used.
  (void)corvane::client::start_shared_upstream_client((*runtime)->executor());

  corvane::cli::Console console = corvane::cli::standard_console();
  int status = 1;
  try {
    // The main task runs on this thread, so a command that blocks (console reads, docker, a refresh) never
    // holds one of the runtime's workers.
    auto task =
        corvane::cli::main_task(corvane::cli::collect_arguments(argc, argv), console, (*runtime)->executor());
    status = (*runtime)->run_on_this_thread(std::move(task));
  } catch (const std::exception& e) {
    std::cerr << fmt::format("internal error: {}\n", e.what());
  } catch (...) {
    std::cerr << "internal error\n";
  }

  // A status other than 0 ends the process at once: the runtime is not shut down and running tasks are abandoned.
  if (status != 0) exit_now(status);
  std::cout.flush();
  runtime->reset();  // stops and joins the worker threads and the blocking pool
  return 0;
}
