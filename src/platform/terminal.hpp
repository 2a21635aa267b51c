#pragma once
// Terminal modes for reading keys: echo off while a secret is typed, or raw key-by-key input. The previous settings
// come back when the guard ends, and also when a fatal signal ends the process in the middle of a read.
namespace corvane::platform {

enum class TerminalMode {
  NoEcho,  // line input as usual, typed characters not shown (the Enter still is)
  Raw,     // keys one by one, unprocessed: no echo, line editing, signal keys, flow control or CR mapping
};

class TerminalGuard {
 public:
  // Inactive when `fd` is no terminal or its settings cannot be changed. One guard at a time per process.
  TerminalGuard(int fd, TerminalMode mode);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace corvane::platform
