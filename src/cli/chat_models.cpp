#include "cli/chat_models.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "catalog/builtin.hpp"
#include "cli/chat_text.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"

namespace corvane::cli {

std::size_t listed_model_count() { return catalog::builtin_current_models().size(); }

std::string model_display_name(std::string_view id) {
  if (const catalog::BuiltinModel* entry = catalog::builtin_model(id)) return std::string(entry->label);
  return std::string(id);
}

std::optional<ModelChoice> match_model(std::string_view answer) {
  const auto listed = catalog::builtin_current_models();
  // "-6" and "0" are not positions: they fall through to the text search like any other text.
  if (const auto number = platform::parse_decimal_u64(answer); number && *number >= 1 && *number <= listed.size()) {
    return ModelChoice{std::string(listed[*number - 1].id), ModelMatch::Number};
  }
  if (const catalog::BuiltinModel* entry = catalog::builtin_model(answer); entry && entry->id == answer) {
    return ModelChoice{std::string(answer), ModelMatch::ExactId};
  }
  const std::string needle = unicode_lower(answer);
  for (const catalog::BuiltinModel& entry : listed) {
    if (unicode_lower(entry.id).find(needle) != std::string::npos ||
        unicode_lower(entry.label).find(needle) != std::string::npos) {
      return ModelChoice{std::string(entry.id), ModelMatch::Text};
    }
  }
  return std::nullopt;
}

void print_available_models(std::ostream& out, std::string_view current) {
  std::string text = "\n  Available models:\n";
  std::size_t number = 1;
  for (const catalog::BuiltinModel& entry : catalog::builtin_current_models()) {
    text += fmt::format("    {}. {} ({}){}\n", number++, entry.label, entry.id, entry.id == current ? " \u2190" : "");
  }
  text += "\n";
  out << text;
}

std::optional<std::string> pick_model(Console& console, std::string_view current) {
  print_available_models(console.out, current);
  console.out << fmt::format("  Select model [1-{}]: ", listed_model_count());
  console.out.flush();

  // End of input on a terminal (Ctrl-D at this question) is not final: the next question reads afresh.
  if (console.in_is_terminal) {
    console.in.clear();
    if (&console.in == &std::cin) std::clearerr(stdin);  // std::cin reads through stdio, whose EOF flag sticks too
  }
  std::string line;
  if (!std::getline(console.in, line)) {
    // End of input is an empty answer; anything else is a failed read.
    if (console.in.bad() || !console.in.eof()) return std::nullopt;
    line.clear();
  }
  // A line that is not UTF-8 cannot be read as text.
  if (!json::is_valid_utf8(line)) return std::nullopt;

  if (auto choice = match_model(json::trim_unicode_space(line))) return std::move(choice->id);
  console.out << "  Invalid selection.\n";
  return std::nullopt;
}

}  // namespace corvane::cli
