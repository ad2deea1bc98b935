/*
 * Finds options in the argument list by exact match and turns JSON results into pretty text. It
 * writes that text to an optional file and to standard output, then ends the process.
 * print_cli_result ties these together: cli_result_text serialises, write_result_file copies, and
 * the text goes to stdout before exit.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace korvanel::entry {

bool has_arg(const Args& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

std::optional<std::string> cli_flag_value(const Args& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  // For {"prog", "--x"}, "--x" is found but has no following argument, so the answer is none.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

bool has_background_host_arg(const Args& args) { return has_arg(args, "--background-host"); }

std::optional<std::string> pretty_json_text(const nlohmann::json& value) {
  try {
    // The strict handler makes text that is not UTF-8 throw instead of being replaced; the catch
    // turns that into none.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string cli_result_text(const nlohmann::json& value) {
  // The line feed is appended to the failure literal too.
  return pretty_json_text(value).value_or(std::string(kCliSerializeFailed)) + "\n";
}

nlohmann::json cli_failure(std::string_view error_code, std::string_view message) {
  return nlohmann::json{{"ok", false}, {"errorCode", error_code}, {"message", message}};
}

void write_result_file(const std::filesystem::path& path, std::string_view text) {
  if (path.empty()) return;
  std::error_code ec;
  const auto parent = path.parent_path();
  // The result of this call is not checked: the status call below reuses ec and overwrites it.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // The caller may name a pipe or a device (/dev/stdout): write into it
  // rather than renaming a file over it.
  const auto status = std::filesystem::status(path, ec);
  // A failed status, a missing path or a regular file all fall through to the atomic write below.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return;
  }
  // The result still goes to standard output; the caller who asked for the
  // file learns why it is missing.
  if (auto written = write_file_atomic(path, text); !written) {
    std::fprintf(stderr, "result file not written: %s\n", written.error().c_str());
  }
}

void print_cli_result(const nlohmann::json& value, const std::optional<std::string>& output_path, int exit_code) {
  const std::string text = cli_result_text(value);
  if (output_path) write_result_file(*output_path, text);
  // Standard output gets the text even when the file copy failed.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(exit_code);
}

}  // namespace korvanel::entry
