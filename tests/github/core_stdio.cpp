// The desktop command table behind a pipe, for the page's browser tests: one
// JSON request per line on stdin ({"cmd", "args"}), one answer per line on
// stdout ({"ok": value} or {"error": text}). It runs in a home of its own,
// with the fake gh first on PATH, so the page sees the real scanner, session
// and GitHub bodies at work on a fixture workspace.
#include <iostream>
#include <string>

#include "commands/recording_reply.hpp"
#include "github/fake_gh.hpp"

int main() {
  using namespace korvanel;
  korvanel::testing::FakeGhWorld gh;
  commands::testing::DispatcherHarness harness;
  std::cout << json::dump_compact(json::Json{{"ready", true}}) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    json::Json answer;
    auto request = json::parse_json(line);
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      answer = {{"error", "bad request"}};
    } else {
      const auto args = request->value("args", json::Json::object());
      auto result = harness.call((*request)["cmd"].get<std::string>(), args);
      answer = result ? json::Json{{"ok", *result}} : json::Json{{"error", result.error()}};
    }
    std::cout << json::dump_compact(answer) << std::endl;
  }
  return 0;
}
