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
  // The body already written, when the provider wrote it without a tree (`body` is then null); sent as it is.
  std::string body_text = {};

  bool operator==(const UpstreamRequest&) const = default;
};

}  // namespace corvane::gateway
