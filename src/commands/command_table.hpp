#pragma once
// The whole vocabulary between the desktop page and the core.
#include <cstddef>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_row.hpp"

namespace korvanel::commands {

class CommandTable {
 public:
  // Names must be unique (a repeated one is a programmer error and throws).
  explicit CommandTable(std::vector<CommandEntry> entries);

  // Exact match: case-sensitive, no trimming, no prefixes.
  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The desktop table of 166 commands in their canonical order, built once.
std::shared_ptr<const CommandTable> desktop_command_table();

// What the remote host answers its browsers' invokes with: the remote
// dispatcher, called on the blocking pool. A command whose desktop row runs
// on a serial lane runs its remote body on that same lane (a remote
// keystroke keeps its order with the desktop's, a remote settings change
// never races a desktop one); the others run where they are called.
std::function<Result<json::Json>(const std::string&, const json::Json&)> remote_host_dispatch(const AppHandle& app);

}  // namespace korvanel::commands
