#pragma once
// What the machine says about itself, read from the files Linux keeps for
// it: /proc (host name, kernel release, boot time, processors, memory,
// mounts), /sys (DMI identity, device-mapper targets), /dev/disk/by-label
// and /etc/os-release. Every reader takes the root folder it reads under,
// so tests hand it a small fake tree; a file that cannot be read or parsed
// leaves its value empty, never an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::os {

struct OsRelease {
  std::optional<std::string> name;     // PRETTY_NAME, else NAME
  std::optional<std::string> version;  // VERSION_ID, else VERSION
};
// The KEY=value lines of os-release; values may be quoted ("..." or '...')
// with backslash escapes inside double quotes.
OsRelease parse_os_release(std::string_view text);

struct CpuInfo {
  std::optional<std::string> model;            // the first "model name"
  std::optional<std::uint32_t> logical_cores;  // "processor" lines
};
CpuInfo parse_cpuinfo(std::string_view text);

// MemTotal of /proc/meminfo in bytes.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view text);
// The "btime" line of /proc/stat: seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

struct MountEntry {
  std::string root;         // the mounted subtree of the source ("/" for a whole file system)
  std::string mount_point;  // unescaped
  std::string fs_type;
  std::string source;       // unescaped
};
// /proc/self/mountinfo; lines that do not read are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct VolumeInfo {
  std::string mount;
  std::optional<std::string> label;
  std::string file_system;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> free_bytes;
  bool encrypted = false;  // the device is dm-crypt or stacked on it
};

// Local disk volumes: whole file systems mounted from a block device
// (loop devices, optical drives and subtree binds left out), the last mount
// of a mount point winning, sorted by mount point. Sizes come from statvfs
// of the mount point under `root`.
std::vector<VolumeInfo> local_volumes(const std::filesystem::path& root);

// Whether the block device `source` ("/dev/mapper/x", "/dev/dm-0") is a
// dm-crypt target, or a device-mapper device stacked on one.
bool is_dm_crypt_device(const std::filesystem::path& root, std::string_view source);

struct SystemInventory {
  std::optional<std::string> hostname;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> bios_serial;  // readable by root only on most machines
  OsRelease os;
  std::optional<std::string> kernel_release;
  std::optional<std::uint64_t> boot_time_s;
  CpuInfo cpu;
  std::optional<std::uint64_t> memory_bytes;
  std::vector<VolumeInfo> volumes;
};

SystemInventory collect_system_inventory(const std::filesystem::path& root = "/");

}  // namespace korvanel::os
