// Every test of this program sees the built-in catalogue plus two aliases and two priced image models.
#include "test_support/catalog_environment.hpp"

namespace CORVANE_UNITY_ID {

[[maybe_unused]] const auto* const kCatalogEnvironment =
    ::testing::AddGlobalTestEnvironment(new corvane::test_support::CatalogEnvironment(
        "[aliases]\n"
        "\"google/flash\" = \"gemini/gemini-3.5-flash\"\n"
        "\"anthropic/sol\" = \"openai/gpt-6-sol\"\n"
        "[models.\"openai/gpt-image-test\"]\n"
        "cost = { input = 5, output = 40 }\n"
        "[models.\"gemini/image-test\"]\n"
        "cost = { input = 0.3, output = 30 }\n"));

}  // namespace
