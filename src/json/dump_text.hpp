#pragma once
// nlohmann::json's own compact dump(), byte for byte, for texts that must stay exactly what dump() gives (bodies
// sent upstream). Our writer agrees with dump() on everything except doubles, binary values and malformed UTF-8;
// values holding any of those are left to dump() itself, which also throws where dump() throws.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::json {

std::string dump_text(const nlohmann::json& v);

}  // namespace corvane::json
