/*
 * Runs a one-shot loopback HTTP server for a browser sign-in and hands the first valid callback
 * code to a waiter coroutine. The accept loop spawns one task per socket, and each task parses one
 * request. On a GET of the callback path it checks the nonce and puts a Delivery into the flow's
 * mailbox Slot. The waiter takes that delivery, runs the exchange on the blocking pool and puts
 * the result into the delivery's own Slot, which the connection task awaits to pick its page.
 * Closing the mailbox when the server ends releases a waiter still waiting.
 */
#include "cloud/loopback_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/random.hpp"
#include "base/runtime_asio.hpp"
#include "base/guarded.hpp"
#include "net/http_request.hpp"
#include "net/local_listener.hpp"
#include "base/encoding.hpp"

namespace korvanel::cloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Awaiting with this token yields (error, result) tuples instead of throwing, so read and write
// failures are found by checking the error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A browser sends its request at once; a socket that does not is dropped.
constexpr std::chrono::seconds kRequestReadLimit{10};
// A larger header fails the read, and the socket is dropped without an answer.
constexpr std::size_t kRequestHeaderLimit = 16 * 1024;

// One value handed from any thread to one coroutine that waits for it with a
// deadline. Only the first value is ever accepted: later ones reach nobody.
template <class T>
class Slot {
 public:
  // Value means a value was present; Closed means close() came first with no value; Timeout means
  // the deadline passed with neither.
  enum class Outcome { Value, Timeout, Closed };

  // Returns false after close or after any earlier put. The used flag stays set after take empties
  // the value, so a second value is refused even then.
  bool put(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || used_) return false;
    used_ = true;
    value_ = std::move(value);
    wake_locked();
    return true;
  }

  // Closing wakes a waiting take but keeps a value already put, which take still returns as Value.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_locked();
  }

  // Only one waiter can be woken, since timer_ holds a single timer. The timer is shared so that a
  // posted cancel keeps it alive even after this coroutine has finished.
  asio::awaitable<std::pair<Outcome, std::optional<T>>> take(std::chrono::milliseconds limit) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    {
      std::lock_guard lock(mutex_);
      if (value_) co_return std::pair{Outcome::Value, std::exchange(value_, std::nullopt)};
      if (closed_) co_return std::pair{Outcome::Closed, std::optional<T>{}};
      // Registered under the lock after value_ and closed_ are checked: a later put or close sees
      // the timer and wakes it, and an earlier one was caught by the checks above.
      timer_ = timer;
    }
    // The wake-up is posted to this coroutine's executor, so it cannot run
    // before this wait has begun.
    co_await timer->async_wait(kTuple);
    std::lock_guard lock(mutex_);
    // Expiry and a posted cancel both end the wait the same way; the state is then read again
    // under the lock.
    timer_.reset();
    if (value_) co_return std::pair{Outcome::Value, std::exchange(value_, std::nullopt)};
    if (closed_) co_return std::pair{Outcome::Closed, std::optional<T>{}};
    co_return std::pair{Outcome::Timeout, std::optional<T>{}};
  }

 private:
  void wake_locked() {
    if (!timer_) return;
    // The cancel runs on the timer's executor, not on the calling thread, because put and close
    // may come from any thread.
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
  }

  std::mutex mutex_;
  std::optional<T> value_;
  bool used_ = false;
  bool closed_ = false;
  std::shared_ptr<asio::steady_timer> timer_;
};

// What the callback hands the waiter: the code and where the exchange's
// outcome goes back to the waiting browser.
struct Delivery {
  std::string code;
  // Shared by the connection task that awaits its page and the waiter that reports the exchange's
  // result into it.
  std::shared_ptr<Slot<bool>> outcome;
};

struct Flow {
  LoopbackCallbackOptions options;
  // Takes at most one Delivery in the flow's life and is closed when the accept loop ends.
  Slot<Delivery> mailbox;
};

// Escapes the five characters that matter in HTML element content and quoted attributes: a<b
// becomes a&lt;b.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element.
std::string script_string(std::string_view text) {
  std::string literal = nlohmann::json(std::string(text)).dump();
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '<') out += "\\u003c";
    else out += literal[i];
  }
  return out;
}

// head_extra, colour and inner go in unescaped; the callers pass escaped text or fixed markup.
std::string page(std::string_view head_extra, std::string_view colour, std::string_view inner) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Korvanel</title>";
  html += head_extra;
  html += "</head><body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
          "background:#1e1e2e;font-family:sans-serif;color:";
  html += colour;
  html += "\"><div style=\"text-align:center\">";
  html += inner;
  html += "</div></body></html>\n";
  return html;
}

std::string page_with_line(std::string_view heading, std::string_view colour, std::string_view line,
                           std::string_view head_extra = {}) {
  std::string inner = "<h1 style=\"margin-bottom:8px\">" + html_escape(heading) + "</h1>";
  inner += "<p style=\"color:#a6adc8\">" + html_escape(line) + "</p>";
  return page(head_extra, colour, inner);
}

// Splits everything after the first '?' into form pairs and returns the first value whose key
// matches; no '?' or no match gives nullopt.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (auto& [k, v] : parse_form_query(target.substr(question + 1))) {
    if (k == key) return std::move(v);
  }
  return std::nullopt;
}

// The page for one callback; a good one waits for its exchange first.
asio::awaitable<std::string> answer_callback(std::shared_ptr<Flow> flow, std::string_view target) {
  const auto& texts = flow->options.pages;
  const auto nonce = query_value(target, "nonce");
  // Checked first, so a request without the flow's nonce never reaches the mailbox and cannot use
  // up its one slot.
  if (!nonce || !net::secrets_equal(*nonce, flow->options.nonce)) {
    co_return callback_failure_page("Invalid auth request");
  }
  auto code = query_value(target, "code");
  // An empty code is rejected like an absent one.
  if (!code || code->empty()) co_return callback_failure_page(texts.missing_code);

  // Each callback gets a new slot, so each browser request waits only for the outcome of its own
  // delivery.
  auto outcome = std::make_shared<Slot<bool>>();
  if (!flow->mailbox.put(Delivery{std::move(*code), outcome})) {
    // The flow has its code already, or is over: this one changed nothing.
    co_return callback_linking_failed_page(texts.failure);
  }
  // Waits up to answer_wait. A timeout gives the pending page; a false result gives the failure
  // page.
  const auto [how, linked] = co_await outcome->take(flow->options.answer_wait);
  if (how == Slot<bool>::Outcome::Value && linked && *linked) {
    co_return callback_success_page(texts.success, flow->options.redirect_url, texts.success_line);
  }
  co_return callback_linking_failed_page(how == Slot<bool>::Outcome::Timeout ? texts.pending : texts.failure);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Flow> flow, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Headers only: the route takes its inputs from the query string.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kRequestHeaderLimit);
  // The deadline covers the whole read; when it expires the read fails and the task returns
  // without an answer.
  stream.expires_after(kRequestReadLimit);
  auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (read_error) co_return;
  const auto& request = parser.get();
  const std::string target(request.target());
  // With no '?', find returns npos and substr keeps the whole target.
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));

  http::response<http::string_body> response;
  response.version(request.version());
  if (request.method() == http::verb::get && path == kCallbackPath) {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // This can take up to answer_wait, so the response goes out only once the exchange ends or
    // that wait runs out.
    response.body() = co_await answer_callback(flow, target);
  } else {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Not found";
  }
  response.set(http::field::cache_control, "no-store");
  // The callback URL carries the code; the page it leads to need not see it.
  response.set("Referrer-Policy", "no-referrer");
  // One request per connection; the socket is shut down after the write.
  response.keep_alive(false);
  response.prepare_payload();
  // Renewed because the exchange wait may have outlasted the read deadline.
  stream.expires_after(kRequestReadLimit);
  co_await http::async_write(stream, response, kTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Closes the mailbox however the server ends (an abort unwinds through it),
// so that a waiter still waiting ends with it.
struct CloseOnExit {
  std::shared_ptr<Flow> flow;
  std::shared_ptr<tcp::acceptor> acceptor;
  // Closing the acceptor ends a pending accept; closing the mailbox makes a waiting take return
  // Closed, so wait_for_code ends without calling on_timeout.
  ~CloseOnExit() {
    beast::error_code ignored;
    acceptor->close(ignored);
    flow->mailbox.close();
  }
};

asio::awaitable<void> accept_loop(std::shared_ptr<Flow> flow, std::shared_ptr<tcp::acceptor> acceptor) {
  CloseOnExit guard{flow, acceptor};
  // The acceptor is built on runtime.io() in start_loopback_callback_flow, which is what this cast
  // relies on.
  auto& io = static_cast<asio::io_context&>(acceptor->get_executor().context());
  for (;;) {
    // Each connection gets its own strand. An accept error throws out of the loop, and the guard
    // then runs.
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(io), asio::use_awaitable);
    // Detached, so a callback still waiting for its exchange does not hold up further accepts.
    asio::co_spawn(socket.get_executor(), serve_connection(flow, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> wait_for_code(Runtime& runtime, std::shared_ptr<Flow> flow) {
  // Only this one take happens, so the flow exchanges the first accepted code and no other.
  auto [how, delivery] = co_await flow->mailbox.take(flow->options.wait);
  if (how == Slot<Delivery>::Outcome::Timeout) {
    if (flow->options.on_timeout) flow->options.on_timeout();
    co_return;
  }
  // Closed means the server ended first: nobody is told, and no exchange runs.
  if (how == Slot<Delivery>::Outcome::Closed) co_return;
  auto work = [exchange = flow->options.exchange, code = std::move(delivery->code)] {
    // A flow with no exchange reports failure to the browser, not success.
    return exchange ? exchange(code) : Status(fail(std::string("No exchange for this sign-in")));
  };
  // The exchange blocks, so it runs off the I/O threads while the browser's connection stays open.
  const Status outcome = co_await runtime.run_blocking(std::move(work));
  // If the browser's answer wait has already run out, this value is stored but never taken.
  delivery->outcome->put(outcome.has_value());
}

// Process-wide waits, read and replaced through the two functions below; a flow itself uses the
// waits in its options.
Guarded<CallbackTiming> g_callback_timing;

}  // namespace

CallbackTiming callback_timing() { return g_callback_timing.get(); }
void set_callback_timing(CallbackTiming timing) { g_callback_timing.set(timing); }

std::string new_flow_nonce() { return random_hex(16); }

std::string callback_failure_page(std::string_view heading) {
  return page({}, "#f38ba8", "<h1>" + html_escape(heading) + "</h1>");
}

std::string callback_success_page(std::string_view heading, std::string_view redirect_url, std::string_view line) {
  // The URL goes HTML-escaped into the refresh tag and as a JavaScript string into the script. The
  // script redirects at 1.5 s, and the 2 s refresh covers a page where script does not run.
  std::string head = "<meta http-equiv=\"refresh\" content=\"2;url=" + html_escape(redirect_url) + "\">";
  head += "<script>setTimeout(function(){window.location.href=" + script_string(redirect_url) + ";},1500);</script>";
  return page_with_line(heading, "#a6e3a1", line, head);
}

std::string callback_linking_failed_page(std::string_view heading) {
  return page_with_line(heading, "#f38ba8", "Return to Korvanel for details.");
}

Result<LoopbackCallbackFlow> start_loopback_callback_flow(Runtime& runtime, LoopbackCallbackOptions options) {
  // Port 0 lets the system pick a free port, which is read back next.
  auto listener = net::bind_local_listener("127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  auto port = net::local_port(*listener);
  if (!port) return fail(port.error());
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.io());
  beast::error_code error;
  acceptor->assign(tcp::v4(), listener->fd(), error);
  if (error) return fail(error.message());
  // Called only after assign succeeds, because the acceptor now owns the descriptor; on the
  // failure paths above the descriptor stays with the listener.
  listener->release();

  auto flow = std::make_shared<Flow>();
  // The shared flow keeps the options alive for both tasks and every connection.
  flow->options = std::move(options);
  LoopbackCallbackFlow started;
  started.port = *port;
  started.server = runtime.spawn("sign-in callback server",
                                 [flow, acceptor]() { return accept_loop(flow, acceptor); });
  // The waiter's handle is not kept; it ends on a value, a timeout or a close. runtime is captured
  // by reference, so it must outlive the waiter.
  runtime.spawn("sign-in callback waiter", [&runtime, flow]() { return wait_for_code(runtime, flow); });
  return started;
}

}  // namespace korvanel::cloud
