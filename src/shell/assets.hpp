#pragma once
// The web interface's files, embedded at build time. A lookup by URL path
// answers the bytes or nothing; there is no fallback to the disk.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::shell {

struct Asset {
  std::string_view path;
  std::string_view bytes;
  std::string_view mime_type;
};

// `path` begins with "/" ("/index.html"); percent-escapes are not decoded here.
std::optional<Asset> find_asset(std::string_view path);
std::vector<std::string_view> asset_paths();

// The Content-Type an asset is served with, chosen by its file extension.
std::string_view mime_type_for(std::string_view path);

// The shell's own embedded files by name ("page_bridge.js", "icon.png").
std::optional<std::string_view> find_shell_resource(std::string_view name);

}  // namespace korvanel::shell
