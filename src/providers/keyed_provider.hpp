#pragma once
// What the providers with one credential and one base URL share: the scope operations, which name the account by
// a digest of base and credential, and the standard stream-state seed.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider.hpp"

namespace corvane::providers {

class KeyedProvider : public Provider {
 public:
  const std::optional<std::string>& api_key() const noexcept { return api_key_; }
  const std::string& base_url() const noexcept { return base_url_; }
  virtual model::WireFormat wire() const noexcept = 0;

  gateway::ReplayScope scope_for_model(std::string_view model) const override;
  gateway::ReplayScope scope_for_request(std::string_view model,
                                         const gateway::UpstreamRequest& request) const override;
  StreamStateSeed new_stream_state(std::string_view model) const override;
  model::WireFormat wire_for_model(std::string_view model) const override;

 protected:
  KeyedProvider(std::optional<std::string> api_key, std::string base_url)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

 private:
  // The account digest depends on name, base and credential only, and a scope is built per stream event: it is
  // worked out once. Copies share it along with the name, base and credential it was made from.
  struct AccountCache {
    std::once_flag once;
    std::optional<std::string> account;
  };

  std::optional<std::string> api_key_;  // a secret: never logged or shown
  std::string base_url_;
  std::shared_ptr<AccountCache> account_ = std::make_shared<AccountCache>();
};

}  // namespace corvane::providers
