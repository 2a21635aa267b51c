#include "platform/env.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {
// getenv/setenv are not safe against concurrent setenv; our writers are rare (start-up), so one lock is enough.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::uint64_t> parse_digits(std::string_view text, bool saturate) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
      value = std::numeric_limits<std::uint64_t>::max();
    } else if (!overflow) {
      value = value * 10 + digit;
    }
  }
  if (overflow && !saturate) return std::nullopt;
  return value;
}

// Moved on by every change made through env_set and env_unset, the only writers of the environment.
std::atomic<std::uint64_t> env_generation{0};

bool scan_any_nonempty(std::span<const std::string_view> names) noexcept {
  // The first bytes of the names rule out nearly every entry at one test each.
  std::array<std::uint64_t, 4> firsts{};
  for (const std::string_view name : names) {
    if (!name.empty()) firsts[static_cast<unsigned char>(name[0]) >> 6] |= std::uint64_t{1} << (name[0] & 63);
  }
  std::uint64_t seen = 0;  // names whose first entry was empty; later entries of them do not count
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    const auto first = static_cast<unsigned char>(entry[0]);
    if (((firsts[first >> 6] >> (first & 63)) & 1) == 0) continue;
    for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
      const std::string_view name = names[i];
      // strncmp stops at the entry's end, so reading the byte after a match stays inside it.
      if (name.empty() || (seen & (std::uint64_t{1} << i)) != 0 ||
          std::strncmp(entry, name.data(), name.size()) != 0 || entry[name.size()] != '=') {
        continue;
      }
      if (entry[name.size() + 1] != '\0') return true;
      seen |= std::uint64_t{1} << i;
    }
  }
  return false;
}

// A thread's last answers, each for a list of names as it was asked and the environment as it was then.
struct AnyNonemptyMemo {
  std::vector<std::string> names;
  std::uint64_t generation = 0;
  bool answer = false;
};

bool same_names(const std::vector<std::string>& kept, std::span<const std::string_view> names) noexcept {
  if (kept.size() != names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (kept[i] != names[i]) return false;
  }
  return true;
}

}  // namespace

bool env_any_nonempty(std::span<const std::string_view> names) noexcept {
  // A walk of the whole environment per request costs more than the rest of a request's settings: the answer
  // stands until the environment changes.
  thread_local std::array<AnyNonemptyMemo, 4> memo;
  thread_local std::size_t next_slot = 0;
  const std::uint64_t generation = env_generation.load(std::memory_order_acquire);
  for (const AnyNonemptyMemo& kept : memo) {
    if (kept.generation == generation + 1 && same_names(kept.names, names)) return kept.answer;
  }
  const bool answer = scan_any_nonempty(names);
  AnyNonemptyMemo& slot = memo[next_slot];
  next_slot = (next_slot + 1) % memo.size();
  slot.generation = 0;
  try {
    slot.names.assign(names.begin(), names.end());
    // Stored one past the generation so that an unused slot (0) never matches.
    slot.generation = generation + 1;
    slot.answer = answer;
  } catch (...) {
    // Unkept: the next call walks the environment again.
  }
  return answer;
}

std::optional<std::string> env_get(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void env_set(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
  env_generation.fetch_add(1, std::memory_order_release);
}

void env_unset(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
  env_generation.fetch_add(1, std::memory_order_release);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_digits(text, false); }

std::optional<std::uint64_t> parse_decimal_u64_saturating(std::string_view text) { return parse_digits(text, true); }

std::uint64_t env_u64(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  const auto raw = env_get(name);
  if (!raw) return fallback;
  const auto value = parse_decimal_u64(*raw);
  if (!value || *value < min || *value > max) return fallback;
  return *value;
}

std::chrono::milliseconds env_millis(std::string_view name, std::chrono::milliseconds fallback) {
  const auto raw = env_get(name);
  if (!raw) return fallback;
  const auto value = parse_decimal_u64(*raw);
  if (!value || *value == 0 ||
      *value > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()))
    return fallback;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

std::chrono::seconds env_seconds(std::string_view name, std::chrono::seconds fallback) {
  const auto raw = env_get(name);
  if (!raw) return fallback;
  const auto value = parse_decimal_u64(*raw);
  // Bounded so that a later conversion to milliseconds or nanoseconds cannot overflow.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (!value || *value == 0 || *value > kMaxSeconds) return fallback;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*value));
}

bool env_flag(std::string_view name) {
  const auto raw = env_get(name);
  if (!raw) return false;
  if (*raw == "1") return true;
  if (raw->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*raw)[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kTrue[i]) return false;
  }
  return true;
}

bool env_flag_exact_one(std::string_view name) {
  const auto raw = env_get(name);
  return raw && *raw == "1";
}

}  // namespace corvane::platform
