/*
 * Checks the channel primitives and the runtime. `Broadcast` keeps a bounded history, bounded by
 * count and optionally by summed weight. Each receiver's read gives an Item, Empty, Lagged with
 * the number missed, or Closed once the sender is gone. `Oneshot` delivers one value, or else
 * Timeout or Closed. `Runtime` spawns coroutines that can be aborted and runs blocking work off
 * the loop thread. `value_of` turns any result that is not an Item into −1, so an unexpected
 * result shows up as a failed equality.
 */
#include "base/channels.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/runtime_asio.hpp"

namespace korvanel {
namespace {

using namespace std::chrono_literals;

int value_of(const Broadcast<int>::RecvResult& r) {
  const auto* item = std::get_if<Broadcast<int>::Item>(&r);
  return item ? **item : -1;
}

TEST(Broadcast, SendWithoutReceiversIsDroppedSilently) {
  Broadcast<int> b(4);
  // `send` returns how many receivers got the value: none yet, so 1 is dropped and the receiver
  // made after it never sees it.
  EXPECT_EQ(b.send(1), 0u);
  auto rx = b.subscribe();
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  EXPECT_EQ(b.send(2), 1u);
  EXPECT_EQ(value_of(rx.try_recv()), 2);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLost) {
  Broadcast<int> b(4);
  auto slow = b.subscribe();
  auto fast = b.subscribe();
  for (int i = 1; i <= 10; ++i) {
    b.send(i);
    EXPECT_EQ(value_of(fast.try_recv()), i);
  }
  auto lag = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
  // Capacity 4 and 10 sends: only 7–10 are still held, so the slow receiver missed 6 and then
  // reads 7 through 10.
  EXPECT_EQ(std::get<Lagged>(lag).missed, 6u);
  for (int expected = 7; expected <= 10; ++expected) EXPECT_EQ(value_of(slow.try_recv()), expected);
  EXPECT_TRUE(std::holds_alternative<Empty>(slow.try_recv()));
}

// A byte limit drops the oldest events early (the receiver that has not
// taken them lags by as many), never the newest, however heavy; events
// taken or dropped no longer count.
TEST(Broadcast, ByteLimitDropsTheOldestEventsEarly) {
  struct Case {
    const char* name;
    std::vector<std::size_t> weights;  // events 1, 2, ... in order
    std::uint64_t missed;              // what the idle receiver then lost
    int first_held;
  };
  // Limits are 8 events and 100 weight. Three events of 40 sum to 120, so the oldest goes: missed
  // 1, first held 2. The 500 event alone is over the limit, yet it is kept and pushes out all
  // three before it. Ten events of weight 1 are limited by count: 2 dropped. Nine weightless
  // events: 1 dropped by count.
  const Case cases[] = {
      {"under the limit", {30, 30, 30}, 0, 1},
      {"over by one event", {40, 40, 40}, 1, 2},
      {"one heavy event pushes out all before it", {10, 10, 10, 500}, 3, 4},
      {"count limit still applies to light events", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 3},
      {"weightless events count only by number", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 2},
  };
  for (const auto& c : cases) {
    Broadcast<int> b(8, 100);
    auto idle = b.subscribe();
    auto live = b.subscribe();
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      b.send_shared(std::make_shared<const int>(static_cast<int>(i) + 1), c.weights[i]);
      // The live receiver takes each event at once; the idle receiver still holds its own copy, so
      // the drops come from its backlog.
      EXPECT_EQ(value_of(live.try_recv()), static_cast<int>(i) + 1) << c.name;
    }
    auto first = idle.try_recv();
    if (c.missed > 0) {
      ASSERT_TRUE(std::holds_alternative<Lagged>(first)) << c.name;
      EXPECT_EQ(std::get<Lagged>(first).missed, c.missed) << c.name;
      first = idle.try_recv();
    }
    EXPECT_EQ(value_of(first), c.first_held) << c.name;
    for (int expected = c.first_held + 1; expected <= static_cast<int>(c.weights.size()); ++expected) {
      EXPECT_EQ(value_of(idle.try_recv()), expected) << c.name;
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(idle.try_recv())) << c.name;
  }
}

TEST(Broadcast, DroppedEventsAreReleased) {
  Broadcast<std::string> b(4, 10);
  auto rx = b.subscribe();
  auto first = std::make_shared<const std::string>("first");
  std::weak_ptr<const std::string> watched = first;
  b.send_shared(std::move(first), 8);
  b.send_shared(std::make_shared<const std::string>("second"), 8);
  // Two events of 8 exceed the limit of 10, so "first" is dropped and its last owning pointer
  // released.
  EXPECT_TRUE(watched.expired());
}

TEST(Broadcast, PayloadIsSharedNotCopied) {
  Broadcast<std::string> b(2);
  auto a = b.subscribe();
  auto c = b.subscribe();
  b.send(std::string(1000, 'x'));
  auto ra = std::get<Broadcast<std::string>::Item>(a.try_recv());
  auto rc = std::get<Broadcast<std::string>::Item>(c.try_recv());
  // Both receivers get the same object, not two copies.
  EXPECT_EQ(ra.get(), rc.get());
}

TEST(Broadcast, BlockingReceiveWakesAndClosedAfterLastSender) {
  auto b = std::make_unique<Broadcast<int>>(8);
  auto rx = b->subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    b->send(5);
  });
  EXPECT_EQ(value_of(rx.recv(2s)), 5);
  sender.join();
  // With nothing left to read, a short wait gives Empty. Once the Broadcast itself is destroyed,
  // the receiver sees Closed.
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.recv(10ms)));
  b.reset();
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv(1s)));
}

TEST(Broadcast, WakerRunsAfterEachSend) {
  Broadcast<int> b(2);
  auto rx = b.subscribe();
  int woken = 0;
  rx.set_waker([&] { ++woken; });
  b.send(1);
  b.send(2);
  // The waker runs once for each send.
  EXPECT_EQ(woken, 2);
  // A receiver that has gone is no longer woken; one that replaced its
  // waker wakes through the new one only.
  int other = 0;
  {
    auto gone = b.subscribe();
    gone.set_waker([&] { ++other; });
  }
  rx.set_waker([&] { woken += 10; });
  b.send(3);
  // Only the replacement waker ran (+10), and the receiver destroyed in the block above was not
  // woken.
  EXPECT_EQ(woken, 12);
  EXPECT_EQ(other, 0);
}

TEST(Oneshot, DeliversOnceAndReportsClosedOrTimeout) {
  {
    auto [tx, rx] = Oneshot<int>::make();
    EXPECT_TRUE(tx.send(4));
    // A second send fails: the value was already delivered.
    EXPECT_FALSE(tx.send(5));
    auto v = rx.recv(1s);
    ASSERT_TRUE(std::holds_alternative<int>(v));
    EXPECT_EQ(std::get<int>(v), 4);
  }
  {
    auto [tx, rx] = Oneshot<int>::make();
    EXPECT_EQ(std::get<Oneshot<int>::Failure>(rx.recv(10ms)), Oneshot<int>::Failure::Timeout);
    { auto gone = std::move(tx); }
    // A receive times out while the sender lives and answers Closed once the sender is destroyed.
    EXPECT_EQ(std::get<Oneshot<int>::Failure>(rx.recv(1s)), Oneshot<int>::Failure::Closed);
  }
  {
    auto [tx, rx] = Oneshot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    // With the receiver gone, the sender sees that, and its send fails.
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Runtime, AbortEndsACoroutineAtItsNextWait) {
  Runtime rt(2, 2);
  std::atomic<int> ticks{0};
  auto task = rt.spawn("ticker", [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await sleep_for(5ms);
      ++ticks;
    }
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.finished());
  task.abort();
  // Polls for up to 100 × 5 ms = 500 ms for the abort to take effect.
  for (int i = 0; i < 100 && !task.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task.finished());
  const int after = ticks.load();
  std::this_thread::sleep_for(30ms);
  // No tick after the task finished, so the loop really stopped.
  EXPECT_EQ(ticks.load(), after);
}

TEST(Runtime, BlockingWorkRunsOffTheEventLoop) {
  Runtime rt(1, 2);
  std::promise<std::pair<int, bool>> done;
  rt.spawn("blocking work", [&]() -> asio::awaitable<void> {
    const auto loop_thread = std::this_thread::get_id();
    // The lambda returns 42 only when it runs on a thread other than the loop's. The pair reports
    // the value and whether the coroutine is back on the loop thread afterwards.
    int v = co_await rt.run_blocking([loop_thread] {
      return std::this_thread::get_id() != loop_thread ? 42 : 0;
    });
    done.set_value({v, std::this_thread::get_id() == loop_thread});
  });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto [v, back_on_loop] = fut.get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(back_on_loop);
  rt.shutdown();
}

}  // namespace
}  // namespace korvanel
