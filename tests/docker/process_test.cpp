/*
 * Starts real child processes through run_captured and run_attached and checks what comes back,
 * then checks the lossy UTF-8 decoding on its own. A program that could not be started gives an
 * error code; one that started gives a value, even when it ended badly. The captured form returns
 * both outputs with the exit, the attached form the exit alone. Tests that change this process's
 * environment or signal handling put it back themselves.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

// The script travels as one argument to "sh -c", so shell syntax works here only because a shell
// is the program started.
ChildCommand sh(std::string script, std::vector<std::pair<std::string, std::string>> env = {}) {
  return ChildCommand{"sh", {"-c", std::move(script)}, std::move(env)};
}

TEST(Process, CapturesBothOutputsWithoutStallingOnAFullPipe) {
  // Each output alone is far larger than a pipe's buffer: reading one pipe to its end before the other would hang.
  const auto run = run_captured(sh("i=0; while [ $i -lt 4 ]; do head -c 300000 /dev/zero | tr '\\0' e >&2; "
                                   "head -c 300000 /dev/zero | tr '\\0' o; i=$((i+1)); done"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->exit.success());
  // Four rounds of 300000 bytes make 1200000 on each output.
  EXPECT_EQ(run->out, std::string(1200000, 'o'));
  EXPECT_EQ(run->err, std::string(1200000, 'e'));
}

TEST(Process, StandardInputIsEmpty) {
  // With no file to read, cat copies its standard input, so an inherited terminal would make it
  // wait.
  const auto run = run_captured(ChildCommand{"cat", {}, {}});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->exit.success());
  EXPECT_EQ(run->out, "");
}

TEST(Process, ExitCodesAndSignals) {
  // A death by signal is told as 128 plus the signal's number, as shells do: SIGTERM is 15 and
  // gives 143. "$$" is the shell's own process id, so the direct child is what dies.
  const std::pair<std::string, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& [script, code] : cases) {
    const auto run = run_captured(sh(script));
    ASSERT_TRUE(run.has_value()) << script;
    EXPECT_EQ(run->exit.code, code) << script;
    EXPECT_EQ(run->exit.success(), code == 0) << script;
  }
  const auto attached = run_attached(sh("exit 7"));
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->code, 7);
}

TEST(Process, ArgumentsArriveVerbatimWithoutAShell) {
  // Quotes, blanks, "$" and ";" reach the program unchanged: nothing is interpreted on the way.
  const auto run = run_captured(ChildCommand{"printf", {"[%s]", "a b", "$HOME", "x;rm -rf /", "'\"", ""}, {}});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "[a b][$HOME][x;rm -rf /]['\"][]");
}

TEST(Process, ChildEnvironmentIsACopyWithOverrides) {
  ::setenv("CORVANE_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("CORVANE_PROCESS_TEST_REPLACE", "old", 1);
  // grep counts the entries for the replaced name; 2 would mean the old one was still there.
  const auto run = run_captured(sh(
      "printf '%s|%s|%s|' \"$CORVANE_PROCESS_TEST_KEEP\" \"$CORVANE_PROCESS_TEST_REPLACE\" \"$CORVANE_PROCESS_TEST_NEW\"; "
      "env | grep -c '^CORVANE_PROCESS_TEST_REPLACE='",
      {{"CORVANE_PROCESS_TEST_REPLACE", "new value"}, {"CORVANE_PROCESS_TEST_NEW", ""}}));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "kept|new value||1\n");  // replaced, not duplicated
  // Our own environment is untouched.
  EXPECT_STREQ(::getenv("CORVANE_PROCESS_TEST_REPLACE"), "old");
  EXPECT_EQ(::getenv("CORVANE_PROCESS_TEST_NEW"), nullptr);
  ::unsetenv("CORVANE_PROCESS_TEST_KEEP");
  ::unsetenv("CORVANE_PROCESS_TEST_REPLACE");
}

TEST(Process, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // With SIGPIPE inherited as ignored, `yes` would see EPIPE and complain on standard error instead of ending quietly.
  const auto run = run_captured(sh("yes | head -n 1"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Checked only after SIGPIPE is restored, so leaving the test here cannot affect later ones.
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "y\n");
  EXPECT_EQ(run->err, "");
}

TEST(Process, StartFailures) {
  const auto missing = run_captured(ChildCommand{"corvane-no-such-program-here", {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  const auto missing_attached = run_attached(ChildCommand{"corvane-no-such-program-here", {}, {}});
  ASSERT_FALSE(missing_attached.has_value());
  EXPECT_EQ(missing_attached.error(), std::errc::no_such_file_or_directory);

  // Arguments reach a program as NUL-terminated strings, so this one would arrive as "a"; it is
  // refused instead.
  const auto nul_arg = run_captured(ChildCommand{"true", {std::string("a\0b", 3)}, {}});
  ASSERT_FALSE(nul_arg.has_value());
  EXPECT_EQ(nul_arg.error(), std::errc::invalid_argument);
  const auto nul_value = run_captured(ChildCommand{"true", {}, {{"X", std::string("a\0b", 3)}}});
  ASSERT_FALSE(nul_value.has_value());
  EXPECT_EQ(nul_value.error(), std::errc::invalid_argument);
  // In the environment block this would read "A=B=c", which is the variable A with the value
  // "B=c".
  const auto bad_name = run_captured(ChildCommand{"true", {}, {{"A=B", "c"}}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error(), std::errc::invalid_argument);
}

TEST(Process, DecodeUtf8Lossy) {
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts validly and is cut short gives one replacement; bytes that cannot begin
  // or continue one are replaced singly. Split literals such as "a\xFF" "b" keep the hex escape
  // from taking in the next letter.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                   // truncated at the end: one replacement
      {"\xE2\x82" "A", r + "A"},         // cut short by an ASCII byte
      {"\xED\xA0\x80", r + r + r},       // surrogate: each byte on its own
      {"\xC0\xAF", r + r},               // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

}  // namespace
}  // namespace corvane::platform
