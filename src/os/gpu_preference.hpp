#pragma once
// The per-application GPU preference (the high-performance adapter) lives in
// the user's registry and is only ever read and written through the outside
// program reg.exe, run by name. Where that program is missing, as on a plain
// Linux machine, the preference simply counts as not set.
#include <chrono>
#include <filesystem>
#include <string>

namespace korvanel::os {

inline constexpr const char* kRegProgram = "reg.exe";
inline constexpr const char* kGpuPreferencesKey = "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr const char* kHighPerformanceGpuValue = "GpuPreference=2;";
// reg.exe answers at once; a hung one must not hold up start-up for long.
inline constexpr std::chrono::milliseconds kRegToolTimeout{30'000};

// The registry's form of a program path: the path as text (bytes that are
// not UTF-8 replaced) with every "/" turned into "\".
std::string registry_path_text(const std::filesystem::path& program);

// True when reg.exe ran, exited with 0 and its output names the
// high-performance preference for this path.
bool gpu_preference_is_set(const std::string& path_text);

// Writes the high-performance preference for one executable; true when
// reg.exe ran and exited with 0.
bool set_gpu_preference(const std::string& path_text);

}  // namespace korvanel::os
