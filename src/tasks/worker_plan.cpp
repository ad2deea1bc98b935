#include "tasks/worker_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/utf8.hpp"

namespace korvanel::tasks {
namespace {

// A text member counts only when it is text and not blank; the text itself
// is used as sent.
std::optional<std::string> present_text(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (is_blank_utf8(text)) return std::nullopt;
  return text;
}

std::string file_name_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? std::string("task") : out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at);
  return out;
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail(folder.string() + " is not a folder of ours");
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return {};
}

Result<std::filesystem::path> write_prompt_file(std::string_view mode, const json::Json& task, std::string_view text) {
  auto folder = prompt_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string id = task.is_object() && task.contains("id") && task["id"].is_string()
                             ? task["id"].get<std::string>()
                             : std::string("task");
  const auto path = *folder / fmt::format("korvanel-task-{}-{}-{}.txt", file_name_part(mode), file_name_part(id), uuid_v4());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return fail(fmt::format("{}: {}", path.string(), reason));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(path.c_str());
    return fail(fmt::format("{}: {}", path.string(), reason));
  }
  return path;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  return "'" + replace_all(std::string(text), "'", "'\\''") + "'";
}

Result<std::filesystem::path> prompt_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const auto folder = std::filesystem::path(runtime) / "korvanel" / "tasks";
    if (ensure_private_folder(folder)) return folder;
  }
  // No runtime folder of ours: one private folder per process, made once.
  static std::mutex mutex;
  static std::optional<std::filesystem::path> made;
  std::lock_guard lock(mutex);
  if (made && std::filesystem::is_directory(*made)) return *made;
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "korvanel-tasks-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(std::strerror(errno));
  made = std::filesystem::path(pattern);
  return *made;
}

std::string investigation_prompt(const json::Json& task) {
  const json::Json empty = json::Json::object();
  const json::Json& investigation =
      task.is_object() && task.contains("investigation") ? task["investigation"] : empty;
  return fmt::format(
      "You are executing a Korvanel investigation task on a trusted worker.\n"
      "\n"
      "Task intent:\n"
      "{}\n"
      "\n"
      "Investigation:\n"
      "- Title: {}\n"
      "- Status: {}\n"
      "\n"
      "Produce a concise investigation result with:\n"
      "1. Observed facts\n"
      "2. Likely causes\n"
      "3. Commands or checks performed\n"
      "4. Recommended next actions\n",
      present_text(task, "intent").value_or(""), present_text(investigation, "title").value_or("Untitled investigation"),
      present_text(investigation, "status").value_or("unknown"));
}

Result<WorkerExecutionPlan> build_worker_execution_plan(const json::Json& task, const config::Config& config) {
  if (!task.is_object() || !task.contains("mode") || !task["mode"].is_string()) return fail("Task payload missing mode");
  if (!task.contains("plan") || !task["plan"].is_object()) return fail("Task payload missing execution plan");
  const std::string mode = task["mode"].get<std::string>();
  const json::Json& plan = task["plan"];

  WorkerExecutionPlan out;
  out.working_dir = present_text(plan, "workingDir").value_or(".");
  if (mode == "command") {
    auto command = present_text(plan, "command");
    if (!command) return fail("Command task missing plan.command.");
    out.script = *command;
    return out;
  }
  if (mode != "prompt" && mode != "investigate") return fail(fmt::format("Unsupported worker task mode '{}'.", mode));

  std::string prompt;
  if (auto text = present_text(plan, "promptText")) {
    prompt = *text;
  } else if (auto intent = present_text(task, "intent")) {
    prompt = mode == "prompt" ? *intent : investigation_prompt(task);
  } else {
    return fail("Prompt task missing plan.promptText and task intent");
  }
  auto file = write_prompt_file(mode, task, prompt);
  if (!file) return fail("Failed to write worker prompt file: " + file.error());
  out.prompt_files.push_back(*file);
  const std::string quoted = shell_single_quote(file->string());

  const auto& template_text = mode == "prompt" ? config.agent_runtime.prompt_command_template
                                               : config.agent_runtime.investigate_command_template;
  if (template_text && !is_blank_utf8(*template_text)) {
    out.script = replace_all(*template_text, kPromptFilePlaceholder, quoted);
    return out;
  }
  const std::string agent = lower_utf8(trim_utf8(config.default_agent));
  if (agent == "claude") {
    out.script = "claude -p --output-format text --dangerously-skip-permissions \"$(cat -- " + quoted + ")\"";
  } else if (agent == "codex") {
    out.script =
        "codex exec --dangerously-bypass-approvals-and-sandbox --skip-git-repo-check \"$(cat -- " + quoted + ")\"";
  } else {
    delete_prompt_files(out);
    return fail(fmt::format("default_agent '{}' does not have a built-in unattended worker runtime. Configure "
                            "agentRuntime.{}CommandTemplate to enable it.",
                            agent, mode));
  }
  return out;
}

void delete_prompt_files(const WorkerExecutionPlan& plan) {
  for (const auto& file : plan.prompt_files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

}  // namespace korvanel::tasks
