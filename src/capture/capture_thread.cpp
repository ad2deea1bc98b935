// The thread that makes the one-shot captures. A thread's copying state
// (its connection, its shared-memory segment, the image over it, the frame
// buffer and the JPEG encoder) is kept for the next copy; made on whichever
// blocking thread the request landed on, every capture built all of it
// again on a thread that had none (a connection, and a segment the size of
// the screen faulted in on both sides of it), and each blocking thread kept
// one more of them. Copying and encoding the screen is heavy work: the
// thread runs below the interactive paths' priority.
#include <optional>

#include "base/background.hpp"
#include "capture/internal.hpp"

namespace korvanel::capture::detail {

Result<json::Json> on_capture_thread(const std::function<Result<json::Json>()>& work) {
  // Never destroyed: a capture may still be under way while the process exits.
  static auto* thread = new BackgroundThreads("korvanel-capture", 1);
  // A capture that falls back on another (a window that is gone, a monitor
  // without an area) is already there and runs at once.
  std::optional<Result<json::Json>> answer;
  thread->run([&] { answer.emplace(work()); });
  return std::move(*answer);
}

}  // namespace korvanel::capture::detail
