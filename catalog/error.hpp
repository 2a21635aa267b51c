#pragma once
// The error of every catalog operation.
#include <string>
#include <string_view>

namespace corvane::catalog {

struct CatalogError {
  enum class Kind { Io, Json, Toml, Http, Invalid };

  Kind kind = Kind::Invalid;
  // The I/O, JSON, TOML or HTTP error's own text, or the fixed message of an Invalid error.
  std::string detail;

  static CatalogError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static CatalogError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static CatalogError toml(std::string text) { return {Kind::Toml, std::move(text)}; }
  static CatalogError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static CatalogError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  bool operator==(const CatalogError&) const = default;
};

// "catalog I/O: ...", "catalog JSON: ...", "catalog TOML: ...", "catalog HTTP: ...", "invalid catalog: ...".
std::string catalog_error_display(const CatalogError& error);

// The kind's name with its content in parentheses, e.g. Invalid("catalog contains no models").
std::string catalog_error_debug(const CatalogError& error);

std::string_view catalog_error_kind_name(CatalogError::Kind kind);

}  // namespace corvane::catalog
