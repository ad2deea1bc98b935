/*
 * Carries out the file transfer requests of a remote-desktop session. Uploads are written to
 * exclusively created temporary files and then renamed into place. One download at a time is read
 * whole into memory and then sent piece by piece. handle passes each request, by its type string,
 * to one private method that checks the JSON fields and returns an acknowledgement, nothing, or an
 * error text. Open uploads live in uploads_, keyed by transfer id, and their final paths are held
 * in reserved_ so that two uploads never pick the same name. download_ holds the single download,
 * which pump moves forward by one message per call, and close_all, also run by the destructor,
 * deletes every temporary file.
 */
#include "remote_desktop/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "os/paths.hpp"
#include "webrtc/stack.hpp"

namespace korvanel::remote_desktop {
namespace {

namespace fs = std::filesystem;
using Reply = Result<std::optional<json::Json>>;

// Highest k tried for "name (k)" before free_name falls back to a time-stamped name.
constexpr int kMaxNumberedName = 9'999;
constexpr std::string_view kTempSuffix = ".part";

// Turns an errno value into readable text; every error reply that carries a system failure uses
// it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A field that is present but not a string counts as missing, so a numeric fileName or data is
// treated like an absent one.
std::optional<std::string> text_field(const json::Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A required, non-empty id; the error names the request.
Result<std::string> required_id(const json::Json& m, std::string_view request) {
  auto id = text_field(m, "transferId");
  if (!id || id->empty()) return fail(fmt::format("{} requires transferId", request));
  return *id;
}

// Besides the listed punctuation, C0 controls up to 0x1F, DEL and the C1 range 0x80 to 0x9F are
// refused; sanitize_transfer_file_name turns each of them into an underscore.
bool is_forbidden(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Strips every leading and trailing dot, so ".." or "..." becomes empty and the caller falls back.
std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Splits at the last dot: "report.tar.gz" gives stem "report.tar" and extension "gz". A name whose
// last dot is its first character, such as ".bashrc", stays whole with no extension, so numbering
// yields ".bashrc (1)".
std::pair<std::string, std::string> split_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name.empty() ? "transfer" : name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// lstat looks at a symlink itself, so a dangling link still counts as present. Any error other
// than ENOENT, such as EACCES, also counts as present, so a name that cannot be checked is never
// chosen.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Appends ".part" to the whole name: "a.txt" becomes "a.txt.part".
fs::path temp_of(const fs::path& final_path) {
  fs::path t = final_path;
  t += std::string(kTempSuffix);
  return t;
}

// write may accept fewer bytes than asked. The loop resends the rest and retries after EINTR, and
// stops only at the first other error.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

// Moves `from` to `to` unless `to` exists; EEXIST when it does.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST instead of overwriting, in a single step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // Only EINVAL and ENOSYS, which mean the flag is unsupported, lead to the fallback; EEXIST and
  // every other error go back to the caller.
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Closes the descriptor at most once, since fd is set to -1 and checked, and then removes the
// temporary file.
void discard(UploadTransfer& u) {
  if (u.fd >= 0) ::close(u.fd);
  u.fd = -1;
  ::unlink(u.temp_path.c_str());
}

}  // namespace

// Takes the part after the last slash or backslash: "C:\dir\a:b.txt" gives "a:b.txt", which
// becomes "a_b.txt". "dir/" leaves nothing, and ill-formed UTF-8 is refused outright; both give
// fallback.
std::string sanitize_transfer_file_name(std::string_view name, std::string_view fallback) {
  auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || !is_valid_utf8(last)) return std::string(fallback);
  std::string replaced;
  for (char32_t c : utf8_code_points(last)) append_utf8(is_forbidden(c) ? U'_' : c, replaced);
  // trim_utf8 runs both before and after trim_dots, so whatever it strips is removed again once
  // the dots are gone.
  std::string_view s = trim_utf8(trim_dots(trim_utf8(replaced)));
  return s.empty() ? std::string(fallback) : std::string(s);
}

fs::path transfer_target_folder() {
  const char* xdg = std::getenv("XDG_DOWNLOAD_DIR");
  // XDG_DOWNLOAD_DIR counts only when it is set, non-empty and absolute; a relative value is
  // ignored, not resolved.
  fs::path downloads = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : os::home_dir() / "Downloads";
  // Without a home the working folder is all there is; it is still named.
  if (downloads.empty() || !downloads.is_absolute()) downloads = fs::current_path() / "Downloads";
  return downloads / std::string(kTransfersFolderName);
}

// Must match the six types handle dispatches; a type accepted here but missing there ends in the
// "Unsupported" error.
bool is_file_transfer_type(std::string_view type) {
  return type == "file_transfer_upload_start" || type == "file_transfer_upload_chunk" ||
         type == "file_transfer_upload_complete" || type == "file_transfer_upload_cancel" ||
         type == "file_transfer_download_request" || type == "file_transfer_download_cancel";
}

FileTransfers::FileTransfers(std::function<std::uint64_t()> wall_ms, fs::path folder)
    : wall_ms_(std::move(wall_ms)), folder_(std::move(folder)) {}

// Running close_all here keeps open temporary files from being left behind when the object goes
// away.
FileTransfers::~FileTransfers() { close_all(); }

// An empty folder_ reads the environment again at each call, so the target folder can differ from
// one upload to the next.
fs::path FileTransfers::folder() const { return folder_.empty() ? transfer_target_folder() : folder_; }

// Non-objects are refused before dispatch, so the handlers can call find on m directly. Only
// download_request uses channel, as the channel its download is sent on.
Reply FileTransfers::handle(std::string_view type, const json::Json& m, std::uint16_t channel) {
  if (!m.is_object()) return fail("File transfer message is not an object");
  if (type == "file_transfer_upload_start") return upload_start(m);
  if (type == "file_transfer_upload_chunk") return upload_chunk(m);
  if (type == "file_transfer_upload_complete") return upload_complete(m);
  if (type == "file_transfer_upload_cancel") return upload_cancel(m);
  if (type == "file_transfer_download_request") return download_request(m, channel);
  if (type == "file_transfer_download_cancel") return download_cancel(m);
  return fail(fmt::format("Unsupported file transfer command '{}'", type));
}

bool FileTransfers::name_taken(const fs::path& path) const {
  // A final file appears only at completion, so the reservation is what keeps two open uploads
  // apart. The ".part" check keeps a new temporary name off an existing one.
  return reserved_.contains(path) || exists_no_follow(path) || exists_no_follow(temp_of(path));
}

// Tries the plain name, then "stem (1).ext" up to "stem (9999).ext": a taken "photo.jpg" gives
// "photo (1).jpg". After that it returns "stem-<wall_ms_>" without the extension and without
// checking it.
fs::path FileTransfers::free_name(const fs::path& dir, const std::string& name) {
  fs::path first = dir / name;
  if (!name_taken(first)) return first;
  auto [stem, ext] = split_name(name);
  for (int k = 1; k <= kMaxNumberedName; ++k) {
    fs::path p = dir / (ext.empty() ? fmt::format("{} ({})", stem, k) : fmt::format("{} ({}).{}", stem, k, ext));
    if (!name_taken(p)) return p;
  }
  return dir / fmt::format("{}-{}", stem, wall_ms_());
}

Reply FileTransfers::upload_start(const json::Json& m) {
  auto id = required_id(m, "file_transfer_upload_start");
  if (!id) return fail(id.error());
  // Ids must be unique among open uploads; a finished or cancelled id can be used again because
  // its entry is removed.
  if (uploads_.contains(*id)) return fail(fmt::format("Upload transfer '{}' is already active", *id));
  // A missing fileName becomes "transfer.bin" before sanitizing.
  std::string name = sanitize_transfer_file_name(text_field(m, "fileName").value_or("transfer.bin"));
  auto total_it = m.find("totalBytes");
  // Whole and not negative, however the JSON reader stored it.
  if (total_it == m.end() || !total_it->is_number_integer() ||
      (!total_it->is_number_unsigned() && total_it->get<std::int64_t>() < 0))
    return fail("file_transfer_upload_start requires totalBytes");
  // The sign check above matters because a negative value stored as signed would wrap around here.
  std::uint64_t total = total_it->get<std::uint64_t>();
  if (total == 0) return fail("Upload file cannot be empty");
  // kTransferLimitBytes >> 20 is 64, so the text reads "64 MiB".
  if (total > kTransferLimitBytes) return fail(fmt::format("Upload exceeds limit of {} MiB", kTransferLimitBytes >> 20));

  fs::path dir = folder();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows when the file cannot be made
  fs::path final_path = free_name(dir, name);
  fs::path temp = temp_of(final_path);
  // O_EXCL fails if the .part file appeared after free_name looked, and O_NOFOLLOW fails on a
  // symlink, so nothing already present is written through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Failed to create upload temp file: " + errno_text(errno));
  // The name is reserved only after the open succeeds, so a failed open leaves neither a
  // reservation nor a map entry.
  reserved_.insert(final_path);
  // The map entry now owns fd; discard, upload_complete or close_all closes it.
  uploads_.emplace(*id, UploadTransfer{*id, name, final_path, temp, fd, total, 0});
  log::info("remote-desktop", "Upload {} of {} bytes opened as {}", *id, total, final_path.string());
  return json::Json{{"type", "file_transfer_ack"},       {"commandType", "file_transfer_upload_start"},
                    {"transferId", *id},                 {"fileName", name},
                    {"savedPath", final_path.string()},  {"totalBytes", total}};
}

Reply FileTransfers::upload_chunk(const json::Json& m) {
  auto id = required_id(m, "file_transfer_upload_chunk");
  if (!id) return fail(id.error());
  auto data = text_field(m, "data");
  if (!data || data->empty()) return fail("file_transfer_upload_chunk requires data");
  // Decoding happens before the id lookup, so bad base64 fails the same way for known and unknown
  // ids.
  auto bytes = base64_decode(*data);
  if (!bytes) return fail("Invalid base64 file chunk: " + bytes.error());
  auto it = uploads_.find(*id);
  if (it == uploads_.end()) return fail(fmt::format("Upload transfer '{}' not found", *id));
  UploadTransfer& u = it->second;
  // Saturating at UINT64_MAX keeps a huge chunk from wrapping around and slipping past the size
  // check.
  std::uint64_t received =
      u.received_bytes > UINT64_MAX - bytes->size() ? UINT64_MAX : u.received_bytes + bytes->size();
  // A chunk that would go past totalBytes is refused whole, with nothing written; the upload stays
  // open with its earlier bytes.
  if (received > u.total_bytes) return fail(fmt::format("Upload transfer '{}' exceeded declared size", *id));
  if (auto s = write_all(u.fd, *bytes); !s) {
    // A part written before the failure would shift every later chunk.
    (void)!::ftruncate(u.fd, off_t(u.received_bytes));
    (void)::lseek(u.fd, off_t(u.received_bytes), SEEK_SET);
    // received_bytes stays unchanged, so the same chunk can be sent again to the same offset.
    return fail("Failed to write upload chunk: " + s.error());
  }
  u.received_bytes = received;
  // Reports only when a chunk crosses a multiple of 262144 or ends the file. Reaching 270336 with
  // 12288 bytes gives 8192 < 12288, so a report; reaching 24576 gives 24576 ≥ 12288, so no reply.
  if (received != u.total_bytes && received % kUploadProgressStep >= bytes->size()) return std::optional<json::Json>();
  return json::Json{{"type", "file_transfer_progress"},  {"commandType", "file_transfer_upload_chunk"},
                    {"transferId", *id},                 {"fileName", u.file_name},
                    {"receivedBytes", received},         {"totalBytes", u.total_bytes}};
}

Reply FileTransfers::upload_complete(const json::Json& m) {
  auto id = required_id(m, "file_transfer_upload_complete");
  if (!id) return fail(id.error());
  // extract removes the upload from the map first, so on every path below the id is no longer
  // active.
  auto node = uploads_.extract(*id);
  if (!node) return fail(fmt::format("Upload transfer '{}' not found", *id));
  UploadTransfer u = std::move(node.mapped());
  reserved_.erase(u.final_path);
  // A short upload is deleted, not saved.
  if (u.received_bytes != u.total_bytes) {
    discard(u);
    return fail(fmt::format("Upload transfer '{}' incomplete: received {} of {} bytes", *id, u.received_bytes,
                            u.total_bytes));
  }
  // close can report an earlier write error, so its result decides whether the file is kept.
  int closed = ::close(u.fd);
  u.fd = -1;
  if (closed != 0) {
    int e = errno;
    ::unlink(u.temp_path.c_str());
    return fail("Failed to finalize uploaded file: " + errno_text(e));
  }
  // Another program may have made the file meanwhile: it is never replaced.
  fs::path target = u.final_path;
  int e = rename_no_replace(u.temp_path, target);
  // Up to 16 more names are tried when something took the target between free_name and the rename.
  // Each try runs free_name again from the original file name in the same folder.
  for (int tries = 0; e == EEXIST && tries < 16; ++tries) {
    target = free_name(target.parent_path(), u.final_path.filename().string());
    e = rename_no_replace(u.temp_path, target);
  }
  if (e != 0) return fail("Failed to finalize uploaded file: " + errno_text(e));
  log::info("remote-desktop", "Upload {} saved as {}", *id, target.string());
  // totalBytes is received_bytes, which the check above made equal to total_bytes.
  return json::Json{{"type", "file_transfer_ack"},  {"commandType", "file_transfer_upload_complete"},
                    {"transferId", *id},            {"fileName", u.file_name},
                    {"savedPath", target.string()}, {"totalBytes", u.received_bytes}};
}

Reply FileTransfers::upload_cancel(const json::Json& m) {
  auto id = required_id(m, "file_transfer_upload_cancel");
  if (!id) return fail(id.error());
  auto node = uploads_.extract(*id);
  if (!node) return fail(fmt::format("Upload transfer '{}' not found", *id));
  UploadTransfer u = std::move(node.mapped());
  reserved_.erase(u.final_path);
  discard(u);
  // The ack still reports the path that would have been used and how many bytes had arrived.
  return json::Json{{"type", "file_transfer_ack"},          {"commandType", "file_transfer_upload_cancel"},
                    {"transferId", *id},                    {"fileName", u.file_name},
                    {"savedPath", u.final_path.string()},   {"receivedBytes", u.received_bytes},
                    {"totalBytes", u.total_bytes}};
}

Reply FileTransfers::download_request(const json::Json& m, std::uint16_t channel) {
  auto given = text_field(m, "transferId");
  // Without a transferId, an id such as "download-<ms>" is made from wall_ms_.
  std::string id = given && !given->empty() ? *given : fmt::format("download-{}", wall_ms_());
  // A request with the active id replaces that download and starts it again from the beginning;
  // any other id is refused while one is active.
  if (download_ && download_->transfer_id != id)
    return fail(fmt::format("Download transfer '{}' is already active", download_->transfer_id));
  auto path = text_field(m, "path");
  if (!path || path->empty()) return fail("file_transfer_download requires path");
  struct stat st;
  // stat follows symlinks, so a link to a regular file is accepted.
  if (::stat(path->c_str(), &st) != 0) return fail("Failed to stat remote file: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Requested path is not a regular file");
  if (st.st_size == 0) return fail("Requested file is empty");
  const auto limit_mib = kTransferLimitBytes >> 20;
  // These stat checks only reject early; the size that counts is what is read below.
  if (std::uint64_t(st.st_size) > kTransferLimitBytes) return fail(fmt::format("Download exceeds limit of {} MiB", limit_mib));

  // The file may change between the look and the read: what counts is what
  // was read, and never more than the limit and one byte.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("Failed to read remote file: " + errno_text(errno));
  // O_NONBLOCK keeps the open from waiting if the path now names a FIFO; fstat on the opened
  // descriptor then rejects anything that is not a regular file.
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return fail("Requested path is not a regular file");
  }
  std::string content;
  // One byte past the expected size: a 100-byte file gets 101 bytes, so only a file that grew
  // fills the buffer.
  content.resize(std::min<std::uint64_t>(std::uint64_t(opened.st_size), kTransferLimitBytes) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer doubles, up to limit+1 bytes. Once that size is full, reading stops, because
    // one byte past the limit already proves the file too large.
    if (got == content.size()) {
      if (content.size() > kTransferLimitBytes) break;
      content.resize(std::min<std::size_t>(content.size() * 2, kTransferLimitBytes + 1));
    }
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("Failed to read remote file: " + errno_text(e));
    }
    // End of file; got may be smaller than the size stat reported.
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  content.resize(got);
  if (got > kTransferLimitBytes) return fail(fmt::format("Download exceeds limit of {} MiB", limit_mib));
  if (got == 0) return fail("Requested file is empty");
  // The name shown to the viewer comes from the source's last component, with "download.bin" when
  // nothing is left.
  std::string file_name = sanitize_transfer_file_name(fs::path(*path).filename().string(), "download.bin");
  download_ = DownloadTransfer{id, *path, std::move(file_name), std::move(content), got, channel, 0, false};
  // No reply now: pump sends the start message on its next call.
  return std::optional<json::Json>();
}

Reply FileTransfers::download_cancel(const json::Json& m) {
  auto id = required_id(m, "file_transfer_download_cancel");
  if (!id) return fail(id.error());
  if (!download_ || download_->transfer_id != *id) return fail(fmt::format("Download transfer '{}' not found", *id));
  // Built before the reset because it reads the download's fields.
  json::Json ack{{"type", "file_transfer_ack"},       {"commandType", "file_transfer_download_cancel"},
                 {"transferId", *id},                 {"fileName", download_->file_name},
                 {"sourcePath", download_->source_path}, {"receivedBytes", download_->sent_bytes},
                 {"totalBytes", download_->total_bytes}};
  download_.reset();
  return ack;
}

// Sends at most one message per call: start, then one chunk per call, then complete. A 30000-byte
// file takes five successful calls: start, chunks 0 and 1 of 12288 bytes each, chunk 2 of 5424
// bytes, then complete.
Status FileTransfers::pump(const ChannelTextSender& send) {
  if (!download_) return {};
  DownloadTransfer& d = *download_;
  // With 30000 bytes and 24576 sent, chunk_end is 30000 rather than 36864.
  std::uint64_t chunk_end = std::min<std::uint64_t>(d.total_bytes, d.sent_bytes + kDownloadChunkBytes);
  if (!d.next_text) {
    json::Json message;
    if (!d.started) {
      message = {{"type", "file_transfer_download_start"},
                 {"transferId", d.transfer_id},
                 {"fileName", d.file_name},
                 {"totalBytes", d.total_bytes},
                 {"sourcePath", d.source_path}};
    } else if (d.sent_bytes < d.total_bytes) {
      std::string_view chunk(d.content.data() + d.sent_bytes, chunk_end - d.sent_bytes);
      message = {{"type", "file_transfer_download_chunk"},
                 {"transferId", d.transfer_id},
                 {"index", d.sent_bytes / kDownloadChunkBytes},
                 {"data", base64_encode(chunk)}};
    } else {
      message = {{"type", "file_transfer_download_complete"},
                 {"transferId", d.transfer_id},
                 {"fileName", d.file_name},
                 {"totalBytes", d.total_bytes}};
    }
    // Built once and kept until a send succeeds, so a retry sends exactly the same text.
    d.next_text = json::dump_compact(message);
  }
  auto sent = send(d.channel_id, *d.next_text);
  if (!sent) {
    const std::string& e = sent.error();
    // Full buffers drain: the same message goes again next turn.
    if (e == webrtc::kChannelNotAccepted || e == webrtc::kChannelWouldBlock) return {};
    // Any other failure drops the download. A closed channel then ends quietly, and every other
    // error is returned.
    download_.reset();
    if (e.find("channel is no longer available") != std::string::npos) return {};
    return fail(e);
  }
  d.next_text.reset();
  // State moves on only after a successful send: first started, then sent_bytes by one chunk, and
  // after the complete message the download is removed.
  if (!d.started) d.started = true;
  else if (d.sent_bytes < d.total_bytes) d.sent_bytes = chunk_end;
  else download_.reset();
  return {};
}

void FileTransfers::channel_closed(std::uint16_t channel) {
  // Uploads carry no channel and are untouched here.
  if (download_ && download_->channel_id == channel) download_.reset();
}

void FileTransfers::close_all() {
  // No upload is renamed into place; every temporary file is deleted.
  for (auto& [id, u] : uploads_) discard(u);
  uploads_.clear();
  reserved_.clear();
  download_.reset();
}

}  // namespace korvanel::remote_desktop
