// Every test of this program sees the carried catalogue, offline, plus one Claude model known by an alias and a few
// models whose capabilities the output contract reads.
#include "test_support/catalog_environment.hpp"

namespace CORVANE_UNITY_ID {

constexpr const char* kReasoningTestModels = R"(
[aliases]
"anthropic/opus-alias" = "anthropic/claude-test-opus-4-1"

[models."anthropic/claude-test-opus-4-1"]
label = "alias target"

[models."acme/structured"]
capabilities = { tools = "supported", structured_output = "supported", reasoning = "unsupported" }

[models."acme/toolless"]
capabilities = { tools = "unsupported", structured_output = "unsupported", forced_tool_choice = "unsupported" }
)";

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new corvane::test_support::CatalogEnvironment(kReasoningTestModels));

}  // namespace CORVANE_UNITY_ID
