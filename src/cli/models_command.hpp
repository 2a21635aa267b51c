#pragma once
// `corvane models`: the built-in models of the configured providers, or with --all every catalogue model (as text or,
// with --json, as JSON); --refresh first brings the catalogue up to date and reports how that went.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catalog/error.hpp"
#include "catalog/snapshot.hpp"
#include "cli/config_commands.hpp"  // Console

namespace corvane::cli {

struct ModelsFlags {
  bool all = false;
  bool json = false;  // only with `all`
  bool refresh = false;
};

// Each flag is set when some argument equals it exactly; order and repeats do not matter.
ModelsFlags parse_models_flags(std::span<const std::string> args);

// What a forced refresh reports: the text form of the catalogue's refresh outcome ("Offline", "NotModified",
// "Updated { models: N }", "Stale { reason: \"...\" }"), and whether it was Stale, which fails the command.
struct RefreshReport {
  std::string text;
  bool stale = false;
};

// What the command needs of the process-wide catalogue.
class ModelsCatalog {
 public:
  virtual ~ModelsCatalog() = default;
  // A refresh that skips the freshness check; never fails (errors come back as Stale).
  virtual boost::asio::awaitable<RefreshReport> refresh_forced() = 0;
  // The current catalogue, reflecting a refresh that has completed.
  virtual std::shared_ptr<const catalog::CatalogSnapshot> snapshot() = 0;
};

struct ModelsServices {
  // The process-wide catalogue, or the error of its first build (for example a broken local models.toml).
  std::function<std::expected<std::shared_ptr<ModelsCatalog>, catalog::CatalogError>()> open_catalog;
  // Names of the configured providers; their order does not matter.
  std::function<std::vector<std::string>()> provider_names;
};

// The services of this build: the process-wide catalogue handle with its refresh, and the names of the providers
// of the registry built from the environment.
ModelsServices default_models_services();

// The providers of the process's provider registry (providers::provider_registry_from_env), as the chat and the
// proxy see them.
std::vector<std::string> provider_names_from_env();

// Runs the command; `args` are the arguments after the command word. Exports the configuration file's keys first.
// Returns the exit status: 0, or 1 when the catalogue cannot be opened or the refresh fails. `args` and `services`
// are borrowed until the coroutine completes.
boost::asio::awaitable<int> run_models(Console console, std::span<const std::string> args,
                                       const ModelsServices& services);
boost::asio::awaitable<int> run_models(Console console, std::span<const std::string> args);

}  // namespace corvane::cli
