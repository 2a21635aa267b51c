#include "gateway/replay_scope.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "catalog/global.hpp"
#include "json/time.hpp"

namespace corvane::gateway {
namespace {

// Changing this label changes every account key, and with it which stored state is sent back: keep it.
constexpr std::string_view kAccountLabel = "corvane-replay-account-v1";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

void digest_part(EVP_MD_CTX* ctx, std::string_view part) {
  std::array<unsigned char, 8> length{};
  auto n = static_cast<std::uint64_t>(part.size());
  for (auto& byte : length) {
    byte = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
  EVP_DigestUpdate(ctx, length.data(), length.size());
  EVP_DigestUpdate(ctx, part.data(), part.size());
}

std::optional<std::string> account_digest(std::string_view provider, std::string_view base_url,
                                          std::string_view credential) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  for (std::string_view part : {kAccountLabel, provider, base_url, credential}) digest_part(ctx.get(), part);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &md_len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < md_len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

}  // namespace

ReplayScope replay_scope(std::string_view provider, std::string_view model, model::WireFormat wire) {
  ReplayScope scope{std::string(provider), std::string(model), wire, std::nullopt, std::nullopt};
  std::string qualified;
  qualified.reserve(provider.size() + 1 + model.size());
  qualified.append(provider).append("/").append(model);
  auto entry = catalog::catalog_lookup(qualified);
  if (!entry) entry = catalog::catalog_lookup(model);
  if (entry) scope.family = entry->family;
  return scope;
}

ReplayScope with_account_key(ReplayScope scope, std::string_view base_url, std::optional<std::string_view> credential) {
  if (credential && !credential->empty()) scope.account = account_digest(scope.provider, base_url, *credential);
  return scope;
}

model::ReasoningOrigin stamp_origin(const ReplayScope& scope) {
  return model::ReasoningOrigin{scope.provider, scope.model, scope.family, scope.wire, json::utc_now(), scope.account};
}

}  // namespace corvane::gateway
