#include "json/dump_text.hpp"

#include "json/write.hpp"

namespace corvane::json {

std::string dump_text(const nlohmann::json& v) {
  // One pass that writes, giving up on the first thing only dump() itself writes exactly.
  std::string out;
  // Bodies sent upstream are mostly a few KB: starting there spares the copies of growing from nothing.
  out.reserve(2048);
  if (append_json_without_doubles(out, v)) return out;
  return v.dump();
}

}  // namespace corvane::json
