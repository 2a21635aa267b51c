/*
 * Builds replay scopes for one credential and base URL: scope_for_request takes the model from the
 * request and hands it to scope_for_model, which fills in an account worked out on first use.
 */
#include "providers/keyed_provider.hpp"

namespace corvane::providers {

using gateway::ReplayScope;
using gateway::UpstreamRequest;

ReplayScope KeyedProvider::scope_for_model(std::string_view model) const {
  ReplayScope scope = gateway::replay_scope(name(), model, wire());
  // Scopes may be asked for from several threads: one computes the account while the others wait,
  // so the read below sees the finished value. If the computation throws, the next call tries
  // again.
  std::call_once(account_->once, [&] {
    account_->account =
        gateway::with_account_key(scope, base_url_, api_key_ ? std::optional<std::string_view>(*api_key_) : std::nullopt)
            .account;
  });
  scope.account = account_->account;
  return scope;
}

ReplayScope KeyedProvider::scope_for_request(std::string_view model, const UpstreamRequest& request) const {
  return scope_for_model(request_model(model, request));
}

StreamStateSeed KeyedProvider::new_stream_state(std::string_view model) const {
  return standard_stream_state(*this, model);
}

// The scope's wire is the provider's whatever the model.
model::WireFormat KeyedProvider::wire_for_model(std::string_view) const { return wire(); }

}  // namespace corvane::providers
