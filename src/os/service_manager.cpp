/*
 * Turns a service description into systemd unit file text, and manages unit files and systemctl
 * calls. Names are checked for unit-name characters and length before any path or argument is
 * built from them. Texts are checked for UTF-8, control characters and a trailing backslash, then
 * '%' (and, in ExecStart arguments, '$', quotes and backslashes) is escaped. write_service_unit
 * goes through service_unit_text, so a unit that fails a check is never written. run_systemctl
 * forces the C locale so that failure_detail, is_unit_missing_text and show_service's Key=Value
 * parsing read systemctl's untranslated output.
 */
#include "os/service_manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace korvanel::os {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSystemUnitDir = "/etc/systemd/system";
constexpr std::string_view kServiceSuffix = ".service";
// systemd's limit on a unit name, suffix included.
constexpr std::size_t kMaxUnitNameBytes = 255;

// The set check_service_name accepts; any other character, '@' and '/' included, fails the check.
bool unit_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\';
}

// Wraps text in single quotes for an error message, after lossy UTF-8 decoding, with C0 controls
// and DEL shown as \xHH so the message stays on one line; e.g. "a\nb" becomes 'a\x0ab'.
std::string quoted_for_error(std::string_view text) {
  std::string out = "'";
  for (const char c : utf8_lossy(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A text systemd keeps on one line and reads back as given: valid UTF-8
// without control characters, and no backslash at the end, which would
// join the next line to it.
Status check_unit_text(std::string_view what, std::string_view text) {
  if (!is_valid_utf8(text)) return fail(fmt::format("The {} {} is not valid UTF-8", what, quoted_for_error(text)));
  for (const char32_t cp : utf8_code_points(text)) {
    // Tests decoded code points, so the C1 range 0x80 to 0x9F is caught as well as C0 controls and
    // DEL; a U+0085 fails even though none of its bytes is below 0x20.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      return fail(fmt::format("The {} {} holds a control character", what, quoted_for_error(text)));
    }
  }
  if (!text.empty() && text.back() == '\\') {
    return fail(fmt::format("The {} {} ends with a backslash", what, quoted_for_error(text)));
  }
  return {};
}

// Specifiers start with '%'.
std::string escape_unit_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each '%' is doubled, so "50%" becomes "50%%" and systemd reads back a literal percent sign
  // instead of a specifier.
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One double-quoted argument of a command line: C escapes for the quote
// and the backslash, specifiers and variables doubled.
std::string exec_word(std::string_view word) {
  // e.g. the word a"b$c becomes "a\"b$$c", quotes included.
  std::string out = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Needs no quotes: nothing systemd would split, expand or unescape.
bool plain_word(std::string_view word) {
  // An empty argument is quoted, or it would vanish from the command line.
  if (word.empty()) return false;
  for (const char c : word) {
    // The set holds no quote, backslash, '%', '$' or blank, so a plain word is written exactly as
    // given.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '/' || c == ':' || c == '=' || c == ',';
    if (!plain) return false;
  }
  return true;
}


}  // namespace

fs::path systemd_unit_dir() {
  // A set, non-empty KORVANEL_SYSTEMD_UNIT_DIR wins; an empty value falls back to
  // /etc/systemd/system.
  if (const char* dir = std::getenv(kUnitDirOverrideEnv); dir && *dir) return dir;
  return kSystemUnitDir;
}

Status check_service_name(std::string_view name) {
  if (name.empty()) return fail("The service name is empty");
  // Counts bytes: a 247-byte name plus the 8 bytes of ".service" is exactly 255 and passes; 248
  // bytes fail.
  if (name.size() + kServiceSuffix.size() > kMaxUnitNameBytes) {
    return fail(fmt::format("The service name {} is too long for a systemd unit", quoted_for_error(name)));
  }
  for (const char c : name) {
    if (!unit_name_char(c)) {
      return fail(fmt::format(
          "The service name {} holds characters a systemd unit name cannot have (letters, digits, ':', '-', '_', "
          "'.' and '\\' only)",
          quoted_for_error(name)));
    }
  }
  return {};
}

// Does no checking itself; show_service and remove_service_unit call check_service_name before
// using it.
std::string service_unit_name(std::string_view name) { return std::string(name) + std::string(kServiceSuffix); }

fs::path service_unit_path(std::string_view name) { return systemd_unit_dir() / service_unit_name(name); }

std::string exec_start_line(const fs::path& binary, const std::vector<std::string>& arguments) {
  // systemd expands specifiers in the executable's path but no variables,
  // and takes no quote or backslash there (service_unit_text refuses them).
  std::string line = "\"" + escape_unit_value(binary.string()) + "\"";
  // e.g. binary /opt/x with arguments --port=80 and "a b" gives "/opt/x" --port=80 "a b".
  for (const auto& a : arguments) line += " " + (plain_word(a) ? a : exec_word(a));
  return line;
}

Result<std::string> service_unit_text(const ServiceUnit& unit) {
  // Checks run in this order and the first failure is returned: name, display name, description,
  // binary path, then each argument.
  if (auto name = check_service_name(unit.name); !name) return fail(name.error());
  if (auto t = check_unit_text("service display name", unit.display_name); !t) return fail(t.error());
  if (auto t = check_unit_text("service description", unit.description); !t) return fail(t.error());
  const std::string binary = unit.binary.string();
  if (auto t = check_unit_text("service binary path", binary); !t) return fail(t.error());
  // Any of the three characters fails: double quote, single quote or backslash.
  if (binary.find_first_of("\"'\\") != std::string::npos) {
    return fail(fmt::format("The service binary path {} holds a quote or a backslash, which systemd refuses in an "
                            "executable's path",
                            quoted_for_error(binary)));
  }
  if (!unit.binary.is_absolute()) {
    return fail(fmt::format("The service binary path {} is not absolute", quoted_for_error(binary)));
  }
  for (const auto& a : unit.arguments) {
    if (auto t = check_unit_text("service argument", a); !t) return fail(t.error());
  }
  // Only the display name, description and ExecStart come from the unit; the type, restart policy
  // and install target are fixed. The description goes into an X- key, which systemd does not
  // interpret.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "X-KorvanelDescription={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      escape_unit_value(unit.display_name), escape_unit_value(unit.description),
      exec_start_line(unit.binary, unit.arguments));
}

Status write_service_unit(const ServiceUnit& unit) {
  // Validation happens in service_unit_text, so nothing is written for a unit that fails a check,
  // and the path is built from the already-checked name.
  auto text = service_unit_text(unit);
  if (!text) return fail(text.error());
  return write_file_atomic(service_unit_path(unit.name), *text);
}

Status remove_service_unit(std::string_view name) {
  // The name is checked before the path is built, so a name holding '/' never reaches unlink.
  if (auto checked = check_service_name(name); !checked) return checked;
  const fs::path path = service_unit_path(name);
  // A missing file is reported with the system's text, not ignored.
  if (::unlink(path.c_str()) != 0) return fail(fmt::format("Failed to delete {}: {}", path.string(), std::strerror(errno)));
  return {};
}

Result<SystemctlRun> run_systemctl(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.emplace_back("systemctl");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // systemctl's own words are matched, so they must not be translated.
  options.env["LC_ALL"] = "C";
  options.timeout = kSystemctlTimeout;
  auto run = run_process(options);
  if (!run) return fail(run.error());
  // A timeout is a failure even though the process ran; the message names only the first argument,
  // e.g. "systemctl show did not answer within 90 s".
  if (run->timed_out) {
    return fail(fmt::format("systemctl {} did not answer within {} s", args.empty() ? "" : args.front(),
                            kSystemctlTimeout.count() / 1000));
  }
  // Any exit code, zero or not, comes back as a result for the caller to judge.
  return SystemctlRun{run->exit_code, utf8_lossy(run->stdout_text), utf8_lossy(run->stderr_text)};
}

std::optional<std::string> failure_detail(const SystemctlRun& run, std::string_view fallback) {
  if (run.ok()) return std::nullopt;
  // Both streams are trimmed, so output of only whitespace counts as empty and falls through to
  // the next source.
  if (const auto err = trim_utf8(run.err); !err.empty()) return std::string(err);
  if (const auto out = trim_utf8(run.out); !out.empty()) return std::string(out);
  return std::string(fallback);
}

bool is_unit_missing_text(std::string_view text) {
  // Lowercased first, so "Unit foo.service Not Found" matches too.
  const std::string lower = lower_ascii(text);
  return lower.find("not found") != std::string::npos || lower.find("not loaded") != std::string::npos ||
         lower.find("does not exist") != std::string::npos;
}

Result<std::map<std::string, std::string>> show_service(std::string_view name,
                                                        const std::vector<std::string>& properties) {
  if (auto checked = check_service_name(name); !checked) return fail(checked.error());
  std::string list;
  // Joins the properties with commas: {"Id", "ExecStart"} gives "Id,ExecStart"; an empty list
  // gives an empty --property=.
  for (const auto& p : properties) list += (list.empty() ? "" : ",") + p;
  // The "--" ends systemctl's options, so a name starting with '-' is never read as a flag.
  auto run = run_systemctl({"show", "--property=" + list, "--", service_unit_name(name)});
  if (!run) return fail(run.error());
  if (auto detail = failure_detail(*run, fmt::format("Unable to query service '{}'", name))) return fail(*detail);
  std::map<std::string, std::string> out;
  std::string_view rest = run->out;
  // Lines without '=' are skipped, and only the first '=' splits, so "ExecStart={ path=/x ; ... }"
  // keeps its inner '=' in the value; emplace keeps the first of duplicate keys.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> exec_command_line(std::string_view property) {
  // e.g. "{ path=/opt/x ; argv[]=/opt/x --flag ; ignore_errors=no }" gives "/opt/x --flag": the
  // text after "argv[]=" up to the first " ;", trimmed; without " ;" the rest of the property is
  // taken.
  constexpr std::string_view kArgv = "argv[]=";
  const auto start = property.find(kArgv);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = property.substr(start + kArgv.size());
  const auto end = rest.find(" ;");
  const std::string_view line = trim_ascii(end == std::string_view::npos ? rest : rest.substr(0, end));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace korvanel::os
