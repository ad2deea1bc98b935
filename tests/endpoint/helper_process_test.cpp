// The real session helper: `korvanel --session-helper` started through the
// helper's own launch into a private runtime folder, on a private X server,
// called over loopback HTTP and WebSocket as its clients call it.
#include <sys/stat.h>
#include <turbojpeg.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <map>
#include <memory>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "endpoint/fixture.hpp"
#include "endpoint/helper_client.hpp"
#include "endpoint/helper_routes.hpp"
#include "endpoint/session_helper.hpp"
#include "os/xvfb_display.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace korvanel::endpoint::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Call {
  std::string method = "GET";
  std::string target = "/healthz";
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
};

// One request per connection, every header as the test writes it.
Answer raw_call(std::uint16_t port, const Call& call) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code error;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return {};
  http::request<http::string_body> request(http::string_to_verb(call.method), call.target, 11);
  for (const auto& [name, value] : call.headers) request.set(name, value);
  if (call.body) request.body() = *call.body;
  request.prepare_payload();
  http::write(stream, request, error);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  if (call.method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser, error);
  if (error) return {};
  Answer answer;
  answer.status = parser.get().result_int();
  for (const auto& field : parser.get()) answer.headers[std::string(field.name_string())] = std::string(field.value());
  answer.body = parser.get().body();
  return answer;
}

struct Screen {
  int width = 0;
  int height = 0;
};
Screen jpeg_size(const Json& capture) {
  auto bytes = base64_decode(capture.value("base64", std::string()));
  if (!bytes) return {};
  std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
  Screen out;
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder.get(), reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                          &out.width, &out.height, &subsampling, &colourspace) != 0) {
    return {};
  }
  return out;
}

class HelperProcess : public EndpointTest {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<korvanel::testing::XvfbDisplay>("1280x800x24"); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (!display_->started()) KORVANEL_SKIP_OR_FAIL(display_->problem());
    env_.set("DISPLAY", display_->name());
    process_.executable(kKorvanel);
    auto launched = launch_session_helper();
    ASSERT_TRUE(launched) << launched.error();
    // The sanitizer build starts slowly: wait for the status, not a time.
    ASSERT_TRUE(wait_for([] {
      auto s = get_session_helper_status();
      return s && (*s)["running"] == true;
    }, std::chrono::seconds(60)));
    auto file = json::parse_json(read_file(runtime() / "session-helper-status.json").value());
    ASSERT_TRUE(file);
    status_ = *file;
    pid_ = status_["pid"].get<pid_t>();
    own(pid_, kKorvanel);
    port_ = status_["port"].get<std::uint16_t>();
    auto token = read_session_helper_token();
    ASSERT_TRUE(token);
    token_ = *token;
  }

  void TearDown() override {
    if (pid_ > 0) EXPECT_TRUE(stop_session_helper());
  }

  std::map<std::string, std::string> authorised() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Authorization", "Bearer " + token_}};
  }
  Answer get(const std::string& target) { return raw_call(port_, {"GET", target, authorised(), std::nullopt}); }
  Answer post(const std::string& target, const std::string& body) {
    auto headers = authorised();
    headers["Content-Type"] = "application/json";
    return raw_call(port_, {"POST", target, headers, body});
  }

  static std::unique_ptr<korvanel::testing::XvfbDisplay> display_;
  Json status_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::string token_;
};

std::unique_ptr<korvanel::testing::XvfbDisplay> HelperProcess::display_;

TEST_F(HelperProcess, PublishesItsPortAndAPrivateTokenAndTellsTheSameOnHealthz) {
  EXPECT_EQ(status_["helperEndpoint"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(status_["ready"], true);
  const auto token_file = runtime() / "session-helper-token";
  struct stat st {};
  ASSERT_EQ(::lstat(token_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(read_file(runtime() / "session-helper-status.json").value().find(token_), std::string::npos);

  const auto health = get("/healthz");
  ASSERT_EQ(health.status, 200u);
  EXPECT_EQ(health.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(health.body.find(token_), std::string::npos);
  const auto body = json::parse_json(health.body).value();
  for (const char* key : {"pid", "port", "startedAt", "helperEndpoint", "mode"}) {
    EXPECT_EQ(body[key], status_[key]) << key;
  }
  EXPECT_GE(body["updatedAt"].get<std::uint64_t>(), status_["updatedAt"].get<std::uint64_t>());

  // HEAD: the same header, no body.
  const auto head = raw_call(port_, {"HEAD", "/healthz", authorised(), std::nullopt});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(std::stoul(head.headers.at("Content-Length")), health.body.size());

  // The status keeps being rewritten while the helper lives.
  const auto first = status_["updatedAt"].get<std::uint64_t>();
  EXPECT_TRUE(wait_for([&] {
    auto again = json::parse_json(read_file(runtime() / "session-helper-status.json").value_or("{}"));
    return again && again->value("updatedAt", std::uint64_t{0}) > first;
  }));
}

TEST_F(HelperProcess, CallersWithoutTheTokenOrFromAPageOrAnotherNameAreRefused) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::map<std::string, std::string> headers;
    unsigned want;
  };
  const Case cases[] = {
      {{{"Host", host}}, 401},
      {{{"Host", host}, {"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {{{"Host", host}, {"Authorization", token_}}, 401},
      {{{"Host", host}, {"Authorization", "Bearer " + token_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}},
       403},
      {{{"Host", "rebound.example:" + std::to_string(port_)}, {"Authorization", "Bearer " + token_}}, 403},
      {{{"Host", "localhost:" + std::to_string(port_)}, {"Authorization", "Bearer " + token_}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/healthz", "/capture-screen", "/nowhere"}) {
      const auto answer = raw_call(port_, {"GET", target, c.headers, std::nullopt});
      EXPECT_EQ(answer.status, c.want) << target;
      EXPECT_EQ(answer.body.find(token_), std::string::npos);
    }
  }
  // A click without the token clicks nothing and says nothing.
  auto headers = cases[0].headers;
  headers["Content-Type"] = "application/json";
  EXPECT_EQ(raw_call(port_, {"POST", "/click", headers, R"({"x":5,"y":5})"}).status, 401u);
}

TEST_F(HelperProcess, TheRouterRefusesWhatNoRouteTakes) {
  struct Case {
    std::string method;
    std::string target;
    bool json_type;
    std::optional<std::string> body;
    unsigned want;
  };
  const Case cases[] = {
      {"GET", "/nowhere", false, std::nullopt, 404},
      {"GET", "/click", false, std::nullopt, 405},
      {"POST", "/click", false, R"({"x":1,"y":2})", 415},
      {"POST", "/click", true, R"({"x":1,)", 400},
      {"POST", "/click", true, R"({"x":1,"x":2})", 422},
      {"POST", "/click", true, R"({"x":1})", 422},
      {"POST", "/move", true, R"({"x":1,"y":4294967296})", 422},
      {"POST", "/click", true, std::string(kHelperMaxBodyBytes + 1, ' '), 413},
      {"GET", "/preview-stream", false, std::nullopt, 400},
  };
  for (const auto& c : cases) {
    auto headers = authorised();
    if (c.json_type) headers["Content-Type"] = "application/json";
    const auto answer = raw_call(port_, {c.method, c.target, headers, c.body});
    EXPECT_EQ(answer.status, c.want) << c.method << " " << c.target << " " << c.body.value_or("").substr(0, 40);
  }
  EXPECT_EQ(raw_call(port_, {"GET", "/click", authorised(), std::nullopt}).headers["Allow"], "POST");
  // The helper still serves after the refusals.
  EXPECT_EQ(get("/healthz").status, 200u);
}

TEST_F(HelperProcess, OperationsAnswerByTheReplyConvention) {
  // Only x and y: one left click where it was asked, pointer moved there.
  const auto click = post("/click", R"({"x":321,"y":123,"unknownKey":true})");
  ASSERT_EQ(click.status, 200u) << click.body;
  const auto clicked = json::parse_json(click.body).value();
  EXPECT_EQ(clicked["ok"], true) << clicked;
  EXPECT_EQ(clicked["button"], "left");
  EXPECT_EQ(clicked["doubleClick"], false);
  {
    Display* x = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(x, nullptr);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(x);
    EXPECT_EQ(rx, 321);
    EXPECT_EQ(ry, 123);
  }

  const auto missing = post("/window-ui", R"({"windowId":"987654321"})");
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(json::parse_json(missing.body).value(), (Json{{"ok", false}, {"error", "Window not found"}}));

  const auto screen = get("/capture-screen");
  ASSERT_EQ(screen.status, 200u);
  const auto capture = json::parse_json(screen.body).value();
  EXPECT_EQ(capture["mimeType"], "image/jpeg");
  const auto size = jpeg_size(capture);
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 800);

  const auto preview = post("/capture-screen-preview", "{}");
  ASSERT_EQ(preview.status, 200u);
  const auto frame = json::parse_json(preview.body).value();
  // The refresher, woken by this very request, may have finished the same
  // capture first: then this reply repeats it (previewCached true).
  EXPECT_EQ(frame["previewSequence"], 1);
  EXPECT_TRUE(frame["previewCached"].is_boolean());
  EXPECT_EQ(jpeg_size(frame).width, 1280);
}

TEST_F(HelperProcess, TheClientsReachItWithTheToken) {
  Runtime runtime(1, 2);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  auto access = session_helper_access();
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->endpoint, base);

  auto windows = request_session_helper(runtime, "GET", "/windows", std::nullopt);
  ASSERT_TRUE(windows) << windows.error();
  EXPECT_TRUE((*windows)["windows"].is_array());

  EXPECT_EQ(session_helper_request(runtime, "POST", base + "/click", "/click", Json{{"x", 1}}, token_).error(),
            "Session helper request failed for POST /click: 422 Unprocessable Entity");
  EXPECT_EQ(session_helper_request(runtime, "GET", base + "/windows", "/windows", std::nullopt, std::string(64, 'f'))
                .error(),
            "Session helper request failed for GET /windows: 401 Unauthorized");

  // The page's requests go through the core with the token, on the page's
  // routes only and each with its own method.
  auto forwarded = forward_page_request_to_session_helper(runtime, "/windows", Json{{"ignored", true}});
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_TRUE((*forwarded)["windows"].is_array());
  EXPECT_EQ(forward_page_request_to_session_helper(runtime, "/click", Json{{"x", 1}}).error(),
            "Session helper request failed for POST /click: 422 Unprocessable Entity");
  for (const char* route : {"/capture-screen-preview", "/healthz", "/windows/../token", ""}) {
    EXPECT_EQ(forward_page_request_to_session_helper(runtime, route, std::nullopt).error(),
              std::string("Session helper route is not open to the page: ") + route);
  }
  EXPECT_EQ(forward_page_request_to_session_helper(runtime, "/type", Json::array()).error(),
            "Session helper request body for /type must be an object");

  // The desktop's preview command asks the helper, whose defaults apply.
  auto preview = capture::capture_screen_preview_with(session_helper_preview_client(runtime), model::CapturePreviewArgs{});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["previewSequence"], 1);
  EXPECT_EQ(jpeg_size(*preview).width, 1280);

  // A polling listener's preview goes there too; once the cached one is
  // older than the interval it is captured at the listener's width.
  EXPECT_TRUE(wait_for([&] {
    auto polled = poll_desktop_preview(runtime, 640, std::nullopt, 40);
    return polled && polled->contains("previewSequence") && jpeg_size(*polled).width == 640;
  }));
}

TEST_F(HelperProcess, TheStreamSendsTheCurrentPreviewFirstAndAnswersPings) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::error_code error;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
  ASSERT_FALSE(error) << error.message();
  ws.set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& request) {
    request.set(http::field::authorization, "Bearer " + token);
  }));
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/preview-stream?maxWidth=400&intervalMs=200", error);
  ASSERT_FALSE(error) << error.message();

  beast::flat_buffer buffer;
  ws.read(buffer, error);
  ASSERT_FALSE(error) << error.message();
  const auto frame = json::parse_json(beast::buffers_to_string(buffer.data())).value();
  EXPECT_EQ(frame["previewSequence"], 1);
  EXPECT_EQ(jpeg_size(frame).width, 400);
  buffer.consume(buffer.size());

  std::optional<std::string> pong;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  ws.ping("are-you-there-42", error);
  ASSERT_FALSE(error);
  // Previews may arrive before the pong; reading on takes them away.
  std::function<void()> read_on = [&] {
    ws.async_read(buffer, [&](beast::error_code read_error, std::size_t) {
      buffer.consume(buffer.size());
      if (!read_error && !pong) read_on();
    });
  };
  read_on();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pong && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pong, "are-you-there-42");
  beast::get_lowest_layer(ws).close();

  // Without the token the upgrade is refused.
  websocket::stream<beast::tcp_stream> stranger(io);
  beast::get_lowest_layer(stranger).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
  ASSERT_FALSE(error);
  websocket::response_type refusal;
  stranger.handshake(refusal, "127.0.0.1:" + std::to_string(port_), "/preview-stream", error);
  EXPECT_TRUE(error);
  EXPECT_EQ(refusal.result_int(), 401);
}

// Started by hand: `--status-file` moves the status file and the token
// beside it, but not when it is the last argument.
class HelperStatusFile : public EndpointTest {};

TEST_F(HelperStatusFile, TheStatusFileOptionNeedsAPathAfterIt) {
  korvanel::testing::XvfbDisplay display;
  if (!display.started()) KORVANEL_SKIP_OR_FAIL(display.problem());
  const fs::path elsewhere = data() / "elsewhere" / "helper.json";
  const std::pair<std::vector<std::string>, fs::path> cases[] = {
      {{"--session-helper", "--status-file"}, runtime() / "session-helper-status.json"},
      {{"--status-file", elsewhere.string(), "--session-helper"}, elsewhere},
  };
  for (const auto& [args, status_path] : cases) {
    ProcessOptions options;
    options.argv = {kKorvanel.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env["DISPLAY"] = display.name();
    options.stdout_mode = OutputMode::Discard;
    options.stderr_mode = OutputMode::Discard;
    auto child = start_process(options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(wait_for([&] {
      auto text = read_file(status_path);
      auto status = text ? json::parse_json(*text) : Result<Json>(fail("none"));
      return status && status->value("pid", 0) == (*child)->pid();
    }, std::chrono::seconds(60))) << status_path;
    EXPECT_TRUE(read_session_helper_token_at(status_path.parent_path() / "session-helper-token")) << status_path;
    (*child)->kill();
    fs::remove(status_path);
  }
}

}  // namespace
}  // namespace korvanel::endpoint::test
