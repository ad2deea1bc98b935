#pragma once
// A stand-in for the GitHub CLI, keyed on its arguments. Each call appends
// its working folder and its arguments, joined by "|", as one line to
// $FAKE_GH_LOG. The three list calls the program makes (exactly six
// arguments each) answer from $FAKE_GH_DIR/<kind>.json, with kind pr, issue
// or run; <kind>.exit holds an exit code to end with instead of 0, and a
// <kind>.hang file makes the call sleep far past any timeout. Anything else
// fails the way gh fails on an unknown command.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// What gh prints for the fixture repository, pretty and with keys beyond the
// ones asked for, as it does. The page's tests show the same lists.
inline std::string gh_fixture(const std::string& name) {
  std::ifstream in(source_dir() / "tests" / "github" / "fixtures" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fake first on PATH for as long as this lives, answering the fixture
// lists, and a repository folder to run it in.
class FakeGhWorld {
 public:
  FakeGhWorld() {
    write_fake_gh(root_ / "bin");
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(repo());
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("FAKE_GH_DIR", data().string());
    env_.set("FAKE_GH_LOG", log().string());
    answer_fixtures();
  }

  // Every kind back to the fixture lists, exiting 0 at once.
  void answer_fixtures() {
    for (const auto* kind : {"pr", "issue", "run"}) {
      std::filesystem::remove(data() / (std::string(kind) + ".exit"));
      std::filesystem::remove(data() / (std::string(kind) + ".hang"));
    }
    answer("pr", prs);
    answer("issue", issues);
    answer("run", runs);
  }
  void answer(const std::string& kind, const std::string& text) { write_text(data() / (kind + ".json"), text); }
  void exit_with(const std::string& kind, const std::string& code) { write_text(data() / (kind + ".exit"), code); }
  void hang(const std::string& kind) { write_text(data() / (kind + ".hang"), ""); }

  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path repo() const { return root_ / "repo"; }
  std::filesystem::path log() const { return root_ / "gh.log"; }
  std::filesystem::path root() const { return root_.path(); }

  const std::string prs = gh_fixture("pr-list.json");
  const std::string issues = gh_fixture("issue-list.json");
  const std::string runs = gh_fixture("run-list.json");

 private:
  TempDir root_;
  ScopedEnv env_;
};

}  // namespace korvanel::testing
