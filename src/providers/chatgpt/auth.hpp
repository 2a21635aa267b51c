#pragma once
// Talking to the OAuth issuer: the device-code sign-in (ask for a code, poll until the user approved it, exchange
// the grant for tokens and save them under the token file lock), the bounded reader of every OAuth reply and the
// turning of a token reply into usable tokens. Every call goes through the login handle's client and must finish
// within kOAuthRequestTimeout; no token, code or verifier ever reaches an error text.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "model/tokens.hpp"
#include "providers/chatgpt/storage.hpp"

namespace corvane::providers::chatgpt {

// The whole sign-in after the code was shown, lock wait and save included.
inline constexpr std::chrono::seconds kDeviceLoginTimeout{900};
inline constexpr std::uint64_t kDefaultPollInterval = 5;
inline constexpr std::uint64_t kMaxPollInterval = 900;
// Largest OAuth reply body; exactly this many bytes are accepted.
inline constexpr std::uint64_t kOAuthBodyLimit = 1048576;

struct DeviceCode {
  std::string device_auth_id;
  std::string user_code;  // as the issuer sent it; escape before showing it
  std::chrono::seconds interval{kDefaultPollInterval};
  std::string verification_url;
  std::chrono::steady_clock::time_point deadline;
};

// The asynchronous wait between polls; tests replace it to run without real pauses.
using SleepFn = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

struct DeviceLoginOptions {
  SleepFn sleep;  // empty: a real asynchronous sleep
  std::chrono::steady_clock::duration login_timeout = kDeviceLoginTimeout;
  std::chrono::steady_clock::duration lock_timeout = kTokenLockTimeout;
};

// The issuer followed by "/codex/device".
std::string device_verification_url(std::string_view issuer);
// The issuer followed by "/oauth/token".
std::string oauth_token_url(std::string_view issuer);

// The reply's "interval": a non-negative integer number, or a string "[+]digits" that fits 64 bits; else nothing.
std::optional<std::uint64_t> parse_device_interval(const nlohmann::json& reply);

// Asks the issuer for a device code. The deadline is set `login_timeout` after the reply was read.
boost::asio::awaitable<GatewayResult<DeviceCode>> start_device_login(
    const ChatgptAuth& auth, std::chrono::steady_clock::duration login_timeout = kDeviceLoginTimeout);

// Polls until the user approved the code (403 and 404 mean not yet), exchanges the grant and saves the tokens under
// the token file lock. Runs until it ends; the caller bounds it by the code's deadline.
boost::asio::awaitable<GatewayResult<void>> complete_device_login(const ChatgptAuth& auth, const DeviceCode& code,
                                                                  const DeviceLoginOptions& options = {});

// The seams of a refresh: the lock's wait and the save (tests make it fail).
using SaveTokensFn = std::function<GatewayResult<void>(const ChatgptAuth&, const model::Tokens&,
                                                       const std::optional<nlohmann::json>&)>;
struct RefreshOptions {
  std::chrono::steady_clock::duration lock_timeout = kTokenLockTimeout;
  SaveTokensFn save;  // empty: save_tokens
};

// Usable tokens for a request. The common path reads the file without the lock and contacts nobody; tokens within
// 60 s of expiry are refreshed under the token file lock, after a second read that finds what another task or
// process may have refreshed meanwhile. The lock is released before this returns.
boost::asio::awaitable<GatewayResult<model::Tokens>> ensure_fresh_tokens(const ChatgptAuth& auth,
                                                                         const RefreshOptions& options);
boost::asio::awaitable<GatewayResult<model::Tokens>> ensure_fresh_tokens(const ChatgptAuth& auth);

// Trades the refresh token read under the lock for new tokens and saves them; the caller holds the lock. Tokens the
// issuer gave but that could not be saved are kept for this process (keyed by token path) so that the next
// ensure_fresh_tokens saves them instead of sending a refresh token the issuer may have retired.
boost::asio::awaitable<GatewayResult<model::Tokens>> refresh_oauth_tokens(const ChatgptAuth& auth,
                                                                          const model::Tokens& current,
                                                                          const RefreshOptions& options);

// A reply's JSON value. A status outside 200-299 is `label` with that status and the body is not read; otherwise
// the body is read within `deadline` and kOAuthBodyLimit and parsed under the OAuth JSON budget (502 errors).
boost::asio::awaitable<GatewayResult<nlohmann::json>> read_oauth_json(client::HttpResponse response,
                                                                     std::string_view label,
                                                                     client::SteadyTime deadline);

// Tokens from a token reply: the previous refresh and id tokens kept when the reply has none, the expiry from
// "expires_at", "expires_in" or the access token's claims, the account id from the claims or the previous tokens.
// Tokens that are not usable are 502 "OAuth response has no usable token expiry".
GatewayResult<model::Tokens> tokens_from_oauth_response(const nlohmann::json& reply,
                                                        const std::optional<model::Tokens>& previous);

}  // namespace corvane::providers::chatgpt
