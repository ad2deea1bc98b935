// The data-channel messages on a fake desktop and a fake encoder channel:
// what each message injects, where pointer coordinates land, what goes to
// the encode worker and what the viewer is answered.
#include "remote_desktop/channel_messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "remote_desktop/fakes.hpp"

namespace korvanel::remote_desktop {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::ScriptedStack;

// Records every injected operation as one line of text.
class FakeInput : public DesktopInput {
 public:
  std::vector<std::string> calls;
  std::optional<capture::PlainRect> screen = capture::PlainRect{0, 0, 5760, 2160};
  std::map<std::string, capture::PlainRect> monitors;
  std::optional<std::string> refuse;  // every operation fails with this

  Result<nlohmann::json> done(std::string call) {
    calls.push_back(call);
    if (refuse) return fail(*refuse);
    return nlohmann::json{{"ok", true}, {"call", call}};
  }
  Result<nlohmann::json> type_text(std::string_view t) override { return done("type " + std::string(t)); }
  Result<nlohmann::json> press_key(std::string_view k) override { return done("press " + std::string(k)); }
  Result<nlohmann::json> key_state(std::string_view k, bool up) override {
    return done((up ? "key_up " : "key_down ") + std::string(k));
  }
  Result<nlohmann::json> move(std::int32_t x, std::int32_t y) override { return done(fmt::format("move {},{}", x, y)); }
  Result<nlohmann::json> click(std::int32_t x, std::int32_t y, std::string_view b, bool dbl) override {
    return done(fmt::format("click {},{} {} {}", x, y, b, dbl));
  }
  Result<nlohmann::json> button_state(std::string_view b, bool up) override {
    return done(fmt::format("{} {}", up ? "button_up" : "button_down", b));
  }
  Result<nlohmann::json> drag(std::int32_t sx, std::int32_t sy, std::int32_t ex, std::int32_t ey, std::string_view b,
                          std::optional<std::uint32_t> steps) override {
    return done(fmt::format("drag {},{} {},{} {} {}", sx, sy, ex, ey, b, steps ? std::to_string(*steps) : "-"));
  }
  Result<nlohmann::json> scroll(std::optional<std::int32_t> x, std::optional<std::int32_t> y, std::int32_t d) override {
    return done(fmt::format("scroll {} {} {}", x ? std::to_string(*x) : "-", y ? std::to_string(*y) : "-", d));
  }
  std::optional<capture::PlainRect> virtual_screen() override { return screen; }
  std::optional<capture::PlainRect> monitor(const std::string& id) override {
    auto it = monitors.find(id);
    if (it == monitors.end()) return std::nullopt;
    return it->second;
  }
};

std::string command_name(const media::EncoderCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, media::encoder_command::Settings>) return "Settings";
        else if constexpr (std::is_same_v<T, media::encoder_command::Target>) return "Target";
        else if constexpr (std::is_same_v<T, media::encoder_command::InputActivity>) return "InputActivity";
        else if constexpr (std::is_same_v<T, media::encoder_command::ForceKeyframe>) return "ForceKeyframe";
        else return "Other";
      },
      c);
}

class ChannelMessages : public ::testing::Test {
 protected:
  ChannelMessages() : stack(clock) {
    input.monitors["\\\\.\\DISPLAY2"] = {3840, 0, 3840, 2160};
    session.client_id = "client-1";
    session.stack = &stack;
    session.state = std::make_shared<SessionState>();
    session.state->snapshot.controller_session_id = "ctl-9";
    session.sender = testing::recording_sender(signals_owner);
    session.input = &input;
    session.clock = &clock;
    session.wall_ms = [this] { return clock.wall(); };
    session.encoder = media::make_channel<media::EncoderCommand>();
    session.clipboard = media::make_channel<ClipboardJob>();
  }

  // Sends one text message on channel 3 and answers what came back (null
  // when nothing did).
  json send(const json& message) { return send_raw(message.dump()); }
  json send_raw(std::string_view text, bool binary = false) {
    std::size_t before = stack.channel_sends.size();
    handle_webrtc_channel_message(session, 3, binary, text);
    if (stack.channel_sends.size() == before) return nullptr;
    EXPECT_EQ(stack.channel_sends.size(), before + 1);
    EXPECT_EQ(stack.channel_sends.back().first, 3);
    return json::parse(stack.channel_sends.back().second);
  }
  std::vector<std::string> encoder_commands() {
    std::vector<std::string> out;
    while (auto c = session.encoder->try_receive()) out.push_back(command_name(*c));
    return out;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(session.state->mutex);
    return session.state->snapshot.notes;
  }

  FakeClock clock;
  ScriptedStack stack;
  FakeInput input;
  std::shared_ptr<testing::Recorder> signals_owner = std::make_shared<testing::Recorder>();
  testing::Recorder& signals = *signals_owner;
  ChannelSession session;
};

TEST_F(ChannelMessages, InputCommandsInjectAndAnswer) {
  struct Case {
    json message;
    std::string call;   // what was injected; empty: nothing
    std::string error;  // empty: an input_ack
  };
  const std::vector<Case> cases = {
      {{{"type", "type_text"}, {"text", "héllo"}}, "type héllo", ""},
      {{{"type", "type_text"}}, "", "Missing or invalid string field 'text'"},
      {{{"type", "press_key"}, {"key", 5}}, "", "Missing or invalid string field 'key'"},
      {{{"type", "press_key"}, {"key", "ctrl+c"}}, "press ctrl+c", ""},
      {{{"type", "move_pointer"}, {"x", 10}, {"y", -4}}, "move 10,-4", ""},
      {{{"type", "move"}, {"x", 1.5}, {"y", 2}}, "", "Missing or invalid integer field 'x'"},
      {{{"type", "click"}, {"x", 10}}, "", "Missing or invalid integer field 'y'"},
      {{{"type", "click"}, {"x", 3000000000LL}, {"y", 1}}, "", "Field 'x' is out of i32 range"},
      {{{"type", "click"}, {"x", 1}, {"y", -3000000000LL}}, "", "Field 'y' is out of i32 range"},
      {{{"type", "click"}, {"x", 7}, {"y", 8}, {"button", "right"}, {"doubleClick", true}}, "click 7,8 right true", ""},
      {{{"type", "click"}, {"x", 7}, {"y", 8}, {"button", 3}, {"doubleClick", "yes"}}, "click 7,8 left false", ""},
      {{{"type", "mouse_down"}}, "button_down left", ""},
      {{{"type", "mouse_up"}, {"button", "middle"}}, "button_up middle", ""},
      {{{"type", "drag"}, {"startX", 1}, {"startY", 2}, {"endX", 3}, {"endY", 4}, {"steps", 5}},
       "drag 1,2 3,4 left 5", ""},
      {{{"type", "drag"}, {"startX", 1}, {"startY", 2}, {"endX", 3}, {"endY", 4}, {"steps", 5000000000LL}},
       "drag 1,2 3,4 left -", ""},
      {{{"type", "drag"}, {"startX", 1}, {"startY", 2}, {"endX", 3}}, "", "Missing or invalid integer field 'endY'"},
      {{{"type", "scroll"}, {"x", 5}, {"deltaY", -2}}, "scroll 5 - -2", ""},
      {{{"type", "scroll"}, {"x", 5}, {"y", 3000000000LL}, {"deltaY", 1}}, "scroll 5 - 1", ""},
      {{{"type", "scroll"}, {"x", 5}, {"y", 6}}, "", "Missing or invalid integer field 'deltaY'"},
      {{{"type", "hello"}}, "", "Unsupported input command 'hello'"},
      {{{"x", 1}}, "", "Unsupported input command 'unknown'"},
  };
  for (const auto& c : cases) {
    input.calls.clear();
    json m = c.message;
    m["requestId"] = {{"n", 1}};
    m["clientSentAtMs"] = 123.5;
    json answer = send(m);
    SCOPED_TRACE(c.message.dump());
    ASSERT_TRUE(answer.is_object());
    std::string type = c.message.value("type", "unknown");
    EXPECT_EQ(answer["commandType"], type);
    EXPECT_EQ(answer["clientId"], "client-1");
    EXPECT_EQ(answer["requestId"], (json{{"n", 1}}));
    EXPECT_EQ(answer["clientSentAtMs"], 123.5);
    EXPECT_EQ(answer["hostCommandStartedAtMs"], clock.wall());
    EXPECT_TRUE(answer["hostCommandDurationMs"].is_number_float());
    EXPECT_EQ(input.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    if (c.error.empty()) {
      EXPECT_EQ(answer["type"], "input_ack");
      EXPECT_EQ(answer["result"]["call"], c.call);
    } else {
      EXPECT_EQ(answer["type"], "input_error");
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_FALSE(answer.contains("result"));
    }
    // Pointer and keyboard commands keep the encoder awake, failed or not.
    bool active = type != "mouse_down" && type != "mouse_up" && type != "hello" && type != "unknown";
    EXPECT_EQ(encoder_commands(), active ? std::vector<std::string>{"InputActivity"} : std::vector<std::string>{});
  }
}

TEST_F(ChannelMessages, AnInjectionErrorIsTheAnswersError) {
  input.refuse = "The keyboard map has no key for t";
  json answer = send({{"type", "press_key"}, {"key", "t"}});
  EXPECT_EQ(answer["type"], "input_error");
  EXPECT_EQ(answer["error"], "The keyboard map has no key for t");
  EXPECT_TRUE(answer["requestId"].is_null());
}

TEST_F(ChannelMessages, PointerCoordinatesAreFrameRelative) {
  struct Case {
    std::string what;
    media::VideoTarget target;
    std::optional<capture::PlainRect> sent;
    json sizes;
    std::pair<int, int> point;
    std::pair<int, int> expected;
  };
  const auto monitor2 = media::VideoTarget::monitor("\\\\.\\DISPLAY2");
  const json full_hd = {{"frameWidth", 1920}, {"frameHeight", 1080}};
  const std::vector<Case> cases = {
      {"half-size frame of a monitor at 3840,0", monitor2, std::nullopt, full_hd, {100, 50}, {4040, 100}},
      {"same-size frame of a monitor away from 0,0 keeps its origin", monitor2, std::nullopt,
       {{"frameWidth", 3840}, {"frameHeight", 2160}}, {10, 20}, {3850, 20}},
      {"no frame size passes unchanged", monitor2, std::nullopt, json::object(), {100, 50}, {100, 50}},
      {"a zero frame width passes unchanged", monitor2, std::nullopt, {{"frameWidth", 0}, {"frameHeight", 1080}},
       {100, 50}, {100, 50}},
      {"an unknown monitor passes unchanged", media::VideoTarget::monitor("nope"), std::nullopt, full_hd, {100, 50},
       {100, 50}},
      {"a window target without a sent frame passes unchanged", media::VideoTarget::window("0x42"), std::nullopt,
       full_hd, {100, 50}, {100, 50}},
      {"the desktop over the virtual screen", media::VideoTarget::desktop(), std::nullopt, full_hd, {960, 540},
       {2880, 1080}},
      // The desktop video shows one monitor: the frame's own area counts.
      {"the desktop video showing the second monitor", media::VideoTarget::desktop(),
       capture::PlainRect{1920, 0, 1280, 1024}, {{"frameWidth", 1280}, {"frameHeight", 1024}}, {10, 20}, {1930, 20}},
      {"a window's frame on the screen", media::VideoTarget::window("0x42"), capture::PlainRect{300, 200, 800, 600},
       {{"frameWidth", 400}, {"frameHeight", 300}}, {100, 100}, {500, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session.target = c.target;
    session.sent_frame_area = c.sent;
    json m = c.sizes;
    m["type"] = "click";
    m["x"] = c.point.first;
    m["y"] = c.point.second;
    input.calls.clear();
    json answer = send(m);
    EXPECT_EQ(answer["type"], "input_ack");
    EXPECT_EQ(input.calls, std::vector<std::string>{fmt::format("click {},{} left false", c.expected.first,
                                                                c.expected.second)});
  }
  // Both drag points are mapped; a scroll only with both coordinates.
  session.target = monitor2;
  session.sent_frame_area.reset();
  input.calls.clear();
  json drag = full_hd;
  drag.update({{"type", "drag"}, {"startX", 0}, {"startY", 0}, {"endX", 1920}, {"endY", 1080}});
  send(drag);
  json scroll = full_hd;
  scroll.update({{"type", "scroll"}, {"x", 100}, {"y", 50}, {"deltaY", 1}});
  send(scroll);
  json half = full_hd;
  half.update({{"type", "scroll"}, {"x", 100}, {"deltaY", 1}});
  send(half);
  EXPECT_EQ(input.calls, (std::vector<std::string>{"drag 3840,0 7680,2160 left -", "scroll 4040 100 1",
                                                   "scroll 100 - 1"}));
}

TEST_F(ChannelMessages, RawPingIsAnsweredOnlyWhenExact) {
  json pong = send_raw("ping");
  EXPECT_EQ(pong, (json{{"type", "pong"}, {"sessionId", "ctl-9"}, {"clientId", "client-1"}}));
  auto relayed = signals.named("datachannel_pong");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].payload, (json{{"type", "datachannel_pong"}, {"sessionId", "ctl-9"}, {"clientId", "client-1"}}));
  // Not the bare text: parsed as JSON, which fails, and dropped silently.
  for (auto [text, binary] : {std::pair{"ping", true}, {" ping", false}, {"ping\n", false}, {"{not json", false}}) {
    EXPECT_TRUE(send_raw(text, binary).is_null()) << text;
  }
  EXPECT_EQ(signals.named("datachannel_pong").size(), 1u);
  EXPECT_TRUE(input.calls.empty());

  json typed = send({{"type", "ping"}, {"pingId", "p-1"}});
  EXPECT_EQ(typed["type"], "input_ack");
  EXPECT_EQ(typed["result"], (json{{"ok", true}, {"pingId", "p-1"}}));
  EXPECT_TRUE(encoder_commands().empty());
}

TEST_F(ChannelMessages, VideoControlClampsAndChangesOnlyWhenDifferent) {
  json answer = send({{"type", "video_control"}, {"targetBitrateKbps", 100}, {"targetFps", 120},
                      {"captureMaxWidth", -5}, {"profile", "  sharp "}});
  EXPECT_EQ(answer["type"], "input_ack");
  EXPECT_EQ(answer["result"], (json{{"ok", true}, {"profile", "sharp"}, {"targetBitrateKbps", 600},
                                    {"targetFps", 60}, {"captureMaxWidth", 640}, {"changed", true}}));
  EXPECT_EQ(session.settings.target_bitrate, 600'000u);
  EXPECT_EQ(session.settings.target_fps, 60u);
  EXPECT_EQ(session.settings.capture_max_width, 640u);
  EXPECT_TRUE(session.settings.manual);
  EXPECT_EQ(encoder_commands(), (std::vector<std::string>{"Settings", "ForceKeyframe"}));
  EXPECT_EQ(notes().back(), "Applied video control profile 'sharp' bitrate=600kbps fps=60 maxWidth=640 manual=true.");
  {
    std::lock_guard lock(session.state->mutex);
    EXPECT_EQ(session.state->snapshot.target_bitrate_kbps, 600u);
    EXPECT_EQ(session.state->snapshot.target_fps, 60u);
    EXPECT_EQ(session.state->snapshot.capture_max_width, 640);
  }
  std::size_t note_count = notes().size();
  answer = send({{"type", "video_control"}, {"targetBitrateKbps", 100}, {"targetFps", 120}, {"captureMaxWidth", -5},
                 {"profile", "sharp"}});
  EXPECT_EQ(answer["result"]["changed"], false);
  EXPECT_TRUE(encoder_commands().empty());
  EXPECT_EQ(notes().size(), note_count);

  // "auto" without "manual" hands the settings back to the adaptive step.
  answer = send({{"type", "video_control"}, {"profile", "auto"}});
  EXPECT_EQ(answer["result"]["changed"], true);
  EXPECT_FALSE(session.settings.manual);
  answer = send({{"type", "video_control"}});
  EXPECT_EQ(answer["result"]["profile"], "balanced");
  EXPECT_TRUE(session.settings.manual);
  answer = send({{"type", "video_control"}, {"profile", "balanced"}, {"manual", false}});
  EXPECT_FALSE(session.settings.manual);
}

TEST_F(ChannelMessages, VideoTargetSelectsAndNotes) {
  encoder_commands();
  json answer = send({{"type", "video_target"}, {"mode", " Window "}, {"windowId", "0x1200007"}});
  EXPECT_EQ(answer["result"], (json{{"ok", true}, {"mode", "window"}, {"windowId", "0x1200007"}, {"changed", true}}));
  EXPECT_EQ(session.target, media::VideoTarget::window("0x1200007"));
  EXPECT_EQ(encoder_commands(), (std::vector<std::string>{"Target", "ForceKeyframe"}));
  EXPECT_EQ(notes().back(), "Applied video target 'window 0x1200007'.");

  answer = send({{"type", "video_target"}, {"mode", "window"}, {"windowId", "0x1200007"}});
  EXPECT_EQ(answer["result"]["changed"], false);
  EXPECT_TRUE(encoder_commands().empty());

  answer = send({{"type", "video_target"}, {"mode", "screen"}});
  EXPECT_EQ(answer["error"], "Unsupported video target mode 'screen'");
  answer = send({{"type", "video_target"}, {"mode", "monitor"}});
  EXPECT_EQ(answer["error"], "Missing or invalid string field 'monitorId'");
  EXPECT_EQ(session.target, media::VideoTarget::window("0x1200007"));

  answer = send({{"type", "video_target"}, {"mode", "monitor"}, {"monitorId", "m2"}});
  EXPECT_EQ(answer["result"], (json{{"ok", true}, {"mode", "monitor"}, {"monitorId", "m2"}, {"changed", true}}));
  answer = send({{"type", "video_target"}});
  EXPECT_EQ(answer["result"], (json{{"ok", true}, {"mode", "desktop"}, {"changed", true}}));

  // A worker that is gone is noted; the answer still reports the change.
  session.encoder->close();
  answer = send({{"type", "video_target"}, {"mode", "monitor"}, {"monitorId", "m2"}});
  EXPECT_EQ(answer["result"]["changed"], true);
  EXPECT_EQ(notes()[notes().size() - 2],
            "Failed to push video target to encoder worker: Video encode worker channel closed: sending on a closed "
            "channel");
}

TEST_F(ChannelMessages, KeyframeRequestsShareOneRateLimitWithThePeer) {
  json first = send({{"type", "request_keyframe"}, {"reason", " decoder_reset "}});
  EXPECT_EQ(first["result"], (json{{"ok", true}, {"reason", "decoder_reset"}, {"total", 1}}));
  EXPECT_EQ(encoder_commands(), std::vector<std::string>{"ForceKeyframe"});
  EXPECT_EQ(notes().back(),
            "Forced keyframe requested over input channel (reason='decoder_reset', total=1, forwarded=true).");
  clock.ms += 1000;
  json second = send({{"type", "request_keyframe"}});
  EXPECT_EQ(second["result"], (json{{"ok", true}, {"reason", "client_request"}, {"total", 2}}));
  EXPECT_TRUE(encoder_commands().empty());
  EXPECT_EQ(notes().back(),
            "Forced keyframe requested over input channel (reason='client_request', total=2, forwarded=false).");
  // The peer's picture-loss request 600 ms later is past the gap; the
  // viewer's right after it is not.
  clock.ms += 600;
  EXPECT_TRUE(session.keyframes.request(clock.now(), session.keyframe_gap));
  json third = send({{"type", "request_keyframe"}});
  EXPECT_EQ(third["result"]["total"], 4);
  EXPECT_TRUE(encoder_commands().empty());
}

TEST_F(ChannelMessages, HeldKeysAndButtonsAreReleasedAtTheEnd) {
  send({{"type", "key_down"}, {"key", "Ctrl"}});
  send({{"type", "key_down"}, {"key", "a"}});
  send({{"type", "key_up"}, {"key", "A"}});
  send({{"type", "mouse_down"}, {"button", "right"}});
  send({{"type", "mouse_down"}});
  send({{"type", "click"}, {"x", 1}, {"y", 1}});  // releases the left button itself
  input.calls.clear();
  release_held_input(session);
  EXPECT_EQ(input.calls, (std::vector<std::string>{"key_up ctrl", "button_up right"}));
  input.calls.clear();
  release_held_input(session);
  EXPECT_TRUE(input.calls.empty());
}

TEST_F(ChannelMessages, ClipboardRequestsBecomeJobs) {
  send({{"type", "clipboard_get"}, {"clientSentAtMs", 5}, {"requestId", "r-1"}});
  std::string limit(kClipboardTextLimit, 'x');
  send({{"type", "clipboard_set"}, {"text", limit}});
  auto get = session.clipboard->try_receive();
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->text);
  EXPECT_EQ(get->client_sent_at_ms, 5);
  EXPECT_EQ(get->request_id, "r-1");
  EXPECT_EQ(get->channel_id, 3);
  EXPECT_EQ(get->host_command_started_at_ms, clock.wall());
  auto set = session.clipboard->try_receive();
  ASSERT_TRUE(set && set->text);
  EXPECT_EQ(set->text->size(), kClipboardTextLimit);
  EXPECT_TRUE(set->client_sent_at_ms.is_null());
  EXPECT_TRUE(set->request_id.is_null());

  json refused = send({{"type", "clipboard_set"}, {"text", limit + "x"}});
  EXPECT_EQ(refused, (json{{"type", "input_error"}, {"commandType", "clipboard_set"}, {"clientId", "client-1"},
                           {"error", "clipboard payload exceeds 1 MiB"}}));
  EXPECT_FALSE(session.clipboard->try_receive());

  // A set without text sets the empty text.
  send({{"type", "clipboard_set"}, {"text", 12}});
  auto empty = session.clipboard->try_receive();
  ASSERT_TRUE(empty && empty->text);
  EXPECT_EQ(*empty->text, "");

  session.clipboard->close();
  EXPECT_EQ(send({{"type", "clipboard_get"}})["error"],
            "Failed to dispatch clipboard job: sending on a closed channel");
  session.clipboard.reset();
  EXPECT_EQ(send({{"type", "clipboard_get"}})["error"], "Clipboard worker is not available");
}

// A stack whose peer takes messages of a set size only.
class SmallMessageStack : public ScriptedStack {
 public:
  using ScriptedStack::ScriptedStack;
  std::uint64_t max_message_size() const override { return 1000; }
};

TEST(ClipboardReplies, AnAnswerAboveThePeersLimitBecomesAnError) {
  FakeClock clock;
  SmallMessageStack stack(clock);
  ChannelSession session;
  session.stack = &stack;
  json answer = {{"type", "input_ack"}, {"commandType", "clipboard_get"}, {"clientId", "c"},
                 {"clientSentAtMs", 1},  {"hostCommandStartedAtMs", 2},    {"hostCommandDurationMs", 0.5}};
  answer["result"] = {{"ok", true}, {"text", "short"}};
  deliver_clipboard_reply(session, {4, answer});
  answer["result"]["text"] = std::string(2000, 'y');
  deliver_clipboard_reply(session, {4, answer});
  ASSERT_EQ(stack.channel_sends.size(), 2u);
  EXPECT_EQ(json::parse(stack.channel_sends[0].second)["result"]["text"], "short");
  json big = json::parse(stack.channel_sends[1].second);
  EXPECT_EQ(stack.channel_sends[1].first, 4);
  EXPECT_EQ(big["type"], "input_error");
  EXPECT_EQ(big["error"], "Clipboard text exceeds the data channel message limit (1000 bytes)");
  EXPECT_FALSE(big.contains("result"));
  EXPECT_EQ(big["hostCommandStartedAtMs"], 2);
}

}  // namespace
}  // namespace korvanel::remote_desktop
