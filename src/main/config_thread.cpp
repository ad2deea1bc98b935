/*
 * Runs one function on a new pthread with a chosen stack size and joins it, so the caller blocks
 * until the function finishes. Anything the work throws is caught on that thread and recorded in
 * the LargeStackRun handed back.
 */
#include "main/config_thread.hpp"

#include <pthread.h>

#include <exception>

namespace korvanel::entry {
namespace {

struct ThreadJob {
  const std::function<void()>* work;
  LargeStackRun* run;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // "korvanel-config" has 15 characters, inside the 16-byte thread name limit of Linux.
  pthread_setname_np(pthread_self(), "korvanel-config");
  try {
    (*job->work)();
  } catch (const std::exception& e) {
    job->run->outcome = LargeStackRun::Outcome::Panicked;
    job->run->panic_message = e.what();
  } catch (...) {
    job->run->outcome = LargeStackRun::Outcome::Panicked;
    job->run->panic_message = "unknown error";
  }
  return nullptr;
}

}  // namespace

LargeStackRun run_on_large_stack(const std::function<void()>& work, std::size_t stack_bytes) {
  LargeStackRun run;
  // job points at locals of this frame; that holds only because the thread is joined before
  // returning.
  ThreadJob job{&work, &run};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return {LargeStackRun::Outcome::ThreadUnavailable, {}};
  pthread_t thread;
  // A rejected stack size or a failed create both give ThreadUnavailable.
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, &thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return {LargeStackRun::Outcome::ThreadUnavailable, {}};
  pthread_join(thread, nullptr);
  return run;
}

}  // namespace korvanel::entry
