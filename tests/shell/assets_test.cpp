// The embedded web interface: every file of ui/ (and the pinned terminal
// widget) is in the table with its exact bytes, and nothing else answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#include "support/test_env.hpp"

namespace korvanel::shell {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Assets, EveryUiFileIsEmbeddedWithItsBytes) {
  const auto ui = testing::source_dir() / "ui";
  ASSERT_TRUE(std::filesystem::is_directory(ui)) << ui;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), ui).generic_string();
    if (relative.front() == '.' || relative.find("/.") != std::string::npos) continue;
    ++files;
    const auto asset = find_asset("/" + relative);
    ASSERT_TRUE(asset.has_value()) << relative;
    EXPECT_EQ(asset->bytes, read_whole(entry.path())) << relative;
    EXPECT_EQ(asset->path, "/" + relative);
  }
  EXPECT_GT(files, 0u);
  EXPECT_GE(asset_paths().size(), files);
}

TEST(Assets, TerminalWidgetComesFromNodeModulesWhenPinned) {
  const auto lock = testing::source_dir() / "package-lock.json";
  if (!std::filesystem::exists(lock) || read_whole(lock).find("\"node_modules/@xterm/xterm\"") == std::string::npos) {
    GTEST_SKIP() << "package-lock.json does not pin @xterm/xterm yet";
  }
  const auto modules = testing::source_dir() / "node_modules";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/lib/xterm.mjs", "@xterm/xterm/lib/xterm.mjs"},
      {"/lib/xterm.css", "@xterm/xterm/css/xterm.css"},
      {"/lib/addon-fit.mjs", "@xterm/addon-fit/lib/addon-fit.mjs"},
      {"/lib/addon-search.mjs", "@xterm/addon-search/lib/addon-search.mjs"},
      {"/lib/addon-web-links.mjs", "@xterm/addon-web-links/lib/addon-web-links.mjs"},
  };
  for (const auto& [path, source] : files) {
    const auto asset = find_asset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->bytes, read_whole(modules / source)) << path;
  }
}

// Once the interface is there, the table holds exactly its 59 files.
TEST(Assets, TheInterfaceTableHasItsFiftyNineFiles) {
  if (!std::filesystem::exists(testing::source_dir() / "ui/main.js")) {
    GTEST_SKIP() << "the interface's files are not in ui/ yet (only the placeholder page)";
  }
  std::vector<std::string> expected = {
      "/index.html", "/main.js", "/styles.css", "/icons/icon-32.png", "/app/init.js", "/app/state.js",
      "/app/events.js", "/app/agent-shell.js", "/app/automation.js", "/app/automation-api.js",
      "/app/automation-match.js", "/app/automation-page.js", "/app/automation-terminals.js", "/ui/components.js",
      "/lib/xterm.mjs", "/lib/xterm.css", "/lib/addon-fit.mjs", "/lib/addon-search.mjs", "/lib/addon-web-links.mjs",
      "/remote-desktop.html", "/remote-desktop-main.js", "/remote-desktop.css", "/remote.html", "/remote.js", "/remote-proxy.js"};
  for (const char* feature :
       {"access", "account", "approvals", "audit", "auth-flow", "cloud", "context-bar", "controller", "controllers",
        "devices", "fleet", "grid-layout", "navigation", "organization", "remote-access-modes", "remote-access",
        "remote-desktop-launcher", "remote-desktop-media", "remote-desktop-negotiation", "remote-desktop-runtime",
        "remote-desktop-session", "remote-desktop-webrtc", "remote-desktop", "remote-workspace", "session-list", "sessions",
        "settings", "terminal-output", "terminal-panel", "terminals", "usage", "workstation-canonical", "workstations"}) {
    expected.push_back("/features/" + std::string(feature) + ".js");
  }
  std::vector<std::string> bridge;
  std::vector<std::string> actual;
  for (auto path : asset_paths()) {
    if (path.starts_with("/bridge/")) bridge.emplace_back(path);
    else actual.emplace_back(path);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(bridge.size(), 1u) << "one module under /bridge/";
  EXPECT_EQ(asset_paths().size(), 59u);
}

TEST(Assets, LookupsThatFindNothing) {
  for (const char* path : {"/", "", "index.html", "/INDEX.HTML", "/index.html?x=1", "/../ui/index.html",
                           "/nothing.js", "/index.html/"}) {
    EXPECT_FALSE(find_asset(path).has_value()) << path;
  }
}

TEST(Assets, MimeTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/lib/xterm.mjs", "text/javascript; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/icons/icon-32.png", "image/png"},
      {"/a.SVG", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(Assets, ShellResources) {
  const auto script = find_shell_resource("page_bridge.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find("__KORVANEL_SHELL__"), std::string_view::npos);
  const auto icon = find_shell_resource("icon.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(find_shell_resource("missing").has_value());
}

}  // namespace
}  // namespace korvanel::shell
