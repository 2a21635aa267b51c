/*
 * Turns a catalogue error into text in two forms: a sentence with a prefix chosen by kind, and a
 * constructor-like form with the detail quoted. The second builds on the kind's name, so a new
 * kind needs a case in both switches.
 */
#include "catalog/error.hpp"

namespace corvane::catalog {

std::string_view catalog_error_kind_name(CatalogError::Kind kind) {
  switch (kind) {
    case CatalogError::Kind::Io: return "Io";
    case CatalogError::Kind::Json: return "Json";
    case CatalogError::Kind::Toml: return "Toml";
    case CatalogError::Kind::Http: return "Http";
    case CatalogError::Kind::Invalid: return "Invalid";
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return "Invalid";
}

std::string catalog_error_display(const CatalogError& error) {
  switch (error.kind) {
    case CatalogError::Kind::Io: return "catalog I/O: " + error.detail;
    case CatalogError::Kind::Json: return "catalog JSON: " + error.detail;
    case CatalogError::Kind::Toml: return "catalog TOML: " + error.detail;
    case CatalogError::Kind::Http: return "catalog HTTP: " + error.detail;
    case CatalogError::Kind::Invalid: return "invalid catalog: " + error.detail;
  }
  return error.detail;
}

// Escapes just these five characters and copies other bytes unchanged, so UTF-8 text stays intact.
// An Io error with detail a"b gives Io("a\"b").
std::string catalog_error_debug(const CatalogError& error) {
  std::string quoted = "\"";
  for (char c : error.detail) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default: quoted.push_back(c);
    }
  }
  quoted += '"';
  return fmt::format("{}({})", catalog_error_kind_name(error.kind), quoted);
}

}  // namespace corvane::catalog
