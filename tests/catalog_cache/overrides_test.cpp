/*
 * Tests how local models.toml text becomes catalog overrides, and how the user and project files
 * combine. Text is parsed into a snapshot that holds only the overrides, and a failure comes back
 * as an error with a kind and a display text. The first tests parse strings directly and cover
 * refusals, error kinds and accepted values; the last two go through files on disk, where the user
 * file is the lower layer and the project file the upper one.
 */
#include "catalog/overrides.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using corvane::test_support::write_file;

// Starts from an empty snapshot on each call, so a result holds nothing but what this text
// declares.
std::expected<CatalogSnapshot, CatalogError> parse(std::string_view text) {
  CatalogSnapshot overrides;
  auto applied = parse_local_overrides(overrides, text);
  if (!applied) return std::unexpected(applied.error());
  return overrides;
}

// Turns success into a marker that no error text equals, so one string comparison covers both
// outcomes.
std::string error_text(std::string_view toml) {
  auto parsed = parse(toml);
  return parsed ? std::string("<accepted>") : catalog_error_display(parsed.error());
}

TEST(LocalOverrides, NonAsciiOutsideStringsIsATomlErrorAtItsPlace) {
  EXPECT_EQ(error_text("[models.\"a/b\"]\n# caf\u00e9\nlab\u00e9l = \"x\""),
            "catalog TOML: non-ASCII character outside a string or comment at line 3 column 4");
  EXPECT_EQ(error_text("[models.\"a/b\"]\nlabel = \"caf\u00e9\""), "<accepted>");
}

TEST(LocalOverrides, RefusedFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"[models.\"gpt-4o\"]", "invalid catalog: local model id must be provider/model"},
      {"[models.\"/gpt-4o\"]", "invalid catalog: local model id must be provider/model"},
      {"[models.\"openai/\"]", "invalid catalog: local model id must be provider/model"},
      {"models = 5", "invalid catalog: local models must be a table"},
      {"[models.\"a/b\"]\nfamily = \"foo\"", "invalid catalog: unrecognized local model family"},
      {"[models.\"a/b\"]\nfamily = 7", "invalid catalog: unrecognized local model family"},
      {"[models.\"a/b\"]\ncontext_cost_tiers = 5", "invalid catalog: invalid context_cost_tiers"},
      {"aliases = 5", "invalid catalog: aliases must be a table"},
      {"[aliases]\nfast = 1", "invalid catalog: alias target must be a string"},
  };
  // Streaming the TOML text names the failing case, since all cases share this one line.
  for (const auto& [toml, message] : cases) EXPECT_EQ(error_text(toml), message) << toml;
}

TEST(LocalOverrides, ErrorKinds) {
  auto syntax = parse("[models\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, CatalogError::Kind::Toml);
  EXPECT_TRUE(catalog_error_display(syntax.error()).starts_with("catalog TOML: ")) << syntax.error().detail;

  // Capability values must be Support names; the lenient boolean rule of other members does not apply here.
  auto caps = parse("[models.\"a/b\"]\ncapabilities = { tools = true }");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().kind, CatalogError::Kind::Json);

  // The first failing key in byte order decides.
  EXPECT_EQ(error_text("[models.\"x/y\"]\nfamily = \"foo\"\n[models.bad]\n"),
            "invalid catalog: local model id must be provider/model");
}

TEST(LocalOverrides, NothingOfAFailedFileIsApplied) {
  CatalogSnapshot overrides;
  ASSERT_TRUE(parse_local_overrides(overrides, "[models.\"p/keep\"]\nlabel = \"Kept\""));
  // p/new and the alias x are valid by themselves; only y fails. An implementation that applied
  // entries as it read them would leave p/new behind.
  auto failed = parse_local_overrides(overrides, "[models.\"p/new\"]\n[aliases]\nx = \"p/new\"\ny = 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(overrides.models.size(), 1u);
  EXPECT_TRUE(overrides.aliases.empty());
}

TEST(LocalOverrides, AcceptedEntries) {
  // Empty text is a valid file without overrides.
  EXPECT_TRUE(parse(""));
  auto only_aliases = parse("[aliases]\nfast = \"openai/gpt-4o-mini\"");
  ASSERT_TRUE(only_aliases);
  EXPECT_EQ(only_aliases->aliases.at("fast"), "openai/gpt-4o-mini");
  EXPECT_TRUE(only_aliases->models.empty());

  // Mixes good values with ones of the wrong type: a wrong type in a limit or date leaves that
  // field unset and does not refuse the file, unlike the cases in RefusedFiles.
  auto parsed = parse(R"(
other = "ignored"
[models."openrouter/x-ai/grok-4.7"]
label = "Grok"
family = "gpt"
context_window_tokens = 200000
max_output_tokens = 2e5
knowledge = "2025-04-30"
release_date = 2025-05-01
context_cost_tiers = []
capabilities = { tools = "supported" }
[models."p/number"]
[models]
"q/plain" = 5
)");
  ASSERT_TRUE(parsed) << catalog_error_display(parsed.error());
  const auto& grok = parsed->models.at("openrouter/x-ai/grok-4.7");
  // The id is split at its first slash only, so the name may contain further slashes.
  EXPECT_EQ(grok.provider, "openrouter");
  EXPECT_EQ(grok.name, "x-ai/grok-4.7");
  EXPECT_EQ(grok.label, "Grok");
  EXPECT_EQ(grok.family, ModelFamily::gpt);
  EXPECT_EQ(grok.context_window_tokens, 200000u);
  EXPECT_EQ(grok.max_output_tokens, std::nullopt);  // a float is not an integer limit
  EXPECT_EQ(grok.knowledge_cutoff, std::optional(std::chrono::year(2025) / 4 / 30));
  EXPECT_EQ(grok.release_date, std::nullopt);  // a bare TOML date is not a quoted date
  // An empty list is a value of its own: the optional is set and holds no tiers, which differs
  // from leaving the key out.
  ASSERT_TRUE(grok.context_cost_tiers);
  EXPECT_TRUE(grok.context_cost_tiers->empty());
  EXPECT_EQ(grok.capabilities.tools, Support::supported);
  // A capability that the table does not mention stays unknown; it is not taken as unsupported.
  EXPECT_EQ(grok.capabilities.streaming, Support::unknown);
  EXPECT_EQ(grok.source, ModelSource::local);

  // An entry that is not a table still declares its model.
  const auto& plain = parsed->models.at("q/plain");
  // Without a label, the part of the id after the provider is used.
  EXPECT_EQ(plain.label, "plain");
  EXPECT_EQ(plain.source, ModelSource::local);
  EXPECT_TRUE(parsed->models.contains("p/number"));
}

TEST(LocalOverrides, ProjectFileOverridesUserFileFieldByField) {
  test_support::TempDir dir;
  CatalogSettings settings;
  settings.user_overrides_path = dir.path() / "cfg/corvane/models.toml";
  settings.project_overrides_path = dir.path() / "proj/.corvane/models.toml";
  // Each file sets something the other does not: the limit of 1000 and alias b come only from the
  // user file, while the label and alias a are set in both. Replacing whole entries would lose the
  // 1000.
  write_file(*settings.user_overrides_path,
        "[models.\"p/m\"]\nlabel = \"User\"\ncontext_window_tokens = 1000\n[aliases]\na = \"p/user\"\nb = \"p/m\"");
  write_file(*settings.project_overrides_path, "[models.\"p/m\"]\nlabel = \"Project\"\n[aliases]\na = \"p/project\"");

  CatalogSnapshot overrides;
  ASSERT_TRUE(load_local_overrides(settings, overrides));
  const auto& m = overrides.models.at("p/m");
  EXPECT_EQ(m.label, "Project");
  EXPECT_EQ(m.context_window_tokens, 1000u);
  EXPECT_EQ(overrides.aliases.at("a"), "p/project");
  EXPECT_EQ(overrides.aliases.at("b"), "p/m");
}

TEST(LocalOverrides, FileProblems) {
  test_support::TempDir dir;
  CatalogSettings settings;
  settings.user_overrides_path = dir.path() / "user.toml";
  settings.project_overrides_path = dir.path() / "project.toml";

  // Neither file exists.
  CatalogSnapshot none;
  // Both paths are set but missing files count as empty, not as I/O errors.
  EXPECT_TRUE(load_local_overrides(settings, none));

  // A missing user file leaves the project file alone in effect.
  write_file(*settings.project_overrides_path, "[models.\"p/m\"]\nlabel = \"Project\"");
  CatalogSnapshot project_only;
  ASSERT_TRUE(load_local_overrides(settings, project_only));
  EXPECT_EQ(project_only.models.at("p/m").label, "Project");

  // A broken user file fails the load although the project file is fine.
  write_file(*settings.user_overrides_path, "[models");
  // A new snapshot for each load keeps earlier results out, so the emptiness check below shows
  // that the valid project file was not applied either.
  CatalogSnapshot broken;
  auto failed = load_local_overrides(settings, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CatalogError::Kind::Toml);
  EXPECT_TRUE(broken.models.empty());

  // Not UTF-8, and a folder in place of the file: I/O errors.
  write_file(*settings.user_overrides_path, "label = \"\xff\"");
  // The byte 0xff cannot occur in UTF-8, so the text is refused when read and never reaches the
  // TOML parser's own errors.
  CatalogSnapshot bad_text;
  auto not_utf8 = load_local_overrides(settings, bad_text);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, CatalogError::Kind::Io);

  // The file has to go first, because a folder cannot be created under a name that a file still
  // holds.
  std::filesystem::remove(*settings.user_overrides_path);
  std::filesystem::create_directory(*settings.user_overrides_path);
  CatalogSnapshot folder;
  auto is_folder = load_local_overrides(settings, folder);
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error().kind, CatalogError::Kind::Io);
}

}  // namespace
}  // namespace corvane::catalog
