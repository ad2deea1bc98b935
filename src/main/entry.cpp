#include "main/entry.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "main/config_thread.hpp"
#include "main/desktop_shell.hpp"
#include "main/encoder_switches.hpp"
#include "main/gpu_step.hpp"
#include "main/monitor_probe.hpp"
#include "main/neighbour_services.hpp"
#include "media/self_test.hpp"

namespace korvanel::entry {
namespace {

// A failed configuration build ends the process the way an unexpected crash
// of start-up does.
constexpr int kConfigurationFailedExitCode = 101;
// How long an ending program waits for blocking work still running.
constexpr std::chrono::seconds kBlockingWorkGrace{3};

[[noreturn]] void finish_one_shot(const Result<nlohmann::json>& result, std::string_view error_code,
                                  const std::optional<std::string>& output_path) {
  if (result) print_cli_result(*result, output_path, 0);
  print_cli_result(cli_failure(error_code, result.error()), output_path, 1);
}

// Runs the first one-shot mode present, which ends the process; returns
// when there is none.
void run_one_shot_mode(const Args& args, const std::optional<std::string>& output_path) {
  if (has_arg(args, "--mf-h264-probe")) {
    finish_one_shot(media::run_cli_h264_probe(), "mf_h264_probe_failed", output_path);
  }
  if (has_arg(args, "--monitor-capture-probe")) {
    finish_one_shot(monitor_capture_probe(), "monitor_capture_probe_failed", output_path);
  }
  if (has_arg(args, "--endpoint-agent-status")) {
    finish_one_shot(endpoint_agent_status(nullptr), "endpoint_agent_status_failed", output_path);
  }
  if (has_arg(args, "--endpoint-agent-action")) {
    auto action = cli_flag_value(args, "--endpoint-agent-action");
    if (!action) {
      print_cli_result(cli_failure("endpoint_agent_action_missing", "Missing value for --endpoint-agent-action"),
                       output_path, 1);
    }
    const auto present = [&](std::string_view option) {
      return has_arg(args, option) ? std::optional<bool>(true) : std::nullopt;
    };
    EndpointActionCliArgs action_args{
        .action = std::move(*action),
        .service_name = cli_flag_value(args, "--service-name"),
        .display_name = cli_flag_value(args, "--display-name"),
        .description = cli_flag_value(args, "--description"),
        .executable_path = cli_flag_value(args, "--executable-path"),
        .start_after_install = present("--start-after-install"),
        .force = present("--force"),
    };
    finish_one_shot(run_endpoint_agent_action_cli(action_args), "endpoint_agent_action_failed", output_path);
  }
}

// The endpoint host roles, in their order; answers the exit code when one
// of them took the process.
std::optional<int> run_endpoint_role(const Args& args) {
  if (auto code = run_privileged_action_runner(args)) return code;
  // These two roles only come back when they could not run. That is a
  // failure, so the process says so in its exit code too.
  auto helper = run_session_helper(args);
  if (!helper) {
    std::fprintf(stderr, "failed to run session helper process: %s\n", helper.error().c_str());
    return 1;
  }
  if (*helper) return 0;
  if (auto status = run_maintenance_host(args); !status) {
    std::fprintf(stderr, "failed to run maintenance host process: %s\n", status.error().c_str());
    return 1;
  }
  return run_service_host(args);
}

int run_desktop_application(const Args& args) {
  const bool background_host = has_background_host_arg(args);
  auto context = app::new_app_context(app::AppContext::kDefaultCapacity);
  auto state = app::new_app_state();
  Runtime runtime;

  ShellConfiguration configuration;
  const LargeStackRun built = run_on_large_stack([&] { configuration = build_shell_configuration(); });
  switch (built.outcome) {
    case LargeStackRun::Outcome::Completed:
      break;
    case LargeStackRun::Outcome::ThreadUnavailable:
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      return kConfigurationFailedExitCode;
    case LargeStackRun::Outcome::Panicked:
      std::fprintf(stderr, "korvanel: the generated application configuration panicked during creation: %s\n",
                   built.panic_message.c_str());
      return kConfigurationFailedExitCode;
  }
  const int code =
      run_desktop_shell(DesktopLaunch{args, state, context, runtime, background_host}, std::move(configuration));
  // A command still running on the blocking pool (a long scan, a slow
  // outside program) must not keep a program that was asked to stop alive:
  // after a short grace the process ends without waiting for it.
  if (!runtime.shutdown_within(kBlockingWorkGrace)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

int process_entry(int argc, char** argv) { return main(Args(argv, argv + argc)); }

int main(const Args& args) {
  if (auto code = run_encoder_self_test()) return *code;
  run_encoder_prewarm();
  return run(args);
}

int run(const Args& args) {
  // Set when we were started from inside an agent's own terminal; no agent
  // we start may believe it is nested.
  ::unsetenv("CLAUDECODE");
  const auto output_path = cli_flag_value(args, "--headless-output-path");
  run_one_shot_mode(args, output_path);
  if (auto code = run_endpoint_role(args)) return *code;
  if (apply_gpu_preference(args)) return 0;
  return run_desktop_application(args);
}

}  // namespace korvanel::entry
