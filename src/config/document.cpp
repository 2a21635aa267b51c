/*
 * Converts TOML text into a ConfigFile and a ConfigFile back into TOML text, working purely on
 * strings in memory. Reading screens the text, lets toml++ parse it, then has Reader walk the
 * resulting tree; the first bad value ends the walk, and PositionMap turns its position into a
 * byte range. Writing runs check_config over the whole record first, so Writer can append to its
 * buffer without any error path. The two directions meet in the JSON kept in Route::extra: to_json
 * produces it, and table_body with inline_value renders it.
 */
#include "config/document.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "catalog/toml_screen.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"

namespace corvane::config {
namespace {

// ---------------------------------------------------------------------------------------------------------------
// Reading

// toml++ reports positions as (line, column) with columns counted in characters and lines ended by LF alone; the
// record's errors carry byte offsets, so positions are mapped back onto the text.
class PositionMap {
 public:
  // Records the byte offset at which each line begins, so a lookup by line is one index. The map
  // keeps a view of the text, not a copy, so the text must outlive it.
  explicit PositionMap(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::size_t offset_of(const toml::source_position& pos) const {
    if (pos.line == 0) return 0;
    if (pos.line > line_starts_.size()) return text_.size();
    std::size_t offset = line_starts_[pos.line - 1];
    // A column past the end of its line (the parser's "just after the last character") runs on into the next line.
    for (toml::source_index col = 1; col < pos.column && offset < text_.size(); ++col) {
      ++offset;
      while (offset < text_.size() && !json::is_char_boundary(text_, offset)) ++offset;
    }
    return offset;
  }

  // Turns a toml++ region into a half-open byte range. A region without an end, or with an end not
  // after its start, is widened to one whole character; at the end of the text there is none left,
  // so the range stays empty.
  ByteSpan span_of(const toml::source_region& region) const {
    const std::size_t start = offset_of(region.begin);
    std::size_t end = region.end.line == 0 ? start : offset_of(region.end);
    if (end <= start) {
      // An empty range still points at one character, when there is one.
      end = start;
      if (end < text_.size()) {
        ++end;
        while (end < text_.size() && !json::is_char_boundary(text_, end)) ++end;
      }
    }
    return {start, end};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// Lines in toml++ count from 1, so 0 means the node or key carries no source position.
bool has_position(const toml::source_region& region) { return region.begin.line != 0; }

// toml++ has three separate node types for these; the readers below treat them alike.
bool is_date_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

std::string toml_type_name(const toml::node& node) {
  std::ostringstream out;
  out << node.type();
  return out.str();
}

// The as_ calls return null for a node of another type, so at most one of the three lines prints.
// Any other kind of node would give an empty string, which is why to_json calls this last.
std::string date_time_text(const toml::node& node) {
  std::ostringstream out;
  if (auto v = node.as_date()) out << v->get();
  if (auto v = node.as_time()) out << v->get();
  if (auto v = node.as_date_time()) out << v->get();
  return out.str();
}

// One member being read: its value and the key that names it, for positions.
struct Member {
  // Both members are references into the parsed tree, so a Member must not outlive it. For an
  // element of a positional array the key is that of the array itself, as elements have no key of
  // their own.
  const toml::node& value;
  const toml::key& key;
};

// Walks a parsed table and builds the record. The text given to the constructor must be the same
// one the table was parsed from, since error positions are looked up in it.
class Reader {
 public:
  explicit Reader(std::string_view text) : positions_(text) {}

  std::expected<ConfigFile, ConfigReadError> read_root(const toml::table& root) {
    ConfigFile config;
    // toml++ keeps a table sorted by key, not in document order. With errors in several sections,
    // the one reported is therefore the first by key name. Sections that are absent leave the
    // defaults of ConfigFile in place.
    for (auto&& [key, value] : root) {
      const Member member{value, key};
      if (key.str() == "keys") {
        auto keys = read_keys(member);
        if (!keys) return std::unexpected(std::move(keys.error()));
        config.keys = std::move(*keys);
      } else if (key.str() == "proxy") {
        auto proxy = read_proxy(member);
        if (!proxy) return std::unexpected(std::move(proxy.error()));
        config.proxy = std::move(*proxy);
      } else if (key.str() == "routes") {
        auto routes = read_routes(member);
        if (!routes) return std::unexpected(std::move(routes.error()));
        config.routes = std::move(*routes);
      }
      // Anything else is skipped unchecked.
    }
    return config;
  }

 private:
  ConfigReadError error_at(const Member& member, std::string message) const {
    // The value's position is preferred because it marks the offending text; the key is the
    // fallback. If neither has a position, the error goes out without a span.
    const auto& region = has_position(member.value.source()) ? member.value.source() : member.key.source();
    ConfigReadError error{std::move(message), std::nullopt};
    if (has_position(region)) error.span = positions_.span_of(region);
    return error;
  }

  ConfigReadError type_error(const Member& member, std::string_view expected) const {
    return error_at(member, fmt::format("invalid type for `{}`: {}, expected {}", member.key.str(),
                                        toml_type_name(member.value), expected));
  }

  std::expected<std::string, ConfigReadError> read_text(const Member& member) const {
    if (auto s = member.value.as_string()) return s->get();
    return std::unexpected(type_error(member, "a string"));
  }

  // The range is tested on the 64-bit value before narrowing. Without that test 70000 would wrap
  // to 4464 and be accepted as a valid port.
  std::expected<std::uint16_t, ConfigReadError> read_port(const Member& member) const {
    auto i = member.value.as_integer();
    if (!i) return std::unexpected(type_error(member, "an integer"));
    const std::int64_t v = i->get();
    if (v < 0 || v > std::numeric_limits<std::uint16_t>::max()) {
      // The name is fixed as `port` instead of taken from the key, because in the positional form
      // the key at hand is that of the whole proxy array.
      return std::unexpected(error_at(member, fmt::format("invalid value {} for `port`, expected 0 to 65535", v)));
    }
    return static_cast<std::uint16_t>(v);
  }

  // Accepts a table with named keys or an array in fixed order. A name absent from the table stays
  // nullopt, while an empty string is stored as a present, empty key. Other names in the table are
  // ignored, whatever their type.
  std::expected<Keys, ConfigReadError> read_keys(const Member& member) const {
    Keys keys;
    // Slot i belongs to name i, so both lists must change together. Their order is also the order
    // of the positional form: the first element is the openai key, the fifth the openrouter key.
    std::optional<std::string>* slots[] = {&keys.openai, &keys.anthropic, &keys.gemini, &keys.xai, &keys.openrouter};
    static constexpr std::string_view kNames[] = {"openai", "anthropic", "gemini", "xai", "openrouter"};
    if (auto table = member.value.as_table()) {
      for (auto&& [key, value] : *table) {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
          if (key.str() != kNames[i]) continue;
          auto text = read_text(Member{value, key});
          if (!text) return std::unexpected(std::move(text.error()));
          *slots[i] = std::move(*text);
        }
      }
      return keys;
    }
    if (auto array = member.value.as_array()) {
      // Positional form: all five keys are required; extra elements are ignored.
      if (array->size() < std::size(kNames)) {
        // Tested before any element is read, so array->get(i) below stays within the array for all
        // of the names.
        return std::unexpected(
            error_at(member, fmt::format("invalid length {}, expected {} keys", array->size(), std::size(kNames))));
      }
      for (std::size_t i = 0; i < std::size(kNames); ++i) {
        auto text = read_text(Member{*array->get(i), member.key});
        if (!text) return std::unexpected(std::move(text.error()));
        *slots[i] = std::move(*text);
      }
      return keys;
    }
    // A date-time reads as a table with none of our members.
    if (is_date_time(member.value)) return keys;
    return std::unexpected(type_error(member, "a table"));
  }

  // Starts from the built-in defaults and overwrites what the document gives. For example `proxy =
  // ["localhost"]` sets the host and leaves the port at 3000, and an empty table or array changes
  // nothing.
  std::expected<ProxyConfig, ConfigReadError> read_proxy(const Member& member) const {
    ProxyConfig proxy;
    if (auto table = member.value.as_table()) {
      for (auto&& [key, value] : *table) {
        if (key.str() == "host") {
          auto host = read_text(Member{value, key});
          if (!host) return std::unexpected(std::move(host.error()));
          proxy.host = std::move(*host);
        } else if (key.str() == "port") {
          auto port = read_port(Member{value, key});
          if (!port) return std::unexpected(port.error());
          proxy.port = *port;
        }
      }
      return proxy;
    }
    if (auto array = member.value.as_array()) {
      // Positional form: missing trailing elements keep their defaults, extra ones are ignored.
      if (array->size() >= 1) {
        auto host = read_text(Member{*array->get(0), member.key});
        if (!host) return std::unexpected(std::move(host.error()));
        proxy.host = std::move(*host);
      }
      if (array->size() >= 2) {
        auto port = read_port(Member{*array->get(1), member.key});
        if (!port) return std::unexpected(port.error());
        proxy.port = *port;
      }
      return proxy;
    }
    // As with the keys, a date-time counts as a table without known members, so the defaults
    // stand.
    if (is_date_time(member.value)) return proxy;
    return std::unexpected(type_error(member, "a table"));
  }

  // Routes have no positional form: an array is a type error here, and so is a date-time. TOML
  // forbids duplicate keys within a table, so emplace finds each alias free.
  std::expected<std::map<std::string, Route>, ConfigReadError> read_routes(const Member& member) const {
    auto table = member.value.as_table();
    if (!table) return std::unexpected(type_error(member, "a table"));
    std::map<std::string, Route> routes;
    for (auto&& [key, value] : *table) {
      auto route = read_route(Member{value, key});
      if (!route) return std::unexpected(std::move(route.error()));
      routes.emplace(std::string(key.str()), std::move(*route));
    }
    return routes;
  }

  // Splits one route table into its required model and everything else. The other members go
  // through to_json without any check of name or type, so the key `model` itself does not end up
  // in `extra`, a rule check_config also demands when writing.
  std::expected<Route, ConfigReadError> read_route(const Member& member) const {
    const auto missing_model = [&] {
      return error_at(member, fmt::format("missing field `model` in route `{}`", member.key.str()));
    };
    // A date-time is taken for a table without members, so the complaint is about the missing
    // model and not about the type.
    if (is_date_time(member.value)) return std::unexpected(missing_model());
    auto table = member.value.as_table();
    if (!table) return std::unexpected(type_error(member, "a table"));
    Route route;
    // Kept apart from the text because `model = ""` is present and accepted, while a table without
    // the key is refused.
    bool has_model = false;
    for (auto&& [key, value] : *table) {
      if (key.str() == "model") {
        auto model = read_text(Member{value, key});
        if (!model) return std::unexpected(std::move(model.error()));
        route.model = std::move(*model);
        has_model = true;
      } else {
        route.extra.emplace(std::string(key.str()), to_json(value));
      }
    }
    if (!has_model) return std::unexpected(missing_model());
    return route;
  }

  // Converts a node and, by recursion, all it contains. Integers, floats and booleans keep their
  // kind, so 2 and 2.0 stay different when the route is written again.
  static nlohmann::json to_json(const toml::node& node) {
    if (auto s = node.as_string()) return s->get();
    if (auto i = node.as_integer()) return i->get();
    if (auto f = node.as_floating_point()) {
      const double d = f->get();
      // JSON has no infinity or NaN, so these become null here.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    if (auto b = node.as_boolean()) return b->get();
    if (auto array = node.as_array()) {
      auto out = nlohmann::json::array();
      for (const auto& element : *array) out.push_back(to_json(element));
      return out;
    }
    if (auto table = node.as_table()) {
      auto out = nlohmann::json::object();
      for (auto&& [key, value] : *table) out[std::string(key.str())] = to_json(value);
      return out;
    }
    // Dates and times, with or without offset.
    auto out = nlohmann::json::object();
    // The date-time becomes an object with this single member. It is an ordinary object from then
    // on, and Writer renders it as a table holding one string.
    out[std::string(kTomlDatetimeMember)] = date_time_text(node);
    return out;
  }

  PositionMap positions_;
};

// ---------------------------------------------------------------------------------------------------------------
// Writing

// Control characters as TOML sees them: U+0000..U+001F except tab, and U+007F. The line feed is handled apart where
// the form allows line breaks.
bool is_control(char c) {
  // Plain char may be signed, and the bytes of a multi-byte UTF-8 character would then be negative
  // and pass the test for being below 0x20. The cast keeps them out.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// For text values, which can hold a line feed in the multi-line forms; keys cannot, so append_key
// uses the stricter has_control.
bool has_control_other_than_lf(std::string_view s) {
  for (char c : s) {
    if (is_control(c) && c != '\n') return true;
  }
  return false;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    if (is_control(c)) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Escaped body of a basic string. With `raw_line_feeds` a line feed stays a real line break (multi-line form).
void append_escaped(std::string& out, std::string_view s, bool raw_line_feeds) {
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += raw_line_feeds ? "\n" : "\\n"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// Picks the plainest form that can hold the key: bare, double-quoted, single-quoted, then escaped.
// `fast-1` stays bare, `a.b` becomes "a.b" because a bare dot would split it into nested tables,
// and `a"b` becomes 'a"b'.
void append_key(std::string& out, std::string_view key) {
  // The test for emptiness is needed because all_of is true for an empty range, and TOML has no
  // empty bare key; an empty key is written as "".
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (bare) {
    out += key;
  } else if (!contains(key, "\"") && !contains(key, "\\") && !has_control(key)) {
    out += '"', out += key, out += '"';
  } else if (!contains(key, "'") && !has_control(key)) {
    out += '\'', out += key, out += '\'';
  } else {
    // Reached when the key has a control character, or a single quote together with a double quote
    // or backslash.
    out += '"';
    append_escaped(out, key, false);
    out += '"';
  }
}

// Tries the forms from plainest to most escaped and takes the first that holds the text unchanged.
// `say "hi"` goes in single quotes; `it's "x"` needs triple double quotes; `C:\it's` has a
// backslash, which double-quoted forms would interpret, so it goes in triple single quotes. Only
// what fits none of these is escaped.
void append_text(std::string& out, std::string_view s) {
  const bool line_break = contains(s, "\n");
  const bool control = has_control_other_than_lf(s);
  // A multi-line string holding a line break starts its text on the next line (that first line feed is dropped).
  const std::string_view lead = line_break ? "\n" : "";
  if (!contains(s, "\"") && !contains(s, "\\") && !control && !line_break) {
    out += '"', out += s, out += '"';
  } else if (!contains(s, "'") && !control && !line_break) {
    out += '\'', out += s, out += '\'';
  } else if (!contains(s, "\\") && !contains(s, "\"\"\"") && !control) {
    // Text ending in one or two double quotes still fits, as TOML 1.0 allows up to two right
    // before the closing three. A run of three was excluded by the condition. The same holds for
    // single quotes in the next form.
    out += "\"\"\"", out += lead, out += s, out += "\"\"\"";
  } else if (!contains(s, "'''") && !control) {
    out += "'''", out += lead, out += s, out += "'''";
  } else if (line_break) {
    out += "\"\"\"", out += lead;
    // Line feeds stay real so the text remains readable, while each double quote is escaped, so no
    // run of quotes in the text can close the string early.
    append_escaped(out, s, true);
    out += "\"\"\"";
  } else {
    out += '"';
    append_escaped(out, s, false);
    out += '"';
  }
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    // The sign comes from signbit because comparing a NaN with 0 is false for either sign.
    out += std::signbit(d) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest text that reads back to the same double; TOML needs a fraction or an exponent to see a float.
  std::string text = fmt::format("{}", d);
  // Without this, 2.0 could come out as 2 and be read back as an integer. A text such as 1e+20
  // already has its exponent and is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

// Decides between a section of its own and a `key = value` line. Objects, even empty ones, get a
// [header], and arrays made up of objects get one [[header]] per element. An empty array must be
// excluded by hand, since all_of would accept it and no header would be written, losing the
// member; it is written as [] instead.
bool is_section_value(const nlohmann::json& v) {
  if (v.is_object()) return true;
  if (!v.is_array() || v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_object(); });
}

// Checks what the writer cannot express before anything is written, so a failed write produces no text.
std::optional<ConfigWriteError> check_text(std::string_view s) {
  // The writer copies bytes from 0x80 up unchanged, so invalid sequences would go straight into
  // the document, which TOML requires to be UTF-8.
  if (!json::is_valid_utf8(s)) return ConfigWriteError{"text is not valid UTF-8"};
  return std::nullopt;
}

// Searches depth first and returns the first problem found. The kinds refused here have no TOML
// counterpart, and inline_value relies on not meeting them.
std::optional<ConfigWriteError> check_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return ConfigWriteError{"unsupported unit type"};
    case T::binary: return ConfigWriteError{"unsupported bytes type"};
    case T::discarded: return ConfigWriteError{"unsupported discarded type"};
    case T::string: return check_text(v.get_ref<const std::string&>());
    case T::number_unsigned:
      // TOML integers are signed 64-bit here, so 9223372036854775807 passes and the next number up
      // is refused. Signed JSON integers fit by their type and need no test.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ConfigWriteError{"integer out of range"};
      }
      return std::nullopt;
    case T::array:
      for (const auto& e : v) {
        if (auto err = check_json(e)) return err;
      }
      return std::nullopt;
    case T::object:
      for (const auto& [k, e] : v.items()) {
        if (auto err = check_text(k)) return err;
        if (auto err = check_json(e)) return err;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<ConfigWriteError> check_config(const ConfigFile& config) {
  for (const auto* key : {&config.keys.openai, &config.keys.anthropic, &config.keys.gemini, &config.keys.xai,
                          &config.keys.openrouter}) {
    if (*key) {
      if (auto err = check_text(**key)) return err;
    }
  }
  if (auto err = check_text(config.proxy.host)) return err;
  for (const auto& [alias, route] : config.routes) {
    if (auto err = check_text(alias)) return err;
    if (auto err = check_text(route.model)) return err;
    // Only the top-level names of `extra` share a table with the model line. A nested object may
    // well have a member called model, since it lands in a table of its own.
    for (const auto& [name, value] : route.extra) {
      // A second `model` line would make the written file unreadable.
      if (name == "model") return ConfigWriteError{"route extra member named model"};
      if (auto err = check_text(name)) return err;
      if (auto err = check_json(value)) return err;
    }
  }
  return std::nullopt;
}

class Writer {
 public:
  // Hands over the buffer by move, so the writer is done after this call.
  std::string take() { return std::move(out_); }

  // Puts a blank line before each header but the first. The path is copied as it stands, so
  // callers must have passed its parts through append_key.
  void section(std::string_view path, bool array_element = false) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_element ? "[[" : "[";
    out_ += path;
    out_ += array_element ? "]]\n" : "]\n";
  }

  void text_line(std::string_view key, std::string_view value) {
    append_key(out_, key);
    out_ += " = ";
    append_text(out_, value);
    out_ += '\n';
  }

  void value_line(std::string_view key, const nlohmann::json& value) {
    append_key(out_, key);
    out_ += " = ";
    // Two or more elements go on separate lines, each with a trailing comma, which TOML allows in
    // arrays. With one element or none the array stays on the line of its key.
    if (value.is_array() && value.size() >= 2) {
      out_ += "[\n";
      for (const auto& e : value) {
        out_ += "    ";
        inline_value(e);
        out_ += ",\n";
      }
      out_ += "]";
    } else {
      inline_value(value);
    }
    out_ += '\n';
  }

  // A table's own values first, then its sub-tables and arrays of tables, depth first in member order.
  template <typename Members>
  void table_body(const std::string& path, const Members& members) {
    // The order matters to the meaning: once a header such as [routes.fast.headers] is out, any
    // later `key = value` line belongs to that table and no longer to [routes.fast].
    for (const auto& [name, value] : members) {
      if (!is_section_value(value)) value_line(name, value);
    }
    for (const auto& [name, value] : members) {
      if (!is_section_value(value)) continue;
      // A fresh copy for each member, so siblings all extend the same parent path. For the path
      // routes.fast and a member `a.b` it becomes routes.fast."a.b".
      std::string sub = path;
      sub += '.';
      append_key(sub, name);
      if (value.is_object()) {
        section(sub);
        table_body(sub, value.template get_ref<const nlohmann::json::object_t&>());
      } else {
        for (const auto& element : value) {
          // The header is repeated for each element. Sub-tables written by table_body right after
          // it attach to that element, because TOML resolves such a path to the latest one in the
          // array.
          section(sub, true);
          table_body(sub, element.template get_ref<const nlohmann::json::object_t&>());
        }
      }
    }
  }

 private:
  // Values nested inside an inline array or table stay on one line.
  void inline_value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::string: append_text(out_, v.get_ref<const std::string&>()); break;
      case T::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case T::number_integer: out_ += fmt::format("{}", v.get<std::int64_t>()); break;
      case T::number_unsigned: out_ += fmt::format("{}", v.get<std::uint64_t>()); break;
      case T::number_float: append_float(out_, v.get<double>()); break;
      case T::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ", ";
          first = false;
          inline_value(e);
        }
        out_ += ']';
        break;
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_ += "{ ";
        bool first = true;
        // Objects met here sit inside an array that is not made up of objects alone, or inside
        // another inline value, so they cannot have a header. Unlike in value_line no comma
        // follows the last member, which TOML 1.0 forbids in inline tables.
        for (const auto& [k, e] : v.items()) {
          if (!first) out_ += ", ";
          first = false;
          append_key(out_, k);
          out_ += " = ";
          inline_value(e);
        }
        out_ += " }";
        break;
      }
      default: break;  // refused by check_json before writing starts
    }
  }

  std::string out_;
};

}  // namespace

// Three stages that can each refuse the text: the screen, the parser and the Reader. Text the
// screen refuses does not reach toml++.
std::expected<ConfigFile, ConfigReadError> config_file_from_toml(std::string_view text) {
  if (auto refused = catalog::screen_toml_text(text)) {
    // The screen reports a byte offset and a length, so its range is used directly, without a
    // PositionMap.
    return std::unexpected(ConfigReadError{std::move(refused->message),
                                           ByteSpan{refused->offset, refused->offset + refused->length}});
  }
  toml::table root;
  try {
    // toml++ reports syntax errors by throwing parse_error; the handler turns that into the
    // returned error, so callers need not catch it. The description is copied because it belongs
    // to the exception.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ConfigReadError{std::string(e.description()), PositionMap(text).span_of(e.source())});
  }
  return Reader(text).read_root(root);
}

std::expected<std::string, ConfigWriteError> config_file_to_toml(const ConfigFile& config) {
  // Must come first: the writing below has no way to report a failure.
  if (auto err = check_config(config)) return std::unexpected(std::move(*err));
  Writer w;
  w.section("keys");
  const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
      {"openai", &config.keys.openai}, {"anthropic", &config.keys.anthropic}, {"gemini", &config.keys.gemini},
      {"xai", &config.keys.xai},       {"openrouter", &config.keys.openrouter}};
  for (const auto& [name, value] : keys) {
    // An absent key gets no line, while an empty one is written as `openai = ""`, so the two
    // states survive a round trip.
    if (*value) w.text_line(name, **value);
  }
  w.section("proxy");
  w.text_line("host", config.proxy.host);
  w.value_line("port", config.proxy.port);
  // With routes present no bare [routes] header is needed, since [routes.fast] creates the parent
  // table by itself. Without any, the empty header keeps the section visible.
  if (config.routes.empty()) {
    w.section("routes");
  } else {
    for (const auto& [alias, route] : config.routes) {
      std::string path = "routes.";
      append_key(path, alias);
      w.section(path);
      // Comes before table_body, which may open sub-tables; a model line after one of those would
      // belong to the sub-table.
      w.text_line("model", route.model);
      w.table_body(path, route.extra);
    }
  }
  return w.take();
}

}  // namespace corvane::config
