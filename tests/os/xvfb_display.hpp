#pragma once
// A private X server for one test: Xvfb picks a free display number itself
// (-displayfd), or takes the one asked for, and is stopped when the fixture
// goes away.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace korvanel::testing {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of the given geometry ("1280x800x24");
  // started() is false when Xvfb is missing or did not come up (also when
  // the display `wanted` is taken).
  explicit XvfbDisplay(const std::string& geometry = "1280x800x24", std::optional<int> wanted = std::nullopt) {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) {
      problem_ = "Xvfb is not installed";
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      problem_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the test: a test that dies without its
      // destructors must not leave an X server holding the test runner's
      // output pipe open (the runner then waits for it forever).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      const std::string fd_text = std::to_string(fds[1]);
      if (wanted) {
        // Told a display, Xvfb writes its number to the descriptor once it listens.
        const std::string name = ":" + std::to_string(*wanted);
        ::execl(xvfb->c_str(), "Xvfb", name.c_str(), "-displayfd", fd_text.c_str(), "-screen", "0", geometry.c_str(),
                "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      } else {
        ::execl(xvfb->c_str(), "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", geometry.c_str(), "-nolisten",
                "tcp", "-noreset", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      problem_ = "Xvfb did not report a display";
      stop();
      return;
    }
    display_ = ":" + number;
  }

  ~XvfbDisplay() { stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool started() const { return display_.has_value(); }
  const std::string& problem() const { return problem_; }
  // ":N", for DISPLAY.
  const std::string& name() const { return *display_; }
  int number() const { return std::stoi(display_->substr(1)); }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  std::optional<std::string> display_;
  std::string problem_;
};

}  // namespace korvanel::testing
