#pragma once
// The upstream identity of what a provider sends and returns: which provider, model and wire, the model's family
// and, when a credential is involved, a digest naming the account. Reasoning and tool-call state is handed back
// only to an upstream whose scope matches the one it came from.
#include <optional>
#include <string>
#include <string_view>

#include "model/model_family.hpp"
#include "model/reasoning.hpp"
#include "model/wire_identity.hpp"

namespace corvane::gateway {

struct ReplayScope {
  std::string provider;
  std::string model;
  model::WireFormat wire = model::WireFormat::openai_chat;
  std::optional<model::ModelFamily> family;
  std::optional<std::string> account;

  bool operator==(const ReplayScope&) const = default;
};

// Family from the catalogue entry "provider/model", else from the entry of the bare model id; no account.
ReplayScope replay_scope(std::string_view provider, std::string_view model, model::WireFormat wire);

// The scope with `account` = "sha256:" + hex SHA-256 over the label, provider name, base URL (every trailing "/"
// removed) and credential, each preceded by its big-endian 64-bit length. An absent or empty credential leaves no
// account, also when the scope had one. The credential itself never appears in the scope.
ReplayScope with_account_key(ReplayScope scope, std::string_view base_url, std::optional<std::string_view> credential);

// The origin to record on reasoning or a signature received now from the upstream `scope` names.
model::ReasoningOrigin stamp_origin(const ReplayScope& scope);

}  // namespace corvane::gateway
