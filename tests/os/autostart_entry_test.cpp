// Autostart entries: the file a name becomes, the command line written by
// the desktop-entry quoting rules and read back the way a session runs it.
#include <gtest/gtest.h>

#include "os/autostart_entry.hpp"
#include "support/test_env.hpp"

namespace korvanel::os {
namespace {

namespace fs = std::filesystem;

TEST(AutostartEntry, NamesBecomeOneFileInsideTheFolder) {
  const fs::path dir = "/home/u/.config/autostart";
  struct Case {
    std::string name;
    std::string file;
  };
  // Slashes, NUL and newline become "_", while regex-like characters stay as they are. The case
  // beginning with "." is expected to be refused rather than mapped, which the loop checks with
  // starts_with('.').
  const std::vector<Case> cases = {
      {"Korvanel Interactive Autostart", "Korvanel Interactive Autostart.desktop"},
      {"../../.bashrc", ".._.._.bashrc.desktop"},
      {std::string("a\0b\nc", 5), "a_b_c.desktop"},
      {"x/y", "x_y.desktop"},
      {"(a|b)*.+?[c]$", "(a|b)*.+?[c]$.desktop"},
  };
  for (const auto& c : cases) {
    auto path = autostart_entry_path(dir, c.name);
    if (c.name.starts_with('.')) {
      EXPECT_FALSE(path);
      continue;
    }
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path(), dir);
    EXPECT_EQ(path->filename(), c.file);
  }
  EXPECT_FALSE(autostart_entry_path(dir, ".hidden"));
  EXPECT_FALSE(autostart_entry_path(dir, ".."));
  // 247 characters plus the 8 of ".desktop" make 255, which is accepted; 250 would make 258 and is
  // refused.
  EXPECT_FALSE(autostart_entry_path(dir, std::string(250, 'a')));
  EXPECT_TRUE(autostart_entry_path(dir, std::string(247, 'a')));
}

TEST(AutostartEntry, ExecQuotingRoundTrips) {
  const std::vector<std::vector<std::string>> commands = {
      {"/opt/korvanel/korvanel"},
      {"/home/O'Brien/my apps/korvanel", "--background-host"},
      {"/tmp/a\"b`c$d\\e%f", "--x=%u"},
      {"/tmp/new\nline\tand tab"},
  };
  for (const auto& command : commands) {
    // The value must hold no newline, since an Exec line ends at one, and parsing it must give
    // back the exact argument list.
    const std::string value = desktop_exec_value(command);
    EXPECT_EQ(value.find('\n'), std::string::npos) << value;
    EXPECT_EQ(parse_desktop_exec(value), command) << value;
  }
  // Arguments with a space go in double quotes. A "$" inside quotes is escaped with a backslash,
  // and that backslash is itself doubled. "%" is doubled whether quoted or not, and "100%" needs
  // no quotes.
  EXPECT_EQ(desktop_exec_value({"/a b/c$", "100%", "a b"}), R"("/a b/c\\$" 100%% "a b")");
}

TEST(AutostartEntry, ReadsExecAsTheSessionWould) {
  // Field codes such as %U are dropped when the line is read.
  EXPECT_EQ(parse_desktop_exec("/usr/bin/app %U --flag"), (std::vector<std::string>{"/usr/bin/app", "--flag"}));
  // "\\s" is a blank before the quoting rules apply, so it still separates.
  EXPECT_EQ(parse_desktop_exec("app\\sname x"), (std::vector<std::string>{"app", "name", "x"}));
  EXPECT_EQ(parse_desktop_exec("\"app\\sname\" x"), (std::vector<std::string>{"app name", "x"}));
  // An unterminated quote or a line of blanks yields no command.
  EXPECT_FALSE(parse_desktop_exec("\"/unterminated").has_value());
  EXPECT_FALSE(parse_desktop_exec("   ").has_value());

  // Only the Exec of the [Desktop Entry] group counts, so the action group's Exec is skipped.
  // Spaces around "=" are allowed, and the value comes back raw with its quotes.
  EXPECT_EQ(desktop_entry_exec("[Desktop Action x]\nExec=other\n[Desktop Entry]\nName=a\nExec = \"/b\"\n"), "\"/b\"");
  EXPECT_FALSE(desktop_entry_exec("[Other]\nExec=x\n").has_value());
  // The key must be exactly Exec; a longer key that starts with it does not match.
  EXPECT_FALSE(desktop_entry_exec("[Desktop Entry]\nExecutable=x\n").has_value());
}

TEST(AutostartEntry, TextKeepsEveryValueOnItsLine) {
  const std::string text = autostart_entry_text(
      {.name = "Evil\nExec=/bin/sh", .comment = "two\nlines", .command = {"/opt/korvanel/korvanel"}});
  // A newline in a name or comment is written as a backslash followed by n. "Exec=/bin/sh"
  // therefore stays inside Name, and the only Exec line is the command's.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Evil\\nExec=/bin/sh\nComment=two\\nlines\n"
            "Exec=\"/opt/korvanel/korvanel\"\n");
  EXPECT_EQ(desktop_entry_exec(text), "\"/opt/korvanel/korvanel\"");
}

TEST(AutostartEntry, Folders) {
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  EXPECT_EQ(user_autostart_dir(), home.home() / ".config" / "autostart");
  // The relative entry in XDG_CONFIG_DIRS is dropped; with the variable unset, /etc/xdg is used.
  env.set("XDG_CONFIG_DIRS", "/etc/xdg-a:relative:/etc/xdg-b");
  EXPECT_EQ(system_autostart_dirs(), (std::vector<fs::path>{"/etc/xdg-a/autostart", "/etc/xdg-b/autostart"}));
  env.unset("XDG_CONFIG_DIRS");
  EXPECT_EQ(system_autostart_dirs(), std::vector<fs::path>{"/etc/xdg/autostart"});
}

}  // namespace
}  // namespace korvanel::os
