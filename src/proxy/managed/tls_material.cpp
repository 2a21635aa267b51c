/*
 * Builds a P-256 key and a certificate signed by that same key in memory, then loads both into a
 * TLS server context. generate_tls_identity fills one TlsMaterial step by step and wraps it in a
 * TlsIdentity only once the PEM text exists, so a failure never yields a half-built identity.
 * server_context reads that material without changing it. Both clear OpenSSL's error queue first,
 * so stale errors from earlier work on the thread don't end up in their messages.
 */
#include "proxy/managed/tls_material.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace corvane::proxy::managed {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct Asn1StringFree {
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};

// The latest queued OpenSSL error as text (the queue is emptied).
std::string openssl_error_text() {
  unsigned long code = 0;
  // ERR_get_error takes out the oldest entry first and returns 0 once the queue is empty, so the
  // last code kept is the newest.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return buffer;
}

constexpr long kTlsCertificateDays = 365;

}  // namespace

struct TlsMaterial {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> certificate;
  std::string certificate_pem;
};

// The special members are defined here because destroying a unique_ptr to TlsMaterial needs the
// complete type, which the header only declares.
TlsIdentity::TlsIdentity(std::unique_ptr<TlsMaterial> material) : material_(std::move(material)) {}
TlsIdentity::TlsIdentity(TlsIdentity&&) noexcept = default;
TlsIdentity& TlsIdentity::operator=(TlsIdentity&&) noexcept = default;
TlsIdentity::~TlsIdentity() = default;

// The reference points into the material, so it must not outlive the identity; a moved-from
// identity has no material to read.
const std::string& TlsIdentity::certificate_pem() const { return material_->certificate_pem; }

std::string pem_with_crlf(std::string_view pem) {
  std::string out;
  out.reserve(pem.size() + pem.size() / 32);
  for (std::size_t i = 0; i < pem.size(); ++i) {
    // An existing CR LF stays as it is: "a\r\nb\n" becomes "a\r\nb\r\n".
    if (pem[i] == '\n' && (i == 0 || pem[i - 1] != '\r')) out += '\r';
    out += pem[i];
  }
  return out;
}

std::expected<TlsIdentity, std::string> generate_tls_identity() {
  ERR_clear_error();
  auto material = std::make_unique<TlsMaterial>();
  material->key.reset(EVP_EC_gen("P-256"));
  if (!material->key) return std::unexpected(fmt::format("cannot generate managed proxy TLS key: {}", openssl_error_text()));

  // The one subject alternative name, 127.0.0.1, as an IP address entry.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
  std::unique_ptr<ASN1_OCTET_STRING, Asn1StringFree> ip(a2i_IPADDRESS("127.0.0.1"));
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (!names || !ip || !entry) {
    GENERAL_NAME_free(entry);
    return std::unexpected(
        fmt::format("cannot configure managed proxy TLS certificate: {}", openssl_error_text()));
  }
  // The entry takes over the address here, hence the release; the entry itself stays ours to free
  // until the push below succeeds.
  GENERAL_NAME_set0_value(entry, GEN_IPADD, ip.release());
  if (sk_GENERAL_NAME_push(names.get(), entry) == 0) {
    GENERAL_NAME_free(entry);
    return std::unexpected(
        fmt::format("cannot configure managed proxy TLS certificate: {}", openssl_error_text()));
  }

  auto sign_failure = [] {
    return std::unexpected(fmt::format("cannot generate managed proxy TLS certificate: {}", openssl_error_text()));
  };
  material->certificate.reset(X509_new());
  X509* cert = material->certificate.get();
  if (!cert) return sign_failure();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // Once a step fails, `ok` skips the rest, so the newest queued error still belongs to that step.
  // A serial of 63 bits fits in eight bytes with the sign bit clear.
  bool ok = serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
  ok = ok && X509_set_version(cert, X509_VERSION_3) == 1;
  // Starting 60 seconds in the past tolerates a client whose clock runs slightly behind.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -60) != nullptr;
  ok = ok && X509_time_adj_ex(X509_getm_notAfter(cert), kTlsCertificateDays, 0, nullptr) != nullptr;
  X509_NAME* subject = X509_get_subject_name(cert);
  static const unsigned char kCommonName[] = "corvane managed proxy";
  ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, kCommonName, -1, -1, 0) == 1;
  // Issuer equals subject because the certificate is self-signed.
  ok = ok && X509_set_issuer_name(cert, subject) == 1;
  ok = ok && X509_set_pubkey(cert, material->key.get()) == 1;
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
  // Signing comes last since the signature covers every field set above; success returns the
  // signature's length, not 1.
  ok = ok && X509_sign(cert, material->key.get(), EVP_sha256()) > 0;
  if (!ok) return sign_failure();

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return sign_failure();
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied while `bio` is still alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return sign_failure();
  material->certificate_pem = pem_with_crlf(std::string_view(data, static_cast<std::size_t>(size)));
  return TlsIdentity(std::move(material));
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> TlsIdentity::server_context() const {
  ERR_clear_error();
  // Creating the asio context can throw; the catch turns that into the same error result as a
  // failed OpenSSL call.
  try {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // The key goes to the context as a key object, never through a text or a file.
    if (SSL_CTX_use_certificate(native, material_->certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, material_->key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
      return std::unexpected(openssl_error_text());
    }
    // The context holds its own references to the certificate and key, so it may outlive this
    // identity.
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace corvane::proxy::managed
