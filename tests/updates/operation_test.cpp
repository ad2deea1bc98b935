/*
 * Tests how the shared update_operation slot and the config decide whether a remote update may
 * start. remote_update_request must refuse while a record is accepted, running or
 * awaiting_restart, calling no starter and publishing nothing. It must accept when the slot is
 * empty, failed or completed, and clear any pending observation. Of eight concurrent requests,
 * exactly one may be accepted. save_update_operation stores only ended records, and
 * publish_update_operation both fills the slot and emits one event whose keys keep their declared
 * order.
 */
#include "updates/operation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.hpp"
#include "updates/world.hpp"

namespace korvanel::updates {
namespace {

using testing::UpdateWorld;
class UpdateOperations : public UpdateWorld {};

TEST_F(UpdateOperations, RemoteRequestIsRefusedWhileAnOperationRuns) {
  for (const char* phase : {"accepted", "running", "awaiting_restart"}) {
    SCOPED_TRACE(phase);
    const auto current = desktop_update_operation("desktop-update-7", phase, "9.9.9", "Downloading v9.9.9", 7);
    app_.state->update_operation.set(current);
    int started = 0;
    // The starter counts its calls; a refusal must leave the count at 0.
    const auto answer = remote_update_request(app_, [&](auto&&...) { ++started; });
    EXPECT_EQ(answer["accepted"], false);
    EXPECT_EQ(answer["reason"], "update_in_progress");
    EXPECT_EQ(answer["operation"]["operationId"], "desktop-update-7");
    EXPECT_EQ(answer["operation"]["phase"], phase);
    EXPECT_EQ(started, 0);
    // Comparing with the exact record set shows the refusal did not replace the slot.
    EXPECT_EQ(app_.state->update_operation.get(), current);  // nothing published
  }
}

TEST_F(UpdateOperations, RemoteRequestStartsAfterAnEndedOperationOrNone) {
  // The empty string stands for an empty slot, not a phase.
  for (const char* phase : {"", "failed", "completed"}) {
    SCOPED_TRACE(phase);
    if (*phase) {
      app_.state->update_operation.set(desktop_update_operation("desktop-update-1", phase, std::nullopt, "x", 1));
    } else {
      app_.state->update_operation.set(std::nullopt);
    }
    (void)config::update_config([](config::Config& c) {
      c.pending_update_observation = model::PendingUpdateObservation{"old", "1.0.0", 1, 2};
    });
    std::string started_id;
    const auto answer = remote_update_request(app_, [&](const app::AppHandle&, std::string id, std::uint64_t) {
      started_id = id;
    });
    ASSERT_EQ(answer["accepted"], true);
    const auto current = app_.state->update_operation.get();
    ASSERT_TRUE(current);
    EXPECT_EQ(answer["operationId"], current->operation_id);
    EXPECT_EQ(started_id, current->operation_id);
    EXPECT_TRUE(current->operation_id.starts_with("desktop-update-"));
    // The id is built from requested_at, for example requested_at 1700 gives
    // "desktop-update-1700".
    EXPECT_EQ(current->operation_id, "desktop-update-" + std::to_string(current->requested_at));
    EXPECT_EQ(current->phase, "accepted");
    EXPECT_EQ(current->message, "Accepted remote update request. Checking for update.");
    EXPECT_TRUE(current->restart_managed_by_installer);
    // No release has been checked at acceptance, so no target version is known yet.
    EXPECT_TRUE(answer["targetVersion"].is_null());
    EXPECT_FALSE(config::load_config().pending_update_observation);
  }
}

// Eight threads race on an empty slot. Exactly one acceptance and one starter call means that
// checking and setting the slot act as one step from the callers' side.
TEST_F(UpdateOperations, TwoRequestsAtOnceStartOneOperation) {
  std::atomic<int> started{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto answer = remote_update_request(app_, [&](auto&&...) { ++started; });
      if (answer["accepted"] == true) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(started.load(), 1);
}

TEST_F(UpdateOperations, OnlyEndedRecordsAreStored) {
  const auto running = desktop_update_operation("desktop-update-5", "running", "2.0.0", "Downloading v2.0.0", 5);
  // The observation is saved first, so the test can see whether saving a running record touches
  // it.
  save_update_operation_state(model::PendingUpdateObservation{"desktop-update-5", "2.0.0", 5, 6});
  const auto before = config::load_config();
  // running is not an ended phase: the stored outcome stays as it was and the observation
  // survives.
  save_update_operation(running);
  EXPECT_EQ(config::load_config().last_update_outcome, before.last_update_outcome);
  EXPECT_TRUE(config::load_config().pending_update_observation);

  const auto failed = desktop_update_operation("desktop-update-5", "failed", std::nullopt, "boom", 5);
  // A failed record becomes the last outcome and clears the observation.
  save_update_operation(failed);
  const auto after = config::load_config();
  EXPECT_EQ(after.last_update_outcome, failed);
  EXPECT_FALSE(after.pending_update_observation);
}

TEST_F(UpdateOperations, PublishedRecordsReachTheSlotAndThePage) {
  struct Sink : app::EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    // Payloads are kept as raw text, so the key order can be checked below.
    void emit(std::string_view event, std::string payload) override { events.emplace_back(event, payload); }
  };
  auto sink = std::make_shared<Sink>();
  app_.state->app_handle.set(sink);
  const auto record = desktop_repair_operation("desktop-repair-3", "accepted", "0.4.298",
                                               "Preparing desktop install repair.", 3);
  publish_update_operation(app_, record);
  EXPECT_EQ(app_.state->update_operation.get(), record);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "desktop-update-operation");
  // Keys in declaration order.
  EXPECT_TRUE(sink->events[0].second.starts_with(R"({"operationId":"desktop-repair-3","kind":"desktop_repair")"))
      << sink->events[0].second;
}

}  // namespace
}  // namespace korvanel::updates
