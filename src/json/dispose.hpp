#pragma once
// Freeing a JSON value cheaply. nlohmann's destructor flattens every array and object it frees onto a stack
// vector of its own (so that deep values cannot exhaust the call stack): one allocation and a move of every
// element per nonempty container, which costs a value read from a whole answer more than half its building.
#include <nlohmann/json.hpp>

namespace corvane::json {

// Frees what `value` holds, containers bottom-up so that each is empty when it goes, and leaves it null. Nesting
// deeper than a fixed allowance is left to the destructor, so this never recurses far.
void dispose(nlohmann::json& value) noexcept;

}  // namespace corvane::json
