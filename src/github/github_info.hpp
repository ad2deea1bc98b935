#pragma once
// What the GitHub CLI (`gh`) knows about the repository in a folder: its open
// pull requests, open issues and latest CI runs. We never talk to GitHub
// ourselves; `gh` brings its own sign-in and network access, and anything
// that goes wrong with it simply leaves that kind's list empty.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace korvanel::github {

// One `gh` run may wait on the network; past this it is killed and its list
// stays empty rather than holding the caller forever.
inline constexpr std::chrono::milliseconds kGhTimeout{30000};

struct GitHubPr {
  static constexpr std::string_view kRecordName = "GitHubPr";
  std::uint64_t number = 0;
  std::string title;
  std::string state;
  json::Json author;  // passed through as gh gives it (an object with `login`)
  std::string updated_at;
  std::string url;

  template <class V>
  void fields(V& v) {
    v.required("number", number);
    v.required("title", title);
    v.required("state", state);
    v.required("author", author);
    v.required("updatedAt", updated_at);
    v.required("url", url);
  }
};

struct GitHubIssue {
  static constexpr std::string_view kRecordName = "GitHubIssue";
  std::uint64_t number = 0;
  std::string title;
  std::string state;
  std::vector<json::Json> labels;  // passed through as gh gives them
  std::string updated_at;
  std::string url;

  template <class V>
  void fields(V& v) {
    v.required("number", number);
    v.required("title", title);
    v.required("state", state);
    v.required("labels", labels);
    v.required("updatedAt", updated_at);
    v.required("url", url);
  }
};

struct GitHubCiRun {
  static constexpr std::string_view kRecordName = "GitHubCiRun";
  std::uint64_t database_id = 0;
  std::string display_title;
  std::string status;
  std::string conclusion;
  std::string url;

  template <class V>
  void fields(V& v) {
    v.required("databaseId", database_id);
    v.required("displayTitle", display_title);
    v.required("status", status);
    v.required("conclusion", conclusion);
    v.required("url", url);
  }
};

struct GitHubInfo {
  static constexpr std::string_view kRecordName = "GitHubInfo";
  std::vector<GitHubPr> prs;
  std::vector<GitHubIssue> issues;
  std::vector<GitHubCiRun> ci_runs;

  template <class V>
  void fields(V& v) {
    v.required("prs", prs);
    v.required("issues", issues);
    v.required("ciRuns", ci_runs);
  }
};

using GhArguments = std::array<std::string_view, 6>;

// The three runs, each with exactly these arguments.
inline constexpr GhArguments kPrListArguments = {"pr", "list", "--json", "number,title,state,author,updatedAt,url",
                                                 "--limit", "10"};
inline constexpr GhArguments kIssueListArguments = {"issue", "list", "--json",
                                                    "number,title,state,labels,updatedAt,url", "--limit", "10"};
inline constexpr GhArguments kRunListArguments = {"run", "list", "--json",
                                                  "databaseId,displayTitle,status,conclusion,url", "--limit", "5"};

// The standard output of one `gh` run in `folder`; nothing when it cannot be
// started, times out, exits with another code than 0 or prints anything but
// UTF-8. Its standard error is ignored.
std::optional<std::string> run_gh_json(const std::filesystem::path& folder, const GhArguments& arguments,
                                       std::chrono::milliseconds timeout = kGhTimeout);

// Pull requests, issues and CI runs, one `gh` run after the other; a kind
// whose run fails or whose output does not read as its records is empty,
// without touching the other two.
GitHubInfo collect_github_info(const std::filesystem::path& folder, std::chrono::milliseconds timeout = kGhTimeout);

// The command body: never fails.
GitHubInfo get_github_info_cmd(const std::string& workspace);

}  // namespace korvanel::github
