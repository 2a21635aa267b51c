#pragma once
// Request headers as providers prepare them and the upstream transport sends them.
#include <string>
#include <vector>

namespace corvane::gateway {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// In the order they are sent; a name may repeat.
using HeaderList = std::vector<HttpHeader>;

}  // namespace corvane::gateway
