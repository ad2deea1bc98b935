/*
 * Checks how UpdateOperationState and PendingUpdateObservation are read from and written to JSON
 * records through the json helpers. A read fails when a required member is missing, when a
 * timestamp is negative or a string, or when a key is repeated. The optional target version and
 * message may be left out. Unknown kind and phase strings and extra members are kept as they are.
 * A write puts out the members in a fixed order, with null for an absent optional, and reading
 * that text back gives an equal value.
 */
#include "model/update_operation.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace korvanel::model {
namespace {

using json::read_record_text;

TEST(UpdateOperationState, RequiredAndOptionalMembers) {
  const char* full = R"({"operationId":"desktop-update-1","kind":"desktop_update","phase":"running",
    "requestedAt":1,"updatedAt":2,"restartManagedByInstaller":true})";
  auto s = read_record_text<UpdateOperationState>(full);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->target_version);
  EXPECT_FALSE(s->message);

  // Each pass deletes one required member from a record that is otherwise valid, and expects the
  // error text to name that member.
  for (const char* missing : {"restartManagedByInstaller", "requestedAt", "updatedAt", "operationId"}) {
    auto obj = json::Json::parse(full);
    obj.erase(missing);
    auto r = json::read_record<UpdateOperationState>(obj);
    ASSERT_FALSE(r) << missing;
    EXPECT_NE(r.error().find(missing), std::string::npos) << r.error();
  }
  // The two bad values are a negative number and a numeric string; both must fail even though
  // every other member is valid.
  for (const char* bad : {R"("requestedAt":-1)", R"("requestedAt":"1")"}) {
    std::string text = std::string(R"({"operationId":"o","kind":"k","phase":"p","updatedAt":2,)") +
                       R"("restartManagedByInstaller":true,)" + bad + "}";
    EXPECT_FALSE(read_record_text<UpdateOperationState>(text)) << bad;
  }
  // A repeated key makes the whole read fail; neither occurrence wins.
  EXPECT_FALSE(read_record_text<UpdateOperationState>(
      R"({"operationId":"a","operationId":"b","kind":"k","phase":"p","requestedAt":1,"updatedAt":2,"restartManagedByInstaller":true})"));
}

TEST(UpdateOperationState, UnknownPhaseAndKindAreKept) {
  auto s = read_record_text<UpdateOperationState>(
      R"({"operationId":"x","kind":"something_else","phase":"paused","requestedAt":1,"updatedAt":2,"restartManagedByInstaller":false,"extra":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, "something_else");
  EXPECT_EQ(s->phase, "paused");
  // ended() is false for a phase it does not know, here "paused".
  EXPECT_FALSE(s->ended());
}

TEST(UpdateOperationState, RoundTripListsEveryMemberInOrder) {
  // The override fixes the current time at 5000 ms since the epoch, so updated_at, taken from the
  // clock, reads 5000, while requested_at keeps the 1234 passed in.
  ScopedClockOverride clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)); });
  auto s = make_update_operation("desktop_repair", "completed", "desktop-repair-7", std::nullopt, "done", 1234);
  EXPECT_EQ(s.updated_at, 5000u);
  // No argument sets this flag, yet it comes out true for this kind.
  EXPECT_TRUE(s.restart_managed_by_installer);
  EXPECT_TRUE(s.ended());
  const std::string text = json::dump_compact(json::write_record(s));
  // The expected text fixes the member order and shows an absent target version written as null
  // rather than left out.
  EXPECT_EQ(text,
            R"({"operationId":"desktop-repair-7","kind":"desktop_repair","phase":"completed","targetVersion":null,)"
            R"("message":"done","requestedAt":1234,"updatedAt":5000,"restartManagedByInstaller":true})");
  auto back = read_record_text<UpdateOperationState>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(PendingUpdateObservation, ReadsAndRoundTrips) {
  auto p = read_record_text<PendingUpdateObservation>(R"({"operationId":"o","requestedAt":1,"updatedAt":2})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->target_version);
  // operationId is required here as well: without it the read fails.
  EXPECT_FALSE(read_record_text<PendingUpdateObservation>(R"({"requestedAt":1,"updatedAt":2})"));
  p->target_version = "1.2.3";
  const auto text = json::dump_compact(json::write_record(*p));
  // Once set, targetVersion is written between operationId and requestedAt.
  EXPECT_EQ(text, R"({"operationId":"o","targetVersion":"1.2.3","requestedAt":1,"updatedAt":2})");
  EXPECT_EQ(*read_record_text<PendingUpdateObservation>(text), *p);
}

}  // namespace
}  // namespace korvanel::model
