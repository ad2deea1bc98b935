#pragma once
// Threads for heavy work that must not take the processor from the
// interactive paths: reading every agent transcript, copying and encoding
// the screen. They run at a low scheduling priority (base/process's
// lower_this_thread_priority), so when the processors are all busy a
// keystroke's threads (the terminal lane, the pump, the shell) are run
// first; with processors to spare the work runs as fast as before. The
// priority is lowered once for good (an unprivileged program cannot raise
// it again), which is why this work has threads of its own and never runs
// on the blocking pool, whose jobs also start programs that would inherit
// it. Nothing run here may start a program.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvanel {

// A fixed set of detached threads at the low priority. Destroyed, it lets
// them finish what is queued and end; the program's own sets are never
// destroyed (work may be under way while the process exits).
class BackgroundThreads {
 public:
  BackgroundThreads(std::string name, std::size_t threads);
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs `work` on one of the threads and waits for it; run at once when
  // called on one of them (work that falls back on other work of the same
  // kind). An exception `work` throws is rethrown here.
  void run(const std::function<void()>& work);

  // Whether the calling thread is one of these.
  bool runs_this_thread() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Heavy work runs for milliseconds without a pause, and a thread of the
// interactive paths woken meanwhile on the same processor (the scheduler may
// queue it there rather than wake an idle one) waits for the scheduler's
// next tick: a wakeup does not take the processor from a thread still within
// its time slice. Heavy work calls this between pieces of a fraction of a
// millisecond, so such a thread runs at once; with nothing waiting it costs
// one system call.
void let_waiting_threads_run();

// For the heavy file reads (every transcript of every project): two threads,
// so that one long read does not queue another behind it. Never destroyed.
BackgroundThreads& background_readers();

// Runs `work` on background_readers() and answers what it answered.
template <class F>
auto run_in_background(F&& work) {
  std::optional<decltype(work())> answer;
  background_readers().run([&] { answer.emplace(work()); });
  return std::move(*answer);
}

}  // namespace korvanel
