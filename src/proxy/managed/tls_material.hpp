#pragma once
// The managed server's TLS material, made anew on every start and kept in memory only: a P-256 key pair and a
// self-signed certificate (ECDSA with SHA-256, version 3, the one subject alternative name IP 127.0.0.1, not a CA).
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace corvane::proxy::managed {

struct TlsMaterial;

// Owns the key and the certificate; the key never leaves this process's memory.
class TlsIdentity {
 public:
  TlsIdentity(TlsIdentity&&) noexcept;
  TlsIdentity& operator=(TlsIdentity&&) noexcept;
  ~TlsIdentity();

  // The certificate as one PEM "CERTIFICATE" block, base64 lines of 64, every line ended by CR LF.
  const std::string& certificate_pem() const;

  // A TLS server context over the certificate and key (TLS 1.2 and later, no protocol negotiation, so clients
  // speak HTTP/1.1). Blocking work: run it on a pool. The error is the TLS library's text.
  std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> server_context() const;

 private:
  friend std::expected<TlsIdentity, std::string> generate_tls_identity();
  explicit TlsIdentity(std::unique_ptr<TlsMaterial> material);
  std::unique_ptr<TlsMaterial> material_;
};

// Generates the key pair and the certificate for 127.0.0.1. The error is the whole message to report ("cannot
// generate managed proxy TLS key: ...", "cannot configure managed proxy TLS certificate: ...", "cannot generate
// managed proxy TLS certificate: ...").
std::expected<TlsIdentity, std::string> generate_tls_identity();

// PEM text with every line end made CR LF.
std::string pem_with_crlf(std::string_view pem);

}  // namespace corvane::proxy::managed
