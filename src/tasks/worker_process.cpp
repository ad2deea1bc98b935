#include "tasks/worker_process.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"

namespace korvanel::tasks {
namespace {

// How many bytes a character led by `lead` takes; 0 for a byte that cannot
// lead one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Bytes at the end of `bytes` that begin a character the next read may
// complete: a lead byte followed by continuation bytes only, fewer than it
// needs, and a valid start so far (so an invalid tail is not held back).
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = sequence_length(c);
    if (need <= back) return 0;
    // Pad with the smallest continuation bytes allowed after this start and
    // see whether the character would be well formed.
    std::string probe(bytes.substr(n - back));
    if (probe.size() == 1) {
      if (c == 0xE0) probe.push_back('\xA0');
      else if (c == 0xF0) probe.push_back('\x90');
      else probe.push_back('\x80');
    }
    while (probe.size() < need) probe.push_back('\x80');
    return is_valid_utf8(probe) ? back : 0;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
  std::string joined = carry_;
  joined.append(bytes);
  const std::size_t keep = incomplete_tail(joined);
  carry_ = joined.substr(joined.size() - keep);
  joined.resize(joined.size() - keep);
  return utf8_lossy(joined);
}

std::string Utf8StreamDecoder::finish() {
  std::string rest = std::move(carry_);
  carry_.clear();
  return rest.empty() ? std::string() : utf8_lossy(rest);
}

bool OutputChannel::send(OutputBlock block) {
  std::unique_lock lock(mutex_);
  const std::size_t size = block.text.size();
  // A block larger than the whole bound still goes once the channel is empty.
  changed_.wait(lock, [&] { return receiver_gone_ || held_ == 0 || held_ + size <= capacity_; });
  if (receiver_gone_) return false;
  held_ += size;
  blocks_.push_back(std::move(block));
  changed_.notify_all();
  return true;
}

std::optional<OutputBlock> OutputChannel::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !blocks_.empty() || senders_ == 0; });
  if (blocks_.empty()) return std::nullopt;
  OutputBlock block = std::move(blocks_.front());
  blocks_.pop_front();
  held_ -= block.text.size();
  changed_.notify_all();
  return block;
}

std::optional<OutputBlock> OutputChannel::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

void OutputChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void OutputChannel::drop_sender() {
  std::lock_guard lock(mutex_);
  --senders_;
  changed_.notify_all();
}

bool OutputChannel::drained() {
  std::lock_guard lock(mutex_);
  return senders_ == 0 && blocks_.empty();
}

void OutputChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  blocks_.clear();
  held_ = 0;
  changed_.notify_all();
}

std::size_t OutputChannel::held_bytes() {
  std::lock_guard lock(mutex_);
  return held_;
}

void worker_pipe_reader_thread(int fd, std::string label, std::shared_ptr<OutputChannel> channel) {
  Utf8StreamDecoder decoder;
  char buffer[kWorkerReadBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = decoder.decode(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!text.empty()) (void)channel->send({label, std::move(text)});
  }
  if (std::string rest = decoder.finish(); !rest.empty()) (void)channel->send({label, std::move(rest)});
  ::close(fd);
  channel->drop_sender();
}

namespace {
std::thread spawn_reader(int fd, std::string label, std::shared_ptr<OutputChannel> channel) {
  channel->add_sender();
  return std::thread(worker_pipe_reader_thread, fd, std::move(label), std::move(channel));
}
}  // namespace

std::thread spawn_worker_stdout_reader(int fd, std::shared_ptr<OutputChannel> channel) {
  return spawn_reader(fd, "stdout", std::move(channel));
}

std::thread spawn_worker_stderr_reader(int fd, std::shared_ptr<OutputChannel> channel) {
  return spawn_reader(fd, "stderr", std::move(channel));
}

WorkerProcess::~WorkerProcess() {
  // A worker still running when its run is given up goes with it; then the
  // pipes reach their end and the readers finish.
  if (process && process->running()) process->kill();
  if (channel) channel->close_receiver();
  for (auto& reader : readers) {
    if (reader.joinable()) reader.join();
  }
}

Result<std::unique_ptr<WorkerProcess>> start_worker(const WorkerExecutionPlan& plan, std::size_t channel_bytes) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", plan.script};
  options.cwd = plan.working_dir;
  options.env["PYTHONIOENCODING"] = "utf-8";
  options.env["CLAUDECODE"] = "";
  options.stdout_mode = OutputMode::Capture;
  options.stderr_mode = OutputMode::Capture;
  auto child = start_process(options);
  if (!child) return fail("Failed to spawn worker process: " + child.error());
  auto worker = std::make_unique<WorkerProcess>();
  worker->process = std::move(*child);
  worker->channel = std::make_shared<OutputChannel>(channel_bytes);
  worker->readers.push_back(spawn_worker_stdout_reader(worker->process->take_stdout(), worker->channel));
  worker->readers.push_back(spawn_worker_stderr_reader(worker->process->take_stderr(), worker->channel));
  return worker;
}

}  // namespace korvanel::tasks
