#pragma once
// The two key entries of the credential store (the workstation's device key
// and the controller key) and the generic secret calls under them. Keys are
// kept as the standard base64 of their 32-byte scalar; nothing else stores
// them, and the public half is always derived again.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvanel::cloud {

inline constexpr std::string_view kInstancePrivateKeyEntry = "instance_private_key";
inline constexpr std::string_view kControllerPrivateKeyEntry = "controller_private_key";

// Every failure reads as nothing found.
std::optional<std::string> keyring_get_secret(std::string_view entry);
// "Keyring init error: …" or "Keyring store error: …".
Status keyring_set_secret(std::string_view entry, std::string_view secret);
// Silent when the entry is missing or cannot be removed.
void keyring_delete_secret(std::string_view entry);

std::optional<std::string> load_instance_private_key();
Status store_instance_private_key(std::string_view encoded_key);
void delete_instance_private_key();
std::optional<std::string> load_controller_private_key();
Status store_controller_private_key(std::string_view encoded_key);
void delete_controller_private_key();

// An entry's text as it was before a sign-in replaced it. restore() puts it
// back, or removes the entry when there was none, so that a failed sign-in
// leaves the machine as it found it. The text is wiped when the backup goes.
class KeyringEntryBackup {
 public:
  explicit KeyringEntryBackup(std::string_view entry);
  ~KeyringEntryBackup();
  KeyringEntryBackup(const KeyringEntryBackup&) = delete;
  KeyringEntryBackup& operator=(const KeyringEntryBackup&) = delete;
  // Writes the new text (wiped once written); a failed write restores.
  Status replace(std::string secret) const;
  void restore() const;

 private:
  std::string entry_;
  std::optional<std::string> text_;
};

}  // namespace korvanel::cloud
