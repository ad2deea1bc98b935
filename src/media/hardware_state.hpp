#pragma once
// The process-wide memory of hardware H.264 failures: a temporary disable
// with its reason and the profiles that proved unusable on this machine.
// Every session's worker, the self-test and the status commands share it;
// each read or update takes its lock once, briefly.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/clock.hpp"

namespace korvanel::media {

inline constexpr const char* kProfileTransform = "mf_h264_transform";
inline constexpr const char* kProfileMp4 = "h264_mp4";
inline constexpr const char* kProfileEsMp4 = "h264es_mp4";
inline constexpr const char* kHardwareProfiles[] = {kProfileTransform, kProfileMp4, kProfileEsMp4};
inline constexpr const char* kHardwareEncoderVariable = "KORVANEL_REMOTE_HW_ENCODER";
inline constexpr const char* kMediaFoundationMissing = "Media Foundation is not available on this platform";

class HardwareEncoderState {
 public:
  struct View {
    std::optional<std::string> disable_reason;
    std::optional<SteadyTime> disabled_until;
    std::set<std::string> unsupported;
  };

  View view() const;
  void mark_profile_unsupported(std::string_view profile, std::string_view reason);
  void set_temporary_disable(SteadyTime until, std::string reason);
  // Whole seconds left of a disable still in force at `now`.
  std::optional<std::uint64_t> disabled_remaining_secs(SteadyTime now) const;
  bool disabled_at(SteadyTime now) const;
  bool all_profiles_unsupported() const;

 private:
  mutable std::mutex mutex_;
  View state_;
};

// The process's state. Without Media Foundation (every Linux machine) the
// three profiles are marked unsupported at its first use, so no worker
// pays for a hardware attempt that cannot succeed.
HardwareEncoderState& process_hardware_state();

// KORVANEL_REMOTE_HW_ENCODER: unset enabled; "0", "false", "no", "off" or
// "disabled" (trimmed, any case) disabled; anything else enabled.
bool hardware_encoder_enabled_by_env();
bool hardware_encoder_enabled_by_value(const char* value);

// Marks a profile unusable for the rest of this process.
void mark_profile_unsupported(std::string_view profile, std::string_view reason);

bool hardware_encoder_preferred_now(HardwareEncoderState& state, SteadyTime now);
bool hardware_encoder_preferred_now();

// {"preferredNow", "disabledRemainingSecs", "disableReason", "unsupportedProfiles"}.
nlohmann::json hardware_encoder_state_json(HardwareEncoderState& state, SteadyTime now);
nlohmann::json hardware_encoder_state_json();

// NVIDIA 0, Intel / Quick Sync 1, AMD 2, others 3, Microsoft 4.
unsigned hardware_encoder_vendor_rank(std::string_view friendly_name);

// Stable sort by vendor rank of the name each element gives.
template <class T, class NameOf>
void sort_by_vendor_rank(std::vector<T>& items, NameOf name_of);

}  // namespace korvanel::media

#include <algorithm>

template <class T, class NameOf>
void korvanel::media::sort_by_vendor_rank(std::vector<T>& items, NameOf name_of) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return hardware_encoder_vendor_rank(name_of(a)) < hardware_encoder_vendor_rank(name_of(b));
  });
}
