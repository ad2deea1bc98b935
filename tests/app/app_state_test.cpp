/*
 * Checks the shared application state. Terminal ids read "term-N", count up from 1 and stay unique
 * across threads. The remote event broadcast holds 64 events and hands a new subscriber only what
 * is published after it subscribes. `emit` reaches only the sink stored in `app_handle`. A fresh
 * context bus has the capacity it was given, and every state flag starts false. `RecordingSink`
 * keeps each emitted event in order so that a test can check its name and payload.
 */
#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korvanel::app {
namespace {

class RecordingSink : public EventSink {
 public:
  // Stores name and payload in call order. There is no lock, so only single-threaded tests use
  // this sink.
  void emit(std::string_view event, std::string payload_json) override {
    events.emplace_back(std::string(event), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(AppState, TerminalIdsCountUpAndAreNeverReused) {
  auto state = new_app_state();
  EXPECT_EQ(state->next_terminal_id(), "term-1");
  EXPECT_EQ(state->next_terminal_id(), "term-2");
  EXPECT_EQ(state->next_terminal_id(), "term-3");
}

TEST(AppState, ConcurrentTerminalIdsAreUnique) {
  auto state = new_app_state();
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> ids;
  for (int t = 0; t < 8; ++t) {
    // Each thread takes its id outside the lock and inserts it under the lock, so the calls to
    // `next_terminal_id` themselves race.
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto id = state->next_terminal_id();
        std::lock_guard lock(m);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads × 100 calls = 800 calls. A set of 800 entries means no id was handed out twice, and
  // "term-800" being present means the count reached 800.
  EXPECT_EQ(ids.size(), 800u);
  EXPECT_TRUE(ids.count("term-800"));
}

TEST(AppState, RemoteEventWithoutListenersIsHarmless) {
  auto state = new_app_state();
  EXPECT_EQ(state->remote_events.capacity(), 64u);
  // Nobody is subscribed yet, so this event goes nowhere; the receiver made next sees only the
  // "pty-destroyed" event.
  state->publish_remote_event(R"({"type":"event","event":"pty-created","payload":{}})");
  auto rx = state->remote_events.subscribe();
  state->publish_remote_event(R"({"type":"event","event":"pty-destroyed","payload":{}})");
  auto got = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<Broadcast<std::string>::Item>(got));
  EXPECT_NE((*std::get<Broadcast<std::string>::Item>(got)).find("pty-destroyed"), std::string::npos);
}

TEST(AppState, EmitGoesThroughTheStoredShellOnly) {
  auto state = new_app_state();
  // No sink is stored yet, so this event is dropped. The sink set below records exactly one event,
  // the later one.
  state->emit("early", "null");  // before the shell exists: dropped
  auto sink = std::make_shared<RecordingSink>();
  state->app_handle.set(sink);
  state->emit("pty-created", R"({"id":"term-1"})");
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "pty-created");
  EXPECT_EQ(sink->events[0].second, R"({"id":"term-1"})");
}

TEST(AppContext, BusHasTheGivenCapacityAndNoListeners) {
  auto ctx = new_app_context(256);
  EXPECT_EQ(ctx->bus().capacity(), 256u);
  // `send` returns how many receivers got the event: 0, since nothing subscribed.
  EXPECT_EQ(ctx->send({"x", "null"}), 0u);
}

TEST(AppState, FlagsStartFalse) {
  auto state = new_app_state();
  EXPECT_FALSE(state->heartbeat_started.load());
  EXPECT_FALSE(state->relay_loop_running.load());
  EXPECT_FALSE(state->relay_connected.load());
  EXPECT_FALSE(state->automation_frontend_ready.load());
  EXPECT_FALSE(state->update_operation.get());
}

}  // namespace
}  // namespace korvanel::app
