#pragma once
// The command line as the process entry reads it, and the printing of the
// one JSON result of a one-shot mode.
//
// Options are whole arguments compared exactly and case-sensitively, the
// list is scanned from its first element (the program path included), a
// value option takes the next argument, the first occurrence wins, and
// there is no "--option=value" form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::entry {

using Args = std::vector<std::string>;

// The two texts written when a result cannot be serialised: one for the
// one-shot modes, one for the encoder self-test report.
inline constexpr std::string_view kCliSerializeFailed = R"({"ok":false,"errorCode":"json_serialize_failed"})";
inline constexpr std::string_view kReportSerializeFailed = R"({"ok":false,"error":"json_serialize_failed"})";

bool has_arg(const Args& args, std::string_view option);

// The argument after the first occurrence of `option`; none when the option
// is absent or is the last argument.
std::optional<std::string> cli_flag_value(const Args& args, std::string_view option);

bool has_background_host_arg(const Args& args);

// Two-space pretty JSON; none when the value holds text that is not UTF-8.
std::optional<std::string> pretty_json_text(const nlohmann::json& value);

// What a one-shot mode prints: the pretty JSON, or the failure literal,
// followed by one line feed.
std::string cli_result_text(const nlohmann::json& value);

// {"errorCode", "message", "ok": false}.
nlohmann::json cli_failure(std::string_view error_code, std::string_view message);

// Writes a report or result file whole, creating its parent folders first.
// Errors are ignored on purpose: the file is a courtesy copy and must never
// change the outcome or the exit code.
void write_result_file(const std::filesystem::path& path, std::string_view text);

// Serialises the value, writes it to the output path when there is one,
// prints it on standard output and ends the process with `exit_code`.
[[noreturn]] void print_cli_result(const nlohmann::json& value, const std::optional<std::string>& output_path,
                                   int exit_code);

}  // namespace korvanel::entry
