#pragma once
// The family a model belongs to. Shared by the catalog and by reasoning origins; there is no "unknown" value: a place
// that may lack a family holds std::optional<ModelFamily>.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::model {

enum class ModelFamily : std::uint8_t {
  claude,
  gpt,
  gemini,
  grok,
  deepseek,
  qwen,
  llama,
  kimi,
  mistral,
  glm,
  minimax,
  command,
  nova,
  gemma,
  phi,
  nemotron,
  olmo,
  seed,
  doubao,
};

inline constexpr std::size_t kModelFamilyCount = 19;

// The text forms, indexed by the enum's value; also the order in which error messages list them.
inline constexpr std::array<std::string_view, kModelFamilyCount> kModelFamilyNames = {
    "claude",  "gpt",     "gemini", "grok", "deepseek", "qwen", "llama",    "kimi", "mistral", "glm",
    "minimax", "command", "nova",   "gemma", "phi",     "nemotron", "olmo", "seed", "doubao",
};

// The lower-case name of a family ("claude" .. "doubao").
std::string_view model_family_name(ModelFamily family);

// The family whose name is exactly `name` (byte for byte, no case folding), or nothing.
std::optional<ModelFamily> model_family_from_name(std::string_view name);

}  // namespace corvane::model
