#pragma once
// Inside src/proxy only: one row of the remote command table and what a
// row's body receives. The rows are split by feature over the rows_*.cpp
// files; the table keeps their order.
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/answer.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "app/app_handle.hpp"
#include "proxy/dispatch.hpp"

namespace korvanel::proxy {

struct ProxyCall {
  std::string_view name;
  const json::Json& args;  // always an object
  const app::AppHandle& app;
  const ProxyOptions& options;

  app::AppState& state() const { return *app.state; }
};

using ProxyBody = Result<json::Json> (*)(const ProxyCall&);

struct ProxyRow {
  std::string_view name;
  ProxyBody run = nullptr;  // none: refused in remote mode
};

// The next step once an argument (or any Result) has been read; its error
// otherwise.
template <class T, class F>
auto and_then(Result<T>&& read, F&& next) -> decltype(next(std::move(*read))) {
  if (!read) return fail(std::move(read.error()));
  return next(std::move(*read));
}

// A row whose subsystem is not built yet: its required arguments are read
// (and their absence reported) by the row itself, then it says so.
Result<json::Json> unbuilt(const ProxyCall& call);

// The rows in table order, by feature.
std::vector<ProxyRow> host_rows();        // configuration, endpoint host, sessions, agents
std::vector<ProxyRow> terminal_rows();    // terminals, remote clients, host and tunnel
std::vector<ProxyRow> workspace_rows();   // agent files, workspaces, usage, windows
std::vector<ProxyRow> account_rows();     // remote password, cloud, updates, clipboard
std::vector<ProxyRow> automation_rows();  // capture and UI automation

}  // namespace korvanel::proxy
