#include "main/desktop_shell.hpp"

#include <cstdio>

namespace korvanel::entry {

ShellConfiguration build_shell_configuration() { return nullptr; }

int run_desktop_shell(const DesktopLaunch&, ShellConfiguration) {
  std::fprintf(stderr, "korvanel: the desktop shell is not available yet\n");
  return 1;
}

}  // namespace korvanel::entry
