// The system inventory's readers over a small fake root (os-release,
// cpuinfo, meminfo, stat, mountinfo with a dm-crypt volume, DMI), and one
// run over the real machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/system_inventory.hpp"
#include "support/test_env.hpp"

namespace korvanel::os {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SystemInventory, OsReleaseQuotingAndFallbacks) {
  const auto a = parse_os_release(
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nPRETTY_NAME=\"Debian \\\"bookworm\\\" 12\"\n");
  EXPECT_EQ(a.name, "Debian \"bookworm\" 12");
  EXPECT_EQ(a.version, "12");
  const auto b = parse_os_release("NAME=Arch\nPRETTY_NAME=\"\"\nBUILD_ID=rolling\n");
  EXPECT_EQ(b.name, "Arch");
  EXPECT_FALSE(b.version.has_value());
  const auto c = parse_os_release("garbage\n=x\n");
  EXPECT_FALSE(c.name.has_value());
}

TEST(SystemInventory, CpuMemoryAndBootTime) {
  const auto cpu = parse_cpuinfo(
      "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X\n\nprocessor\t: 1\nmodel name\t: AMD Ryzen 7 5800X\n");
  EXPECT_EQ(cpu.model, "AMD Ryzen 7 5800X");
  EXPECT_EQ(cpu.logical_cores, 2u);
  // Without model names (some ARM kernels) the count still holds.
  EXPECT_FALSE(parse_cpuinfo("processor : 0\nBogoMIPS : 50\n").model.has_value());
  EXPECT_FALSE(parse_cpuinfo("").logical_cores.has_value());

  EXPECT_EQ(parse_meminfo_total("MemFree: 10 kB\nMemTotal:       16318436 kB\n"), 16318436ull * 1024);
  EXPECT_FALSE(parse_meminfo_total("MemTotal: lots\n").has_value());
  EXPECT_FALSE(parse_meminfo_total("MemTotal: 99999999999999999999 kB\n").has_value());
  EXPECT_EQ(parse_boot_time("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_FALSE(parse_boot_time("btime -4\n").has_value());
}

TEST(SystemInventory, MountinfoUnescapesAndSkipsBrokenLines) {
  const auto mounts = parse_mountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 8:2 / /mnt/my\\040disk rw - xfs /dev/sdb1 rw\n"
      "short line\n"
      "24 22 0:5 / /proc rw - proc proc rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[2].source, "proc");
}

class FakeRoot : public ::testing::Test {
 protected:
  FakeRoot() {
    put(root() / "proc/sys/kernel/hostname", "build-box\n");
    put(root() / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    put(root() / "proc/stat", "cpu 1\nbtime 1700000000\n");
    put(root() / "proc/cpuinfo", "processor : 0\nmodel name : Test CPU\n");
    put(root() / "proc/meminfo", "MemTotal: 2097152 kB\n");
    put(root() / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    put(root() / "sys/class/dmi/id/sys_vendor", "ACME\n");
    put(root() / "sys/class/dmi/id/product_name", "Model 9\n");
    // The root file system on LUKS through LVM: dm-1 (LVM) on dm-0 (crypt).
    put(root() / "proc/self/mountinfo",
        "22 1 254:1 / / rw - ext4 /dev/mapper/vg-root rw\n"
        "23 22 8:1 / /boot rw - ext2 /dev/sda1 rw\n"
        "24 22 8:1 /home/shared /srv/bind rw - ext2 /dev/sda1 rw\n"
        "25 22 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
        "26 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
        "27 22 8:17 / /data rw - xfs /dev/sdb1 rw\n"
        "28 22 0:31 / /data rw - tmpfs tmpfs rw\n");
    put(root() / "sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-abcd-luks\n");
    put(root() / "sys/block/dm-1/dm/uuid", "LVM-xyz\n");
    put(root() / "sys/block/dm-1/dm/name", "vg-root\n");
    fs::create_directories(root() / "sys/block/dm-1/slaves/dm-0");
    fs::create_directories(root() / "dev/mapper");
    fs::create_directories(root() / "dev/disk/by-label");
    fs::create_symlink("../../sda1", root() / "dev/disk/by-label/BOOT\\x20disk");
    fs::create_directories(root() / "boot");
  }
  fs::path root() const { return dir_.path(); }
  testing::TempDir dir_;
};

TEST_F(FakeRoot, CollectsEveryPart) {
  const auto inv = collect_system_inventory(root());
  EXPECT_EQ(inv.hostname, "build-box");
  EXPECT_EQ(inv.manufacturer, "ACME");
  EXPECT_EQ(inv.model, "Model 9");
  EXPECT_FALSE(inv.bios_serial.has_value());
  EXPECT_EQ(inv.os.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(inv.os.version, "12");
  EXPECT_EQ(inv.kernel_release, "6.1.0-18-amd64");
  EXPECT_EQ(inv.boot_time_s, 1700000000u);
  EXPECT_EQ(inv.cpu.model, "Test CPU");
  EXPECT_EQ(inv.memory_bytes, 2ull << 30);

  // Binds of a subtree, loop devices and what a tmpfs hides are left out.
  ASSERT_EQ(inv.volumes.size(), 2u);
  EXPECT_EQ(inv.volumes[0].mount, "/");
  EXPECT_EQ(inv.volumes[0].file_system, "ext4");
  EXPECT_TRUE(inv.volumes[0].encrypted);
  EXPECT_EQ(inv.volumes[1].mount, "/boot");
  EXPECT_FALSE(inv.volumes[1].encrypted);
  EXPECT_EQ(inv.volumes[1].label, "BOOT disk");
  // /boot exists under the fake root, so statvfs answers for it.
  EXPECT_TRUE(inv.volumes[1].size_bytes.has_value());
  EXPECT_FALSE(inv.volumes[0].label.has_value());
}

TEST_F(FakeRoot, DmCryptIsFoundThroughLinksAndNames) {
  EXPECT_TRUE(is_dm_crypt_device(root(), "/dev/dm-0"));
  EXPECT_TRUE(is_dm_crypt_device(root(), "/dev/mapper/vg-root"));  // by dm/name, no link
  fs::create_symlink("../dm-0", root() / "dev/mapper/luks-abcd");
  EXPECT_TRUE(is_dm_crypt_device(root(), "/dev/mapper/luks-abcd"));
  EXPECT_FALSE(is_dm_crypt_device(root(), "/dev/sda1"));
  EXPECT_FALSE(is_dm_crypt_device(root(), "/dev/mapper/unknown"));
  // A loop in the slaves ends.
  fs::create_directories(root() / "sys/block/dm-2/slaves/dm-3");
  fs::create_directories(root() / "sys/block/dm-3/slaves/dm-2");
  EXPECT_FALSE(is_dm_crypt_device(root(), "/dev/dm-2"));
}

TEST(SystemInventory, EmptyRootGivesNothing) {
  testing::TempDir empty;
  const auto inv = collect_system_inventory(empty.path());
  EXPECT_FALSE(inv.hostname || inv.os.name || inv.kernel_release || inv.boot_time_s || inv.memory_bytes);
  EXPECT_TRUE(inv.volumes.empty());
}

TEST(SystemInventory, RealMachine) {
  const auto inv = collect_system_inventory();
  EXPECT_TRUE(inv.hostname.has_value());
  EXPECT_TRUE(inv.kernel_release.has_value());
  EXPECT_TRUE(inv.boot_time_s.has_value());
  ASSERT_TRUE(inv.cpu.logical_cores.has_value());
  EXPECT_GE(*inv.cpu.logical_cores, 1u);
  ASSERT_TRUE(inv.memory_bytes.has_value());
  EXPECT_GT(*inv.memory_bytes, 0u);
  for (const auto& v : inv.volumes) {
    EXPECT_TRUE(fs::path(v.mount).is_absolute()) << v.mount;
    if (v.size_bytes && v.free_bytes) EXPECT_LE(*v.free_bytes, *v.size_bytes) << v.mount;
  }
}

}  // namespace
}  // namespace korvanel::os
