#pragma once
// The credential store: one small secret per entry, kept as the file
// "<entry>.<appId>" in $XDG_DATA_HOME/korvanel/credentials.
//
// Linux has no store that every desktop offers, so only file permissions
// protect a secret at rest, as with an unencrypted SSH key: the folder is
// 0700, owned by us and not a symlink, each file 0600. A folder that is not
// like that is refused rather than repaired, because something other than
// this program made it so. Secrets never reach a log or an error text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::os {

// $XDG_DATA_HOME/korvanel/credentials.
std::filesystem::path credential_folder();

// The entry's secret; nothing when it is missing, unreadable, not ours, not
// private, not a plain file or not UTF-8 (callers cannot tell them apart).
std::optional<std::string> credential_read(std::string_view entry, std::string_view app_id);

// Creates or replaces the entry atomically (a private temporary file,
// fsync, rename). "Keyring init error: …" when the entry cannot be addressed
// (an empty or unsafe name, a folder that is not private); "Keyring store
// error: …" when the write fails.
Status credential_write(std::string_view entry, std::string_view app_id, std::string_view secret);

// Removes the entry; a missing entry or a failed removal is not reported.
void credential_delete(std::string_view entry, std::string_view app_id);

}  // namespace korvanel::os
