#include "os/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "base/process.hpp"

namespace korvanel::os {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for a process looks again; short at first so that a
// program that has just ended is collected at once.
constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kLongestPoll{20};
// How long killed processes may take to go.
constexpr std::chrono::milliseconds kKilledExitBound{5000};

std::string os_error(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the child reports through the exec-error pipe before it gives up.
struct ExecFailure {
  int stage = 0;  // kStageCwd or kStageExec
  int error = 0;
};
constexpr int kStageCwd = 1;
constexpr int kStageExec = 2;

void write_all_raw(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void run_child(int slave, int error_pipe, const char* cwd, const char* program, char* const* argv,
                            char* const* envp) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  ::dup2(slave, STDERR_FILENO);
  if (slave > STDERR_FILENO) ::close(slave);

  // The program gets a clean slate of signals, whatever this process blocks
  // or ignores (a desktop program ignores SIGPIPE, for one).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // Libraries of this process may have opened descriptors without
  // close-on-exec; none of them belongs to the terminal's program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }

  if (cwd && ::chdir(cwd) != 0) {
    const ExecFailure failure{kStageCwd, errno};
    write_all_raw(error_pipe, &failure, sizeof failure);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  const ExecFailure failure{kStageExec, errno};
  write_all_raw(error_pipe, &failure, sizeof failure);
  ::_exit(127);
}

std::optional<std::string> env_value(const PtyCommand& command, const std::string& name) {
  if (auto it = command.env.find(name); it != command.env.end()) return it->second;
  return std::nullopt;
}

Result<std::string> resolve_program(const PtyCommand& command) {
  if (command.argv.empty() || command.argv[0].empty()) return fail("No program given");
  const std::string& program = command.argv[0];
  if (program.find('/') != std::string::npos) return program;
  auto found = find_program(program, env_value(command, "PATH"));
  if (!found) return fail("Failed to start " + program + ": program not found");
  return found->string();
}

std::optional<PtyChild::Exit> decode_status(int status) {
  if (WIFEXITED(status)) return PtyChild::Exit{static_cast<std::uint32_t>(WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return PtyChild::Exit{128u + static_cast<std::uint32_t>(WTERMSIG(status))};
  return std::nullopt;
}

// Fields of /proc/<pid>/stat after the command name.
struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  pid_t session = 0;
};

std::optional<ProcStat> read_proc_stat(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string line(text, static_cast<std::size_t>(n));
  // The command name is in parentheses and may itself hold any character.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &stat.state, &ppid, &pgrp, &session) != 4) {
    return std::nullopt;
  }
  stat.pgrp = static_cast<pid_t>(pgrp);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

struct Member {
  pid_t pid;
  pid_t pgrp;
};

std::vector<Member> session_members(pid_t sid) {
  std::vector<Member> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    auto stat = read_proc_stat(name);
    if (!stat || stat->session != sid || stat->state == 'Z' || stat->state == 'X') continue;
    out.push_back({static_cast<pid_t>(std::atol(name)), stat->pgrp});
  }
  ::closedir(dir);
  return out;
}

bool group_alive(pid_t pgrp) { return pgrp > 0 && ::kill(-pgrp, 0) == 0; }

}  // namespace

PtyCommand new_pty_command(std::string program) {
  PtyCommand command;
  command.argv.push_back(std::move(program));
  command.env = current_environment();
  return command;
}

void add_pty_command_args(PtyCommand& command, std::span<const std::string> args) {
  command.argv.insert(command.argv.end(), args.begin(), args.end());
}

void set_pty_command_cwd(PtyCommand& command, std::string cwd) { command.cwd = std::move(cwd); }

void set_pty_command_env(PtyCommand& command, std::string name, std::string value) {
  command.env[std::move(name)] = std::move(value);
}

PtyMaster::~PtyMaster() {
  close_fd(fd_);
  close_fd(wake_fd_);
}

PtyMaster::ReadOutcome PtyMaster::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<std::size_t>(n), false};
    if (n == 0) return {0, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, false};
    // EIO: every slave descriptor is closed. Any other error ends the output
    // the same way; there is nothing a retry would bring back.
    return {0, true};
  }
}

Result<std::size_t> PtyMaster::write_some(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail(os_error(errno));
  }
}

PtyMaster::Readiness PtyMaster::wait(bool want_write) {
  pollfd fds[2];
  fds[0] = {fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  fds[1] = {wake_fd_, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc >= 0) break;
    if (errno != EINTR) return {true, false, false};  // let the read report it
  }
  Readiness ready;
  ready.readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  ready.writable = (fds[0].revents & POLLOUT) != 0;
  if (fds[1].revents & POLLIN) {
    eventfd_t value;
    ::eventfd_read(wake_fd_, &value);
    ready.woken = true;
  }
  return ready;
}

void PtyMaster::wake() { ::eventfd_write(wake_fd_, 1); }

Status PtyMaster::resize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return fail("Failed to resize the terminal: " + os_error(errno));
  return {};
}

std::optional<pid_t> PtyMaster::foreground_group() const {
  const pid_t pgrp = ::tcgetpgrp(fd_);
  if (pgrp <= 0) return std::nullopt;
  return pgrp;
}

std::optional<PtyChild::Exit> PtyChild::try_wait() {
  std::lock_guard lock(mutex_);
  if (exit_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // ECHILD: someone else collected it (a SIGCHLD set to be ignored does);
  // it has ended, with a code we can no longer know.
  exit_ = r == pid_ ? decode_status(status).value_or(Exit{}) : Exit{};
  return exit_;
}

std::optional<PtyChild::Exit> PtyChild::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto pause = kFirstPoll;
  for (;;) {
    if (auto done = try_wait()) return done;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPoll);
  }
}

bool PtyChild::reaped() {
  std::lock_guard lock(mutex_);
  return exit_.has_value();
}

Result<PtySession> start_on_pty(const PtyCommand& command, PtySize size) {
  auto program = resolve_program(command);
  if (!program) return fail(program.error());

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail("Failed to open a pseudo terminal: " + os_error(errno));
  int slave = -1;
  int wake = -1;
  int pipe_fds[2] = {-1, -1};
  auto cleanup = [&] {
    close_fd(master);
    close_fd(slave);
    close_fd(wake);
    close_fd(pipe_fds[0]);
    close_fd(pipe_fds[1]);
  };

  char slave_name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    const std::string reason = os_error(errno);
    cleanup();
    return fail("Failed to open a pseudo terminal: " + reason);
  }
  slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const std::string reason = os_error(errno);
    cleanup();
    return fail("Failed to open a pseudo terminal: " + reason);
  }
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ::ioctl(master, TIOCSWINSZ, &ws);
  // Everything the terminal carries is UTF-8: let the line editor erase
  // whole characters.
  termios modes{};
  if (::tcgetattr(slave, &modes) == 0) {
    modes.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &modes);
  }

  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const std::string reason = os_error(errno);
    cleanup();
    return fail("Failed to start the terminal: " + reason);
  }

  // Everything the child needs is laid out before the fork: after it, the
  // child may not allocate.
  std::vector<std::string> env_entries;
  env_entries.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string reason = os_error(errno);
    cleanup();
    return fail("Failed to start " + command.argv[0] + ": " + reason);
  }
  if (pid == 0) run_child(slave, pipe_fds[1], cwd, program->c_str(), argv.data(), envp.data());

  close_fd(slave);
  close_fd(pipe_fds[1]);
  ExecFailure failure;
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_fd(pipe_fds[0]);
  if (got > 0) {
    // The child gave up before its program ran; it exits at once.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    if (got == sizeof failure && failure.stage == kStageCwd) {
      return fail("Failed to start the terminal in " + *command.cwd + ": " + os_error(failure.error));
    }
    return fail("Failed to start " + command.argv[0] + ": " +
                (got == sizeof failure ? os_error(failure.error) : std::string("unknown error")));
  }

  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  PtySession session;
  session.master = std::make_shared<PtyMaster>(master, wake);
  session.child = std::make_shared<PtyChild>(pid);
  return session;
}

std::vector<pid_t> live_session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& m : session_members(sid)) out.push_back(m.pid);
  return out;
}

void end_pty_session(PtyChild& child, std::optional<pid_t> foreground_group, std::chrono::milliseconds grace) {
  const pid_t sid = child.pid();
  // While the leader is unreaped its number cannot be reused, so its session
  // id names only our processes. Once it has been collected we leave the
  // session alone: whatever still runs there is no longer ours to end.
  const bool leader_pending = !child.reaped();
  const std::optional<pid_t> fg = foreground_group && *foreground_group != sid ? foreground_group : std::nullopt;

  auto groups_now = [&] {
    std::set<pid_t> groups;
    if (leader_pending) {
      groups.insert(sid);
      for (const auto& m : session_members(sid)) groups.insert(m.pgrp);
    }
    if (fg) groups.insert(*fg);
    return groups;
  };

  // A hang-up, as when a terminal window closes; stopped jobs are continued
  // so that they see it.
  for (pid_t g : groups_now()) {
    ::kill(-g, SIGHUP);
    ::kill(-g, SIGCONT);
  }

  auto everything_ended = [&] {
    child.try_wait();
    const bool session_empty = !leader_pending || session_members(sid).empty();
    return session_empty && (!fg || !group_alive(*fg));
  };
  const auto deadline = Clock::now() + grace;
  auto pause = kFirstPoll;
  bool ended = everything_ended();
  while (!ended && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, kLongestPoll);
    ended = everything_ended();
  }

  if (!ended) {
    for (pid_t g : groups_now()) ::kill(-g, SIGKILL);
    if (leader_pending) {
      for (const auto& m : session_members(sid)) ::kill(m.pid, SIGKILL);
    }
  }
  // Killed, they end at once; the bound only guards against a process stuck
  // in the kernel.
  const auto reap_deadline = Clock::now() + kKilledExitBound;
  child.wait_for(kKilledExitBound);
  pause = kFirstPoll;
  while (!ended && leader_pending && !session_members(sid).empty() && Clock::now() < reap_deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPoll);
  }
}

std::string user_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) {
    if (auto found = find_program(shell)) return found->string();
  }
  return "/bin/bash";
}

std::string posix_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string powershell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace korvanel::os
