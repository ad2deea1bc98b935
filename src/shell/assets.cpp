/*
 * Answers lookups into the two embedded file tables and picks a Content-Type from a file name.
 * lookup is a binary search, which relies on each table being sorted by key. find_asset and
 * find_shell_resource differ only in the table they search and in what they return. asset_paths
 * lists the web keys in table order.
 */
#include "shell/assets.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/embedded.hpp"

namespace korvanel::shell {

namespace {

const EmbeddedFile* lookup(const EmbeddedTable& table, std::string_view key) {
  const EmbeddedFile* begin = table.files;
  const EmbeddedFile* end = table.files + table.count;
  // lower_bound needs the table sorted by key in the order of string_view's <. In an unsorted
  // table, keys that are present could look absent.
  const auto* it = std::lower_bound(begin, end, key, [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  // lower_bound gives the first key that is not less than the one sought, so equality is checked
  // to tell a hit from the next key.
  if (it == end || it->key != key) return nullptr;
  return it;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last path segment is examined, so a dot in a folder name does not count. For example,
  // "/v1.2/app" has no extension and gets application/octet-stream.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot and is lower-cased, so "/LOGO.PNG" maps to image/png.
  const std::string ext = lower_ascii(name.substr(dot));
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  const auto table = web_assets();
  const EmbeddedFile* file = lookup(table, path);
  if (!file) return std::nullopt;
  return Asset{file->key, file->bytes, mime_type_for(file->key)};
}

std::vector<std::string_view> asset_paths() {
  const auto table = web_assets();
  std::vector<std::string_view> out;
  out.reserve(table.count);
  for (std::size_t i = 0; i < table.count; ++i) out.push_back(table.files[i].key);
  return out;
}

std::optional<std::string_view> find_shell_resource(std::string_view name) {
  const EmbeddedFile* file = lookup(shell_resources(), name);
  if (!file) return std::nullopt;
  return file->bytes;
}

}  // namespace korvanel::shell
