/*
 * Reads the user's and the project's models.toml into a snapshot of overrides. Each text passes a
 * screen and the TOML parser, then is turned into a JSON value so that the readers for JSON model
 * data can build the records. Records and aliases gather in local lists and reach the snapshot
 * only once the whole text has been accepted. The project file is applied second, so its aliases
 * replace the user's of the same name and its models go in on top.
 */
#include "catalog/overrides.hpp"

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "catalog/import.hpp"
#include "catalog/member_readers.hpp"
#include "catalog/toml_screen.hpp"
#include "json/utf8.hpp"
#include "platform/file_read.hpp"

namespace corvane::catalog {
namespace {

using nlohmann::json;

// TOML dates and times become a one-member object, which no model member reader takes for a string.
constexpr std::string_view kTomlDatetimeMember = "$__toml_private_datetime";

// At most one of the three casts matches, so at most one value is written; a node of another kind
// gives empty text.
std::string date_time_text(const toml::node& node) {
  std::ostringstream out;
  if (auto v = node.as_date()) out << v->get();
  if (auto v = node.as_time()) out << v->get();
  if (auto v = node.as_date_time()) out << v->get();
  return out.str();
}

// Each cast gives a null pointer for a node of another kind, so the first match decides. Arrays
// and tables recurse, and what is left at the end is a date or time.
json toml_to_json(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) {
    // Non-negative integers are unsigned, as they would be when read from JSON text.
    const std::int64_t v = i->get();
    return v >= 0 ? json(static_cast<std::uint64_t>(v)) : json(v);
  }
  if (auto f = node.as_floating_point()) {
    const double d = f->get();
    // TOML has inf and nan but JSON has no number for them, so they become null.
    return std::isfinite(d) ? json(d) : json(nullptr);
  }
  if (auto b = node.as_boolean()) return b->get();
  if (auto array = node.as_array()) {
    auto out = json::array();
    for (const auto& element : *array) out.push_back(toml_to_json(element));
    return out;
  }
  if (auto table = node.as_table()) {
    auto out = json::object();
    for (auto&& [key, value] : *table) out[std::string(key.str())] = toml_to_json(value);
    return out;
  }
  auto out = json::object();
  out[std::string(kTomlDatetimeMember)] = date_time_text(node);
  return out;
}

// The pointer leads into `object` and lasts only as long as that value stays unchanged. A member
// that holds null still gives a pointer, so callers can tell "given as null" from "not given".
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The key is split at its first slash, so "acme/base/large" means provider "acme" and model
// "base/large". Keys such as "acme", "/base" and "acme/" are refused.
std::expected<CatalogModel, CatalogError> read_local_model(const std::string& key, const json& entry) {
  const auto slash = key.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == key.size()) {
    return std::unexpected(CatalogError::invalid("local model id must be provider/model"));
  }
  const std::string_view provider = std::string_view(key).substr(0, slash);
  const std::string_view model_id = std::string_view(key).substr(slash + 1);
  CatalogModel record = catalog_model_from_json(provider, model_id, entry, ModelSource::local, std::nullopt);

  // A member that was given but left the record's field empty could not be read. Reporting it here
  // keeps a mistake in the tiers from passing silently.
  if (member(entry, "context_cost_tiers") != nullptr && !record.context_cost_tiers) {
    return std::unexpected(CatalogError::invalid("invalid context_cost_tiers"));
  }
  // A label that is not a string is no error here; the record keeps what the general reader gave
  // it.
  if (const json* label = member(entry, "label"); label != nullptr && label->is_string()) {
    record.label = label->get<std::string>();
  }
  // Capabilities are read again by themselves because this reader reports an error, which refuses
  // the entry; its result replaces the one already in the record.
  if (const json* capabilities = member(entry, "capabilities")) {
    auto read = model_capabilities_from_json(*capabilities);
    if (!read) return std::unexpected(CatalogError::json(read.error()));
    record.capabilities = *read;
  }
  if (member(entry, "family") != nullptr && !record.family) {
    return std::unexpected(CatalogError::invalid("unrecognized local model family"));
  }
  return record;
}

}  // namespace

std::expected<void, CatalogError> parse_local_overrides(CatalogSnapshot& overrides, std::string_view text) {
  // The screen must come before toml::parse, so that text it refuses never reaches the parser.
  if (auto refused = screen_toml_text(text)) {
    std::ostringstream message;
    message << refused->message << " at line " << refused->line << " column " << refused->column;
    return std::unexpected(CatalogError::toml(message.str()));
  }
  json document;
  try {
    toml::table root = toml::parse(text);
    document = toml_to_json(root);
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << e.description();
    const auto& where = e.source().begin;
    if (where.line != 0) message << " at line " << where.line << " column " << where.column;
    return std::unexpected(CatalogError::toml(message.str()));
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::json(e.what()));
  }

  std::vector<CatalogModel> records;
  // Both tables are optional: a file may hold only aliases, or nothing at all.
  if (const json* models = member(document, "models")) {
    if (!models->is_object()) return std::unexpected(CatalogError::invalid("local models must be a table"));
    records.reserve(models->size());
    for (const auto& [key, entry] : models->items()) {
      auto record = read_local_model(key, entry);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
  }

  std::vector<std::pair<std::string, std::string>> aliases;
  if (const json* table = member(document, "aliases")) {
    if (!table->is_object()) return std::unexpected(CatalogError::invalid("aliases must be a table"));
    for (const auto& [name, target] : table->items()) {
      if (!target.is_string()) return std::unexpected(CatalogError::invalid("alias target must be a string"));
      aliases.emplace_back(name, target.get<std::string>());
    }
  }

  // Every check that can refuse the text lies above this point; a new one belongs there too, or a
  // bad file could be half applied.
  for (const auto& record : records) insert_catalog_model(overrides, record);
  for (auto& [name, target] : aliases) overrides.aliases[std::move(name)] = std::move(target);
  return {};
}

std::expected<void, CatalogError> load_local_overrides(const CatalogSettings& settings, CatalogSnapshot& overrides) {
  for (const auto* path : {&settings.user_overrides_path, &settings.project_overrides_path}) {
    if (!path->has_value()) continue;
    auto text = platform::read_regular_file(**path);
    if (!text) {
      // Only a missing file is skipped. Any other read error ends the load, with the path in the
      // message.
      if (text.error() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(CatalogError::io(fmt::format("{}: {}", (*path)->string(), text.error().message())));
    }
    if (!corvane::json::is_valid_utf8(*text)) {
      return std::unexpected(CatalogError::io(fmt::format("{}: stream did not contain valid UTF-8", (*path)->string())));
    }
    // An error in the project file leaves the user file's entries in `overrides`, since they were
    // applied on the previous pass.
    if (auto applied = parse_local_overrides(overrides, *text); !applied) return applied;
  }
  return {};
}

}  // namespace corvane::catalog
