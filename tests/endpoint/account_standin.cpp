// Two stand-ins for the accounts around a real service host, for tests
// that run as root:
//
//   account_standin seat <uid> <program> [args...]
//     runs the program in a mount namespace of its own where logind's
//     state says <uid> is signed in at seat0 (sd-login reads only these
//     files), so a real service host sees that user at the console;
//   account_standin call <uid> <action key> <wait ms>
//     becomes <uid> for good (no groups, no way back to root) and asks for
//     the privileged action as that account's desktop would, printing the
//     answer as one JSON line.
//
// Exit 0 with an answer, 1 when the call answered an error, 2 when the
// account or the namespace could not be set up (the caller may lack the
// right to make them).
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "endpoint/privileged_execution.hpp"
#include "endpoint/privileged_request.hpp"

namespace {

int setup_failed(const std::string& what) {
  std::fprintf(stderr, "account_standin: %s: %s\n", what.c_str(), std::strerror(errno));
  return 2;
}

bool write_whole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

int seat(uid_t uid, char** program) {
  if (::unshare(CLONE_NEWNS) != 0) return setup_failed("unshare");
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return setup_failed("private mounts");
  struct stat st {};
  const bool has_systemd_run = ::stat("/run/systemd", &st) == 0 && S_ISDIR(st.st_mode);
  const std::string top = has_systemd_run ? "/run/systemd" : "/run";
  if (::mount("tmpfs", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return setup_failed("tmpfs on " + top);
  }
  for (const char* dir : {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions"}) {
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) return setup_failed(dir);
  }
  const std::string id = std::to_string(uid);
  if (!write_whole("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c9\nACTIVE_UID=" + id + "\nSESSIONS=c9\nUIDS=" +
                                                   id + "\n") ||
      !write_whole("/run/systemd/sessions/c9", "UID=" + id + "\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=tty\n"
                                                   "CLASS=user\nSEAT=seat0\n")) {
    return setup_failed("logind state");
  }
  ::execvp(program[0], program);
  return setup_failed(std::string("exec ") + program[0]);
}

int call(uid_t uid, const std::string& action_key, long wait_ms) {
  if (::getuid() != uid || ::geteuid() != uid) {
    const gid_t gid = uid == 65534 ? 65534 : static_cast<gid_t>(uid);
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return setup_failed("becoming uid " + std::to_string(uid));
    }
  }
  if (::setuid(0) == 0) {
    errno = EPERM;
    return setup_failed("root could be taken back");
  }
  // The leak checker inspects the process at exit, which a process that
  // changed its uid refuses by default.
  ::prctl(PR_SET_DUMPABLE, 1);

  using namespace korvanel::endpoint;
  ScopedPrivilegedTimings timings({std::chrono::milliseconds(wait_ms), std::chrono::milliseconds(20)});
  PrivilegedActionFields fields;
  fields.action_key = action_key;
  auto result = execute_privileged_service_action(fields, std::nullopt);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s\n", korvanel::json::dump_compact(*result).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seat" && argc > 3) return seat(static_cast<uid_t>(std::stoul(argv[2])), argv + 3);
  if (mode == "call" && argc == 5) return call(static_cast<uid_t>(std::stoul(argv[2])), argv[3], std::stol(argv[4]));
  std::fprintf(stderr, "usage: %s seat <uid> <program> [args...] | call <uid> <action key> <wait ms>\n", argv[0]);
  return 2;
}
