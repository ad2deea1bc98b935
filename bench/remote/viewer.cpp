/*
 * Connects to a terminal's WebSocket on localhost, turns each frame of either peer's format into a
 * Frame, and feeds its text to a SeqChecker that checks that the numbers 1 to the last arrive in
 * order, one a line. watch loops read and check until the last number is seen or the socket ends,
 * optionally pacing reads to a byte rate, then sums the run up. SeqChecker carries an unfinished
 * line across chunks in partial_; a snapshot drops that line and flags its next two lines for
 * special handling.
 */
#include "viewer.hpp"

#include <boost/asio/ip/address.hpp>

#include <thread>

#include "base/encoding.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A snapshot replaces the screen, so any pending part-line is dropped; cut_ skips the snapshot's
// first line, and restart_ takes the next number without checking it against last_.
void SeqChecker::snapshot(std::string_view bytes) {
  ++snapshots_;
  partial_.clear();
  cut_ = true;
  restart_ = true;
  feed(bytes);
}

void SeqChecker::feed(std::string_view bytes) {
  bytes_ += bytes.size();
  std::size_t start = 0;
  for (;;) {
    const auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      // A tail with no line feed waits in partial_ until a later chunk brings its end.
      partial_.append(bytes.substr(start));
      return;
    }
    const std::string_view line = bytes.substr(start, nl - start);
    start = nl + 1;
    // A line split across chunks is joined here before it is checked.
    if (!partial_.empty()) {
      partial_.append(line);
      check(partial_);
      partial_.clear();
    } else {
      check(line);
    }
  }
}

namespace {

// 0 for anything but a whole number.
std::uint64_t parse_number(std::string_view line) {
  if (line.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

void SeqChecker::check(std::string_view line) {
  // Strips the carriage return, so a cooked "5\r\n" reads as 5.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Once last_ equals the last number, later lines, such as a prompt, are ignored.
  if (finished()) return;  // the shell's prompt and anything after
  if (cut_) {
    cut_ = false;
    return;
  }
  const std::uint64_t n = parse_number(line);
  // Zero covers an empty line and any line with a non-digit, so "0" itself also counts as no
  // number.
  if (n == 0) {
    // Before the first number (the echo of the start line) nothing counts;
    // after it, a line that is no number is damage.
    if (last_ != 0) exact_ = false;
    return;
  }
  if (restart_) {
    restart_ = false;
    last_ = n;
    return;
  }
  // For example, last_ 41 followed by 43 clears exact_, and last_ becomes 43, so later lines are
  // checked against 43 and not against the gap.
  if (n != last_ + 1) exact_ = false;
  last_ = n;
}

std::string json_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A lone backslash at the end is copied as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // Four hex digits must follow the 'u'.
        if (i + 4 >= text.size()) {
          out += '?';
          break;
        }
        // Writes the code unit as UTF-8 of one to three bytes; for example, 0xe9 gives 0xc3 0xa9.
        const unsigned code = static_cast<unsigned>(std::stoul(std::string(text.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xc0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        }
        break;
      }
      default: out += e;
    }
  }
  return out;
}

Viewer::Viewer(Peer peer, std::uint16_t port, const std::string& cookie, const std::string& path) : peer_(peer) {
  auto& layer = beast::get_lowest_layer(ws_);
  layer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  layer.socket().set_option(tcp::no_delay(true));
  if (!cookie.empty()) {
    ws_.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& request) { request.set(beast::http::field::cookie, cookie); }));
  }
  // Allows messages up to 64 MiB.
  ws_.read_message_max(64u << 20);
  ws_.handshake("127.0.0.1:" + std::to_string(port), path);
}

namespace {

// Returns the text after the first occurrence of key up to the next quote, or an empty view when
// key is absent.
std::string_view field(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  const auto from = at + key.size();
  const auto to = text.find('"', from);
  return text.substr(from, to - from);
}

// The end of a JSON string that starts at `from`: its closing quote.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i;
  }
  return text.size();
}

}  // namespace

bool Viewer::read(Frame& frame) {
  buffer_.clear();
  beast::error_code ec;
  const std::size_t n = ws_.read(buffer_, ec);
  if (ec) return false;
  frame_bytes_ += n;
  // The view points into buffer_ and is valid only until the next read clears it.
  const std::string_view text(static_cast<const char*>(buffer_.data().data()), n);
  frame.kind = Kind::Other;
  frame.data.clear();
  if (peer_ == Peer::Ours) {
    const std::string_view type = field(text, R"("type":")");
    if (type == "snapshot") frame.kind = Kind::Snapshot;
    else if (type == "output") frame.kind = Kind::Output;
    else return true;
    auto decoded = korvanel::base64_decode(field(text, R"("data":")"));
    // When decoding fails, data stays empty, but the frame keeps its kind.
    if (decoded) frame.data = std::move(*decoded);
    return true;
  }
  // ["stdout", "text"]
  const auto type_from = text.find('"');
  if (type_from == std::string_view::npos) return true;
  const auto type_to = text.find('"', type_from + 1);
  // A disconnect message ends reading just as a socket error does.
  if (text.substr(type_from + 1, type_to - type_from - 1) == "disconnect") return false;
  if (text.substr(type_from + 1, type_to - type_from - 1) != "stdout") return true;
  const auto data_from = text.find('"', type_to + 1);
  if (data_from == std::string_view::npos) return true;
  frame.kind = Kind::Output;
  // string_end skips escaped characters, so an escaped quote inside the text does not end it.
  frame.data = json_unescape(text.substr(data_from + 1, string_end(text, data_from + 1) - data_from - 1));
  return true;
}

void Viewer::type(std::string_view bytes) {
  std::string text;
  if (peer_ == Peer::Ours) {
    text = R"({"type":"input","data":")" + korvanel::base64_encode(bytes) + R"("})";
  } else {
    // Only plain characters are typed here: no escaping needed but for
    // the line feed.
    std::string escaped;
    for (char c : bytes) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    text = R"(["stdin", ")" + escaped + R"("])";
  }
  ws_.text(true);
  ws_.write(asio::buffer(text));
}

ViewerRun watch(Viewer& viewer, std::uint64_t last_number, Clock::time_point start, std::size_t throttle) {
  SeqChecker checker(last_number);
  Viewer::Frame frame;
  ViewerRun run;
  const auto began = Clock::now();
  while (!checker.finished()) {
    if (!viewer.read(frame)) break;
    if (frame.kind == Viewer::Kind::Snapshot) checker.snapshot(frame.data);
    else if (frame.kind == Viewer::Kind::Output) checker.output(frame.data);
    if (throttle) {
      // Due time is began plus frame_bytes divided by throttle seconds; for example, 1,000,000
      // bytes at 500,000 a second means 2 s after began, which caps the average read rate.
      const auto due = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   static_cast<double>(viewer.frame_bytes()) / static_cast<double>(throttle)));
      std::this_thread::sleep_until(due);
    }
  }
  // Measured from the caller's start, not from began, so time spent before watch is included.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.finished = checker.finished();
  run.exact = checker.exact();
  run.snapshots = checker.snapshots();
  run.bytes = checker.bytes();
  return run;
}

}  // namespace bench
