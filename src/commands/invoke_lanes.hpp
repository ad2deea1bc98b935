#pragma once
// The serial lanes that sync command bodies run on. A lane runs its jobs one
// after another, in the order they arrived, on a thread of its own, so the
// bodies of one lane keep their order and exclusivity without holding up the
// shell's event loop or each other:
//   - state: the quick bodies that read or change the application state and
//     the settings files;
//   - terminal: input, resize and kill of terminals. Writes to one terminal
//     stay in order and a resize comes after the writes sent before it, and
//     a keystroke never waits behind anything but other terminal work (none
//     of which blocks: a terminal's input is queued when its program is not
//     reading);
//   - input: synthetic mouse and keyboard input, whose events must not
//     interleave (a click, then the text typed into what was clicked).
// Bodies that read many files, run a program or capture the screen are no
// lane's business: they run side by side on the runtime's blocking pool.
//
// The desktop dispatcher and the remote dispatcher both put a command's body
// on the lane its desktop row names, so the same body follows the same
// concurrency model whichever window asked.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::commands {

enum class Lane { State, Terminal, Input };

std::string_view lane_name(Lane lane);

class InvokeLanes {
 public:
  InvokeLanes();
  // Runs the jobs still queued, then stops the lanes' threads. Must not be
  // called from one of them.
  ~InvokeLanes();
  InvokeLanes(const InvokeLanes&) = delete;
  InvokeLanes& operator=(const InvokeLanes&) = delete;

  void post(Lane lane, std::function<void()> job);

  // Runs `body` on `lane` and waits for its answer (for callers that are on
  // the blocking pool already, as the remote dispatcher is).
  Result<json::Json> run(Lane lane, std::function<Result<json::Json>()> body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lane the desktop table runs `command` on; none for a command that is
// not a sync row (async and blocking rows, and names it does not know).
std::optional<Lane> desktop_lane_of(std::string_view command);

}  // namespace korvanel::commands
