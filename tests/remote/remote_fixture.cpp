#include "remote/remote_fixture.hpp"

#include <random>
#include <thread>

#include "net/local_listener.hpp"
#include "pty/operations.hpp"
#include "remote/password.hpp"

namespace korvanel::testing {

std::uint16_t free_port_range() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(pick(random));
    bool all_free = true;
    for (int i = 0; i < 6 && all_free; ++i) {
      all_free = net::bind_local_listener("127.0.0.1", static_cast<std::uint16_t>(base + i)).has_value();
    }
    if (all_free) return base;
  }
  return 0;
}

bool terminal_history_has(app::AppState& state, const std::string& id, const std::string& needle,
                          std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto snapshot = pty::terminal_output_snapshot(state, id);
    if (snapshot && snapshot->data.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

remote::AssetLookup test_assets() {
  static const std::map<std::string, std::string> files = {
      {"/index.html", "<html><body>desktop\n  <script type=\"module\" src=\"main.js\"></script>\n</body></html>"},
      {"/styles.css", "body{}"},
      {"/main.js", "import './app/init.js';"},
      {"/app/init.js", "export const init = 1;"},
      {"/remote.html", "<html>terminal page</html>"},
      {"/remote.js", "// terminal page script"},
      {"/remote-proxy.js", "// bridge script"},
      {"/lib/xterm.css", ".xterm{}"},
      {"/lib/xterm.mjs", "export class Terminal {}"},
      {"/lib/addon-fit.mjs", "export class FitAddon {}"},
      {"/lib/addon-search.mjs", "export class SearchAddon {}"},
      {"/lib/addon-web-links.mjs", "export class WebLinksAddon {}"},
  };
  return [](std::string_view path) -> std::optional<remote::WebAsset> {
    const auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return remote::WebAsset{it->second, "text/javascript; charset=utf-8"};
  };
}

RemoteHostFixture::RemoteHostFixture() : lookup_(bin_.path() / "korvanel") {
  env_.unset("KORVANEL_WORKSPACE");
  env_.unset("KORVANEL_E2E");
  runtime_ = std::make_unique<Runtime>(2, 4);
  state_ = app::new_app_state();
  first_port_ = free_port_range();
}

RemoteHostFixture::~RemoteHostFixture() {
  remote::clear_remote_host_handle(*state_);
  runtime_->shutdown();
}

void RemoteHostFixture::set_password(const std::string& password) {
  auto hash = remote::hash_remote_password(password, 4);
  ASSERT_TRUE(hash.has_value()) << hash.error();
  change_config([&](config::Config& c) { c.remote_password = *hash; });
}

void RemoteHostFixture::change_config(const std::function<void(config::Config&)>& change) {
  ASSERT_TRUE(config::update_config(change).has_value());
}

remote::RemoteHostOptions RemoteHostFixture::options() {
  remote::RemoteHostOptions o;
  o.assets = test_assets();
  o.first_port = first_port_;
  o.clock = clock_.source();
  o.port_release_pause = std::chrono::milliseconds(0);
  o.dispatch = dispatch_;
  o.preview_capture = preview_capture_;
  return o;
}

std::uint16_t RemoteHostFixture::start() {
  auto status = remote::start_remote_host(state_, *runtime_, options());
  EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
  if (!status || !status->port) return 0;
  return *status->port;
}

}  // namespace korvanel::testing
