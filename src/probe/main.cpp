// korvanel-h264-input-types-probe: prints the input types of this
// machine's hardware H.264 encoder. On Linux there is no Media Foundation,
// so it says so and exits with 1.
#include <iostream>

#include "probe/probe.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvanel::probe::run_probe(korvanel::media::mf::default_platform(), args, std::cout, std::cerr);
}
