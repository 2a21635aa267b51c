#include "proxy/managed/token_check.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/uuid.hpp"
#include "runtime/async_semaphore.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::managed {

namespace {

constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"code":"unauthorized","message":"managed proxy authentication required"}})";

bool token_bytes_acceptable(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

bool token_matches(const server::Request& request, const TokenDigest& expected) {
  const auto value = request.headers.get(kManagedTokenHeader);
  if (!value || !token_bytes_acceptable(*value)) return false;
  const TokenDigest got = token_digest(*value);
  // Every byte pair is compared; no early exit.
  return CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

}  // namespace

std::expected<std::string, std::string> generate_managed_token() {
  // Straight from the kernel's generator; when it cannot deliver, the start fails rather than use anything weaker.
  std::array<platform::Uuid, 2> ids{};
  for (auto& id : ids) {
    std::size_t filled = 0;
    while (filled < id.bytes.size()) {
      const ssize_t got = ::getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        const std::error_code error(errno, std::generic_category());
        OPENSSL_cleanse(ids.data(), sizeof ids);
        return std::unexpected(fmt::format("cannot generate managed proxy token: {}", error.message()));
      }
      filled += static_cast<std::size_t>(got);
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  }
  std::string token;
  token.reserve(64);
  for (const auto& id : ids) id.append_hex(token);
  OPENSSL_cleanse(ids.data(), sizeof ids);
  return token;
}

TokenDigest token_digest(std::string_view token) {
  TokenDigest digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // Never equal to a real token's digest by chance: the check then rejects everything.
    digest.fill(0);
  }
  return digest;
}

server::Service managed_token_check(server::Service inner, std::shared_ptr<const TokenDigest> digest) {
  return [inner = std::move(inner), digest = std::move(digest)](server::Request request)
             -> boost::asio::awaitable<server::Response> {
    if (!token_matches(request, *digest)) {
      co_return server::Response::text(401, std::string(kUnauthorizedBody), "application/json");
    }
    co_return co_await inner(std::move(request));
  };
}

server::Service request_limit(server::Service inner, boost::asio::any_io_executor ex, std::size_t permits) {
  auto limit = std::make_shared<runtime::AsyncSemaphore>(std::move(ex), permits);
  return [inner = std::move(inner), limit = std::move(limit)](server::Request request)
             -> boost::asio::awaitable<server::Response> {
    auto permit = co_await limit->acquire();
    // The permit is held until the response exists; its body may stream on after.
    server::Response response = co_await inner(std::move(request));
    co_return response;
  };
}

}  // namespace corvane::proxy::managed
