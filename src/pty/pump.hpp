#pragma once
// The output pump: the one reader of a terminal, on a thread of its own.
#include <chrono>
#include <memory>
#include <string>

#include "pty/terminal.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::pty {

// The payload of the "pty-data-<id>" event for one chunk.
std::string output_event_payload(const std::string& data_base64, std::uint64_t seq);

// Reads the terminal until its output ends or it is cancelled. What the
// terminal has ready when the pump wakes is read until it has no more (or
// kChunkFill is reached) and becomes one chunk: kept in the history and sent
// on the live channel in one hold of the terminal's lock, then emitted to the
// page. Fast output thus costs one chunk per kChunkFill, not one per read,
// and a pause publishes at once what came before it. Also passes on
// keyboard input that the terminal could not take at once. At the end it
// records the exit (unless the terminal was removed meanwhile) and emits
// "pty-exit-<id>".
void pty_output_pump(std::shared_ptr<PtyTerminal> terminal, std::weak_ptr<app::AppState> state,
                     std::chrono::milliseconds exit_status_wait);

}  // namespace korvanel::pty
