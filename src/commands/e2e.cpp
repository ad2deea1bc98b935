/*
 * Backs the end-to-end fixture commands and the remote-desktop automation snapshot commands, both
 * kept in the application state and reached through its with() and set() calls. A fixture lookup
 * finds its member pointer by key in a fixed table and copies that member out of the stored
 * fixture. Snapshots are kept as compact JSON text under a label that has been trimmed of Unicode
 * white space, and are parsed back when read. The fixture setters and lookups answer only while
 * config::e2e_mode_enabled() is on, but the snapshot commands do not check it.
 */
#include "commands/e2e.hpp"

#include <array>
#include <utility>

#include "config/environment.hpp"

namespace korvanel::commands {
namespace {

using Member = std::optional<json::Json> app::DesktopE2EFixture::*;

// Pairs a lookup key with the fixture member it reads, so a lookup is a scan of one table.
struct FixtureLookup {
  std::string_view key;
  Member member;
};

// The keys are the C++ member spellings, not the camelCase names that fields() reads and writes.
constexpr std::array<FixtureLookup, 11> kFixtureLookups{{
    {"controller_status", &app::DesktopE2EFixture::controller_status},
    {"organization_context", &app::DesktopE2EFixture::organization_context},
    {"organization_members", &app::DesktopE2EFixture::organization_members},
    {"cloud_devices", &app::DesktopE2EFixture::cloud_devices},
    {"pending_rotations", &app::DesktopE2EFixture::pending_rotations},
    {"pending_privileged_approvals", &app::DesktopE2EFixture::pending_privileged_approvals},
    {"controller_devices", &app::DesktopE2EFixture::controller_devices},
    {"audit_events", &app::DesktopE2EFixture::audit_events},
    {"security_policy", &app::DesktopE2EFixture::security_policy},
    {"target_groups", &app::DesktopE2EFixture::target_groups},
    {"saved_snippets", &app::DesktopE2EFixture::saved_snippets},
}};

// Unicode white space as UTF-8, so a label typed with a no-break or
// ideographic space still counts as blank.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Keeps stripping from both ends until a whole pass removes nothing, because one pass can uncover
// an entry that sits earlier in the table; for "\t x", the first pass removes the tab and the
// second removes the space, leaving "x".
std::string_view trim_white_space(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    // Each entry is a complete UTF-8 sequence, so whole characters are removed and never a lone
    // byte of a longer one.
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

std::optional<json::Json> controller_cache_entry(const app::AppState& state, std::string_view lookup_key) {
  if (!config::e2e_mode_enabled()) return std::nullopt;
  for (const auto& lookup : kFixtureLookups) {
    if (lookup.key != lookup_key) continue;
    // The lambda returns the optional by value, so the caller gets its own copy of the JSON rather
    // than a reference into the stored fixture.
    return state.e2e_fixture.with([&](const std::shared_ptr<app::DesktopE2EFixture>& fixture) {
      // A fixture that was cleared or never set answers nothing, the same as a member that is
      // absent.
      if (!fixture) return std::optional<json::Json>();
      return (*fixture).*lookup.member;
    });
  }
  return std::nullopt;
}

std::string remote_desktop_window_label(const std::optional<std::string>& window_label) {
  const std::string_view trimmed = window_label ? trim_white_space(*window_label) : std::string_view();
  // A missing label and one made only of white space both get the default; " main " becomes
  // "main".
  if (trimmed.empty()) return std::string(kDefaultRemoteDesktopWindowLabel);
  return std::string(trimmed);
}

// Answers whether the mode is on or off, so the page can check the flag before calling the
// setters.
json::Json get_e2e_runtime() { return json::Json{{"enabled", config::e2e_mode_enabled()}}; }

Result<bool> set_e2e_fixture(app::AppState& state, app::DesktopE2EFixture fixture) {
  if (!config::e2e_mode_enabled()) return fail(std::string(kE2eDisabledError));
  // Replaced whole: members the new fixture leaves out stop answering.
  state.e2e_fixture.set(std::make_shared<app::DesktopE2EFixture>(std::move(fixture)));
  return true;
}

Result<bool> clear_e2e_fixture(app::AppState& state) {
  if (!config::e2e_mode_enabled()) return fail(std::string(kE2eDisabledError));
  // From here on every lookup answers nothing until the next set.
  state.e2e_fixture.set(nullptr);
  return true;
}

// An existing snapshot under the same trimmed label is replaced, and the given value is returned
// unchanged.
json::Json set_remote_desktop_automation_snapshot_cmd(app::AppState& state, std::optional<std::string> window_label,
                                                      json::Json snapshot) {
  const std::string label = remote_desktop_window_label(window_label);
  std::string text = json::dump_compact(snapshot);
  state.automation_snapshots.with([&](auto& snapshots) { snapshots.insert_or_assign(label, std::move(text)); });
  return snapshot;
}

json::Json get_remote_desktop_automation_snapshot_cmd(app::AppState& state, std::optional<std::string> window_label) {
  const std::string label = remote_desktop_window_label(window_label);
  const std::optional<std::string> text = state.automation_snapshots.with([&](auto& snapshots) {
    const auto it = snapshots.find(label);
    return it == snapshots.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  });
  // An unknown label reads as JSON null.
  if (!text) return nullptr;
  // We wrote the text ourselves from a JSON value, so it reads back.
  auto value = json::parse_json(*text);
  return value ? std::move(*value) : json::Json(nullptr);
}

bool clear_remote_desktop_automation_snapshot_cmd(app::AppState& state, std::optional<std::string> window_label) {
  const std::string label = remote_desktop_window_label(window_label);
  // True only when a snapshot was there to remove; " main" and "main" address the same entry.
  return state.automation_snapshots.with([&](auto& snapshots) { return snapshots.erase(label) > 0; });
}

}  // namespace korvanel::commands
