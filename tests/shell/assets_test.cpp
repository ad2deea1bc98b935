// The embedded web interface: every file of ui/ (and the pinned terminal
// widget) is in the table with its exact bytes, the main page's entry module
// as one bundle of what it imports, and nothing else answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

std::vector<std::string> preloaded_modules(std::string_view page) {
  std::vector<std::string> out;
  constexpr std::string_view kLink = "<link rel=\"modulepreload\" href=\"";
  for (auto at = page.find(kLink); at != std::string_view::npos; at = page.find(kLink, at)) {
    at += kLink.size();
    out.emplace_back(page.substr(at, page.find('"', at) - at));
  }
  return out;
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
    EXPECT_EQ(asset->path, "/" + relative);
    // The entry module is a bundle of what it imports, and the main page
    // names the modules it loads first (both checked below).
    if (relative == "main.js") continue;
    EXPECT_EQ(relative == "index.html" ? testing::without_preload_links(asset->bytes) : std::string(asset->bytes),
              read_whole(entry.path()))
        << relative;
  }
  EXPECT_GT(files, 0u);
  EXPECT_GE(asset_paths().size(), files);
}

TEST(Assets, TerminalWidgetComesFromNodeModules) {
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

// The table holds every file of ui/ and the five
// xterm.js files, and nothing else; the files the interface is made of are
// among them.
TEST(Assets, TheInterfaceTableHoldsEveryInterfaceFile) {
  const auto ui = testing::source_dir() / "ui";
  std::vector<std::string> expected = {"/lib/xterm.mjs", "/lib/xterm.css", "/lib/addon-fit.mjs",
                                       "/lib/addon-search.mjs", "/lib/addon-web-links.mjs"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    expected.push_back("/" + std::filesystem::relative(entry.path(), ui).generic_string());
  }
  std::vector<std::string> actual;
  std::size_t bridge = 0;
  for (auto path : asset_paths()) {
    if (path.starts_with("/bridge/")) ++bridge;
    actual.emplace_back(path);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(bridge, 1u) << "one module under /bridge/";
  for (const char* named :
       {"/index.html", "/main.js", "/styles.css", "/icons/icon-32.png", "/app/init.js", "/app/state.js",
        "/app/events.js", "/app/agent-shell.js", "/widgets/components.js", "/remote-desktop.html",
        "/remote-desktop-main.js", "/remote-desktop.css", "/remote.html", "/remote.js", "/remote-proxy.js",
        "/features/access.js", "/features/account.js", "/features/approvals.js", "/features/audit.js",
        "/features/auth-flow.js", "/features/cloud.js", "/features/context-bar.js", "/features/controller.js",
        "/features/controllers.js", "/features/devices.js", "/features/navigation.js",
        "/features/organization.js", "/features/remote-access-modes.js", "/features/remote-access.js",
        "/features/remote-desktop-launcher.js", "/features/remote-desktop-view.js",
        "/features/remote-desktop-session.js", "/features/remote-desktop.js",
        "/features/remote-workspace.js", "/features/sessions.js", "/features/settings.js",
        "/features/terminals.js", "/features/workstation-canonical.js",
        "/features/workstations.js"}) {
    EXPECT_NE(std::find(actual.begin(), actual.end(), named), actual.end()) << named;
  }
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

// `specifier` as the page at `from` resolves it ("../lib/x.mjs" from
// "/main.js" is "/lib/x.mjs": a path does not climb above the root).
std::string resolved(std::string_view from, std::string_view specifier) {
  return (std::filesystem::path(from).parent_path() / specifier).lexically_normal().generic_string();
}

// The main page's entry module holds every module it imports, the ones it
// imports later (the automation methods) included, each under a heading
// with its path; it imports nothing at its start. What it still imports is
// the terminal widget, and each of those paths, resolved from the entry
// module, is an embedded file. The other pages' modules are not in it.
TEST(Assets, TheMainPageEntryModuleIsOneBundle) {
  const auto bundle = find_asset("/main.js");
  ASSERT_TRUE(bundle.has_value());
  const std::string_view text = bundle->bytes;
  const auto holds = [&](std::string_view module) {
    return text.find("\n// " + std::string(module) + "\n") != std::string_view::npos;
  };
  for (const char* module : {"main.js", "app/init.js", "features/terminals.js", "features/terminal-output.js",
                             "features/remote-desktop-launcher.js", "app/automation.js", "app/automation-api.js",
                             "app/automation-account.js", "bridge/shell.js"}) {
    EXPECT_TRUE(holds(module)) << module;
  }
  for (const char* module : {"remote.js", "remote-desktop-main.js", "features/remote-desktop.js",
                             "features/remote-desktop-viewer-input.js", "remote-proxy.js"}) {
    EXPECT_FALSE(holds(module)) << module;
  }
  EXPECT_EQ(text.find("\nimport "), std::string_view::npos) << "a static import left in the bundle";

  std::vector<std::string> imported;
  constexpr std::string_view kImport = "import(\"";
  for (auto at = text.find(kImport); at != std::string_view::npos; at = text.find(kImport, at)) {
    at += kImport.size();
    imported.push_back(resolved("/main.js", text.substr(at, text.find('"', at) - at)));
  }
  std::sort(imported.begin(), imported.end());
  EXPECT_EQ(imported, (std::vector<std::string>{"/lib/addon-fit.mjs", "/lib/addon-search.mjs",
                                                "/lib/addon-web-links.mjs", "/lib/xterm.mjs"}));
  for (const auto& path : imported) EXPECT_TRUE(find_asset(path).has_value()) << path;
}

// The main page asks for its entry module, and for nothing more, as its head
// is read.
TEST(Assets, TheMainPagePreloadsItsEntryModule) {
  const auto page = find_asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(preloaded_modules(page->bytes), std::vector<std::string>{"main.js"});
  EXPECT_LT(page->bytes.find("modulepreload"), page->bytes.find("</head>"));
}

}  // namespace
}  // namespace korvanel::shell
