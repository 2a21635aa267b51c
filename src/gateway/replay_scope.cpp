#include "gateway/replay_scope.hpp"

#include <memory>
#include <optional>
#include <string>

#include "catalog/global.hpp"
#include "catalog/lookup.hpp"
#include "catalog/snapshot_memo.hpp"
#include "json/time.hpp"
#include "platform/sha256.hpp"

namespace corvane::gateway {
namespace {

// Changing this label changes every account key, and with it which stored state is sent back: keep it.
constexpr std::string_view kAccountLabel = "corvane-replay-account-v1";

// The family of a provider's model in one catalogue snapshot (a request builds the same scope several times).
std::optional<model::ModelFamily> family_in(const std::shared_ptr<const catalog::CatalogSnapshot>& snapshot,
                                            std::string_view provider, std::string_view model) {
  thread_local catalog::SnapshotMemo<std::optional<model::ModelFamily>> memo;
  if (const auto* kept = memo.find(snapshot, provider, model)) return *kept;
  std::string qualified;
  qualified.reserve(provider.size() + 1 + model.size());
  qualified.append(provider).append("/").append(model);
  const catalog::CatalogModel* entry = catalog::snapshot_resolve(*snapshot, qualified);
  if (entry == nullptr) entry = catalog::snapshot_resolve(*snapshot, model);
  std::optional<model::ModelFamily> family;
  if (entry != nullptr) family = entry->family;
  return memo.keep(snapshot, provider, model, family);
}

}  // namespace

ReplayScope replay_scope(std::string_view provider, std::string_view model, model::WireFormat wire) {
  ReplayScope scope{std::string(provider), std::string(model), wire, std::nullopt, std::nullopt};
  // Looked up in place: a scope is built per stream event, and only the family is needed of the entry.
  const auto snapshot = catalog::catalog_snapshot();
  if (snapshot == nullptr) return scope;
  scope.family = family_in(snapshot, provider, model);
  return scope;
}

ReplayScope with_account_key(ReplayScope scope, std::string_view base_url, std::optional<std::string_view> credential) {
  // Without a credential there is no account to bind to; an account from before must not survive.
  scope.account.reset();
  if (!credential || credential->empty()) return scope;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string digest = platform::sha256_hex_fields({kAccountLabel, scope.provider, base_url, *credential});
  if (!digest.empty()) scope.account = "sha256:" + digest;
  return scope;
}

model::ReasoningOrigin stamp_origin(const ReplayScope& scope) {
  return model::ReasoningOrigin{scope.provider, scope.model, scope.family, scope.wire, json::utc_now(), scope.account};
}

}  // namespace corvane::gateway
