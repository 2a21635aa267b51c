#include "platform/uuid.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace corvane::platform {
namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the digits into `out` (36 characters with hyphens, 32 without) and returns how many it wrote.
std::size_t write_digits(char* out, const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  char* at = out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) *at++ = '-';
    *at++ = kHexDigits[bytes[i] >> 4];
    *at++ = kHexDigits[bytes[i] & 0x0F];
  }
  return static_cast<std::size_t>(at - out);
}

void append_digits(std::string& out, const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  char digits[36];
  out.append(digits, write_digits(digits, bytes, hyphens));
}

std::string to_hex(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  char digits[36];
  return std::string(digits, write_digits(digits, bytes, hyphens));
}

// One RAND_bytes call costs microseconds whatever its length, and a streamed answer draws an id per call, so
// each thread draws 64 ids' worth at once and hands them out in turn. Bytes handed out are wiped.
constexpr std::size_t kIdsPerDraw = 64;

// A forked child must not hand out the ids its parent holds: the fork handler moves the generation on, and a
// buffer filled under an older generation is thrown away.
std::atomic<std::uint64_t> fork_generation{0};
void after_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  std::array<std::uint8_t, 16 * kIdsPerDraw> bytes{};
  std::size_t next = bytes.size();  // empty until the first draw
  std::uint64_t generation = 0;

  ~RandomPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  bool take(std::array<std::uint8_t, 16>& out) noexcept {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    const std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
    if (generation != current) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      next = bytes.size();
      generation = current;
    }
    if (next == bytes.size()) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
      next = 0;
    }
    std::memcpy(out.data(), bytes.data() + next, out.size());
    OPENSSL_cleanse(bytes.data() + next, out.size());
    next += out.size();
    return true;
  }
};
}  // namespace

std::string Uuid::hyphenated() const { return to_hex(bytes, true); }

std::string Uuid::hex() const { return to_hex(bytes, false); }

void Uuid::append_hex(std::string& out) const { append_digits(out, bytes, false); }

std::expected<Uuid, std::error_code> uuid_v4() {
  thread_local RandomPool pool;
  Uuid id;
  if (!pool.take(id.bytes)) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace corvane::platform
