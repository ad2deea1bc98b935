#include "main/desktop_shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "cloud/device_sign_in.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/heartbeat_payload.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "controller/sign_in.hpp"
#include "endpoint/inventory.hpp"
#include "pty/operations.hpp"
#include "relay/host.hpp"
#include "relay/loop.hpp"
#include "remote/remote_host.hpp"
#include "shell/shell.hpp"
#include "tunnel/tunnel.hpp"

namespace korvanel::entry {

ShellConfiguration build_shell_configuration() { return nullptr; }

namespace {

// A build that may be pointed at the cloud double may also run the relay's
// reconnect ladder faster (KORVANEL_TEST_RELAY_SECOND_MS: how long one of its
// seconds lasts), so an end-to-end run can drop the relay socket many times.
void scale_relay_ladder_for_tests() {
  const auto setting = cloud::test_endpoint_setting("KORVANEL_TEST_RELAY_SECOND_MS");
  if (!setting) return;
  char* end = nullptr;
  const long ms = std::strtol(setting->c_str(), &end, 10);
  if (end == setting->c_str() || *end != '\0' || ms < 1 || ms > 1000) return;
  auto timing = relay::relay_timing();
  timing.second = std::chrono::milliseconds(ms);
  relay::set_relay_timing(timing);
}

}  // namespace

int run_desktop_shell(const DesktopLaunch& launch, ShellConfiguration) {
  // The dispatcher lives as long as the shell's message loop: every invoke of
  // every window goes through it.
  commands::Dispatcher dispatcher(launch.state, launch.context, launch.runtime);
  scale_relay_ladder_for_tests();
  // Relay clients invoke the same remote dispatcher as the bridge's browsers.
  relay::install_relay_host(relay::RelayServices{
      .dispatch = commands::remote_host_dispatch(
          app::AppHandle{launch.state, launch.context, &launch.runtime, dispatcher.lanes()}),
      .preview_capture = {},
  });
  shell::ShellLaunch shell_launch{
      .argv = launch.args,
      .state = launch.state,
      .context = launch.context,
      .runtime = launch.runtime,
      .invoke = [&dispatcher](std::string_view name, nlohmann::json args, std::string window_label,
                              shell::InvokeReply reply) {
        return dispatcher.invoke(name, std::move(args), std::move(window_label), std::move(reply));
      },
      .background = launch.background_host,
      .hooks = {},
  };
  auto state = launch.state;
  shell_launch.hooks.terminal_count = [state] { return pty::terminal_registry(*state)->size(); };
  shell_launch.hooks.close_all_terminals = [state] { pty::kill_all_terminals(*state); };
  shell_launch.hooks.stop_remote_host = [state] { remote::clear_remote_host_handle(*state); };
  shell_launch.hooks.stop_quick_tunnel = [state] { tunnel::stop_tunnel(*state); };
  Runtime* runtime = &launch.runtime;
  shell_launch.hooks.record_update_outcome = [] { cloud::record_update_outcome_at_startup(); };
  shell_launch.hooks.start_cloud_loops = [runtime, state] {
    // The heartbeat sends the endpoint inventory as the endpoint room reads it.
    cloud::set_endpoint_inventory_collector([]() -> Result<cloud::EndpointDocuments> {
      auto collected = endpoint::collect_endpoint_inventory();
      if (!collected) return fail(collected.error());
      return cloud::EndpointDocuments{std::move(collected->inventory), std::move(collected->posture),
                                      std::move(collected->runtime)};
    });
    cloud::start_heartbeat_loop_at_startup(*runtime, state);
    relay::start_relay_loop_at_startup(*runtime, state);
  };
  shell_launch.hooks.sign_in.device = [runtime, state](std::string code) {
    cloud::deep_link_device_code_exchange(*runtime, state, std::move(code));
  };
  shell_launch.hooks.sign_in.controller = [runtime, state](std::string code, std::string platform,
                                                           std::string display_name) {
    controller::deep_link_controller_code_exchange(*runtime, state, std::move(code), std::move(platform),
                                                   std::move(display_name));
  };
  shell_launch.hooks.sign_in.controller_step_up = [runtime, state](std::string code) {
    controller::deep_link_controller_step_up_exchange(*runtime, state, std::move(code));
  };
  return shell::run_shell(shell_launch);
}

}  // namespace korvanel::entry
