// A desktop program for the shell's X11 tests: the real shell, the real
// automation bridge and the real configuration file, with test pages in
// place of the interface and a handful of commands in place of the
// dispatcher. Where it looks for its configuration is the one test switch
// (KORVANEL_TEST_CONFIG_EXE: the lookup starts beside that path).
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/automation_bridge.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"
#include "shell/shell_handle.hpp"

using namespace korvanel;

namespace {

// Sign-in hooks may call record from different threads; the lock keeps each appended line whole.
std::mutex record_mutex;

// Appends one line to the file named by KORVANEL_TEST_RECORD.
void record(const std::string& line) {
  // When KORVANEL_TEST_RECORD is unset, nothing is recorded.
  const char* path = std::getenv("KORVANEL_TEST_RECORD");
  if (!path) return;
  std::lock_guard lock(record_mutex);
  // The file is opened in append mode for each line, so the test can read it at any time.
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// Returns the value only when the key is present and holds a string. Any other case is nullopt,
// which callers treat as a missing argument.
std::optional<std::string> text_arg(const json::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  // The override lives until main returns, so every configuration lookup during run_shell starts
  // beside the test's path. Left empty, the normal lookup is used.
  std::optional<config::ScopedConfigLookupOverride> lookup;
  if (const char* exe = std::getenv("KORVANEL_TEST_CONFIG_EXE")) lookup.emplace(exe);

  Runtime runtime(2, 2);
  auto state = app::new_app_state();
  auto context = app::new_app_context(app::AppContext::kDefaultCapacity);
  // Lets a test start with a pending device sign-in, so a callback carrying this nonce is
  // accepted.
  if (const char* nonce = std::getenv("KORVANEL_TEST_PENDING_NONCE")) state->cloud_sign_in_nonce.set(nonce);

  std::vector<std::string> arguments(argv, argv + argc);
  bool background = false;
  for (const auto& a : arguments) background = background || a == "--background-host";

  // Returns true for each command it answers itself, and false for any other name.
  shell::InvokeHandler invoke = [state](std::string_view name, json::Json args, std::string,
                                        shell::InvokeReply reply) -> bool {
    if (name == "automation_ready_cmd") {
      auto ready = app::mark_automation_frontend_ready(*state);
      if (ready) reply(json::Json(*ready));
      else reply(fail(ready.error()));
      return true;
    }
    if (name == "automation_complete_cmd") {
      auto id = text_arg(args, "requestId");
      auto ok = args.find("ok");
      // requestId must be a string and ok a boolean. A null result counts as absent, and error is
      // optional.
      if (!id || ok == args.end() || !ok->is_boolean()) {
        reply(fail("invalid args for command automation_complete_cmd"));
        return true;
      }
      std::optional<json::Json> result;
      if (auto r = args.find("result"); r != args.end() && !r->is_null()) result = *r;
      auto done = app::complete_automation_request(*state, *id, ok->get<bool>(), std::move(result), text_arg(args, "error"));
      if (done) reply(json::Json(true));
      else reply(fail(done.error()));
      return true;
    }
    if (name == "emit_burst") {
      const std::string event = text_arg(args, "event").value_or("pty-data-burst");
      const int count = args.value("count", 0);
      // From another thread, as terminal output arrives.
      std::thread([state, event, count, reply = std::move(reply)] {
        reply(json::Json(true));
        for (int i = 0; i < count; ++i) {
          state->emit(event, json::dump_compact(json::Json{{"seq", i}, {"data", "chunk " + std::to_string(i)}}));
        }
        state->emit("burst-done", json::dump_compact(json::Json{{"count", count}}));
      }).detach();
      return true;
    }
    if (name == "quit_app") {
      // The page gets its answer before quit_app starts shutting the shell down.
      reply(json::Json(nullptr));
      shell::quit_app(*state);
      return true;
    }
    if (name == "persist_window_state") {
      // Persisting runs off the invoking thread, and the reply is sent only after the state is
      // saved.
      std::thread([state, reply = std::move(reply)] {
        shell::persist_window_state(*state);
        reply(json::Json(nullptr));
      }).detach();
      return true;
    }
    return false;
  };

  shell::ShellHooks hooks;
  // Each exchange appends its kind and code to the record file, which the deep-link test reads.
  // The controller hook drops platform and name.
  hooks.sign_in.device = [](std::string code) { record("device:" + code); };
  hooks.sign_in.controller_step_up = [](std::string code) { record("step-up:" + code); };
  hooks.sign_in.controller = [](std::string code, std::string, std::string) { record("controller:" + code); };

  const int code = shell::run_shell(shell::ShellLaunch{
      .argv = arguments,
      .state = state,
      .context = context,
      .runtime = runtime,
      .invoke = invoke,
      .background = background,
      .hooks = hooks,
  });
  // The runtime is shut down only after run_shell has returned, and then the shell's exit code
  // becomes the program's.
  runtime.shutdown();
  return code;
}
