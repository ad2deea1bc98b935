/*
 * Adapts the terminal operations and launcher into JSON answers for the command table. Each
 * function passes its typed arguments through and turns a failed Result or Status into a failure
 * carrying the same error text. Success values are shaped as JSON: null for write and resize, the
 * id for spawn, base64 text for output. No state is kept here; everything goes through the
 * AppState passed in.
 */
#include "pty/commands.hpp"

#include "app/app_state.hpp"
#include "base/encoding.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"

namespace korvanel::pty {
namespace {

// Collapses a Status into JSON, so a successful write or resize answers null.
Result<json::Json> null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return json::Json(nullptr);
}

}  // namespace

Result<json::Json> pty_spawn(const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                             const std::string& command) {
  // With announce set, the page and remote viewers hear "pty-created"; spawn_terminal_for_proxy is
  // the silent variant.
  auto id = spawn_terminal(state, cwd, command, /*announce=*/true);
  if (!id) return fail(id.error());
  return json::Json(*id);
}

Result<json::Json> pty_write(app::AppState& state, const std::string& term_id, const std::string& data) {
  // Malformed base64 fails here, before anything reaches the terminal.
  auto bytes = base64_decode(data);
  if (!bytes) return fail(bytes.error());
  return null_or_error(write_terminal(state, term_id, *bytes));
}

Result<json::Json> pty_resize(app::AppState& state, const std::string& term_id, std::uint16_t rows,
                              std::uint16_t cols) {
  return null_or_error(resize_terminal(state, term_id, rows, cols));
}

Result<json::Json> pty_kill(app::AppState& state, const std::string& term_id) {
  // Nothing is checked: kill_terminal ignores unknown ids, so killing an unknown or already
  // removed terminal still answers null.
  kill_terminal(state, term_id);
  return json::Json(nullptr);
}

Result<json::Json> list_running_terminals(app::AppState& state) {
  json::Json out = json::Json::array();
  // Exited terminals are left out, because running_terminals filters them.
  for (const auto& summary : running_terminals(state)) out.push_back(running_terminal_to_json(summary));
  return out;
}

Result<json::Json> ack_pty_output(app::AppState& state, const std::string& term_id, std::uint64_t seq) {
  auto status = ack_terminal_output(state, term_id, seq);
  if (!status) return fail(status.error());
  return to_json(*status);
}

Result<json::Json> get_pty_output_since(app::AppState& state, const std::string& term_id, std::uint64_t after_seq) {
  auto recovery = terminal_output_since(state, term_id, after_seq);
  if (!recovery) return fail(recovery.error());
  return to_json(std::move(*recovery));
}

Result<json::Json> get_pty_output_snapshot(app::AppState& state, const std::string& term_id) {
  auto snapshot = terminal_output_snapshot(state, term_id);
  if (!snapshot) return fail(snapshot.error());
  json::Json out = json::Json::object();
  out["data"] = encode_output_base64(snapshot->data);
  out["seq"] = snapshot->seq;
  return out;
}

// Sends the same retained bytes as the snapshot, but as a bare base64 string without the seq.
Result<json::Json> get_pty_output_buffer(app::AppState& state, const std::string& term_id) {
  auto snapshot = terminal_output_snapshot(state, term_id);
  if (!snapshot) return fail(snapshot.error());
  return json::Json(encode_output_base64(snapshot->data));
}

}  // namespace korvanel::pty
