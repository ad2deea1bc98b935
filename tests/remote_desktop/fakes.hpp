#pragma once
// Test doubles for the session loop: a clock that only the loop's waits
// move, a stack that plays a script, a socket that never receives, and an
// event sink and a reply sender that record.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "remote_desktop/session.hpp"
#include "remote_desktop/session_loop.hpp"
#include "webrtc/stack.hpp"

namespace korvanel::remote_desktop::testing {

class FakeClock : public media::MediaClock {
 public:
  media::SteadyTime now() override { return media::SteadyTime(std::chrono::milliseconds(ms.load())); }
  void sleep_for(std::chrono::nanoseconds d) override {
    ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  std::uint64_t wall() const { return 1'700'000'000'000ULL + ms.load(); }
  std::atomic<std::int64_t> ms{1000};
};

struct Recorded {
  std::string name;
  nlohmann::json payload;
};

// Thread-safe list of what was emitted or sent, with a wait.
class Recorder {
 public:
  void add(std::string name, nlohmann::json payload) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({std::move(name), std::move(payload)});
    }
    changed_.notify_all();
  }
  std::vector<Recorded> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<Recorded> named(std::string_view name) const {
    std::vector<Recorded> out;
    for (auto& r : items())
      if (r.name == name) out.push_back(r);
    return out;
  }
  // Waits (up to a minute, for a loaded machine) until `match` holds.
  bool wait_for(const std::function<bool(const std::vector<Recorded>&)>& match) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return match(items_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> items_;
};

class RecordingSink : public app::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    recorder.add(std::string(event), nlohmann::json::parse(payload_json));
  }
  Recorder recorder;
};

// The sender owns its recorder: a replaced session's thread may still send
// after the test that started it has ended.
inline MediaSignalSender recording_sender(std::shared_ptr<Recorder> r) {
  return [r = std::move(r)](const std::string& type, const json::Json& payload) -> Status {
    r->add(type, payload);
    return {};
  };
}

struct Write {
  std::string mid;
  int payload_type;
  std::uint64_t timestamp;
  std::string payload;
};

// A stack whose events come at set times of the fake clock.
class ScriptedStack : public SessionStack {
 public:
  explicit ScriptedStack(FakeClock& clock) : clock_(clock) {}

  struct Step {
    std::int64_t at_ms;
    std::function<void(ScriptedStack&)> run;
  };
  void at(std::int64_t ms, std::function<void(ScriptedStack&)> run) { steps_.push_back({ms, std::move(run)}); }
  void push(webrtc::StackEvent e) { events_.push_back(std::move(e)); }
  void ice(webrtc::IceState s, bool connected) {
    is_connected = connected;
    push({.kind = webrtc::StackEvent::Kind::IceStateChanged, .ice_state = s});
  }
  void media_added(std::string kind, std::string mid) {
    push({.kind = webrtc::StackEvent::Kind::MediaAdded, .media_kind = std::move(kind), .mid = std::move(mid)});
  }

  Status add_local_candidate(const webrtc::Endpoint&, webrtc::CandidateType, const webrtc::Endpoint&,
                             const webrtc::Endpoint&) override {
    return {};
  }
  Result<std::string> accept_offer(std::string_view sdp, std::uint64_t) override {
    std::lock_guard lock(mutex);
    offers.emplace_back(sdp);
    if (sdp.find("not-sdp") != std::string_view::npos) return fail("SDP offer has no media sections");
    return std::string("v=0 scripted answer");
  }
  Status add_remote_candidate(std::string_view line) override {
    std::lock_guard lock(mutex);
    candidates.emplace_back(line);
    return {};
  }
  Status receive(std::string_view, const webrtc::Endpoint&, const webrtc::Endpoint&, std::uint64_t) override {
    return {};
  }
  Status tick(std::uint64_t) override {
    run_due();
    return {};
  }
  webrtc::StackOutput poll_output() override {
    run_due();
    if (transmits_ > 0) {
      --transmits_;
      return webrtc::StackTransmit{.data = "packet"};
    }
    if (!events_.empty()) {
      auto e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    return webrtc::StackDeadline{clock_.wall() + 2};
  }
  bool connected() const override { return is_connected; }
  Status send_channel_text(std::uint16_t id, std::string_view text) override {
    std::lock_guard lock(mutex);
    if (refuse_sends > 0) {
      --refuse_sends;
      return fail(std::string(webrtc::kChannelWouldBlock));
    }
    channel_sends.emplace_back(id, std::string(text));
    send_times.push_back(clock_.ms.load());
    // As an association with room in its window: the message leaves as packets at once.
    if (transmit_on_send) ++transmits_;
    return {};
  }
  std::optional<std::vector<webrtc::RtpFormat>> writer_formats(std::string_view mid) override {
    auto it = formats.find(std::string(mid));
    if (it == formats.end()) return std::nullopt;
    return it->second;
  }
  Status write_media(std::string_view mid, int pt, std::uint64_t, std::uint64_t ts, std::string_view payload) override {
    std::lock_guard lock(mutex);
    writes.push_back({std::string(mid), pt, ts, std::string(payload)});
    return {};
  }

  std::mutex mutex;
  bool is_connected = false;
  std::map<std::string, std::vector<webrtc::RtpFormat>> formats;
  std::vector<std::string> offers, candidates;
  std::vector<std::pair<std::uint16_t, std::string>> channel_sends;
  std::vector<std::int64_t> send_times;  // the fake clock at each accepted send
  bool transmit_on_send = false;
  int refuse_sends = 0;  // the next sends answer "would block"
  std::vector<Write> writes;

 private:
  void run_due() {
    while (!steps_.empty() && steps_.front().at_ms <= clock_.ms.load()) {
      auto step = std::move(steps_.front());
      steps_.pop_front();
      step.run(*this);
    }
  }
  FakeClock& clock_;
  std::deque<Step> steps_;
  std::deque<webrtc::StackEvent> events_;
  int transmits_ = 0;
};

// Hands the loop a stack that the test keeps: the loop drops its own at the end.
class StackRef : public SessionStack {
 public:
  explicit StackRef(SessionStack& s) : s_(s) {}
  Status add_local_candidate(const webrtc::Endpoint& a, webrtc::CandidateType t, const webrtc::Endpoint& b,
                             const webrtc::Endpoint& r) override {
    return s_.add_local_candidate(a, t, b, r);
  }
  Result<std::string> accept_offer(std::string_view sdp, std::uint64_t now) override { return s_.accept_offer(sdp, now); }
  Status add_remote_candidate(std::string_view line) override { return s_.add_remote_candidate(line); }
  Status receive(std::string_view d, const webrtc::Endpoint& f, const webrtc::Endpoint& l, std::uint64_t n) override {
    return s_.receive(d, f, l, n);
  }
  Status tick(std::uint64_t now) override { return s_.tick(now); }
  webrtc::StackOutput poll_output() override { return s_.poll_output(); }
  bool connected() const override { return s_.connected(); }
  Status send_channel_text(std::uint16_t id, std::string_view text) override { return s_.send_channel_text(id, text); }
  std::optional<std::vector<webrtc::RtpFormat>> writer_formats(std::string_view mid) override {
    return s_.writer_formats(mid);
  }
  Status write_media(std::string_view mid, int pt, std::uint64_t w, std::uint64_t ts, std::string_view p) override {
    return s_.write_media(mid, pt, w, ts, p);
  }

 private:
  SessionStack& s_;
};

// Never receives; each wait moves the fake clock by its length.
class IdlePort : public webrtc::DatagramPort {
 public:
  explicit IdlePort(FakeClock& clock) : clock_(clock) {}
  Status send_to(std::string_view, const webrtc::Endpoint&) override { return {}; }
  Result<std::optional<webrtc::Datagram>> receive(std::chrono::milliseconds timeout) override {
    clock_.sleep_for(timeout);
    return std::optional<webrtc::Datagram>{};
  }
  Result<webrtc::Endpoint> local_endpoint() override {
    return webrtc::Endpoint{webrtc::IpAddress::v4(127, 0, 0, 1), 40000};
  }

 private:
  FakeClock& clock_;
};

}  // namespace korvanel::remote_desktop::testing
