// Terminals, the connected browsers, the remote host and the quick tunnel.
#include <cstdint>
#include <limits>

#include "proxy/arguments.hpp"
#include "proxy/rows.hpp"
#include "pty/commands.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/terminal.hpp"
#include "remote/clients.hpp"
#include "remote/commands.hpp"
#include "tunnel/tunnel.hpp"

namespace korvanel::proxy {
namespace {

// Remote viewers learn of the terminal from their own answer: no "pty-created".
Result<json::Json> spawn(const ProxyCall& c) {
  return and_then(required_string_args(c.args, "cwd", "command"), [&](const TwoTexts& a) {
    return to_answer(pty::spawn_terminal_for_proxy(c.app.state, a.first, a.second));
  });
}

Result<json::Json> write(const ProxyCall& c) {
  return and_then(required_string_args(c.args, "termId", "data"),
                  [&](const TwoTexts& a) { return pty::pty_write(c.state(), a.first, a.second); });
}

// A terminal size beyond 16 bits is refused like a missing one: cut down to
// its low bits it would be some other, usually absurd, size.
Result<std::uint16_t> dimension(const ProxyCall& c, std::string_view key) {
  return and_then(required_u64_arg(c.args, key), [&](std::uint64_t value) -> Result<std::uint16_t> {
    if (value > std::numeric_limits<std::uint16_t>::max()) return fail(missing_arg(key));
    return static_cast<std::uint16_t>(value);
  });
}

Result<json::Json> resize(const ProxyCall& c) {
  auto id = required_string_arg(c.args, "termId");
  if (!id) return fail(id.error());
  auto rows = dimension(c, "rows");
  if (!rows) return fail(rows.error());
  auto cols = dimension(c, "cols");
  if (!cols) return fail(cols.error());
  return pty::pty_resize(c.state(), *id, *rows, *cols);
}

Result<json::Json> size(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "termId"), [&](const std::string& id) -> Result<json::Json> {
    const auto terminal = pty::terminal_registry(c.state())->find(id);
    if (!terminal) return fail(std::string(pty::kTerminalNotFound));
    const auto size = terminal->with_state([](pty::TerminalOutputState& s) { return s.size; });
    return json::Json{{"rows", size.rows}, {"cols", size.cols}};
  });
}

// Every registered terminal, those whose program has ended included: a
// remote viewer still reads their output until they are killed.
Result<json::Json> list_terminals(const ProxyCall& c) {
  json::Json out = json::Json::array();
  for (const auto& terminal : pty::terminal_registry(c.state())->all()) {
    out.push_back(pty::running_terminal_to_json(terminal->summary()));
  }
  return out;
}

// The rows that take a terminal id and nothing else.
template <Result<json::Json> (*Body)(app::AppState&, const std::string&)>
Result<json::Json> by_terminal(const ProxyCall& c) {
  return and_then(required_string_arg(c.args, "termId"), [&](const std::string& id) { return Body(c.state(), id); });
}

// The rows that take a terminal id and a sequence number (0 when absent).
template <Result<json::Json> (*Body)(app::AppState&, const std::string&, std::uint64_t)>
Result<json::Json> by_terminal_seq(const ProxyCall& c, std::string_view seq_key) {
  return and_then(required_string_arg(c.args, "termId"), [&](const std::string& id) {
    return Body(c.state(), id, optional_u64_arg(c.args, seq_key).value_or(0));
  });
}

}  // namespace

std::vector<ProxyRow> terminal_rows() {
  return {
      {"pty_spawn", &spawn},
      {"pty_write", &write},
      {"pty_resize", &resize},
      {"pty_get_size", &size},
      {"list_running_terminals", &list_terminals},
      {"get_pty_output_buffer", &by_terminal<&pty::get_pty_output_buffer>},
      {"get_pty_output_snapshot", &by_terminal<&pty::get_pty_output_snapshot>},
      {"get_pty_output_since",
       [](const ProxyCall& c) { return by_terminal_seq<&pty::get_pty_output_since>(c, "afterSeq"); }},
      {"ack_pty_output", [](const ProxyCall& c) { return by_terminal_seq<&pty::ack_pty_output>(c, "seq"); }},
      {"pty_kill", &by_terminal<&pty::pty_kill>},
      // Connected browsers and the remote host.
      {"list_clients", [](const ProxyCall& c) { return to_answer(remote::list_clients(c.state())); }},
      {"kick_client",
       [](const ProxyCall& c) {
         return and_then(required_string_arg(c.args, "clientId"), [&](const std::string& id) {
           return remote::kick_client(c.state(), id);
         });
       }},
      {"get_remote_host_status", [](const ProxyCall& c) { return remote::get_remote_host_status(c.state()); }},
      // A remote client must not cut off the way it came in by.
      {"start_remote_host"},
      {"stop_remote_host"},
      {"start_tunnel"},
      {"stop_tunnel"},
      {"download_cloudflared"},
      {"get_tunnel_status", [](const ProxyCall& c) { return to_answer(tunnel::get_tunnel_status(c.state())); }},
  };
}

}  // namespace korvanel::proxy
