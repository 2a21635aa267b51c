#include "gateway/secret_mask.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/text.hpp"

namespace corvane::gateway {
namespace {

constexpr std::size_t kShortestSecret = 8;

struct Secret {
  std::string value;
  std::string mask;
};
using SecretList = std::vector<Secret>;

// Readers take the current list without a lock; a writer publishes a new list under the lock.
struct Secrets {
  std::mutex writing;
  std::atomic<std::shared_ptr<const SecretList>> list{std::make_shared<const SecretList>()};
};

Secrets& secrets() {
  static Secrets instance;
  return instance;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string mask_key(std::string_view key) {
  if (key.size() < 9) return "****";
  std::size_t head = 4;
  while (head > 0 && !json::is_char_boundary(key, head)) --head;
  std::size_t tail = key.size() - 4;
  while (tail < key.size() && !json::is_char_boundary(key, tail)) ++tail;
  return fmt::format("{}...{}", key.substr(0, head), key.substr(tail));
}

void remember_secret(std::string_view secret) {
  while (!secret.empty() && ascii_space(secret.front())) secret.remove_prefix(1);
  while (!secret.empty() && ascii_space(secret.back())) secret.remove_suffix(1);
  if (secret.size() < kShortestSecret) return;
  Secrets& all = secrets();
  std::lock_guard lock(all.writing);
  const auto current = all.list.load();
  if (std::any_of(current->begin(), current->end(), [&](const Secret& s) { return s.value == secret; })) return;
  auto next = std::make_shared<SecretList>(*current);
  next->push_back(Secret{std::string(secret), mask_key(secret)});
  // A key that contains another must be replaced before the shorter one breaks it up.
  std::stable_sort(next->begin(), next->end(),
                   [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
  all.list.store(std::move(next));
}

std::string mask_secrets(std::string text) {
  const auto list = secrets().list.load();
  for (const Secret& secret : *list) {
    for (std::size_t at = text.find(secret.value); at != std::string::npos;
         at = text.find(secret.value, at + secret.mask.size())) {
      text.replace(at, secret.value.size(), secret.mask);
    }
  }
  return text;
}

}  // namespace corvane::gateway
