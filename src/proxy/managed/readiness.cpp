/*
 * Builds the record as a single JSON object in memory, sends it to a descriptor, and wipes the
 * serialized copy whether or not the write succeeded.
 */
#include "proxy/managed/readiness.hpp"

#include <cerrno>

#include <openssl/crypto.h>

#include "json/write.hpp"
#include "platform/atomic_file.hpp"

namespace corvane::proxy::managed {

std::string readiness_json(const ReadinessRecord& record) {
  std::string out;
  // Reserved up front because a regrowth would free an old buffer still holding the token, out of
  // reach of the later cleanse.
  out.reserve(160 + record.base_url.size() + record.auth_token.size() + record.certificate_pem.size() * 2);
  out += "{\"protocol\":";
  json::append_json_string(out, record.protocol);
  out += ",\"base_url\":";
  json::append_json_string(out, record.base_url);
  out += ",\"auth_token\":";
  json::append_json_string(out, record.auth_token);
  out += ",\"certificate_pem\":";
  json::append_json_string(out, record.certificate_pem);
  out += '}';
  return out;
}

std::expected<void, std::error_code> write_readiness_record(const ReadinessRecord& record, int fd) {
  std::string line = readiness_json(record);
  errno = 0;
  const bool written = platform::write_all(fd, line);
  // Saved before the cleanse can change it; a failure that left errno at zero is reported as EIO.
  const int error = errno;
  OPENSSL_cleanse(line.data(), line.size());
  if (!written) return std::unexpected(std::error_code(error != 0 ? error : EIO, std::generic_category()));
  return {};
}

}  // namespace corvane::proxy::managed
