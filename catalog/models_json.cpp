/*
 * Writes catalogue entries as one indented JSON array, built up in a single string. Pretty tracks
 * depth and commas, while the write functions announce a member or element and then append its
 * value directly to the same string. The order of calls is therefore the order of the output.
 * Absent optional values are written as null, so the entries all carry the same top-level members.
 */
#include "catalog/models_json.hpp"

#include "json/time.hpp"
#include "json/write.hpp"

namespace corvane::catalog {
namespace {

void append_string(std::string& out, std::string_view text) { json::append_json_string(out, text); }

// Shortest round-trip form; a whole value keeps ".0"; absent or not finite is null.
void append_price(std::string& out, const std::optional<double>& price) {
  if (price) {
    json::append_json_double(out, *price);
  } else {
    out += "null";
  }
}

// Writes the integer digit for digit, with no detour through a double.
template <typename T>
void append_count(std::string& out, const std::optional<T>& count) {
  if (count) {
    fmt::format_to(std::back_inserter(out), "{}", *count);
  } else {
    out += "null";
  }
}

// Pretty-printing state: members and elements each on their own line, indented two spaces per level.
class Pretty {
 public:
  // Keeps a reference, so the string must outlive this object.
  explicit Pretty(std::string& out) : out_(out) {}

  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    // One flag serves all levels: it says whether the innermost open bracket is still empty.
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    // Depth has already dropped, so the closing bracket lines up with the line that opened it. An
    // empty container skips the newline and comes out as [] or {}.
    if (!first_) newline();  // something was written inside
    out_.push_back(bracket);
    // The container just closed is itself a value in its parent, so the parent is no longer empty
    // and its next element needs a comma.
    first_ = false;
  }
  // Starts the next element of an array.
  void element() {
    // The comma is written ahead of the next element, not after the last one, which leaves no
    // trailing comma before a closing bracket.
    if (!first_) out_.push_back(',');
    newline();
    first_ = false;
  }
  // Starts the next member of an object.
  void member(std::string_view name) {
    // Writes the name and the colon but no value; the caller must append exactly one value before
    // the next member or close.
    element();
    append_string(out_, name);
    out_ += ": ";
  }
  std::string& out() { return out_; }

 private:
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

// Writes all four prices even when absent, as null, in the order of kCostNames in the member
// readers.
void write_cost(Pretty& p, const Cost& cost) {
  p.open('{');
  p.member("input");
  append_price(p.out(), cost.input);
  p.member("output");
  append_price(p.out(), cost.output);
  p.member("cache_read");
  append_price(p.out(), cost.cache_read);
  p.member("cache_write");
  append_price(p.out(), cost.cache_write);
  p.close('}');
}

void write_string_list(Pretty& p, const std::vector<std::string>& list) {
  p.open('[');
  for (const auto& text : list) {
    p.element();
    append_string(p.out(), text);
  }
  p.close(']');
}

void write_date(std::string& out, const std::optional<CalendarDate>& date) {
  if (date) {
    append_string(out, json::format_calendar_date(*date));
  } else {
    out += "null";
  }
}

void write_reasoning_option(Pretty& p, const ReasoningOption& option) {
  p.open('{');
  // The variant has two alternatives, so the else branch can take BudgetTokens without a further
  // test. Both branches use the tag and member names that reasoning_option_from_json looks for.
  if (const auto* effort = std::get_if<ReasoningOption::Effort>(&option.value)) {
    p.member("type");
    append_string(p.out(), "effort");
    p.member("values");
    p.open('[');
    for (auto level : effort->values) {
      p.element();
      append_string(p.out(), effort_level_name(level));
    }
    p.close(']');
  } else {
    const auto& budget = std::get<ReasoningOption::BudgetTokens>(option.value);
    p.member("type");
    append_string(p.out(), "budget_tokens");
    p.member("min");
    append_count(p.out(), budget.min);
    p.member("max");
    append_count(p.out(), budget.max);
  }
  p.close('}');
}

void write_model(Pretty& p, const CatalogModel& m) {
  // The same string that `p` writes to, so direct appends and calls on `p` must stay in output
  // order.
  std::string& out = p.out();
  p.open('{');
  p.member("id");
  append_string(out, m.id);
  p.member("provider");
  append_string(out, m.provider);
  p.member("name");
  append_string(out, m.name);
  p.member("label");
  append_string(out, m.label);
  p.member("context_window_tokens");
  append_count(out, m.context_window_tokens);
  p.member("max_output_tokens");
  append_count(out, m.max_output_tokens);

  p.member("capabilities");
  p.open('{');
  const auto& c = m.capabilities;
  const std::pair<std::string_view, Support> caps[] = {
      {"tools", c.tools},
      {"streaming", c.streaming},
      {"images", c.images},
      {"prompt_cache", c.prompt_cache},
      {"structured_output", c.structured_output},
      {"parallel_tool_calls", c.parallel_tool_calls},
      {"reasoning", c.reasoning},
      {"forced_tool_choice", c.forced_tool_choice},
  };
  for (const auto& [name, value] : caps) {
    p.member(name);
    append_string(out, support_name(value));
  }
  p.close('}');

  p.member("embeds");
  append_string(out, support_name(m.embeds));
  p.member("embedding_dimensions");
  append_count(out, m.embedding_dimensions);
  p.member("family");
  if (m.family) {
    append_string(out, model::model_family_name(*m.family));
  } else {
    out += "null";
  }
  p.member("cost");
  if (m.cost) {
    write_cost(p, *m.cost);
  } else {
    out += "null";
  }
  p.member("context_cost_tiers");
  // Keeps absent (null) apart from empty ([]), a difference the merge relies on when a layer
  // states that there are no tiers.
  if (m.context_cost_tiers) {
    p.open('[');
    for (const auto& tier : *m.context_cost_tiers) {
      p.element();
      p.open('{');
      p.member("above_input_tokens");
      fmt::format_to(std::back_inserter(out), "{}", tier.above_input_tokens);
      p.member("cost");
      write_cost(p, tier.cost);
      p.close('}');
    }
    p.close(']');
  } else {
    out += "null";
  }
  p.member("reasoning_options");
  p.open('[');
  for (const auto& option : m.reasoning_options) {
    p.element();
    write_reasoning_option(p, option);
  }
  p.close(']');
  p.member("modalities");
  p.open('{');
  p.member("input");
  write_string_list(p, m.modalities.input);
  p.member("output");
  write_string_list(p, m.modalities.output);
  p.close('}');
  p.member("knowledge_cutoff");
  write_date(out, m.knowledge_cutoff);
  p.member("release_date");
  write_date(out, m.release_date);
  p.member("open_weights");
  // Three outcomes: null when nothing is known, otherwise the stored true or false.
  out += m.open_weights ? (*m.open_weights ? "true" : "false") : "null";
  p.member("source");
  append_string(out, model_source_name(m.source));
  p.member("fetched_at");
  if (m.fetched_at) {
    append_string(out, json::format_rfc3339(*m.fetched_at));
  } else {
    out += "null";
  }
  p.member("field_sources");
  p.open('{');
  // The map iterates in byte order of the paths, so equal entries produce identical text.
  for (const auto& [path, source] : m.field_sources) {
    p.member(path);
    append_string(out, model_source_name(source));
  }
  p.close('}');
  p.close('}');
}

}  // namespace

// The pointers must not be null, since each is dereferenced. An empty span gives "[]", and the
// text ends at the closing bracket with no newline after it.
std::string write_models_json(std::span<const CatalogModel* const> models) {
  std::string out;
  // Only a size estimate to cut down on regrowth; longer output still fits, because the string
  // grows as needed.
  out.reserve(models.size() * 1600 + 2);
  Pretty p(out);
  p.open('[');
  for (const CatalogModel* model : models) {
    // Places the entry's opening brace on its own line at two spaces; its members then follow at
    // four.
    p.element();
    write_model(p, *model);
  }
  p.close(']');
  return out;
}

}  // namespace corvane::catalog
