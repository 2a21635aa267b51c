// Every test of this program sees the carried catalogue plus a few priced models of our own.
#include "test_support/catalog_environment.hpp"

namespace CORVANE_UNITY_ID {

constexpr const char* kModels = R"(
[aliases]
"shared-name" = "other/shared-name"

[models."acme/priced"]
cost = { input = 3, output = 15 }

[models."acme/output-only"]
cost = { output = 10 }

[models."acme/unpriced"]
label = "no prices"

[models."acme/tiered"]
cost = { input = 1, output = 1 }
context_cost_tiers = [ { above_input_tokens = 1000, cost = { input = 2 } } ]

[models."elsewhere/only-bare"]
cost = { input = 1 }

[models."acme/shared-name"]
label = "qualified entry without prices"

[models."other/shared-name"]
cost = { input = 5 }
)";

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new corvane::test_support::CatalogEnvironment(kModels));

}  // namespace
