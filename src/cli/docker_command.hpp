#pragma once
// `corvane docker`: runs the proxy in a container by driving the docker tool (build, start, stop, status, logs).
// Every step is one run of "docker" found on PATH, with a fixed argument vector; API keys reach the container as
// "-e NAME" with the value in the tool's environment, never on its command line.
#include <span>
#include <string>
#include <string_view>

#include "cli/config_commands.hpp"

namespace corvane::cli {

inline constexpr std::string_view kDockerImage = "corvane";
inline constexpr std::string_view kDockerContainer = "corvane-proxy";

// Runs one subcommand ("build", "start", "stop", "status" or "logs"; the parser has refused every other word and
// checked the options). `args` is the whole command line, program name first; `start` reads its port option and
// `logs` its follow flag from it. Returns the exit status: 0, or 1 for the failures that end the command.
int run_docker(Console& console, std::string_view subcommand, std::span<const std::string> args);

}  // namespace corvane::cli
