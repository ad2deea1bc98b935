/*
 * Mirrors the cloud controller profile into the Config's controller keys and clears those keys
 * again, changing only the record passed in and never loading or saving.
 */
#include "config/controller_profile.hpp"

namespace korvanel::config {

void apply_controller_profile(Config& config, const model::ControllerProfile& profile) {
  config.cloud_controller_email = profile.email;
  config.cloud_controller_name = profile.name;

  // Clearing first means a profile with no active organisation, or a different one, leaves none of
  // the previous organisation's keys behind.
  clear_controller_organization(config);
  if (const auto& org = profile.active_organization) {
    config.cloud_controller_org_id = org->organization_id;
    config.cloud_controller_org_name = org->organization_name;
    config.cloud_controller_org_role = org->role;
    config.cloud_controller_org_type = org->organization_type;
    config.cloud_controller_billing_model = org->billing_model;
    config.cloud_controller_ownership_model = org->ownership_model;
    config.cloud_controller_effective_plan = org->effective_plan;
    config.cloud_controller_effective_plan_source = org->effective_plan_source;
    config.cloud_controller_enforced_plan = org->enforced_plan;
    config.cloud_controller_plan_model_aligned = org->plan_model_aligned;
  }

  // Unlike the organisation keys, the device keys are never cleared here: a missing device, id or
  // type keeps what the record already holds.
  if (const auto& device = profile.controller_device) {
    if (device->id) config.cloud_controller_device_id = device->id;
    if (device->type) config.cloud_controller_type = device->type;
  }
}

void clear_controller_organization(Config& config) {
  config.cloud_controller_org_id.reset();
  config.cloud_controller_org_name.reset();
  config.cloud_controller_org_role.reset();
  config.cloud_controller_org_type.reset();
  config.cloud_controller_billing_model.reset();
  config.cloud_controller_ownership_model.reset();
  config.cloud_controller_effective_plan.reset();
  config.cloud_controller_effective_plan_source.reset();
  config.cloud_controller_enforced_plan.reset();
  config.cloud_controller_plan_model_aligned.reset();
}

// Also clears the display name and platform, which apply_controller_profile never sets;
// cloud_enabled, the instance id and the user e-mail stay untouched.
void clear_controller_session(Config& config) {
  config.cloud_controller_device_id.reset();
  config.cloud_controller_email.reset();
  config.cloud_controller_name.reset();
  config.cloud_controller_type.reset();
  config.cloud_controller_display_name.reset();
  config.cloud_controller_platform.reset();
  config.cloud_controller_enabled = false;
  clear_controller_organization(config);
}

}  // namespace korvanel::config
