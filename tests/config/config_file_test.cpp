/*
 * These tests cover the configuration on disk: finding the file, loading it with warnings, saving
 * it and exporting its keys to the environment. A load always yields a usable record, with a
 * ConfigSource that tells a file that was read from one that is absent or unusable, and any
 * message goes to the stream passed in. Tests that touch the disk create a ConfigHome first,
 * because the paths are resolved under its home folder. Environment variables outlive a single
 * test, so each export test sets or clears the ones it checks before it starts.
 */
#include "config/file.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "config/config_home.hpp"
#include "platform/env.hpp"
#include "test_support/files.hpp"

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records
namespace CORVANE_UNITY_ID {

using corvane::test_support::mode_of;

using test_home::ConfigHome;

std::string warning_for(const ConfigHome& home, std::string_view location) {
  return fmt::format(
      "warning: {} has a TOML configuration error at {} and was ignored; API keys and routes from it are not in "
      "effect\n",
      home.file().string(), location);
}

TEST(ConfigFile, PathIsDotCorvaneUnderHome) {
  ConfigHome home;
  EXPECT_EQ(config_dir(), home.home() / ".corvane");
  EXPECT_EQ(config_path(), home.home() / ".corvane" / "config.toml");
}

// A first run without a configuration is normal, so it gives no warning, and loading must not
// leave an empty folder behind.
TEST(ConfigFile, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  ConfigHome home;
  std::ostringstream err;
  auto loaded = load_config_checked(err);
  EXPECT_EQ(loaded.config, ConfigFile{});
  EXPECT_EQ(loaded.source, ConfigSource::Defaults);
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(std::filesystem::exists(home.dir()));

  // A file where the folder should be: still no configuration file.
  std::ofstream(home.dir()) << "x";
  // The path now leads through a regular file, so config.toml cannot exist there. That counts as
  // absent, not as unusable. The stream can be reused because nothing has been written to it so
  // far.
  EXPECT_EQ(load_config_checked(err).source, ConfigSource::Defaults);
  EXPECT_EQ(err.str(), "");
}

TEST(ConfigFile, ReadsAWrittenFile) {
  ConfigHome home;
  home.write("[keys]\nopenai = \"sk-1\"\n[proxy]\nport = 8080\n[routes.fast]\nmodel = \"openai/x\"\n");
  std::ostringstream err;
  auto loaded = load_config_checked(err);
  EXPECT_EQ(loaded.source, ConfigSource::File);
  EXPECT_EQ(loaded.config.keys.openai, "sk-1");
  EXPECT_EQ(loaded.config.proxy.port, 8080);
  EXPECT_EQ(loaded.config.routes.at("fast").model, "openai/x");
  EXPECT_EQ(err.str(), "");
}

// Something exists at the path but is not a regular file. This is reported, unlike a missing file,
// and the defaults are used.
TEST(ConfigFile, FileThatIsAFolderOrFifoGivesTheUnsafeWarning) {
  ConfigHome home;
  std::filesystem::create_directories(home.file());
  std::ostringstream err;
  auto loaded = load_config_checked(err);
  EXPECT_EQ(err.str(), "warning: default configuration file could not be safely loaded and was ignored\n");
  EXPECT_EQ(loaded.config, ConfigFile{});
  EXPECT_EQ(loaded.source, ConfigSource::Unusable);

  // A FIFO with no writer must neither block the open nor be read.
  std::filesystem::remove(home.file());
  ASSERT_EQ(::mkfifo(home.file().c_str(), 0600), 0);
  // A fresh stream, since the first one already holds the warning from the folder case.
  std::ostringstream err2;
  EXPECT_EQ(load_config_checked(err2).source, ConfigSource::Unusable);
  EXPECT_EQ(err2.str(), "warning: default configuration file could not be safely loaded and was ignored\n");
}

// Here the stream stays empty although the file was ignored, so ConfigSource::Unusable is the sole
// sign that the defaults did not come from a missing file.
TEST(ConfigFile, ContentThatIsNotUtf8GivesDefaultsWithoutMessage) {
  ConfigHome home;
  home.write("[keys]\nopenai = \"\xff\"\n");
  std::ostringstream err;
  auto loaded = load_config_checked(err);
  EXPECT_EQ(loaded.config, ConfigFile{});
  EXPECT_EQ(loaded.source, ConfigSource::Unusable);
  EXPECT_EQ(err.str(), "");
}

struct LocationCase {
  const char* name;
  std::string text;
  std::string location;
};

class ConfigWarningLocation : public ::testing::TestWithParam<LocationCase> {};

// A file with an error is ignored as a whole: the record equals the defaults even where earlier
// lines were valid, as with "a = 1" before the bad third line.
TEST_P(ConfigWarningLocation, WarningNamesFileLineAndColumn) {
  const auto& c = GetParam();
  ConfigHome home;
  home.write(c.text);
  std::ostringstream err;
  auto loaded = load_config_checked(err);
  EXPECT_EQ(err.str(), warning_for(home, c.location));
  EXPECT_EQ(loaded.config, ConfigFile{});
  EXPECT_EQ(loaded.source, ConfigSource::Unusable);
}

// Lines and columns count from 1, and columns count characters rather than bytes. In the four-byte
// row the @ is the ninth character but the twelfth byte. A carriage return takes up a column and
// does not end a line, so the fault in "abc = " with CRLF is at column 7. At the end of the text
// the position is one past the last character: "a =" gives column 4, while a final line feed moves
// it to column 1 of the next line.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigWarningLocation,
    ::testing::Values(
        LocationCase{"third_line_fifth_char", "a = 1\nb = 2\nc = @\n", "line 3, column 5"},
        LocationCase{"two_byte_char_counts_once", "a = 1\nb = 2\n\"é\" = @\n", "line 3, column 7"},
        LocationCase{"four_byte_char_counts_once", "a = \"\U0001F600\" @\n", "line 1, column 9"},
        LocationCase{"crlf_first_char_of_second_line", "a = 1\r\n@ = 2\r\n", "line 2, column 1"},
        LocationCase{"crlf_error_at_carriage_return", "abc = \r\n", "line 1, column 7"},
        LocationCase{"schema_error", "[keys]\n\n[routes.fast]\nt = 1\n", "line 3, column 1"},
        LocationCase{"eof_after_final_line_feed", "x = [1,\n", "line 2, column 1"},
        LocationCase{"eof_without_line_feed", "a =", "line 1, column 4"},
        LocationCase{"port_out_of_range", "[proxy]\r\nport = 65536\r\n", "line 2, column 8"},
        // A non-ASCII character outside strings is refused before the TOML library, which cannot take it.
        LocationCase{"non_ascii_bare_key", "a = \"é\"\ncl\u00e9 = 1\n", "line 2, column 3"},
        LocationCase{"non_ascii_after_value", "# \u00e9t\u00e9\na = 1 \u00e9\n", "line 2, column 7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, ErrorLocationWalksCharactersAndLineFeeds) {
  const std::string text = "ab\n\xc3\xa9x\r\ny\n";
  const auto at = [&](std::optional<ByteSpan> span) {
    return config_error_location(text, ConfigReadError{"", span});
  };
  EXPECT_EQ(at(std::nullopt), "unknown location");
  EXPECT_EQ(at(ByteSpan{0, 1}), "line 1, column 1");
  EXPECT_EQ(at(ByteSpan{5, 6}), "line 2, column 2");  // after the two-byte character
  EXPECT_EQ(at(ByteSpan{6, 7}), "line 2, column 3");  // the carriage return is an ordinary character
  EXPECT_EQ(at(ByteSpan{text.size(), text.size()}), "line 4, column 1");  // end of a text ending in a line feed
  // An offset beyond the text is held at its end, so the walk must not run past the last byte.
  EXPECT_EQ(at(ByteSpan{text.size() + 10, text.size() + 10}), "line 4, column 1");
}

// The folder does not exist beforehand, so saving has to create it, and keys are stored in plain
// text, hence access for the owner alone on both levels. The record is then read back through
// load_config, which returns it without the source.
TEST(ConfigFile, SaveCreatesPrivateFolderAndFileAndReadsBack) {
  ConfigHome home;
  ConfigFile c;
  c.keys.openai = "sk-secret";
  c.proxy.port = 4000;
  c.routes["r"] = Route{"m", {{"t", 0.5}}};
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(mode_of(home.dir()), 0700u);
  EXPECT_EQ(mode_of(home.file()), 0600u);
  std::ostringstream err;
  EXPECT_EQ(load_config(err), c);
  EXPECT_EQ(err.str(), "");
  // Only the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Saving replaces the whole content, so the old comment line is gone instead of being merged. The
// wider mode 0644 is set by hand and must not carry over to the new file.
TEST(ConfigFile, SaveReplacesAnOlderFileWithOwnerOnlyAccess) {
  ConfigHome home;
  home.write("# old\n");
  std::filesystem::permissions(home.file(), std::filesystem::perms(0644));
  ASSERT_TRUE(save_config(ConfigFile{}).has_value());
  EXPECT_EQ(home.read(), config_file_to_toml(ConfigFile{}).value());
  EXPECT_EQ(mode_of(home.file()), 0600u);
}

// The folder was made earlier with mode 0755, so restricting it just at creation would not be
// enough; the save has to change an existing one.
TEST(ConfigFile, SavingASecretTightensAnExistingOpenFolder) {
  ConfigHome home;
  std::filesystem::create_directories(home.dir());
  std::filesystem::permissions(home.dir(), std::filesystem::perms(0755));
  ConfigFile c;
  c.keys.openai = "sk-secret";
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(mode_of(home.dir()), 0700u);
  EXPECT_EQ(mode_of(home.file()), 0600u);
}

// Covers two points of failure: the record cannot be turned into text, and the finished text
// cannot be moved into place. The first must happen before the old file is touched, so the stored
// key survives.
TEST(ConfigFile, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  ConfigHome home;
  home.write("[keys]\nopenai = \"keep\"\n");
  ConfigFile bad;
  bad.routes["r"] = Route{"m", {{"v", nullptr}}};
  auto unsupported = save_config(bad);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message, "unsupported unit type");
  EXPECT_EQ(home.read(), "[keys]\nopenai = \"keep\"\n");

  // A rename that cannot replace its target (a non-empty folder) fails and cleans up.
  std::filesystem::remove(home.file());
  std::filesystem::create_directories(home.file() / "inner");
  auto renamed = save_config(ConfigFile{});
  ASSERT_FALSE(renamed.has_value());
  // Matches just the fixed part of the message, because the error number and its wording depend on
  // the platform.
  EXPECT_NE(renamed.error().message.find("(os error "), std::string::npos) << renamed.error().message;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.dir())) names.push_back(e.path().filename());
  // Lists the whole folder rather than looking for one temporary name, so a leftover under any
  // name fails. The config.toml found here is the folder created above.
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

// Key export: a set variable (valid UTF-8) wins, even when empty; otherwise a non-empty file value is copied exactly.
TEST(ConfigKeyExport, SetVariableWinsAndFileValuesAreCopiedExactly) {
  ::setenv("OPENAI_API_KEY", "", 1);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::setenv("GEMINI_API_KEY", "\xff\xfe", 1);
  ::unsetenv("XAI_API_KEY");
  ::unsetenv("OPENROUTER_API_KEY");
  // Each variable takes a different path. OPENAI is set but empty and stays so; GEMINI holds
  // invalid UTF-8, counts as unset and takes the file value. ANTHROPIC is unset and gets its key
  // with the spaces intact. XAI has an empty file value and OPENROUTER has none, so both stay
  // unset.
  ConfigFile c;
  c.keys.openai = "from-file";
  c.keys.anthropic = "  spaced key  ";
  c.keys.gemini = "gem";
  c.keys.xai = "";
  export_config_keys(c);
  EXPECT_EQ(platform::env_get("OPENAI_API_KEY"), "");
  EXPECT_EQ(platform::env_get("ANTHROPIC_API_KEY"), "  spaced key  ");
  EXPECT_EQ(platform::env_get("GEMINI_API_KEY"), "gem");
  EXPECT_EQ(platform::env_get("XAI_API_KEY"), std::nullopt);
  EXPECT_EQ(platform::env_get("OPENROUTER_API_KEY"), std::nullopt);
}

// The environment stores C strings, which end at the first NUL. Exporting this key would leave
// "abc", a different key that fails later with no hint why, so it is skipped. The length 7 keeps
// the bytes after the NUL in the test value.
TEST(ConfigKeyExport, KeyWithNulIsNotExportedCutOff) {
  ::unsetenv("XAI_API_KEY");
  ConfigFile c;
  c.keys.xai = std::string("abc\0def", 7);
  export_config_keys(c);
  EXPECT_EQ(platform::env_get("XAI_API_KEY"), std::nullopt);
}

// Runs loading and exporting in one call: OPENAI keeps its value from the environment, while the
// unset OPENROUTER is filled from the file. The stream takes warnings from the load and stays
// empty for a valid file.
TEST(ConfigKeyExport, ApplyLoadsTheFile) {
  ConfigHome home;
  ::unsetenv("OPENROUTER_API_KEY");
  ::setenv("OPENAI_API_KEY", "env", 1);
  home.write("[keys]\nopenai = \"file\"\nopenrouter = \"or-key\"\n");
  std::ostringstream err;
  apply_config_keys(err);
  EXPECT_EQ(platform::env_get("OPENAI_API_KEY"), "env");
  EXPECT_EQ(platform::env_get("OPENROUTER_API_KEY"), "or-key");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace corvane::cli
