#pragma once
// Files carried inside the executable (see cmake/EmbedFiles.cmake): the web
// interface and the shell's own page script and icon.
#include <cstddef>
#include <string_view>

namespace korvanel::shell {

struct EmbeddedFile {
  std::string_view key;
  std::string_view bytes;
};

// Sorted by key.
struct EmbeddedTable {
  const EmbeddedFile* files = nullptr;
  std::size_t count = 0;
};

// The web interface: keys are URL paths beginning with "/".
EmbeddedTable web_assets();
// The shell's own files: "page_bridge.js", "icon.png".
EmbeddedTable shell_resources();

}  // namespace korvanel::shell
