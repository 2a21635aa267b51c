#pragma once
// Choosing the chat's model: the numbered list of the current builtin models, the picker that asks for one, and
// the rules that turn a typed answer (number, exact id, or text) into a model id.
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/config_commands.hpp"

namespace corvane::cli {

// How an answer matched: by its position in the list, as an exact builtin id (the typed text is the id), or as a
// case-insensitive substring of a listed id or display name.
enum class ModelMatch { Number, ExactId, Text };

struct ModelChoice {
  std::string id;
  ModelMatch match;
};

// The number of listed models (the current builtin models).
std::size_t listed_model_count();

// The display name of a builtin id or bare model name; the text itself when the table does not know it.
std::string model_display_name(std::string_view id);

// Resolves a trimmed answer: a number 1..N ("[+]digits", fitting in 64 bits), else an exact builtin id, else the
// first listed model whose lower-cased id, or else display name, contains the lower-cased answer.
std::optional<ModelChoice> match_model(std::string_view answer);

// "\n  Available models:\n", one line per listed model (" ←" after the current one), then "\n".
void print_available_models(std::ostream& out, std::string_view current);

// Prints the list, asks "  Select model [1-N]: ", reads one line from the console's input (its normal, line
// mode) and returns the chosen id. End of input is an empty answer; a failed read gives nothing silently; an
// answer that matches nothing prints "  Invalid selection.\n" and gives nothing.
std::optional<std::string> pick_model(Console& console, std::string_view current);

}  // namespace corvane::cli
