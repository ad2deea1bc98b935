// The remote password, the cloud identity, updates and the clipboard.
#include <string>

#include "cloud/device_sign_in.hpp"
#include "cloud/device_token.hpp"
#include "os/clipboard.hpp"
#include "proxy/arguments.hpp"
#include "proxy/rows.hpp"
#include "remote/commands.hpp"
#include "updates/check.hpp"
#include "updates/install.hpp"

namespace korvanel::proxy {
namespace {

// A remote client of this workstation gets the workstation's own device
// token, which is bound to its key: it works only with proofs this machine
// signs. The token is asked for only once the instance is named.
Result<json::Json> devices_ticket(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "instanceId"), [&](const std::string& instance_id) {
    return and_then(cloud::get_device_access_token(c.state()), [&](const std::string& token) -> Result<json::Json> {
      return json::Json{{"instanceId", instance_id}, {"token", token}};
    });
  });
}

// Nothing to paste is an empty text, whatever the reason.
Result<json::Json> get_clipboard(const ProxyCall&) { return json::Json(os::read_clipboard_text().value_or("")); }

Result<json::Json> set_clipboard(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "text"), [](const std::string& text) -> Result<json::Json> {
    if (auto written = os::write_clipboard_text(text); !written) return fail(written.error());
    return json::Json(true);
  });
}

}  // namespace

std::vector<ProxyRow> account_rows() {
  return {
      {"set_remote_password",
       [](const ProxyCall& c) {
         return and_then(required_string_arg(c.args, "password"), [](const std::string& password) {
           return remote::set_remote_password(password);
         });
       }},
      {"clear_remote_password", [](const ProxyCall&) { return remote::clear_remote_password(); }},
      {"get_remote_auth_info", [](const ProxyCall&) { return remote::get_remote_auth_info(); }},
      // The cloud identity and updates.
      {"get_cloud_status", [](const ProxyCall&) -> Result<json::Json> { return cloud::get_cloud_status(); }},
      {"cloud_sign_out", [](const ProxyCall& c) { return to_answer(cloud::cloud_sign_out(c.state())); }},
      // The update bodies block on their requests, which this thread may do:
      // the caller waits for the answer as the desktop's command would.
      {"check_for_updates_cmd", [](const ProxyCall&) { return updates::check_for_updates(); }},
      {"download_and_install_update_cmd",
       [](const ProxyCall& c) { return updates::download_and_install_update(c.app); }},
      {"start_update_install_cmd",
       [](const ProxyCall& c) -> Result<json::Json> { return updates::start_update_install_cmd(c.app); }},
      {"get_cloud_devices_ticket", &devices_ticket},
      // This machine's clipboard, for the remote client's copy and paste.
      {"get_clipboard", &get_clipboard},
      {"set_clipboard", &set_clipboard},
  };
}

}  // namespace korvanel::proxy
