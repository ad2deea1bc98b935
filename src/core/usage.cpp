/*
 * Reads agent session transcripts line by line and pulls input and output token counts out of
 * JSON-looking lines by key search, without parsing the JSON. collect_usage_stats walks the
 * *.jsonl files of each project folder and adds each transcript's Tally to the grand total and to
 * its project's tally. A transcript modified inside the seven-day window is also added to the
 * tally of its local date. Token sums saturate instead of wrapping; session counts are plain
 * 32-bit adds. Prices come from estimate_cost_usd, and the per-project rows end up sorted by cost,
 * highest first.
 */
#include "core/usage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/dir_walk.hpp"
#include "core/text.hpp"

namespace korvanel::core {
namespace {

// Running sums for one transcript or for a group of them; sessions counts the transcripts that
// reported at least one number.
struct Tally {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint32_t sessions = 0;
};

// Sums stay at the maximum rather than wrapping round to a small number.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Comparing a with max minus b before adding avoids the overflow: max−1 plus 5 gives max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void add(Tally& tally, const Tally& file) {
  tally.input = add_saturating(tally.input, file.input);
  tally.output = add_saturating(tally.output, file.output);
  tally.sessions += file.sessions;
}

// The snake_case key is tried first, and the camelCase key only when the first yields no number,
// so a line carrying both spellings adds once.
std::optional<std::uint64_t> first_value(std::string_view line, std::string_view key, std::string_view other_key) {
  if (auto v = token_value_after(line, key)) return v;
  return token_value_after(line, other_key);
}

// The token sums of one transcript, or none when no line reported a number.
std::optional<Tally> read_transcript(const std::filesystem::path& file) {
  // The "e" mode flag opens the stream close-on-exec; the unique_ptr closes it on every return.
  std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(file.c_str(), "re"), &std::fclose);
  if (!stream) return std::nullopt;
  Tally tally;
  bool has_usage = false;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&buffer, &capacity, stream.get())) >= 0) {
    const std::string_view line(buffer, static_cast<std::size_t>(length));
    // A cheap filter: lines mentioning neither "usage" nor "tokens" skip the UTF-8 check and the
    // key searches.
    if (line.find("usage") == std::string_view::npos && line.find("tokens") == std::string_view::npos) continue;
    if (!is_valid_utf8(line)) continue;
    const auto input = first_value(line, "\"input_tokens\":", "\"inputTokens\":");
    const auto output = first_value(line, "\"output_tokens\":", "\"outputTokens\":");
    if (input) tally.input = add_saturating(tally.input, *input);
    if (output) tally.output = add_saturating(tally.output, *output);
    // A transcript becomes a session as soon as one line yields an input or output number, even a
    // 0.
    has_usage = has_usage || input || output;
  }
  // getline allocates and grows the buffer itself, so it is released with free once after the
  // loop.
  std::free(buffer);
  if (!has_usage) return std::nullopt;
  tally.sessions = 1;
  return tally;
}

TokenTotals priced(const Tally& t) {
  return TokenTotals{t.input, t.output, estimate_cost_usd(t.input, t.output), t.sessions};
}

std::string local_date(std::time_t seconds) {
  std::tm tm{};
  // localtime_r gives the calendar date in the process's local time zone.
  if (!::localtime_r(&seconds, &tm)) return "";
  char text[16];
  if (std::strftime(text, sizeof text, "%Y-%m-%d", &tm) == 0) return "";
  return text;
}

}  // namespace

double estimate_cost_usd(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  const double x = static_cast<double>(output_tokens) / 1'000'000.0 * 15.0 +
                   static_cast<double>(input_tokens) / 1'000'000.0 * 3.0;
  // Scaling by 10,000 before rounding keeps four decimals: 1,234 input tokens cost 0.003702,
  // stored as 0.0037.
  return std::round(x * 10'000.0) / 10'000.0;
}

std::optional<std::uint64_t> token_value_after(std::string_view line, std::string_view key) {
  auto pos = line.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += key.size();
  while (pos < line.size() && (line[pos] < '0' || line[pos] > '9')) ++pos;
  if (pos == line.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
    const auto digit = static_cast<std::uint64_t>(line[pos] - '0');
    // Integer division makes this exactly "value * 10 + digit would exceed the maximum", checked
    // before multiplying.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

UsageStats collect_usage_stats(const std::filesystem::path& transcripts_dir, std::uint64_t now_ms) {
  // Clamped at 0 when now_ms is under a week, so every transcript then counts for its day.
  const std::uint64_t cutoff_ms = now_ms > kUsageWindowMs ? now_ms - kUsageWindowMs : 0;
  Tally totals;
  std::map<std::string, Tally> per_day;
  std::map<std::string, Tally> per_project;
  for (const auto& project : list_dir(transcripts_dir)) {
    if (project.kind != EntryKind::Directory) continue;
    const std::string name = utf8_lossy(project.name);
    auto reader = DirReader::open_child(project);
    if (!reader) continue;
    while (auto file = reader->next_dir_entry()) {
      // The comparison is exact and case-sensitive: "a.JSONL" is skipped, and so is a file named
      // ".jsonl", which has no extension.
      if (file_extension(file->name) != std::optional<std::string_view>("jsonl")) continue;
      struct stat st {};
      // Only regular files are read: a FIFO named *.jsonl would block.
      if (::stat(file->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto tally = read_transcript(file->path);
      if (!tally) continue;
      add(totals, *tally);
      add(per_project[name], *tally);
      // Modification times before the epoch count as 0 ms, which passes the cutoff only when the
      // cutoff is 0.
      const auto mtime_ms = st.st_mtim.tv_sec < 0 ? 0
                                                   : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
      // YYYY-MM-DD keys sort as text in date order, so the map already yields per_day in ascending
      // date order.
      if (mtime_ms >= cutoff_ms) add(per_day[local_date(st.st_mtim.tv_sec)], *tally);
    }
  }

  UsageStats stats;
  stats.total_input_tokens = totals.input;
  stats.total_output_tokens = totals.output;
  // The total price comes from the summed tokens, so it can differ in the last decimal from the
  // sum of the rounded row prices.
  stats.estimated_cost_usd = estimate_cost_usd(totals.input, totals.output);
  stats.sessions_count = totals.sessions;
  for (const auto& [date, t] : per_day) stats.per_day.push_back(DayStat{date, priced(t)});
  for (const auto& [project, t] : per_project) stats.per_project.push_back(ProjectStat{project, priced(t)});
  // stable_sort keeps the map's name order among projects with equal cost.
  std::stable_sort(stats.per_project.begin(), stats.per_project.end(), [](const ProjectStat& a, const ProjectStat& b) {
    return a.totals.estimated_cost_usd > b.totals.estimated_cost_usd;
  });
  return stats;
}

std::vector<UsageRow> usage_rows(const UsageStats& stats) {
  return {
      UsageRow{"Total Sessions", std::to_string(stats.sessions_count)},
      UsageRow{"Input Tokens", std::to_string(stats.total_input_tokens)},
      UsageRow{"Output Tokens", std::to_string(stats.total_output_tokens)},
      UsageRow{"Estimated Cost", fmt::format("${:.4f}", stats.estimated_cost_usd)},
  };
}

}  // namespace korvanel::core
