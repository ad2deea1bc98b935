#pragma once
// A terminal's output history: every chunk the output pump publishes has
// the next sequence number. Two views are kept over the same
// chunks: the retained tail (the newest 2 MiB of raw bytes, what a viewer
// that has lost track redraws from) and the backlog (what a viewer that
// knows where it stopped catches up from, trimmed with regard to what
// clients have acknowledged). Chunks are immutable and shared by both views,
// so a byte is stored once, and a reader can take references under the
// terminal's lock and encode them after releasing it.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace korvanel::pty {

// Bytes. One read of the pseudo terminal gives what it has ready, mostly
// about kReadBlock, at times much more; a chunk is what the terminal had
// ready at one wake-up. Every read has kReadRoom of space: reading costs the
// pseudo terminal per read, so a read cut short by a full buffer is a read
// too many. Fast output is published once a chunk holds kChunkFill, in whole
// 3-byte groups, so its base64 has no padding and joins with the next
// chunk's; the one or two bytes left over start the next chunk. A chunk thus
// holds at most kMaxChunk. Larger fills cost fewer wake-ups down the line but
// leave the terminal's buffer full for longer while one is handed on (24 KiB
// measured faster than 12 or 48 KiB).
inline constexpr std::size_t kReadBlock = 4096;
inline constexpr std::size_t kChunkFill = 6 * kReadBlock;
inline constexpr std::size_t kReadRoom = 64u << 10;
inline constexpr std::size_t kMaxChunk = kChunkFill + kReadRoom;
inline constexpr std::size_t kRetainedOutput = 2u << 20;
inline constexpr std::uint64_t kBacklogHardLimit = 4u << 20;
inline constexpr std::uint64_t kBacklogSoftLimit = 1u << 20;

// What the pseudo terminal gave at one wake-up (at most kMaxChunk bytes).
struct OutputChunk {
  std::string data;
  std::uint64_t seq = 0;
};
using ChunkRef = std::shared_ptr<const OutputChunk>;

// Standard base64 with padding: the form every byte sequence travels in.
std::string encode_output_base64(std::string_view bytes);

// Reply of an acknowledgement.
struct TerminalOutputStatus {
  static constexpr std::string_view kRecordName = "TerminalOutputStatus";
  std::uint64_t acked_seq = 0;
  std::uint64_t latest_seq = 0;
  std::uint64_t backlog_seq = 0;
  std::uint64_t backlog_chunks = 0;
  std::uint64_t backlog_bytes = 0;
  bool history_exhausted = false;
  std::optional<std::uint64_t> last_ack_at_ms;

  template <class V>
  void fields(V& v) {
    v.required("ackedSeq", acked_seq);
    v.required("latestSeq", latest_seq);
    v.required("backlogSeq", backlog_seq);
    v.required("backlogChunks", backlog_chunks);
    v.required("backlogBytes", backlog_bytes);
    v.required("historyExhausted", history_exhausted);
    v.optional("lastAckAtMs", last_ack_at_ms);
  }
};
json::Json to_json(const TerminalOutputStatus& status);

// A chunk as it travels: its sequence number and its bytes in base64.
struct EncodedChunk {
  std::uint64_t seq = 0;
  std::string data;
};

// What a viewer that has drawn up to `baseSeq` needs: the chunks after it,
// or, when some of them are gone, the whole retained tail to redraw from.
struct TerminalOutputRecovery {
  struct Delta {
    std::uint64_t base_seq = 0;
    std::uint64_t last_seq = 0;
    std::vector<EncodedChunk> chunks;  // oldest first
  };
  struct Snapshot {
    std::string data;  // base64 of the retained tail
    std::uint64_t seq = 0;
  };
  std::variant<Delta, Snapshot> value;
};
json::Json to_json(TerminalOutputRecovery recovery);
json::Json output_chunk_to_json(EncodedChunk chunk);

// The newest retained bytes, as references: `offset` bytes of the first
// chunk are no longer retained.
struct RetainedTail {
  std::vector<ChunkRef> chunks;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint64_t seq = 0;  // the latest sequence number when it was taken

  std::string bytes() const;
  std::string base64() const { return encode_output_base64(bytes()); }
};

// A catch-up decided under the terminal's lock and encoded outside it.
struct CatchUpPlan {
  std::uint64_t base_seq = 0;
  std::uint64_t last_seq = 0;
  std::optional<std::vector<ChunkRef>> delta;  // absent: a snapshot of `tail`
  RetainedTail tail;

  TerminalOutputRecovery encode() const;
};

class OutputHistory {
 public:
  // Adds one read; answers its sequence number. The chunk's seq is set here.
  std::uint64_t append(std::shared_ptr<OutputChunk> chunk);
  std::uint64_t append(std::string_view bytes);

  // Merges a client's acknowledgement (the highest one wins) and answers
  // what is still pending.
  TerminalOutputStatus acknowledge(std::uint64_t seq, std::uint64_t now_ms);

  CatchUpPlan plan_since(std::uint64_t after_seq) const;
  RetainedTail retained() const;

  std::uint64_t latest_seq() const { return latest_seq_; }
  std::uint64_t acked_seq() const { return acked_seq_; }
  std::optional<std::uint64_t> last_ack_at_ms() const { return last_ack_at_ms_; }
  std::uint64_t backlog_bytes() const { return backlog_bytes_; }
  std::size_t backlog_chunks() const { return backlog_.size(); }
  std::uint64_t oldest_backlog_seq() const { return backlog_.empty() ? 0 : backlog_.front()->seq; }
  std::size_t retained_size() const { return retained_size_; }

 private:
  void trim_output_backlog();
  void trim_retained();
  TerminalOutputStatus status() const;

  std::uint64_t latest_seq_ = 0;
  std::uint64_t acked_seq_ = 0;
  std::optional<std::uint64_t> last_ack_at_ms_;
  std::deque<ChunkRef> backlog_;
  std::uint64_t backlog_bytes_ = 0;
  // The retained tail: the newest chunks covering kRetainedOutput bytes,
  // the first one cut at retained_offset_.
  std::deque<ChunkRef> retained_;
  std::size_t retained_offset_ = 0;
  std::size_t retained_size_ = 0;
};

}  // namespace korvanel::pty
