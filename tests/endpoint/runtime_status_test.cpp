// The endpoint runtime status of a desktop bundle on a fresh tree, with
// logon autostart configured and removed, and the status readers' own
// fallbacks; the inventory it stands on, checked for its schema.
#include <unistd.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "endpoint/autostart.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "endpoint/inventory.hpp"
#include "endpoint/runtime_status.hpp"
#include "endpoint/service_host_status.hpp"
#include "os/autostart_entry.hpp"

namespace korvanel::endpoint::test {
namespace {

class RuntimeStatusTest : public BundleTest {
 protected:
  // Pointing XDG_CONFIG_DIRS into the fixture's data folder makes the all-users autostart folder a
  // test-controlled path.
  RuntimeStatusTest() { env_.set("XDG_CONFIG_DIRS", (data() / "xdg").string()); }

  // On failure this records the error through EXPECT_TRUE and returns an empty Json, so the test
  // continues.
  Json status() {
    auto s = get_endpoint_runtime_status();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  }
  // The per-user autostart folder under the fixture's home directory.
  fs::path autostart() const { return home_.home() / ".config" / "autostart"; }
};

TEST_F(RuntimeStatusTest, FreshDesktopBundle) {
  const Json s = status();
  EXPECT_EQ(s["installHealth"]["status"], "healthy");
  EXPECT_EQ(s["executablePath"], exe().string());
  EXPECT_EQ(s["endpointAgent"]["installStatus"], "desktop_bundle_only");
  EXPECT_EQ(s["endpointAgent"]["nextStep"], "install_service_host");
  EXPECT_EQ(s["endpointAgent"]["health"]["status"], "not_installed");
  EXPECT_EQ(s["recommendation"]["nextStep"], "bootstrap_interactive_autostart");
  EXPECT_EQ(s["launch"]["managedMode"], "interactive_only");
  EXPECT_EQ(s["launch"]["service"]["present"], false);
  EXPECT_EQ(s["endpointAgent"]["artifacts"]["targetServiceHostBinary"], install_binary().string());
  EXPECT_EQ(s["endpointAgent"]["artifacts"]["desktopBundleRoot"], desktop().string());
  // The first read fills the empty staging folder.
  const Json& staging = s["endpointAgent"]["installPlan"]["stagingStatus"];
  EXPECT_EQ(staging["ok"], true);
  // Staging fills bundle() from the desktop bundle. The copied agent has the desktop executable's
  // content.
  EXPECT_EQ(staging["bundleRoot"], bundle().string());
  EXPECT_EQ(staging["ready"], true) << staging.dump();
  EXPECT_EQ(file_text(bundle() / "agent"), "desktop executable v1");
  EXPECT_TRUE(staging["version"].is_string());
  // With no promotion file, present is false and the status still names the file it looked for.
  EXPECT_EQ(s["endpointAgent"]["promotionStatus"],
            (Json{{"ok", true}, {"present", false}, {"statusFile", (runtime() / "endpoint-agent-promotion-status.json").string()}}));
}

TEST_F(RuntimeStatusTest, ConfigureWritesTheEntryAndTheStatusSeesIt) {
  auto configured = configure_interactive_autostart({});
  ASSERT_TRUE(configured) << configured.error();
  // On this platform the method is a startup shortcut, and no scheduled-task error key is added.
  EXPECT_EQ((*configured)["method"], "startup_shortcut");
  EXPECT_FALSE(configured->contains("scheduledTaskError"));
  const fs::path entry = autostart() / "Korvanel Interactive Autostart.desktop";
  // Exact entry text. Exec quotes the executable path, and there are no arguments in interactive
  // mode.
  EXPECT_EQ(file_text(entry), "[Desktop Entry]\nType=Application\nName=Korvanel Interactive Autostart\n"
                              "Comment=Starts Korvanel Desktop at logon for interactive endpoint management bootstrap.\n"
                              "Exec=\"" + exe().string() + "\"\n");
  EXPECT_EQ((*configured)["recommendation"]["nextStep"], "startup_shortcut_present");
  EXPECT_EQ((*configured)["recommendation"]["notes"][0],
            "Interactive autostart bootstrap is configured through the desktop autostart folder.");
  EXPECT_EQ((*configured)["launch"]["managedMode"], "startup_shortcut_bootstrap");
  EXPECT_EQ((*configured)["launch"]["targetMode"], "interactive_app");
  EXPECT_EQ((*configured)["launch"]["unattendedConfigured"], true);
  EXPECT_EQ((*configured)["launch"]["startupShortcutCurrentUser"], true);

  model::InteractiveAutostartArgs background;
  background.background_host = true;
  background.task_path = "\\Korvanel\\";  // no meaning here
  // Configuring again rewrites the same entry. The background-host flag adds --background-host to
  // Exec and changes the Comment.
  auto again = configure_interactive_autostart(background);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(file_text(entry).find("Comment=Starts Korvanel Desktop at logon in unattended background-host mode.\n"
                                  "Exec=\"" + exe().string() + "\" --background-host\n"),
            std::string::npos)
      << file_text(entry);
  EXPECT_EQ((*again)["launch"]["targetMode"], "background_host");
  EXPECT_EQ((*again)["recommendation"]["notes"][0],
            "Background host bootstrap is configured through the desktop autostart folder.");

  auto removed = remove_interactive_autostart({});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["removed"], true);
  // Removal deletes the entry, and the returned status reports the current-user shortcut as false
  // again.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ((*removed)["recommendation"]["nextStep"], "bootstrap_interactive_autostart");
  EXPECT_EQ((*removed)["launch"]["startupShortcutCurrentUser"], false);
}

TEST_F(RuntimeStatusTest, NamesStayInsideTheFolderAndRemoveOnlyTheirFile) {
  write_text(autostart() / "other.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n");
  model::InteractiveAutostartArgs args;
  // A slash becomes an underscore in the file name, while Name keeps the text as given. Pattern
  // characters stay literal in both.
  args.task_name = "It's a/b (.*)+? $x";
  ASSERT_TRUE(configure_interactive_autostart(args));
  const fs::path entry = autostart() / "It's a_b (.*)+? $x.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(file_text(entry).find("Name=It's a/b (.*)+? $x\n"), std::string::npos);

  args.task_name = "   ";  // blank: the default name
  auto nothing_there = remove_interactive_autostart(args);
  ASSERT_TRUE(nothing_there) << nothing_there.error();
  // Removing the default-named entry reports removed as true even though there was none. The
  // custom entry is left alone.
  EXPECT_EQ((*nothing_there)["removed"], true);
  EXPECT_TRUE(fs::exists(entry));

  args.task_name = "It's a/b (.*)+? $x";
  ASSERT_TRUE(remove_interactive_autostart(args));
  EXPECT_FALSE(fs::exists(entry));
  // Removal deletes only the file derived from the given name, so the unrelated entry remains.
  EXPECT_TRUE(fs::exists(autostart() / "other.desktop"));

  args.task_name = "../escape";
  // A name that would leave the autostart folder is refused by both configure and remove.
  EXPECT_FALSE(configure_interactive_autostart(args));
  EXPECT_FALSE(remove_interactive_autostart(args));
  args.task_name = " spaced ";  // used as given
  ASSERT_TRUE(configure_interactive_autostart(args));
  EXPECT_TRUE(fs::exists(autostart() / " spaced .desktop"));
}

TEST_F(RuntimeStatusTest, EntriesForEveryUserAndForOtherProgramsAreToldApart) {
  const auto write_entry = [](const fs::path& dir, const std::vector<std::string>& command) {
    // Builds each entry through os::autostart_entry_text, the same writer configure uses.
    write_text(dir / "k.desktop", os::autostart_entry_text({.name = "k", .comment = "", .command = command}));
  };
  // An all-users entry for this executable counts, and its upper-case flag is still read as
  // background_host.
  write_entry(data() / "xdg" / "autostart", {exe().string(), "--BACKGROUND-HOST"});
  // A current-user entry for another program is not counted as this program's shortcut.
  write_entry(autostart(), {"/usr/bin/korvanel-elsewhere"});
  const Json s = status();
  EXPECT_EQ(s["launch"]["startupShortcutAllUsers"], true);
  EXPECT_EQ(s["launch"]["startupShortcutCurrentUser"], false);
  EXPECT_EQ(s["launch"]["targetMode"], "background_host");
  EXPECT_EQ(s["launch"]["managedMode"], "startup_shortcut_bootstrap");
  // As in the launch rows, an all-users entry leaves the recommendation unchanged.
  EXPECT_EQ(s["recommendation"]["nextStep"], "bootstrap_interactive_autostart");
}

TEST_F(RuntimeStatusTest, ReadersFallBackOnBrokenFiles) {
  write_text(runtime() / "endpoint-agent-promotion-status.json", "{\"ok\": tru");
  // Truncated JSON yields ok false and present false, not an error.
  EXPECT_EQ(read_promotion_status(), (Json{{"ok", false}, {"present", false}}));
  write_text(runtime() / "endpoint-agent-promotion-status.json", R"({"phase":"copy","state":"running"})");
  const Json promotion = read_promotion_status();
  EXPECT_EQ(promotion["present"], true);
  // Fields from a readable file are returned with present set to true.
  EXPECT_EQ(promotion["phase"], "copy");

  // A running service host reports the helper it supervises.
  ASSERT_TRUE(write_service_host_status("service_host", static_cast<std::uint32_t>(::getpid()), now_ms(),
                                        fs::read_symlink("/proc/self/exe").string(), true));
  // Rereads the written host status and adds a supervision block reporting a session and a ready
  // helper.
  auto stored = json::parse_json(*read_file(runtime() / "service-host-status.json"));
  ASSERT_TRUE(stored);
  (*stored)["supervision"] = {{"interactiveSessionPresent", true},
                              {"sessionHelper", {{"present", true}, {"running", true}, {"ready", true}}}};
  write_json(runtime() / "service-host-status.json", *stored);
  // With an empty runtime object, the facts are observed from the status files and the running
  // process.
  const RuntimeFacts f = observe_endpoint_runtime(Json::object());
  EXPECT_TRUE(f.service_host_running);
  EXPECT_TRUE(f.interactive_session_present);
  EXPECT_TRUE(f.session_helper_ready);
  EXPECT_FALSE(f.service_registered);
  // The recorded executable is the test binary, not the install target, so the runtime does not
  // match.
  EXPECT_FALSE(f.runtime_matches_target);
  // A running host with a ready helper is enough for canonical_agent_ready, even though the
  // service is not registered.
  EXPECT_EQ(assess_endpoint_runtime(f)["endpointAgent"]["installStatus"], "canonical_agent_ready");
  // Without a runtime object the health comes from the running executable.
  EXPECT_EQ(f.install_health["installDir"], desktop().string());
}

TEST_F(RuntimeStatusTest, InventoryHasItsSchema) {
  auto inv = collect_endpoint_inventory();
  ASSERT_TRUE(inv) << inv.error();
  for (const Json* part : {&inv->inventory, &inv->posture, &inv->runtime}) {
    EXPECT_EQ((*part)["schemaVersion"], 1);
    // Formatted as round_trip_utc: 19 date-time characters, a dot, seven fraction digits and a Z,
    // giving 28 characters.
    const std::string at = (*part)["collectedAt"];
    EXPECT_EQ(at.size(), 28u) << at;  // 2026-12-16T13:42:54.1230000Z
    EXPECT_EQ(at.back(), 'Z');
  }
  for (const char* key : {"host", "os", "hardware", "storage"}) EXPECT_TRUE(inv->inventory[key].is_object()) << key;
  EXPECT_TRUE(inv->inventory["host"]["hostname"].is_string());
  EXPECT_TRUE(inv->inventory["hardware"]["logicalCores"].is_number_unsigned());
  // volumeCount must equal the length of the volumes array.
  EXPECT_EQ(inv->inventory["storage"]["volumeCount"], inv->inventory["storage"]["volumes"].size());
  // Expected posture values here: encryption unsupported, no antivirus products, and firewall
  // state unknown (null).
  EXPECT_EQ(inv->posture["bitlocker"]["supported"], false);
  EXPECT_EQ(inv->posture["defender"]["productNames"], Json::array());
  EXPECT_TRUE(inv->posture["firewall"]["publicEnabled"].is_null());
  const Json& launch = inv->runtime["launch"];
  for (const char* key : {"unattendedConfigured", "startupShortcutCurrentUser", "startupShortcutAllUsers",
                          "registryRunCurrentUser", "registryRunLocalMachine"}) {
    EXPECT_TRUE(launch[key].is_boolean()) << key;
  }
  // No scheduled task is present in this test environment.
  EXPECT_EQ(launch["scheduledTask"]["present"], false);
  EXPECT_EQ(inv->runtime["execution"]["currentExePath"], exe().string());
  EXPECT_EQ(inv->runtime["installHealth"]["status"], "healthy");
  EXPECT_TRUE(inv->runtime["execution"]["elevated"].is_boolean());
}

TEST(InventoryParts, SizesTimesAndPostureCounts) {
  EXPECT_EQ(size_gb(0), 0.0);
  // size_gb divides bytes by 2^30, so exactly 2^30 bytes is 1.0.
  EXPECT_EQ(size_gb(1ull << 30), 1.0);
  // 0.25 GiB and 0.75 GiB are halves at one decimal: to even.
  EXPECT_EQ(size_gb((1ull << 30) / 4), 0.2);
  EXPECT_EQ(size_gb(3 * (1ull << 30) / 4), 0.8);
  // 1700000000123 ms is 1700000000 s plus 123 ms. The seven-digit fraction prints the milliseconds
  // as 1230000.
  EXPECT_EQ(round_trip_utc(1700000000123), "2023-11-14T22:13:20.1230000Z");
  EXPECT_EQ(round_trip_utc(0), "1970-01-01T00:00:00.0000000Z");

  const Json posture = posture_part(Json::array({{{"encrypted", true}}, {{"encrypted", false}}, {{"encrypted", true}}}), "t");
  // Of three volumes with a known state, two are encrypted and one is not. systemDriveProtected
  // stays null with these entries.
  EXPECT_EQ(posture["bitlocker"]["protectedVolumeCount"], 2);
  EXPECT_EQ(posture["bitlocker"]["knownVolumeCount"], 3);
  EXPECT_EQ(posture["bitlocker"]["unprotectedVolumeCount"], 1);
  EXPECT_TRUE(posture["bitlocker"]["systemDriveProtected"].is_null());

  const Json service{{"present", true}};
  // A present service decides configuredMode, whatever the shortcut facts say.
  EXPECT_EQ(launch_part(service, {.matched = true, .background = true}, {})["configuredMode"], "service");
  // targetMode is service even when the shortcut facts are empty.
  EXPECT_EQ(launch_part(service, {}, {})["targetMode"], "service");
  const Json none = launch_part(Json{{"present", false}}, {}, {});
  // With nothing present, the mode is interactive_only and nothing is configured for unattended
  // launch.
  EXPECT_EQ(none["configuredMode"], "interactive_only");
  EXPECT_EQ(none["unattendedConfigured"], false);
}

}  // namespace
}  // namespace korvanel::endpoint::test
