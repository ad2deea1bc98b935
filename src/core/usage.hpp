#pragma once
// Token usage of the agent's session transcripts, per project and per day of
// the last week, priced at fixed per-token rates. Nothing is stored; every
// call reads the transcripts again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::core {

// The token sums, price and session count shared by the day and project rows.
struct TokenTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double estimated_cost_usd = 0.0;
  std::uint32_t sessions_count = 0;
  template <class V>
  void total_fields(V& v) {
    v.required("inputTokens", input_tokens);
    v.required("outputTokens", output_tokens);
    v.required("estimatedCostUsd", estimated_cost_usd);
    v.required("sessionsCount", sessions_count);
  }
  bool operator==(const TokenTotals&) const = default;
};

struct DayStat {
  static constexpr std::string_view kRecordName = "DayStat";
  std::string date;  // local calendar date, YYYY-MM-DD
  TokenTotals totals;
  template <class V>
  void fields(V& v) {
    v.required("date", date);
    totals.total_fields(v);
  }
  bool operator==(const DayStat&) const = default;
};

struct ProjectStat {
  static constexpr std::string_view kRecordName = "ProjectStat";
  std::string project;
  TokenTotals totals;
  template <class V>
  void fields(V& v) {
    v.required("project", project);
    totals.total_fields(v);
  }
  bool operator==(const ProjectStat&) const = default;
};

struct UsageStats {
  static constexpr std::string_view kRecordName = "UsageStats";
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double estimated_cost_usd = 0.0;
  std::uint32_t sessions_count = 0;
  std::vector<DayStat> per_day;
  std::vector<ProjectStat> per_project;
  template <class V>
  void fields(V& v) {
    v.required("totalInputTokens", total_input_tokens);
    v.required("totalOutputTokens", total_output_tokens);
    v.required("estimatedCostUsd", estimated_cost_usd);
    v.required("sessionsCount", sessions_count);
    v.required("perDay", per_day);
    v.required("perProject", per_project);
  }
  bool operator==(const UsageStats&) const = default;
};

struct UsageRow {
  static constexpr std::string_view kRecordName = "UsageRow";
  std::string label;
  std::string value;
  template <class V>
  void fields(V& v) {
    v.required("label", label);
    v.required("value", value);
  }
  bool operator==(const UsageRow&) const = default;
};

inline constexpr std::uint64_t kUsageWindowMs = 7ull * 24 * 3600 * 1000;

// US$3 per million input tokens and US$15 per million output tokens, rounded
// half away from zero to four decimals.
double estimate_cost_usd(std::uint64_t input_tokens, std::uint64_t output_tokens);

// The number after the first `key` text in `line`: characters up to the first
// ASCII digit are skipped, then the digit run is read. None when there is no
// digit or the run does not fit 64 bits.
std::optional<std::uint64_t> token_value_after(std::string_view line, std::string_view key);

// Adds up the transcripts (*.jsonl) of every project folder in
// `transcripts_dir`; a transcript modified at or after `now_ms` minus seven
// days also counts for its local day.
UsageStats collect_usage_stats(const std::filesystem::path& transcripts_dir, std::uint64_t now_ms);

// The four rows of the dashboard: sessions, input and output tokens, cost.
std::vector<UsageRow> usage_rows(const UsageStats& stats);

}  // namespace korvanel::core
