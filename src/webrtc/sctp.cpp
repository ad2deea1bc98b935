/*
 * Runs WebRTC data channels over usrsctp without real sockets. usrsctp is started once per process
 * with no threads of its own, and each SctpAssociation registers its own address as an AF_CONN
 * endpoint. SCTP packets come in through receive, and outgoing ones return through conn_output
 * into a per-association queue read by poll_transmit. tick advances the process-wide timer clock,
 * drain pulls messages and notifications off the socket, and flush_pending retries queued sends.
 * DCEP opens and acks, data and stream-reset notifications move channels through channels_, with
 * each change posted to events_ for poll_event.
 */
#include "webrtc/sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace korvanel::webrtc {
namespace {

// DTLS adds up to 37 bytes (header, explicit nonce, GCM tag) and the whole
// datagram stays within the 1,200 bytes every path carries.
constexpr std::uint32_t kSctpMtu = 1200 - 40;
// Streams each way, and the bound below which open_channel hands out ids.
constexpr std::uint16_t kStreams = 1024;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// The associations alive now. usrsctp hands its packet callback the
// address an association registered; a packet for an address that is no
// longer here (an association closed while usrsctp still ran its timers)
// goes nowhere.
std::mutex registry_mutex;
// A function-local static, so it is built on first use; guarded by registry_mutex.
std::unordered_set<void*>& registry() {
  static std::unordered_set<void*> live;
  return live;
}

// usrsctp calls this for every packet to send. address is the SctpAssociation pointer passed to
// usrsctp_register_address. It always returns 0, and the last two arguments are ignored.
int conn_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  SctpAssociation::queue_output(address, std::string_view(static_cast<const char*>(buffer), length));
  return 0;
}

void init_usrsctp_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without usrsctp threads, timers advance only through usrsctp_handle_timers, which
    // advance_timers calls.
    usrsctp_init_nothreads(0, &conn_output, nullptr);
    // Data channels neither use ECN nor address reconfiguration; the
    // peers expect both off.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
  });
}

// usrsctp keeps one timer wheel for the process, so the time it is told to
// advance must be the time that passed, whichever session's tick tells it.
std::mutex timer_mutex;
// Zero means no time seen yet.
std::uint64_t timers_at = 0;

// The first call, or a clock going backwards, only sets the reference. Otherwise the elapsed time
// is passed on, capped at 60 s: a tick at 1000 then 1250 advances 250 ms.
void advance_timers(std::uint64_t now_ms) {
  std::lock_guard lock(timer_mutex);
  if (timers_at == 0 || now_ms < timers_at) {
    timers_at = now_ms;
    return;
  }
  std::uint64_t elapsed = now_ms - timers_at;
  if (elapsed == 0) return;
  timers_at = now_ms;
  usrsctp_handle_timers(std::uint32_t(std::min<std::uint64_t>(elapsed, 60'000)));
}

// sizeof value is the option length, so the argument must have the exact type usrsctp expects,
// such as int for flags.
template <class T>
bool set_option(struct ::socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, socklen_t(sizeof value)) == 0;
}

// sconn_addr carries the association pointer, which routes packets to the right instance; the port
// is in network order.
sockaddr_conn conn_address(void* self, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = self;
  return a;
}

}  // namespace

// Takes registry_mutex, then out_mutex_. Because the destructor erases under registry_mutex, an
// association cannot finish being destroyed while a packet is appended to it.
void SctpAssociation::queue_output(void* address, std::string_view packet) {
  std::lock_guard lock(registry_mutex);
  if (!registry().contains(address)) return;
  auto* self = static_cast<SctpAssociation*>(address);
  std::lock_guard out_lock(self->out_mutex_);
  self->out_.emplace_back(packet);
}

// Stream ids go even for the DTLS client and odd for the server. Each side opens only its own
// parity, which on_dcep enforces.
Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(SctpOptions options, std::uint64_t now_ms) {
  init_usrsctp_once();
  std::unique_ptr<SctpAssociation> a(new SctpAssociation());
  a->options_ = options;
  a->next_id_ = options.dtls_client ? 0 : 1;
  a->last_tick_ = now_ms;
  if (auto s = a->start(); !s) return fail(s.error());
  // Sets the process timer reference if none is set yet.
  advance_timers(now_ms);
  return a;
}

// Registers in the registry before creating the socket, so packets usrsctp emits during connect
// already reach out_.
Status SctpAssociation::start() {
  {
    std::lock_guard lock(registry_mutex);
    registry().insert(this);
  }
  usrsctp_register_address(this);
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!socket_) return fail(std::string("SCTP socket could not be created: ") + std::strerror(errno));
  // Non-blocking, so recvv and sendv return EWOULDBLOCK instead of waiting.
  if (usrsctp_set_non_blocking(socket_, 1) != 0) return fail("SCTP socket could not be made non-blocking");
  // Closing aborts at once rather than lingering on a session that is gone.
  linger l{1, 0};
  bool ok = set_option(socket_, SOL_SOCKET, SO_LINGER, l);
  ok = ok && set_option(socket_, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  ok = ok && set_option(socket_, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  // Allows stream reset requests, which close_channel and reset_stream depend on.
  ok = ok && set_option(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  // Sends at once rather than waiting to bundle small messages.
  ok = ok && set_option(socket_, IPPROTO_SCTP, SCTP_NODELAY, 1);
  // Makes recvv return rcvinfo, the stream id and PPID that drain reads.
  ok = ok && set_option(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  ok = ok && set_option(socket_, IPPROTO_SCTP, SCTP_INITMSG, init);
  // Subscribes to association changes and stream resets, the two notifications on_notification
  // handles.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event e{};
    e.se_assoc_id = SCTP_ALL_ASSOC;
    e.se_type = type;
    e.se_on = 1;
    ok = ok && set_option(socket_, IPPROTO_SCTP, SCTP_EVENT, e);
  }
  if (!ok) return fail(std::string("SCTP socket options were refused: ") + std::strerror(errno));
  sockaddr_conn local = conn_address(this, options_.local_port);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(std::string("SCTP bind failed: ") + std::strerror(errno));
  // Both ends connect (RFC 8841): the INITs cross and usrsctp settles on one association.
  sockaddr_conn remote = conn_address(this, options_.remote_port);
  // A non-blocking connect reports EINPROGRESS, which is not a failure.
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return fail(std::string("SCTP connect failed: ") + std::strerror(errno));
  sctp_paddrparams path{};
  std::memcpy(&path.spp_address, &remote, sizeof remote);
  // Path MTU discovery is off; the fixed kSctpMtu keeps DTLS records within 1200 bytes.
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kSctpMtu;
  (void)set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
  return {};
}

// Closes the socket and deregisters the address, then removes itself from the registry so later
// callbacks are dropped.
SctpAssociation::~SctpAssociation() {
  if (socket_) usrsctp_close(socket_);
  usrsctp_deregister_address(this);
  std::lock_guard lock(registry_mutex);
  registry().erase(this);
}

void SctpAssociation::receive(std::string_view packet, std::uint64_t now_ms) {
  // Feeds the packet to usrsctp, then tick handles the data and notifications it produced.
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
  tick(now_ms);
}

void SctpAssociation::tick(std::uint64_t now_ms) {
  // last_tick_ only moves forward.
  if (now_ms > last_tick_) last_tick_ = now_ms;
  advance_timers(now_ms);
  drain();
  flush_pending();
}

std::optional<std::string> SctpAssociation::poll_transmit() {
  // out_ is locked because queue_output can run from inside usrsctp calls.
  std::lock_guard lock(out_mutex_);
  if (out_.empty()) return std::nullopt;
  std::string p = std::move(out_.front());
  out_.pop_front();
  return p;
}

std::optional<DataChannelEvent> SctpAssociation::poll_event() {
  if (events_.empty()) return std::nullopt;
  DataChannelEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Reads until recvv returns zero or less, that is, until it would block. The 64 KiB buffer is
// allocated once and reused.
void SctpAssociation::drain() {
  if (receive_buffer_.empty()) receive_buffer_.resize(64 * 1024);
  std::vector<char>& buffer = receive_buffer_;
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_length = sizeof from;
    ssize_t n = usrsctp_recvv(socket_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from), &from_length,
                              &info, &info_length, &info_type, &flags);
    if (n <= 0) return;
    std::string_view bytes(buffer.data(), std::size_t(n));
    if (flags & MSG_NOTIFICATION) {
      on_notification(bytes);
      continue;
    }
    // Data without rcvinfo has no stream id or PPID and is skipped.
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    std::uint16_t sid = info.rcv_sid;
    // A message larger than we said we take is dropped whole, however it arrives.
    std::string& part = partial_[sid];
    bool& dropping = oversized_[sid];
    // With a 65536-byte limit, parts of 40000 and 30000 bytes exceed it on the second part.
    // Everything up to MSG_EOR is then discarded.
    if (!dropping && part.size() + bytes.size() > options_.max_received_message) {
      dropping = true;
      part.clear();
      part.shrink_to_fit();
    }
    if (!dropping) part.append(bytes);
    if (!(flags & MSG_EOR)) continue;
    // At MSG_EOR the message is complete; both per-stream entries are erased so the next message
    // starts fresh.
    std::string message = std::move(part);
    partial_.erase(sid);
    bool dropped = dropping;
    oversized_.erase(sid);
    if (!dropped) on_message(sid, ntohl(info.rcv_ppid), std::move(message));
  }
}

void SctpAssociation::on_notification(std::string_view bytes) {
  sctp_notification n{};
  if (bytes.size() < sizeof n.sn_header) return;
  // Copies at most the union's size into a zeroed union; shorter notifications leave the rest
  // zero.
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
  if (n.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
    auto state = n.sn_assoc_change.sac_state;
    if (state == SCTP_COMM_UP) established_ = true;
    // When the association ends, each open channel gets a Closed event and all channels are
    // forgotten.
    if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
      established_ = false;
      for (auto& [id, c] : channels_)
        if (c.open) events_.push_back({.kind = DataChannelEvent::Kind::Closed, .id = id});
      channels_.clear();
    }
    return;
  }
  if (n.sn_header.sn_type != SCTP_STREAM_RESET_EVENT) return;
  const auto* event = reinterpret_cast<const sctp_stream_reset_event*>(bytes.data());
  if (bytes.size() < sizeof(sctp_stream_reset_event)) return;
  auto flags = event->strreset_flags;
  if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
  // Only an incoming reset means the peer closed its side of these streams.
  if (!(flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
  std::size_t length = std::min<std::size_t>(event->strreset_length, bytes.size());
  if (length < sizeof(sctp_stream_reset_event)) return;
  // The stream ids follow the fixed part: 4 extra bytes give 2 streams.
  std::size_t count = (length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t id = event->strreset_stream_list[i];
    auto it = channels_.find(id);
    if (it == channels_.end()) continue;
    // The peer closed its side: close ours too, and the channel is gone.
    if (!it->second.closing) reset_stream(id);
    bool was_open = it->second.open;
    channels_.erase(it);
    // Queued messages for the gone channel leave the queue, along with their bytes.
    std::erase_if(pending_, [&](const Pending& p) {
      if (p.id != id) return false;
      pending_bytes_ -= p.data.size();
      return true;
    });
    if (was_open) events_.push_back({.kind = DataChannelEvent::Kind::Closed, .id = id});
  }
}

void SctpAssociation::on_message(std::uint16_t sid, std::uint32_t ppid, std::string data) {
  // DCEP is handled before any channel lookup, since an open arrives for a stream not yet known.
  if (ppid == kPpidDcep) return on_dcep(sid, data);
  auto it = channels_.find(sid);
  // Data for an unknown channel, or one we are closing, is dropped.
  if (it == channels_.end() || it->second.closing) return;
  bool binary;
  switch (ppid) {
    case kPpidText: binary = false; break;
    case kPpidBinary: binary = true; break;
    case kPpidTextEmpty: binary = false; data.clear(); break;
    case kPpidBinaryEmpty: binary = true; data.clear(); break;
    default:
      // Unknown PPIDs are counted and the data dropped.
      ++unknown_ppid_;
      return;
  }
  // Data on a channel of ours means the peer has its open (RFC 8832 6).
  if (!it->second.open) {
    it->second.open = true;
    events_.push_back({.kind = DataChannelEvent::Kind::Open, .id = sid, .label = it->second.label});
  }
  events_.push_back({.kind = DataChannelEvent::Kind::Message, .id = sid, .binary = binary, .data = std::move(data)});
}

void SctpAssociation::on_dcep(std::uint16_t sid, std::string_view message) {
  auto kind = dcep_kind(message);
  if (kind == DcepKind::Ack) {
    auto it = channels_.find(sid);
    if (it != channels_.end() && !it->second.open) {
      it->second.open = true;
      events_.push_back({.kind = DataChannelEvent::Kind::Open, .id = sid, .label = it->second.label});
    }
    return;
  }
  if (kind != DcepKind::Open) return;
  auto open = parse_dcep_open(message);
  // A stream the peer may not open (our parity), one in use, or a channel
  // type we do not know: the stream is reset, which the peer sees as its
  // channel closing.
  bool ours = (sid % 2 == 0) == options_.dtls_client;
  if (!open || ours || channels_.contains(sid)) {
    ++refused_opens_;
    // Only a stream not in use is reset, so a duplicate open cannot tear down a live channel.
    if (!channels_.contains(sid)) reset_stream(sid);
    return;
  }
  // A channel the peer opens is open at once, and the ack's send result is ignored.
  channels_[sid] = Channel{.label = open->label, .reliability = open->reliability, .open = true};
  (void)send_now(sid, kPpidDcep, write_dcep_ack());
  events_.push_back({.kind = DataChannelEvent::Kind::Open, .id = sid, .label = open->label});
}

Result<std::uint16_t> SctpAssociation::open_channel(std::string label, ChannelReliability reliability) {
  // The DCEP label length field is 16 bits.
  if (label.size() > 0xFFFF) return fail("The data channel label is too long");
  while (channels_.contains(next_id_) && next_id_ < kStreams) next_id_ += 2;
  if (next_id_ >= kStreams) return fail("No data channel stream is free");
  std::uint16_t id = next_id_;
  next_id_ += 2;
  DcepOpen open{.reliability = reliability, .label = label};
  // The channel stays not open until an ACK or data arrives for it. If the open cannot be sent,
  // the entry is removed but its id stays used.
  channels_[id] = Channel{.label = std::move(label), .reliability = reliability};
  if (int e = send_now(id, kPpidDcep, write_dcep_open(open)); e != 0) {
    channels_.erase(id);
    return fail(std::string("The data channel could not be opened: ") + std::strerror(e));
  }
  return id;
}

// Returns 0, or errno from usrsctp_sendv.
int SctpAssociation::send_now(std::uint16_t id, std::uint32_t ppid, std::string_view data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = id;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  auto it = channels_.find(id);
  // DCEP messages go ordered and reliably whatever the channel is (RFC 8832 6).
  if (ppid != kPpidDcep && it != channels_.end()) {
    const auto& r = it->second.reliability;
    if (!r.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    // When both are set, max_retransmits takes precedence over the lifetime.
    if (r.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *r.max_retransmits;
    } else if (r.max_lifetime_ms) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *r.max_lifetime_ms;
    }
  }
  ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  return n < 0 ? errno : 0;
}

ChannelSend SctpAssociation::send(std::uint16_t id, bool binary, std::string_view data) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return ChannelSend::ChannelGone;
  if (data.size() > options_.peer_max_message) return ChannelSend::NotAccepted;
  // An empty message travels as one byte with its own PPID (RFC 8831 6.6).
  std::uint32_t ppid = binary ? (data.empty() ? kPpidBinaryEmpty : kPpidBinary)
                              : (data.empty() ? kPpidTextEmpty : kPpidText);
  // A single zero byte stands in for the empty payload.
  std::string_view payload = data.empty() ? std::string_view("\0", 1) : data;
  // A direct send happens only with an empty queue, keeping order; before establishment every
  // message queues.
  if (pending_.empty() && established_) {
    int e = send_now(id, ppid, payload);
    if (e == 0) return ChannelSend::Accepted;
    // Any error other than would-block or not-connected rejects the message outright.
    if (e != EWOULDBLOCK && e != EAGAIN && e != ENOTCONN) return ChannelSend::NotAccepted;
  }
  // The limit covers all channels together; queued also feeds buffered_amount.
  if (pending_bytes_ + payload.size() > options_.send_queue_limit) return ChannelSend::WouldBlock;
  pending_.push_back({id, ppid, std::string(payload)});
  pending_bytes_ += payload.size();
  it->second.queued += payload.size();
  return ChannelSend::Accepted;
}

void SctpAssociation::flush_pending() {
  if (!established_) return;
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    int e = send_now(p.id, p.ppid, p.data);
    // Stops at the first would-block so that later messages keep their order.
    if (e == EWOULDBLOCK || e == EAGAIN) return;
    // Sent, or refused for good: either way it leaves the queue.
    pending_bytes_ -= p.data.size();
    if (auto it = channels_.find(p.id); it != channels_.end()) it->second.queued -= p.data.size();
    pending_.pop_front();
  }
}

void SctpAssociation::reset_stream(std::uint16_t id) {
  // Space for the fixed struct plus one stream id in its trailing list.
  std::vector<char> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* r = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  r->srs_stream_list[0] = id;
  (void)usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(), socklen_t(buffer.size()));
}

// Only marks the channel closing and resets our side. The entry stays until the peer's reset
// arrives in on_notification, and sends and incoming data are refused meanwhile.
void SctpAssociation::close_channel(std::uint16_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return;
  it->second.closing = true;
  reset_stream(id);
}

std::optional<std::string> SctpAssociation::label(std::uint16_t id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.label;
}

// Counts only bytes in pending_, not those already handed to usrsctp; 0 for an unknown id.
std::uint64_t SctpAssociation::buffered_amount(std::uint16_t id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.queued;
}

}  // namespace korvanel::webrtc
