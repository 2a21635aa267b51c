/*
 * Reads, replaces and locks the OAuth token file and decides whether the tokens in it can still be
 * used. load_tokens parses the file, accepts a nested or a flat layout and fills gaps from the
 * tokens' own claims; the login status, the saved account and the synchronous token check all
 * build on it. save_tokens writes through a temporary file and a rename, but takes no lock itself,
 * so a caller that reads, changes and saves should hold the result of lock_token_file throughout.
 * Expiry checks and refresh stamps share one process-wide clock that can be overridden.
 */
#include "providers/chatgpt/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

#include "client/upstream_client.hpp"
#include "config/file.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/file_read.hpp"
#include "platform/uuid.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "runtime/select.hpp"

namespace corvane::providers::chatgpt {

using gateway::GatewayError;
using model::Tokens;

namespace {

constexpr std::chrono::steady_clock::duration kLockRetryStep = std::chrono::milliseconds(50);
constexpr int kTempNameAttempts = 100;

// The smallest 64-bit value marks "no override", which leaves 0, the epoch itself, usable as an
// override.
constexpr std::int64_t kNoClockOverride = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_clock_override{kNoClockOverride};  // nanoseconds since the epoch

// Unset or empty: the built-in issuer. Anything validated_base_url refuses stays refused rather than quietly
// falling back, so a mistyped setting never sends the login elsewhere than the user meant.
std::optional<std::string> configured_issuer() {
  auto value = platform::env_get("CORVANE_CHATGPT_ISSUER");
  if (!value || value->empty()) return std::string(kDefaultIssuer);
  auto valid = validated_base_url(*value);
  // An empty result is stored in auth.issuer and becomes a 500 only when oauth_issuer is called,
  // so saved tokens can still be loaded under a bad setting.
  if (!valid) return std::nullopt;
  while (!valid->empty() && valid->back() == '/') valid->pop_back();
  return valid;
}

GatewayError invalid_cache_error(const ChatgptAuth& auth) {
  return chatgpt_error(401, "invalid OAuth cache " + auth.token_path.string() + "; run `corvane login chatgpt`");
}

GatewayError busy_error() { return chatgpt_error(503, "OAuth cache is busy; retry shortly"); }


// Whole seconds since the epoch; a clock before it counts as 0.
std::uint64_t now_seconds() {
  const std::int64_t seconds = json::unix_seconds(token_clock_now());
  // Casting a negative count straight to unsigned would turn it into an enormous time and spoil
  // the expiry comparison.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The six-value alphabet index of A-Z a-z 0-9 - _; -1 for anything else.
int base64url_value(char c) {
  // The ranges follow the base64 order: 'A' is 0, 'a' is 26 and '0' is 52. The '+' and '/' of the
  // standard alphabet are refused.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url; a lone last character and non-zero bits left over after the last byte are refused.
std::optional<std::string> decode_base64url(std::string_view text) {
  // One character left over carries six bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits are not cleared; they shift out at the top, and just the low count bits are still
    // unread. For "QUI" the values 16, 20 and 8 give 'A' after the second character with four bits
    // left, then 'B' after the third with two zero bits left.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Without this check several texts would decode to the same bytes: "QUJ" also yields "AB", but
  // its leftover bits are 01, so it is refused.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// An empty result has two meanings: with failure set the read went wrong, with failure clear there
// is no file. Callers have to look at failure before they treat the file as absent.
std::optional<std::string> read_file_bytes(const ChatgptAuth& auth, std::error_code& failure) {
  auto missing = [](std::error_code ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  };
  // With a default root the file is opened by fixed parts below that root and token_path is not
  // consulted, so both must name the same place, as chatgpt_auth_from_env arranges.
  if (auth.default_root) {
    const std::array<std::filesystem::path, 1> parts{"chatgpt"};
    auto opened = config::open_if_exists(*auth.default_root, parts, "auth.json");
    if (!opened) {
      failure = opened.error();
      return std::nullopt;
    }
    if (!*opened) return std::nullopt;
    auto bytes = (*opened)->read_all();
    if (!bytes) {
      failure = bytes.error();
      return std::nullopt;
    }
    return std::move(*bytes);
  }
  auto bytes = platform::read_regular_file(auth.token_path);
  if (!bytes) {
    if (!missing(bytes.error())) failure = bytes.error();
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::expected<std::string, std::error_code> temp_name() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto random = platform::uuid_v4();
  if (!random) return std::unexpected(random.error());
  std::string name = ".tmp";
  // Each random byte picks one of 62 characters; byte 200 gives index 14, which is 'o'. The name
  // need not be unique, since the exclusive create in replace_token_file detects a clash.
  for (std::size_t i = 0; i < 6; ++i) name += kChars[random->bytes[i] % kChars.size()];
  return name;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A new owner-only file beside the token file, filled, synced and renamed over it; the folder is synced after.
// The temporary file never outlives a failure.
std::expected<void, std::error_code> replace_token_file(const ChatgptAuth& auth, std::string_view bytes) {
  std::error_code ec;
  // The temporary file goes in the token file's own folder because rename cannot move a file
  // across file systems.
  const std::filesystem::path dir = std::filesystem::absolute(parent_dir_or_dot(auth), ec);
  if (ec) return std::unexpected(ec);
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto name = temp_name();
    if (!name) return std::unexpected(name.error());
    tmp = dir / *name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A name already taken or an interrupted call leads to another try with a new name, up to 100
    // in all. Any other error, such as a missing folder, ends the loop at once.
    if (fd < 0 && ((errno != EEXIST && errno != EINTR) || attempt + 1 >= kTempNameAttempts)) {
      return std::unexpected(last_error());
    }
  }
  // The error arrives as an argument, captured before close and unlink run, because either call
  // may overwrite errno.
  auto fail = [&](std::error_code err) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // The umask may have taken bits from the mode; the file must be exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) return fail(last_error());
  // The data is synced before the rename; otherwise a crash could leave the token file's name on a
  // file whose contents never reached the disk.
  if (!platform::write_all(fd, bytes) || ::fsync(fd) != 0) return fail(last_error());
  const int closed = ::close(fd);
  // Cleared before the result is checked, so that fail does not close the same number again; by
  // then it could belong to a file opened by another thread.
  fd = -1;
  if (closed != 0) return fail(last_error());
  if (::rename(tmp.c_str(), auth.token_path.c_str()) != 0) return fail(last_error());
  // An error from this last step is returned although the new file already stands under the token
  // file's name.
  return platform::sync_dir(dir);
}

}  // namespace

json::UtcTime token_clock_now() {
  // Relaxed order is enough because the atomic value stands alone and guards no other data.
  const std::int64_t nanos = g_clock_override.load(std::memory_order_relaxed);
  if (nanos == kNoClockOverride) return json::utc_now();
  return json::UtcTime(std::chrono::nanoseconds(nanos));
}

// Passing nothing brings the system clock back. The override reaches the whole process, both
// expiry checks and the last_refresh stamp.
void set_token_clock_override(std::optional<json::UtcTime> now) {
  g_clock_override.store(now ? now->time_since_epoch().count() : kNoClockOverride, std::memory_order_relaxed);
}

ChatgptAuth oauth_client(std::filesystem::path token_path) {
  ChatgptAuth auth;
  auth.token_path = std::move(token_path);
  auth.issuer = configured_issuer();
  // The process's upstream transport (one pool on the runtime); OAuth calls bound their own exchange.
  if (auto shared = client::shared_upstream_client()) auth.client = shared->http_client;
  return auth;
}

ChatgptAuth chatgpt_auth_from_env() {
  const auto dir_setting = platform::env_get("CHATGPT_TOKEN_DIR");
  const auto file_setting = platform::env_get("CHATGPT_AUTH_FILE");
  const std::filesystem::path dir = dir_setting ? std::filesystem::path(*dir_setting) : config::config_dir() / "chatgpt";
  const std::filesystem::path file(file_setting ? *file_setting : std::string("auth.json"));
  // An absolute file setting ignores the folder. With the folder /a, the file b.json gives
  // /a/b.json, while /c/d.json is used as it stands.
  ChatgptAuth auth = oauth_client(file.is_absolute() ? file : dir / file);
  // Set only when neither variable is present, because read_file_bytes would otherwise open the
  // default file and pass over the user's choice.
  if (!dir_setting && !file_setting) auth.default_root = config::config_dir();
  return auth;
}

GatewayResult<std::string> oauth_issuer(const ChatgptAuth& auth) {
  if (!auth.issuer) return std::unexpected(chatgpt_error(500, "CORVANE_CHATGPT_ISSUER is not a usable issuer address"));
  return *auth.issuer;
}

std::filesystem::path parent_dir_or_dot(const ChatgptAuth& auth) {
  std::filesystem::path dir = auth.token_path.parent_path();
  // A bare file name has an empty parent path, which the folder check and absolute() could not use
  // as the working folder.
  if (dir.empty()) return ".";
  return dir;
}

// The error code is left unnamed and does not reach the message, which tells just the path.
GatewayError oauth_cache_io_error(const ChatgptAuth& auth, std::error_code) {
  return chatgpt_error(500, "cannot read or update the OAuth cache " + auth.token_path.string());
}

// A missing file is an empty result, not an error. A file that cannot be read is a 500, and one
// that does not parse is a 401 that asks for a new login.
GatewayResult<std::optional<nlohmann::json>> read_token_document(const ChatgptAuth& auth) {
  std::error_code failure;
  auto bytes = read_file_bytes(auth, failure);
  if (failure) return std::unexpected(oauth_cache_io_error(auth, failure));
  if (!bytes) return std::optional<nlohmann::json>{};
  auto parsed = json::parse_json(*bytes);
  if (!parsed) return std::unexpected(invalid_cache_error(auth));
  return std::optional<nlohmann::json>(std::move(*parsed));
}

GatewayResult<std::optional<Tokens>> load_tokens(const ChatgptAuth& auth) {
  auto document = read_token_document(auth);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::optional<Tokens>{};
  nlohmann::json& doc = **document;
  nlohmann::json value;
  // Two layouts are read: the tokens inside a "tokens" member, or the whole document as the
  // tokens, which is what save_tokens writes when it has no nested document to extend. Moving out
  // of doc is fine because the document is local to this call.
  if (doc.is_object() && doc.contains("tokens")) {
    value = std::move(doc["tokens"]);
  } else {
    value = std::move(doc);
  }
  auto tokens = model::tokens_from_json(std::move(value));
  if (!tokens) return std::unexpected(invalid_cache_error(auth));
  // Fills the copy in memory; the file is not rewritten.
  complete_tokens_from_claims(*tokens);
  return std::optional<Tokens>(std::move(*tokens));
}

GatewayResult<void> save_tokens(const ChatgptAuth& auth, const Tokens& tokens,
                                const std::optional<nlohmann::json>& previous) {
  nlohmann::json fresh = model::tokens_to_json(tokens);
  nlohmann::json document;
  // A previous document with a "tokens" object is copied and updated in place, so members this
  // code does not know survive. In any other case the fresh tokens become the whole document,
  // without a last_refresh stamp.
  if (previous && previous->is_object()) {
    auto old_tokens = previous->find("tokens");
    if (old_tokens != previous->end() && old_tokens->is_object()) {
      document = *previous;
      nlohmann::json& kept = document["tokens"];
      for (const char* name : {"access_token", "refresh_token", "id_token", "account_id", "expires_at"}) {
        const nlohmann::json& value = fresh[name];
        // A null value leaves the old one standing, so a refresh that brings no new refresh_token
        // does not erase the saved one.
        if (!value.is_null()) kept[name] = value;
      }
      std::string stamp;
      json::append_rfc3339(stamp, token_clock_now());
      document["last_refresh"] = std::move(stamp);
    }
  }
  // Still null means that the merge above did not happen.
  if (document.is_null()) document = std::move(fresh);
  const std::string text = json::to_json_string(document);
  if (auto written = replace_token_file(auth, text); !written) {
    return std::unexpected(oauth_cache_io_error(auth, written.error()));
  }
  return {};
}

// Holds auth by reference across suspensions, so it must outlive the awaitable. The lock sits on a
// separate ".lock" file because each save renames a new file over the token file, and a lock on
// the old one would no longer protect the path.
boost::asio::awaitable<GatewayResult<TokenFileLock>> lock_token_file(const ChatgptAuth& auth,
                                                                     std::chrono::steady_clock::duration timeout) {
  const std::filesystem::path dir = parent_dir_or_dot(auth);
  std::error_code ec;
  // Only what is created here is made private: an existing folder chosen by the user (the working folder, say)
  // keeps its mode.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (auto made = platform::ensure_private_dir(dir); !made) {
      GatewayResult<TokenFileLock> failed = std::unexpected(oauth_cache_io_error(auth, made.error()));
      co_return failed;
    }
  }
  std::filesystem::path lock_path = auth.token_path;
  lock_path += ".lock";
  // Created once, never truncated; a symbolic link planted in its place is refused.
  int fd;
  do {
    // This descriptor just makes sure the file exists and is closed again; the lock is taken by
    // path further down.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    GatewayResult<TokenFileLock> failed = std::unexpected(oauth_cache_io_error(auth, last_error()));
    co_return failed;
  }
  ::close(fd);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The attempt comes before the deadline check, so a timeout of zero still gets one try. With
    // 120 ms the tries fall at about 0, 50, 100 and 150 ms, so the wait can overrun by up to
    // roughly one step.
    auto held = platform::FileLock::try_lock(lock_path, 0600);
    if (held) {
      GatewayResult<TokenFileLock> out = TokenFileLock{std::move(*held)};
      co_return out;
    }
    // Only "try again" is worth waiting for. Any other lock error ends the wait at once, with the
    // same busy error as a timeout.
    if (held.error() != std::errc::resource_unavailable_try_again || std::chrono::steady_clock::now() >= deadline) {
      GatewayResult<TokenFileLock> failed = std::unexpected(busy_error());
      co_return failed;
    }
    // Suspends the coroutine between tries instead of blocking its thread.
    co_await runtime::sleep_for(kLockRetryStep);
  }
}

// Takes the text between the first and second dot, or all the rest if there is no second one:
// "a.b.c" gives "b". Padding is cut off first because the decoder refuses '='. A token without a
// dot, or with a payload that does not decode, gives nothing rather than an error, so callers
// simply go without claims.
std::optional<nlohmann::json> decode_jwt_payload(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto parsed = json::json_from_slice_bounded(*bytes, json::OAUTH_JSON_BUDGET);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> account_id_from_claims(const std::optional<nlohmann::json>& id_claims,
                                                  const std::optional<nlohmann::json>& access_claims) {
  // The ID token's claims are asked first. A missing, empty or non-text id there falls through to
  // the access token's claims.
  for (const auto* claims : {&id_claims, &access_claims}) {
    if (!*claims || !(*claims)->is_object()) continue;
    auto auth = (*claims)->find(auth_claim_key);
    if (auth == (*claims)->end() || !auth->is_object()) continue;
    auto id = auth->find("chatgpt_account_id");
    if (id != auth->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      return id->get<std::string>();
    }
  }
  return std::nullopt;
}

void complete_tokens_from_claims(Tokens& tokens) {
  const auto access_claims = decode_jwt_payload(tokens.access_token);
  // A saved expiry wins over the claim. A negative or fractional "exp" is ignored and leaves the
  // expiry unset, which tokens_usable treats as unusable.
  if (!tokens.expires_at && access_claims && access_claims->is_object()) {
    auto exp = access_claims->find("exp");
    if (exp != access_claims->end()) {
      if (exp->is_number_unsigned()) {
        tokens.expires_at = exp->get<std::uint64_t>();
      } else if (exp->is_number_integer() && exp->get<std::int64_t>() >= 0) {
        tokens.expires_at = static_cast<std::uint64_t>(exp->get<std::int64_t>());
      }
    }
  }
  if (!present(tokens.account_id)) {
    std::optional<nlohmann::json> id_claims;
    if (present(tokens.id_token)) id_claims = decode_jwt_payload(*tokens.id_token);
    // Leaves the account unset when neither token names one.
    tokens.account_id = account_id_from_claims(id_claims, access_claims);
  }
}

bool tokens_usable(const Tokens& tokens) {
  // The 60 second margin keeps a token from running out while a request is on its way. At time
  // 1000 an expiry of 1060 is refused and 1061 accepted; a token without an expiry is refused too.
  return !tokens.access_token.empty() && tokens.expires_at && *tokens.expires_at > now_seconds() + 60;
}

std::optional<std::string> saved_account_id(const ChatgptAuth& auth) {
  auto tokens = load_tokens(auth);
  // A load error and a missing file both give no account, since a replay scope can be keyed
  // without one.
  if (!tokens || !*tokens) return std::nullopt;
  return (*tokens)->account_id;
}

GatewayResult<Tokens> require_usable_tokens(const ChatgptAuth& auth) {
  auto tokens = load_tokens(auth);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // No login and an expired login share this 401, as nothing is refreshed here; an unreadable or
  // malformed file keeps its own error from load_tokens.
  if (!*tokens || !tokens_usable(**tokens)) {
    return std::unexpected(chatgpt_error(
        401, "a valid login is required; use `corvane login chatgpt`, then the async completion/stream entry points"));
  }
  return std::move(**tokens);
}

GatewayResult<LoginStatus> chatgpt_login_status(const ChatgptAuth& auth) {
  auto tokens = load_tokens(auth);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (!*tokens) return LoginStatus::NotSignedIn;
  // Checked before the refresh token, so a usable access token is Ready even with nothing to
  // refresh it. WillRefresh is judged from the saved refresh token alone; no refresh is tried.
  if (tokens_usable(**tokens)) return LoginStatus::Ready;
  return present((*tokens)->refresh_token) ? LoginStatus::WillRefresh : LoginStatus::Expired;
}

}  // namespace corvane::providers::chatgpt
