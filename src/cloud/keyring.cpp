/*
 * Reads, writes and deletes secrets in the system credential store under one program identifier,
 * with named wrappers for the two key entries. KeyringEntryBackup reads an entry's text when it is
 * built, so replace can fall back to that text through restore.
 */
#include "cloud/keyring.hpp"

#include <openssl/crypto.h>

#include "os/credential_store.hpp"
#include "base/version.hpp"

namespace korvanel::cloud {

std::optional<std::string> keyring_get_secret(std::string_view entry) {
  return os::credential_read(entry, kProgramIdentifier);
}
Status keyring_set_secret(std::string_view entry, std::string_view secret) {
  return os::credential_write(entry, kProgramIdentifier, secret);
}
void keyring_delete_secret(std::string_view entry) { os::credential_delete(entry, kProgramIdentifier); }

std::optional<std::string> load_instance_private_key() { return keyring_get_secret(kInstancePrivateKeyEntry); }
Status store_instance_private_key(std::string_view encoded_key) {
  return keyring_set_secret(kInstancePrivateKeyEntry, encoded_key);
}
void delete_instance_private_key() { keyring_delete_secret(kInstancePrivateKeyEntry); }
std::optional<std::string> load_controller_private_key() { return keyring_get_secret(kControllerPrivateKeyEntry); }
Status store_controller_private_key(std::string_view encoded_key) {
  return keyring_set_secret(kControllerPrivateKeyEntry, encoded_key);
}
void delete_controller_private_key() { keyring_delete_secret(kControllerPrivateKeyEntry); }

// Build the backup before anything overwrites the entry; a failed read counts as no earlier text.
KeyringEntryBackup::KeyringEntryBackup(std::string_view entry) : entry_(entry), text_(keyring_get_secret(entry)) {}

KeyringEntryBackup::~KeyringEntryBackup() {
  if (text_) OPENSSL_cleanse(text_->data(), text_->size());
}

Status KeyringEntryBackup::replace(std::string secret) const {
  const Status stored = keyring_set_secret(entry_, secret);
  // The caller's copy is wiped whether or not the write succeeded, and before any restore.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!stored) restore();
  return stored;
}

void KeyringEntryBackup::restore() const {
  // Empty earlier text is treated like none, so the entry is deleted rather than rewritten empty;
  // a failed rewrite also falls through to deletion.
  if (text_ && !text_->empty()) {
    if (keyring_set_secret(entry_, *text_)) return;
  }
  keyring_delete_secret(entry_);
}

}  // namespace korvanel::cloud
