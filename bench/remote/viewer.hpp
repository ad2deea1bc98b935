#pragma once
// A browser-terminal viewer for the benchmark: one WebSocket on our terminal
// socket ("snapshot"/"output" frames with base64 data) or on the peer's
// (["stdout", text] arrays), with a check of what it draws.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

// Checks the stream of the numbers 1 to `last`, one a line ("1\n2\n..." or
// with "\r\n" on a cooked terminal), chunk by chunk, without keeping it. A
// snapshot replaces the screen: its first line may be cut, the next one is
// where the screen restarts, and from there every number must follow the
// one before it to the end.
class SeqChecker {
 public:
  explicit SeqChecker(std::uint64_t last) : last_number_(last) {}
  void snapshot(std::string_view bytes);
  void output(std::string_view bytes) { feed(bytes); }
  bool finished() const { return last_ == last_number_; }
  bool exact() const { return finished() && exact_; }
  // No damage so far, and the number the stream has reached.
  bool in_order() const { return exact_; }
  std::uint64_t last() const { return last_; }
  std::size_t snapshots() const { return snapshots_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void feed(std::string_view bytes);
  void check(std::string_view line);
  std::uint64_t last_number_;
  std::string partial_;
  std::uint64_t last_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t snapshots_ = 0;
  bool cut_ = false;      // the next line is a snapshot's first
  bool restart_ = false;  // the next line is where the screen restarts
  bool exact_ = true;
};

enum class Peer { Ours, Terminado };

class Viewer {
 public:
  // `path` is the socket's path; `cookie` may be empty.
  Viewer(Peer peer, std::uint16_t port, const std::string& cookie, const std::string& path);

  enum class Kind { Snapshot, Output, Other };
  struct Frame {
    Kind kind = Kind::Other;
    std::string data;
  };
  // Reads one frame; false when the socket ended.
  bool read(Frame& frame);
  // Types `bytes` into the terminal.
  void type(std::string_view bytes);
  std::uint64_t frame_bytes() const { return frame_bytes_; }

 private:
  Peer peer_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  boost::beast::flat_buffer buffer_;
  std::uint64_t frame_bytes_ = 0;
};

struct ViewerRun {
  double seconds = 0;
  bool finished = false;
  bool exact = false;
  std::size_t snapshots = 0;
  std::uint64_t bytes = 0;
  double cpu = 0;  // the reading thread's CPU seconds (the bare loop's)
};

// Reads until the last number arrived or the socket ended; `throttle`
// (bytes a second of frames, 0: all it can) makes a slow viewer.
ViewerRun watch(Viewer& viewer, std::uint64_t last_number, Clock::time_point start, std::size_t throttle = 0);

// Undoes JSON string escapes (the peer's text frames).
std::string json_unescape(std::string_view text);

}  // namespace bench
