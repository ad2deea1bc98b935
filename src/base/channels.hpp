#pragma once
// Broadcast: many receivers, fixed capacity, payloads shared without copies.
// A receiver that falls behind by more than the capacity is told how many
// events it lost, then continues with the oldest one still held, so it can
// catch up by sequence number from another source. A channel may also hold
// at most a number of bytes (each event weighed when it is sent): the oldest
// events then go early, so a few large events keep no more memory alive than
// many small ones.
//
// Oneshot: one value from one sender to one receiver.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace korvanel {

struct Lagged {
  std::uint64_t missed = 0;
};
struct Closed {};
struct Empty {};

template <class T>
class Broadcast {
  struct Shared {
    Shared(std::size_t cap, std::size_t bytes)
        : capacity(cap ? cap : 1), max_bytes(bytes), ring(capacity), weights(capacity) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t capacity;
    std::size_t max_bytes;  // 0: no limit
    std::vector<std::shared_ptr<const T>> ring;
    std::vector<std::size_t> weights;
    std::size_t held_bytes = 0;
    std::uint64_t sent = 0;    // index of the next event
    std::uint64_t oldest = 0;  // index of the oldest event held
    std::size_t receivers = 0;
    std::size_t senders = 1;
    bool closed = false;
    std::uint64_t next_waker = 0;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> wakers;
    // The wakers as a list, rebuilt when one changes, so that a send takes
    // one reference to it instead of copying every waker.
    std::shared_ptr<const std::vector<std::shared_ptr<const std::function<void()>>>> waker_list;

    void wakers_changed() {
      auto list = std::make_shared<std::vector<std::shared_ptr<const std::function<void()>>>>();
      list->reserve(wakers.size());
      for (const auto& [id, w] : wakers) list->push_back(w);
      waker_list = std::move(list);
    }
  };

 public:
  using Item = std::shared_ptr<const T>;
  using RecvResult = std::variant<Item, Lagged, Empty, Closed>;

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept { *this = std::move(other); }
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        next_ = other.next_;
        waker_ = other.waker_;
        other.waker_ = 0;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    explicit operator bool() const { return shared_ != nullptr; }

    RecvResult try_recv() {
      std::lock_guard lock(shared_->mutex);
      return take_locked();
    }

    // Waits up to `timeout` (forever when absent) for the next event.
    RecvResult recv(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
      std::unique_lock lock(shared_->mutex);
      auto ready = [&] { return next_ < shared_->sent || shared_->closed; };
      if (timeout) {
        if (!shared_->cv.wait_for(lock, *timeout, ready)) return Empty{};
      } else {
        shared_->cv.wait(lock, ready);
      }
      return take_locked();
    }

    // Called after every send and on close, outside the channel's lock (for
    // receivers that live on an event loop and must be woken there).
    void set_waker(std::function<void()> waker) {
      std::lock_guard lock(shared_->mutex);
      if (waker_) shared_->wakers.erase(waker_);
      waker_ = ++shared_->next_waker;
      shared_->wakers.emplace(waker_, std::make_shared<const std::function<void()>>(std::move(waker)));
      shared_->wakers_changed();
    }

    // Index of the next event this receiver will see.
    std::uint64_t position() const { return next_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t next) : shared_(std::move(shared)), next_(next) {}

    RecvResult take_locked() {
      Shared& s = *shared_;
      if (next_ < s.oldest) {
        const std::uint64_t missed = s.oldest - next_;
        next_ = s.oldest;
        return Lagged{missed};
      }
      if (next_ < s.sent) {
        Item item = s.ring[next_ % s.capacity];
        ++next_;
        return item;
      }
      if (s.closed) return Closed{};
      return Empty{};
    }

    void release() {
      if (!shared_) return;
      // The last owner may be this receiver: the shared block (and the mutex
      // in it) must outlive the lock taken on it.
      const std::shared_ptr<Shared> shared = std::move(shared_);
      std::lock_guard lock(shared->mutex);
      if (waker_) {
        shared->wakers.erase(waker_);
        shared->wakers_changed();
      }
      --shared->receivers;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    std::uint64_t waker_ = 0;
  };

  // `max_bytes` (0: none) bounds the weights of the events held.
  explicit Broadcast(std::size_t capacity, std::size_t max_bytes = 0)
      : shared_(std::make_shared<Shared>(capacity, max_bytes)) {}
  Broadcast(const Broadcast& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
      if (last) shared_->closed = true;
    }
    if (last) wake_all();
  }

  // Answers how many receivers the event reached; 0 means nobody listens and
  // the event is dropped at once (not an error).
  std::size_t send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }

  // `weight` counts toward the channel's byte limit; the newest event is
  // always held, however heavy.
  std::size_t send_shared(Item item, std::size_t weight = 0) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mutex);
      Shared& s = *shared_;
      receivers = s.receivers;
      if (receivers == 0) return 0;
      if (s.sent - s.oldest == s.capacity) drop_oldest(s);
      const std::size_t slot = s.sent % s.capacity;
      s.ring[slot] = std::move(item);
      s.weights[slot] = weight;
      s.held_bytes += weight;
      ++s.sent;
      while (s.max_bytes && s.held_bytes > s.max_bytes && s.sent - s.oldest > 1) drop_oldest(s);
    }
    wake_all();
    return receivers;
  }

  // A receiver that sees only events sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->sent);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  std::size_t capacity() const { return shared_->capacity; }

 private:
  static void drop_oldest(Shared& s) {
    const std::size_t slot = s.oldest % s.capacity;
    s.ring[slot].reset();
    s.held_bytes -= s.weights[slot];
    s.weights[slot] = 0;
    ++s.oldest;
  }

  void wake_all() {
    shared_->cv.notify_all();
    std::shared_ptr<const std::vector<std::shared_ptr<const std::function<void()>>>> wakers;
    {
      std::lock_guard lock(shared_->mutex);
      wakers = shared_->waker_list;
    }
    if (!wakers) return;
    for (const auto& w : *wakers) (*w)();
  }

  std::shared_ptr<Shared> shared_;
};

template <class T>
class Oneshot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      drop();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Sender() { drop(); }
    // False when already used or the receiver is gone.
    bool send(T value) {
      if (!shared_) return false;
      bool delivered = false;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_gone) {
          shared_->value = std::move(value);
          delivered = true;
        }
        shared_->sender_gone = true;
      }
      shared_->cv.notify_all();
      shared_.reset();
      return delivered;
    }
    bool receiver_alive() const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      return !shared_->receiver_gone;
    }

   private:
    void drop() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_gone = true;
      }
      shared_->cv.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  enum class Failure { Timeout, Closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    // The value; Closed when the sender went away without sending.
    std::variant<T, Failure> recv(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
      std::unique_lock lock(shared_->mutex);
      auto ready = [&] { return shared_->value.has_value() || shared_->sender_gone; };
      if (timeout) {
        if (!shared_->cv.wait_for(lock, *timeout, ready)) return Failure::Timeout;
      } else {
        shared_->cv.wait(lock, ready);
      }
      if (shared_->value) {
        T v = std::move(*shared_->value);
        shared_->value.reset();
        return v;
      }
      return Failure::Closed;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace korvanel
