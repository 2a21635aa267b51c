#pragma once
// The ChatGPT login's token file: where it lies, which OAuth issuer and HTTP client the login uses, how the file is
// read, filled in from the tokens' claims, judged usable and replaced, and the lock beside it that serialises its
// writers across processes and tasks. Nothing is cached: every operation reads the file again. No token ever goes
// into an error text.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "json/time.hpp"
#include "model/tokens.hpp"
#include "platform/file_lock.hpp"
#include "providers/provider.hpp"

namespace corvane::providers::chatgpt {

// The public client id sent by the device login and the refresh.
inline constexpr std::string_view oauth_client_id = "app_Cv7QmR2xK9pL4nT8wZ3yB6sD";
// The claim of an id or access token whose object holds "chatgpt_account_id".
inline constexpr std::string_view auth_claim_key = "https://api.corvane.io/auth";
// The built-in OAuth issuer; CORVANE_CHATGPT_ISSUER replaces it.
inline constexpr std::string_view kDefaultIssuer = "https://auth.chatgpt.com";
// Every OAuth call must finish (connect, head and body) within this.
inline constexpr std::chrono::seconds kOAuthRequestTimeout{30};
// How long lock_token_file keeps trying while another writer holds the lock.
inline constexpr std::chrono::steady_clock::duration kTokenLockTimeout = std::chrono::seconds(35);

// A stored token field that is there and not empty.
inline bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

struct ChatgptAuth {
  std::filesystem::path token_path;
  // The configuration folder, only when neither CHATGPT_TOKEN_DIR nor CHATGPT_AUTH_FILE is set.
  std::optional<std::filesystem::path> default_root;
  // The issuer's origin without a trailing "/"; nothing when CORVANE_CHATGPT_ISSUER holds an unusable address
  // (then every OAuth call fails before sending, see oauth_issuer).
  std::optional<std::string> issuer;
  // For the OAuth and device-login calls; each call bounds its whole exchange by kOAuthRequestTimeout. Not valid
  // when the process's upstream client was never started (library and test use): such calls must not be made.
  client::HttpClient client;
};

enum class LoginStatus { NotSignedIn, Ready, WillRefresh, Expired };

// The exclusive lock on the token file's ".lock" neighbour; released when dropped. The lock file stays.
struct TokenFileLock {
  platform::FileLock lock;
};

// Folder CHATGPT_TOKEN_DIR (even empty), else "chatgpt" in the configuration folder; file CHATGPT_AUTH_FILE, else
// "auth.json"; an absolute file alone decides.
ChatgptAuth chatgpt_auth_from_env();
// A handle for `token_path` with the configured issuer, the OAuth client and no default_root.
ChatgptAuth oauth_client(std::filesystem::path token_path);

// The issuer, or 500 "ChatGPT: CORVANE_CHATGPT_ISSUER is not a usable issuer address".
GatewayResult<std::string> oauth_issuer(const ChatgptAuth& auth);

// The parsed document, nothing when the file does not exist, 500 when it cannot be read, 401 when it is not JSON.
GatewayResult<std::optional<nlohmann::json>> read_token_document(const ChatgptAuth& auth);
// The tokens (bare or under "tokens") with claims filled in; nothing when there is no file.
GatewayResult<std::optional<model::Tokens>> load_tokens(const ChatgptAuth& auth);
// Replaces the file atomically. Over a previous document with a "tokens" object, the non-null new values go into
// it, "last_refresh" is set and everything else stays; otherwise the bare tokens are written. The caller holds the
// TokenFileLock and passes the document it read under it.
GatewayResult<void> save_tokens(const ChatgptAuth& auth, const model::Tokens& tokens,
                                const std::optional<nlohmann::json>& previous);

// The folder of token_path; "." when it has none.
std::filesystem::path parent_dir_or_dot(const ChatgptAuth& auth);
// 500 "ChatGPT: cannot read or update the OAuth cache <token_path>"; the cause is not shown.
gateway::GatewayError oauth_cache_io_error(const ChatgptAuth& auth, std::error_code cause = {});

// Creates the token folder (0700 for what it creates) and takes the lock without blocking a thread: tries, sleeps
// 50 ms, tries again until `timeout`; then 503 "ChatGPT: OAuth cache is busy; retry shortly".
boost::asio::awaitable<GatewayResult<TokenFileLock>> lock_token_file(
    const ChatgptAuth& auth, std::chrono::steady_clock::duration timeout = kTokenLockTimeout);

// The claims of a JWT (its second piece, strict unpadded base64url, bounded JSON); nothing on any failure.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token);
// expires_at from the access token's "exp" when missing; account_id from the claims when missing or empty.
void complete_tokens_from_claims(model::Tokens& tokens);
std::optional<std::string> account_id_from_claims(const std::optional<nlohmann::json>& id_claims,
                                                  const std::optional<nlohmann::json>& access_claims);

// A non-empty access token that expires more than 60 s from now.
bool tokens_usable(const model::Tokens& tokens);
// The saved account id; errors count as none.
std::optional<std::string> saved_account_id(const ChatgptAuth& auth);
// Usable tokens, or 401 asking for a login. Never refreshes.
GatewayResult<model::Tokens> require_usable_tokens(const ChatgptAuth& auth);
GatewayResult<LoginStatus> chatgpt_login_status(const ChatgptAuth& auth);

// "Now" for expiry checks and "last_refresh": the system clock unless a test set another (for every thread).
corvane::json::UtcTime token_clock_now();
void set_token_clock_override(std::optional<corvane::json::UtcTime> now);

}  // namespace corvane::providers::chatgpt
