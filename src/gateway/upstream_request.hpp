#pragma once
// One prepared upstream HTTP call, always a POST with a JSON body: what a provider builds and the dispatch sends.
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/http_header.hpp"

namespace corvane::gateway {

struct UpstreamRequest {
  std::string url;     // base URL followed by the operation's path
  HeaderList headers;  // sent in this order, besides what the HTTP client adds itself
  nlohmann::json body;

  bool operator==(const UpstreamRequest&) const = default;
};

}  // namespace corvane::gateway
