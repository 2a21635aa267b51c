/*
 * Expands a model name into the alternative spellings it is known by, and charges a shared budget
 * for the identities derived from them. The charge counts spellings with its own prefix tests
 * instead of building the list, so both sides must change together. Arithmetic that wraps becomes
 * nullopt, which the charge turns into an error.
 */
#include "catalog/aliases.hpp"

namespace corvane::catalog {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// cost = L × ((G + 3) × K + 5) + N × ((G + 4) × K + 14) + K × (2048 + 1030 × G), overflow-checked.
std::optional<std::uint64_t> identity_cost(std::uint64_t l, std::uint64_t n, std::uint64_t k, std::uint64_t g) {
  // The inner factors use plain arithmetic because the caller passes k from 1 to 3 and g of 0 or
  // 1; only the products with l and n can grow large.
  auto a = mul(l, (g + 3) * k + 5);
  auto b = mul(n, (g + 4) * k + 14);
  auto c = mul(k, 2048 + 1030 * g);
  if (!a || !b || !c) return std::nullopt;
  auto ab = add(*a, *b);
  if (!ab) return std::nullopt;
  return add(*ab, *c);
}

}  // namespace

std::vector<std::string> claude_id_forms(std::string_view name) {
  if (name.size() < 7 || !name.starts_with("claude-")) return {};
  std::string dashed(name);
  for (char& c : dashed) {
    if (c == '.') c = '-';
  }
  std::string dotted = dashed;
  // Starting at 1 and stopping before the last character keeps both neighbour reads in range.
  // Tests read dashed while edits go to dotted, so "claude-3-5-x-20250101" gives
  // "claude-3.5-x-20250101".
  for (std::size_t i = 1; i + 1 < dashed.size(); ++i) {
    if (dashed[i] != '-' || !is_digit(dashed[i - 1]) || !is_digit(dashed[i + 1])) continue;
    std::size_t run = 0;
    while (i + 1 + run < dashed.size() && is_digit(dashed[i + 1 + run])) ++run;
    if (run != 8) dotted[i] = '.';  // an 8-digit run is a date suffix and keeps its dash
  }
  return {std::move(dashed), std::move(dotted)};
}

std::vector<std::string> model_name_forms(std::string_view name) {
  std::vector<std::string> forms;
  // The name as given comes first, and duplicates are kept: "claude-x" yields three equal entries.
  forms.emplace_back(name);
  for (auto& form : claude_id_forms(name)) forms.push_back(std::move(form));
  if (name.starts_with("us.")) forms.emplace_back(name.substr(3));
  if (name.starts_with("eu.")) forms.emplace_back(name.substr(3));
  if (name.starts_with("global.")) forms.emplace_back(name.substr(7));
  return forms;
}

std::expected<void, CatalogError> charge_derived_identity(DerivedIdentityBudget& budget, std::string_view provider,
                                                          std::string_view name) {
  auto fail = [] { return std::unexpected(CatalogError::invalid("catalog import exceeds derived identity limits")); };
  bool gemini = provider == "google" || provider == "gemini";
  std::uint64_t p = provider == "google" ? 6 : provider.size();
  std::uint64_t n = name.size();
  auto l = add(p, n);
  if (!l) return fail();
  l = add(*l, 1);
  if (!l) return fail();
  // k equals the size of the list model_name_forms returns: 3 for a "claude-" name, 2 for a region
  // prefix, otherwise 1.
  std::uint64_t k = 1;
  if (n > 6 && name.starts_with("claude-")) k += 2;
  if (name.starts_with("us.")) k += 1;
  if (name.starts_with("eu.")) k += 1;
  if (name.starts_with("global.")) k += 1;
  std::uint64_t g = gemini ? 1 : 0;
  auto cost = identity_cost(*l, n, k, g);
  if (!cost) return fail();
  // For "openai" and "gpt-x", l is 12, so the cost is 96 + 90 + 2048 = 2234 and the charge 6330.
  auto charge = add(*cost, 4096);
  // Both limits are tested before either is reduced, so a refused name leaves the budget unchanged
  // and the subtractions can't wrap. A charge equal to bytes_left still passes.
  if (!charge || budget.models_left == 0 || budget.bytes_left < *charge) return fail();
  budget.models_left -= 1;
  budget.bytes_left -= *charge;
  return {};
}

}  // namespace corvane::catalog
