#pragma once
// Copies the controller profile the cloud service reports into the
// configuration keys that mirror it.
#include "config/config.hpp"
#include "model/cloud_api.hpp"

namespace korvanel::config {

// E-mail and name always; the ten organisation keys are cleared and then
// taken from the active organisation when there is one; the device id and
// type change only for the device members that are given. Meant to run
// inside update_config.
void apply_controller_profile(Config& config, const model::ControllerProfile& profile);

// The nine organisation keys and cloudControllerPlanModelAligned to null.
void clear_controller_organization(Config& config);
// Signed out: the 17 controller keys null, cloudControllerEnabled false.
void clear_controller_session(Config& config);

}  // namespace korvanel::config
