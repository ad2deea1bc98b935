/*
 * Writes and reads freedesktop autostart entries. autostart_entry_path turns a name into a file in
 * a folder, and autostart_entry_text builds the entry with escaped values and an Exec line from
 * desktop_exec_value. Reading goes the other way: desktop_entry_exec takes the raw Exec value from
 * the [Desktop Entry] group, and parse_desktop_exec undoes the string escapes before the quoting
 * and field codes. The layers must be undone in reverse order, because writing quotes first, then
 * escapes, then doubles '%'.
 */
#include "os/autostart_entry.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "os/paths.hpp"

namespace korvanel::os {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileName = 255;
constexpr std::string_view kSuffix = ".desktop";
// What the desktop-entry rules reserve in an unquoted argument (and '%',
// which is doubled anyway, and control characters).
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`\x7f";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The escapes of a desktop entry's string values, so a value stays on its line.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Control characters without an escape become '_', so no raw control byte reaches the file.
      default: out += is_control(static_cast<unsigned char>(c)) ? '_' : c;
    }
  }
  return out;
}

std::string unescape_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone trailing backslash is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both characters, so "\;" reads back as "\;".
      default: out += '\\', out += text[i];
    }
  }
  return out;
}

}  // namespace

fs::path user_autostart_dir() { return xdg_config_home() / "autostart"; }

std::vector<fs::path> system_autostart_dirs() {
  std::vector<fs::path> dirs;
  const char* value = std::getenv("XDG_CONFIG_DIRS");
  // An unset or empty XDG_CONFIG_DIRS falls back to /etc/xdg. Relative and empty entries are
  // skipped, so "/a::b:/c" gives /a/autostart and /c/autostart.
  std::string_view list = value && *value ? value : "/etc/xdg";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const fs::path dir(list.substr(0, colon));
    if (dir.is_absolute()) dirs.push_back(dir / "autostart");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

Result<fs::path> autostart_entry_path(const fs::path& dir, std::string_view name) {
  if (name.starts_with('.')) return fail("An autostart name cannot start with '.': " + utf8_lossy(name));
  std::string file;
  for (const char c : name) file += (c == '/' || is_control(static_cast<unsigned char>(c))) ? '_' : c;
  file += kSuffix;
  // The limit counts the suffix too, so a name may have at most 247 bytes.
  if (file.size() > kMaxFileName) return fail("The autostart name is too long for a file name");
  return dir / file;
}

std::string desktop_exec_value(const std::vector<std::string>& command) {
  std::string quoted;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string& arg = command[i];
    if (i > 0) quoted += ' ';
    // The program is always quoted; an argument only when it needs it.
    if (i > 0 && !arg.empty() && arg.find_first_of(kReserved) == std::string::npos) {
      quoted += arg;
      continue;
    }
    quoted += '"';
    for (const char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  // '%' is doubled after escaping, inside quotes too: {"/bin/x", "50%"} becomes "/bin/x" 50%%,
  // since '%' alone does not force quotes.
  for (const char c : escape_string_value(quoted)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  return "[Desktop Entry]\nType=Application\nName=" + escape_string_value(entry.name) +
         "\nComment=" + escape_string_value(entry.comment) + "\nExec=" + desktop_exec_value(entry.command) + "\n";
}

// Inside quotes a backslash takes the next character as it is and "%%" gives one '%'. Outside
// quotes a field code such as %f drops both characters, and it adds no argument when nothing else
// was there: "/bin/x" %f gives {"/bin/x"}. A '%' at the very end is kept as a literal, and ""
// gives an empty argument.
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view value) {
  const std::string text = unescape_string_value(value);
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_arg = true;
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;  // an unterminated quote
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
        } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
          ++i;
        }
        current += text[i];
      }
    } else if (c == ' ' || c == '\t') {
      if (in_arg) args.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else if (c == '%' && i + 1 < text.size()) {
      // "%%" is a percent sign; any other field code stands for what the
      // launcher fills in, which an autostart launch leaves empty.
      if (text[++i] == '%') current += '%', in_arg = true;
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(std::move(current));
  // A value of only blanks and field codes yields no command.
  if (args.empty()) return std::nullopt;
  return args;
}

std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, end));
    // A last line without '\n' is taken whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
    } else if (in_group && line.starts_with("Exec")) {
      line.remove_prefix(4);
      line = trim_ascii(line);
      if (line.starts_with('=')) return std::string(trim_ascii(line.substr(1)));
    }
  }
  return std::nullopt;
}

}  // namespace korvanel::os
