#include "endpoint/fake_systemctl.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.hpp"

namespace korvanel::endpoint::test {
namespace {

// The unit is the last argument of every verb that takes one.
constexpr const char* kScript = R"SH(#!/bin/sh
state="$FAKE_SYSTEMCTL_STATE"
line=""
for a in "$@"; do line="$line$a	"; done
printf '%s\n' "$line" >> "$state/log"
verb="$1"
for last in "$@"; do :; done
unit="$last"
if [ -f "$state/fail/$verb" ]; then
  cat "$state/fail/$verb" >&2
  exit "$(cat "$state/fail/$verb.code")"
fi
known() { [ -f "$state/show/$unit" ] || [ -f "$state/loaded/$unit" ]; }
case "$verb" in
  daemon-reload)
    mkdir -p "$state/loaded"
    for f in "$KORVANEL_SYSTEMD_UNIT_DIR"/*.service; do
      [ -f "$f" ] && : > "$state/loaded/$(basename "$f")"
    done
    for f in "$state/loaded"/*; do
      [ -f "$f" ] && [ ! -f "$KORVANEL_SYSTEMD_UNIT_DIR/$(basename "$f")" ] && rm -f "$f"
    done
    exit 0 ;;
  show)
    if [ -f "$state/show/$unit" ]; then cat "$state/show/$unit"; exit 0; fi
    if [ -f "$state/loaded/$unit" ]; then
      active=inactive; [ -f "$state/active/$unit" ] && active=active
      enabled=disabled; [ -f "$state/enabled/$unit" ] && enabled=enabled
      printf 'LoadState=loaded\nActiveState=%s\nUnitFileState=%s\nMainPID=0\n' "$active" "$enabled"
      printf 'Description=%s\n' "$(sed -n 's/^Description=//p' "$KORVANEL_SYSTEMD_UNIT_DIR/$unit")"
      printf 'ExecStart={ path=x ; argv[]=%s ; ignore_errors=no }\n' "$(sed -n 's/^ExecStart=//p' "$KORVANEL_SYSTEMD_UNIT_DIR/$unit")"
      exit 0
    fi
    printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\nMainPID=0\n'
    exit 0 ;;
  enable)
    known || { echo "Failed to enable unit: Unit file $unit does not exist." >&2; exit 1; }
    mkdir -p "$state/enabled"; : > "$state/enabled/$unit"; exit 0 ;;
  disable)
    known || { echo "Failed to disable unit: Unit file $unit does not exist." >&2; exit 1; }
    rm -f "$state/enabled/$unit"; exit 0 ;;
  start)
    known || { echo "Failed to start $unit: Unit $unit not found." >&2; exit 5; }
    mkdir -p "$state/active"; : > "$state/active/$unit"; exit 0 ;;
  stop)
    known || { echo "Failed to stop $unit: Unit $unit not loaded." >&2; exit 5; }
    rm -f "$state/active/$unit"; exit 0 ;;
esac
echo "Unknown command verb $verb." >&2
exit 1
)SH";

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : line) {
    if (c == '\t') {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

}  // namespace

FakeSystemctl::FakeSystemctl(const fs::path& root) : state_(root / "systemctl-state"), unit_dir_(root / "units") {
  fs::create_directories(state_ / "fail");
  fs::create_directories(state_ / "show");
  fs::create_directories(unit_dir_);
  const fs::path bin = root / "systemctl-bin";
  fs::create_directories(bin);
  testing::write_script(bin, "systemctl", kScript);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env_.set("FAKE_SYSTEMCTL_STATE", state_.string());
  env_.set("KORVANEL_SYSTEMD_UNIT_DIR", unit_dir_.string());
}

std::vector<std::vector<std::string>> FakeSystemctl::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(state_ / "log");
  std::string line;
  while (std::getline(in, line)) out.push_back(split_tabs(line));
  return out;
}

std::vector<std::string> FakeSystemctl::verbs() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) out.push_back(call.empty() ? "" : call.front());
  return out;
}

void FakeSystemctl::clear_log() { fs::remove(state_ / "log"); }

void FakeSystemctl::forget_units() {
  for (const char* dir : {"loaded", "active", "enabled"}) fs::remove_all(state_ / dir);
  for (const auto& entry : fs::directory_iterator(unit_dir_)) fs::remove(entry.path());
}

void FakeSystemctl::canned_show(const std::string& unit, const std::string& text) {
  ASSERT_TRUE(write_file_atomic(state_ / "show" / unit, text));
}

void FakeSystemctl::fail_verb(const std::string& verb, const std::string& text, int code) {
  ASSERT_TRUE(write_file_atomic(state_ / "fail" / verb, text + "\n"));
  ASSERT_TRUE(write_file_atomic(state_ / "fail" / (verb + ".code"), std::to_string(code)));
}

NoSystemctl::NoSystemctl(const fs::path& root) {
  const fs::path bin = root / "empty-bin";
  fs::create_directories(bin);
  // sh and the like stay reachable for nothing: only this folder is searched.
  env_.set("PATH", bin.string());
  env_.set("KORVANEL_SYSTEMD_UNIT_DIR", (root / "units").string());
}

}  // namespace korvanel::endpoint::test
