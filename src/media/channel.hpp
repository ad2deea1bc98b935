#pragma once
// An unbounded queue between one worker thread and its session: the sender
// never blocks, either side can close it, and each side can tell when the
// other is gone (a worker ends when nobody takes its frames any more).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvanel::media {

template <class T>
class Channel {
 public:
  // False when the receiving side has closed the channel.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  // The next value without waiting; none when the queue is empty.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  // Waits up to `timeout`; none on time-out or when closed and drained.
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> make_channel() {
  return std::make_shared<Channel<T>>();
}

}  // namespace korvanel::media
