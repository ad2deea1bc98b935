/*
 * Implements the output history, which numbers each chunk and keeps shared references to it in two
 * deques, and the JSON forms of its answers. append stamps a chunk with the next sequence number,
 * pushes it onto both the retained tail and the backlog, and trims each one. acknowledge raises
 * the acknowledged mark and trims the backlog again. plan_since picks what a viewer needs from the
 * backlog or the retained tail and holds only references, so the base64 work in
 * CatchUpPlan::encode and RetainedTail::base64 can run after the caller lets go of the terminal's
 * lock.
 */
#include "pty/output_history.hpp"

#include <algorithm>
#include <limits>

#include "base/encoding.hpp"

namespace korvanel::pty {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Counters stop at the largest value instead of wrapping, and subtraction stops at zero, so a byte
// count can never run below what is held.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string encode_output_base64(std::string_view bytes) { return base64_encode(bytes); }

json::Json to_json(const TerminalOutputStatus& status) { return json::to_generic(json::write_record(status)); }

json::Json output_chunk_to_json(EncodedChunk chunk) {
  json::Json out = json::Json::object();
  out["seq"] = chunk.seq;
  out["data"] = std::move(chunk.data);
  return out;
}

json::Json to_json(TerminalOutputRecovery recovery) {
  json::Json out = json::Json::object();
  // The two modes carry different keys: a delta has baseSeq, lastSeq and chunks, and a snapshot
  // has data and seq.
  if (auto* delta = std::get_if<TerminalOutputRecovery::Delta>(&recovery.value)) {
    out["mode"] = "delta";
    out["baseSeq"] = delta->base_seq;
    out["lastSeq"] = delta->last_seq;
    json::Json chunks = json::Json::array();
    chunks.get_ref<json::Json::array_t&>().reserve(delta->chunks.size());
    for (auto& chunk : delta->chunks) chunks.push_back(output_chunk_to_json(std::move(chunk)));
    out["chunks"] = std::move(chunks);
  } else {
    auto& snapshot = std::get<TerminalOutputRecovery::Snapshot>(recovery.value);
    out["mode"] = "snapshot";
    out["data"] = std::move(snapshot.data);
    out["seq"] = snapshot.seq;
  }
  return out;
}

std::string RetainedTail::bytes() const {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& data = chunks[i]->data;
    // Only the first chunk is cut at `offset`. For example, a first chunk of 4096 bytes with
    // offset 100 adds 3996 bytes.
    const std::size_t skip = i == 0 ? offset : 0;
    out.append(data, skip, std::string::npos);
  }
  return out;
}

TerminalOutputRecovery CatchUpPlan::encode() const {
  // With no delta, the snapshot is stamped with last_seq, which plan_since takes from the same
  // latest_seq_ as the tail's seq.
  if (!delta) return {TerminalOutputRecovery::Snapshot{tail.base64(), last_seq}};
  TerminalOutputRecovery::Delta out{base_seq, last_seq, {}};
  out.chunks.reserve(delta->size());
  for (const auto& chunk : *delta) out.chunks.push_back({chunk->seq, encode_output_base64(chunk->data)});
  return {std::move(out)};
}

std::uint64_t OutputHistory::append(std::string_view bytes) {
  return append(std::make_shared<OutputChunk>(OutputChunk{std::string(bytes), 0}));
}

std::uint64_t OutputHistory::append(std::shared_ptr<OutputChunk> chunk) {
  // The first chunk gets 1, so an acknowledged or base seq of 0 means nothing has been drawn yet.
  latest_seq_ = saturating_add(latest_seq_, 1);
  chunk->seq = latest_seq_;
  const std::size_t n = chunk->data.size();
  // n is read before the move; both deques then share this one chunk.
  ChunkRef ref = std::move(chunk);

  retained_.push_back(ref);
  retained_size_ += n;
  trim_retained();

  backlog_bytes_ = saturating_add(backlog_bytes_, n);
  backlog_.push_back(std::move(ref));
  trim_output_backlog();
  return latest_seq_;
}

void OutputHistory::trim_retained() {
  // Cuts whole chunks from the front while they fit inside the excess, then cuts into the next
  // one, so the tail ends at exactly kRetainedOutput. For example, with 5000 bytes over and 3000
  // left in the front chunk, that chunk is popped, and the next chunk's offset grows by the
  // remaining 2000.
  while (retained_size_ > kRetainedOutput) {
    const std::size_t excess = retained_size_ - kRetainedOutput;
    const std::size_t front_left = retained_.front()->data.size() - retained_offset_;
    if (front_left <= excess) {
      retained_.pop_front();
      retained_offset_ = 0;
      retained_size_ -= front_left;
    } else {
      retained_offset_ += excess;
      retained_size_ -= excess;
    }
  }
}

void OutputHistory::trim_output_backlog() {
  // Past the hard limit, chunks go even when no one has acknowledged them; this is the case that
  // turns a later catch-up into a snapshot. The soft limit below drops only acknowledged chunks.
  while (backlog_bytes_ > kBacklogHardLimit && !backlog_.empty()) {
    backlog_bytes_ = saturating_sub(backlog_bytes_, backlog_.front()->data.size());
    backlog_.pop_front();
  }
  while (backlog_bytes_ > kBacklogSoftLimit && !backlog_.empty() && backlog_.front()->seq <= acked_seq_) {
    backlog_bytes_ = saturating_sub(backlog_bytes_, backlog_.front()->data.size());
    backlog_.pop_front();
  }
}

TerminalOutputStatus OutputHistory::acknowledge(std::uint64_t seq, std::uint64_t now_ms) {
  // An acknowledgement beyond the latest seq is clamped, and one at or below the current mark
  // changes nothing.
  const std::uint64_t target = std::min(seq, latest_seq_);
  if (target > acked_seq_) {
    acked_seq_ = target;
    last_ack_at_ms_ = now_ms;
    trim_output_backlog();
  }
  return status();
}

TerminalOutputStatus OutputHistory::status() const {
  const std::uint64_t acked = std::min(latest_seq_, acked_seq_);
  TerminalOutputStatus out;
  out.acked_seq = acked;
  out.latest_seq = latest_seq_;
  out.backlog_seq = saturating_sub(latest_seq_, acked);
  // Chunks are in seq order: the unacknowledged ones are a suffix.
  const auto first_pending = std::upper_bound(backlog_.begin(), backlog_.end(), acked,
                                               [](std::uint64_t s, const ChunkRef& c) { return s < c->seq; });
  for (auto it = first_pending; it != backlog_.end(); ++it) {
    ++out.backlog_chunks;
    out.backlog_bytes = saturating_add(out.backlog_bytes, (*it)->data.size());
  }
  if (first_pending != backlog_.end()) {
    // A gap between acked + 1 and the first kept pending chunk means unacknowledged chunks were
    // dropped. For example, with acked 10 and the first pending chunk at 14, chunks 11 to 13 are
    // gone.
    out.history_exhausted = acked < latest_seq_ && saturating_add(acked, 1) < (*first_pending)->seq;
  } else {
    // Nothing pending is kept, yet some seqs are unacknowledged, so all of them were dropped.
    out.history_exhausted = acked < latest_seq_;
  }
  out.last_ack_at_ms = last_ack_at_ms_;
  return out;
}

RetainedTail OutputHistory::retained() const {
  RetainedTail tail;
  tail.chunks.assign(retained_.begin(), retained_.end());
  tail.offset = retained_offset_;
  tail.size = retained_size_;
  tail.seq = latest_seq_;
  return tail;
}

CatchUpPlan OutputHistory::plan_since(std::uint64_t after_seq) const {
  CatchUpPlan plan;
  plan.base_seq = after_seq;
  plan.last_seq = latest_seq_;
  // The viewer is already current, so it gets an empty delta rather than a snapshot.
  if (after_seq >= latest_seq_) {
    plan.delta.emplace();
    return plan;
  }
  // A delta is possible only when the backlog reaches back to after_seq + 1. For example, with
  // after_seq 10, a front chunk at 11 works, but one at 12 leaves a hole and falls through to a
  // snapshot.
  if (!backlog_.empty() && backlog_.front()->seq <= saturating_add(after_seq, 1)) {
    const auto first = std::upper_bound(backlog_.begin(), backlog_.end(), after_seq,
                                        [](std::uint64_t s, const ChunkRef& c) { return s < c->seq; });
    plan.delta.emplace(first, backlog_.end());
    return plan;
  }
  // The snapshot path takes the whole retained tail.
  plan.tail = retained();
  return plan;
}

}  // namespace korvanel::pty
