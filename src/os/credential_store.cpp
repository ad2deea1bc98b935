#include "os/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "os/paths.hpp"

namespace korvanel::os {
namespace {

// A secret is a short text; anything larger is not one of ours.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Letters, digits, '_', '-' and '.', not starting with '.': one file name
// that can never climb out of the folder or hide as a dot file.
bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> file_name(std::string_view entry, std::string_view app_id) {
  if (!safe_name(entry)) return fail("Keyring init error: invalid entry name");
  if (!safe_name(app_id)) return fail("Keyring init error: invalid application identifier");
  return std::string(entry) + "." + std::string(app_id);
}

// Opens the folder without following a symlink and checks that it is a
// folder of ours that nobody else may enter.
Result<int> open_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(folder.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(folder.string() + ": not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(folder.string() + ": owned by another user");
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(folder.string() + ": open to other users");
  }
  return fd;
}

// Makes the folder (and its parents) when missing; the last one 0700 from
// the start, so there is no moment when it is open to others.
Result<int> open_or_make_folder() {
  const auto folder = credential_folder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail(folder.parent_path().string() + ": " + ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(folder.string() + ": " + errno_text(errno));
  }
  return open_folder(folder);
}

}  // namespace

std::filesystem::path credential_folder() { return xdg_data_home() / "korvanel" / "credentials"; }

std::optional<std::string> credential_read(std::string_view entry, std::string_view app_id) {
  const auto name = file_name(entry, app_id);
  if (!name) return std::nullopt;
  const auto folder = open_folder(credential_folder());
  if (!folder) return std::nullopt;
  Fd dir(*folder);
  Fd file(::openat(dir.get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxSecretBytes) {
    return std::nullopt;
  }
  std::string secret(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < secret.size()) {
    const ssize_t n = ::read(file.get(), secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != secret.size() || !is_valid_utf8(secret)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  return secret;
}

Status credential_write(std::string_view entry, std::string_view app_id, std::string_view secret) {
  const auto name = file_name(entry, app_id);
  if (!name) return fail(name.error());
  const auto folder = open_or_make_folder();
  if (!folder) return fail("Keyring init error: " + folder.error());
  Fd dir(*folder);
  const std::string temp = "." + *name + ".tmp-" + random_hex(8);
  Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.ok()) return fail("Keyring store error: " + errno_text(errno));
  const auto give_up = [&](int err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail("Keyring store error: " + errno_text(err));
  };
  // The umask can only take bits away, but say what holds.
  if (::fchmod(file.get(), 0600) != 0) return give_up(errno);
  std::size_t written = 0;
  while (written < secret.size()) {
    const ssize_t n = ::write(file.get(), secret.data() + written, secret.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return give_up(errno);
  if (file.close() != 0) return give_up(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name->c_str()) != 0) return give_up(errno);
  // The rename lasts a power cut only once the folder is on disk too.
  ::fsync(dir.get());
  return {};
}

void credential_delete(std::string_view entry, std::string_view app_id) {
  const auto name = file_name(entry, app_id);
  if (!name) return;
  const auto folder = open_folder(credential_folder());
  if (!folder) return;
  Fd dir(*folder);
  ::unlinkat(dir.get(), name->c_str(), 0);
}

}  // namespace korvanel::os
