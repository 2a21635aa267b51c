/*
 * Carries one upstream try from submission to its end, between the client and whichever
 * AttemptPolicy the handle holds. A submission checks the deadline, builds a descriptor with a
 * fresh id and a redacted endpoint, asks the policy, and checks the deadline again before handing
 * out an AdmittedAttempt. Status, usage and settlement reports then go to the policy, each in an
 * awaitable form and in one that gives nothing when the policy would have to wait. Two flags under
 * the attempt's mutex, outcome_reported_ and settled_, record what the policy accepted. An attempt
 * still unsettled when its last holder drops it is released by its destructor.
 */
#include "dispatch/attempt_policy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "platform/uuid.hpp"

namespace corvane::dispatch {
namespace {

struct RefusalRow {
  std::uint16_t status;
  std::string_view message;
};

// Indexed by the number of the RefusalReason, so the order of the rows must follow that enum.
constexpr std::array<RefusalRow, 6> kRefusals = {{
    {429, "provider attempt limit exceeded"},
    {429, "tenant attempt limit exceeded"},
    {429, "attempt budget exhausted"},
    {400, "attempt cannot be admitted under the active policy"},
    {503, kCoordinatorUnavailable},
    {429, "attempt refused by policy"},
}};

// Reasons past the table fall on the last row: 9 reads row 5, the generic refusal.
const RefusalRow& row(std::uint8_t reason) noexcept { return kRefusals[std::min<std::size_t>(reason, 5)]; }

// Changes only the ASCII letters, independent of the locale; other bytes pass through as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port, so it is named separately; it still gets the lower-case host and the
// "/" for an empty path.
bool special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

}  // namespace

std::uint16_t refusal_status(std::uint8_t reason) noexcept { return row(reason).status; }
std::string_view refusal_message(std::uint8_t reason) noexcept { return row(reason).message; }

AttemptId new_attempt_id() {
  // Drawn from the thread's pool of random bytes: one generator call per id costs more than the rest of it.
  if (auto uuid = platform::uuid_v4()) return uuid->bytes;
  AttemptId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The OS generator failed; an identifier only needs to be unique within the request, not secret.
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    // Each byte keeps the low 8 bits of its own 64-bit draw.
    for (auto& byte : id) byte = static_cast<std::uint8_t>(fallback());
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become binary
  // 10, the UUID variant. For example 0xAB turns into 0x4B in byte 6, and 0xFF into 0xBF in byte
  // 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string attempt_id_text(const AttemptId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 16 bytes give 32 hex digits, and the four hyphens make 36.
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The hyphens stand before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0F]);
  }
  return out;
}

boost::asio::awaitable<PolicyResult> AttemptPolicy::observe_usage(const AttemptDescriptor& descriptor,
                                                                  UsageReport report) {
  // By default a usage report travels as an ordinary observation, so a policy that implements only
  // observe() still receives it.
  AttemptObservation observation(report);
  PolicyResult result = co_await observe(descriptor, std::move(observation));
  co_return result;
}

// Deferring is the default for the three try_ forms: a policy that does not override them is
// always reached through its awaitable methods.
std::optional<AttemptVerdict> AttemptPolicy::try_admit(AttemptRequest) { return std::nullopt; }

std::optional<PolicyResult> AttemptPolicy::try_observe(const AttemptDescriptor&, const AttemptObservation&) {
  return std::nullopt;
}

std::optional<PolicyResult> AttemptPolicy::try_observe_usage(const AttemptDescriptor&, UsageReport) {
  return std::nullopt;
}

void AttemptPolicy::observe_stream_payload(const AttemptDescriptor&, std::string_view) {}

void AttemptPolicy::observe_stream_record(const AdmittedAttempt&, StreamRecordRef) {}

AdmittedAttempt::~AdmittedAttempt() {
  try {
    (void)policy_release_once(*this);
  } catch (...) {
    // A policy's release must not throw out of a destructor.
  }
}

bool AdmittedAttempt::outcome_reported() const {
  std::lock_guard lock(mutex_);
  return outcome_reported_;
}

bool AdmittedAttempt::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

namespace {

std::string redact_endpoint(std::string_view text) {
  constexpr std::string_view kInvalid = "<invalid-endpoint>";
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string(kInvalid);
  const auto& u = *parsed;
  const std::string scheme = lower_ascii(u.scheme());
  const bool special = special_scheme(scheme);
  // A web URL without a host names no endpoint. "file" is exempt, as its host may be empty.
  if (special && scheme != "file" && (!u.has_authority() || u.encoded_host().empty())) return std::string(kInvalid);

  // The result is put together from chosen parts and not cut out of the input, so user
  // information, query and fragment never enter it.
  std::string out = scheme;
  out += ':';
  if (u.has_authority()) {
    out += "//";
    // Hosts of the web schemes compare without letter case; an IP literal keeps its brackets.
    out += special ? lower_ascii(u.encoded_host()) : std::string(u.encoded_host());
    if (u.has_port() && !u.port().empty()) {
      const auto def = default_port(scheme);
      // With https, port 443 is left out and 8443 is written as ":8443". A scheme without a known
      // default keeps whatever port it has.
      if (!def || u.port_number() != *def || u.port_number() == 0) {
        out += ':';
        out += std::to_string(u.port_number());
      }
    }
  }
  std::string_view path = u.encoded_path();
  // A web address with no path and one with "/" thus give the same endpoint text.
  if (path.empty() && special) {
    out += '/';
  } else {
    out += path;
  }
  return out;
}

}  // namespace

std::string redacted_endpoint(std::string_view url) {
  // Every try of a provider goes to the same few URLs: each thread keeps the last one it redacted.
  thread_local std::string last_url;
  thread_local std::string last_endpoint;
  thread_local bool have_last = false;
  if (have_last && last_url == url) return last_endpoint;
  std::string endpoint = redact_endpoint(url);
  // The cache counts as empty while its two strings change. Should an assignment throw, a new URL
  // can never be paired with the endpoint of the old one.
  have_last = false;
  last_url.assign(url);
  last_endpoint = endpoint;
  have_last = true;
  return endpoint;
}

bool policy_deadline_reached(const AttemptPolicyHandle& handle) {
  if (!handle.state) return false;
  std::lock_guard lock(handle.state->mutex);
  // Without a deadline the clock is not read. At the exact instant of the deadline it already
  // counts as reached.
  if (!handle.state->deadline) return false;
  return handle.state->clock() >= *handle.state->deadline;
}

namespace {

// The scope's texts are moved from a scope the caller gives up and copied from one it keeps, never both.
template <typename Scope, typename Label>
AttemptDescriptor submission_descriptor(Scope&& scope, Label&& caller_label, std::string_view url,
                                        std::uint8_t client_tag) {
  AttemptDescriptor descriptor;
  descriptor.attempt_id = new_attempt_id();
  // Forwarding the same scope three times is sound because each line takes a different member from
  // it.
  descriptor.provider = std::forward<Scope>(scope).provider;
  descriptor.model = std::forward<Scope>(scope).model;
  descriptor.account = std::forward<Scope>(scope).account;
  descriptor.caller_label = std::forward<Label>(caller_label);
  descriptor.endpoint = redacted_endpoint(url);
  descriptor.client_tag = client_tag;
  // The number is taken over unchanged, so the scope's enum must keep the numbering given at
  // AttemptDescriptor::wire.
  descriptor.wire = static_cast<std::uint8_t>(scope.wire);
  return descriptor;
}

// What a submission comes to once the policy has given its verdict.
SubmitOutcome submission_outcome(const AttemptPolicyHandle& handle, AttemptDescriptor&& descriptor,
                                 const AttemptVerdict& verdict) {
  if (verdict) {
    // From here the attempt owns the slot: dropping it on any path releases the try.
    auto attempt = std::make_shared<AdmittedAttempt>(std::move(descriptor), handle.policy, handle.state);
    if (policy_deadline_reached(handle)) {
      // Too late to be of use: give the slot straight back.
      (void)policy_release_once(*attempt);
      return DeadlinePassed{};
    }
    return attempt;
  }
  // A passed deadline outranks the refusal, so the caller does not see a retry-after it has no
  // time left to use.
  if (policy_deadline_reached(handle)) return DeadlinePassed{};
  return verdict.error();
}

}  // namespace

boost::asio::awaitable<SubmitOutcome> policy_submit_attempt(AttemptPolicyHandle handle, gateway::ReplayScope scope,
                                                            std::string caller_label, std::string url,
                                                            const nlohmann::json& body, std::uint8_t client_tag,
                                                            std::optional<std::size_t> body_text_size) {
  // Checked before anything is built, so a late request neither draws an id nor reaches the
  // policy.
  if (policy_deadline_reached(handle)) co_return DeadlinePassed{};
  AttemptDescriptor descriptor = submission_descriptor(std::move(scope), std::move(caller_label), url, client_tag);

  // (Temporaries stay out of co_await expressions: GCC 12 mishandles them there.)
  AttemptRequest request{descriptor, "POST", body, body_text_size};
  auto policy = handle.policy;
  AttemptVerdict verdict = co_await policy->admit(request);
  // The request refers to `descriptor`, which may therefore be moved away only now that admit()
  // has finished.
  co_return submission_outcome(handle, std::move(descriptor), verdict);
}

std::optional<SubmitOutcome> policy_try_submit_attempt(const AttemptPolicyHandle& handle,
                                                       const gateway::ReplayScope& scope, std::string_view caller_label,
                                                       std::string_view url, const nlohmann::json& body,
                                                       std::uint8_t client_tag,
                                                       std::optional<std::size_t> body_text_size) {
  if (policy_deadline_reached(handle)) return DeadlinePassed{};
  // The descriptor is made where an admitted try keeps it; a try the policy defers or refuses is dropped unreleased.
  auto attempt = std::make_shared<AdmittedAttempt>(
      [&] { return submission_descriptor(scope, caller_label, url, client_tag); }, handle.policy, handle.state);
  // The policy files the try under the id in this descriptor, the same object that later reports
  // and the release pass on.
  const AttemptRequest request{attempt->descriptor(), "POST", body, body_text_size};
  std::optional<AttemptVerdict> verdict = handle.policy->try_admit(request);
  // The attempt was made with settled_ true, so dropping it here or on a refusal sends no release
  // for a slot that was never taken.
  if (!verdict) return std::nullopt;
  if (!*verdict) {
    if (policy_deadline_reached(handle)) return DeadlinePassed{};
    return verdict->error();
  }
  // This must come before the deadline check below: policy_release_once() does nothing for a
  // settled attempt, and the slot would stay taken.
  attempt->settled_ = false;  // not shared with anyone yet
  if (policy_deadline_reached(handle)) {
    // Too late to be of use: give the slot straight back.
    (void)policy_release_once(*attempt);
    return DeadlinePassed{};
  }
  return SubmitOutcome(std::move(attempt));
}

std::optional<PolicyResult> policy_try_observe_status(const AdmittedAttempt& attempt, std::uint16_t status) {
  const AttemptObservation observation(ObservedStatus{status});
  return attempt.policy()->try_observe(attempt.descriptor(), observation);
}

std::optional<PolicyResult> policy_try_report_outcome(AdmittedAttempt& attempt, UsageReport report) {
  std::optional<PolicyResult> result = attempt.policy()->try_observe_usage(attempt.descriptor(), report);
  // Both tests matter: an empty result means the policy deferred, and an error means it did not
  // accept. Either way the flag stays as it was, and the usage still counts as pending.
  if (result && *result) {
    std::lock_guard lock(attempt.mutex_);
    attempt.outcome_reported_ = true;
  }
  return result;
}

std::optional<PolicyResult> policy_try_report_settlement(AdmittedAttempt& attempt, SettlementCode code) {
  {
    std::lock_guard lock(attempt.mutex_);
    // Already settled or released: success is returned at once and the policy is not asked.
    if (attempt.settled_) return PolicyResult{};
  }
  const AttemptObservation observation(ObservedSettlement{code});
  std::optional<PolicyResult> result = attempt.policy()->try_observe(attempt.descriptor(), observation);
  // The try counts as settled only once the policy has accepted. After a deferral or an error it
  // stays live, so the awaitable form or the final release can still free the slot.
  if (result && *result) {
    std::lock_guard lock(attempt.mutex_);
    attempt.settled_ = true;
  }
  return result;
}

boost::asio::awaitable<PolicyResult> policy_observe_status(std::shared_ptr<AdmittedAttempt> attempt,
                                                           std::uint16_t status) {
  auto policy = attempt->policy();
  AttemptObservation observation(ObservedStatus{status});
  // The descriptor is passed by reference; the shared pointer held by this coroutine keeps it
  // alive while the policy waits.
  PolicyResult result = co_await policy->observe(attempt->descriptor(), std::move(observation));
  co_return result;
}

boost::asio::awaitable<PolicyResult> policy_report_outcome(std::shared_ptr<AdmittedAttempt> attempt,
                                                           UsageReport report) {
  auto policy = attempt->policy();
  PolicyResult result = co_await policy->observe_usage(attempt->descriptor(), report);
  // A failed report leaves the flag unset, so a later release still states that usage is pending.
  if (result) {
    std::lock_guard lock(attempt->mutex_);
    attempt->outcome_reported_ = true;
  }
  co_return result;
}

boost::asio::awaitable<PolicyResult> policy_report_settlement(std::shared_ptr<AdmittedAttempt> attempt,
                                                              SettlementCode code) {
  {
    std::lock_guard lock(attempt->mutex_);
    // The lock ends with this block. A std::mutex must not be held across the co_await below,
    // where the coroutine may resume on another thread.
    if (attempt->settled_) co_return PolicyResult{};
  }
  auto policy = attempt->policy();
  AttemptObservation observation(ObservedSettlement{code});
  PolicyResult result = co_await policy->observe(attempt->descriptor(), std::move(observation));
  if (result) {
    std::lock_guard lock(attempt->mutex_);
    attempt->settled_ = true;
  }
  co_return result;
}

std::uint8_t policy_outcome_pending(const AdmittedAttempt& attempt, std::uint8_t kind) {
  std::lock_guard lock(attempt.mutex_);
  if (attempt.outcome_reported_) return 0;
  // Kind 0 gives 2 and kind 1 gives 1; a larger kind gives 1 as well.
  return kind == 0 ? 2 : 1;
}

PolicyResult policy_release_once(AdmittedAttempt& attempt) {
  bool reported = false;
  {
    std::lock_guard lock(attempt.mutex_);
    if (attempt.settled_) return {};
    // Set before the policy is called, unlike in the settlement reports: a second release, also
    // one from the destructor, then returns above even if the policy's release fails or throws.
    attempt.settled_ = true;
    reported = attempt.outcome_reported_;
  }
  // For a try with client_tag 4 and no usage reported, the code is kind 5, pending 2, tag 4 and
  // status 0; with usage reported, pending is 0.
  const SettlementCode code{kSettleReleased, static_cast<std::uint8_t>(reported ? 0 : 2),
                            attempt.descriptor().client_tag};
  // Called with the mutex free, so a policy may run other work from its release, such as a waiter
  // woken by the returned slot.
  return attempt.policy()->release(attempt.descriptor(), code);
}

void policy_observe_stream_record(const AdmittedAttempt& attempt, StreamRecordRef record) {
  // The policy gets the whole attempt and not just the descriptor, so it can also read its flags
  // and the shared deadline state.
  attempt.policy()->observe_stream_record(attempt, record);
}

}  // namespace corvane::dispatch
