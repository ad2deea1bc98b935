#pragma once
// The application's fixed configuration: identity, the main window, the
// content security policy of its pages, the deep-link scheme, the updater and
// the table of shell operations the windows may call. Built into the program;
// nothing here is read from disk.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/version.hpp"

namespace korvanel::shell {

inline constexpr std::string_view kProductName = "Korvanel";
inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::string_view kDescription = "Agent Control Center for AI coding tools";
inline constexpr std::string_view kIdentifier = kProgramIdentifier;

// The scheme our pages are served from. It differs from the deep-link scheme
// so that an outside link can never name one of our pages.
inline constexpr std::string_view kAssetScheme = "korvanel-app";
inline constexpr std::string_view kAssetHost = "localhost";
// Origin of every page of ours, "korvanel-app://localhost".
std::string asset_origin();
// The URL of an asset path ("/index.html" → "korvanel-app://localhost/index.html").
std::string asset_url(std::string_view path);

inline constexpr std::string_view kDeepLinkScheme = "korvanel";

struct WindowDefinition {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;
  bool resizable = true;
  bool centered = true;
};
const WindowDefinition& main_window_definition();

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kRemoteDesktopLabelPrefix = "remote-desktop-";

// One line, directives separated by "; ".
const std::string& content_security_policy();

struct UpdaterConfig {
  std::string_view endpoint;  // with {{target}}, {{arch}}, {{current_version}}
  std::string_view public_key_base64;
};
const UpdaterConfig& updater_config();

// The shell operations (component, operation) granted to a window.
struct ShellOperation {
  std::string_view component;
  std::string_view operation;
};
std::span<const ShellOperation> granted_operations();
// Whether the window labelled `label` may call `component`:`operation`:
// only "main" and "remote-desktop-*" windows hold the grant.
bool window_may_call(std::string_view label, std::string_view component, std::string_view operation);

}  // namespace korvanel::shell
