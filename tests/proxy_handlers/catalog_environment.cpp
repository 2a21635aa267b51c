// Every test of this program sees the carried catalogue, offline, with nothing of the user's files.
#include "test_support/catalog_environment.hpp"

namespace CORVANE_UNITY_ID {

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new corvane::test_support::CatalogEnvironment(""));

}  // namespace CORVANE_UNITY_ID
