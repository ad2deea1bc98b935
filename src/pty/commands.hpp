#pragma once
// The bodies of the terminal commands, as plain functions of their typed
// arguments; the desktop command table and the remote dispatcher call them.
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::pty {

// The new terminal's id; the page and remote viewers hear "pty-created".
Result<json::Json> pty_spawn(const std::shared_ptr<app::AppState>& state, const std::string& cwd,
                             const std::string& command);
// `data`: the bytes to type, standard base64 with padding.
Result<json::Json> pty_write(app::AppState& state, const std::string& term_id, const std::string& data);
Result<json::Json> pty_resize(app::AppState& state, const std::string& term_id, std::uint16_t rows,
                              std::uint16_t cols);
Result<json::Json> pty_kill(app::AppState& state, const std::string& term_id);
Result<json::Json> list_running_terminals(app::AppState& state);

Result<json::Json> ack_pty_output(app::AppState& state, const std::string& term_id, std::uint64_t seq);
Result<json::Json> get_pty_output_since(app::AppState& state, const std::string& term_id, std::uint64_t after_seq);
Result<json::Json> get_pty_output_snapshot(app::AppState& state, const std::string& term_id);
Result<json::Json> get_pty_output_buffer(app::AppState& state, const std::string& term_id);

}  // namespace korvanel::pty
