/*
 * Signs in with a device code, reports on the saved login, or deletes it. The two command
 * coroutines build the login handle from the environment, await the matching work function and
 * pass its result to finish, which prints an error and gives the exit status. Sign-in fetches a
 * code, shows it, then races the completion against the code's deadline. Logout holds the token
 * file lock while it deletes.
 */
#include "cli/login_command.hpp"

#include <ostream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "runtime/select.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::cli {

namespace asio = boost::asio;
namespace chatgpt = providers::chatgpt;
using providers::GatewayResult;

namespace {

std::string_view status_line(chatgpt::LoginStatus status) {
  switch (status) {
    case chatgpt::LoginStatus::NotSignedIn:
      return "Not signed in. Run `corvane login chatgpt`.";
    case chatgpt::LoginStatus::Ready:
      return "ChatGPT login is ready.";
    case chatgpt::LoginStatus::WillRefresh:
      return "ChatGPT login is saved; it will refresh on the next request.";
    case chatgpt::LoginStatus::Expired:
      return "ChatGPT login has expired. Run `corvane login chatgpt`.";
  }
  // Reached only by a value outside the enumerators. Without a default case in the switch,
  // compilers can warn when a new status is not handled.
  return "";
}

gateway::GatewayError timed_out() {
  return chatgpt::chatgpt_error(408, "device login timed out; run `corvane login chatgpt` again");
}

// The stricter filter keeps the whole error on one line, even when its text contains line feeds.
int finish(Console& console, const GatewayResult<void>& result) {
  if (result) return 0;
  console.err << escape_server_text(result.error().display()) << '\n';
  return 1;
}

}  // namespace

// The parameters are references, so the caller must keep them alive until the coroutine has
// finished; run_login_command does so by holding them in its own frame.
asio::awaitable<GatewayResult<void>> run_login(Console& console, bool status, const chatgpt::ChatgptAuth& auth,
                                               const chatgpt::DeviceLoginOptions& options) {
  using Result = GatewayResult<void>;
  if (status) {
    auto login = chatgpt::chatgpt_login_status(auth);
    if (!login) {
      Result failed = std::unexpected(std::move(login.error()));
      co_return failed;
    }
    // Not signed in and expired are answers, not errors: they go to standard output and the
    // command ends with 0.
    console.out << status_line(*login) << '\n';
    co_return Result{};
  }

  auto code = co_await chatgpt::start_device_login(auth, options.login_timeout);
  if (!code) {
    Result failed = std::unexpected(std::move(code.error()));
    co_return failed;
  }
  // The code comes from a remote peer: it must stay on this line.
  console.err << fmt::format("Open {} and enter code: {}\n", escape_server_text(code->verification_url),
                             escape_server_text(code->user_code));
  console.err << "Waiting for ChatGPT sign-in (up to 15 minutes)...\n";
  console.err.flush();
  // The race below starts the completion before the timer, so a code that has already expired is
  // caught here, before any work begins on it.
  if (std::chrono::steady_clock::now() >= code->deadline) {
    Result failed = std::unexpected(timed_out());
    co_return failed;
  }
  // The completion is started first, so it wins whenever it is ready when the deadline fires.
  auto completing = chatgpt::complete_device_login(auth, *code, options);
  auto expiring = runtime::sleep_until(code->deadline);
  auto outcome = co_await runtime::first_of(std::move(completing), std::move(expiring));
  // The index follows the argument order of first_of: 0 is the completion, 1 the deadline.
  if (outcome.index() == 1) {
    Result failed = std::unexpected(timed_out());
    co_return failed;
  }
  Result completed = std::move(std::get<0>(outcome));
  if (!completed) co_return completed;
  console.out << "Signed in with ChatGPT. Use chatgpt/<model>, for example chatgpt/gpt-6-astra.\n";
  co_return Result{};
}

GatewayResult<void> remove_saved_login(const chatgpt::ChatgptAuth& auth) {
  std::error_code ec;
  std::filesystem::remove(auth.token_path, ec);
  // The error_code overload reports failure through ec instead of throwing. A missing file is no
  // failure, so logging out twice succeeds both times.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(chatgpt::oauth_cache_io_error(auth, ec));
  return {};
}

asio::awaitable<GatewayResult<void>> run_logout(Console& console, const chatgpt::ChatgptAuth& auth,
                                                std::chrono::steady_clock::duration lock_timeout) {
  using Result = GatewayResult<void>;
  // Taken before the delete, so another holder of the same lock cannot be halfway through using
  // the file when it disappears.
  auto lock = co_await chatgpt::lock_token_file(auth, lock_timeout);
  if (!lock) {
    Result failed = std::unexpected(std::move(lock.error()));
    co_return failed;
  }
  Result removed = remove_saved_login(auth);
  if (!removed) co_return removed;
  lock->lock.unlock();
  console.out << "Removed the saved ChatGPT login.\n";
  co_return Result{};
}

// The console is taken by value because an awaitable starts only when awaited; the copy lives in
// the coroutine frame rather than depending on the caller's object.
asio::awaitable<int> run_login_command(Console console, bool status) {
  const chatgpt::ChatgptAuth auth = chatgpt::chatgpt_auth_from_env();
  const chatgpt::DeviceLoginOptions options;
  auto result = co_await run_login(console, status, auth, options);
  co_return finish(console, result);
}

asio::awaitable<int> run_logout_command(Console console) {
  const chatgpt::ChatgptAuth auth = chatgpt::chatgpt_auth_from_env();
  const std::chrono::steady_clock::duration lock_timeout = chatgpt::kTokenLockTimeout;
  auto result = co_await run_logout(console, auth, lock_timeout);
  co_return finish(console, result);
}

}  // namespace corvane::cli
