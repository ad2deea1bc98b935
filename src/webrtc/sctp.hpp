#pragma once
// SCTP over DTLS (RFC 8261) on usrsctp, and the data channels (RFC 8831,
// DCEP of RFC 8832) on its streams. usrsctp runs without threads of its
// own: packets come in through `receive`, go out through `poll_transmit`,
// and its timers advance when a session ticks. usrsctp is set up once for
// the process; every association registers itself as an AF_CONN address,
// and the packets usrsctp writes for that address are queued on that
// association only, even when another session's thread ran the timer that
// produced them.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webrtc/dcep.hpp"

struct socket;

namespace korvanel::webrtc {

struct DataChannelEvent {
  enum class Kind { Open, Message, Closed };
  Kind kind;
  std::uint16_t id = 0;
  std::string label;     // Open
  bool binary = false;   // Message: PPID 53/57 rather than 51/56
  std::string data;      // Message
};

enum class ChannelSend {
  Accepted,
  WouldBlock,      // the send queue is full; the caller tries again later
  ChannelGone,     // no such channel, or it was closed
  NotAccepted,     // larger than the peer takes, or the association refused it
};

// What the association's receive path puts back together: a 1 MiB text
// (a clipboard payload) inside its JSON, with room for escaping.
inline constexpr std::uint64_t kMaxReceivedMessage = 4 * 1024 * 1024;

struct SctpOptions {
  bool dtls_client = true;  // picks even stream ids for the channels we open
  std::uint16_t local_port = 5000, remote_port = 5000;
  // The peer's a=max-message-size (0: it did not say; RFC 8841 then means 64 KiB).
  std::uint64_t peer_max_message = 65536;
  std::uint64_t max_received_message = kMaxReceivedMessage;
  // Bytes the channels may hold queued behind usrsctp's own send buffer
  // before a send answers "would block".
  std::uint64_t send_queue_limit = 8 * 1024 * 1024;
};

class SctpAssociation {
 public:
  // The usrsctp tick in ms: how often the association wants `tick` while it lives.
  static constexpr std::uint64_t kTimerStepMs = 10;

  static Result<std::unique_ptr<SctpAssociation>> create(SctpOptions options, std::uint64_t now_ms);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // One SCTP packet, as it came out of DTLS.
  void receive(std::string_view packet, std::uint64_t now_ms);
  void tick(std::uint64_t now_ms);
  std::optional<std::string> poll_transmit();
  std::optional<DataChannelEvent> poll_event();
  std::uint64_t next_deadline() const { return last_tick_ + kTimerStepMs; }

  bool established() const { return established_; }
  // Opens a channel of ours (DCEP open); its Open event comes with the ack.
  Result<std::uint16_t> open_channel(std::string label, ChannelReliability reliability);
  ChannelSend send(std::uint16_t id, bool binary, std::string_view data);
  // Resets the channel's outgoing stream; Closed comes when the peer resets its own.
  void close_channel(std::uint16_t id);
  std::optional<std::string> label(std::uint16_t id) const;
  std::uint64_t buffered_amount(std::uint16_t id) const;
  std::uint64_t peer_max_message() const { return options_.peer_max_message; }
  std::uint64_t unknown_ppid_messages() const { return unknown_ppid_; }
  std::uint64_t refused_opens() const { return refused_opens_; }

  // One message on a stream exactly as given (the channel's ordering and
  // reliability apply when the stream is a channel): DCEP and the channel
  // sends go through here, and protocol tests speak raw DCEP with it.
  // Returns 0 or the errno of the refusal.
  int send_stream(std::uint16_t stream, std::uint32_t ppid, std::string_view payload) {
    return send_now(stream, ppid, payload);
  }

  // usrsctp's packet callback: queues `packet` on the association whose address it is.
  static void queue_output(void* address, std::string_view packet);

 private:
  struct Channel {
    std::string label;
    ChannelReliability reliability;
    bool open = false;            // acked (ours) or accepted (the peer's)
    bool closing = false;         // our outgoing stream was reset
    std::uint64_t queued = 0;     // bytes waiting in `pending_`
  };
  struct Pending {
    std::uint16_t id;
    std::uint32_t ppid;
    std::string data;
  };

  SctpAssociation() = default;
  Status start();
  void drain();
  void on_message(std::uint16_t sid, std::uint32_t ppid, std::string data);
  void on_notification(std::string_view bytes);
  void on_dcep(std::uint16_t sid, std::string_view message);
  // 0 sent, otherwise the errno of the refusal.
  int send_now(std::uint16_t id, std::uint32_t ppid, std::string_view data);
  void flush_pending();
  void reset_stream(std::uint16_t id);

  SctpOptions options_;
  struct ::socket* socket_ = nullptr;
  bool established_ = false;
  std::uint64_t last_tick_ = 0;
  std::uint16_t next_id_ = 0;
  std::map<std::uint16_t, Channel> channels_;
  std::map<std::uint16_t, std::string> partial_;   // messages still arriving, by stream
  std::map<std::uint16_t, bool> oversized_;        // streams whose current message is dropped
  std::deque<Pending> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::deque<DataChannelEvent> events_;
  std::vector<char> receive_buffer_;
  std::uint64_t unknown_ppid_ = 0, refused_opens_ = 0;

  std::mutex out_mutex_;  // usrsctp may write our packets from another session's timer
  std::deque<std::string> out_;
};

}  // namespace korvanel::webrtc
