#include "platform/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstddef>

namespace corvane::platform {
namespace {

constexpr std::array<int, 4> kFatalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Globals, so that the signal handler can put the settings back.
termios g_saved_termios{};
volatile sig_atomic_t g_saved_fd = -1;
struct sigaction g_previous_actions[kFatalSignals.size()]{};

extern "C" void restore_terminal_and_reraise(int sig) {
  const int fd = g_saved_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_termios);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  // Delivered with the previous disposition as soon as this handler returns (the signal is blocked until then).
  ::raise(sig);
}

void restore_handlers() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &g_previous_actions[i], nullptr);
  g_saved_fd = -1;
}

termios adjusted(termios settings, TerminalMode mode) {
  if (mode == TerminalMode::NoEcho) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    settings.c_lflag |= ECHONL;  // the Enter still shows, so the next prompt starts on a line of its own
    return settings;
  }
  // Output processing stays on, so "\n" still starts a new line.
  settings.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag |= CS8;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  return settings;
}

}  // namespace

TerminalGuard::TerminalGuard(int fd, TerminalMode mode) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return;
  // Handlers first, so there is no moment in the changed mode without them.
  g_saved_termios = saved;
  g_saved_fd = fd;
  struct sigaction action {};
  action.sa_handler = restore_terminal_and_reraise;
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    // An ignored signal (SIGHUP under nohup, say) stays ignored: it must not end the read in the middle.
    if ((g_previous_actions[i].sa_flags & SA_SIGINFO) == 0 && g_previous_actions[i].sa_handler == SIG_IGN) {
      ::sigaction(kFatalSignals[i], &g_previous_actions[i], nullptr);
    }
  }
  const termios changed = adjusted(saved, mode);
  if (::tcsetattr(fd, TCSANOW, &changed) != 0) {
    restore_handlers();
    return;
  }
  active_ = true;
}

TerminalGuard::~TerminalGuard() {
  if (!active_) return;
  ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_termios);
  restore_handlers();
}

}  // namespace corvane::platform
