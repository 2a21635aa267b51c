#include "json/lookup.hpp"

namespace corvane::json {
namespace {

// A member name to search the object's map for, compared inline (names are short and mostly differ within their
// first bytes, where a library comparison would cost a call). The map orders names by their bytes, unsigned, then
// by length. The search compares the member it ends on, if that is `text`: `equal` records it, so no further
// comparison is needed to tell a hit from the next name up.
struct MemberNameProbe {
  std::string_view text;
  mutable const std::string* equal = nullptr;
};

// Found by the map's std::less<> through the probe's namespace.
bool operator<(const std::string& key, const MemberNameProbe& probe) noexcept {
  const std::string_view name = probe.text;
  const std::size_t common = key.size() < name.size() ? key.size() : name.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(key[i]);
    const auto y = static_cast<unsigned char>(name[i]);
    if (x != y) return x < y;
  }
  if (key.size() == name.size()) probe.equal = &key;
  return key.size() < name.size();
}

}  // namespace

const nlohmann::json* object_member(const nlohmann::json& value, std::string_view name) {
  const auto* object = value.get_ptr<const nlohmann::json::object_t*>();
  if (object == nullptr) return nullptr;
  // The first member not before `name` is the only one that can be it.
  const MemberNameProbe probe{name};
  const auto it = object->lower_bound(probe);
  if (it == object->end() || probe.equal != &it->first) return nullptr;
  return &it->second;
}

}  // namespace corvane::json
