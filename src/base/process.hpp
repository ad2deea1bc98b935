#pragma once
// The one way the program starts outside programs: an argv vector (never a
// shell string built from input), stdin closed unless given, every child
// reaped, and a timeout where a program may hang.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel {

enum class OutputMode { Capture, Inherit, Discard };

struct ProcessOptions {
  // argv[0] is a path, or a bare name looked up on the child's PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Changes to the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_environment = false;
  OutputMode stdout_mode = OutputMode::Capture;
  OutputMode stderr_mode = OutputMode::Capture;
  // Bytes written to the child's stdin, which is then closed; none: /dev/null.
  std::optional<std::string> stdin_data;
  // Zero: wait as long as it takes.
  std::chrono::milliseconds timeout{0};
  // Captured output beyond this is dropped (the child keeps being drained).
  std::size_t max_output_bytes = 64u << 20;
};

struct ProcessResult {
  int exit_code = -1;        // -1 when the child was ended by a signal
  int signal = 0;            // the signal that ended it, else 0
  bool timed_out = false;    // killed by us after the timeout
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs to completion. Fails when the program cannot be started (not found,
// not executable, bad working folder); a non-zero exit is a result, not an error.
Result<ProcessResult> run_process(const ProcessOptions& options);

// Starts a program that outlives this call and is not waited for (a new
// window, a relaunch). It is detached so it never becomes a zombie.
Status spawn_detached(const ProcessOptions& options);

// Runs the calling thread, and every program it starts from now on, at a
// low CPU priority (nice 10): for housekeeping that must not slow what the
// user is waiting for when the cores are busy.
void lower_this_thread_priority();

// Looks a program name up on PATH (the given one, or this process's).
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::string>& path_value = std::nullopt);

// A started program that keeps running while the caller works with it (a
// tunnel client, a helper daemon). It runs in its own process group; the
// destructor kills that group and reaps the child, so dropping the handle
// never leaves a process or a zombie behind.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of a piped standard output or error (OutputMode::Capture);
  // the caller owns it once taken. -1 when not piped or already taken.
  int take_stdout();
  int take_stderr();
  // False once the child has exited (it is reaped then).
  bool running();
  // SIGKILL to the child's process group; nothing once it is reaped.
  void kill();
  // Waits for the child to end and answers its exit status.
  ProcessResult wait();

 private:
  friend Result<std::unique_ptr<ChildProcess>> start_process(const ProcessOptions& options);
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd) : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
  bool poll_locked();

  std::mutex mutex_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
};

// Starts a program without waiting for it. Capture pipes the stream (take
// it from the handle), Discard sends it to /dev/null, Inherit keeps ours;
// stdin_data and timeout are not used here.
Result<std::unique_ptr<ChildProcess>> start_process(const ProcessOptions& options);

// The environment of this process as name → value.
std::map<std::string, std::string> current_environment();

}  // namespace korvanel
