#pragma once
// Sign-in callback links of the product's own scheme:
//   korvanel://auth/callback?code=…&nonce=…[&controller=1][&step_up=1]
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::app {
class AppState;
}

namespace korvanel::shell {

struct AuthCallback {
  std::string code;                  // trimmed, never empty
  std::optional<std::string> nonce;  // as given
  bool controller = false;
  bool step_up = false;
};

// The link's fields, or none when it is not a sign-in callback or has no code.
std::optional<AuthCallback> parse_auth_callback(std::string_view url);

// The exchanges a matching callback starts, each as a background task.
// Provided by the cloud sign-in flows; an empty one says it is not available.
struct SignInExchanges {
  std::function<void(std::string code)> device;
  std::function<void(std::string code)> controller_step_up;
  std::function<void(std::string code, std::string platform, std::string display_name)> controller;
};

// For each URL in order: a sign-in callback shows the main window and, when
// its flow is pending with the same nonce, aborts the flow's waiting task and
// starts its exchange. Anything else is ignored without a message.
void handle_auth_callback_url(app::AppState& state, const std::vector<std::string>& urls,
                              const std::function<void()>& show_main_window, const SignInExchanges& exchanges);

// Whether an argument of a launch is a link of the product's scheme.
bool is_deep_link(std::string_view argument);

// The desktop entry that makes this program the handler of korvanel:// links
// ("korvanel-url-handler.desktop" in $XDG_DATA_HOME/applications).
inline constexpr std::string_view kUrlHandlerEntry = "korvanel-url-handler.desktop";
std::string url_handler_desktop_entry(const std::filesystem::path& executable);

}  // namespace korvanel::shell
