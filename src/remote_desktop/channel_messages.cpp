#include "remote_desktop/channel_messages.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "capture/input.hpp"

namespace korvanel::remote_desktop {
namespace {

using json::Json;
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

Json field_or_null(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? Json(nullptr) : *it;
}

std::optional<std::string> text_of(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::string> required_text(const Json& m, const char* key) {
  auto v = text_of(m, key);
  if (!v) return fail(fmt::format("Missing or invalid string field '{}'", key));
  return *v;
}

// An integer of the message as 64 bits; none when absent, not an integer
// or beyond 64 bits.
std::optional<std::int64_t> integer_of(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<std::int32_t> required_i32(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer()) return fail(fmt::format("Missing or invalid integer field '{}'", key));
  auto v = integer_of(m, key);
  if (!v || *v < kI32Min || *v > kI32Max) return fail(fmt::format("Field '{}' is out of i32 range", key));
  return std::int32_t(*v);
}

std::optional<std::int32_t> optional_i32(const Json& m, const char* key) {
  auto v = integer_of(m, key);
  if (!v || *v < kI32Min || *v > kI32Max) return std::nullopt;
  return std::int32_t(*v);
}

std::string button_of(const Json& m) { return text_of(m, "button").value_or("left"); }

bool is_pointer_or_keyboard(std::string_view t) {
  return t == "type_text" || t == "press_key" || t == "key_down" || t == "key_up" || t == "move" ||
         t == "move_pointer" || t == "click" || t == "drag" || t == "scroll";
}

// Under the snapshot lock; the loop emits the snapshot after the message.
void add_note(ChannelSession& s, std::string text) {
  std::lock_guard lock(s.state->mutex);
  s.state->add_note(std::move(text));
}

json::Json id_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::string> controller_id(ChannelSession& s) {
  std::lock_guard lock(s.state->mutex);
  return s.state->snapshot.controller_session_id;
}

void send_reply(ChannelSession& s, std::uint16_t channel, const Json& value) {
  if (auto sent = send_channel_json(*s.stack, channel, value); !sent)
    log::warn("remote-desktop", "Data-channel reply not sent: {}", sent.error());
}

std::string held_key_name(std::string_view key) { return lower_utf8(key); }

class NativeDesktopInput : public DesktopInput {
 public:
  Result<json::Json> type_text(std::string_view text) override { return capture::ui_type_text(text); }
  Result<json::Json> press_key(std::string_view key) override { return capture::ui_press_key(key); }
  Result<json::Json> key_state(std::string_view key, bool up) override { return capture::send_key_state(key, up); }
  Result<json::Json> move(std::int32_t x, std::int32_t y) override { return capture::ui_move(x, y); }
  Result<json::Json> click(std::int32_t x, std::int32_t y, std::string_view button, bool double_click) override {
    return capture::ui_click(x, y, button, double_click);
  }
  Result<json::Json> button_state(std::string_view button, bool up) override {
    return up ? capture::mouse_button_state(button) : capture::mouse_button_down(button);
  }
  Result<json::Json> drag(std::int32_t sx, std::int32_t sy, std::int32_t ex, std::int32_t ey, std::string_view button,
                          std::optional<std::uint32_t> steps) override {
    return capture::ui_drag(sx, sy, ex, ey, button, steps);
  }
  Result<json::Json> scroll(std::optional<std::int32_t> x, std::optional<std::int32_t> y,
                            std::int32_t delta_y) override {
    return capture::ui_scroll(x, y, delta_y);
  }
  std::optional<capture::PlainRect> virtual_screen() override { return capture::virtual_screen_rect(); }
  std::optional<capture::PlainRect> monitor(const std::string& id) override { return capture::monitor_rect_by_id(id); }
};

// --- Commands answered with "input_ack" / "input_error".

Result<Json> run_video_control(ChannelSession& s, const Json& m) {
  auto clamp_u = [](std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::clamp(v, lo, hi); };
  std::uint64_t kbps = clamp_u(unsigned_of(m, "targetBitrateKbps").value_or(s.settings.target_bitrate / 1000), 600,
                               15'000);
  std::uint64_t fps = clamp_u(unsigned_of(m, "targetFps").value_or(s.settings.target_fps), 6, 60);
  std::int64_t width =
      std::clamp<std::int64_t>(integer_of(m, "captureMaxWidth").value_or(s.settings.capture_max_width), 640, 1920);
  std::string profile = text_of(m, "profile") ? std::string(trim_utf8(*text_of(m, "profile"))) : "balanced";
  auto manual_it = m.find("manual");
  bool manual = manual_it != m.end() && manual_it->is_boolean() ? manual_it->get<bool>() : profile != "auto";

  media::VideoEncodeSettings next = s.settings;
  next.target_bitrate = std::uint32_t(kbps * 1000);
  next.target_fps = std::uint32_t(fps);
  next.capture_max_width = std::uint32_t(width);
  next.manual = manual;
  bool changed = next != s.settings || profile != s.profile;
  s.settings = next;
  s.profile = profile;
  if (changed) {
    if (auto sent = send_encoder_command(s, media::encoder_command::Settings{next}); !sent)
      add_note(s, "Failed to push video control to encoder worker: " + sent.error());
    (void)send_encoder_command(s, media::encoder_command::ForceKeyframe{});
    s.keyframe_pending = true;
    std::lock_guard lock(s.state->mutex);
    auto& snap = s.state->snapshot;
    snap.target_fps = next.target_fps;
    snap.capture_max_width = std::int32_t(width);
    snap.target_bitrate_kbps = std::uint32_t(kbps);
    s.state->add_note(fmt::format("Applied video control profile '{}' bitrate={}kbps fps={} maxWidth={} manual={}.",
                                  profile, kbps, fps, width, manual));
  }
  return Json{{"ok", true},         {"profile", profile},        {"targetBitrateKbps", kbps},
              {"targetFps", fps},   {"captureMaxWidth", width},  {"changed", changed}};
}

Result<Json> run_video_target(ChannelSession& s, const Json& m) {
  std::string mode = lower_ascii(trim_utf8(text_of(m, "mode").value_or("desktop")));
  media::VideoTarget next;
  if (mode == "desktop") {
    next = media::VideoTarget::desktop();
  } else if (mode == "window") {
    auto id = required_text(m, "windowId");
    if (!id) return fail(id.error());
    next = media::VideoTarget::window(*id);
  } else if (mode == "monitor") {
    auto id = required_text(m, "monitorId");
    if (!id) return fail(id.error());
    next = media::VideoTarget::monitor(*id);
  } else {
    return fail(fmt::format("Unsupported video target mode '{}'", mode));
  }
  bool changed = next != s.target;
  if (changed) {
    s.target = next;
    // The old frame's area no longer says where the new video's pixels are.
    s.sent_frame_area.reset();
    if (auto sent = send_encoder_command(s, media::encoder_command::Target{next}); !sent)
      add_note(s, "Failed to push video target to encoder worker: " + sent.error());
    (void)send_encoder_command(s, media::encoder_command::ForceKeyframe{});
    s.keyframe_pending = true;
    add_note(s, fmt::format("Applied video target '{}'.", describe_target(next)));
  }
  Json result{{"ok", true}, {"mode", mode}, {"changed", changed}};
  if (next.kind == media::VideoTarget::Kind::Window) result["windowId"] = next.id;
  if (next.kind == media::VideoTarget::Kind::Monitor) result["monitorId"] = next.id;
  return result;
}

Result<Json> run_request_keyframe(ChannelSession& s, const Json& m) {
  std::string reason = text_of(m, "reason") ? std::string(trim_utf8(*text_of(m, "reason"))) : "client_request";
  bool forwarded = s.keyframes.request(s.clock->now(), s.keyframe_gap);
  if (forwarded) {
    s.keyframe_pending = true;
    if (auto sent = send_encoder_command(s, media::encoder_command::ForceKeyframe{}); !sent)
      add_note(s, "Failed to forward keyframe request to encoder worker: " + sent.error());
  }
  add_note(s, fmt::format("Forced keyframe requested over input channel (reason='{}', total={}, forwarded={}).", reason,
                          s.keyframes.total, forwarded));
  return Json{{"ok", true}, {"reason", reason}, {"total", s.keyframes.total}};
}

Result<std::pair<std::int32_t, std::int32_t>> pointer_pair(ChannelSession& s, const Json& m, const char* xk,
                                                           const char* yk) {
  auto x = required_i32(m, xk);
  if (!x) return fail(x.error());
  auto y = required_i32(m, yk);
  if (!y) return fail(y.error());
  return scale_pointer_to_capture(*x, *y, m, s.target, s.sent_frame_area, *s.input);
}

Result<Json> run_input_command(ChannelSession& s, std::string_view type, const Json& m) {
  DesktopInput& in = *s.input;
  if (type == "type_text") {
    auto text = required_text(m, "text");
    if (!text) return fail(text.error());
    return in.type_text(*text);
  }
  if (type == "press_key") {
    auto key = required_text(m, "key");
    if (!key) return fail(key.error());
    return in.press_key(*key);
  }
  if (type == "key_down" || type == "key_up") {
    auto key = required_text(m, "key");
    if (!key) return fail(key.error());
    bool up = type == "key_up";
    auto done = in.key_state(*key, up);
    if (up) s.held.keys.erase(held_key_name(*key));
    else if (done) s.held.keys.insert(held_key_name(*key));
    return done;
  }
  if (type == "move" || type == "move_pointer") {
    auto p = pointer_pair(s, m, "x", "y");
    if (!p) return fail(p.error());
    return in.move(p->first, p->second);
  }
  if (type == "click") {
    auto p = pointer_pair(s, m, "x", "y");
    if (!p) return fail(p.error());
    auto dbl = m.find("doubleClick");
    std::string button = button_of(m);
    auto done = in.click(p->first, p->second, button, dbl != m.end() && dbl->is_boolean() && dbl->get<bool>());
    if (done) s.held.buttons.erase(std::string(capture::mouse_button_name(button)));
    return done;
  }
  if (type == "mouse_down" || type == "mouse_up") {
    std::string button = button_of(m);
    bool up = type == "mouse_up";
    auto done = in.button_state(button, up);
    std::string name(capture::mouse_button_name(button));
    if (up) s.held.buttons.erase(name);
    else if (done) s.held.buttons.insert(name);
    return done;
  }
  if (type == "drag") {
    auto start = pointer_pair(s, m, "startX", "startY");
    if (!start) return fail(start.error());
    auto end = pointer_pair(s, m, "endX", "endY");
    if (!end) return fail(end.error());
    auto steps = unsigned_of(m, "steps");
    std::optional<std::uint32_t> fitted;
    if (steps && *steps <= std::numeric_limits<std::uint32_t>::max()) fitted = std::uint32_t(*steps);
    std::string button = button_of(m);
    auto done = in.drag(start->first, start->second, end->first, end->second, button, fitted);
    if (done) s.held.buttons.erase(std::string(capture::mouse_button_name(button)));
    return done;
  }
  if (type == "scroll") {
    auto delta = required_i32(m, "deltaY");
    if (!delta) return fail(delta.error());
    auto x = optional_i32(m, "x"), y = optional_i32(m, "y");
    if (x && y) {
      auto [mx, my] = scale_pointer_to_capture(*x, *y, m, s.target, s.sent_frame_area, in);
      x = mx;
      y = my;
    }
    return in.scroll(x, y, *delta);
  }
  if (type == "ping") return Json{{"ok", true}, {"pingId", text_of(m, "pingId").value_or("")}};
  if (type == "video_control") return run_video_control(s, m);
  if (type == "video_target") return run_video_target(s, m);
  if (type == "request_keyframe") return run_request_keyframe(s, m);
  return fail(fmt::format("Unsupported input command '{}'", type));
}

void handle_clipboard(ChannelSession& s, std::uint16_t channel, const std::string& type, const Json& m) {
  std::optional<std::string> text;
  Status queued;
  if (type == "clipboard_set") {
    text = text_of(m, "text").value_or("");
    if (text->size() > kClipboardTextLimit) queued = fail("clipboard payload exceeds 1 MiB");
  }
  if (queued && !s.clipboard) queued = fail("Clipboard worker is not available");
  if (queued) {
    ClipboardJob job{s.client_id, field_or_null(m, "clientSentAtMs"), s.wall_ms(), channel, std::move(text),
                     field_or_null(m, "requestId")};
    if (!s.clipboard->send(std::move(job)))
      queued = fail("Failed to dispatch clipboard job: " + std::string(kClosedChannel));
  }
  if (!queued)
    send_reply(s, channel,
               {{"type", "input_error"}, {"commandType", type}, {"clientId", s.client_id}, {"error", queued.error()}});
}

}  // namespace

std::unique_ptr<DesktopInput> native_desktop_input() { return std::make_unique<NativeDesktopInput>(); }

bool KeyframeLimiter::request(media::SteadyTime now, std::chrono::milliseconds gap) {
  total = saturating_inc(total);
  bool forwarded = !last_forwarded || now - *last_forwarded >= gap;
  if (forwarded) last_forwarded = now;
  return forwarded;
}

std::string describe_target(const media::VideoTarget& t) {
  switch (t.kind) {
    case media::VideoTarget::Kind::Desktop: return "desktop";
    case media::VideoTarget::Kind::Window: return "window " + t.id;
    case media::VideoTarget::Kind::Monitor: return "monitor " + t.id;
  }
  return "desktop";
}

Status send_channel_json(SessionStack& stack, std::uint16_t channel, const json::Json& value) {
  return stack.send_channel_text(channel, json::dump_compact(value));
}

Status send_encoder_command(ChannelSession& s, media::EncoderCommand command) {
  if (!s.encoder) return {};
  if (!s.encoder->send(std::move(command)))
    return fail("Video encode worker channel closed: " + std::string(kClosedChannel));
  return {};
}

std::pair<std::int32_t, std::int32_t> scale_pointer_to_capture(std::int32_t x, std::int32_t y, const json::Json& m,
                                                               const media::VideoTarget& target,
                                                               const std::optional<capture::PlainRect>& sent_area,
                                                               DesktopInput& input) {
  auto fw = optional_i32(m, "frameWidth"), fh = optional_i32(m, "frameHeight");
  if (!fw || !fh || *fw <= 0 || *fh <= 0) return {x, y};
  std::optional<capture::PlainRect> area = sent_area;
  if (!area) {
    if (target.kind == media::VideoTarget::Kind::Desktop) area = input.virtual_screen();
    else if (target.kind == media::VideoTarget::Kind::Monitor) area = input.monitor(target.id);
  }
  if (!area || area->width <= 0 || area->height <= 0) return {x, y};
  // The frame may be scaled down from the area: its pixels stand for
  // width / frameWidth screen pixels each, counted from the area's corner.
  std::int64_t mx = std::int64_t(area->left) + std::int64_t(area->width) * x / *fw;
  std::int64_t my = std::int64_t(area->top) + std::int64_t(area->height) * y / *fh;
  return {std::int32_t(std::clamp(mx, kI32Min, kI32Max)), std::int32_t(std::clamp(my, kI32Min, kI32Max))};
}

void handle_webrtc_channel_message(ChannelSession& s, std::uint16_t channel, bool binary, std::string_view data) {
  if (!binary && data == "ping") {
    auto session_id = controller_id(s);
    send_reply(s, channel, {{"type", "pong"}, {"sessionId", id_or_null(session_id)}, {"clientId", s.client_id}});
    if (s.sender) {
      Json pong = {{"type", "datachannel_pong"}, {"sessionId", id_or_null(session_id)}, {"clientId", s.client_id}};
      if (auto sent = s.sender("datachannel_pong", pong); !sent)
        log::warn("remote-desktop", "datachannel_pong for {} not sent: {}", s.client_id, sent.error());
    }
    return;
  }
  auto parsed = json::parse_json(data);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  std::string type = text_of(m, "type").value_or("unknown");
  auto transfer_id = text_of(m, "transferId");

  if (is_file_transfer_type(type)) {
    if (!s.transfers) s.transfers = std::make_unique<FileTransfers>(s.wall_ms);
    auto reply = s.transfers->handle(type, m, channel);
    if (!reply) {
      send_reply(s, channel,
                 {{"type", "file_transfer_error"}, {"commandType", type}, {"transferId", id_or_null(transfer_id)},
                  {"clientId", s.client_id}, {"error", reply.error()}});
    } else if (*reply) {
      send_reply(s, channel, **reply);
    }
    return;
  }
  if (type == "clipboard_get" || type == "clipboard_set") {
    handle_clipboard(s, channel, type, m);
    return;
  }

  std::uint64_t started_ms = s.wall_ms();
  auto started = std::chrono::steady_clock::now();
  auto result = run_input_command(s, type, m);
  if (is_pointer_or_keyboard(type)) (void)send_encoder_command(s, media::encoder_command::InputActivity{});
  double duration = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Json answer{{"type", result ? "input_ack" : "input_error"},
              {"commandType", type},
              {"clientId", s.client_id},
              {"requestId", field_or_null(m, "requestId")},
              {"clientSentAtMs", field_or_null(m, "clientSentAtMs")},
              {"hostCommandStartedAtMs", started_ms},
              {"hostCommandDurationMs", duration}};
  if (result) answer["result"] = std::move(*result);
  else answer["error"] = result.error();
  send_reply(s, channel, answer);
}

void deliver_clipboard_reply(ChannelSession& s, ClipboardReply reply) {
  std::string text = json::dump_compact(reply.answer);
  std::uint64_t limit = s.stack->max_message_size();
  if (text.size() > limit) {
    // Chromium refuses a message above its limit and closes nothing: the
    // viewer would wait for an answer that never comes.
    Json& a = reply.answer;
    a["type"] = "input_error";
    a.erase("result");
    a["error"] = fmt::format("Clipboard text exceeds the data channel message limit ({} bytes)", limit);
    text = json::dump_compact(a);
  }
  if (auto sent = s.stack->send_channel_text(reply.channel_id, text); !sent)
    log::warn("remote-desktop", "Clipboard answer not sent: {}", sent.error());
}

void release_held_input(ChannelSession& s) {
  if (!s.input) return;
  for (const auto& key : s.held.keys)
    if (auto r = s.input->key_state(key, true); !r)
      log::warn("remote-desktop", "Held key {} not released: {}", key, r.error());
  for (const auto& button : s.held.buttons)
    if (auto r = s.input->button_state(button, true); !r)
      log::warn("remote-desktop", "Held button {} not released: {}", button, r.error());
  s.held = {};
}

}  // namespace korvanel::remote_desktop
