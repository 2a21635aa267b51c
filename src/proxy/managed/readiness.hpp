#pragma once
// The one line a managed server writes on standard output once it is ready.
#include <expected>
#include <string>
#include <system_error>

namespace corvane::proxy::managed {

inline constexpr const char* kManagedProtocol = "corvane-managed-v1";

struct ReadinessRecord {
  std::string protocol = kManagedProtocol;
  std::string base_url;
  std::string auth_token;
  std::string certificate_pem;
};

// The record as compact JSON, members in declared order, no line end.
std::string readiness_json(const ReadinessRecord& record);

// Writes readiness_json(record) to `fd` (no line end). The buffer that held the token is cleansed.
std::expected<void, std::error_code> write_readiness_record(const ReadinessRecord& record, int fd);

}  // namespace corvane::proxy::managed
