// Every test of this program sees the carried catalogue, offline, plus a few models whose capabilities the output
// contract reads.
#include "test_support/catalog_environment.hpp"

namespace CORVANE_UNITY_ID {

constexpr const char* kContractModels = R"(
[models."acme/structured"]
capabilities = { tools = "supported", structured_output = "supported", reasoning = "unsupported" }

[models."acme/toolless"]
capabilities = { tools = "unsupported", structured_output = "unsupported", forced_tool_choice = "unsupported" }
)";

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new corvane::test_support::CatalogEnvironment(kContractModels));

}  // namespace CORVANE_UNITY_ID
