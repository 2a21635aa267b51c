/*
 * Signs a user in to ChatGPT by device code and keeps the saved OAuth tokens usable. A login runs
 * start_device_login, then complete_device_login with the code it gave, which polls, exchanges the
 * grant and saves. Later callers go through ensure_fresh_tokens, which reads the token file and
 * refreshes only when the tokens there are no longer usable. Requests go out through post_oauth
 * and their bodies through read_oauth_json under one deadline, and tokens_from_oauth_response
 * turns a reply into tokens. Token file writes happen under the file lock, and a process-wide
 * table holds refreshed tokens whose save failed.
 */
#include "providers/chatgpt/auth.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "client/body/body_reader.hpp"
#include "client/upstream_client.hpp"
#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "platform/env.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "runtime/select.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::providers::chatgpt {

namespace asio = boost::asio;
using gateway::GatewayError;
using model::Tokens;

namespace {

// The labels are the error texts read_oauth_json gives when the issuer answers outside 2xx; the
// issuer's own body is not shown.
constexpr std::string_view kStartLabel =
    "device login could not start; check that device-code login is enabled in ChatGPT settings";
constexpr std::string_view kPollLabel = "device authorization failed";
constexpr std::string_view kExchangeLabel = "device token exchange failed";

// The body is still unread here, so the deadline travels with the response and read_oauth_json
// spends only what the head left of it.
struct OAuthReply {
  client::HttpResponse response;
  client::SteadyTime deadline;  // the end of the whole exchange, body included
};

// One POST to the issuer, bounded as a whole by kOAuthRequestTimeout; the reply's head, or the transport error.
asio::awaitable<GatewayResult<OAuthReply>> post_oauth(const ChatgptAuth& auth, client::HttpRequest request) {
  // Checked before the send so that an auth without a client gives a plain 500 error.
  if (!auth.client.valid()) {
    GatewayResult<OAuthReply> missing = std::unexpected(chatgpt_error(500, "OAuth HTTP client is not available"));
    co_return missing;
  }
  // Fixed before the send, so connecting, the head and the body share a single allowance.
  const client::SteadyTime deadline = std::chrono::steady_clock::now() + kOAuthRequestTimeout;
  client::HttpClient http = auth.client;
  auto sent = co_await http.send(std::move(request), deadline);
  if (!sent) {
    GatewayResult<OAuthReply> failed = std::unexpected(gateway::gateway_error_from_http(std::move(sent.error())));
    co_return failed;
  }
  GatewayResult<OAuthReply> out = OAuthReply{std::move(*sent), deadline};
  co_return out;
}

// application/x-www-form-urlencoded: unreserved characters stay, every other byte is %XX.
void append_form_value(std::string& out, std::string_view value) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : value) {
    // Through unsigned char, since a plain char may be negative for bytes from 0x80 up, and the
    // shift below would then give an index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      // The high four bits, then the low four: '/' is 0x2F, so 2 and 15 give "%2F". A space
      // becomes "%20", not '+'.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

// Joins the escaped pairs: {"a", "b c"} and {"d", "e"} give "a=b%20c&d=e". An empty `out` marks
// the first pair reliably, because even an empty name and value leave a '=' behind.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    append_form_value(out, name);
    out += '=';
    append_form_value(out, value);
  }
  return out;
}

// Treats a missing member and an empty text alike, as null. Callers use the pointer only while the
// reply it was read from is alive.
const std::string* non_empty_text(const nlohmann::json& reply, std::string_view name) {
  const std::string* text = json::text_member(reply, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}


constexpr std::string_view kRefreshLabel =
    "token refresh failed; run `corvane login chatgpt` if the session was revoked";

// Tokens the issuer handed out but that could not be saved, with the tokens they replaced, per token path.
struct UnsavedRefresh {
  // What the token file held when the refresh was sent; ensure_fresh_tokens compares it with the
  // file to tell whether `fresh` is still the newer set.
  Tokens replaced;
  Tokens fresh;
};

// Shared by all coroutines of the process, hence the mutex. find hands out a copy, so nothing
// refers to an entry after the lock is released. Entries are keyed by the path as written, so two
// spellings of one file are two entries.
class UnsavedRefreshes {
 public:
  void keep(const std::filesystem::path& path, const Tokens& replaced, const Tokens& fresh) {
    std::lock_guard lock(mutex_);
    // A later failed save replaces the earlier entry: only the last pair can match the file.
    entries_.insert_or_assign(path.string(), UnsavedRefresh{replaced, fresh});
  }
  std::optional<UnsavedRefresh> find(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(path.string());
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void forget(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path.string());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, UnsavedRefresh> entries_;
};

UnsavedRefreshes& unsaved_refreshes() {
  // One table for the process, built on first use. It lives in memory only, so unsaved tokens do
  // not outlast the process.
  static UnsavedRefreshes refreshes;
  return refreshes;
}

// The document read under the lock and the save through the seam; any failure is the cache error of the read or
// the save.
GatewayResult<void> save_under_lock(const ChatgptAuth& auth, const Tokens& tokens, const RefreshOptions& options) {
  // Takes no lock itself: the caller must hold the token file's lock from before this read until
  // the save is done, or another writer's change in between could be lost. Unlike a login, a
  // refresh fails here when the document cannot be parsed.
  auto document = read_token_document(auth);
  if (!document) return std::unexpected(std::move(document.error()));
  if (options.save) return options.save(auth, tokens, *document);
  return save_tokens(auth, tokens, *document);
}

asio::awaitable<void> wait(const DeviceLoginOptions& options, std::chrono::steady_clock::duration step) {
  // options.sleep, when set, replaces the runtime timer, so polling can be driven without real
  // time passing.
  auto waiting = options.sleep ? options.sleep(step) : runtime::sleep_for(step);
  co_await std::move(waiting);
}

}  // namespace

std::string device_verification_url(std::string_view issuer) { return std::string(issuer) + "/codex/device"; }

std::string oauth_token_url(std::string_view issuer) { return std::string(issuer) + "/oauth/token"; }

// Takes the interval as a number or as decimal text: 5 and "5" both give 5. A missing member, -1
// or 2.5 gives nothing, and the caller then falls back to its default.
std::optional<std::uint64_t> parse_device_interval(const nlohmann::json& reply) {
  const nlohmann::json* interval = json::object_member(reply, "interval");
  if (interval == nullptr) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 range would not survive the signed read below.
  if (interval->is_number_unsigned()) return interval->get<std::uint64_t>();
  if (interval->is_number_integer()) {
    const auto value = interval->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  if (interval->is_string()) return platform::parse_decimal_u64(interval->get_ref<const std::string&>());
  return std::nullopt;
}

// Turns a reply into JSON, or into an error that tells the two sides apart: a refusal keeps the
// issuer's status with `label`, while a 2xx reply whose body cannot be used becomes a 502.
asio::awaitable<GatewayResult<nlohmann::json>> read_oauth_json(client::HttpResponse response, std::string_view label,
                                                               client::SteadyTime deadline) {
  // Read now, since the response is moved into the body reader further down.
  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    response.cancel();
    GatewayResult<nlohmann::json> refused = std::unexpected(chatgpt_error(status, label));
    co_return refused;
  }
  // The idle limit is as long as the whole exchange's limit, which began before the head arrived,
  // so in effect `deadline` is what bounds the read.
  const client::Nanos idle = kOAuthRequestTimeout;
  auto bytes = co_await client::read_body_bounded(std::move(response), idle, deadline, kOAuthBodyLimit);
  if (!bytes) {
    // Only an oversized body gets its own text; every other read failure is reported like
    // malformed JSON.
    const bool too_large = bytes.error().kind == client::BodyReadError::Kind::TooLarge;
    GatewayResult<nlohmann::json> failed = std::unexpected(
        chatgpt_error(502, too_large ? "OAuth JSON response exceeds size limit" : "invalid OAuth JSON response"));
    co_return failed;
  }
  auto parsed = json::json_from_slice_bounded(*bytes, json::OAUTH_JSON_BUDGET);
  if (!parsed) {
    GatewayResult<nlohmann::json> failed =
        std::unexpected(chatgpt_error(502, parsed.error().exceeds_complexity_limit()
                                               ? "OAuth JSON response exceeds complexity limit"
                                               : "invalid OAuth JSON response"));
    co_return failed;
  }
  GatewayResult<nlohmann::json> out = std::move(*parsed);
  co_return out;
}

// Builds tokens from a login or refresh reply. Values in the reply win, gaps are filled from
// `previous` when there is one, and the result is refused unless tokens_usable accepts it, so
// callers never save a set that would need refreshing at once.
GatewayResult<Tokens> tokens_from_oauth_response(const nlohmann::json& reply, const std::optional<Tokens>& previous) {
  auto mapped = model::tokens_from_json(reply);
  if (!mapped) return std::unexpected(chatgpt_error(502, "invalid OAuth token response"));
  Tokens tokens = std::move(*mapped);
  if (tokens.access_token.empty()) return std::unexpected(chatgpt_error(502, "OAuth token response has no access token"));
  if (previous) {
    // An issuer may leave out the refresh token when it does not rotate it; without this the next
    // refresh would have nothing to send.
    if (!present(tokens.refresh_token)) tokens.refresh_token = previous->refresh_token;
    if (!present(tokens.id_token)) tokens.id_token = previous->id_token;
  }
  // An absolute expiry in the reply wins; otherwise the relative one is added to the clock: at
  // 1000 with "expires_in" 3600, expires_at is 4600. A negative or non-integer value is ignored
  // and leaves the expiry unset.
  if (!tokens.expires_at) {
    const nlohmann::json* expires_in = json::object_member(reply, "expires_in");
    std::optional<std::uint64_t> seconds;
    if (expires_in != nullptr && expires_in->is_number_unsigned()) {
      seconds = expires_in->get<std::uint64_t>();
    } else if (expires_in != nullptr && expires_in->is_number_integer() && expires_in->get<std::int64_t>() >= 0) {
      seconds = static_cast<std::uint64_t>(expires_in->get<std::int64_t>());
    }
    if (seconds) {
      const std::int64_t now = json::unix_seconds(token_clock_now());
      // A clock before 1970 counts as 0, since a negative time cast to unsigned would become a
      // huge one.
      tokens.expires_at = model::add_saturating(now < 0 ? 0 : static_cast<std::uint64_t>(now), *seconds);
    }
  }
  // Runs before the account fallback below, so that an account found in the new tokens' claims is
  // preferred to the previous one.
  complete_tokens_from_claims(tokens);
  if (previous && !present(tokens.account_id)) tokens.account_id = previous->account_id;
  if (!tokens_usable(tokens)) return std::unexpected(chatgpt_error(502, "OAuth response has no usable token expiry"));
  return tokens;
}

asio::awaitable<GatewayResult<DeviceCode>> start_device_login(const ChatgptAuth& auth,
                                                              std::chrono::steady_clock::duration login_timeout) {
  using Result = GatewayResult<DeviceCode>;
  auto issuer = oauth_issuer(auth);
  if (!issuer) {
    Result failed = std::unexpected(std::move(issuer.error()));
    co_return failed;
  }
  const nlohmann::json body = {{"client_id", oauth_client_id}};
  client::HttpRequest request = client::make_json_request(*issuer + "/api/accounts/deviceauth/usercode", {},
                                                          json::to_json_string(body));
  auto sent = co_await post_oauth(auth, std::move(request));
  if (!sent) {
    Result failed = std::unexpected(std::move(sent.error()));
    co_return failed;
  }
  auto reply = co_await read_oauth_json(std::move(sent->response), kStartLabel, sent->deadline);
  if (!reply) {
    Result failed = std::unexpected(std::move(reply.error()));
    co_return failed;
  }
  const std::string* device_auth_id = non_empty_text(*reply, "device_auth_id");
  const std::string* user_code = non_empty_text(*reply, "user_code");
  // Both spellings of the member are accepted, "user_code" first.
  if (user_code == nullptr) user_code = non_empty_text(*reply, "usercode");
  if (device_auth_id == nullptr || user_code == nullptr) {
    Result failed = std::unexpected(chatgpt_error(502, "invalid device-code response"));
    co_return failed;
  }
  DeviceCode code;
  code.device_auth_id = *device_auth_id;
  code.user_code = *user_code;
  // A missing or unreadable interval becomes the default. The default is also the lower bound, so
  // an answer of 0 cannot make the login poll without pause, and kMaxPollInterval caps a very long
  // one.
  const std::uint64_t interval =
      std::clamp(parse_device_interval(*reply).value_or(kDefaultPollInterval), kDefaultPollInterval, kMaxPollInterval);
  code.interval = std::chrono::seconds(interval);
  code.verification_url = device_verification_url(*issuer);
  code.deadline = std::chrono::steady_clock::now() + login_timeout;
  Result out = std::move(code);
  co_return out;
}

// Polls for the grant, exchanges it for tokens and saves them. `auth`, `code` and `options` are
// held by reference across suspensions, so the caller must keep them alive until the coroutine
// ends.
asio::awaitable<GatewayResult<void>> complete_device_login(const ChatgptAuth& auth, const DeviceCode& code,
                                                           const DeviceLoginOptions& options) {
  using Result = GatewayResult<void>;
  auto issuer = oauth_issuer(auth);
  if (!issuer) {
    Result failed = std::unexpected(std::move(issuer.error()));
    co_return failed;
  }
  const nlohmann::json poll_body = {{"device_auth_id", code.device_auth_id}, {"user_code", code.user_code}};
  const std::string poll_text = json::to_json_string(poll_body);
  const std::string poll_url = *issuer + "/api/accounts/deviceauth/token";

  // Declared outside the loop because the authorization code and verifier below are pointers into
  // it.
  nlohmann::json grant;
  for (;;) {
    client::HttpRequest poll = client::make_json_request(poll_url, {}, poll_text);
    auto sent = co_await post_oauth(auth, std::move(poll));
    if (!sent) {
      Result failed = std::unexpected(std::move(sent.error()));
      co_return failed;
    }
    const std::uint16_t status = sent->response.status();
    // Both statuses are taken as "not approved yet" and polled again. Any other status outside
    // 2xx, such as 429 or 500, ends the login through read_oauth_json.
    if (status == 403 || status == 404) {
      sent->response.cancel();
      const std::chrono::steady_clock::duration step = code.interval;
      co_await wait(options, step);
      continue;
    }
    auto reply = co_await read_oauth_json(std::move(sent->response), kPollLabel, sent->deadline);
    if (!reply) {
      Result failed = std::unexpected(std::move(reply.error()));
      co_return failed;
    }
    grant = std::move(*reply);
    break;
  }
  const std::string* authorization_code = non_empty_text(grant, "authorization_code");
  // The verifier comes from the issuer's reply; none is generated on this side.
  const std::string* code_verifier = non_empty_text(grant, "code_verifier");
  if (authorization_code == nullptr || code_verifier == nullptr) {
    Result failed = std::unexpected(chatgpt_error(502, "invalid device authorization response"));
    co_return failed;
  }

  // Nothing listens at this address here. The authorization-code grant requires the redirect URI
  // to match the one the code was issued for.
  const std::string redirect_uri = *issuer + "/deviceauth/callback";
  client::HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = oauth_token_url(*issuer);
  exchange.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  // This exchange is form-encoded, while the refresh at the same URL sends JSON.
  exchange.body = form_body({{"grant_type", "authorization_code"},
                             {"code", *authorization_code},
                             {"redirect_uri", redirect_uri},
                             {"client_id", oauth_client_id},
                             {"code_verifier", *code_verifier}});
  auto sent = co_await post_oauth(auth, std::move(exchange));
  if (!sent) {
    Result failed = std::unexpected(std::move(sent.error()));
    co_return failed;
  }
  auto reply = co_await read_oauth_json(std::move(sent->response), kExchangeLabel, sent->deadline);
  if (!reply) {
    Result failed = std::unexpected(std::move(reply.error()));
    co_return failed;
  }
  // A login inherits nothing from an earlier session, so an old account or refresh token cannot be
  // mixed into the new set.
  const std::optional<Tokens> no_previous;
  auto tokens = tokens_from_oauth_response(*reply, no_previous);
  if (!tokens) {
    Result failed = std::unexpected(std::move(tokens.error()));
    co_return failed;
  }

  // Taken only now, so other users of the file are not held up while the user approves the login.
  // The lock stays in the coroutine frame until the save has finished.
  auto lock = co_await lock_token_file(auth, options.lock_timeout);
  if (!lock) {
    Result failed = std::unexpected(std::move(lock.error()));
    co_return failed;
  }
  // A file that is not JSON is replaced; one that cannot be read at all stops the login.
  std::optional<nlohmann::json> previous;
  auto document = read_token_document(auth);
  if (document) {
    previous = std::move(*document);
  } else if (!(document.error().is(GatewayError::Kind::ProviderError) && document.error().status == 401)) {
    Result failed = std::unexpected(std::move(document.error()));
    co_return failed;
  }
  // An unsaved refresh kept for this path needs no clearing here: when ensure_fresh_tokens next
  // consults it, the file no longer matches `replaced` and the entry is dropped.
  Result saved = save_tokens(auth, *tokens, previous);
  co_return saved;
}

// Sends the refresh token and saves what comes back. It takes no lock, so the caller must already
// hold the token file's lock, as ensure_fresh_tokens does, and should have checked that there is a
// refresh token: a missing one is sent as an empty text.
asio::awaitable<GatewayResult<Tokens>> refresh_oauth_tokens(const ChatgptAuth& auth, const Tokens& current,
                                                            const RefreshOptions& options) {
  using Result = GatewayResult<Tokens>;
  auto issuer = oauth_issuer(auth);
  if (!issuer) {
    Result failed = std::unexpected(std::move(issuer.error()));
    co_return failed;
  }
  const nlohmann::json body = {{"client_id", oauth_client_id},
                               {"grant_type", "refresh_token"},
                               {"refresh_token", current.refresh_token.value_or("")},
                               {"scope", "openid profile email"}};
  client::HttpRequest request = client::make_json_request(oauth_token_url(*issuer), {}, json::to_json_string(body));
  auto sent = co_await post_oauth(auth, std::move(request));
  if (!sent) {
    Result failed = std::unexpected(std::move(sent.error()));
    co_return failed;
  }
  auto reply = co_await read_oauth_json(std::move(sent->response), kRefreshLabel, sent->deadline);
  if (!reply) {
    Result failed = std::unexpected(std::move(reply.error()));
    co_return failed;
  }
  // Passed on so that tokens the reply leaves out are carried over from the current set.
  const std::optional<Tokens> previous(current);
  auto fresh = tokens_from_oauth_response(*reply, previous);
  if (!fresh) {
    Result failed = std::unexpected(std::move(fresh.error()));
    co_return failed;
  }
  // A failed save fails the whole call even though the fresh tokens are good; ensure_fresh_tokens
  // picks them up from the table on its next run.
  if (auto saved = save_under_lock(auth, *fresh, options); !saved) {
    // The issuer may already have retired the refresh token that was sent: keep what it gave.
    unsaved_refreshes().keep(auth.token_path, current, *fresh);
    Result failed = std::unexpected(std::move(saved.error()));
    co_return failed;
  }
  // The file now holds the newest tokens, so an older entry must not be compared with it again.
  unsaved_refreshes().forget(auth.token_path);
  co_return fresh;
}

// Gives usable tokens with the least work that will do: the file as it is, then the file read
// again under the lock, then an earlier refresh that was not saved, and only then a request to the
// issuer.
asio::awaitable<GatewayResult<Tokens>> ensure_fresh_tokens(const ChatgptAuth& auth, const RefreshOptions& options) {
  using Result = GatewayResult<Tokens>;
  auto unlocked = load_tokens(auth);
  if (!unlocked) {
    Result failed = std::unexpected(std::move(unlocked.error()));
    co_return failed;
  }
  // The common case ends here without touching the lock.
  if (*unlocked && tokens_usable(**unlocked)) {
    Result ready = std::move(**unlocked);
    co_return ready;
  }

  auto lock = co_await lock_token_file(auth, options.lock_timeout);
  if (!lock) {
    Result failed = std::unexpected(std::move(lock.error()));
    co_return failed;
  }
  // Read again because another process may have refreshed or replaced the tokens while this one
  // waited for the lock; the first read must not be used from here on.
  auto current = load_tokens(auth);
  if (!current) {
    Result failed = std::unexpected(std::move(current.error()));
    co_return failed;
  }
  const std::optional<UnsavedRefresh> unsaved = unsaved_refreshes().find(auth.token_path);
  if (unsaved) {
    // Say a refresh replaced A with B and the save failed. If the file still holds A, B is saved
    // now without asking the issuer, which might refuse A's refresh token. If it holds C, someone
    // else has written since and B is dropped.
    if (*current && **current == unsaved->replaced && tokens_usable(unsaved->fresh)) {
      // On another failure the entry stays in the table, so a later call can try the save again.
      if (auto saved = save_under_lock(auth, unsaved->fresh, options); !saved) {
        Result failed = std::unexpected(std::move(saved.error()));
        co_return failed;
      }
      unsaved_refreshes().forget(auth.token_path);
      Result kept = unsaved->fresh;
      co_return kept;
    }
    // Another writer changed the file, or the kept tokens are too old to use.
    unsaved_refreshes().forget(auth.token_path);
  }
  if (!*current) {
    Result failed = std::unexpected(chatgpt_error(401, "run `corvane login chatgpt` first"));
    co_return failed;
  }
  // True when another holder of the lock has just refreshed; a second refresh would be wasted.
  if (tokens_usable(**current)) {
    Result ready = std::move(**current);
    co_return ready;
  }
  if (!(*current)->refresh_token || (*current)->refresh_token->empty()) {
    Result failed = std::unexpected(chatgpt_error(401, "session expired; run `corvane login chatgpt`"));
    co_return failed;
  }
  // The lock is still held during the request, so others that follow the same locking wait and
  // then find the new tokens instead of sending the same refresh token again.
  auto refreshed = co_await refresh_oauth_tokens(auth, **current, options);
  co_return refreshed;
}

asio::awaitable<GatewayResult<Tokens>> ensure_fresh_tokens(const ChatgptAuth& auth) {
  const RefreshOptions options;
  // Awaited here, not returned as an awaitable, because the other overload holds `options` by
  // reference and it must live in this frame until the work is done.
  auto tokens = co_await ensure_fresh_tokens(auth, options);
  co_return tokens;
}

}  // namespace corvane::providers::chatgpt
