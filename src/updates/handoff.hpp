#pragma once
// Handing a verified download over to a script that outlives the program: it
// waits for the program to end, puts the new files in place and starts the
// program again, while the program exits on its own shortly after.
//
// On Linux the portable hand-off is a POSIX sh script started with an argv
// (every path single-quoted into it): it unpacks the zip into a new folder
// beside the install folder, swaps the two by rename, starts the new
// executable and removes the old folder only once the new program runs (a
// program that does not start gets its old folder back and is started as it
// was). The Windows scripts are kept for that platform and run through
// "powershell.exe" by name.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "base/result.hpp"

namespace korvanel::updates {

inline constexpr std::string_view kUpdaterProgressEvent = "updater-progress";
inline constexpr std::string_view kPortableStarted = "FallbackPortableStarted";
inline constexpr std::string_view kInstallerStarted = "FallbackInstallerStarted";
inline constexpr std::string_view kNoInstallFolder = "Unable to resolve current install directory";

// Waits of the timed exit (tests scale them).
struct HandoffTiming {
  std::chrono::milliseconds before_event{500};
  std::chrono::milliseconds before_exit{300};
  // How long the script waits for the program to end before it stops it.
  std::chrono::milliseconds process_wait{10000};
  // How long a relaunched program must keep running to count as started.
  std::chrono::milliseconds start_check{2000};
};
HandoffTiming handoff_timing();
void set_handoff_timing(HandoffTiming timing);

// The Linux portable script (the paths quoted into it).
std::string portable_update_sh_script(long pid, const std::filesystem::path& archive,
                                      const std::filesystem::path& install_folder,
                                      const std::filesystem::path& executable);
// Starts `sh -c <script>` detached.
Status run_update_sh(const std::string& script);

// The Windows scripts (paths with their quotes doubled) and their start.
std::string portable_update_powershell_script(long pid, const std::filesystem::path& archive,
                                              const std::filesystem::path& install_folder,
                                              const std::filesystem::path& executable);
std::string installer_update_powershell_script(long pid, const std::filesystem::path& installer,
                                               const std::filesystem::path& executable);
Status run_hidden_powershell(const std::string& script);
Status portable_update_script(long pid, const std::filesystem::path& archive,
                              const std::filesystem::path& install_folder, const std::filesystem::path& executable);
Status installer_update_script(long pid, const std::filesystem::path& installer,
                               const std::filesystem::path& executable);

// How the application ends once the hand-off is under way: the shell's
// orderly exit when there is a shell, else the process's own exit.
using ExitApplication = std::function<void(const app::AppHandle&, int code)>;
void set_update_exit(ExitApplication exit);  // tests and headless programs

// The timed exit, as a background task on the handle's runtime.
void exit_after_update_handoff(const app::AppHandle& app, std::string version, std::string_view event);

// The portable hand-off: the script for this platform, then the timed exit.
Status apply_portable_update(const app::AppHandle& app, const std::filesystem::path& archive,
                             const std::string& version);
// The installer hand-off. Installers are Windows programs: on Linux their
// script still goes to powershell.exe, whose absence is the failure.
Status run_update_installer(const app::AppHandle& app, const std::filesystem::path& installer,
                            const std::string& version);

}  // namespace korvanel::updates
