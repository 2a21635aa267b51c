#pragma once
// `login chatgpt` (device-code sign-in), `login chatgpt --status` and `logout chatgpt`. Each prints its result and
// ends with status 0, or prints the error's display text on standard error and ends with status 1.
#include <boost/asio/awaitable.hpp>

#include "cli/config_commands.hpp"  // Console
#include "providers/chatgpt/auth.hpp"
#include "providers/chatgpt/storage.hpp"

namespace corvane::cli {

// The status report (no network, nothing written), or the sign-in: the code is shown, then the completion runs
// against the code's deadline and is abandoned where it stands when the deadline passes first.
boost::asio::awaitable<providers::GatewayResult<void>> run_login(
    Console& console, bool status, const providers::chatgpt::ChatgptAuth& auth,
    const providers::chatgpt::DeviceLoginOptions& options = {});

// Deletes the token file under the token file lock (which creates the folder and the lock file when missing).
boost::asio::awaitable<providers::GatewayResult<void>> run_logout(
    Console& console, const providers::chatgpt::ChatgptAuth& auth,
    std::chrono::steady_clock::duration lock_timeout = providers::chatgpt::kTokenLockTimeout);

// Deletes the token file; a missing one counts as deleted. The caller holds the lock.
providers::GatewayResult<void> remove_saved_login(const providers::chatgpt::ChatgptAuth& auth);

// The commands as the main task runs them, with the login handle from the environment; the exit status.
boost::asio::awaitable<int> run_login_command(Console console, bool status);
boost::asio::awaitable<int> run_logout_command(Console console);

}  // namespace corvane::cli
