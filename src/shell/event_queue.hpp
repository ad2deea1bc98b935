#pragma once
// Events on their way to one page. A terminal can produce tens of thousands
// of output chunks a second and one script call per event would choke the
// webview, so events wait here and leave in batches, one script call per
// frame. The queue is bounded in bytes: on overflow it drops terminal output
// events ("pty-data-…", and the same forwarded through a relay client
// session) only, which the page recovers by their sequence numbers; every
// other event is kept.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace korvanel::shell {

class EventQueue {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 16u << 20;
  // One script call carries at most about this much (an event larger than
  // this still goes, alone).
  static constexpr std::size_t kDefaultBatchBytes = 4u << 20;

  explicit EventQueue(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Whether an event may be dropped when the queue is full: a terminal's
  // output here, or a remote terminal's output forwarded by a relay client
  // session ("relay-client-{session}-pty-data-{id}"), which its panel
  // recovers by sequence number the same way.
  static bool droppable(std::string_view event) {
    constexpr std::string_view kRelayPrefix = "relay-client-";
    if (event.starts_with("pty-data-")) return true;
    return event.starts_with(kRelayPrefix) && event.substr(kRelayPrefix.size()).find("-pty-data-") != std::string_view::npos;
  }

  // `payload_json` is one compact JSON value. Answers true when the queue
  // was empty before, so the caller schedules a delivery.
  bool push(std::string_view event, std::string_view payload_json);

  // The oldest events, as the JSON text of an array of {"event","payload"}
  // objects, up to about `max_batch_bytes`; empty when nothing waits.
  std::string take_batch(std::size_t max_batch_bytes = kDefaultBatchBytes);

  bool empty() const;
  std::size_t queued_bytes() const;
  std::uint64_t dropped() const;

 private:
  struct Entry {
    std::string text;  // {"event":…,"payload":…}
    bool droppable = false;
  };

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::size_t droppable_count_ = 0;
  std::uint64_t dropped_ = 0;
  std::size_t max_bytes_;
};

}  // namespace korvanel::shell
