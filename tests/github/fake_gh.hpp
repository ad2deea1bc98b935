#pragma once
// A stand-in for the GitHub CLI, keyed on its arguments. Each call appends
// its working folder and its arguments, joined by "|", as one line to
// $FAKE_GH_LOG. The three list calls the program makes (exactly six
// arguments each) answer from $FAKE_GH_DIR/<kind>.json, with kind pr, issue
// or run; <kind>.exit holds an exit code to end with instead of 0, and a
// <kind>.hang file makes the call sleep far past any timeout. Anything else
// fails the way gh fails on an unknown command.
#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace korvanel::testing {

inline std::filesystem::path write_fake_gh(const std::filesystem::path& folder) {
  return write_script(folder, "gh", R"SH(#!/bin/sh
(IFS='|'; printf '%s|%s\n' "$PWD" "$*") >> "$FAKE_GH_LOG"
kind=
if [ "$#" -eq 6 ]; then
  case "$1 $2 $3 $4 $5 $6" in
    "pr list --json number,title,state,author,updatedAt,url --limit 10") kind=pr ;;
    "issue list --json number,title,state,labels,updatedAt,url --limit 10") kind=issue ;;
    "run list --json databaseId,displayTitle,status,conclusion,url --limit 5") kind=run ;;
  esac
fi
if [ -z "$kind" ]; then echo "unknown command \"$1\" for \"gh\"" >&2; exit 1; fi
echo "gh: $kind list" >&2
if [ -e "$FAKE_GH_DIR/$kind.hang" ]; then exec sleep 60; fi
if [ -e "$FAKE_GH_DIR/$kind.json" ]; then cat "$FAKE_GH_DIR/$kind.json"; fi
if [ -e "$FAKE_GH_DIR/$kind.exit" ]; then exit "$(cat "$FAKE_GH_DIR/$kind.exit")"; fi
exit 0
)SH");
}

}  // namespace korvanel::testing
