#pragma once
// The whole vocabulary between the desktop page and the core.
#include <cstddef>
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

// The desktop table of 165 commands in their canonical order, built once.
std::shared_ptr<const CommandTable> desktop_command_table();

}  // namespace korvanel::commands
