#pragma once
// Files moved over a session's "control" data channel: uploads from the
// viewer land in "Korvanel Transfers" under the user's Downloads folder,
// one download at a time is read into memory and streamed in 12 KiB chunks,
// one message per session-loop turn.
//
// Uploads never write through anything that was there before: each
// reserves its final name among the open uploads, writes a temporary file
// created exclusively under its own name, and is moved into place without
// replacing a file that appeared meanwhile (the next "name (k)" is taken
// then). Everything here runs on the session thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::remote_desktop {

inline constexpr std::uint64_t kTransferLimitBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kDownloadChunkBytes = 12'288;
inline constexpr std::uint64_t kUploadProgressStep = 262'144;
inline constexpr std::string_view kTransfersFolderName = "Korvanel Transfers";

// The last component of `name` (either slash separates), forbidden and
// control characters made underscores, blanks and dots trimmed; `fallback`
// when nothing is left.
std::string sanitize_transfer_file_name(std::string_view name, std::string_view fallback = "transfer.bin");

// $XDG_DOWNLOAD_DIR (absolute), else $HOME/Downloads; then the transfers folder.
std::filesystem::path transfer_target_folder();

bool is_file_transfer_type(std::string_view type);

struct UploadTransfer {
  std::string transfer_id;
  std::string file_name;
  std::filesystem::path final_path;
  std::filesystem::path temp_path;
  int fd = -1;
  std::uint64_t total_bytes = 0;
  std::uint64_t received_bytes = 0;
};

struct DownloadTransfer {
  std::string transfer_id;
  std::string source_path;
  std::string file_name;
  std::string content;
  std::uint64_t total_bytes = 0;
  std::uint16_t channel_id = 0;
  std::uint64_t sent_bytes = 0;
  bool started = false;
  // The next message's text, written once and kept until the channel takes
  // it: a full channel refuses the same chunk turn after turn.
  std::optional<std::string> next_text;
};

// Writes one message's compact JSON text on a channel.
using ChannelTextSender = std::function<Status(std::uint16_t channel, std::string_view text)>;

class FileTransfers {
 public:
  // `folder` empty: transfer_target_folder() at each upload.
  FileTransfers(std::function<std::uint64_t()> wall_ms, std::filesystem::path folder = {});
  ~FileTransfers();
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // One request: the reply to send, nothing to send, or the error text.
  Result<std::optional<json::Json>> handle(std::string_view type, const json::Json& message, std::uint16_t channel);

  // One step of the active download; the error ends the session.
  Status pump(const ChannelTextSender& send);
  bool download_active() const { return download_.has_value(); }
  const std::optional<DownloadTransfer>& download() const { return download_; }
  std::size_t open_uploads() const { return uploads_.size(); }

  // The channel is gone: its download goes with it.
  void channel_closed(std::uint16_t channel);
  // The session ends: every temporary file is closed and deleted.
  void close_all();

 private:
  Result<std::optional<json::Json>> upload_start(const json::Json& m);
  Result<std::optional<json::Json>> upload_chunk(const json::Json& m);
  Result<std::optional<json::Json>> upload_complete(const json::Json& m);
  Result<std::optional<json::Json>> upload_cancel(const json::Json& m);
  Result<std::optional<json::Json>> download_request(const json::Json& m, std::uint16_t channel);
  Result<std::optional<json::Json>> download_cancel(const json::Json& m);
  // A name no file, temporary file or open upload has; none when the
  // numbered names ran out and the time-stamped one is taken too.
  std::filesystem::path free_name(const std::filesystem::path& folder, const std::string& name);
  bool name_taken(const std::filesystem::path& path) const;
  std::filesystem::path folder() const;

  std::function<std::uint64_t()> wall_ms_;
  std::filesystem::path folder_;
  std::map<std::string, UploadTransfer> uploads_;
  std::set<std::filesystem::path> reserved_;
  std::optional<DownloadTransfer> download_;
};

}  // namespace korvanel::remote_desktop
