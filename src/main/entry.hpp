#pragma once
// The process entry: one executable serves every role of the desktop
// program. From the environment and the command line it decides whether
// this process runs the encoder self-test, a one-shot mode that prints one
// JSON result, one of the endpoint host roles, or the desktop application.
#include "main/cli.hpp"

namespace korvanel::entry {

// The platform entry: collects the arguments and calls `main`.
int process_entry(int argc, char** argv);

// The encoder switches, then `run`.
int main(const Args& args);

// Everything after the encoder switches; answers the exit code.
int run(const Args& args);

}  // namespace korvanel::entry
