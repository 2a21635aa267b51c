// Every test of this program sees the carried catalogue plus one Claude model known by an alias.
#include "test_support/catalog_environment.hpp"

namespace CORVANE_UNITY_ID {

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new corvane::test_support::CatalogEnvironment(
        "[aliases]\n"
        "\"anthropic/opus-alias\" = \"anthropic/claude-test-opus-4-1\"\n"
        "[models.\"anthropic/claude-test-opus-4-1\"]\n"
        "label = \"alias target\"\n"));

}  // namespace
