#pragma once
// The two start-up environment switches the configuration load obeys. Both
// are read anew at every call, so a test or a launcher can change them.
#include <optional>
#include <string>

namespace korvanel::config {

inline constexpr const char* kWorkspaceVariable = "KORVANEL_WORKSPACE";
inline constexpr const char* kE2eVariable = "KORVANEL_E2E";

// The workspace an instance was started for: KORVANEL_WORKSPACE when it is
// set, valid UTF-8 and not empty; none otherwise.
std::optional<std::string> workspace_override();

// True while workspace_override() holds a value. Such an instance reads the
// shared configuration with its own workspace and never writes it.
bool workspace_override_active();

// End-to-end fixture mode: KORVANEL_E2E is exactly "1", "true", "TRUE",
// "yes" or "YES" (no trimming; "True", "on" or an empty value are off).
bool e2e_mode_enabled();

}  // namespace korvanel::config
