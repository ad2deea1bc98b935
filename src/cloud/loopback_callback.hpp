#pragma once
// The loopback half of a browser round trip (device sign-in, controller
// sign-in and step-up): a one-time nonce, an HTTP server on 127.0.0.1 with a
// port the system picks and the single route GET /auth/callback, and a
// waiter that takes the first good callback's code and runs the exchange.
//
// The browser learns the outcome from the page it is answered with, so the
// callback is answered only once the exchange has ended (or after a bounded
// wait): a "linked" page for a link that then fails would tell the user the
// opposite of what happened. A callback is accepted only with the flow's
// nonce, compared in constant time: without it any web page could hand this
// machine a code of another account while a sign-in waits.
//
// The server keeps answering after the waiter has ended, until its task is
// aborted (the next flow of its kind, a deep link that completes it, a
// sign-out); later callbacks get a page but reach nobody.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"

namespace korvanel {
class Runtime;
}

namespace korvanel::cloud {

// How long a flow waits for its callback, and how long a callback's answer
// waits for the exchange it started.
inline constexpr std::chrono::milliseconds kCallbackWait{300'000};
inline constexpr std::chrono::milliseconds kCallbackAnswerWait{12'000};
inline constexpr std::string_view kCallbackPath = "/auth/callback";

// The waits the flows start with; tests shorten them.
struct CallbackTiming {
  std::chrono::milliseconds wait = kCallbackWait;
  std::chrono::milliseconds answer_wait = kCallbackAnswerWait;
};
CallbackTiming callback_timing();
void set_callback_timing(CallbackTiming timing);

// 16 bytes from the secure generator as 32 lowercase hex digits.
std::string new_flow_nonce();

// The headings of one kind of flow's pages.
struct CallbackPageTexts {
  std::string success = "Device linked!";
  std::string success_line = "Redirecting to dashboard...";
  std::string failure = "Device linking failed";
  std::string missing_code = "Missing device code";
  // The exchange has not ended within the answer's wait.
  std::string pending = "Device linking is still in progress";
};

// The complete HTML documents the callback answers with (all status 200).
std::string callback_failure_page(std::string_view heading);
// Sends the browser on to `redirect_url` after two seconds.
std::string callback_success_page(std::string_view heading, std::string_view redirect_url,
                                  std::string_view line = "Redirecting to dashboard...");
// The exchange failed (or its outcome is not known yet): the details are in
// the program, never on a page another tab could read.
std::string callback_linking_failed_page(std::string_view heading);

struct LoopbackCallbackOptions {
  std::string nonce;
  std::string redirect_url;  // where the success page sends the browser
  CallbackPageTexts pages;
  std::chrono::milliseconds wait = kCallbackWait;
  std::chrono::milliseconds answer_wait = kCallbackAnswerWait;
  // Runs on the blocking pool with the first accepted code; success or the
  // error text. It reports its own outcome to the program.
  std::function<Status(std::string code)> exchange;
  // No callback within `wait`.
  std::function<void()> on_timeout;
};

struct LoopbackCallbackFlow {
  TaskHandle server;  // aborting it closes the port and ends a waiting waiter
  std::uint16_t port = 0;
};

// Binds 127.0.0.1:0 and starts the server and the waiter as tasks of
// `runtime`. Fails only when the listener cannot be bound, with the
// system's reason.
Result<LoopbackCallbackFlow> start_loopback_callback_flow(Runtime& runtime, LoopbackCallbackOptions options);

}  // namespace korvanel::cloud
