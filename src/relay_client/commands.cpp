/*
 * Implements the page-facing relay client commands on top of the session functions. Every command
 * except connect looks up its session by id in the state's guarded session map, fails with the
 * not-found text when the id is absent, and hands the work to a session function that runs on that
 * session's strand. Connect creates and spawns a session and waits for its first connection. Only
 * then does it publish the session in the map, so an id never reaches the caller unless that
 * session connected. Disconnect removes the entry before closing, so later commands on that id
 * fail at lookup.
 */
#include "relay_client/commands.hpp"

#include "app/app_state.hpp"
#include "relay_client/session.hpp"

namespace korvanel::relay_client {

namespace {

// Copies the shared pointer out while the map is held, so the session stays alive after the lock
// is released even if a disconnect erases its entry meanwhile.
Result<SessionPtr> find_session(app::AppState& state, const std::string& session_id) {
  auto session = state.relay_client_sessions.with([&](auto& sessions) -> SessionPtr {
    const auto it = sessions.find(session_id);
    return it == sessions.end() ? nullptr : it->second;
  });
  if (!session) return fail(std::string(kSessionNotFound));
  return session;
}

// Turns an absent number into JSON null, so an envelope's seq and ref keys are always present:
// nullopt gives null, 7 gives 7.
json::Json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

asio::awaitable<Result<json::Json>> relay_client_connect(const app::AppHandle& app,
                                                         std::shared_ptr<app::AppState> state,
                                                         std::string instance_id) {
  // Without a runtime there is nothing to spawn the session task on, so this fails before anything
  // is created.
  if (!app.runtime) co_return fail("The application is not running");
  auto session = new_relay_client_session(*app.runtime, state, std::move(instance_id));
  spawn_relay_client_session(session);
  // The session task keeps retrying with back-off during this wait, so a later attempt that
  // connects within kConnectWaitSecs session seconds still counts.
  auto up = co_await wait_relay_client_connected(session, relay_client_seconds(kConnectWaitSecs));
  if (!up) {
    // The events of the failed attempts have gone out under a prefix the
    // caller never learns.
    co_await close_relay_client_session(session);
    co_return fail(up.error());
  }
  // Registered only after connecting, so the returned id names a session that has reached the
  // connected state at least once.
  state->relay_client_sessions.with([&](auto& sessions) { sessions[session->session_id] = session; });
  co_return json::Json{{"sessionId", session->session_id}};
}

asio::awaitable<Result<json::Json>> relay_client_invoke(std::shared_ptr<app::AppState> state, std::string session_id,
                                                        std::string cmd, json::Json args) {
  auto session = find_session(*state, session_id);
  if (!session) co_return fail(session.error());
  // Sending waits up to kInvokeSendWaitSecs for a connection. The reply then has kInvokeReplySecs
  // to arrive: the proxy's result payload comes back as success and its error message as a
  // failure.
  co_return co_await invoke_relay_client(*session, std::move(cmd), std::move(args),
                                         relay_client_seconds(kInvokeSendWaitSecs), kInvokeReplySecs);
}

asio::awaitable<Result<json::Json>> relay_client_listen(std::shared_ptr<app::AppState> state, std::string session_id,
                                                        std::string event, std::optional<json::Json> options) {
  auto session = find_session(*state, session_id);
  if (!session) co_return fail(session.error());
  // A missing options value is both stored and sent as null. The stored entry is what
  // serve_connection re-sends after every reconnect.
  json::Json given = options.value_or(json::Json(nullptr));
  (*session)->listens.with([&](auto& listens) { listens[event] = given; });
  // Queued with no connect wait. While disconnected, the frame is dropped and the command still
  // succeeds, because the stored listen goes out again on the next connection.
  const std::string frame = json::dump_compact(
      json::Json{{"ch", "proxy"}, {"type", "listen"}, {"payload", {{"event", event}, {"options", given}}}});
  auto sent = co_await queue_relay_client_frame(*session, frame);
  if (!sent) co_return fail(sent.error());
  co_return json::Json(nullptr);
}

asio::awaitable<Result<json::Json>> relay_client_unlisten(std::shared_ptr<app::AppState> state,
                                                          std::string session_id, std::string event) {
  auto session = find_session(*state, session_id);
  if (!session) co_return fail(session.error());
  (*session)->listens.with([&](auto& listens) { listens.erase(event); });
  // The listen was removed from the map before this send, so a reconnect will not re-subscribe it
  // even if this frame is dropped for lack of a connection.
  const std::string frame =
      json::dump_compact(json::Json{{"ch", "proxy"}, {"type", "unlisten"}, {"payload", {{"event", event}}}});
  auto sent = co_await queue_relay_client_frame(*session, frame);
  if (!sent) co_return fail(sent.error());
  co_return json::Json(nullptr);
}

asio::awaitable<Result<json::Json>> relay_client_send_envelope(std::shared_ptr<app::AppState> state,
                                                               std::string session_id, std::string channel,
                                                               std::string message_type, json::Json payload,
                                                               std::optional<std::uint64_t> seq,
                                                               std::optional<std::uint64_t> reference) {
  auto session = find_session(*state, session_id);
  if (!session) co_return fail(session.error());
  // Converted once so the same value goes into the frame and into the reply to the caller.
  const json::Json ref = optional_number(reference);
  const std::string frame = json::dump_compact(json::Json{{"ch", channel},
                                                          {"type", message_type},
                                                          {"payload", std::move(payload)},
                                                          {"seq", optional_number(seq)},
                                                          {"ref", ref}});
  // Unlike listen, a raw envelope waits up to kEnvelopeSendWaitSecs for a connection and fails
  // instead of being dropped.
  auto sent = co_await send_relay_client_frame(*session, frame, relay_client_seconds(kEnvelopeSendWaitSecs));
  if (!sent) co_return fail(sent.error());
  co_return json::Json{{"ok", true}, {"channel", channel}, {"ref", ref}};
}

asio::awaitable<Result<json::Json>> relay_client_probe(std::shared_ptr<app::AppState> state, std::string session_id) {
  auto session = find_session(*state, session_id);
  if (!session) co_return fail(session.error());
  // Reads the fields without hopping to the session's strand: connected and reconnect_count are
  // atomics, and the last reason sits behind its own guard.
  const auto& s = **session;
  const bool connected = s.connected;
  const auto reason = s.last_disconnect_reason.get();
  // ok just mirrors connected, so probing a registered but disconnected session succeeds with ok
  // false.
  co_return json::Json{{"ok", connected},
                       {"connected", connected},
                       {"reconnectCount", s.reconnect_count.load()},
                       {"lastDisconnectReason", reason ? json::Json(*reason) : json::Json(nullptr)},
                       {"instanceId", s.instance_id}};
}

asio::awaitable<Result<json::Json>> relay_client_disconnect(std::shared_ptr<app::AppState> state,
                                                            std::string session_id) {
  // Finds and erases under one lock, so when two disconnects race only one gets the session and
  // the other gets the not-found failure.
  auto session = state->relay_client_sessions.with([&](auto& sessions) -> SessionPtr {
    const auto it = sessions.find(session_id);
    if (it == sessions.end()) return nullptr;
    auto found = it->second;
    sessions.erase(it);
    return found;
  });
  if (!session) co_return fail(std::string(kSessionNotFound));
  // Close runs after the entry is gone. It stops the socket, fails pending invokes and lets the
  // retry loop end.
  co_await close_relay_client_session(session);
  co_return json::Json(nullptr);
}

}  // namespace korvanel::relay_client
