/*
 * Starts outside programs with posix_spawn and sees each one to its end in one of three ways.
 * run_process feeds stdin and collects captured output in a single poll loop until the child exits
 * or the timeout kills its group. spawn_detached leaves the reaping to a detached thread, and
 * start_process hands back a ChildProcess that owns the pid and the read ends. All three resolve
 * argv[0] through resolve_program and pass descriptors to spawn_child, where -1 means /dev/null
 * and -2 means keep this process's. ChildProcess runs every waitpid under its mutex, so the pid is
 * signalled only while it still names the child.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace korvanel {
namespace {

using Clock = std::chrono::steady_clock;

// The nice value of background work: low enough to yield to what the user
// waits for, not so low that busy cores starve it for long.
constexpr int kBackgroundPriority = 10;

// Owns both ends of a pipe; an end is -1 once closed or handed off, so the destructor closes only
// what is still held.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void close_both() {
    close_read();
    close_write();
  }
};

Status make_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of every child except where spawn_child dup2s one onto 0, 1 or
  // 2, because dup2 clears the flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("Failed to create pipe: ") + std::strerror(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// Entries in options.env are applied over the inherited map, and the map keeps one value per name.
// For example, with PATH=/bin inherited and env {PATH: "/usr/bin", HOME: nullopt}, the output
// holds PATH=/usr/bin and no HOME entry.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clear_environment) env = current_environment();
  for (const auto& [name, value] : options.env) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// An options.env entry for PATH wins over the inherited one, and an entry that removes PATH yields
// nullopt.
std::optional<std::string> env_path_of(const ProcessOptions& options) {
  if (auto it = options.env.find("PATH"); it != options.env.end()) return it->second;
  if (options.clear_environment) return std::nullopt;
  if (const char* p = std::getenv("PATH")) return std::string(p);
  return std::nullopt;
}

Result<std::string> resolve_program(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("No program given");
  const std::string& program = options.argv[0];
  // A name with a slash is not checked here; posix_spawn reports it when it is missing.
  if (program.find('/') != std::string::npos) return program;
  auto found = find_program(program, env_path_of(options));
  if (!found) return fail("Program not found: " + program);
  return found->string();
}

struct Spawned {
  pid_t pid = -1;
};

// posix_spawn keeps the child set-up async-signal-safe in a threaded program
// and reports exec failures (missing program, bad folder) as errors.
Result<Spawned> spawn_child(const ProcessOptions& options, const std::string& program, int in_fd, int out_fd,
                            int err_fd, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // Stands in for any stream given as -1; O_CLOEXEC means the child sees it only through the dup2
  // below.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto pick = [&](int fd) { return fd >= 0 ? fd : null_fd; };
  // stdin is always replaced, so the child never reads this process's stdin.
  posix_spawn_file_actions_adddup2(&actions, pick(in_fd), 0);
  if (out_fd != -2) posix_spawn_file_actions_adddup2(&actions, pick(out_fd), 1);
  if (err_fd != -2) posix_spawn_file_actions_adddup2(&actions, pick(err_fd), 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // The child starts with no blocked signals, and the listed signals go back to their default
  // action even if this process ignores them.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 makes the child's own pid its process group id, so kill(-pid) reaches it and its
  // descendants. It takes effect only when POSIX_SPAWN_SETPGROUP is set.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (null_fd >= 0) ::close(null_fd);
  if (rc != 0) {
    // A missing working folder fails with the same ENOENT or ENOTDIR as a missing program, so the
    // folder is checked to name the right cause.
    if (options.cwd && (rc == ENOENT || rc == ENOTDIR)) {
      std::error_code ec;
      if (!std::filesystem::is_directory(*options.cwd, ec)) {
        return fail("Failed to start " + options.argv[0] + ": working folder " + options.cwd->string() +
                    " does not exist");
      }
    }
    return fail("Failed to start " + options.argv[0] + ": " + std::strerror(rc));
  }
  return Spawned{pid};
}

// Pipes for the output streams that are captured.
Status make_output_pipes(const ProcessOptions& options, Pipe& out, Pipe& err) {
  if (options.stdout_mode == OutputMode::Capture) {
    if (auto s = make_pipe(out); !s) return s;
  }
  if (options.stderr_mode == OutputMode::Capture) {
    if (auto s = make_pipe(err); !s) return s;
  }
  return {};
}

// The descriptor spawn_child gives the child for an output stream.
int child_fd_for(OutputMode mode, const Pipe& p) {
  if (mode == OutputMode::Capture) return p.write;
  if (mode == OutputMode::Inherit) return -2;  // leave the descriptor as it is
  return -1;                                    // /dev/null
}

// Needed so that a write into a full stdin pipe returns EAGAIN instead of stalling the loop that
// also drains the output.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped; for a duplicate name, emplace keeps the first value.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

void lower_this_thread_priority() {
  // On Linux the nice value belongs to the thread, and a program started by
  // it inherits the thread's.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundPriority);
}

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::string>& path_value) {
  if (name.empty()) return std::nullopt;
  // A name with a slash skips the search and only has to be executable.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string path;
  if (path_value) path = *path_value;
  else if (const char* p = std::getenv("PATH")) path = p;
  std::size_t start = 0;
  // The `<=` visits the segment after the last colon, and an empty segment means the current
  // folder. For example, "/bin:" tries /bin and then ".", and an empty PATH tries only ".".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
  auto program = resolve_program(options);
  if (!program) return fail(program.error());

  Pipe in, out, err;
  // Without stdin_data no pipe is made, so in.read stays -1 and the child reads /dev/null.
  if (options.stdin_data) {
    if (auto s = make_pipe(in); !s) return fail(s.error());
  }
  if (auto s = make_output_pipes(options, out, err); !s) return fail(s.error());
  auto spawned = spawn_child(options, *program, in.read, child_fd_for(options.stdout_mode, out),
                             child_fd_for(options.stderr_mode, err), /*own_group=*/true);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = spawned->pid;
  // The child's ends are closed here so that a read sees EOF once the child and its descendants
  // close theirs.
  in.close_read();
  out.close_write();
  err.close_write();

  ProcessResult result;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (in.write >= 0) {
    set_nonblocking(in.write);
    // Empty data closes stdin at once, so the child sees EOF straight away.
    if (to_write.empty()) in.close_write();
  }
  // A zero timeout becomes time_point::max, so the deadline check below never fires.
  const auto deadline = options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  bool exited = false;
  int status = 0;
  // After the child exits, a grandchild may still hold the pipes open; give
  // the output a short grace and then stop reading.
  std::optional<Clock::time_point> drain_deadline;

  auto append = [&](std::string& target, const char* data, std::size_t n) {
    const std::size_t room =
        target.size() < options.max_output_bytes ? options.max_output_bytes - target.size() : 0;
    target.append(data, std::min(room, n));
  };

  // Runs until every pipe is closed and the child is reaped, or until a break below.
  while (out.read >= 0 || err.read >= 0 || in.write >= 0 || !exited) {
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        drain_deadline = Clock::now() + std::chrono::milliseconds(200);
        // Once the child has exited, stdin data not yet written is abandoned.
        in.close_write();
      }
    }
    const auto now = Clock::now();
    // On the deadline the whole group is killed, then the child is reaped in a blocking wait, so a
    // timed-out run never leaves a zombie.
    if (!exited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
      result.timed_out = true;
      break;
    }
    // The 200 ms drain grace has passed; output still held open by a descendant is left unread.
    if (exited && drain_deadline && now >= *drain_deadline) break;

    pollfd fds[3];
    int count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
    int wait_ms = 50;
    if (count == 0 && exited) break;
    // Reached only while the child runs with no open descriptors; the short sleep paces the
    // waitpid polling.
    if (count == 0) {
      ::usleep(5000);
      continue;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    // EINTR just goes round again; any other poll error ends the loop, and the child is then
    // reaped below.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t n = ::write(in.write, to_write.data(), to_write.size());
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        // A hard write error such as EPIPE drops the rest of the data, and the pipe is then
        // closed.
        if (n < 0 && errno != EAGAIN && errno != EINTR) to_write = {};
        if (to_write.empty()) in.close_write();
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        append(fds[i].fd == out.read ? result.stdout_text : result.stderr_text, buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[i].fd == out.read) out.close_read();
        else err.close_read();
      }
    }
  }
  // Reached after a poll error before the child exited; blocks until it is reaped.
  if (!exited) ::waitpid(pid, &status, 0);
  decode_status(status, result);
  return result;
}

Status spawn_detached(const ProcessOptions& options) {
  auto program = resolve_program(options);
  if (!program) return fail(program.error());
  // The program runs in its own process group; a detached waiter reaps it
  // whenever it ends, so it never lingers as a zombie.
  auto out_mode = [](OutputMode m) { return m == OutputMode::Inherit ? -2 : -1; };
  auto spawned = spawn_child(options, *program, -1, out_mode(options.stdout_mode), out_mode(options.stderr_mode),
                             /*own_group=*/true);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = spawned->pid;
  // The detached thread blocks in waitpid until the program ends, which reaps it.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

Result<std::unique_ptr<ChildProcess>> start_process(const ProcessOptions& options) {
  auto program = resolve_program(options);
  if (!program) return fail(program.error());
  Pipe out, err;
  if (auto s = make_output_pipes(options, out, err); !s) return fail(s.error());
  auto spawned = spawn_child(options, *program, -1, child_fd_for(options.stdout_mode, out),
                             child_fd_for(options.stderr_mode, err), /*own_group=*/true);
  if (!spawned) return fail(spawned.error());
  out.close_write();
  err.close_write();
  // The ChildProcess takes the read ends; setting them to -1 keeps the Pipe destructors from
  // closing them.
  std::unique_ptr<ChildProcess> child(new ChildProcess(spawned->pid, out.read, err.read));
  out.read = -1;
  err.read = -1;
  return child;
}

// kill does nothing once the child is reaped, and wait then returns the stored result at once; a
// descriptor not taken is closed here.
ChildProcess::~ChildProcess() {
  kill();
  wait();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

int ChildProcess::take_stdout() {
  std::lock_guard lock(mutex_);
  return std::exchange(stdout_fd_, -1);
}

int ChildProcess::take_stderr() {
  std::lock_guard lock(mutex_);
  return std::exchange(stderr_fd_, -1);
}

bool ChildProcess::poll_locked() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD also counts as reaped; status then stays 0, which decode_status records as exit code 0.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    decode_status(status, result_);
    return false;
  }
  return true;
}

bool ChildProcess::running() {
  std::lock_guard lock(mutex_);
  return poll_locked();
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  // Only while the pid is still ours: once reaped it may name another process.
  if (!poll_locked()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

ProcessResult ChildProcess::wait() {
  // Polls rather than blocking in waitpid so that running() and kill() from
  // other threads never race a reap.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The lock is released before sleeping, so running() and kill() can take it between polls.
      if (!poll_locked()) return result_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korvanel
