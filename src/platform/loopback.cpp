#include "platform/loopback.hpp"

#include <string>

namespace corvane::platform {

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = url.host_name();
      if (!host.empty() && host.back() == '.') host.pop_back();
      // Nine is the length of "localhost", which keeps the index below inside the literal;
      // "localhost.." still has ten characters here and fails.
      if (host.size() != 9) return false;
      for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "localhost"[i]) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace corvane::platform
