#include "json/dump_text.hpp"

#include "json/utf8.hpp"
#include "json/write.hpp"

namespace corvane::json {
namespace {

using Json = nlohmann::json;

// Recursion follows the value's depth, which the bounded reader limits for everything read from outside.
bool written_alike(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    case Json::value_t::string: return is_valid_utf8(v.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!written_alike(item)) return false;
      }
      return true;
    case Json::value_t::object:
      for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
        if (!is_valid_utf8(name) || !written_alike(member)) return false;
      }
      return true;
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return true;
  }
  return false;
}

}  // namespace

std::string dump_text(const Json& v) {
  if (written_alike(v)) return to_json_string(v);
  return v.dump();
}

}  // namespace corvane::json
