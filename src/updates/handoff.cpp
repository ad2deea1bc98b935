/*
 * Hands a downloaded update to a detached script and then ends the program on a timer.
 * apply_portable_update and run_update_installer both go through start_handoff, which starts the
 * platform script and calls exit_after_update_handoff only if that start succeeds. The scripts
 * read the shared HandoffTiming, and the exit reads the shared ExitApplication override. With the
 * default timings, the program emits its event and exits within 800 ms, before the script's first
 * 0.9 s sleep ends.
 */
#include "updates/handoff.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runtime_asio.hpp"
#include "os/paths.hpp"
#include "os/pty.hpp"
#include "shell/shell_handle.hpp"

namespace korvanel::updates {
namespace {

// These are process-wide settings read at the moment of use, so a change applies to the next
// script built or the next exit scheduled.
Guarded<HandoffTiming> g_timing;
Guarded<ExitApplication> g_exit;

// Formats milliseconds as seconds with three decimals for sh's sleep: 2000 gives "2.000" and 1500
// gives "1.500".
std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{}.{:03}", ms.count() / 1000, ms.count() % 1000);
}

// A path inside a single-quoted PowerShell literal.
std::string ps(const std::filesystem::path& path) { return os::powershell_quote(path.string()); }

void default_exit(const app::AppHandle& app, int code) {
  if (auto shell = shell::shell_of(*app.state)) {
    shell->quit(code);
    return;
  }
  std::exit(code);
}

// The pid and the executable are read before anything starts, and an empty executable path fails
// at once. A start that fails returns its error and leaves the program running; the timed exit is
// scheduled only after a successful start.
Status start_handoff(const app::AppHandle& app, const std::string& version, std::string_view event,
                     const std::function<Status(long, const std::filesystem::path&)>& start) {
  const long pid = static_cast<long>(::getpid());
  const auto executable = os::executable_path();
  if (executable.empty()) return fail(std::string("Unable to resolve the running executable"));
  if (auto started = start(pid, executable); !started) return started;
  exit_after_update_handoff(app, version, event);
  return {};
}

}  // namespace

HandoffTiming handoff_timing() { return g_timing.get(); }

void set_handoff_timing(HandoffTiming timing) { g_timing.set(timing); }

void set_update_exit(ExitApplication exit) { g_exit.set(std::move(exit)); }

// Returns the script text only; run_update_sh starts it. The stage folder is made by mktemp inside
// the install folder's parent, so both moves stay within one directory. A new folder that fails to
// start is kept beside the install folder as .NAME.failed-PID.
std::string portable_update_sh_script(long pid, const std::filesystem::path& archive,
                                      const std::filesystem::path& install_folder,
                                      const std::filesystem::path& executable) {
  // Top-level entries of the old folder are copied into the stage only when the release has no
  // entry of that name. The three globs cover plain, dot and double-dot names, and the -e/-L test
  // skips patterns that matched nothing while still copying dangling links.
  const auto timing = handoff_timing();
  // The wait loop polls every 0.1 s, so the tick count is the wait divided by 100 ms, with a
  // minimum of one. The default 10000 ms gives 100 polls, after which the program is sent SIGKILL.
  // The relaunch counts as started if it is still alive after start_check or has already exited
  // with status 0.
  const long wait_ticks = std::max<long>(1, timing.process_wait.count() / 100);
  // Each step checks its own outcome: up to the swap the old folder is
  // untouched, and after it the old folder comes back unless the new
  // program starts.
  return fmt::format(
      "pid={pid}; archive={archive}; install={install}; exe={exe}\n"
      "sleep 0.9\n"
      "n=0\n"
      "while kill -0 \"$pid\" 2>/dev/null; do\n"
      "  n=$((n + 1))\n"
      "  if [ \"$n\" -ge {ticks} ]; then kill -9 \"$pid\" 2>/dev/null; sleep 0.2; break; fi\n"
      "  sleep 0.1\n"
      "done\n"
      "parent=$(dirname -- \"$install\") || exit 1\n"
      "name=$(basename -- \"$install\") || exit 1\n"
      "program=$(basename -- \"$exe\") || exit 1\n"
      "stage=$(mktemp -d \"$parent/.$name.new-XXXXXX\") || exit 1\n"
      "if ! unzip -q -o \"$archive\" -d \"$stage\" || [ ! -f \"$stage/$program\" ]; then rm -rf -- \"$stage\"; "
      "exit 1; fi\n"
      "chmod u+x \"$stage/$program\" || {{ rm -rf -- \"$stage\"; exit 1; }}\n"
      // What the release does not carry stays: the configuration, the
      // workflows and logs that live beside the program.
      "for entry in \"$install\"/* \"$install\"/.[!.]* \"$install\"/..?*; do\n"
      "  [ -e \"$entry\" ] || [ -L \"$entry\" ] || continue\n"
      "  base=$(basename -- \"$entry\") || {{ rm -rf -- \"$stage\"; exit 1; }}\n"
      "  if [ ! -e \"$stage/$base\" ] && [ ! -L \"$stage/$base\" ]; then\n"
      "    cp -pPR -- \"$entry\" \"$stage/\" || {{ rm -rf -- \"$stage\"; exit 1; }}\n"
      "  fi\n"
      "done\n"
      "old=\"$parent/.$name.old-$$\"\n"
      "mv -- \"$install\" \"$old\" || {{ rm -rf -- \"$stage\"; exit 1; }}\n"
      "if ! mv -- \"$stage\" \"$install\"; then mv -- \"$old\" \"$install\"; rm -rf -- \"$stage\"; exit 1; fi\n"
      "\"$exe\" </dev/null >/dev/null 2>&1 &\n"
      "new=$!\n"
      "sleep {start}\n"
      "if kill -0 \"$new\" 2>/dev/null; then rm -rf -- \"$old\"; exit 0; fi\n"
      "if wait \"$new\"; then rm -rf -- \"$old\"; exit 0; fi\n"
      "mv -- \"$install\" \"$parent/.$name.failed-$$\" && mv -- \"$old\" \"$install\"\n"
      "\"$exe\" </dev/null >/dev/null 2>&1 &\n"
      "exit 1\n",
      fmt::arg("pid", pid), fmt::arg("archive", os::posix_quote(archive.string())),
      fmt::arg("install", os::posix_quote(install_folder.string())),
      fmt::arg("exe", os::posix_quote(executable.string())), fmt::arg("ticks", wait_ticks),
      fmt::arg("start", seconds_text(timing.start_check)));
}

// The script is one argv element to sh -c, so its paths are parsed only through the quoting the
// builder added; output is discarded and the child is not waited for.
Status run_update_sh(const std::string& script) {
  ProcessOptions options;
  options.argv = {"sh", "-c", script};
  options.stdout_mode = OutputMode::Discard;
  options.stderr_mode = OutputMode::Discard;
  return spawn_detached(options);
}

std::string portable_update_powershell_script(long pid, const std::filesystem::path& archive,
                                              const std::filesystem::path& install_folder,
                                              const std::filesystem::path& executable) {
  // Unlike the sh script, this one waits a fixed 10 seconds instead of using HandoffTiming, and it
  // overwrites only korvanel.exe, the session helper and mcp-dist in place. With
  // ErrorActionPreference set to Stop, a failing step ends the script before the relaunch.
  return fmt::format(
      "$ErrorActionPreference='Stop'; Start-Sleep -Milliseconds 900; try {{ Wait-Process -Id {} -Timeout 10 }} catch "
      "{{ try {{ Stop-Process -Id {} -Force }} catch {{}} }}; $archive='{}'; $installDir='{}'; $stage=Join-Path "
      "([System.IO.Path]::GetDirectoryName($archive)) ('portable-' + [guid]::NewGuid().ToString('N')); New-Item "
      "-ItemType Directory -Force -Path $stage | Out-Null; Expand-Archive -LiteralPath $archive -DestinationPath "
      "$stage -Force; Copy-Item (Join-Path $stage 'korvanel.exe') (Join-Path $installDir 'korvanel.exe') -Force; if "
      "(Test-Path (Join-Path $stage 'korvanel-session-helper.exe')) {{ Copy-Item (Join-Path $stage "
      "'korvanel-session-helper.exe') (Join-Path $installDir 'korvanel-session-helper.exe') -Force }}; if (Test-Path "
      "(Join-Path $stage 'mcp-dist')) {{ if (-not (Test-Path (Join-Path $installDir 'mcp-dist'))) {{ New-Item "
      "-ItemType Directory -Force -Path (Join-Path $installDir 'mcp-dist') | Out-Null }}; Copy-Item (Join-Path $stage "
      "'mcp-dist\\*') (Join-Path $installDir 'mcp-dist') -Recurse -Force }}; if (Test-Path '{}') {{ Start-Process "
      "-FilePath '{}' }}",
      pid, pid, ps(archive), ps(install_folder), ps(executable), ps(executable));
}

std::string installer_update_powershell_script(long pid, const std::filesystem::path& installer,
                                               const std::filesystem::path& executable) {
  // Errors are silenced here, so the executable is relaunched whenever it still exists after the
  // installer, started with /S and /CURRENTUSER, has finished.
  return fmt::format(
      "$ErrorActionPreference='SilentlyContinue'; Start-Sleep -Milliseconds 900; try {{ Wait-Process -Id {} -Timeout "
      "10 }} catch {{ try {{ Stop-Process -Id {} -Force }} catch {{}} }}; Start-Process -FilePath '{}' -ArgumentList "
      "'/S','/CURRENTUSER' -Wait; if (Test-Path '{}') {{ Start-Process -FilePath '{}' }}",
      pid, pid, ps(installer), ps(executable), ps(executable));
}

Status run_hidden_powershell(const std::string& script) {
  ProcessOptions options;
  options.argv = {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                  "-Command", script};
  options.stdout_mode = OutputMode::Discard;
  options.stderr_mode = OutputMode::Discard;
  return spawn_detached(options);
}

Status portable_update_script(long pid, const std::filesystem::path& archive,
                              const std::filesystem::path& install_folder, const std::filesystem::path& executable) {
  return run_hidden_powershell(portable_update_powershell_script(pid, archive, install_folder, executable));
}

Status installer_update_script(long pid, const std::filesystem::path& installer,
                               const std::filesystem::path& executable) {
  return run_hidden_powershell(installer_update_powershell_script(pid, installer, executable));
}

void exit_after_update_handoff(const app::AppHandle& app, std::string version, std::string_view event) {
  // The exit function is copied once here, so a later set_update_exit does not change an exit that
  // is already scheduled.
  ExitApplication exit = g_exit.get();
  if (!exit) exit = &default_exit;
  const auto timing = handoff_timing();
  const std::string payload =
      json::Json{{"data", json::Json{{"version", version}}}, {"event", std::string(event)}}.dump();
  // Without a runtime, the calling thread itself sleeps for before_event plus before_exit (800 ms
  // with the defaults) and then runs the exit.
  if (app.runtime == nullptr) {
    // No runtime to wait on (a one-shot program): the same steps in order.
    std::this_thread::sleep_for(timing.before_event);
    app.emit(kUpdaterProgressEvent, payload);
    std::this_thread::sleep_for(timing.before_exit);
    exit(app, 0);
    return;
  }
  (void)app.runtime->spawn("update-exit", [app, payload, timing, exit]() -> asio::awaitable<void> {
    co_await sleep_for(timing.before_event);
    app.emit(kUpdaterProgressEvent, payload);
    co_await sleep_for(timing.before_exit);
    exit(app, 0);
  });
}

Status apply_portable_update(const app::AppHandle& app, const std::filesystem::path& archive,
                             const std::string& version) {
  return start_handoff(app, version, kPortableStarted,
                       [&](long pid, const std::filesystem::path& executable) -> Status {
                         // The install folder is the executable's parent; an executable path
                         // without a parent fails with kNoInstallFolder before any script starts.
                         const auto folder = executable.parent_path();
                         if (folder.empty()) return fail(std::string(kNoInstallFolder));
                         return run_update_sh(portable_update_sh_script(pid, archive, folder, executable));
                       });
}

Status run_update_installer(const app::AppHandle& app, const std::filesystem::path& installer,
                            const std::string& version) {
  return start_handoff(app, version, kInstallerStarted,
                       [&](long pid, const std::filesystem::path& executable) -> Status {
                         return installer_update_script(pid, installer, executable);
                       });
}

}  // namespace korvanel::updates
