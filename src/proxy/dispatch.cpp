#include "proxy/dispatch.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "app/command_texts.hpp"
#include "proxy/rows.hpp"

namespace korvanel::proxy {
namespace {

const std::vector<ProxyRow>& table() {
  static const std::vector<ProxyRow> rows = [] {
    std::vector<ProxyRow> all;
    for (auto part : {host_rows(), terminal_rows(), workspace_rows(), account_rows(), automation_rows()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& row : all) {
      if (!seen.insert(row.name).second) {
        throw std::logic_error(fmt::format("remote command {} is in the table twice", row.name));
      }
    }
    return all;
  }();
  return rows;
}

const ProxyRow* find_row(std::string_view name) {
  for (const auto& row : table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

Result<json::Json> no_session_helper_status() {
  return fail(app::not_available("get_session_helper_status_cmd"));
}

Result<json::Json> unbuilt(const ProxyCall& call) { return fail(app::not_available(call.name)); }

Result<json::Json> dispatch_proxy_command(const std::string& cmd, const json::Json& args,
                                          const app::AppHandle& app) {
  static const ProxyOptions defaults;
  return dispatch_proxy_command(cmd, args, app, defaults);
}

Result<json::Json> dispatch_proxy_command(const std::string& cmd, const json::Json& args,
                                          const app::AppHandle& app, const ProxyOptions& options) {
  const ProxyRow* row = find_row(cmd);
  if (!row) return fail(fmt::format("Unknown command: {}", cmd));
  if (!row->run) return fail(std::string(kNotInRemoteMode));
  // Anything but an object carries no members.
  static const json::Json kNoMembers = json::Json::object();
  const ProxyCall call{row->name, args.is_object() ? args : kNoMembers, app, options};
  try {
    return row->run(call);
  } catch (const std::exception& error) {
    // A body that throws is a fault in that body: answer it rather than take
    // the remote connection down with it.
    return fail(app::body_failed(row->name, error));
  }
}

std::vector<std::string_view> proxy_command_names() {
  std::vector<std::string_view> names;
  for (const auto& row : table()) names.push_back(row.name);
  return names;
}

}  // namespace korvanel::proxy
