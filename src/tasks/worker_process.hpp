#pragma once
// The worker process of a task and its output. Two reader threads, one per
// pipe, read 4096 bytes at a time and decode them incrementally: a
// character split between two reads is kept whole, and U+FFFD stands only
// for bytes that are not UTF-8 (or a cut-off character at the end). The
// blocks go into a channel bounded in bytes; when it is full a reader
// waits, so the worker blocks on its pipe: nothing is lost and memory stays
// bounded however fast the worker writes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "tasks/worker_plan.hpp"

namespace korvanel::tasks {

inline constexpr std::size_t kWorkerReadBytes = 4096;
inline constexpr std::size_t kOutputChannelBytes = 8u << 20;

struct OutputBlock {
  std::string stream;  // "stdout" or "stderr"
  std::string text;
};

// UTF-8 decoding across reads: carries at most three bytes of a character
// that the next read completes.
class Utf8StreamDecoder {
 public:
  std::string decode(std::string_view bytes);
  // What is left at the end of the stream (replacement characters).
  std::string finish();

 private:
  std::string carry_;
};

// Many senders, one receiver, bounded by the bytes it holds.
class OutputChannel {
 public:
  explicit OutputChannel(std::size_t capacity_bytes = kOutputChannelBytes) : capacity_(capacity_bytes) {}
  // Waits while the channel is full; false when the receiver is gone (the
  // block is dropped then).
  bool send(OutputBlock block);
  // The next block, waiting up to `timeout`; none when nothing came.
  std::optional<OutputBlock> recv_for(std::chrono::milliseconds timeout);
  std::optional<OutputBlock> try_recv();
  void add_sender();
  void drop_sender();
  // True once every sender is gone and nothing is left.
  bool drained();
  void close_receiver();
  std::size_t held_bytes();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<OutputBlock> blocks_;
  std::size_t held_ = 0;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// Reads one pipe to its end, then closes it.
void worker_pipe_reader_thread(int fd, std::string label, std::shared_ptr<OutputChannel> channel);
std::thread spawn_worker_stdout_reader(int fd, std::shared_ptr<OutputChannel> channel);
std::thread spawn_worker_stderr_reader(int fd, std::shared_ptr<OutputChannel> channel);

// A started worker: the process, its channel and the two readers, which
// are joined on destruction (after the process has ended its pipes close).
struct WorkerProcess {
  std::unique_ptr<ChildProcess> process;
  std::shared_ptr<OutputChannel> channel;
  std::vector<std::thread> readers;
  ~WorkerProcess();
};

// `/bin/sh -c <script>` in the plan's folder, the environment plus
// PYTHONIOENCODING=utf-8 and an empty CLAUDECODE, both outputs piped.
Result<std::unique_ptr<WorkerProcess>> start_worker(const WorkerExecutionPlan& plan,
                                                    std::size_t channel_bytes = kOutputChannelBytes);

}  // namespace korvanel::tasks
