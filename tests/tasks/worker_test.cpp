// The worker side of cloud tasks: plans built from task JSON (modes,
// templates, the built-in agent lines, the error texts), the prompt file's
// safe form, the incremental UTF-8 decoding of pipe reads, and the bounded
// output channel with a real /bin/sh worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "support/test_env.hpp"
#include "tasks/worker_plan.hpp"
#include "tasks/worker_process.hpp"

namespace korvanel::tasks {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing or unreadable folder counts as zero entries instead of throwing.
std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class PlanTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
};

TEST_F(PlanTest, ModesAndTheirErrorTexts) {
  config::Config config;
  // gemini has no built-in line, so the last two cases get past the payload checks to the agent
  // check.
  config.default_agent = "gemini";
  struct Case {
    const char* name;
    json::Json task;
    std::string error;
  } cases[] = {
      {"no mode", {{"plan", {{"command", "true"}}}}, "Task payload missing mode"},
      {"mode not text", {{"mode", 3}, {"plan", json::Json::object()}}, "Task payload missing mode"},
      {"no plan", {{"mode", "command"}}, "Task payload missing execution plan"},
      {"blank command", {{"mode", "command"}, {"plan", {{"command", "  "}}}}, "Command task missing plan.command."},
      {"no prompt", {{"mode", "prompt"}, {"plan", json::Json::object()}, {"intent", " "}},
       "Prompt task missing plan.promptText and task intent"},
      {"unknown mode", {{"mode", "shell"}, {"plan", {{"command", "true"}}}}, "Unsupported worker task mode 'shell'."},
      {"no built-in agent",
       {{"id", "t1"}, {"mode", "prompt"}, {"plan", {{"promptText", "hi"}}}},
       "default_agent 'gemini' does not have a built-in unattended worker runtime. Configure "
       "agentRuntime.promptCommandTemplate to enable it."},
      {"no built-in agent, investigate",
       {{"id", "t1"}, {"mode", "investigate"}, {"plan", json::Json::object()}, {"intent", "why"}},
       "default_agent 'gemini' does not have a built-in unattended worker runtime. Configure "
       "agentRuntime.investigateCommandTemplate to enable it."},
  };
  for (const auto& c : cases) {
    auto plan = build_worker_execution_plan(c.task, config);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
  // The agent that has no built-in line leaves no prompt file behind.
  EXPECT_EQ(files_in(prompt_folder().value()), 0u);
}

TEST_F(PlanTest, CommandTaskRunsInTheCurrentFolderWithoutAPromptFile) {
  // An empty config and no workingDir leave the run in ".".
  auto plan = build_worker_execution_plan({{"mode", "command"}, {"plan", {{"command", "printf ok"}}}}, {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->script, "printf ok");
  EXPECT_EQ(plan->working_dir, ".");
  EXPECT_TRUE(plan->prompt_files.empty());
  auto in_folder = build_worker_execution_plan(
      {{"mode", "command"}, {"plan", {{"command", "pwd"}, {"workingDir", "/tmp"}}}}, {});
  EXPECT_EQ(in_folder.value().working_dir, "/tmp");
}

TEST_F(PlanTest, PromptFileIsPrivateAndNamedSafely) {
  // Every character of the id outside the kept set becomes an underscore. "../../etc/x'y" turns
  // into "______etc_x_y": six underscores for ../../, then one each for the slash and the quote.
  auto plan = build_worker_execution_plan(
      {{"id", "../../etc/x'y"}, {"mode", "prompt"}, {"plan", {{"promptText", "   "}}}, {"intent", "Fix the é bug"}},
      {});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->prompt_files.size(), 1u);
  const fs::path file = plan->prompt_files[0];
  EXPECT_EQ(file.parent_path(), prompt_folder().value());
  EXPECT_TRUE(file.filename().string().starts_with("korvanel-task-prompt-______etc_x_y-")) << file;
  EXPECT_EQ(read_all(file), "Fix the é bug");  // blank promptText: the intent
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The path is single-quoted inside "$(cat -- ...)"; the double quotes keep the whole prompt one
  // argument, without word splitting.
  EXPECT_EQ(plan->script, "claude -p --output-format text --dangerously-skip-permissions \"$(cat -- '" +
                              file.string() + "')\"");
  delete_prompt_files(*plan);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PlanTest, TemplatesAndAgentsTakeTheQuotedPath) {
  config::Config codex;
  // Surrounding spaces and capitals in default_agent still select the codex line.
  codex.default_agent = " Codex ";
  auto plan = build_worker_execution_plan({{"mode", "prompt"}, {"plan", {{"promptText", "p"}}}}, codex);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->script, "codex exec --dangerously-bypass-approvals-and-sandbox --skip-git-repo-check \"$(cat -- '" +
                              plan->prompt_files[0].string() + "')\"");
  delete_prompt_files(*plan);

  config::Config templated;
  // Both placeholders are replaced, each by the same quoted path.
  templated.agent_runtime.prompt_command_template = "agent --in {{PROMPT_FILE}} --again {{PROMPT_FILE}}";
  plan = build_worker_execution_plan({{"mode", "prompt"}, {"plan", {{"promptText", "p"}}}}, templated);
  ASSERT_TRUE(plan);
  const std::string q = "'" + plan->prompt_files[0].string() + "'";
  EXPECT_EQ(plan->script, "agent --in " + q + " --again " + q);
  delete_prompt_files(*plan);

  // A quote inside the text closes the quoting, is escaped and reopens it: it's becomes it'\''s.
  EXPECT_EQ(shell_single_quote("/tmp/it's here"), "'/tmp/it'\\''s here'");
}

TEST_F(PlanTest, InvestigationPromptHasItsFourteenLines) {
  const json::Json task = {{"mode", "investigate"}, {"intent", "Disk full"}, {"investigation", {{"title", "Disk"}}}};
  // An investigation without a status is shown as unknown.
  EXPECT_EQ(investigation_prompt(task),
            "You are executing a Korvanel investigation task on a trusted worker.\n\nTask intent:\nDisk full\n\n"
            "Investigation:\n- Title: Disk\n- Status: unknown\n\nProduce a concise investigation result with:\n"
            "1. Observed facts\n2. Likely causes\n3. Commands or checks performed\n4. Recommended next actions\n");
}

TEST(Utf8StreamDecoderTest, KeepsSplitCharactersWholeAndReplacesOnlyBadBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string expected;
  } cases[] = {
      {"euro split 1+2", {"a\xE2", "\x82\xAC" "b"}, "a€b"},
      {"euro split 2+1", {"\xE2\x82", "\xAC"}, "€"},
      {"four bytes over three reads", {"\xF0\x9F", "\x98", "\x80"}, "😀"},
      {"invalid byte alone", {"a\xFF" "b"}, "a\xEF\xBF\xBD" "b"},
      {"cut off at end", {"x\xE2\x82"}, "x\xEF\xBF\xBD"},
      {"bad lead not held back", {"\xC0", "a"}, "\xEF\xBF\xBD" "a"},
  };
  // A fresh decoder for each case. decode holds back an incomplete sequence at the end of a read
  // until the next one; finish turns anything still held into U+FFFD.
  for (const auto& c : cases) {
    Utf8StreamDecoder decoder;
    std::string out;
    for (const auto& r : c.reads) out += decoder.decode(r);
    out += decoder.finish();
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Everything a worker wrote, per stream, read until both pipes end.
std::map<std::string, std::string> collect(WorkerProcess& worker, std::vector<std::size_t>* sizes = nullptr) {
  std::map<std::string, std::string> out;
  // recv_for times out after 50 ms so the loop checks drained() again even when no block arrives.
  while (!worker.channel->drained()) {
    if (auto block = worker.channel->recv_for(std::chrono::milliseconds(50))) {
      if (sizes) sizes->push_back(block->text.size());
      out[block->stream] += block->text;
    }
  }
  return out;
}

TEST(WorkerProcessTest, ACharacterAcrossThe4096ByteBoundaryStaysWhole) {
  WorkerExecutionPlan plan;
  // 4095 ASCII bytes, then a three-byte character: its first byte ends the
  // first read of the pipe.
  plan.script = "head -c 4095 /dev/zero | tr '\\0' a; printf '\\342\\202\\254'; printf 'err' >&2";
  plan.working_dir = ".";
  auto worker = start_worker(plan);
  ASSERT_TRUE(worker) << worker.error();
  auto out = collect(**worker);
  // A whole € after 4095 a's shows the split bytes were joined, not replaced.
  EXPECT_EQ(out["stdout"], std::string(4095, 'a') + "€");
  EXPECT_EQ(out["stderr"], "err");
  EXPECT_EQ((*worker)->process->wait().exit_code, 0);
}

TEST(WorkerProcessTest, EnvironmentAndFolderAreThoseOfThePlan) {
  testing::TempDir folder;
  // ${CLAUDECODE-unset} prints "unset" only when the variable is absent. The expected "utf-8||"
  // therefore means PYTHONIOENCODING is utf-8 and CLAUDECODE is set but empty.
  WorkerExecutionPlan plan{"printf '%s|%s|%s' \"$PYTHONIOENCODING\" \"${CLAUDECODE-unset}\" \"$(pwd)\"",
                           folder.path().string(), {}};
  auto worker = start_worker(plan);
  ASSERT_TRUE(worker);
  // pwd prints the resolved path, and the temporary folder may lie behind a symlink, so the folder
  // is compared in canonical form.
  EXPECT_EQ(collect(**worker)["stdout"], "utf-8||" + fs::canonical(folder.path()).string());

  // A working folder that does not exist makes start_worker fail with the spawn error.
  auto missing = start_worker({"true", (folder.path() / "gone").string(), {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to spawn worker process: ")) << missing.error();
}

TEST(WorkerProcessTest, AFullChannelMakesTheWorkerWaitAndLosesNothing) {
  WorkerExecutionPlan plan{"head -c 1048576 /dev/zero | tr '\\0' z", ".", {}};
  // The channel may hold at most 16 KiB.
  auto started = start_worker(plan, 16 * 1024);
  ASSERT_TRUE(started);
  auto& worker = **started;
  // Nobody reads for a while: the readers fill the channel, then wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 1 MiB cannot fit in 16 KiB, so a capped channel and a process still running show that the
  // worker is waiting, not finished.
  EXPECT_LE(worker.channel->held_bytes(), 16u * 1024);
  EXPECT_TRUE(worker.process->running());
  std::vector<std::size_t> sizes;
  auto out = collect(worker, &sizes);
  EXPECT_EQ(out["stdout"].size(), 1048576u);
  EXPECT_EQ(out["stdout"].find_first_not_of('z'), std::string::npos);
  // No block is larger than one pipe read.
  for (auto size : sizes) EXPECT_LE(size, kWorkerReadBytes);
}

}  // namespace
}  // namespace korvanel::tasks
