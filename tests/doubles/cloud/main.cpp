// cloud-double: the cloud double as a program, for running the real program
// against it by hand or from an end-to-end suite. It prints the settings
// that point a test build at it, one per line (ready for `export`), then
// serves until it is told to stop or its parent goes away.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/task_routes.hpp"

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A test that dies without stopping it does not leave it behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  korvanel::doubles::CloudDouble cloud;
  const auto task_board = korvanel::doubles::install_task_routes(cloud);
  if (auto started = cloud.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("KORVANEL_TEST_CLOUD_RELAY_URL=%s\n", cloud.relay_url().c_str());
  std::printf("KORVANEL_TEST_CLOUD_WEB_URL=%s\n", cloud.web_url().c_str());
  std::printf("CLOUD_DOUBLE_CONTROL_URL=%s\n", cloud.control_url().c_str());
  std::printf("CLOUD_DOUBLE_UPDATE_URL=%s\n", cloud.update_url().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  cloud.stop();
  return 0;
}
