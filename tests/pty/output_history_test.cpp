#include "pty/output_history.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.hpp"

namespace korvanel::pty {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// A history fed with `count` synthetic reads of `size` bytes each. Every
// chunk's bytes differ from its neighbours', so a cut in the wrong place
// shows in a byte comparison. `stream` keeps everything ever appended.
struct Fed {
  OutputHistory history;
  std::string stream;

  void feed(std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string bytes(size, static_cast<char>('A' + (history.latest_seq() % 50)));
      bytes.front() = '<';
      bytes.back() = '>';
      stream += bytes;
      history.append(bytes);
    }
  }
};

std::string decoded(const std::string& base64) {
  auto bytes = base64_decode(base64);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or("");
}

// What a catch-up answered, flattened for comparison.
struct Answer {
  std::string mode;
  std::uint64_t first_seq = 0;  // delta: seq of the first chunk (0: none)
  std::size_t count = 0;        // delta: chunks; snapshot: decoded bytes
};

Answer answer_of(const OutputHistory& history, std::uint64_t after_seq) {
  const CatchUpPlan plan = history.plan_since(after_seq);
  const json::Json reply = to_json(plan.encode());
  Answer a;
  a.mode = reply.at("mode").get<std::string>();
  if (a.mode == "delta") {
    EXPECT_EQ(reply.at("baseSeq").get<std::uint64_t>(), after_seq);
    EXPECT_EQ(reply.at("lastSeq").get<std::uint64_t>(), history.latest_seq());
    const auto& chunks = reply.at("chunks");
    a.count = chunks.size();
    if (!chunks.empty()) a.first_seq = chunks.front().at("seq").get<std::uint64_t>();
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].at("seq").get<std::uint64_t>(), chunks[i - 1].at("seq").get<std::uint64_t>() + 1);
    }
  } else {
    EXPECT_EQ(reply.at("seq").get<std::uint64_t>(), history.latest_seq());
    a.count = decoded(reply.at("data").get<std::string>()).size();
  }
  return a;
}

// Every catch-up edge case on one table: the history is built by `setup`,
// then `get_pty_output_since` is asked with `after_seq`.
TEST(OutputHistory, CatchUpAnswersDeltaOrSnapshot) {
  struct Case {
    const char* name;
    std::function<void(Fed&)> setup;
    std::uint64_t after_seq;
    Answer expected;
  };
  const auto three_small = [](Fed& f) { f.feed(3, 10); };
  const auto five_mib = [](Fed& f) { f.feed(5 * kMiB / kReadBlock, kReadBlock); };  // 1280 chunks
  // After 5 MiB of 4 KiB chunks with nothing acknowledged, the hard limit
  // leaves the newest 1024 (seq 257 to 1280).
  const std::vector<Case> cases = {
      {"fresh terminal, from 0", [](Fed&) {}, 0, {"delta", 0, 0}},
      {"first read", [](Fed& f) { f.feed(1, 5); }, 0, {"delta", 1, 1}},
      {"from the start", three_small, 0, {"delta", 1, 3}},
      {"from the middle", three_small, 1, {"delta", 2, 2}},
      {"at latestSeq", three_small, 3, {"delta", 0, 0}},
      {"beyond latestSeq", three_small, 99, {"delta", 0, 0}},
      {"5 MiB unacked, from 0", five_mib, 0, {"snapshot", 0, kRetainedOutput}},
      {"5 MiB unacked, just before the oldest kept", five_mib, 256, {"delta", 257, 1024}},
      {"5 MiB unacked, one more missing", five_mib, 255, {"snapshot", 0, kRetainedOutput}},
      {"5 MiB unacked, at the end", five_mib, 1280, {"delta", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f;
    c.setup(f);
    const Answer got = answer_of(f.history, c.after_seq);
    EXPECT_EQ(got.mode, c.expected.mode);
    EXPECT_EQ(got.first_seq, c.expected.first_seq);
    EXPECT_EQ(got.count, c.expected.count);
  }
}

TEST(OutputHistory, FiveMebibytesUnacknowledgedThenAcknowledged) {
  Fed f;
  f.feed(5 * kMiB / kReadBlock, kReadBlock);
  EXPECT_EQ(f.history.latest_seq(), 1280u);
  EXPECT_LE(f.history.backlog_bytes(), 4 * kMiB);
  EXPECT_GE(f.history.backlog_bytes(), 4 * kMiB - kReadBlock);

  // The snapshot is exactly the newest 2 MiB, byte for byte.
  const auto recovery = f.history.plan_since(0).encode();
  const auto* snapshot = std::get_if<TerminalOutputRecovery::Snapshot>(&recovery.value);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(decoded(snapshot->data), f.stream.substr(f.stream.size() - kRetainedOutput));

  // Nothing acknowledged yet and unacknowledged output already trimmed away.
  const auto before = f.history.acknowledge(0, 1000);
  EXPECT_TRUE(before.history_exhausted);
  EXPECT_EQ(before.backlog_seq, 1280u);
  EXPECT_EQ(before.backlog_chunks, 1024u);

  const auto status = f.history.acknowledge(1280, 5000);
  EXPECT_LE(f.history.backlog_bytes(), kBacklogSoftLimit);
  EXPECT_EQ(status.acked_seq, 1280u);
  EXPECT_EQ(status.backlog_seq, 0u);
  EXPECT_EQ(status.backlog_chunks, 0u);
  EXPECT_EQ(status.backlog_bytes, 0u);
  EXPECT_FALSE(status.history_exhausted);
  EXPECT_EQ(status.last_ack_at_ms, std::optional<std::uint64_t>(5000));
}

// Acknowledgements on one table: each row acknowledges `acks` in turn on a
// history of `chunks` chunks of `size` bytes and checks the last answer.
TEST(OutputHistory, AcknowledgementsMergeAndTrim) {
  struct Case {
    const char* name;
    std::size_t chunks;
    std::size_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> acks;  // seq, time
    TerminalOutputStatus expected;
    std::uint64_t backlog_bytes_after;
  };
  const std::size_t two_mib_chunks = 2 * kMiB / kReadBlock;  // 512
  const std::vector<Case> cases = {
      {"seq 0 on a fresh terminal", 0, 0, {{0, 10}}, {0, 0, 0, 0, 0, false, std::nullopt}, 0},
      {"seq 0 with output pending", 3, 100, {{0, 10}}, {0, 3, 3, 3, 300, false, std::nullopt}, 300},
      {"partial", 3, 100, {{2, 10}}, {2, 3, 1, 1, 100, false, 10}, 300},
      {"beyond latestSeq counts as latestSeq", 3, 100, {{50, 10}}, {3, 3, 0, 0, 0, false, 10}, 300},
      {"a lower ack changes nothing", 3, 100, {{3, 10}, {1, 20}}, {3, 3, 0, 0, 0, false, 10}, 300},
      {"an equal ack does not touch the time", 3, 100, {{2, 10}, {2, 20}}, {2, 3, 1, 1, 100, false, 10}, 300},
      // 2 MiB kept, the oldest 128 chunks acknowledged: the soft trim drops
      // them and stops at the first unacknowledged chunk, above 1 MiB.
      {"soft trim stops at the first unacknowledged chunk",
       two_mib_chunks,
       kReadBlock,
       {{128, 10}},
       {128, 512, 384, 384, 384 * kReadBlock, false, 10},
       384 * kReadBlock},
      {"soft trim keeps 1 MiB of acknowledged output",
       two_mib_chunks,
       kReadBlock,
       {{512, 10}},
       {512, 512, 0, 0, 0, false, 10},
       kBacklogSoftLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f;
    f.feed(c.chunks, c.size);
    TerminalOutputStatus got;
    for (const auto& [seq, at] : c.acks) got = f.history.acknowledge(seq, at);
    EXPECT_EQ(got.acked_seq, c.expected.acked_seq);
    EXPECT_EQ(got.latest_seq, c.expected.latest_seq);
    EXPECT_EQ(got.backlog_seq, c.expected.backlog_seq);
    EXPECT_EQ(got.backlog_chunks, c.expected.backlog_chunks);
    EXPECT_EQ(got.backlog_bytes, c.expected.backlog_bytes);
    EXPECT_EQ(got.history_exhausted, c.expected.history_exhausted);
    EXPECT_EQ(got.last_ack_at_ms, c.expected.last_ack_at_ms);
    EXPECT_EQ(f.history.backlog_bytes(), c.backlog_bytes_after);
  }
}

TEST(OutputHistory, HardTrimAfterAPartialAckExhaustsHistory) {
  Fed f;
  f.feed(10, kReadBlock);
  f.history.acknowledge(5, 1);
  // Chunks 6 onwards were never acknowledged; enough output to push them
  // past the hard limit.
  f.feed(4 * kMiB / kReadBlock, kReadBlock);
  const auto status = f.history.acknowledge(5, 2);
  EXPECT_TRUE(status.history_exhausted);
  EXPECT_EQ(status.acked_seq, 5u);
  EXPECT_EQ(status.last_ack_at_ms, std::optional<std::uint64_t>(1));
  EXPECT_GT(f.history.oldest_backlog_seq(), 6u);
}

TEST(OutputHistory, RetainedTailIsCutInsideAChunk) {
  // 3000-byte reads do not divide 2 MiB: the oldest retained chunk is cut.
  Fed f;
  f.feed(1000, 3000);
  const RetainedTail tail = f.history.retained();
  EXPECT_EQ(tail.size, kRetainedOutput);
  EXPECT_GT(tail.offset, 0u);
  EXPECT_EQ(tail.bytes(), f.stream.substr(f.stream.size() - kRetainedOutput));
  EXPECT_EQ(f.history.retained_size(), kRetainedOutput);
}

TEST(OutputHistory, JsonShapes) {
  Fed f;
  f.feed(2, 3);
  const json::Json status = to_json(f.history.acknowledge(0, 7));
  EXPECT_EQ(status, json::Json::parse(R"({"ackedSeq":0,"latestSeq":2,"backlogSeq":2,"backlogChunks":2,
      "backlogBytes":6,"historyExhausted":false,"lastAckAtMs":null})"));
  const json::Json delta = to_json(f.history.plan_since(1).encode());
  EXPECT_EQ(delta, json::Json::parse(R"({"mode":"delta","baseSeq":1,"lastSeq":2,"chunks":[{"seq":2,"data":"PEI+"}]})"));
}

}  // namespace
}  // namespace korvanel::pty
