#pragma once
#include "test_support/scoped_env.hpp"

namespace corvane::providers::testing {
using test_support::ScopedEnv;
}  // namespace corvane::providers::testing
