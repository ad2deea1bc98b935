#include "base/channels.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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
  EXPECT_EQ(std::get<Lagged>(lag).missed, 6u);
  for (int expected = 7; expected <= 10; ++expected) EXPECT_EQ(value_of(slow.try_recv()), expected);
  EXPECT_TRUE(std::holds_alternative<Empty>(slow.try_recv()));
}

TEST(Broadcast, PayloadIsSharedNotCopied) {
  Broadcast<std::string> b(2);
  auto a = b.subscribe();
  auto c = b.subscribe();
  b.send(std::string(1000, 'x'));
  auto ra = std::get<Broadcast<std::string>::Item>(a.try_recv());
  auto rc = std::get<Broadcast<std::string>::Item>(c.try_recv());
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
  EXPECT_EQ(woken, 2);
}

TEST(Oneshot, DeliversOnceAndReportsClosedOrTimeout) {
  {
    auto [tx, rx] = Oneshot<int>::make();
    EXPECT_TRUE(tx.send(4));
    EXPECT_FALSE(tx.send(5));
    auto v = rx.recv(1s);
    ASSERT_TRUE(std::holds_alternative<int>(v));
    EXPECT_EQ(std::get<int>(v), 4);
  }
  {
    auto [tx, rx] = Oneshot<int>::make();
    EXPECT_EQ(std::get<Oneshot<int>::Failure>(rx.recv(10ms)), Oneshot<int>::Failure::Timeout);
    { auto gone = std::move(tx); }
    EXPECT_EQ(std::get<Oneshot<int>::Failure>(rx.recv(1s)), Oneshot<int>::Failure::Closed);
  }
  {
    auto [tx, rx] = Oneshot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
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
  for (int i = 0; i < 100 && !task.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task.finished());
  const int after = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), after);
}

TEST(Runtime, BlockingWorkRunsOffTheEventLoop) {
  Runtime rt(1, 2);
  std::promise<std::pair<int, bool>> done;
  rt.spawn("blocking work", [&]() -> asio::awaitable<void> {
    const auto loop_thread = std::this_thread::get_id();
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
