#pragma once
// Once per machine the desktop program asks for the high-performance GPU and,
// when that preference was new, starts itself again so that it takes effect.
#include <string_view>

#include "main/cli.hpp"

namespace korvanel::entry {

inline constexpr const char* kGpuRestartedEnv = "KORVANEL_GPU_PREFERENCE_RESTARTED";
inline constexpr const char* kGpuRestartDisabledEnv = "KORVANEL_DISABLE_GPU_PREFERENCE_RESTART";
// Started by the service into the user's session; it captures the screen, so
// it wants the same adapter as the desktop program.
inline constexpr std::string_view kSessionHelperExecutable = "korvanel-session-helper.exe";

// True when a successor was started and this process must end with 0.
bool apply_gpu_preference(const Args& args);

}  // namespace korvanel::entry
