#pragma once
// Running a child program found on PATH, with an argument vector (never through a shell) and an environment built
// explicitly: a copy of this process's environment with some variables added or replaced. Secrets meant for the
// child go into its environment, where other users cannot read them, never into its arguments.
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::platform {

struct ChildCommand {
  std::string program;              // looked up on PATH unless it contains a "/"
  std::vector<std::string> args;    // the arguments after the program name
  // Added to the copy of the environment, replacing a variable of the same name. Names must be non-empty and hold
  // no "="; neither names nor values may hold a NUL.
  std::vector<std::pair<std::string, std::string>> env;
};

// How the child ended: its exit code, or 128 plus the signal number when a signal ended it.
struct ChildExit {
  int code = 0;
  bool success() const { return code == 0; }
};

struct CapturedOutput {
  ChildExit exit;
  std::string out;  // bytes as the child wrote them
  std::string err;
};

// Runs the child with an empty standard input and both outputs collected (read together, so a child that fills one
// pipe while we wait on the other cannot stall). Waits until it has ended. The error is the reason it could not be
// started (ENOENT when the program is not found, EINVAL for an argument or variable that holds a NUL).
std::expected<CapturedOutput, std::error_code> run_captured(const ChildCommand& command);

// Runs the child on this process's standard input, output and error and waits until it has ended.
std::expected<ChildExit, std::error_code> run_attached(const ChildCommand& command);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace corvane::platform
