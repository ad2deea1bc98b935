/*
 * Checks how apply_controller_profile merges a parsed controller profile answer into a stored
 * Config. The account and organisation fields follow the answer, and the device id and display
 * name stay as stored. A helper fills every controller field with a known old value, so each
 * assertion can tell whether a field was overwritten, cleared or kept. Two answers are applied,
 * each to a fresh copy: one with an active organisation and a device type, and one whose
 * activeOrganization is null.
 */
#include "config/controller_profile.hpp"

#include <gtest/gtest.h>

namespace korvanel::config {
namespace {

// Each cloud_controller_* field gets its own old value. After apply_controller_profile, a field
// still holding that value was kept, an empty optional was cleared, and anything else was
// overwritten from the answer.
Config stored_controller() {
  Config c = default_config("/x/korvanel.json");
  c.cloud_controller_device_id = "dev-old";
  c.cloud_controller_type = "type-old";
  c.cloud_controller_email = "old@x.example";
  c.cloud_controller_name = "Old";
  c.cloud_controller_org_id = "org-old";
  c.cloud_controller_org_name = "Old Org";
  c.cloud_controller_org_role = "member";
  c.cloud_controller_org_type = "team";
  c.cloud_controller_billing_model = "seat";
  c.cloud_controller_ownership_model = "org";
  c.cloud_controller_effective_plan = "free";
  c.cloud_controller_effective_plan_source = "default";
  c.cloud_controller_enforced_plan = "free";
  c.cloud_controller_plan_model_aligned = true;
  c.cloud_controller_display_name = "Desk";
  return c;
}

TEST(ApplyControllerProfile, OrganisationReplacedOrClearedDeviceKeptUnlessGiven) {
  const auto with_org = model::parse_controller_profile_response(R"({"id": "u", "email": "new@x.example",
    "activeOrganization": {"organizationId": "o", "organizationName": "N", "role": "owner", "isPersonal": true,
      "organizationType": "personal", "billingModel": "b", "ownershipModel": "w", "effectivePlan": "pro",
      "effectivePlanSource": "s", "enforcedPlan": "e", "planModelAligned": false},
    "controllerDevice": {"type": "phone"}})");
  // The error text is streamed so that a parse failure shows why the answer was refused, not just
  // that it was.
  ASSERT_TRUE(with_org) << with_org.error();
  Config c = stored_controller();
  // The answer names a device type but no device id. The type becomes "phone" while the id stays
  // "dev-old", so device fields change only when the answer carries them.
  apply_controller_profile(c, *with_org);
  EXPECT_EQ(c.cloud_controller_email, "new@x.example");
  // The first answer has no "name" member, and the stored "Old" is reset rather than kept. An
  // absent account field is not treated like an absent device field.
  EXPECT_FALSE(c.cloud_controller_name) << "an absent name clears the stored one";
  EXPECT_EQ(c.cloud_controller_org_id, "o");
  EXPECT_EQ(c.cloud_controller_org_name, "N");
  EXPECT_EQ(c.cloud_controller_org_role, "owner");
  EXPECT_EQ(c.cloud_controller_org_type, "personal");
  EXPECT_EQ(c.cloud_controller_billing_model, "b");
  EXPECT_EQ(c.cloud_controller_ownership_model, "w");
  EXPECT_EQ(c.cloud_controller_effective_plan, "pro");
  EXPECT_EQ(c.cloud_controller_effective_plan_source, "s");
  EXPECT_EQ(c.cloud_controller_enforced_plan, "e");
  EXPECT_EQ(c.cloud_controller_plan_model_aligned, false);
  EXPECT_EQ(c.cloud_controller_type, "phone");
  EXPECT_EQ(c.cloud_controller_device_id, "dev-old");
  EXPECT_EQ(c.cloud_controller_display_name, "Desk");

  // A null activeOrganization is parsed as no organisation at all, not as an error, so the call
  // below must clear the whole organisation block.
  const auto without_org = model::parse_controller_profile_response(
      R"({"id": "u", "email": "e@x.example", "name": "Name", "activeOrganization": null})");
  ASSERT_TRUE(without_org) << without_org.error();
  // c is rebuilt from stored_controller, so the second answer is applied to the full old state and
  // not to what the first answer left behind.
  c = stored_controller();
  apply_controller_profile(c, *without_org);
  EXPECT_EQ(c.cloud_controller_name, "Name");
  // Comparing the whole Config catches a change to any field, including ones not named here. The
  // expected value differs from the stored one only in email, name and the ten organisation fields
  // that are reset.
  Config expected = stored_controller();
  expected.cloud_controller_email = "e@x.example";
  expected.cloud_controller_name = "Name";
  expected.cloud_controller_org_id.reset();
  expected.cloud_controller_org_name.reset();
  expected.cloud_controller_org_role.reset();
  expected.cloud_controller_org_type.reset();
  expected.cloud_controller_billing_model.reset();
  expected.cloud_controller_ownership_model.reset();
  expected.cloud_controller_effective_plan.reset();
  expected.cloud_controller_effective_plan_source.reset();
  expected.cloud_controller_enforced_plan.reset();
  expected.cloud_controller_plan_model_aligned.reset();
  EXPECT_EQ(c, expected) << "the organisation is cleared, the device id and type are kept";
}

}  // namespace
}  // namespace korvanel::config
