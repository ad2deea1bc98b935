/*
 * Keeps the process-wide hardware-encoder state behind one mutex and derives status answers from
 * it. Each member takes the lock, reads or updates the shared View, and releases it; the free
 * functions reach the single instance that process_hardware_state builds lazily. Whether hardware
 * is preferred combines the environment variable, a temporary disable still in force and whether
 * every profile in kHardwareProfiles is marked unsupported. The JSON report reads the view and the
 * remaining time under two separate lock acquisitions.
 */
#include "media/hardware_state.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "media/media_foundation.hpp"

namespace korvanel::media {

HardwareEncoderState::View HardwareEncoderState::view() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the whole state, so callers read it without holding the lock.
  return state_;
}

void HardwareEncoderState::mark_profile_unsupported(std::string_view profile, std::string_view reason) {
  std::lock_guard lock(mutex_);
  state_.unsupported.insert(std::string(profile));
  // Each call overwrites disable_reason, so it names only the latest profile marked; marking a
  // profile already in the set changes only the reason.
  state_.disable_reason = fmt::format("Profile '{}' marked unsupported for this process: {}", profile, reason);
}

void HardwareEncoderState::set_temporary_disable(SteadyTime until, std::string reason) {
  std::lock_guard lock(mutex_);
  state_.disabled_until = until;
  state_.disable_reason = std::move(reason);
}

std::optional<std::uint64_t> HardwareEncoderState::disabled_remaining_secs(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  // A disable whose end is at or before `now` counts as over and gives none rather than zero.
  if (!state_.disabled_until || *state_.disabled_until <= now) return std::nullopt;
  // duration_cast truncates, so 2.9 s left reports 2, and under one second reports 0 while
  // disabled_at still returns true.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*state_.disabled_until - now).count());
}

bool HardwareEncoderState::disabled_at(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  return state_.disabled_until && *state_.disabled_until > now;
}

bool HardwareEncoderState::all_profiles_unsupported() const {
  std::lock_guard lock(mutex_);
  for (const char* p : kHardwareProfiles) {
    if (!state_.unsupported.contains(p)) return false;
  }
  return true;
}

HardwareEncoderState& process_hardware_state() {
  // The lambda runs once, on the first call; the object is never deleted, so the reference stays
  // valid for the rest of the process.
  static HardwareEncoderState* state = [] {
    auto* s = new HardwareEncoderState();
    if (!mf::default_platform().present()) {
      // All three profiles are marked, which also leaves disable_reason naming the last one.
      for (const char* p : kHardwareProfiles) s->mark_profile_unsupported(p, kMediaFoundationMissing);
    }
    return s;
  }();
  return *state;
}

void mark_profile_unsupported(std::string_view profile, std::string_view reason) {
  process_hardware_state().mark_profile_unsupported(profile, reason);
}

bool hardware_encoder_enabled_by_value(const char* value) {
  // A null value, an unset variable, means enabled.
  if (!value) return true;
  const std::string v = lower_ascii(trim_utf8(value));
  // Example: " OFF " trims and lowers to "off", so disabled; "2" is enabled.
  return !(v == "0" || v == "false" || v == "no" || v == "off" || v == "disabled");
}

bool hardware_encoder_enabled_by_env() { return hardware_encoder_enabled_by_value(std::getenv(kHardwareEncoderVariable)); }

bool hardware_encoder_preferred_now(HardwareEncoderState& state, SteadyTime now) {
  // The environment is checked first; the two state checks each take the lock separately.
  return hardware_encoder_enabled_by_env() && !state.disabled_at(now) && !state.all_profiles_unsupported();
}

bool hardware_encoder_preferred_now() {
  return hardware_encoder_preferred_now(process_hardware_state(), std::chrono::steady_clock::now());
}

nlohmann::json hardware_encoder_state_json(HardwareEncoderState& state, SteadyTime now) {
  const auto view = state.view();
  const auto remaining = state.disabled_remaining_secs(now);
  return {{"preferredNow", hardware_encoder_preferred_now(state, now)},
          {"disabledRemainingSecs", remaining ? nlohmann::json(*remaining) : nlohmann::json()},
          {"disableReason", view.disable_reason ? nlohmann::json(*view.disable_reason) : nlohmann::json()},
          {"unsupportedProfiles", std::vector<std::string>(view.unsupported.begin(), view.unsupported.end())}};
}

nlohmann::json hardware_encoder_state_json() {
  return hardware_encoder_state_json(process_hardware_state(), std::chrono::steady_clock::now());
}

unsigned hardware_encoder_vendor_rank(std::string_view friendly_name) {
  const std::string name = lower_ascii(friendly_name);
  // Checks run in this order, so a name containing both "nvidia" and "intel" ranks 0.
  if (name.find("nvidia") != std::string::npos) return 0;
  if (name.find("intel") != std::string::npos || name.find("quick sync") != std::string::npos) return 1;
  if (name.find("amd") != std::string::npos) return 2;
  if (name.find("microsoft") != std::string::npos) return 4;
  // Names matching no listed vendor rank 3, between AMD and Microsoft.
  return 3;
}

}  // namespace korvanel::media
