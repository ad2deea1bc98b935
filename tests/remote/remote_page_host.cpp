// A remote host for the browser test of the terminal page: a configuration
// with a known password in a folder of its own, one running terminal and the
// web interface embedded as in the program. Prints {"port":N} once it
// serves, and stops when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/app_state.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "remote/password.hpp"
#include "remote/remote_host.hpp"

namespace fs = std::filesystem;
using namespace korvanel;


int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: remote_page_host <work dir> <password>\n");
    return 2;
  }
  const fs::path work = argv[1];
  fs::create_directories(work / "bin");
  fs::create_directories(work / "home");
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::unsetenv("KORVANEL_WORKSPACE");
  config::ScopedConfigLookupOverride lookup(work / "bin" / "korvanel");
  auto hash = remote::hash_remote_password(argv[2], 4);
  if (!hash || !config::update_config([&](config::Config& c) { c.remote_password = *hash; })) return 1;

  auto state = app::new_app_state();
  Runtime runtime(2, 4);
  auto terminal = pty::spawn_terminal(state, (work / "home").string(), "", false);
  if (!terminal) {
    std::fprintf(stderr, "cannot start a terminal: %s\n", terminal.error().c_str());
    return 1;
  }
  remote::RemoteHostOptions options;
  // The test may run beside other programs: any free range of six ports.
  options.first_port = static_cast<std::uint16_t>(20000 + (::getpid() % 4000) * 6);
  options.port_release_pause = std::chrono::milliseconds(0);
  auto status = remote::start_remote_host(state, runtime, options);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  std::printf("{\"port\":%u}\n", static_cast<unsigned>(*status->port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  remote::clear_remote_host_handle(*state);
  pty::kill_all_terminals(*state);
  runtime.shutdown();
  return 0;
}
