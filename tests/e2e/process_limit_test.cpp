// The binary under a process limit that leaves no room for the runtime's threads: it must report the failure and
// end with its documented status, not abort.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CORVANE_UNITY_ID {

struct Outcome {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string err;
};

// Runs `argv` with an empty environment, standard output discarded and standard error collected.
Outcome run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err_pipe[2];
  Outcome outcome;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err_pipe[1], 2);
    char* envp[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("HOME=/nonexistent"), nullptr};
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  char buffer[4096];
  for (;;) {
    const auto n = ::read(err_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) != pid) return outcome;
  outcome.exited = WIFEXITED(wstatus);
  outcome.status = outcome.exited ? WEXITSTATUS(wstatus) : -1;
  outcome.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return outcome;
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

TEST(ProcessLimit, RuntimeThatCannotStartItsThreadsEndsWithStatus101) {
  // The limit counts every process and thread of the user; the superuser is exempt from it, so a superuser runs
  // the binary as "nobody".
  const char* prlimit = "/usr/bin/prlimit";
  if (!executable(prlimit)) GTEST_SKIP() << "prlimit is not installed";
  // Four threads: the runtime needs at least one I/O thread and four blocking-pool threads besides the main one.
  std::vector<std::string> args = {prlimit, "--nproc=4", "--", CORVANE_BINARY, "path"};
  if (::geteuid() == 0) {
    const char* setpriv = "/usr/bin/setpriv";
    if (!executable(setpriv)) GTEST_SKIP() << "setpriv is not installed, and the limit does not bind the superuser";
    const Outcome probe = run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"});
    if (!probe.exited || probe.status != 0) {
      GTEST_SKIP() << "cannot run as the nobody user here: " << probe.err;
    }
    args.insert(args.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const Outcome outcome = run(args);
  if (outcome.exited && outcome.status == 127) GTEST_SKIP() << "the binary could not be run: " << outcome.err;
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal << ": " << outcome.err;
  EXPECT_EQ(outcome.status, 101) << outcome.err;
  EXPECT_EQ(outcome.err.rfind("Failed building the Runtime: ", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.err.find("os error"), std::string::npos) << outcome.err;
}

}  // namespace
