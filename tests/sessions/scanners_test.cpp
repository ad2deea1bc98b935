/*
 * Checks the session scanners for three agents (Claude, Codex and Gemini). Each scanner reads that
 * agent's session files under an isolated home and turns each file into a Session with name,
 * branch, project, age, size, timestamp and preview. SessionScan builds each agent's file paths,
 * and small line builders produce the JSON those files hold. SessionLists adds sessions spread
 * over time to test how the per-agent lists are capped, merged newest first and cut for the
 * workspace and project views. Other tests cover size floors, name fallbacks, ill-formed text,
 * symbolic links and the clock-driven age.
 */
#include "sessions/scanners.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "sessions/reading.hpp"
#include "sessions/session_files.hpp"
#include "sessions/time_zone.hpp"
#include "support/test_env.hpp"

namespace korvanel::sessions {
namespace {

namespace fs = std::filesystem;
using namespace sessions::testing;

class SessionScan : public ::testing::Test {
 protected:
  // Claude keeps each session as <id>.jsonl inside a project folder under .claude/projects.
  fs::path claude(const std::string& project, const std::string& id) const {
    return home_.home() / ".claude" / "projects" / project / (id + ".jsonl");
  }
  // Codex paths are given relative to .codex/sessions, which may hold nested folders.
  fs::path codex(const std::string& relative) const { return home_.home() / ".codex" / "sessions" / relative; }
  // Gemini chats sit in a chats folder under each project folder of .gemini/tmp.
  fs::path gemini(const std::string& project, const std::string& file) const {
    return home_.home() / ".gemini" / "tmp" / project / "chats" / file;
  }
  // The index holds one JSON object per line, each pairing an id with a thread name.
  void write_codex_index(const std::string& text) const {
    write_text_file(home_.home() / ".codex" / "session_index.jsonl", text);
  }

  korvanel::testing::IsolatedHome home_;
  ScopedTimeZone zone_{"UTC0"};
};

// Returns a pointer into sessions, valid only while that vector lives. It returns nullptr when no
// session has the id.
const Session* find_id(const std::vector<Session>& sessions, const std::string& id) {
  for (const auto& s : sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// id and cwd are pasted in unescaped, so a cwd with backslashes must arrive already JSON-escaped,
// as the shortening test does.
std::string codex_meta_line(const std::string& id, const std::string& cwd) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + R"("}})";
}

std::string codex_user_line(const std::string& text) {
  return R"({"type":"event_msg","payload":{"type":"user_message","content":")" + text + R"("}})";
}

// The first message is from the model. A user message with plain string content comes before the
// one with text parts, and the tests expect the name to come from the latter. With empty
// first_user_text only the model message is written.
std::string gemini_chat(const std::string& id, const std::string& first_user_text) {
  std::string messages = R"([{"type":"gemini","content":[{"text":"hello"}]})";
  if (!first_user_text.empty()) {
    messages += R"(,{"type":"user","content":"plain"},{"type":"user","content":[{"text":")" + first_user_text +
                R"("}]})";
  }
  messages += "]";
  std::string chat = R"({"sessionId":")" + id + R"(","messages":)" + messages + "}";
  // Gemini CLI files are pretty-printed and rarely small; pad with white space.
  if (chat.size() < 300) chat += std::string(300 - chat.size(), ' ');
  return chat;
}

TEST_F(SessionScan, MissingFoldersGiveEmptyLists) {
  EXPECT_TRUE(scan_claude_sessions("/work", true).empty());
  EXPECT_TRUE(scan_codex_sessions("/work", true).empty());
  EXPECT_TRUE(scan_gemini_sessions("/work", true).empty());
  EXPECT_TRUE(list_recent_sessions("/work").empty());
}

// Each agent gets one file a byte under its minimum and one exactly at it. Only the files at the
// minimum are expected, so the floor is inclusive.
TEST_F(SessionScan, SizeFloorsAtTheBoundary) {
  const std::string cwd = "/work/app";
  write_session_file(claude("p", "claude-small"), {claude_user_line(cwd, "main", "hi")}, kClaudeMinBytes - 1);
  write_session_file(claude("p", "claude-enough"), {claude_user_line(cwd, "main", "hi")}, kClaudeMinBytes);
  write_session_file(codex("codex-small.jsonl"), {codex_meta_line("codex-small", cwd)}, kCodexMinBytes - 1);
  write_session_file(codex("codex-enough.jsonl"), {codex_meta_line("codex-enough", cwd)}, kCodexMinBytes);
  const auto padded = [](std::string text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
  write_text_file(gemini("h", "session-small.json"), padded(R"({"sessionId":"gemini-small"})", kGeminiMinBytes - 1));
  write_text_file(gemini("h", "session-enough.json"), padded(R"({"sessionId":"gemini-enough"})", kGeminiMinBytes));
  // The Gemini files are written without a size argument, so these asserts confirm the padded
  // texts landed at the intended sizes.
  ASSERT_EQ(fs::file_size(gemini("h", "session-small.json")), kGeminiMinBytes - 1);
  ASSERT_EQ(fs::file_size(gemini("h", "session-enough.json")), kGeminiMinBytes);

  std::set<std::string> ids;
  for (const auto& s : collect_agent_sessions(cwd)) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<std::string>{"claude-enough", "codex-enough", "gemini-enough"}));
}

TEST_F(SessionScan, ClaudeFieldsFromHeadAndTail) {
  const std::string id = "0b5d7c1e-1111-2222-3333-444455556666";
  // The head has a summary line and then two user lines; only the first user line supplies name,
  // branch and cwd. In the tail, the preview comes from the last assistant line, and the bare user
  // line after it does not count.
  write_session_file(claude("-work-app", id),
                     {R"({"type":"summary","summary":"x"})", claude_user_line("/work/app/web", "feature-x", "Fix the login bug"),
                      claude_user_line("/elsewhere", "other", "second question")},
                     10'000, {claude_assistant_line("first answer"), claude_assistant_line("Login fixed"), R"({"type":"user"})"},
                     ns_at(kBaseSeconds, 250'000'000));
  // Elapsed time is 3,569.75 seconds, about 59.5 minutes, which shows as "59m ago": minutes are
  // rounded down.
  ScopedClockOverride clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kBaseSeconds + 59 * 60 + 30)); });

  const auto sessions = scan_claude_sessions("/work/app", true);
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.id, id);
  EXPECT_EQ(s.name, "Fix the login bug");
  EXPECT_EQ(s.branch, "feature-x");
  // cwd /work/app/web under the asked /work/app yields the first folder below it, "web".
  EXPECT_EQ(s.project, "web");
  EXPECT_EQ(s.cwd, "/work/app/web");
  EXPECT_EQ(s.age, "59m ago");
  // 10,000 bytes / 1,024 is 9.77, which is expected as 9.
  EXPECT_EQ(s.size_kb, 9u);
  EXPECT_EQ(s.ts, "2024-05-01T12:00:00.250+00:00");
  EXPECT_EQ(s.preview, "Login fixed");
  EXPECT_EQ(s.agent, "claude");
}

// A link planted among session files (or a linked project folder) reaches a
// file outside: it is never read, listed or taken for a session.
TEST_F(SessionScan, LinksAreNeverFollowed) {
  const fs::path outside = home_.root().path() / "outside";
  const std::string id = "0b5d7c1e-1111-2222-3333-000000000009";
  write_session_file(outside / "project" / (id + ".jsonl"),
                     {claude_user_line("/work/app", "main", "a secret question")}, 10'000,
                     {claude_assistant_line("a secret answer")}, ns_at(kBaseSeconds));
  const fs::path outside_chat = outside / "gproject" / "chats" / "session-outside.json";
  write_text_file(outside_chat, gemini_chat("gemini-outside", "a secret question"));
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  // Four links, to a Claude file, a Claude project folder, a Gemini chat and a Gemini project
  // folder, each point at real session data outside the agent folders.
  const std::vector<Case> cases = {
      {"claude file", claude("-work-app", "planted"), outside / "project" / (id + ".jsonl")},
      {"claude project folder", home_.home() / ".claude" / "projects" / "-work-linked", outside / "project"},
      {"gemini chat", gemini("h", "session-planted.json"), outside_chat},
      {"gemini project folder", home_.home() / ".gemini" / "tmp" / "linked", outside / "gproject"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
  }
  // The real thing beside them is still read.
  write_session_file(claude("-work-app", "0b5d7c1e-1111-2222-3333-00000000000a"),
                     {claude_user_line("/work/app", "main", "my own question")}, 10'000,
                     {claude_assistant_line("my own answer")}, ns_at(kBaseSeconds));
  const auto claude_sessions = scan_claude_sessions("/work/app", false);
  std::string found;
  for (const auto& session : claude_sessions) found += session.id + " (" + session.name + ") ";
  ASSERT_EQ(claude_sessions.size(), 1u) << found;
  EXPECT_EQ(claude_sessions[0].name, "my own question");
  EXPECT_TRUE(scan_gemini_sessions("/work/app", false).empty());
  // read_session_file refuses the link yet reads the target through its own path, so the refusal
  // is tied to the link and not to the content.
  EXPECT_EQ(detail::read_session_file(claude("-work-app", "planted")), std::nullopt);
  EXPECT_TRUE(detail::read_session_file(outside_chat).has_value());
}

TEST_F(SessionScan, ClaudeNameFallbacks) {
  struct Case {
    std::string id;
    std::vector<std::string> head;
    std::string name;
    std::string branch;
  };
  const std::string meta_main = R"({"type":"summary","cwd":"/work/app","gitBranch":"main"})";
  const std::string meta_head = R"({"type":"summary","cwd":"/work/app","gitBranch":"HEAD"})";
  const std::string meta_none = R"({"type":"summary","cwd":"/work/app"})";
  // Twenty lines come before the user line, the first giving cwd and a HEAD branch, which makes
  // the user line the 21st.
  std::vector<std::string> late_user(20, R"({"type":"summary"})");
  late_user[0] = meta_head;
  late_user.push_back(claude_user_line("/work/app", "HEAD", "too late to count"));
  // The name falls back to the branch, but a HEAD branch or no branch gives the id's leading part
  // instead. A missing branch shows as "-".
  const Case cases[] = {
      {"aaaaaaaa-branch", {meta_main}, "main", "main"},
      {"bbbbbbbb-detached", {meta_head}, "bbbbbbbb", "HEAD"},
      {"cccccccc-nobranch", {meta_none}, "cccccccc", "-"},
      // The user text on line 21 lies beyond the head that is read.
      {"dddddddd-late", late_user, "dddddddd", "HEAD"},
      // A user line without text content does not name the session.
      {"eeeeeeee-empty", {meta_main, R"({"type":"user","message":{"content":[]}})"}, "main", "main"},
  };
  for (const auto& c : cases) write_session_file(claude("p", c.id), c.head, 3'000);
  const auto sessions = scan_claude_sessions("/work/app", false);
  ASSERT_EQ(sessions.size(), std::size(cases));
  for (const auto& c : cases) {
    const Session* s = find_id(sessions, c.id);
    ASSERT_NE(s, nullptr) << c.id;
    EXPECT_EQ(s->name, c.name) << c.id;
    EXPECT_EQ(s->branch, c.branch) << c.id;
  }
}

TEST_F(SessionScan, BadTextIsSkippedNotFatal) {
  // An ill-formed first line is passed over; the next line still counts.
  write_session_file(claude("p", "bad-head"),
                     {"{\"cwd\":\"/nowhere\xFF\"}", claude_user_line("/work/app", "main", "still read")}, 3'000);
  // The final 8,192 bytes start inside a three-byte euro sign: as a whole
  // they are not valid UTF-8, so there is no preview. Cut just after the
  // sign, the same file has one.
  const std::string euro_line = claude_assistant_line("costs 5 \xE2\x82\xAC");
  const std::string answer_line = claude_assistant_line("the answer");
  const std::size_t euro_at = euro_line.find('\xE2');
  // shift 0 cuts one byte into the three-byte sign; shift 1 moves the cut two bytes later, just
  // after the sign.
  for (const std::size_t shift : {0u, 1u}) {
    // Bytes from the cut to the end of the euro line, its line feed included.
    const std::size_t euro_rest = euro_line.size() - euro_at - 1 - 2 * shift + 1;
    // The tail is then euro_rest bytes, the answer line with its line feed, and pad bytes made of
    // pad - 1 'y' characters plus their line ending: exactly kPreviewTailBytes in all.
    const std::size_t pad = kPreviewTailBytes - euro_rest - (answer_line.size() + 1);
    write_session_file(claude("p", shift == 0 ? "cut-inside" : "cut-after"), {claude_user_line("/work/app", "main", "q")},
                       3'000 + kPreviewTailBytes, {euro_line, answer_line, std::string(pad - 1, 'y')});
  }
  // Stray entries in the projects folders are ignored.
  fs::create_directories(home_.home() / ".claude" / "projects" / "p" / "folder.jsonl");
  fs::create_symlink(home_.home() / "missing", home_.home() / ".claude" / "projects" / "p" / "dangling.jsonl");
  write_text_file(home_.home() / ".claude" / "projects" / "stray-file.jsonl", std::string(3'000, 'x'));

  const auto sessions = scan_claude_sessions("/work/app", false);
  const Session* head = find_id(sessions, "bad-head");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->name, "still read");
  EXPECT_EQ(head->cwd, "/work/app");
  const Session* inside = find_id(sessions, "cut-inside");
  const Session* after = find_id(sessions, "cut-after");
  ASSERT_NE(inside, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(inside->preview, "");
  EXPECT_EQ(after->preview, "the answer");
  // Only the three real session files count.
  EXPECT_EQ(sessions.size(), 3u);
}

TEST_F(SessionScan, CodexNamesIdsAndFolders) {
  const std::string named = "0199aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";
  const std::string unnamed = "0199ffff-0000-7111-8222-333333333333";
  // named appears twice, first as "Old title" and later as "Refactor parser".
  write_codex_index(R"({"id":")" + named + R"(","thread_name":"Old title"})" "\n" R"({"id":"another","thread_name":"x"})" "\n" +
                    R"({"id":")" + named + R"(","thread_name":"Refactor parser"})" "\n");
  // Nested day folders, as the CLI lays them out.
  write_session_file(codex("2025/01/02/rollout-a.jsonl"),
                     {codex_meta_line(named, "/work/app"), codex_user_line("add tests")}, 2'000,
                     {R"({"type":"response_item","payload":{"content":[{"type":"output_text","text":"Parser refactored"}]}})"});
  write_session_file(codex("2025/01/03/rollout-b.jsonl"),
                     {codex_meta_line(unnamed, "/work/app/lib"), codex_user_line("explain the build")}, 2'000);
  // No session_meta line: the id is the file name; the working folder comes
  // from the tagged form.
  write_session_file(codex("rollout-c.jsonl"),
                     {R"({"type":"message","content":"<environment_context><cwd>/work/app</cwd></environment_context>"})"}, 2'000);
  // Working folder elsewhere: not listed.
  write_session_file(codex("rollout-d.jsonl"), {codex_meta_line("0199dddd-0000-7111-8222-333333333333", "/other")}, 2'000);
  // This link points back to the sessions folder itself. The walk below still finds exactly four
  // files, so the link is not entered and cannot loop.
  fs::create_directory_symlink(home_.home() / ".codex" / "sessions", home_.home() / ".codex" / "sessions" / "loop");

  std::vector<fs::path> files;
  find_codex_rollout_files(home_.home() / ".codex" / "sessions", files);
  // The count includes rollout-d, whose working folder is elsewhere; it is dropped only later, by
  // the folder match in scan_codex_sessions.
  EXPECT_EQ(files.size(), 4u);

  const auto sessions = scan_codex_sessions("/work/app", true);
  ASSERT_EQ(sessions.size(), 3u);
  const Session* a = find_id(sessions, named);
  const Session* b = find_id(sessions, unnamed);
  const Session* c = find_id(sessions, "rollout-c");
  ASSERT_TRUE(a && b && c);
  // The thread name wins over the first user text; the last index line wins.
  EXPECT_EQ(a->name, "Refactor parser");
  EXPECT_EQ(a->preview, "Parser refactored");
  // cwd equal to the asked /work/app gives "(root)", while /work/app/lib gives "lib".
  EXPECT_EQ(a->project, "(root)");
  EXPECT_EQ(b->name, "explain the build");
  EXPECT_EQ(b->project, "lib");
  // b has no tail lines, so it has no assistant text to preview.
  EXPECT_EQ(b->preview, "");
  EXPECT_EQ(c->name, "rollout-c");
  EXPECT_EQ(c->cwd, "/work/app");
  for (const auto* s : {a, b, c}) {
    EXPECT_EQ(s->branch, "-");
    EXPECT_EQ(s->agent, "codex");
  }
}

TEST_F(SessionScan, CodexIdWithoutUserTextIsShortened) {
  const std::string id = "0199abcd-0000-7111-8222-333333333333";
  // The C++ literal yields JSON text with doubled backslashes, which decodes to C:\Work\app. The
  // asked folder c:/work differs in case and slash style yet still matches.
  write_session_file(codex("rollout.jsonl"), {codex_meta_line(id, "C:\\\\Work\\\\app")}, 600);
  const auto sessions = scan_codex_sessions("c:/work", true);
  ASSERT_EQ(sessions.size(), 1u);
  // With no thread name and no user text, the name is the id's first 12 characters.
  EXPECT_EQ(sessions[0].name, "0199abcd-000");
  EXPECT_EQ(sessions[0].cwd, "C:\\Work\\app");
  EXPECT_EQ(sessions[0].project, "app");
}

TEST_F(SessionScan, GeminiSessionsBelongEverywhere) {
  // The name keeps kGeminiNameChars of the 100 'w' characters.
  write_text_file(gemini("hash1", "session-2025-01-01T10-00-a.json"), gemini_chat("g-1111-2222-3333", std::string(100, 'w')));
  write_text_file(gemini("hash1", "session-2025-01-01T11-00-b.json"), gemini_chat("g-4444-5555-6666", ""));
  // Not a chat file by name, not JSON, or without an id: skipped.
  write_text_file(gemini("hash1", "checkpoint-a.json"), gemini_chat("g-skip-1", "x"));
  write_text_file(gemini("hash1", "session-broken.json"), std::string(300, '{'));
  // sessionId here is a number, not a string.
  write_text_file(gemini("hash1", "session-noid.json"), R"({"sessionId":7,"messages":[]})" + std::string(300, ' '));
  // This file has no chats folder on its path.
  write_text_file(home_.home() / ".gemini" / "tmp" / "no-chats" / "session-x.json", gemini_chat("g-skip-2", "x"));

  // Gemini sessions are not filtered by folder: both asked folders give the same two sessions,
  // each reporting the asked folder as its cwd.
  for (const std::string asked : {"/work/app", "/somewhere/else"}) {
    const auto sessions = scan_gemini_sessions(asked, true);
    ASSERT_EQ(sessions.size(), 2u) << asked;
    const Session* named = find_id(sessions, "g-1111-2222-3333");
    const Session* unnamed = find_id(sessions, "g-4444-5555-6666");
    ASSERT_TRUE(named && unnamed);
    EXPECT_EQ(named->name, std::string(kGeminiNameChars, 'w'));
    EXPECT_EQ(unnamed->name, "g-4444-5555-");
    for (const auto* s : {named, unnamed}) {
      EXPECT_EQ(s->cwd, asked);
      EXPECT_EQ(s->project, "(gemini)");
      EXPECT_EQ(s->branch, "-");
      EXPECT_EQ(s->preview, "");
      EXPECT_EQ(s->agent, "gemini");
    }
  }
}

// Writes `count` sessions of one agent named "<agent>-NN", one minute
// apart, the newest at `newest_ns`.
void write_many(const std::string& agent, int count, std::int64_t newest_ns,
                                    const std::function<fs::path(const std::string&)>& place,
                                    const std::function<std::string(const std::string&)>& content) {
  // Ids come out as claude-00, claude-01 and so on. Session i is i minutes older than newest_ns,
  // and the last write_text_file argument sets the file's modification time.
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("{}-{:02}", agent, i);
    write_text_file(place(id), content(id), newest_ns - ns_at(60) * i);
  }
}

class SessionLists : public SessionScan {
 protected:
  // Sessions of the three agents interleaved in time: claude at :00, codex
  // at :20 and gemini at :40 past each minute.
  void write_agents(int claude_count, int codex_count, int gemini_count) {
    const std::int64_t now = ns_at(kBaseSeconds);
    write_many("claude", claude_count, now, [&](const std::string& id) { return claude("p", id); },
               [](const std::string&) {
                 // A filler line of kClaudeMinBytes follows the user line, so each file clears the
                 // minimum size.
                 return claude_user_line("/work/app", "main", "q") + "\n" + std::string(kClaudeMinBytes, 'x') + "\n";
               });
    write_many("codex", codex_count, now - ns_at(20), [&](const std::string& id) { return codex(id + ".jsonl"); },
               [](const std::string& id) {
                 return codex_meta_line(id, "/work/app") + "\n" + std::string(kCodexMinBytes, 'x') + "\n";
               });
    write_many("gemini", gemini_count, now - ns_at(40),
               [&](const std::string& id) { return gemini("h", "session-" + id + ".json"); },
               [](const std::string& id) { return gemini_chat(id, "hi"); });
  }

  static std::map<std::string, int> count_agents(const std::vector<Session>& sessions) {
    std::map<std::string, int> counts;
    for (const auto& s : sessions) counts[s.agent]++;
    return counts;
  }

  // Ties pass: is_sorted with > fails only when a later session is strictly newer than the one
  // before it.
  static void expect_newest_first(const std::vector<Session>& sessions) {
    EXPECT_TRUE(std::is_sorted(sessions.begin(), sessions.end(),
                               [](const Session& a, const Session& b) { return a.modified_ns > b.modified_ns; }));
  }
};

TEST_F(SessionLists, WorkspaceAndProjectLimits) {
  write_agents(35, 25, 25);
  // With false all 35 Claude sessions are kept; with true they are capped at 30.
  EXPECT_EQ(scan_claude_sessions("/work/app", false).size(), 35u);
  EXPECT_EQ(scan_claude_sessions("/work/app", true).size(), 30u);

  const auto workspace = list_recent_sessions("/work/app");
  ASSERT_EQ(workspace.size(), kWorkspaceSessionLimit);
  expect_newest_first(workspace);
  // The three agents interleave: 17 claude, 17 codex, 16 gemini.
  EXPECT_EQ(count_agents(workspace), (std::map<std::string, int>{{"claude", 17}, {"codex", 17}, {"gemini", 16}}));
  EXPECT_EQ(workspace[0].id, "claude-00");
  EXPECT_EQ(workspace[1].id, "codex-00");
  EXPECT_EQ(workspace[2].id, "gemini-00");

  const auto project = sessions_for_project("/work/app");
  ASSERT_EQ(project.size(), kProjectSessionLimit);
  // The project list is expected to be the first kProjectSessionLimit entries of the workspace
  // list, in the same order.
  EXPECT_TRUE(std::equal(project.begin(), project.end(), workspace.begin(),
                         [](const Session& a, const Session& b) { return a.id == b.id; }));
}

TEST_F(SessionLists, AgentLimitHoldsWhenOthersHaveFew) {
  // The 30-per-agent cap still drops five Claude sessions though the workspace list has room,
  // giving 30 + 3 + 2 = 35.
  write_agents(35, 3, 2);
  const auto workspace = list_recent_sessions("/work/app");
  EXPECT_EQ(count_agents(workspace), (std::map<std::string, int>{{"claude", 30}, {"codex", 3}, {"gemini", 2}}));
  expect_newest_first(workspace);
}

TEST_F(SessionLists, OrderFollowsTimeAcrossAnOffsetChange) {
  ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-10-27: 00:30 UTC is 02:30+02:00; 01:10 UTC, forty minutes later, is
  // 02:10+01:00, whose text sorts before the earlier one's.
  const std::int64_t before = ns_at(1'729'989'000);
  const std::int64_t after = ns_at(1'729'991'400);
  const std::string head = claude_user_line("/work/app", "main", "q");
  write_session_file(claude("p", "earlier"), {head}, 3'000, {}, before);
  write_session_file(claude("p", "later"), {head}, 3'000, {}, after);

  const auto sessions = list_recent_sessions("/work/app");
  ASSERT_EQ(sessions.size(), 2u);
  // Sorting on the ts text would put "earlier" first, so this checks that the order uses
  // modified_ns.
  EXPECT_EQ(sessions[0].id, "later");
  EXPECT_EQ(sessions[0].ts, "2024-10-27T02:10:00+01:00");
  EXPECT_EQ(sessions[1].ts, "2024-10-27T02:30:00+02:00");
}

TEST_F(SessionScan, AgeFollowsTheClock) {
  write_session_file(claude("p", "aged"), {claude_user_line("/work/app", "main", "q")}, 3'000);
  const std::pair<std::int64_t, const char*> cases[] = {
      {59 * 60, "59m ago"}, {24 * 3'600, "1d ago"}, {5 * 3'600 + 1, "5h ago"}, {-600, "0m ago"}};
  for (const auto& [elapsed, text] : cases) {
    ScopedClockOverride clock(
        [elapsed] { return std::chrono::system_clock::time_point(std::chrono::seconds(kBaseSeconds + elapsed)); });
    const auto sessions = scan_claude_sessions("/work/app", true);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].age, text) << elapsed;
  }
}

}  // namespace
}  // namespace korvanel::sessions
