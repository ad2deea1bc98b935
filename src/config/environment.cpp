#include "config/environment.hpp"

#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"

namespace korvanel::config {

std::optional<std::string> workspace_override() {
  const char* value = std::getenv(kWorkspaceVariable);
  if (!value || !*value) return std::nullopt;
  // A value that is not text counts as unset rather than a mangled folder.
  if (!is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool workspace_override_active() { return workspace_override().has_value(); }

bool e2e_mode_enabled() {
  const char* value = std::getenv(kE2eVariable);
  if (!value) return false;
  const std::string_view v(value);
  return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES";
}

}  // namespace korvanel::config
