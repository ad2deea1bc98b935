// The workstation's media sessions as a program for the Chromium test,
// with the relay replaced by JSON lines. On stdin: media frames
// {"type", "payload"} for the relay client "viewer", handed to
// handle_media_signal; {"status": true}; {"remove": true}. On stdout:
// each reply {"frame", "payload"}, each event {"event", "phase", "payload"},
// {"status"}, {"error"}. With --paint, the root window of $DISPLAY is
// painted in two colours first (red left, blue right) and the connection
// kept, so the desktop the session captures shows a known pattern. With
// --two-monitors, the screen is split into two monitors instead, which are
// listed first as {"monitors": [{"id", "left", "top", "width", "height"}]}.
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "os/monitors.hpp"
#include "remote_desktop/session.hpp"

// X11 stays in its own file: its macros clash with our names.
void* paint_root();
void close_display(void* display);
void* define_two_monitors();

using namespace korvanel;
using Json = nlohmann::json;

namespace {

std::mutex out_mutex;
void say(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

class PrintingSink : public app::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    Json payload = Json::parse(payload_json);
    say({{"event", event}, {"phase", payload.value("phase", "")}, {"payload", payload}});
  }
};

}  // namespace

int main(int argc, char** argv) {
  void* painted = nullptr;
  if (argc > 1 && std::string(argv[1]) == "--paint") {
    painted = paint_root();
    if (!painted) return say({{"error", "cannot open $DISPLAY"}}), 1;
  } else if (argc > 1 && std::string(argv[1]) == "--two-monitors") {
    painted = define_two_monitors();
    if (!painted) return say({{"error", "cannot open $DISPLAY"}}), 1;
    Json list = Json::array();
    if (auto monitors = os::enum_monitors())
      for (const auto& m : *monitors)
        list.push_back({{"id", m.id}, {"left", m.bounds.left}, {"top", m.bounds.top},
                        {"width", m.bounds.right - m.bounds.left}, {"height", m.bounds.bottom - m.bounds.top}});
    say({{"monitors", list}});
  }
  auto state = app::new_app_state();
  state->app_handle.set(std::make_shared<PrintingSink>());
  remote_desktop::MediaSignalSender sender = [](const std::string& type, const Json& payload) -> Status {
    say({{"frame", type}, {"payload", payload}});
    return {};
  };
  say({{"started", true}});
  std::string line;
  while (std::getline(std::cin, line)) {
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    if (msg.contains("status")) {
      auto status = remote_desktop::get_remote_webrtc_status_cmd(*state);
      say({{"status", status ? *status : Json(status.error())}});
    } else if (msg.contains("remove")) {
      (void)remote_desktop::remove_webrtc_session(*state, "viewer");
    } else if (auto s = remote_desktop::handle_media_signal(*state, "viewer", msg.value("type", "event"),
                                                             msg.value("payload", Json()), sender);
               !s) {
      say({{"error", s.error()}});
    }
  }
  (void)remote_desktop::remove_webrtc_session(*state, "viewer");
  if (painted) close_display(painted);
  return 0;
}
