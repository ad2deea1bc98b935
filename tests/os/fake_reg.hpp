#pragma once
// A stand-in for reg.exe: appends each call's arguments, joined by "|", as
// one line to $FAKE_REG_LOG, prints $FAKE_REG_QUERY_OUT for "query" and exits
// with $FAKE_REG_QUERY_CODE or $FAKE_REG_ADD_CODE (0 when unset). With
// $FAKE_REG_ENV_LOG set it also records whether CLAUDECODE reached it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace korvanel::testing {

inline std::filesystem::path write_fake_reg(const std::filesystem::path& folder) {
  return write_script(folder, "reg.exe", R"(#!/bin/sh
(IFS='|'; printf '%s\n' "$*") >> "$FAKE_REG_LOG"
if [ -n "$FAKE_REG_ENV_LOG" ]; then printf 'CLAUDECODE=%s\n' "${CLAUDECODE-<unset>}" >> "$FAKE_REG_ENV_LOG"; fi
case "$1" in
  query) printf '%s' "$FAKE_REG_QUERY_OUT"; exit "${FAKE_REG_QUERY_CODE:-0}" ;;
  add) exit "${FAKE_REG_ADD_CODE:-0}" ;;
esac
exit 2
)");
}

// The lines of a log file; none when it does not exist.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log line of `reg.exe query` and of `reg.exe add` for one path text.
inline std::string reg_query_line(const std::string& path_text) {
  return "query|HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences|/v|" + path_text;
}
inline std::string reg_add_line(const std::string& path_text) {
  return "add|HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences|/v|" + path_text +
         "|/t|REG_SZ|/d|GpuPreference=2;|/f";
}

}  // namespace korvanel::testing
