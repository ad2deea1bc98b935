/*
 * Starts a role process through a double fork: the caller forks a middle process that calls
 * setsid, forks the role and exits at once, so the role is never the caller's zombie. Two
 * close-on-exec pipes carry results back: the middle process writes the role's pid on one, and any
 * failing step in the middle or role process writes a Failure of step and errno on the other
 * before exiting with 127. The parent reads the pid, reaps the middle process, then reads the
 * error pipe, which closes empty once execve succeeds. account_of gathers the user, group and
 * supplementary groups that become_role drops to before exec.
 */
#include "endpoint/spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvanel::endpoint {
namespace {

// Steps start at 1; the number travels through the error pipe and picks the name used in the
// failure text.
enum Step : int { kSetsid = 1, kFork, kSetgroups, kSetgid, kSetuid, kChdir, kStreams, kExec };

const char* step_name(int step) {
  switch (step) {
    case kSetsid: return "setsid";
    case kFork: return "fork";
    case kSetgroups: return "setgroups";
    case kSetgid: return "setgid";
    case kSetuid: return "setuid";
    case kChdir: return "chdir";
    case kStreams: return "opening /dev/null";
    case kExec: return "execve";
    default: return "start";
  }
}

std::string errno_message(std::string_view what, int error) {
  return fmt::format("{} failed: {} (errno {})", what, std::strerror(error), error);
}

// Sent raw over the error pipe as one record; only a read of its full size counts as a failure.
struct Failure {
  int step;
  int error;
};

// Only async-signal-safe calls from here on: the parent may have threads.
[[noreturn]] void report_and_exit(int fd, int step) {
  // errno is captured first, before the write can change it.
  const Failure f{step, errno};
  [[maybe_unused]] const auto n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// The inherited signal mask and dispositions are reset, since exec keeps a blocked mask and
// ignored signals.
[[noreturn]] void become_role(const SpawnRequest& request, char* const* argv, char* const* envp, int error_fd) {
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  // Groups and gid must change while still privileged, before setuid gives that privilege up.
  if (request.account) {
    const auto& a = *request.account;
    if (::setgroups(a.groups.size(), a.groups.data()) != 0) report_and_exit(error_fd, kSetgroups);
    if (::setgid(a.gid) != 0) report_and_exit(error_fd, kSetgid);
    if (::setuid(a.uid) != 0) report_and_exit(error_fd, kSetuid);
  }
  if (::chdir(request.cwd.c_str()) != 0) report_and_exit(error_fd, kChdir);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_exit(error_fd, kStreams);
  // Standard input, output and error all point at /dev/null.
  for (int target = 0; target < 3; ++target) {
    if (::dup2(null_fd, target) < 0) report_and_exit(error_fd, kStreams);
  }
  // If /dev/null itself landed on 0 to 2 it is now a standard stream and stays open.
  if (null_fd > 2) ::close(null_fd);
  // Nothing of ours leaks into the role; the error pipe closes at exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(argv[0], argv, envp);
  // Reached only when execve returned, which means it failed.
  report_and_exit(error_fd, kExec);
}

}  // namespace

Result<SpawnAccount> account_of(uid_t uid) {
  // A 16 KiB buffer holds the passwd strings; an entry needing more fails with the error
  // getpwuid_r returns.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
  // A missing user gives rc 0 with found null, reported as ENOENT.
  if (rc != 0 || !found) return fail(errno_message(fmt::format("Looking up user {}", uid), rc != 0 ? rc : ENOENT));
  SpawnAccount account{uid, pw.pw_gid, {}, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/",
                       pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"};
  int count = 32;
  // When the array is too small, getgrouplist returns -1 and sets n to the count it needs; the
  // next try uses that count, or doubles when n did not grow. For example, 40 groups: 32 fails
  // with n 40, then 40 succeeds. After four tries the call fails with ERANGE.
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(static_cast<std::size_t>(n));
      return account;
    }
    count = n > count ? n : count * 2;
  }
  return fail(errno_message(fmt::format("Reading the groups of {}", pw.pw_name), ERANGE));
}

Result<pid_t> spawn_role_process(const SpawnRequest& request) {
  if (request.argv.empty()) return fail("No program to start");
  std::vector<char*> argv;
  // The pointers point into the request's own strings, which stay alive through the fork and the
  // exec.
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pid_pipe[2];
  int error_pipe[2];
  // Close-on-exec keeps both pipes out of the role program, so the error pipe reaches end-of-file
  // exactly when exec succeeds.
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return fail(errno_message("pipe", errno));
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return fail(errno_message("pipe", err));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], error_pipe[0], error_pipe[1]}) ::close(fd);
    return fail(errno_message("fork", err));
  }
  if (middle == 0) {
    // The middle process exists only to be the parent that leaves at once,
    // so that init adopts the role and reaps it.
    ::close(pid_pipe[0]);
    ::close(error_pipe[0]);
    if (::setsid() < 0) report_and_exit(error_pipe[1], kSetsid);
    const pid_t role = ::fork();
    if (role < 0) report_and_exit(error_pipe[1], kFork);
    if (role == 0) {
      ::close(pid_pipe[1]);
      become_role(request, argv.data(), envp.data(), error_pipe[1]);
    }
    // The role's pid is reported before the middle process exits, so the parent's read gets it
    // first.
    [[maybe_unused]] const auto n = ::write(pid_pipe[1], &role, sizeof role);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  ::close(error_pipe[1]);
  pid_t role = -1;
  ssize_t got = 0;
  do {
    got = ::read(pid_pipe[0], &role, sizeof role);
  } while (got < 0 && errno == EINTR);
  ::close(pid_pipe[0]);
  int status = 0;
  // Reaping the middle process keeps it from staying the caller's zombie; the orphaned role is
  // reparented.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  Failure failure{0, 0};
  ssize_t failed = 0;
  // Closed without a word once exec succeeded.
  do {
    failed = ::read(error_pipe[0], &failure, sizeof failure);
  } while (failed < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  // A full failure record wins over any pid read earlier, e.g. a refused setuid gives "setuid
  // failed: <message> (errno N)".
  if (failed == static_cast<ssize_t>(sizeof failure)) return fail(errno_message(step_name(failure.step), failure.error));
  // No failure record and no valid pid means the middle process ended before reporting the role.
  if (got != static_cast<ssize_t>(sizeof role) || role <= 0) return fail("The started process did not report its id");
  return role;
}

}  // namespace korvanel::endpoint
