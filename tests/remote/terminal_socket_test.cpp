// The terminal list and the terminal socket against real terminals on real
// pseudo terminals: snapshot then live with nothing lost or doubled, input,
// resize and their errors, exit, catch-up after falling behind, and sockets
// ending when access ends.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "pty/launch.hpp"
#include "pty/operations.hpp"
#include "pty/terminal.hpp"
#include "remote/commands.hpp"
#include "remote/loopback_client.hpp"
#include "remote/remote_fixture.hpp"

namespace korvanel::remote {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::http_request;
using korvanel::testing::WsClient;

struct Frame {
  std::string type;
  std::string data;  // decoded bytes of snapshot and output
  std::uint64_t seq = 0;
  json::Json raw;
};

std::optional<Frame> read_frame(WsClient& client, std::chrono::milliseconds timeout = 10s) {
  auto text = client.read_text(timeout);
  if (!text) return std::nullopt;
  Frame frame;
  frame.raw = json::Json::parse(*text);
  frame.type = frame.raw.at("type").get<std::string>();
  if (frame.type == "snapshot" || frame.type == "output") {
    frame.data = *base64_decode(frame.raw.at("data").get<std::string>());
    frame.seq = frame.raw.at("seq").get<std::uint64_t>();
  }
  return frame;
}

std::string input_frame(const std::string& text) {
  return R"({"type":"input","data":")" + base64_encode(text) + R"("})";
}

class TerminalSocketTest : public korvanel::testing::RemoteHostFixture {
 protected:
  void SetUp() override {
    const int probe = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) KORVANEL_SKIP_OR_FAIL("no pseudo terminals on this machine (/dev/ptmx)");
    ::close(probe);
    if (::access("/bin/bash", X_OK) != 0) KORVANEL_SKIP_OR_FAIL("/bin/bash is missing");
    env_.set("SHELL", "/bin/bash");
    env_.unset("BASH_ENV");
    env_.unset("ENV");
    pty::terminal_registry(*state_)->set_timings({.hangup_grace = 300ms, .exit_status_wait = 3000ms});
    set_password(kPassword);
    port_ = start();
    ASSERT_NE(port_, 0);
    cookie_ = *korvanel::testing::login(port_, kPassword);
  }
  void TearDown() override { pty::kill_all_terminals(*state_); }

  std::string spawn(const std::string& command) {
    auto id = pty::spawn_terminal(state_, home_.home().string(), command, false);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id ? *id : std::string();
  }

  unsigned attach(WsClient& client, const std::string& id) {
    return client.connect(port_, "/ws/terminal/" + id, {{"cookie", cookie_}});
  }

  bool history_has(const std::string& id, const std::string& needle, std::chrono::milliseconds patience = 20s) {
    return korvanel::testing::terminal_history_has(*state_, id, needle, patience);
  }

  std::uint16_t port_ = 0;
  std::string cookie_;
};

// Reads frames until `done` says the reconstructed screen text is complete;
// checks that every output frame continues the one before it (output that
// piled up goes out as one frame carrying the seq of its last chunk, so the
// seq grows by one or more; the text itself shows a lost or doubled chunk).
struct Stream {
  std::string text;
  std::uint64_t seq = 0;
  std::size_t snapshots = 0;
  std::size_t outputs = 0;
  bool continuous = true;

  void apply(const Frame& frame) {
    if (frame.type == "snapshot") {
      text = frame.data;
      seq = frame.seq;
      ++snapshots;
    } else if (frame.type == "output") {
      if (frame.seq <= seq) continuous = false;
      text += frame.data;
      seq = frame.seq;
      ++outputs;
    }
  }
};

TEST_F(TerminalSocketTest, TerminalListShowsEveryTerminal) {
  const auto empty = http_request(port_, "GET", "/api/terminals", {{"cookie", cookie_}});
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"host":")" + remote_host_name() + ":" + std::to_string(port_) + R"(","terminals":[]})");
  EXPECT_FALSE(empty.has("x-frame-options"));

  const std::string id = spawn("echo listed");
  const auto listed = http_request(port_, "GET", "/api/terminals?all=1", {{"cookie", cookie_}});
  EXPECT_EQ(listed.header("content-type"), "application/json");
  const auto body = json::parse_json_ordered(listed.body);
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->at("terminals").size(), 1u);
  const auto& entry = body->at("terminals")[0];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cwd", "command", "createdAt"}));
  EXPECT_EQ(entry.at("id"), id);
  EXPECT_EQ(entry.at("name"), "echo");
  EXPECT_EQ(entry.at("command"), "echo listed");
  EXPECT_EQ(entry.at("cwd"), home_.home().string());
  EXPECT_GT(entry.at("createdAt").get<std::uint64_t>(), 0u);
}

TEST_F(TerminalSocketTest, SnapshotThenLiveWithNothingLostOrDoubled) {
  WsClient unknown;
  EXPECT_EQ(attach(unknown, "term-99"), 404u);

  // Output still flowing while the viewer attaches: the boundary between
  // the snapshot and the first live frame is where chunks get lost or
  // doubled when the two are not taken together.
  const std::string id = spawn("for i in $(seq 1 40000); do echo row-$i; done; echo finished-$((6*7))");
  ASSERT_TRUE(history_has(id, "row-2\r\n"));
  WsClient client;
  ASSERT_EQ(attach(client, "term%2D" + id.substr(5)), 101u);  // the id is percent-decoded
  Stream stream;
  auto first = read_frame(client);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "snapshot");
  stream.apply(*first);
  while (stream.text.find("finished-42") == std::string::npos) {
    auto frame = read_frame(client);
    ASSERT_TRUE(frame.has_value()) << "socket ended early";
    stream.apply(*frame);
  }
  EXPECT_TRUE(stream.continuous);
  EXPECT_EQ(stream.snapshots, 1u);
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += "row-" + std::to_string(i) + "\r\n";
  const auto at = stream.text.find("row-1\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(stream.text.substr(at, expected.size()), expected);
}

TEST_F(TerminalSocketTest, AQuietTerminalStartsWithOutputAndInputIsTyped) {
  const auto folder = home_.home() / "bin";
  std::filesystem::create_directories(folder);
  // A shell that prints nothing until it is typed to.
  env_.set("SHELL", korvanel::testing::write_script(folder, "quiet-shell",
                                                    "#!/bin/sh\nstty -echo\nread line\necho \"got:$line\"\nexec cat\n")
                        .string());
  const std::string id = spawn("");
  WsClient client;
  ASSERT_EQ(attach(client, id), 101u);
  std::this_thread::sleep_for(200ms);  // let stty run before typing
  ASSERT_TRUE(client.send_text(R"({"type":"resize","rows":40,"cols":120})"));
  ASSERT_TRUE(client.send_text(input_frame("h\xc3\xa9llo\n")));
  auto frame = read_frame(client);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->type, "output");
  EXPECT_EQ(frame->seq, 1u);
  std::string text = frame->data;
  while (text.find("got:h\xc3\xa9llo") == std::string::npos) {
    auto more = read_frame(client);
    ASSERT_TRUE(more.has_value());
    text += more->data;
  }
}

TEST_F(TerminalSocketTest, BadFramesAnswerErrorsAndTheSocketStaysOpen) {
  // It exits once it is typed a line, so the exit comes while attached.
  const std::string id = spawn("read line; exit 3");
  WsClient client;
  ASSERT_EQ(attach(client, id), 101u);

  struct Case {
    std::string frame;
    std::string message_part;
  };
  const Case cases[] = {
      {R"({"type":"hello"})", "unknown variant `hello`"},
      {R"({"type":"input","data":"!!"})", ""},  // the decoder's text
      {R"({"type":"input","data":"aGk"})", ""},  // padding is required
      {R"({"type":"resize","rows":70000,"cols":80})", "u16"},
      {R"(not json)", ""},
  };
  std::optional<json::Json> exit_frame;
  const auto next_error = [&]() -> std::optional<Frame> {
    for (;;) {
      auto frame = read_frame(client);
      if (!frame) return std::nullopt;
      if (frame->type == "exit") exit_frame = frame->raw;
      if (frame->type == "error") return frame;
    }
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send_text(c.frame));
    auto error = next_error();
    ASSERT_TRUE(error.has_value()) << c.frame;
    const std::string message = error->raw.at("message").get<std::string>();
    EXPECT_FALSE(message.empty()) << c.frame;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.frame << " -> " << message;
  }
  ASSERT_TRUE(client.send_text(input_frame("\n")));
  while (!exit_frame) {
    auto frame = read_frame(client);
    ASSERT_TRUE(frame.has_value());
    if (frame->type == "exit") exit_frame = frame->raw;
  }
  EXPECT_EQ(exit_frame->dump(), R"({"exit_code":3,"type":"exit"})");
  ASSERT_TRUE(client.send_text(input_frame("late\n")));
  auto exited = next_error();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->raw.at("message"), "Terminal exited");

  // Removing the terminal ends the socket.
  pty::kill_terminal(*state_, id);
  EXPECT_TRUE(client.closed_within(5s));
}

TEST_F(TerminalSocketTest, AViewerFarBehindCatchesUpInPlace) {
  const std::string id = spawn("");
  WsClient client;
  client.set_receive_buffer(4096);
  ASSERT_EQ(attach(client, id), 101u);
  ASSERT_TRUE(client.send_text(input_frame("seq 1 2000000; echo done-$((6*7))\n")));
  // Not reading while thousands of chunks pass: far more than the channel
  // and the socket buffers hold.
  ASSERT_TRUE(history_has(id, "done-42", 60s));
  // The output of `seq 1 2000000` (16,888,896 bytes) in base64 is many
  // times what the live channel holds.
  static_assert(16888896 / 3 * 4 > 8 * pty::kLiveChannelBytes);

  Stream stream;
  while (stream.text.find("done-42") == std::string::npos) {
    auto frame = read_frame(client, 20s);
    ASSERT_TRUE(frame.has_value()) << "the viewer was dropped instead of catching up";
    stream.apply(*frame);
  }
  EXPECT_TRUE(stream.continuous);
  const auto retained = pty::terminal_output_snapshot(*state_, id);
  ASSERT_TRUE(retained.has_value());
  const std::size_t n = std::min<std::size_t>(1u << 20, retained->data.size());
  ASSERT_GE(stream.text.size(), n);
  EXPECT_EQ(stream.text.substr(stream.text.size() - n), retained->data.substr(retained->data.size() - n));
  EXPECT_NE(stream.text.find("1999999\r\n2000000\r\n"), std::string::npos);
}

// Output that piles up while the browser does not read goes out joined into
// fewer frames than chunks, byte for byte: live from the channel, and from the
// backlog when the viewer fell more than the channel behind. Chunk sizes that
// are not whole 3-byte groups (padded base64) are mixed in, since those may
// only end a frame. The chunks are published as the pump publishes a read,
// all at once, so they pile up however fast the socket writes.
TEST_F(TerminalSocketTest, PiledUpOutputIsJoinedExactly) {
  struct Case {
    const char* name;
    int rounds;  // of six chunks
  };
  const Case cases[] = {{"live", 30}, {"from the backlog", 110}};
  const std::vector<std::size_t> sizes = {4095, 1000, 2048, 3001, 4096, 7};
  for (const auto& c : cases) {
    WsClient client;
    client.set_receive_buffer(4096);
    const std::string id = spawn("printf R; read -r wait");
    ASSERT_EQ(attach(client, id), 101u) << c.name;
    ASSERT_TRUE(history_has(id, "R")) << c.name;
    const auto terminal = pty::terminal_registry(*state_)->find(id);
    ASSERT_TRUE(terminal) << c.name;
    // Made before any is published: building them between the publishes
    // gave a slow build's socket time to send each chunk on its own.
    std::vector<std::string> chunks(static_cast<std::size_t>(c.rounds) * sizes.size());
    for (std::size_t i = 0, n = 1; i < chunks.size(); ++i) {
      while (chunks[i].size() < sizes[i % sizes.size()]) chunks[i] += std::to_string(n++) + "\n";
      chunks[i].resize(sizes[i % sizes.size()]);
    }
    std::string expected = "R";
    std::uint64_t last_seq = 0;
    for (const auto& chunk : chunks) last_seq = pty::append_terminal_output(*terminal, chunk).seq;
    for (const auto& chunk : chunks) expected += chunk;
    Stream stream;
    auto first = read_frame(client, 20s);
    ASSERT_TRUE(first.has_value()) << c.name;
    // Attached before or after the "R": it comes as output or as the snapshot.
    EXPECT_EQ(first->data, "R") << c.name;
    stream.apply(*first);
    const std::size_t chunks_before = stream.outputs;
    while (stream.text.size() < expected.size()) {
      auto frame = read_frame(client, 20s);
      ASSERT_TRUE(frame.has_value()) << c.name << ": the socket ended";
      stream.apply(*frame);
    }
    EXPECT_TRUE(stream.continuous) << c.name;
    EXPECT_EQ(stream.snapshots, first->type == "snapshot" ? 1u : 0u) << c.name;
    EXPECT_EQ(stream.seq, last_seq) << c.name;
    EXPECT_TRUE(stream.text == expected) << c.name << ": " << stream.text.size() << " bytes drawn";
    EXPECT_LT(stream.outputs - chunks_before, static_cast<std::size_t>(c.rounds) * sizes.size())
        << c.name << ": nothing was joined";
    pty::kill_terminal(*state_, id);
  }
}

TEST_F(TerminalSocketTest, PasswordChangeAndStopCloseOpenSockets) {
  const std::string id = spawn("");
  WsClient first;
  ASSERT_EQ(attach(first, id), 101u);
  ASSERT_TRUE(set_remote_password("another").has_value());
  EXPECT_TRUE(first.closed_within(5s));
  WsClient refused;
  EXPECT_EQ(attach(refused, id), 401u);

  cookie_ = *korvanel::testing::login(port_, "another");
  WsClient second;
  ASSERT_EQ(attach(second, id), 101u);
  ASSERT_TRUE(stop_remote_host(*state_).has_value());
  EXPECT_TRUE(second.closed_within(5s));
  // The terminal itself keeps running.
  EXPECT_TRUE(pty::write_terminal(*state_, id, "echo still-here\n").has_value());
  EXPECT_TRUE(history_has(id, "still-here"));
}

}  // namespace
}  // namespace korvanel::remote
