/*
 * Finds the conversation files each agent CLI leaves under the home folder and turns each into a
 * Session. Each scan_*_sessions walks its agent's folder, filters files by name and by a size
 * floor taken from regular_file_facts, and builds the record with base_session. The two line-based
 * readers take fields from the head lines with the shared Patterns and a preview from the file's
 * tail, and they keep a session only when its working folder's key starts with the asked folder's
 * key. finish sorts newest first and cuts to a per-agent limit, and collect_agent_sessions joins
 * the three limited scans and sorts again.
 */
#include "sessions/scanners.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/utf8.hpp"
#include "os/paths.hpp"
#include "base/pattern.hpp"
#include "sessions/reading.hpp"

namespace korvanel::sessions {
namespace {

namespace fs = std::filesystem;

// The fixed field patterns; the value is always capture group 1.
struct Patterns {
  // Each value runs up to the next double quote, so a value holding an escaped quote ends at it;
  // the {1,80} and {1,120} bounds cap name and preview length.
  Pattern branch{R"re("gitBranch":"([^"]*)")re"};
  Pattern cwd{R"re("cwd":"([^"]*)")re"};
  Pattern user_content{R"re("content":"([^"]{1,80}))re"};
  // The lazy .*? ties the capture to the first content field after the assistant marker on the
  // same line.
  Pattern assistant_content{R"re("type":"assistant".*?"content":"([^"]{1,120}))re"};
  Pattern index_id{R"re("id":"([^"]+))re"};
  Pattern thread_name{R"re("thread_name":"([^"]+))re"};
  Pattern tagged_cwd{R"re(<cwd>([^<]+)</cwd>)re"};
  Pattern output_text{R"re("output_text","text":"([^"]{1,120}))re"};
  Pattern session_id{R"re("sessionId":"([^"]+))re"};
  // Only a run of exactly 36 lowercase hex digits and hyphens matches, the textual form of a UUID.
  Pattern uuid_id{R"re("id":"([0-9a-f-]{36}))re"};
  Pattern codex_cwd{R"re("cwd":"([^"]+))re"};
};

const Patterns& patterns() {
  // A function-local static is initialised once, on first use, and that initialisation is
  // thread-safe, so concurrent scans share one compiled set.
  static const Patterns instance;
  return instance;
}

constexpr std::string_view kUserMarker = R"re("type":"user")re";
constexpr std::size_t kClaudeIdNameChars = 8;
constexpr std::size_t kShortIdNameChars = 12;
constexpr std::size_t kMaxCodexDepth = 64;

fs::path home() { return os::home_dir(); }

// Working folders written on Windows carry JSON-escaped backslashes.
std::string undouble_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Each pair of backslashes becomes one and a lone one stays: a run of four becomes two, and a
    // run of three also becomes two.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

void take_if_empty(std::string& field, const Pattern& pattern, std::string_view line) {
  // The first value found is kept; later lines cannot overwrite it.
  if (!field.empty()) return;
  if (auto value = pattern.capture(line)) field = std::string(*value);
}

// The capture on the last line of the file's tail where the pattern matches.
std::string tail_preview(const fs::path& file, std::uint64_t size, const Pattern& pattern) {
  // Only the last kPreviewTailBytes are read, so the cost does not grow with the file; a tail that
  // is not valid UTF-8 reads as empty and the preview is blank.
  const std::string tail = detail::read_tail_text(file, size, kPreviewTailBytes);
  const auto lines = detail::split_lines(tail);
  // Walking backwards makes the last matching line in the tail win. A tail that starts mid-line
  // gives a partial first line, which can still match.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto value = pattern.capture(*it)) return std::string(*value);
  }
  return {};
}

std::uint64_t age_seconds(std::int64_t modified_ns) {
  const auto now = static_cast<std::int64_t>(now_ms());
  // Integer division truncates toward zero, so negative times are rounded down by hand: -1 ns
  // gives -1 ms, not 0.
  const std::int64_t modified_ms = modified_ns >= 0 ? modified_ns / 1'000'000 : -((-modified_ns + 999'999) / 1'000'000);
  // A modification time at or after now gives age 0 instead of wrapping the unsigned result.
  return now > modified_ms ? static_cast<std::uint64_t>((now - modified_ms) / 1'000) : 0;
}

Session base_session(const detail::FileFacts& facts, std::string agent) {
  Session s;
  s.age = format_session_age(age_seconds(facts.modified_ns));
  // Whole kibibytes rounded down: a 2047-byte file shows 1.
  s.size_kb = facts.size / 1024;
  s.ts = format_session_time(facts.modified_ns);
  s.modified_ns = facts.modified_ns;
  s.agent = std::move(agent);
  return s;
}

void finish(std::vector<Session>& sessions, bool limited, std::size_t limit) {
  sort_sessions(sessions);
  // Sorting before cutting keeps the newest `limit` sessions.
  if (limited && sessions.size() > limit) sessions.resize(limit);
}

bool has_extension(const fs::path& path, std::string_view extension) {
  const auto ext = path.extension().native();
  // The extension after its dot must equal `extension` exactly, case included: ".jsonl" matches
  // "jsonl", ".JSONL" does not.
  return ext.size() == extension.size() + 1 && std::string_view(ext).substr(1) == extension;
}

std::optional<Session> read_claude_session(const fs::path& file, const detail::FileFacts& facts,
                                           std::string_view asked, std::string_view prefix) {
  const Patterns& p = patterns();
  std::string branch, cwd, user_text;
  // Each field takes the first line where it matches, over at most kClaudeHeadLines lines; a file
  // that cannot be opened leaves all three empty, and the empty cwd then fails session_belongs.
  detail::for_each_line(file, kClaudeHeadLines, [&](std::string_view line) {
    take_if_empty(branch, p.branch, line);
    if (cwd.empty()) {
      if (auto value = p.cwd.capture(line)) cwd = undouble_backslashes(*value);
    }
    // User text is taken only from lines that carry the user type marker, so a content field from
    // another kind of record is never used as the name.
    if (user_text.empty() && line.find(kUserMarker) != std::string_view::npos) {
      take_if_empty(user_text, p.user_content, line);
    }
  });
  // This is checked before any tail read, so files from other folders cost only their head lines.
  if (!session_belongs(cwd, prefix)) return std::nullopt;

  Session s = base_session(facts, "claude");
  s.id = detail::file_stem_text(file);
  // The name falls back from the first user text to the branch (a detached "HEAD" is skipped),
  // then to the first kClaudeIdNameChars characters of the id.
  if (!user_text.empty()) s.name = user_text;
  else if (!branch.empty() && branch != "HEAD") s.name = branch;
  else s.name = std::string(utf8_prefix(s.id, kClaudeIdNameChars));
  s.branch = branch.empty() ? "-" : branch;
  s.project = session_project(cwd, asked);
  s.cwd = cwd;
  s.preview = tail_preview(file, facts.size, p.assistant_content);
  return s;
}

// Thread names the user gave in Codex, by session id; later lines win.
std::map<std::string, std::string> codex_thread_names(const fs::path& index_file) {
  std::map<std::string, std::string> names;
  auto text = detail::read_session_file(index_file);
  // An unreadable or invalid index yields no names, and sessions fall back to their own naming.
  if (!text || !is_valid_utf8(*text)) return names;
  const Patterns& p = patterns();
  for (const auto line : detail::split_lines(*text)) {
    auto id = p.index_id.capture(line);
    auto name = p.thread_name.capture(line);
    // Map assignment overwrites, so a later line for the same id replaces the earlier name.
    if (id && name) names[std::string(*id)] = std::string(*name);
  }
  return names;
}

std::optional<Session> read_codex_session(const fs::path& file, const detail::FileFacts& facts,
                                          std::string_view asked, std::string_view prefix,
                                          const std::map<std::string, std::string>& thread_names) {
  const Patterns& p = patterns();
  std::string id, cwd, user_text;
  detail::for_each_line(file, kCodexHeadLines, [&](std::string_view line) {
    // The id is sought only on session_meta lines, and a sessionId field is preferred over a
    // UUID-shaped id field.
    if (id.empty() && line.find("session_meta") != std::string_view::npos) {
      if (auto value = p.session_id.capture(line)) id = std::string(*value);
      else if (auto uuid = p.uuid_id.capture(line)) id = std::string(*uuid);
    }
    if (cwd.empty()) {
      // A <cwd> tag takes precedence over a cwd field on the same line.
      auto value = p.tagged_cwd.capture(line);
      if (!value) value = p.codex_cwd.capture(line);
      if (value) cwd = undouble_backslashes(*value);
    }
    if (user_text.empty() && line.find("user_message") != std::string_view::npos) {
      take_if_empty(user_text, p.user_content, line);
    }
  });
  // The file stem stands in when no id was found; this is also the key looked up in thread_names.
  if (id.empty()) id = detail::file_stem_text(file);
  if (!session_belongs(cwd, prefix)) return std::nullopt;

  Session s = base_session(facts, "codex");
  // A thread name the user gave wins over the first user text, which wins over the first
  // kShortIdNameChars characters of the id.
  if (auto named = thread_names.find(id); named != thread_names.end()) s.name = named->second;
  else if (!user_text.empty()) s.name = user_text;
  else s.name = std::string(utf8_prefix(id, kShortIdNameChars));
  s.id = std::move(id);
  s.branch = "-";
  s.project = session_project(cwd, asked);
  s.cwd = cwd;
  s.preview = tail_preview(file, facts.size, p.output_text);
  return s;
}

// The text of the first user message that has one, from a Gemini CLI chat.
std::string gemini_first_user_text(const json::Json& chat) {
  const auto messages = chat.find("messages");
  if (messages == chat.end() || !messages->is_array()) return {};
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    const auto type = message.find("type");
    const auto content = message.find("content");
    // Only messages whose type is "user" and whose content is an array are considered; the first
    // string text part found is returned, so later messages are never looked at.
    if (type == message.end() || *type != "user" || content == message.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const auto text = part.find("text");
      if (text != part.end() && text->is_string()) {
        return std::string(utf8_prefix(text->get_ref<const std::string&>(), kGeminiNameChars));
      }
    }
  }
  return {};
}

std::optional<Session> read_gemini_session(const fs::path& file, const detail::FileFacts& facts,
                                           std::string_view asked) {
  auto text = detail::read_session_file(file);
  // Unlike the line-based readers, the whole file is parsed. Unreadable text, invalid JSON, a
  // non-object, or a missing or empty sessionId drops the file.
  if (!text) return std::nullopt;
  auto chat = json::parse_json(*text, json::Duplicates::LastWins);
  if (!chat || !chat->is_object()) return std::nullopt;
  const auto id = chat->find("sessionId");
  if (id == chat->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;

  Session s = base_session(facts, "gemini");
  s.id = id->get<std::string>();
  s.name = gemini_first_user_text(*chat);
  if (s.name.empty()) s.name = std::string(utf8_prefix(s.id, kShortIdNameChars));
  s.branch = "-";
  s.project = "(gemini)";
  // Gemini CLI files do not name their folder, so they belong everywhere.
  s.cwd = std::string(asked);
  return s;
}

void find_rollouts(const fs::path& folder, std::vector<fs::path>& out, std::size_t depth) {
  for (const auto& entry : detail::list_folder(folder)) {
    std::error_code ec;
    // A linked folder is not descended into, and recursion stops at kMaxCodexDepth levels. A link
    // to a file with the jsonl extension is still collected, but regular_file_facts rejects it
    // before it is read.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (depth < kMaxCodexDepth) find_rollouts(entry.path(), out, depth + 1);
    } else if (has_extension(entry.path(), "jsonl")) {
      out.push_back(entry.path());
    }
  }
}

}  // namespace

std::vector<Session> scan_claude_sessions(std::string_view path, bool limited) {
  std::vector<Session> sessions;
  const fs::path projects = home() / ".claude" / "projects";
  // A missing top folder gives an empty list. is_folder follows links here, unlike the per-project
  // check below.
  if (!detail::is_folder(projects)) return sessions;
  // The asked path is keyed once and then compared with each session's cwd key.
  const std::string prefix = session_match_key(path);
  for (const auto& project : detail::list_folder(projects)) {
    // Project folders that are links are skipped.
    if (!detail::is_real_folder(project.path())) continue;
    for (const auto& entry : detail::list_folder(project.path())) {
      if (!has_extension(entry.path(), "jsonl")) continue;
      const auto facts = detail::regular_file_facts(entry.path());
      // Files below kClaudeMinBytes are skipped before any content is read.
      if (!facts || facts->size < kClaudeMinBytes) continue;
      if (auto s = read_claude_session(entry.path(), *facts, path, prefix)) sessions.push_back(std::move(*s));
    }
  }
  finish(sessions, limited, kClaudeSessionLimit);
  return sessions;
}

std::vector<Session> scan_codex_sessions(std::string_view path, bool limited) {
  std::vector<Session> sessions;
  const fs::path codex = home() / ".codex";
  const fs::path folder = codex / "sessions";
  if (!detail::is_folder(folder)) return sessions;
  // The index is read once per scan and shared by every file.
  const auto thread_names = codex_thread_names(codex / "session_index.jsonl");
  const std::string prefix = session_match_key(path);
  std::vector<fs::path> files;
  find_codex_rollout_files(folder, files);
  for (const auto& file : files) {
    const auto facts = detail::regular_file_facts(file);
    if (!facts || facts->size < kCodexMinBytes) continue;
    if (auto s = read_codex_session(file, *facts, path, prefix, thread_names)) sessions.push_back(std::move(*s));
  }
  finish(sessions, limited, kCodexSessionLimit);
  return sessions;
}

std::vector<Session> scan_gemini_sessions(std::string_view path, bool limited) {
  std::vector<Session> sessions;
  const fs::path tmp = home() / ".gemini" / "tmp";
  if (!detail::is_folder(tmp)) return sessions;
  for (const auto& entry : detail::list_folder(tmp)) {
    const fs::path chats = entry.path() / "chats";
    // Both the entry and its chats folder must be real folders, not links.
    if (!detail::is_real_folder(entry.path()) || !detail::is_real_folder(chats)) continue;
    for (const auto& chat : detail::list_folder(chats)) {
      const std::string name = chat.path().filename().string();
      // Only names of the form session-*.json are read, and the comparison is case-sensitive.
      if (!name.starts_with("session-") || !name.ends_with(".json")) continue;
      const auto facts = detail::regular_file_facts(chat.path());
      if (!facts || facts->size < kGeminiMinBytes) continue;
      if (auto s = read_gemini_session(chat.path(), *facts, path)) sessions.push_back(std::move(*s));
    }
  }
  finish(sessions, limited, kGeminiSessionLimit);
  return sessions;
}

std::vector<Session> collect_agent_sessions(std::string_view path) {
  std::vector<Session> all = scan_claude_sessions(path, true);
  // The other two scanners' results, each already limited, are appended after the first scanner's.
  for (auto* scan : {&scan_codex_sessions, &scan_gemini_sessions}) {
    auto more = scan(path, true);
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Stable sort by time: sessions with equal times keep the scanner order.
  sort_sessions(all);
  return all;
}

std::vector<Session> sessions_for_project(std::string_view path) {
  auto sessions = collect_agent_sessions(path);
  // The list is already newest first, so the cut keeps the newest kProjectSessionLimit.
  if (sessions.size() > kProjectSessionLimit) sessions.resize(kProjectSessionLimit);
  return sessions;
}

std::vector<Session> list_recent_sessions(std::string_view workspace_root) {
  auto sessions = collect_agent_sessions(workspace_root);
  sort_sessions(sessions);
  // Cut to the newest kWorkspaceSessionLimit after sorting.
  if (sessions.size() > kWorkspaceSessionLimit) sessions.resize(kWorkspaceSessionLimit);
  return sessions;
}

// Recursion starts at depth 0.
void find_codex_rollout_files(const fs::path& folder, std::vector<fs::path>& out) { find_rollouts(folder, out, 0); }

}  // namespace korvanel::sessions
