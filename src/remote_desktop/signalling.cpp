// The signalling envelope of the "media" channel and its table of signals.
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/utf8.hpp"
#include "remote_desktop/session.hpp"

namespace korvanel::remote_desktop {
namespace {

// Returns a string member's value. A non-object body, a missing key or a non-string value all give
// nullopt.
std::optional<std::string> text_member(const json::Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The signal's name and body from the frame's type and payload.
std::pair<std::string, json::Json> signal_of(const std::string& frame_type, const json::Json& payload) {
  // Frames other than "signal" are named by their own type. For "signal" frames, the name comes
  // from signalType, then type, then the literal "signal". The body is the payload's own payload
  // member when there is one, so {"signalType":"offer","payload":{"sdp":"..."}} becomes ("offer",
  // {"sdp":"..."}).
  if (frame_type != "signal") return {frame_type, payload};
  std::string name = text_member(payload, "signalType").value_or(text_member(payload, "type").value_or("signal"));
  if (payload.is_object())
    if (auto it = payload.find("payload"); it != payload.end()) return {name, *it};
  return {name, payload};
}

// Accepts the SDP either as a top-level sdp string or inside a description object.
std::optional<std::string> offer_sdp(const json::Json& body) {
  if (auto sdp = text_member(body, "sdp")) return sdp;
  if (body.is_object())
    if (auto it = body.find("description"); it != body.end() && it->is_object()) return text_member(*it, "sdp");
  return std::nullopt;
}

// Accepts a bare string, a candidate string member, or a candidate object that carries its own
// candidate string.
std::optional<std::string> candidate_text(const json::Json& body) {
  if (body.is_string()) return body.get<std::string>();
  if (auto c = text_member(body, "candidate")) return c;
  if (body.is_object())
    if (auto it = body.find("candidate"); it != body.end() && it->is_object()) return text_member(*it, "candidate");
  return std::nullopt;
}

// Missing text and whitespace-only text both count as blank.
bool blank(const std::optional<std::string>& text) { return !text || is_blank_utf8(*text); }

}  // namespace

// Each server needs a urls array with at least one string in it. A single urls string is not
// accepted, and non-string entries are dropped. username and credential stay empty when absent or
// not strings.
std::vector<IceServerConfig> parse_ice_servers(const json::Json& body) {
  std::vector<IceServerConfig> out;
  if (!body.is_object()) return out;
  auto list = body.find("iceServers");
  if (list == body.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto urls = item.find("urls");
    if (urls == item.end() || !urls->is_array()) continue;
    IceServerConfig server;
    for (const auto& url : *urls)
      if (url.is_string()) server.urls.push_back(url.get<std::string>());
    if (server.urls.empty()) continue;
    server.username = text_member(item, "username");
    server.credential = text_member(item, "credential");
    out.push_back(std::move(server));
  }
  return out;
}

Status handle_media_signal(app::AppState& state, const std::string& client_id, const std::string& frame_type,
                           const json::Json& payload, MediaSignalSender media_signal_sender) {
  auto [name, body] = signal_of(frame_type, payload);
  std::optional<std::string> session_id = text_member(body, "sessionId");
  std::shared_ptr<app::EventSink> app = state.app_handle.get();

  // The session's mutex is taken while the registry lock is still held, so the controller id is
  // read from the entry that is registered at that moment.
  std::optional<std::string> current_id;
  {
    auto registry = session_registry(state);
    std::lock_guard lock(registry->mutex);
    if (auto it = registry->sessions.find(client_id); it != registry->sessions.end()) {
      std::lock_guard snapshot_lock(it->second->state->mutex);
      current_id = it->second->state->snapshot.controller_session_id;
    }
  }
  // A signal is stale only when both it and the current session carry a session id and the two
  // differ. A missing id on either side never counts as stale.
  bool differs = session_id && current_id && *session_id != *current_id;
  bool stale = differs;

  auto ensure = [&] { return ensure_webrtc_session(state, client_id, app, media_signal_sender); };

  if (name == "offer" || name == "transport_config") {
    // An offer or transport config under a different session id drops the old session, so ensure
    // builds a fresh one for the new controller.
    if (differs) (void)remove_webrtc_session(state, client_id);
    if (name == "offer") {
      auto sdp = offer_sdp(body);
      // The SDP is checked before ensure, so an offer without SDP creates no session.
      if (blank(sdp)) return fail("Media offer payload is missing SDP");
      auto session = ensure();
      if (!session) return fail(session.error());
      return (*session)->send(session_command::Offer{*sdp, session_id});
    }
    auto session = ensure();
    if (!session) return fail(session.error());
    return (*session)->send(session_command::TransportConfig{parse_ice_servers(body), text_member(body, "turnBackend"),
                                                             text_member(body, "selectedTurnProvider"), session_id});
  }
  if (name == "ice_candidate") {
    // Stale candidates, closes and pings are dropped with success, so a late message from an
    // earlier controller never reaches the current session.
    if (stale) return {};
    auto candidate = candidate_text(body);
    if (blank(candidate)) return fail("Media ICE payload is missing candidate");
    auto session = ensure();
    if (!session) return fail(session.error());
    return (*session)->send(session_command::IceCandidate{*candidate, session_id});
  }
  if (name == "close") {
    if (stale) return {};
    (void)remove_webrtc_session(state, client_id);
    return {};
  }
  if (name == "quality_ping") {
    if (stale) return {};
    auto session = ensure();
    if (!session) return fail(session.error());
    RemoteWebRtcSessionSnapshot snapshot = webrtc_session_snapshot(*(*session)->state);
    json::Json pong = {{"type", "quality_pong"},
                       {"sessionId", session_id ? json::Json(*session_id) : json::Json(nullptr)},
                       {"snapshot", json::to_generic(session_snapshot_to_json(snapshot))}};
    // Without a sender, the pong is skipped and the ping still succeeds.
    if (media_signal_sender) return media_signal_sender("quality_pong", pong);
    return {};
  }

  // An unknown signal still gets a session, created if needed, so the error can be recorded in its
  // snapshot and emitted before the failure is returned.
  auto session = ensure();
  if (!session) return fail(session.error());
  std::string error = fmt::format("Unsupported media signal type: {}", name);
  {
    SessionState& s = *(*session)->state;
    std::lock_guard lock(s.mutex);
    std::uint64_t now = media::unix_time_ms();
    s.snapshot.last_signal_type = name;
    s.snapshot.last_signal_at_ms = now;
    s.snapshot.last_error = error;
    s.snapshot.updated_at_ms = now;
    emit_webrtc_session_update(app, s.snapshot);
  }
  return fail(error);
}

}  // namespace korvanel::remote_desktop
