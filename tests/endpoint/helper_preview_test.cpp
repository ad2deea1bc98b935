// The session helper's preview cache, its refresher and the stream URL, in
// process with a capture that a test scripts and a clock that it drives;
// and the request gate and router, which decide before any operation runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "endpoint/helper_client.hpp"
#include "endpoint/helper_preview.hpp"
#include "endpoint/helper_routes.hpp"
#include "endpoint/fixture.hpp"
#include "model/helper_requests.hpp"

namespace korvanel::endpoint::test {
namespace {

// A clock that moves only when the test says so.
class ManualClock {
 public:
  ManualClock()
      : override_([this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load())); }) {}
  void advance(std::int64_t ms) { now_ += ms; }
  std::uint64_t now() const { return static_cast<std::uint64_t>(now_.load()); }

 private:
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  ScopedClockOverride override_;
};

// Each capture answers the current picture; the test changes it.
struct FakeScreen {
  std::mutex mutex;
  std::string picture = "AAAA";
  std::int64_t left = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> calls;
  bool broken = false;

  HelperPreviewCapture capture() {
    return [this](std::int32_t max_width, std::int32_t quality) -> Result<Json> {
      std::lock_guard lock(mutex);
      calls.emplace_back(max_width, quality);
      if (broken) return fail("Failed to capture the desktop");
      return Json{{"base64", picture}, {"width", 640}, {"height", 400}, {"left", left}, {"top", 0},
                  {"mimeType", "image/jpeg"}};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class HelperPreview : public ::testing::Test {
 protected:
  ManualClock clock_;
  FakeScreen screen_;
  std::shared_ptr<SessionHelperState> state_ = new_session_helper_state(screen_.capture());
};

TEST_F(HelperPreview, SettingsAreClampedAndACallResetsWhatItLeavesOut) {
  struct Case {
    std::optional<std::int32_t> max_width;
    std::optional<std::int32_t> quality;
    std::optional<std::int64_t> interval;
    model::PreviewSettings want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {1280, 60, 125}},
      {100, 5, 10, {320, 30, 40}},
      {5000, 95, 5000, {5000, 90, 1000}},
      {-7, 30, 40, {320, 30, 40}},
      // Only quality: the other two go back to their defaults.
      {std::nullopt, 45, std::nullopt, {1280, 45, 125}},
  };
  for (const auto& c : cases) {
    configure_session_helper_preview(*state_, 800, 80, 300);
    configure_session_helper_preview(*state_, c.max_width, c.quality, c.interval);
    const auto s = state_->settings();
    EXPECT_EQ(s.preview, c.want) << s.preview.max_width << " " << s.preview.quality << " " << s.preview.interval_ms;
    EXPECT_EQ(s.last_request_ms, clock_.now());
  }
  // The capture receives the stored values, 5000 included.
  configure_session_helper_preview(*state_, 5000, 95, std::nullopt);
  ASSERT_TRUE(session_helper_preview(*state_, false));
  EXPECT_EQ(screen_.calls.back(), (std::pair<std::int32_t, std::int32_t>(5000, 90)));
}

TEST_F(HelperPreview, TheCacheServesWithinTheIntervalAndAnUnchangedScreenKeepsItsSequence) {
  configure_session_helper_preview(*state_, std::nullopt, std::nullopt, std::nullopt);
  auto first = session_helper_preview(*state_, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["previewSequence"], 1);
  EXPECT_EQ((*first)["previewCached"], false);
  EXPECT_EQ((*first)["capturedAt"], clock_.now());
  EXPECT_EQ((*first)["base64"], "AAAA");
  const auto captured_at = (*first)["capturedAt"];

  // Within 125 ms: the same preview, no capture.
  clock_.advance(124);
  auto cached = session_helper_preview(*state_, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(screen_.count(), 1u);
  EXPECT_EQ((*cached)["previewCached"], true);
  EXPECT_EQ((*cached)["previewSequence"], 1);

  // After the interval the screen is captured again; it shows the same.
  clock_.advance(1);
  auto same = session_helper_preview(*state_, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(screen_.count(), 2u);
  EXPECT_EQ((*same)["previewCached"], true);
  EXPECT_EQ((*same)["previewSequence"], 1);
  EXPECT_EQ((*same)["capturedAt"], captured_at);
  EXPECT_EQ(state_->settings().last_capture_ms, clock_.now());

  // A changed picture, and a moved one, are new previews.
  clock_.advance(200);
  screen_.picture = "BBBB";
  auto changed = session_helper_preview(*state_, false);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["previewSequence"], 2);
  EXPECT_EQ((*changed)["previewCached"], false);
  clock_.advance(200);
  screen_.left = -1280;
  EXPECT_EQ(session_helper_preview(*state_, false).value()["previewSequence"], 3);

  // Forced: captured even within the interval.
  ASSERT_TRUE(session_helper_preview(*state_, true));
  EXPECT_EQ(screen_.count(), 5u);
}

TEST_F(HelperPreview, AFailedCaptureChangesNothingAndTheCacheStillServes) {
  screen_.broken = true;
  EXPECT_EQ(session_helper_preview(*state_, false).error(), "Failed to capture the desktop");
  EXPECT_EQ(state_->settings().last_capture_ms, 0u);
  EXPECT_FALSE(state_->cached());
  screen_.broken = false;
  ASSERT_TRUE(session_helper_preview(*state_, false));
  screen_.broken = true;
  clock_.advance(50);
  auto cached = session_helper_preview(*state_, false);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ((*cached)["previewSequence"], 1);
}

// Eight streams share one capture per preview; one that stops reading loses
// the previews the channel no longer holds and is told how many.
TEST_F(HelperPreview, NewPreviewsReachEveryStreamAndASlowOneLosesTheOldest) {
  auto slow = state_->subscribe();
  std::vector<Broadcast<std::string>::Receiver> fast;
  for (int i = 0; i < 7; ++i) fast.push_back(state_->subscribe());
  for (int i = 0; i < 10; ++i) {
    screen_.picture = "P" + std::to_string(i);
    ASSERT_TRUE(session_helper_preview(*state_, true));
    for (auto& receiver : fast) {
      auto got = receiver.try_recv();
      auto* item = std::get_if<Broadcast<std::string>::Item>(&got);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(json::parse_json(**item).value()["previewSequence"], i + 1);
    }
  }
  EXPECT_EQ(screen_.count(), 10u);
  // The unchanged screen sends nothing.
  ASSERT_TRUE(session_helper_preview(*state_, true));
  EXPECT_TRUE(std::holds_alternative<Empty>(fast[0].try_recv()));

  auto lagged = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lagged));
  EXPECT_EQ(std::get<Lagged>(lagged).missed, 2u);
  auto next = slow.try_recv();
  EXPECT_EQ(json::parse_json(**std::get_if<Broadcast<std::string>::Item>(&next)).value()["previewSequence"], 3);
}

// The refresher on a driven clock: each sleep moves time on by what it
// slept, so the loop runs its real schedule in an instant.
TEST_F(HelperPreview, TheRefresherCapturesAtTheIntervalForFiveSecondsAfterTheLastRequest) {
  std::uint64_t slept = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  RefresherHooks hooks{
      [&](std::chrono::milliseconds pause) {
        sleeps.push_back(pause);
        clock_.advance(pause.count());
        slept += static_cast<std::uint64_t>(pause.count());
        // Something changes on screen every time, so each capture counts.
        screen_.picture += "x";
      },
      [&] { return slept < 8000; },
  };
  // Never asked: never captured.
  helper_preview_refresher(state_, hooks);
  EXPECT_EQ(screen_.count(), 0u);

  slept = 0;
  configure_session_helper_preview(*state_, std::nullopt, std::nullopt, 200);
  const auto asked = clock_.now();
  helper_preview_refresher(state_, hooks);
  EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(100));
  // Every 200 ms from the request until 5 s after it: 26 captures (0, 200, …, 5000).
  EXPECT_EQ(screen_.count(), 26u);
  const auto last_capture = state_->settings().last_capture_ms;
  EXPECT_LE(last_capture - asked, kPreviewRefreshWindowMs);
  EXPECT_GT(last_capture - asked, kPreviewRefreshWindowMs - 200);
  EXPECT_EQ(state_->settings().sequence, 26u);

  // An open stream keeps it going past the window; once it closes the
  // window of the last request decides again.
  const auto before = screen_.count();
  state_->stream_opened();
  slept = 0;
  helper_preview_refresher(state_, hooks);
  EXPECT_EQ(screen_.count() - before, 40u);
  state_->stream_closed();
  slept = 0;
  helper_preview_refresher(state_, hooks);
  EXPECT_EQ(screen_.count() - before, 40u);

  const std::pair<std::int64_t, std::int64_t> naps[] = {{10, 20}, {125, 62}, {5000, 500}, {41, 20}};
  for (const auto& [interval, nap] : naps) {
    EXPECT_EQ(preview_refresher_sleep(interval), std::chrono::milliseconds(nap)) << interval;
  }
}

TEST(HelperPreviewFingerprint, SipHashMatchesItsReferenceAndTellsPicturesApart) {
  // The reference vector of SipHash-2-4: key 00..0f, 15 bytes 00..0e.
  std::string input;
  for (int i = 0; i < 15; ++i) input.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, input), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);

  const Json a{{"base64", "QUJD"}, {"width", 10}, {"height", 20}, {"left", 0}, {"top", 0}};
  Json moved = a;
  moved["top"] = 1;
  Json wider = a;
  wider["width"] = 11;
  EXPECT_EQ(preview_fingerprint(a), preview_fingerprint(Json{{"base64", "QUJD"}, {"width", 10}, {"height", 20}}));
  EXPECT_NE(preview_fingerprint(a), preview_fingerprint(moved));
  EXPECT_NE(preview_fingerprint(a), preview_fingerprint(wider));
  EXPECT_EQ(preview_fingerprint(Json{{"width", 10}}), std::nullopt);
}

TEST(HelperPreviewStream, TheUrlAndTheQuery) {
  EXPECT_EQ(preview_stream_url_for("http://127.0.0.1:51000", Json{{"maxWidth", 800}, {"intervalMs", 250}}),
            "ws://127.0.0.1:51000/preview-stream?maxWidth=800&intervalMs=250");
  EXPECT_EQ(preview_stream_url_for("http://127.0.0.1:51000", Json{{"quality", "high"}, {"maxWidth", 1.5}}),
            "ws://127.0.0.1:51000/preview-stream");
  EXPECT_EQ(preview_stream_url_for("https://h:1", Json{{"quality", 40}, {"maxWidth", -3}}),
            "wss://h:1/preview-stream?maxWidth=-3&quality=40");
  EXPECT_EQ(preview_stream_url_for("http://127.0.0.1:51000", std::nullopt), "ws://127.0.0.1:51000/preview-stream");
  EXPECT_EQ(preview_stream_url_for("ftp://127.0.0.1:51000", std::nullopt), std::nullopt);

  const auto q = parse_stream_query("/preview-stream?maxWidth=abc&intervalMs=200&quality=+70");
  EXPECT_EQ(q.max_width, std::nullopt);
  EXPECT_EQ(q.quality, 70);
  EXPECT_EQ(q.interval_ms, 200);
  const auto wide = parse_stream_query("/preview-stream?maxWidth=2147483648&quality=+-5&intervalMs=-9000000000");
  EXPECT_EQ(wide.max_width, std::nullopt);
  EXPECT_EQ(wide.quality, std::nullopt);
  EXPECT_EQ(wide.interval_ms, -9'000'000'000LL);
  EXPECT_EQ(parse_stream_query("/preview-stream").max_width, std::nullopt);
}

class HelperStreamUrl : public EndpointTest {};

TEST_F(HelperStreamUrl, NoReadyHelperMeansNoUrl) {
  EXPECT_EQ(session_helper_preview_stream_url(Json{{"maxWidth", 800}}), std::nullopt);
}

class HelperToken : public EndpointTest {};

TEST_F(HelperToken, OnlyAPlainFileOfATrustedOwnerHoldingATokenCounts) {
  const auto path = runtime() / "session-helper-token";
  const std::string token = std::string(32, 'a') + std::string(32, '9');
  EXPECT_EQ(read_session_helper_token(), std::nullopt);
  ASSERT_TRUE(write_session_helper_token(path, token));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_session_helper_token(), token);

  for (const std::string& bad : {std::string("short"), token + "0", std::string(64, 'G'), std::string()}) {
    ASSERT_TRUE(write_session_helper_token(path, bad));
    EXPECT_EQ(read_session_helper_token(), std::nullopt) << bad;
  }
  // A link in its place, to a file that holds a good token.
  ASSERT_TRUE(write_session_helper_token(data() / "bait", token));
  fs::remove(path);
  fs::create_symlink(data() / "bait", path);
  EXPECT_EQ(read_session_helper_token(), std::nullopt);
  fs::remove(path);
  ASSERT_TRUE(write_session_helper_token(path, token + "\n"));
  EXPECT_EQ(read_session_helper_token(), token);
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_session_helper_token(), std::nullopt);
}

// ---- Who may call, and the router ---------------------------------------

TEST(HelperGate, OnlyTokenHoldersOnTheHelpersOwnAddressGetThrough) {
  const std::string token(64, 'c');
  const std::string bearer = "Bearer " + token;
  const std::string wrong = "Bearer " + std::string(64, 'd');
  struct Case {
    bool origin;
    std::optional<std::string> host;
    std::optional<std::string> authorization;
    unsigned want;  // 0: through
  };
  const Case cases[] = {
      {false, "127.0.0.1:4100", bearer, 0},
      {false, "127.0.0.1:4100", std::nullopt, 401},
      {false, "127.0.0.1:4100", wrong, 401},
      {false, "127.0.0.1:4100", token, 401},
      {false, "127.0.0.1:4100", "Bearer " + token.substr(1), 401},
      {false, "127.0.0.1:4100", "Bearer ", 401},
      {true, "127.0.0.1:4100", bearer, 403},
      {false, "localhost:4100", bearer, 403},
      {false, "evil.example:4100", bearer, 403},
      {false, "127.0.0.1:4101", bearer, 403},
      {false, std::nullopt, bearer, 403},
  };
  for (const auto& c : cases) {
    HelperCaller caller{c.origin, std::nullopt, std::nullopt};
    if (c.host) caller.host = *c.host;
    if (c.authorization) caller.authorization = *c.authorization;
    const auto refused = check_helper_caller(caller, 4100, token);
    EXPECT_EQ(refused ? refused->status : 0u, c.want) << c.host.value_or("-") << " " << c.authorization.value_or("-");
    if (refused) EXPECT_EQ(refused->body.find(token), std::string::npos);
  }
}

TEST(HelperRouter, RoutesMethodsAndBodies) {
  auto context = std::make_shared<SessionHelperContext>();
  context->preview = new_session_helper_state([](std::int32_t, std::int32_t) -> Result<Json> { return fail("x"); });
  const auto routes = session_helper_routes(context);
  ASSERT_EQ(routes.size(), 19u);
  EXPECT_EQ(routes.front().path, "/healthz");
  EXPECT_EQ(routes[7].path, "/preview-stream");
  EXPECT_EQ(routes.back().path, "/press-key");

  struct Match {
    const char* method;
    const char* path;
    unsigned want;  // 0: a route
    const char* allow;
  };
  const Match matches[] = {
      {"GET", "/windows", 0, ""},    {"HEAD", "/windows", 0, ""},  {"POST", "/click", 0, ""},
      {"GET", "/click", 405, "POST"}, {"POST", "/state", 405, "GET,HEAD"}, {"GET", "/nowhere", 404, ""},
      {"GET", "/windows/", 404, ""},  {"DELETE", "/click", 405, "POST"},
  };
  for (const auto& m : matches) {
    const auto found = match_helper_route(routes, m.method, m.path);
    EXPECT_EQ(found.route ? 0u : found.refusal->status, m.want) << m.method << " " << m.path;
    if (found.refusal) EXPECT_EQ(found.refusal->allow, m.allow) << m.method << " " << m.path;
  }

  // Bodies are refused before the operation runs.
  const auto* click = match_helper_route(routes, "POST", "/click").route;
  struct Body {
    std::optional<std::string_view> type;
    std::string_view text;
    unsigned want;
  };
  const Body bodies[] = {
      {std::nullopt, R"({"x":1,"y":2})", 415},
      {"text/plain", R"({"x":1,"y":2})", 415},
      {"application/json", R"({"x":1,)", 400},
      {"application/json", R"({"x":1,"x":2,"y":3})", 422},
      {"application/json", R"({"x":1})", 422},
      {"application/json", R"({"x":1,"y":2147483648})", 422},
      {"application/json", R"({"x":1.5,"y":2})", 422},
      {"application/json", R"({"x":1,"y":2,"doubleClick":"yes"})", 422},
      {"application/json", R"([1,2])", 422},
  };
  for (const auto& b : bodies) {
    const auto answer = click->handle({b.type, b.text});
    EXPECT_EQ(answer.status, b.want) << b.text;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << b.text;
  }
  EXPECT_NE(click->handle({"application/json", "[1,2]"}).body.find("struct ClickRequest"), std::string::npos);
  EXPECT_NE(click->handle({"application/json", R"({"x":1})"}).body.find("missing field `y`"), std::string::npos);

  // A failed operation is a 200 with {ok: false, error}; settings were applied.
  const auto* preview = match_helper_route(routes, "POST", "/capture-screen-preview").route;
  const auto answer = preview->handle({"application/json; charset=utf-8", R"({"quality":5,"unknown":1})"});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"error":"x","ok":false})");
  EXPECT_EQ(context->preview->settings().preview, (model::PreviewSettings{1280, 30, 125}));
}

}  // namespace
}  // namespace korvanel::endpoint::test
