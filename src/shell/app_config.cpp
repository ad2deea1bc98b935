/*
 * Builds the shell's fixed settings from constants: the asset origin and URLs, the main window,
 * the content security policy text, the updater settings and the table of granted operations. The
 * window, policy and updater values are function-local statics, built on the first call and
 * returned by reference, so a caller may keep the reference for the life of the program.
 * window_may_call combines the label rule with a linear search of kGranted, and granted_operations
 * exposes that same table as a span.
 */
#include "shell/app_config.hpp"

#include <algorithm>
#include <array>

namespace korvanel::shell {

std::string asset_origin() { return std::string(kAssetScheme) + "://" + std::string(kAssetHost); }

// Adds a slash only when the path lacks one. So "index.html" and "/index.html" both give the
// origin plus "/index.html", and "" gives the origin plus "/".
std::string asset_url(std::string_view path) {
  std::string url = asset_origin();
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

const WindowDefinition& main_window_definition() {
  // The page draws its own title bar with drag regions and window buttons, so
  // the native decorations are off.
  static const WindowDefinition kMain{
      .label = kMainWindowLabel,
      .page = "index.html",
      .title = kProductName,
      .width = 820,
      .height = 600,
      .min_width = 600,
      .min_height = 400,
      .decorated = false,
      .resizable = true,
      .centered = true,
  };
  return kMain;
}

namespace {

constexpr std::string_view kWebHost = "korvanel.dev";
constexpr std::string_view kUpdateHost = "updates.korvanel.dev";

std::string build_policy() {
  const std::string scheme = std::string(kAssetScheme) + ":";
  const std::string web = "https://" + std::string(kWebHost);
  const std::string web_any = "https://*." + std::string(kWebHost);
  const std::string update = "https://" + std::string(kUpdateHost);
  // The array size must equal the number of initialisers. With one initialiser too few, the last
  // element would be an empty string, and an empty directive would follow a trailing "; ".
  const std::array<std::string, 11> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: " + scheme + " " + asset_origin(),
      "media-src 'self' blob:",
      "font-src 'self' data:",
      "connect-src 'self' " + scheme + " " + asset_origin() + " " + web + " " + web_any + " " + update +
          " http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* wss:",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-ancestors 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    // Puts the separator before every directive except the first, so the text neither starts nor
    // ends with "; ".
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Entries are compared by exact component and operation text. The table is not sorted, and
// window_may_call scans all of it, so the order of entries carries no meaning.
constexpr ShellOperation kGranted[] = {
    {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"}, {"app", "remove_listener"},
    {"app", "shell_version"}, {"app", "version"},
    {"dialog", "open"},
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "set_checked"}, {"menu", "set_enabled"},
    {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    {"opener", "open_url"}, {"opener", "reveal_item_in_dir"},
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "join"},
    {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    {"process", "restart"},
    {"resources", "close"},
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_menu"}, {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"}, {"tray", "set_title"}, {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"updater", "check"}, {"updater", "download"}, {"updater", "download_and_install"}, {"updater", "install"},
    {"webview", "create_webview_window"}, {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"}, {"webview", "webview_size"},
    {"window", "available_monitors"}, {"window", "center"}, {"window", "close"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "hide"}, {"window", "inner_position"},
    {"window", "inner_size"}, {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"},
    {"window", "is_fullscreen"}, {"window", "is_maximizable"}, {"window", "is_maximized"},
    {"window", "is_minimizable"}, {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "maximize"}, {"window", "minimize"}, {"window", "monitor_from_point"}, {"window", "outer_position"},
    {"window", "outer_size"}, {"window", "primary_monitor"}, {"window", "scale_factor"}, {"window", "set_focus"},
    {"window", "set_fullscreen"}, {"window", "set_min_size"}, {"window", "set_position"}, {"window", "set_size"},
    {"window", "set_title"}, {"window", "show"}, {"window", "start_dragging"},
    {"window", "start_resize_dragging"}, {"window", "theme"}, {"window", "title"}, {"window", "unmaximize"},
    {"window", "unminimize"},
};

// "main" must match exactly, while remote desktop windows match by prefix. So any label starting
// with "remote-desktop-", even that prefix alone, holds the grant.
bool label_holds_grant(std::string_view label) {
  return label == kMainWindowLabel || label.starts_with(kRemoteDesktopLabelPrefix);
}

}  // namespace

const std::string& content_security_policy() {
  // Built on the first call. C++ makes the initialisation of a local static thread-safe, and later
  // calls return the same string.
  static const std::string kPolicy = build_policy();
  return kPolicy;
}

const UpdaterConfig& updater_config() {
  // The endpoint keeps its {{...}} placeholders; this function does not substitute them.
  static const UpdaterConfig kUpdater{
      .endpoint = "https://updates.korvanel.dev/{{target}}/{{arch}}/{{current_version}}",
      .public_key_base64 =
          "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzY4RDY3QjhFMTZGNzI3NwpSV1IzY20vaHVHZU54aGhReWli"
          "NjZFVWpjM0E2RjhhZE9xcnZMQkJ5V2RJUjZWelRVa0cwYzdPeQo=",
  };
  return kUpdater;
}

// The array converts to a span over all of its entries without copying.
std::span<const ShellOperation> granted_operations() { return kGranted; }

bool window_may_call(std::string_view label, std::string_view component, std::string_view operation) {
  // The label is checked first, so a window outside the grant is refused without scanning the
  // table.
  if (!label_holds_grant(label)) return false;
  // For example, ("main", "window", "close") finds its entry and is allowed. ("main", "window",
  // "set_icon") finds none and is refused.
  return std::any_of(std::begin(kGranted), std::end(kGranted), [&](const ShellOperation& op) {
    return op.component == component && op.operation == operation;
  });
}

}  // namespace korvanel::shell
