#include "json/dump_text.hpp"

#include "json/write.hpp"

namespace corvane::json {

std::string dump_text(const nlohmann::json& v) {
  // One pass that writes, giving up on the first thing only dump() itself writes exactly.
  std::string out;
  if (append_json_without_doubles(out, v)) return out;
  return v.dump();
}

}  // namespace corvane::json
