/*
 * Rewrites a JSON tree in place by walking it beside the source: containers of the same type are
 * merged level by level, while values of differing types are copied over whole.
 */
#include "json/assign.hpp"

#include <algorithm>

namespace corvane::json {

void assign_reusing(nlohmann::json& target, const nlohmann::json& source) {
  using Json = nlohmann::json;
  // Signed and unsigned integers are different types, so a signed 1 is replaced by an unsigned 1
  // though the two compare equal.
  if (target.type() != source.type()) {
    target = source;
    return;
  }
  switch (source.type()) {
    case Json::value_t::object: {
      auto& into = target.get_ref<Json::object_t&>();
      const auto& from = source.get_ref<const Json::object_t&>();
      auto held = into.begin();
      // Both maps are in key order, so one pass suffices: target {a, b, d} against source {b, c}
      // drops a, keeps b, inserts c before d, and the final erase removes d.
      for (const auto& [name, value] : from) {
        while (held != into.end() && held->first < name) held = into.erase(held);
        if (held != into.end() && held->first == name) {
          assign_reusing(held->second, value);
          ++held;
        } else {
          into.emplace_hint(held, name, value);
        }
      }
      into.erase(held, into.end());
      return;
    }
    case Json::value_t::array: {
      auto& into = target.get_ref<Json::array_t&>();
      const auto& from = source.get_ref<const Json::array_t&>();
      if (into.size() > from.size()) into.erase(into.begin() + static_cast<std::ptrdiff_t>(from.size()), into.end());
      const std::size_t shared = into.size();
      for (std::size_t i = 0; i < shared; ++i) assign_reusing(into[i], from[i]);
      into.insert(into.end(), from.begin() + static_cast<std::ptrdiff_t>(shared), from.end());
      return;
    }
    case Json::value_t::string: {
      auto& into = target.get_ref<Json::string_t&>();
      const auto& from = source.get_ref<const Json::string_t&>();
      if (into != from) into = from;
      return;
    }
    default: target = source; return;
  }
}

}  // namespace corvane::json
