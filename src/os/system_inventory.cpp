/*
 * Collects a description of the machine from files under a root folder: host name, DMI vendor,
 * model and serial, os-release name and version, kernel release, boot time, CPU model and count,
 * total memory and local mounted volumes. Each source is optional: a file that cannot be read or
 * parsed leaves its field empty and the rest is still collected. Volumes come from
 * /proc/self/mountinfo, filtered to disk mounts, then joined with /dev/disk/by-label for labels,
 * statvfs for sizes and the device-mapper tree in /sys/block for encryption. Paths are built with
 * under(), so a test can point root at a fake tree.
 */
#include "os/system_inventory.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace korvanel::os {
namespace fs = std::filesystem;

namespace {

// Collapses read_file's error into none; callers only need to know the text is missing.
std::optional<std::string> file_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A one-line file such as /proc/sys/kernel/hostname or a DMI field; blank
// counts as nothing.
std::optional<std::string> file_line(const fs::path& path) {
  auto text = file_text(path);
  if (!text) return std::nullopt;
  // Decoded lossily and trimmed of ASCII blanks, so a DMI field holding only spaces and a newline
  // yields none.
  const std::string lossy = utf8_lossy(*text);
  const auto trimmed = trim_ascii(lossy);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  text = trim_ascii(text);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty input, trailing text, signs and overflow: " 42 " gives 42, "42kB" gives none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string unquote_os_release(std::string_view value) {
  value = trim_ascii(value);
  // Single-quoted values are taken literally; inside double quotes a backslash keeps the next
  // character, so "a\"b" gives a"b, and a backslash at the very end is kept. Anything else is
  // returned trimmed, as written.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs a backslash and three octal digits after it: "/mnt/my\040disk" gives "/mnt/my disk";
    // anything else is copied as is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// udev writes unsafe bytes of a label as \xHH.
std::string unescape_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs "\x" and exactly two hex digits: "my\x20disk" gives "my disk"; anything else is copied
    // as is.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
      if (ec == std::errc() && end == text.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits on runs of blanks and tabs, dropping empty pieces, so leading, trailing or doubled
// separators add nothing.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const auto start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

// A path of the machine under `root` (which is "/" outside tests).
fs::path under(const fs::path& root, std::string_view absolute) {
  // relative_path drops the leading '/', so root "/tmp/t" with "/proc/stat" gives
  // "/tmp/t/proc/stat"; with root "/" the path is unchanged.
  return root / fs::path(absolute).relative_path();
}

// "/dev/mapper/x" or "/dev/dm-0" as its kernel name "dm-0"; none for any
// other device.
std::optional<std::string> dm_kernel_name(const fs::path& root, std::string_view source) {
  const fs::path path(source);
  const std::string name = path.filename().string();
  // /dev/dm-N is taken by name alone; a /dev/mapper name goes through its symlink, then a scan of
  // /sys/block.
  if (path.parent_path() == "/dev" && name.starts_with("dm-")) return name;
  if (path.parent_path() != "/dev/mapper" || name.empty()) return std::nullopt;
  std::error_code ec;
  const auto link = fs::read_symlink(under(root, source), ec);
  // Only the link's last component counts, so a target of "../dm-3" gives "dm-3".
  if (!ec && link.filename().string().starts_with("dm-")) return link.filename().string();
  // Without the link, the device whose dm/name is the mapper name.
  for (const auto& entry : fs::directory_iterator(under(root, "/sys/block"), ec)) {
    const auto kernel = entry.path().filename().string();
    // file_line gives none for a missing or blank dm/name, and none never equals the mapper name.
    if (kernel.starts_with("dm-") && file_line(entry.path() / "dm" / "name") == name) return kernel;
  }
  return std::nullopt;
}

bool dm_crypt_below(const fs::path& root, const std::string& kernel, int depth) {
  // Stops past depth 8, so a cyclic or very deep slaves chain cannot recurse without end.
  if (depth > 8) return false;
  const fs::path block = under(root, "/sys/block") / kernel;
  // A dm/uuid starting "CRYPT-" marks a dm-crypt mapping; otherwise each dm-* device it is built
  // on is searched, so a mapping over an encrypted one counts as encrypted.
  if (const auto uuid = file_line(block / "dm" / "uuid"); uuid && uuid->starts_with("CRYPT-")) return true;
  std::error_code ec;
  for (const auto& slave : fs::directory_iterator(block / "slaves", ec)) {
    const auto name = slave.path().filename().string();
    if (name.starts_with("dm-") && dm_crypt_below(root, name, depth + 1)) return true;
  }
  return false;
}

std::map<fs::path, std::string> labels_by_device(const fs::path& root) {
  std::map<fs::path, std::string> labels;
  const fs::path dir = under(root, "/dev/disk/by-label");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec);
    if (link_ec) continue;
    // A relative target is resolved against the by-label folder and an absolute one moved under
    // root, then normalised so it matches the key local_volumes builds from a mount's source.
    const fs::path device = (target.is_absolute() ? under(root, target.string()) : dir / target).lexically_normal();
    // The link's name is the label, with udev's \xHH escapes undone; a later link to the same
    // device replaces an earlier one.
    labels[device] = utf8_lossy(unescape_hex(entry.path().filename().string()));
  }
  return labels;
}

bool is_local_disk(const MountEntry& m) {
  // A disk mount needs a /dev/ source and the file system's own root, so bind mounts of subfolders
  // are left out; loop devices, optical drives and image file systems are left out too.
  if (!m.source.starts_with("/dev/") || m.root != "/") return false;
  if (m.source.starts_with("/dev/loop") || m.source.starts_with("/dev/sr")) return false;
  return m.fs_type != "squashfs" && m.fs_type != "iso9660" && m.fs_type != "udf";
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  // The transparent comparator lets pick look keys up by string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    // A line with no '=' or an empty key is skipped; a later duplicate key replaces an earlier
    // one.
    if (eq == std::string_view::npos || eq == 0) return;
    values[std::string(line.substr(0, eq))] = utf8_lossy(unquote_os_release(line.substr(eq + 1)));
  });
  // Takes the first key with a non-empty value, so PRETTY_NAME is preferred and NAME used only
  // when it is missing or empty.
  const auto pick = [&](std::string_view a, std::string_view b) -> std::optional<std::string> {
    for (const auto key : {a, b}) {
      if (const auto it = values.find(key); it != values.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
  };
  return {.name = pick("PRETTY_NAME", "NAME"), .version = pick("VERSION_ID", "VERSION")};
}

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  std::uint32_t processors = 0;
  for_each_line(text, [&](std::string_view line) {
    // Lines without ':' are skipped; each "processor" line counts one logical CPU, and only the
    // first non-empty "model name" is kept.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = trim_ascii(line.substr(0, colon));
    const auto value = trim_ascii(line.substr(colon + 1));
    if (key == "processor") ++processors;
    if (key == "model name" && !info.model && !value.empty()) info.model = utf8_lossy(value);
  });
  // Without any processor line logical_cores stays unset rather than 0.
  if (processors > 0) info.logical_cores = processors;
  return info;
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view text) {
  std::optional<std::uint64_t> total;
  for_each_line(text, [&](std::string_view line) {
    // Only the first MemTotal line counts and its value must end in "kB": "MemTotal:  16318412 kB"
    // gives 16318412 × 1024 = 16710053888 bytes.
    if (total || !line.starts_with("MemTotal:")) return;
    auto value = trim_ascii(line.substr(9));
    if (!value.ends_with("kB")) return;
    if (const auto kib = parse_unsigned<std::uint64_t>(value.substr(0, value.size() - 2));
        kib && *kib <= UINT64_MAX / 1024) {
      total = *kib * 1024;
    }
  });
  return total;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  std::optional<std::uint64_t> boot;
  for_each_line(text, [&](std::string_view line) {
    // The first line starting "btime " gives the boot time in seconds since the epoch.
    if (!boot && line.starts_with("btime ")) boot = parse_unsigned<std::uint64_t>(line.substr(6));
  });
  return boot;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  for_each_line(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto parts = split_blanks(line);
    // Fewer than nine fields cannot hold the six fixed ones, the separator and the two fields
    // after it.
    if (parts.size() < 9) return;
    // The separator comes after the six fixed fields (a mount point may be "-").
    const auto dash = std::find(parts.begin() + 6, parts.end(), std::string_view("-"));
    // Lines without the separator, or without both type and source after it, are skipped; the
    // super options may be absent.
    if (dash == parts.end() || parts.end() - dash < 3) return;
    // Fields 3 and 4 are the root and mount point; type and source follow the separator, and only
    // the paths are unescaped.
    mounts.push_back({.root = unescape_octal(parts[3]),
                      .mount_point = unescape_octal(parts[4]),
                      .fs_type = std::string(dash[1]),
                      .source = unescape_octal(dash[2])});
  });
  return mounts;
}

bool is_dm_crypt_device(const fs::path& root, std::string_view source) {
  const auto kernel = dm_kernel_name(root, source);
  return kernel && dm_crypt_below(root, *kernel, 0);
}

std::vector<VolumeInfo> local_volumes(const fs::path& root) {
  const auto text = file_text(under(root, "/proc/self/mountinfo"));
  if (!text) return {};
  std::map<std::string, MountEntry> by_mount;
  // Later lines for the same mount point replace earlier ones: a disk by a later disk, and a disk
  // is dropped when a non-disk mount comes after it.
  for (auto& m : parse_mountinfo(*text)) {
    if (is_local_disk(m)) {
      by_mount[m.mount_point] = std::move(m);
    } else {
      // Something mounted over a disk hides it.
      by_mount.erase(m.mount_point);
    }
  }
  const auto labels = labels_by_device(root);
  std::vector<VolumeInfo> volumes;
  // Volumes come out in the map's order, sorted by mount point text.
  for (const auto& [mount, m] : by_mount) {
    VolumeInfo v{.mount = utf8_lossy(mount), .file_system = m.fs_type};
    // The source is placed under root and normalised like the label map's keys, so "/dev/sda1"
    // matches a by-label link to "../../sda1".
    if (const auto it = labels.find(under(root, m.source).lexically_normal()); it != labels.end()) v.label = it->second;
    struct statvfs st {};
    // A failed statvfs leaves both sizes unset; blocks are f_frsize units, so 1000000 blocks of
    // 4096 give 4096000000 bytes, and free counts what an unprivileged user may use.
    if (::statvfs(under(root, mount).c_str(), &st) == 0) {
      v.size_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      v.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    v.encrypted = is_dm_crypt_device(root, m.source);
    volumes.push_back(std::move(v));
  }
  return volumes;
}

SystemInventory collect_system_inventory(const fs::path& root) {
  SystemInventory inv;
  inv.hostname = file_line(under(root, "/proc/sys/kernel/hostname"));
  const fs::path dmi = under(root, "/sys/class/dmi/id");
  inv.manufacturer = file_line(dmi / "sys_vendor");
  inv.model = file_line(dmi / "product_name");
  inv.bios_serial = file_line(dmi / "product_serial");
  // /usr/lib/os-release is read only when /etc/os-release cannot be.
  if (auto text = file_text(under(root, "/etc/os-release"))) {
    inv.os = parse_os_release(*text);
  } else if (auto fallback = file_text(under(root, "/usr/lib/os-release"))) {
    inv.os = parse_os_release(*fallback);
  }
  inv.kernel_release = file_line(under(root, "/proc/sys/kernel/osrelease"));
  if (auto text = file_text(under(root, "/proc/stat"))) inv.boot_time_s = parse_boot_time(*text);
  if (auto text = file_text(under(root, "/proc/cpuinfo"))) inv.cpu = parse_cpuinfo(*text);
  if (auto text = file_text(under(root, "/proc/meminfo"))) inv.memory_bytes = parse_meminfo_total(*text);
  inv.volumes = local_volumes(root);
  return inv;
}

}  // namespace korvanel::os
