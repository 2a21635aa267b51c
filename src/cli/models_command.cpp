/*
 * Lists models, either the whole catalogue or the built-in ones of the configured providers, after
 * an optional forced refresh. run_models reaches the catalogue and the provider names only through
 * ModelsServices, so a caller can supply its own; the shorter overload fills in the process-wide
 * ones. Lists go to standard output, while refresh reports and errors go to standard error, which
 * keeps JSON output parseable.
 */
#include "cli/models_command.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "catalog/builtin.hpp"
#include "catalog/global.hpp"
#include "catalog/handle.hpp"
#include "catalog/models_json.hpp"
#include "catalog/refresh.hpp"
#include "config/file.hpp"
#include "cli/console.hpp"
#include "providers/registry.hpp"

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records
namespace {

using boost::asio::awaitable;

// Compares whole arguments, wherever they stand, so "--all=1" does not count as "--all".
bool has(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The process-wide catalogue handle. The refresh blocks the main task, which has nothing else to do meanwhile.
class GlobalModelsCatalog final : public ModelsCatalog {
 public:
  explicit GlobalModelsCatalog(catalog::CatalogHandle handle) : handle_(std::move(handle)) {}

  awaitable<RefreshReport> refresh_forced() override {
    const catalog::RefreshOutcome outcome = catalog::refresh_catalog(handle_, true);
    co_return RefreshReport{catalog::refresh_outcome_text(outcome),
                            std::holds_alternative<catalog::RefreshStale>(outcome)};
  }

  std::shared_ptr<const catalog::CatalogSnapshot> snapshot() override { return catalog::handle_snapshot(handle_); }

 private:
  // Both methods work on this one handle, so a snapshot is asked of the same catalogue that was
  // refreshed.
  catalog::CatalogHandle handle_;
};

void write_catalog_list(Console& console, const catalog::CatalogSnapshot& snapshot, bool json) {
  // The snapshot's map is ordered by the bytes of the id.
  std::vector<const catalog::CatalogModel*> models;
  models.reserve(snapshot.models.size());
  // The pointers refer into the snapshot, so the caller has to keep it alive until the list is
  // written.
  for (const auto& [id, model] : snapshot.models) models.push_back(&model);
  if (json) {
    console.out << catalog::write_models_json(models) << '\n';
    return;
  }
  for (const auto* model : models) {
    // Catalogue text passes through the control character filter, while the built-in entries
    // further down are printed as they are.
    console.out << "  " << escape_control_chars(model->id) << " (" << escape_control_chars(model->label) << ")\n";
  }
}

void write_builtin_list(Console& console, const std::vector<std::string>& names) {
  // These views borrow from the names parameter, which outlives the loop.
  std::vector<std::string_view> providers(names.begin(), names.end());
  for (const auto* entry : catalog::builtin_models(providers)) {
    console.out << "  " << entry->id << " (" << entry->label << ")\n";
  }
}

}  // namespace

ModelsFlags parse_models_flags(std::span<const std::string> args) {
  ModelsFlags flags;
  flags.all = has(args, "--all");
  // "--json" has effect only together with "--all"; alone it leaves the plain built-in list.
  flags.json = flags.all && has(args, "--json");
  flags.refresh = has(args, "--refresh");
  return flags;
}

std::vector<std::string> provider_names_from_env() {
  // The registry the chat and the proxy use, so a provider they would refuse (a key with control characters, an
  // unusable base address) is not listed either.
  const providers::ProviderRegistry registry = providers::provider_registry_from_env();
  std::vector<std::string> names;
  // Copied into strings because the registry is local and views into it would not outlive this
  // function.
  for (const auto name : providers::provider_names(registry)) names.emplace_back(name);
  return names;
}

ModelsServices default_models_services() {
  ModelsServices services;
  services.open_catalog = []() -> std::expected<std::shared_ptr<ModelsCatalog>, catalog::CatalogError> {
    const auto& handle = catalog::catalog_global();
    if (!handle) return std::unexpected(handle.error());
    // Each call makes a new wrapper around the process-wide handle; an error in opening it is
    // passed on to run_models.
    return std::make_shared<GlobalModelsCatalog>(*handle);
  };
  services.provider_names = provider_names_from_env;
  return services;
}

// The stored keys have to be applied before provider_names runs, because that service builds its
// registry from the environment.
awaitable<int> run_models(Console console, std::span<const std::string> args, const ModelsServices& services) {
  // Keys stored with `set` or `configure` count as configured providers.
  apply_config_keys(console.err);

  const ModelsFlags flags = parse_models_flags(args);
  // Opened in every mode, even for the built-in list, so a catalogue that cannot be opened ends
  // the command with 1.
  auto opened = services.open_catalog();
  if (!opened) {
    console.err << catalog::catalog_error_display(opened.error()) << '\n';
    co_return 1;
  }
  const std::shared_ptr<ModelsCatalog> catalog = std::move(*opened);

  if (flags.refresh) {
    const RefreshReport report = co_await catalog->refresh_forced();
    console.err << "Catalog refresh: " << report.text << '\n';
    console.err.flush();
    // A stale outcome ends the command before anything is listed; other outcomes go on to the
    // list.
    if (report.stale) co_return 1;
  }

  if (flags.all) {
    // Taken after the refresh and held here, which keeps the models alive while write_catalog_list
    // points into them.
    const auto snapshot = catalog->snapshot();
    write_catalog_list(console, *snapshot, flags.json);
  } else {
    write_builtin_list(console, services.provider_names());
  }
  console.out.flush();
  co_return 0;
}

awaitable<int> run_models(Console console, std::span<const std::string> args) {
  const ModelsServices services = default_models_services();
  // Awaited here rather than returned, because the inner coroutine refers to services, which lives
  // in this frame.
  co_return co_await run_models(console, args, services);
}

}  // namespace corvane::cli
