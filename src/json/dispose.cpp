/*
 * Empties a JSON tree from the leaves up, then sets the root to null, so the destructors that run
 * find containers with nothing left to flatten.
 */
#include "json/dispose.hpp"

#include <cstddef>

namespace corvane::json {
namespace {

// Levels emptied here; anything below is freed by the destructor's own walk.
constexpr std::size_t kDisposeDepth = 64;

void empty_containers(nlohmann::json& value, std::size_t depth) noexcept {
  if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
    if (depth < kDisposeDepth) {
      for (auto& [name, member] : *object) {
        if (member.is_structured()) empty_containers(member, depth + 1);
      }
    }
    // At depth 64 the children are still full here, and clearing hands them to their own
    // destructors.
    object->clear();
  } else if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
    if (depth < kDisposeDepth) {
      for (auto& item : *array) {
        if (item.is_structured()) empty_containers(item, depth + 1);
      }
    }
    array->clear();
  }
}

}  // namespace

void dispose(nlohmann::json& value) noexcept {
  empty_containers(value, 0);
  value = nullptr;
}

}  // namespace corvane::json
