/*
 * Drives the docker tool to build, start, stop and inspect one container with a fixed name.
 * run_docker picks a handler by subcommand; each handler builds an argument vector, runs it
 * through the docker helper and turns the outcome into messages and an exit status. Attached runs
 * serve the build and the logs, while captured runs serve the steps whose output or status the
 * code examines itself. No state is kept between commands: what is running is asked of docker each
 * time.
 */
#include "cli/docker_command.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "config/file.hpp"
#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "proxy/start/run_proxy.hpp"

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records
namespace {

constexpr std::string_view kDockerProgram = "docker";
// A Go template that docker fills in. For each container port it shows the first host binding, so
// a proxy published on 8080 reads "Port: 3000/tcp -> 8080".
constexpr std::string_view kStatusFormat =
    "Status: {{.State.Status}} | Up: {{.State.Running}} | Port: {{range $p, $conf := .NetworkSettings.Ports}}{{$p}} "
    "-> {{(index $conf 0).HostPort}}{{end}}";

platform::ChildCommand docker(std::vector<std::string> args) {
  return platform::ChildCommand{std::string(kDockerProgram), std::move(args), {}};
}

// True only when the tool could be started and also exited with success. Callers that use it
// therefore treat a missing docker tool and a failed docker command alike.
bool succeeded(const std::expected<platform::CapturedOutput, std::error_code>& run) {
  return run && run->exit.success();
}

bool has_arg(std::span<const std::string> args, std::string_view a, std::string_view b) {
  for (const auto& arg : args) {
    if (arg == a || arg == b) return true;
  }
  return false;
}

// The first "-p"/"--port" counts; a missing or invalid value falls back to the configured port.
std::uint16_t host_port(std::span<const std::string> args, const ConfigFile& config) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-p" && args[i] != "--port") continue;
    if (i + 1 < args.size()) {
      if (const auto port = parse_port_value(args[i + 1])) return *port;
    }
    break;
  }
  return config.proxy.port;
}

// Ties the variable name the container expects to the configuration field that can supply it, so
// one loop handles every provider. A new provider needs only a row in the table below, whose size
// must grow with it.
struct ContainerKey {
  std::string_view variable;
  const std::optional<std::string> Keys::*member;
};

constexpr std::array<ContainerKey, 4> kContainerKeys = {{
    {"OPENAI_API_KEY", &Keys::openai},
    {"ANTHROPIC_API_KEY", &Keys::anthropic},
    {"GEMINI_API_KEY", &Keys::gemini},
    {"XAI_API_KEY", &Keys::xai},
}};

// A set variable with valid text wins, even when empty; else a non-empty configured key. A configured key holding
// a NUL cannot be placed in an environment and is left out.
std::optional<std::string> container_key(const ContainerKey& key, const ConfigFile& config) {
  if (auto value = platform::env_get(key.variable); value && json::is_valid_utf8(*value)) return value;
  const auto& configured = config.keys.*key.member;
  if (configured && !configured->empty() && configured->find('\0') == std::string::npos) return configured;
  return std::nullopt;
}

int docker_build(Console& console) {
  console.out << "Building corvane Docker image...\n";
  // Flushed before the child runs, or this line could appear after the build's own output.
  console.out.flush();
  // The final "." makes the current directory the build context, so the command has to run where
  // the Dockerfile is.
  const auto run = platform::run_attached(docker({"build", "-t", std::string(kDockerImage), "."}));
  if (!run) {
    console.err << fmt::format("Docker not found: {}\n", run.error().message());
    return 1;
  }
  if (!run->success()) {
    console.err << "Build failed.\n";
    return 1;
  }
  console.out << fmt::format("Image '{}' built successfully.\n", kDockerImage);
  return 0;
}

int docker_status(Console& console) {
  const auto run =
      platform::run_captured(docker({"inspect", "-f", std::string(kStatusFormat), std::string(kDockerContainer)}));
  // Any failure of inspect is reported as not running, with status 0. A container that exists but
  // has stopped still passes inspect, so its state is printed by the line below instead.
  if (!succeeded(run)) {
    console.out << "corvane proxy is not running.\n";
    return 0;
  }
  console.out << platform::decode_utf8_lossy(run->out);
  return 0;
}

int docker_stop(Console& console) {
  // Any failure to stop ends here with status 0, and the removal below is skipped. After a
  // successful stop the container is also removed, which frees its fixed name for the next start.
  if (!succeeded(platform::run_captured(docker({"stop", std::string(kDockerContainer)})))) {
    console.err << "No running corvane container found.\n";
    return 0;
  }
  (void)platform::run_captured(docker({"rm", std::string(kDockerContainer)}));
  console.out << "corvane proxy stopped.\n";
  return 0;
}

// Follow mode passes only "-f" and runs until the tool ends; otherwise the last 50 lines are
// shown. The tool's own result does not affect the status, which is 0 either way.
int docker_logs(Console& console, std::span<const std::string> args) {
  std::vector<std::string> tool_args = {"logs"};
  if (has_arg(args, "--follow", "-f")) {
    tool_args.emplace_back("-f");
  } else {
    tool_args.emplace_back("--tail");
    tool_args.emplace_back("50");
  }
  tool_args.emplace_back(kDockerContainer);
  console.out.flush();
  console.err.flush();
  (void)platform::run_attached(docker(std::move(tool_args)));
  return 0;
}

// The order matters: a running container is left alone, then a stopped leftover is removed because
// docker refuses a second container with the same name, and only then are the image and the
// configuration looked at.
int docker_start(Console& console, std::span<const std::string> args) {
  const auto running =
      platform::run_captured(docker({"inspect", "-f", "{{.State.Running}}", std::string(kDockerContainer)}));
  // Docker ends the value with a line feed, hence the trim. Only the exact text "true" counts as
  // running, so a missing or stopped container falls through to a fresh start.
  if (running && json::trim_unicode_space(platform::decode_utf8_lossy(running->out)) == "true") {
    console.err << "corvane proxy is already running in Docker.\n"
                << "  Stop it with: corvane docker stop\n";
    return 0;
  }

  (void)platform::run_captured(docker({"rm", "-f", std::string(kDockerContainer)}));

  // Checked before the run because docker would otherwise try to pull a missing image from a
  // registry instead of failing with a useful hint.
  if (!succeeded(platform::run_captured(docker({"image", "inspect", std::string(kDockerImage)})))) {
    console.err << fmt::format("Docker image '{}' not found. Build it with:\n", kDockerImage)
                << "  corvane docker build\n"
                << "  # or: docker build -t corvane .\n";
    return 1;
  }

  const ConfigFile config = load_config(console.err);
  const std::uint16_t port = host_port(args, config);

  // Published on loopback only: the proxy in the container has no authentication and holds the user's keys.
  platform::ChildCommand run = docker({"run", "-d", "--name", std::string(kDockerContainer), "-p",
                                       fmt::format("127.0.0.1:{}:3000", port), "-e",
                                       fmt::format("{}=1", proxy::start::kLocalHostsOnlyVariable)});
  // Each key found adds two arguments and one environment entry, for example "-e",
  // "OPENAI_API_KEY" and the pair holding the value. A provider without a key adds nothing, so the
  // container does not see that variable from here.
  for (const auto& key : kContainerKeys) {
    auto value = container_key(key, config);
    if (!value) continue;
    run.args.emplace_back("-e");
    run.args.emplace_back(key.variable);  // the name only: docker takes the value from its own environment
    run.env.emplace_back(std::string(key.variable), std::move(*value));
  }
  // The image has to come after all the options, because docker takes whatever follows it as the
  // command to run inside the container.
  run.args.emplace_back(kDockerImage);

  // With "-d" docker returns once the container has started, so this captured run does not last as
  // long as the proxy.
  const auto started = platform::run_captured(run);
  if (!started) {
    console.err << fmt::format("Docker not found: {}. Is Docker installed?\n", started.error().message());
    return 1;
  }
  if (!started->exit.success()) {
    console.err << fmt::format("Failed to start: {}\n", platform::decode_utf8_lossy(started->err));
    return 1;
  }
  console.out << fmt::format("corvane proxy started on http://localhost:{}\n", port)
              << "  Stop:   corvane docker stop\n"
              << "  Logs:   corvane docker logs\n"
              << "  Status: corvane docker status\n";
  return 0;
}

}  // namespace

// A word that matches no branch does nothing and yields 0, so a new subcommand needs a branch here
// as well as in the parser.
int run_docker(Console& console, std::string_view subcommand, std::span<const std::string> args) {
  int status = 0;
  if (subcommand == "build") {
    status = docker_build(console);
  } else if (subcommand == "start") {
    status = docker_start(console, args);
  } else if (subcommand == "stop") {
    status = docker_stop(console);
  } else if (subcommand == "status") {
    status = docker_status(console);
  } else if (subcommand == "logs") {
    status = docker_logs(console, args);
  }
  console.out.flush();
  console.err.flush();
  return status;
}

}  // namespace corvane::cli
