#pragma once
// Pseudo terminals: a program started as the leader of its own session on
// the terminal's slave side, the master side kept by us for its output, its
// input and its size. Every descriptor is close-on-exec, so no other program
// we start can hold a terminal open by accident.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvanel::os {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// What to start on a pseudo terminal. The environment is the whole
// environment of the child (a copy of ours, changed by the builder).
struct PtyCommand {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on the child's PATH
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
};

// The builder: the program first, our own environment copied.
PtyCommand new_pty_command(std::string program);
void add_pty_command_args(PtyCommand& command, std::span<const std::string> args);
void set_pty_command_cwd(PtyCommand& command, std::string cwd);
// Sets one variable, replacing one of the same name.
void set_pty_command_env(PtyCommand& command, std::string name, std::string value);

// The master side. Reads and writes never block; `wait` is the one place a
// reader sleeps, and `wake` interrupts it from any thread. The descriptor is
// closed when the last owner lets go, never while another thread uses it.
class PtyMaster {
 public:
  PtyMaster(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  struct ReadOutcome {
    std::size_t bytes = 0;  // 0 and not ended: nothing to read right now
    bool ended = false;     // end of output (every slave closed) or a read error
  };
  ReadOutcome read_some(std::span<char> buffer);

  // Bytes taken (0 when the terminal's input is full right now), or the
  // error's text.
  Result<std::size_t> write_some(std::string_view bytes);

  struct Readiness {
    bool readable = false;  // output, or the end of it
    bool writable = false;
    bool woken = false;
  };
  // Sleeps until there is output, until input can be written (only asked
  // when `want_write`), or until `wake` is called.
  Readiness wait(bool want_write);
  void wake();

  Status resize(PtySize size);
  // The terminal's foreground process group, when it has one.
  std::optional<pid_t> foreground_group() const;

 private:
  int fd_;
  int wake_fd_;
};

// The program started on the terminal: the leader of its own session. It is
// reaped exactly once, by whichever caller gets there first, and the exit
// code is kept for the others.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }

  struct Exit {
    // 128 + the signal's number when a signal ended it, as shells report it;
    // absent when the status could not be collected.
    std::optional<std::uint32_t> code;
  };
  // The exit when the program has ended, without waiting.
  std::optional<Exit> try_wait();
  // Waits up to `timeout` for the program to end.
  std::optional<Exit> wait_for(std::chrono::milliseconds timeout);
  bool reaped();

 private:
  pid_t pid_;
  std::mutex mutex_;
  std::optional<Exit> exit_;
};

struct PtySession {
  std::shared_ptr<PtyMaster> master;
  std::shared_ptr<PtyChild> child;
};

// Opens a terminal of `size`, starts the command on it in a session of its
// own and returns once the program runs. A working folder that cannot be
// entered or a program that cannot be run fails here, with the reason, and
// leaves nothing behind.
Result<PtySession> start_on_pty(const PtyCommand& command, PtySize size);

// Ends what runs on a terminal: hangs up every process group of the child's
// session (and the terminal's foreground group), gives them `grace` to
// finish, kills what is left and reaps the child. Blocks for up to about
// `grace`; callers run it off any lock.
void end_pty_session(PtyChild& child, std::optional<pid_t> foreground_group, std::chrono::milliseconds grace);

// The processes still alive (not zombies) in the session `sid`.
std::vector<pid_t> live_session_members(pid_t sid);

// The user's shell: $SHELL when it names a program we can run, else /bin/bash.
std::string user_shell();

// `text` as one word for a POSIX shell (single quotes).
std::string posix_quote(std::string_view text);
// `text` for inside a single-quoted PowerShell literal: every single quote
// doubled; the caller adds the surrounding quotes.
std::string powershell_quote(std::string_view text);

}  // namespace korvanel::os
