/*
 * Runs the docker subcommands through run_docker against a shell script that stands in for the
 * docker tool, and checks the calls made, the text written and the status returned. The fixture
 * points HOME and PATH at temporary directories and clears the key variables. A test first
 * prepares answers with reply, fail or vanish_after, then calls run, then reads the numbered
 * records back through calls and env_of_call. A subcommand with no prepared answer prints nothing
 * and exits 0. Records and output streams build up over several runs in one test, so loops reset
 * them between cases.
 */
#include "cli/docker_command.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;
using corvane::test_support::write_file;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The stub script spells out the same five names in its own loop, so a name added here must be
// added there too, or env_of_call will not show it.
constexpr const char* kKeyVariables[] = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "XAI_API_KEY",
                                         "OPENROUTER_API_KEY"};

// Saves the variables a test changes and puts them back afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    save("PATH");
    save("HOME");
    for (const char* name : kKeyVariables) save(name);
  }
  // A variable that was absent is unset again, not set to an empty text: the start command treats
  // the two differently, as an empty OPENAI_API_KEY wins over the configuration file.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The value is copied at once, because the pointer from getenv may no longer hold after a later
  // setenv. An absent variable is kept as nullopt, an empty one as an empty string.
  void save(const char* name) {
    const char* value = ::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A "docker" script first on PATH. Each call records its arguments (one a line) and which key variables it saw, then
// answers from files named after its first argument ("image-inspect" for "image inspect"): .out, .err and .code;
// a .remove-self file makes the script delete itself, so the next call finds no docker at all.
constexpr std::string_view kStubScript = R"(#!/bin/sh
d=${0%/*}
n=0
[ -f "$d/count" ] && read n < "$d/count"
n=$((n+1))
echo "$n" > "$d/count"
: > "$d/call$n.args"
for a in "$@"; do printf '%s\n' "$a" >> "$d/call$n.args"; done
: > "$d/call$n.env"
for v in OPENAI_API_KEY ANTHROPIC_API_KEY GEMINI_API_KEY XAI_API_KEY OPENROUTER_API_KEY; do
  eval "set_=\${$v+x}; val_=\${$v-}"
  if [ "$set_" = x ]; then printf '%s=%s\n' "$v" "$val_" >> "$d/call$n.env"; fi
done
key=$1
[ "$1" = image ] && key="image-$2"
[ -f "$d/$key.out" ] && cat "$d/$key.out"
[ -f "$d/$key.err" ] && cat "$d/$key.err" >&2
[ -f "$d/$key.remove-self" ] && rm -f "$0"
code=0
[ -f "$d/$key.code" ] && read code < "$d/$key.code"
exit "$code"
)";

class DockerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so guard_ has already saved what is changed here. The stub's
  // directory comes first on PATH; /usr/bin and /bin stay behind it because the script itself
  // calls cat and rm.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // Keys set on the machine that runs the tests would otherwise add arguments to the "run" call
    // and break the exact comparisons.
    for (const char* name : kKeyVariables) ::unsetenv(name);
    ::setenv("PATH", (stub_.path().string() + ":/usr/bin:/bin").c_str(), 1);
    const fs::path script = stub_.path() / "docker";
    // The file needs its executable bit, set on the next line, before a search of PATH can start
    // it.
    write_file(script, kStubScript);
    ::chmod(script.c_str(), 0755);
  }

  // Replaces any earlier answer for the key. Calls to "docker image inspect" use the key
  // "image-inspect"; other subcommands use their first argument alone.
  void reply(std::string_view key, std::string_view out, std::string_view err = "", int code = 0) {
    write_file(stub_.path() / fmt::format("{}.out", key), out);
    write_file(stub_.path() / fmt::format("{}.err", key), err);
    write_file(stub_.path() / fmt::format("{}.code", key), fmt::format("{}\n", code));
  }
  void fail(std::string_view key, int code = 1) { reply(key, "", "", code); }
  // The call that triggers the removal is still recorded and answered; only a later one is
  // affected.
  void vanish_after(std::string_view key) { write_file(stub_.path() / fmt::format("{}.remove-self", key), ""); }
  // PATH becomes one empty directory, so a docker installed on the system is not found either.
  // Records of earlier calls stay readable.
  void no_docker_on_path() {
    ::setenv("PATH", empty_.path().c_str(), 1);
  }

  void write_config(std::string_view text) {
    fs::create_directories(home_.path() / ".corvane");
    write_file(home_.path() / ".corvane" / "config.toml", text);
  }

  // Reads call1.args, call2.args and so on up to the first missing number. An empty argument is
  // kept as an empty line, but an argument with a line break in it would come back as two.
  std::vector<Args> calls() const {
    std::vector<Args> result;
    for (int n = 1;; ++n) {
      const fs::path path = stub_.path() / fmt::format("call{}.args", n);
      if (!fs::exists(path)) break;
      Args args;
      std::istringstream lines(read_file(path));
      for (std::string line; std::getline(lines, line);) args.push_back(line);
      result.push_back(std::move(args));
    }
    return result;
  }
  // Calls count from 1. Only variables that were set are listed, in the script's order; one set to
  // nothing shows as "NAME=".
  std::string env_of_call(int n) const { return read_file(stub_.path() / fmt::format("call{}.env", n)); }

  // Passes the whole command line, program name and subcommand included, with the extra arguments
  // after them: run("logs", {"-f"}) gives "corvane docker logs -f".
  int run(std::string_view subcommand, Args extra = {}) {
    Args args = {"corvane", "docker", std::string(subcommand)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_docker(console_, subcommand, args);
  }

  // Declared first, so it is built before the environment changes and destroyed last, after the
  // other members are gone.
  EnvGuard guard_;
  test_support::TempDir home_;
  test_support::TempDir stub_;
  test_support::TempDir empty_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  // Must stay below the three streams, since members are initialized in the order of their
  // declaration and this one is built from them.
  Console console_{in_, out_, err_, false, -1};
};

// These are the three calls that start makes, in this order, before "run".
const Args kRunningInspect = {"inspect", "-f", "{{.State.Running}}", "corvane-proxy"};
const Args kRemoveForced = {"rm", "-f", "corvane-proxy"};
const Args kImageInspect = {"image", "inspect", "corvane"};
constexpr std::string_view kStarted =
    "corvane proxy started on http://localhost:{}\n"
    "  Stop:   corvane docker stop\n"
    "  Logs:   corvane docker logs\n"
    "  Status: corvane docker status\n";

TEST_F(DockerTest, BuildRunsTheToolAndReportsTheOutcome) {
  EXPECT_EQ(run("build"), 0);
  EXPECT_EQ(calls(), (std::vector<Args>{{"build", "-t", "corvane", "."}}));
  EXPECT_EQ(out_.str(), "Building corvane Docker image...\nImage 'corvane' built successfully.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DockerTest, BuildFailure) {
  // The tool's exit code 2 is not passed on: the command returns 1 for any failed build tested
  // here.
  fail("build", 2);
  EXPECT_EQ(run("build"), 1);
  EXPECT_EQ(out_.str(), "Building corvane Docker image...\n");
  EXPECT_EQ(err_.str(), "Build failed.\n");
}

TEST_F(DockerTest, BuildWithoutDocker) {
  no_docker_on_path();
  EXPECT_EQ(run("build"), 1);
  EXPECT_EQ(out_.str(), "Building corvane Docker image...\n");
  EXPECT_EQ(err_.str(), "Docker not found: No such file or directory\n");
}

TEST_F(DockerTest, StatusWritesTheToolOutputUnchanged) {
  // What the tool writes to standard error must not show up, as the empty err_ below checks.
  reply("inspect", "Status: running | Up: true | Port: 3000/tcp -> 8080\n", "noise on stderr\n");
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(calls(),
            (std::vector<Args>{{"inspect", "-f",
                                "Status: {{.State.Status}} | Up: {{.State.Running}} | Port: {{range $p, $conf := "
                                ".NetworkSettings.Ports}}{{$p}} -> {{(index $conf 0).HostPort}}{{end}}",
                                "corvane-proxy"}}));
  EXPECT_EQ(out_.str(), "Status: running | Up: true | Port: 3000/tcp -> 8080\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DockerTest, StatusDecodesInvalidUtf8) {
  // FF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The answer has no line
  // break at its end, and none is added.
  reply("inspect", "bad \xff byte");
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(out_.str(), "bad \xEF\xBF\xBD byte");
}

TEST_F(DockerTest, StatusWhenNotRunningOrNoDocker) {
  fail("inspect");
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(out_.str(), "corvane proxy is not running.\n");
  // Only out_ is cleared between the two runs; err_ is left alone so the last check covers both.
  out_.str("");
  no_docker_on_path();
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(out_.str(), "corvane proxy is not running.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DockerTest, StopRemovesTheContainer) {
  EXPECT_EQ(run("stop"), 0);
  EXPECT_EQ(calls(), (std::vector<Args>{{"stop", "corvane-proxy"}, {"rm", "corvane-proxy"}}));
  EXPECT_EQ(out_.str(), "corvane proxy stopped.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DockerTest, StopIgnoresAFailedRemoval) {
  fail("rm");
  EXPECT_EQ(run("stop"), 0);
  // Two calls show that the removal was tried; its failure changes neither the message nor the
  // status.
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(out_.str(), "corvane proxy stopped.\n");
}

TEST_F(DockerTest, StopWithoutAContainer) {
  fail("stop");
  EXPECT_EQ(run("stop"), 0);
  // After a failed stop no "rm" follows. Having nothing to stop still counts as success, though
  // the message goes to the error stream.
  EXPECT_EQ(calls(), (std::vector<Args>{{"stop", "corvane-proxy"}}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "No running corvane container found.\n");
  err_.str("");
  no_docker_on_path();
  EXPECT_EQ(run("stop"), 0);
  EXPECT_EQ(err_.str(), "No running corvane container found.\n");
}

TEST_F(DockerTest, LogsFollowOrTail) {
  const std::pair<Args, Args> cases[] = {
      {{}, {"logs", "--tail", "50", "corvane-proxy"}},
      {{"-f"}, {"logs", "-f", "corvane-proxy"}},
      {{"--follow"}, {"logs", "-f", "corvane-proxy"}},
      {{"-f", "--follow"}, {"logs", "-f", "corvane-proxy"}},
  };
  int n = 0;
  for (const auto& [extra, expected] : cases) {
    EXPECT_EQ(run("logs", extra), 0);
    ++n;
    // The records grow by exactly one per run, so the last one belongs to the current case.
    ASSERT_EQ(calls().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(calls().back(), expected);
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DockerTest, LogsReportNothingOnFailure) {
  fail("logs", 1);
  EXPECT_EQ(run("logs"), 0);
  no_docker_on_path();
  EXPECT_EQ(run("logs", {"-f"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DockerTest, StartWhenAlreadyRunning) {
  // Only exactly "true", blanks and line breaks around it allowed, counts; the inspection's exit code does not matter.
  const std::pair<std::string, bool> cases[] = {
      {"true\n", true}, {" \t true \r\n\n", true}, {"True\n", false}, {"false\n", false}, {"", false}, {"truee", false}};
  // The order of the cases matters. Removing "count" restarts the numbering at 1, but older record
  // files stay, so the cases with one call must come before those with three, or calls() would
  // read leftovers.
  for (const auto& [output, running] : cases) {
    SCOPED_TRACE(output);
    fs::remove(stub_.path() / "count");
    // The exit code runs against the output, 1 for a running container and 0 otherwise, so a
    // command that went by the code would fail.
    reply("inspect", output, "", running ? 1 : 0);
    fail("image-inspect");  // stops the not-running path early
    out_.str("");
    err_.str("");
    const int status = run("start");
    if (running) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(calls(), (std::vector<Args>{kRunningInspect}));
      EXPECT_EQ(err_.str(), "corvane proxy is already running in Docker.\n  Stop it with: corvane docker stop\n");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(calls().size(), 3u);
    }
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(DockerTest, StartWithoutTheImage) {
  fail("image-inspect");
  EXPECT_EQ(run("start"), 1);
  EXPECT_EQ(calls(), (std::vector<Args>{kRunningInspect, kRemoveForced, kImageInspect}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "Docker image 'corvane' not found. Build it with:\n"
            "  corvane docker build\n"
            "  # or: docker build -t corvane .\n");
}

TEST_F(DockerTest, StartWithoutDockerAtAll) {
  no_docker_on_path();
  EXPECT_EQ(run("start"), 1);
  // With no docker at all the image check already fails, so the user sees the missing image
  // message and not "Docker not found".
  EXPECT_EQ(err_.str(),
            "Docker image 'corvane' not found. Build it with:\n"
            "  corvane docker build\n"
            "  # or: docker build -t corvane .\n");
}

TEST_F(DockerTest, StartPublishesOnLoopbackWithThePortOfTheCommandLineOrConfiguration) {
  struct Case {
    std::string config;
    Args extra;
    // The expected port on the host; the port inside the container is 3000 in each case.
    int port;
  };
  const Case cases[] = {
      {"", {}, 3000},
      {"", {"-p", "+8081"}, 8081},
      {"", {"--port", "08080"}, 8080},
      {"[proxy]\nport = 4000\n", {}, 4000},
      {"[proxy]\nport = 4000\n", {"-p", "9000"}, 9000},
      // Only the first option counts, and a bad or missing value falls back to the configuration.
      {"[proxy]\nport = 4000\n", {"-p", "70000", "--port", "9000"}, 4000},
      {"[proxy]\nport = 4000\n", {"--port"}, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + fmt::format("{}", fmt::join(c.extra, " ")));
    // Each case makes four calls, so the new records overwrite all the old ones. The text 70000 is
    // above 65535, the highest port, hence the fall back to 4000.
    fs::remove(stub_.path() / "count");
    write_config(c.config);
    out_.str("");
    err_.str("");
    EXPECT_EQ(run("start", c.extra), 0);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], kRunningInspect);
    EXPECT_EQ(seen[1], kRemoveForced);
    EXPECT_EQ(seen[2], kImageInspect);
    EXPECT_EQ(seen[3], (Args{"run", "-d", "--name", "corvane-proxy", "-p", fmt::format("127.0.0.1:{}:3000", c.port),
                             "-e", "CORVANE_LOCAL_HOSTS_ONLY=1", "corvane"}));
    EXPECT_EQ(out_.str(), fmt::format(fmt::runtime(kStarted), c.port));
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(DockerTest, StartHandsKeysOverByNameWithValuesOnlyInTheEnvironment) {
  // The empty gemini entry is not handed over at all, unlike the empty OPENAI_API_KEY from the
  // environment, which is.
  write_config(
      "[keys]\n"
      "openai = \"sk-file-openai\"\n"
      "anthropic = \"sk-file-anthropic\"\n"
      "gemini = \"\"\n"
      "openrouter = \"sk-file-openrouter\"\n");
  ::setenv("OPENAI_API_KEY", "", 1);              // set but empty: wins over the file
  ::setenv("XAI_API_KEY", "sk-env-xai secret", 1);  // only in the environment
  ::setenv("OPENROUTER_API_KEY", "sk-env-openrouter", 1);
  EXPECT_EQ(run("start"), 0);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], (Args{"run", "-d", "--name", "corvane-proxy", "-p", "127.0.0.1:3000:3000", "-e",
                           "CORVANE_LOCAL_HOSTS_ONLY=1", "-e", "OPENAI_API_KEY",
                           "-e", "ANTHROPIC_API_KEY", "-e", "XAI_API_KEY", "corvane"}));
  // OpenRouter's key is inherited like any other variable of ours, but it is not named to the container.
  EXPECT_EQ(env_of_call(4),
            "OPENAI_API_KEY=\n"
            "ANTHROPIC_API_KEY=sk-file-anthropic\n"
            "XAI_API_KEY=sk-env-xai secret\n"
            "OPENROUTER_API_KEY=sk-env-openrouter\n");
  // The non-empty key values in this test all contain "sk-", so finding it in any argument of the
  // four calls means a value reached the command line.
  for (const auto& call : seen) {
    for (const auto& arg : call) EXPECT_EQ(arg.find("sk-"), std::string::npos) << arg;
  }
  // Our own environment did not take the file's keys.
  EXPECT_EQ(::getenv("ANTHROPIC_API_KEY"), nullptr);
}

TEST_F(DockerTest, StartWithoutKeysHandsNoKeyOver) {
  EXPECT_EQ(run("start", {"-p", "8080"}), 0);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], (Args{"run", "-d", "--name", "corvane-proxy", "-p", "127.0.0.1:8080:3000", "-e",
                           "CORVANE_LOCAL_HOSTS_ONLY=1", "corvane"}));
  EXPECT_EQ(env_of_call(4), "");
}

TEST_F(DockerTest, StartFailureCarriesTheToolsStandardError) {
  reply("run", "", "docker: port is already allocated.\n", 125);
  EXPECT_EQ(run("start"), 1);
  EXPECT_EQ(out_.str(), "");
  // The tool's text ends in a line break and the command adds its own, hence two.
  EXPECT_EQ(err_.str(), "Failed to start: docker: port is already allocated.\n\n");
}

TEST_F(DockerTest, StartWhenTheToolDisappearsBeforeTheRun) {
  vanish_after("image-inspect");
  EXPECT_EQ(run("start"), 1);
  // The script is gone before "run", so only the three earlier calls are recorded.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Docker not found: No such file or directory. Is Docker installed?\n");
}

TEST_F(DockerTest, StartShowsTheConfigurationWarningAndGoesOn) {
  write_config("[proxy\n");
  EXPECT_EQ(run("start", {"-p", "8080"}), 0);
  // The search is for a part of the warning, and the run still goes on to use port 8080 from the
  // command line.
  EXPECT_NE(err_.str().find("has a TOML configuration error at line 1"), std::string::npos) << err_.str();
  EXPECT_EQ(out_.str(), fmt::format(fmt::runtime(kStarted), 8080));
}

}  // namespace
}  // namespace corvane::cli
