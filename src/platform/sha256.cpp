#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace corvane::platform {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

constexpr std::size_t kDigestBytes = 32;

// Fetched once: the implicit fetch of EVP_sha256() on every digest costs more than hashing a short text.
const EVP_MD* sha256_method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// One context per thread, reset by each digest: making and freeing one costs about a tenth of a short digest.
EVP_MD_CTX* thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

template <class Feed>
std::string digest_hex(Feed&& feed) {
  EVP_MD_CTX* const ctx = thread_context();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_method(), nullptr) != 1 || !feed(ctx)) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != kDigestBytes) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * kDigestBytes, '0');
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return digest_hex([&](EVP_MD_CTX* ctx) { return EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1; });
}

void append_sha256_field(std::string& out, std::string_view field) {
  auto n = static_cast<std::uint64_t>(field.size());
  std::array<char, sizeof(std::uint64_t)> length{};
  for (auto it = length.rbegin(); it != length.rend(); ++it) {
    *it = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  out.append(length.data(), length.size());
  out += field;
}

std::string sha256_hex_fields(std::initializer_list<std::string_view> fields) {
  // One buffer and one update: each update of the digest has a fixed cost of its own.
  std::string framed;
  std::size_t size = 0;
  for (const std::string_view field : fields) size += sizeof(std::uint64_t) + field.size();
  framed.reserve(size);
  for (const std::string_view field : fields) append_sha256_field(framed, field);
  return sha256_hex(framed);
}

}  // namespace corvane::platform
