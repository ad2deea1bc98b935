// The loopback audio worker on PulseAudio: the default sink's monitor
// source is recorded in the sink's own sample format, which is checked,
// mixed to mono and resampled to 48 kHz blocks. A private main loop is
// iterated on the worker's thread, so no PulseAudio thread exists.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <deque>
#include <functional>

#include "media/audio.hpp"

namespace korvanel::media {
namespace {

// Only native-endian formats map to a supported kind; the rest become Other and
// check_loopback_format rejects them.
ServerSample server_sample(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32NE:
      return ServerSample::Float32;
    case PA_SAMPLE_S16NE:
      return ServerSample::S16;
    case PA_SAMPLE_S32NE:
      return ServerSample::S32;
    case PA_SAMPLE_S24NE:
      return ServerSample::S24;
    case PA_SAMPLE_S24_32NE:
      return ServerSample::S24In32;
    case PA_SAMPLE_U8:
      return ServerSample::U8;
    case PA_SAMPLE_ALAW:
      return ServerSample::ALaw;
    case PA_SAMPLE_ULAW:
      return ServerSample::ULaw;
    default:
      return ServerSample::Other;
  }
}

// The sink-info callback fills this struct. done is set by the end-of-list call, found by the
// first entry.
struct SinkFacts {
  bool done = false;
  bool found = false;
  std::string monitor;
  pa_sample_spec spec{};
};

class PulseLoopback {
 public:
  // Teardown runs in reverse order of creation: the stream, then the context, then the loop.
  ~PulseLoopback() {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  Status open(const std::optional<std::string>& server) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "korvanel loopback");
    if (!context_) return fail("Failed to connect to PulseAudio for audio loopback: no context");
    // NOAUTOSPAWN keeps a server from being started. A null server name means the default server.
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("Failed to connect to PulseAudio for audio loopback: " + context_error());
    }
    // The wait runs blocking iterations until the context is ready or in a failed state. An
    // iteration error or a non-ready end state fails.
    if (!wait([&] {
          const auto s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) ||
        pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return fail("Failed to connect to PulseAudio for audio loopback: " + context_error());
    }
    SinkFacts facts;
    // The callback runs for each matching sink and once more with eol set.
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* f = static_cast<SinkFacts*>(data);
          if (eol) {
            f->done = true;
            return;
          }
          // Only the first sink reported is kept.
          if (info && !f->found) {
            f->found = true;
            f->monitor = info->monitor_source_name ? info->monitor_source_name : "";
            f->spec = info->sample_spec;
          }
        },
        &facts);
    if (!op) return fail("Failed to get default PulseAudio sink: " + context_error());
    const bool finished = wait([&] { return facts.done; });
    pa_operation_unref(op);
    // If the callback finished, the sink is missing or has no monitor; otherwise the loop failed
    // and the context error is reported.
    if (!finished || !facts.found || facts.monitor.empty()) {
      return fail("Failed to get default PulseAudio sink: " + (finished ? std::string("no default sink") : context_error()));
    }
    // The format is checked before any stream exists, so an unsupported depth fails early.
    auto format = check_loopback_format(server_sample(facts.spec.format), facts.spec.rate, facts.spec.channels);
    if (!format) return fail(format.error());
    format_ = *format;
    // Recording uses the sink's own spec, so packets arrive in the layout format_ describes.
    stream_ = pa_stream_new(context_, "korvanel loopback", &facts.spec, nullptr);
    if (!stream_) return fail("Failed to open PulseAudio monitor stream: " + context_error());
    pa_buffer_attr attr{};
    // -1 leaves the maximum length to the server. fragsize asks for about 10 ms of audio in bytes:
    // 480 frames × 8 bytes = 3840 for 48 kHz stereo float.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &facts.spec));
    if (pa_stream_connect_record(stream_, facts.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return fail("Failed to open PulseAudio monitor stream: " + context_error());
    }
    if (!wait([&] {
          const auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail("Failed to start PulseAudio monitor stream: " + context_error());
    }
    return {};
  }

  // Captures until a failure (its text) or until the session stops
  // receiving (success).
  Status capture(Channel<AudioWorkerEvent>& events) {
    BlockResampler resampler(format_.rate);
    // Finished blocks are held here and sent only when nothing is readable, so reads are not
    // delayed by sending.
    std::deque<audio_event::Block> finished;
    std::vector<float> mono;
    while (true) {
      // A closed channel ends the capture as success, so no Failed event is sent.
      if (events.closed()) return {};
      // A non-blocking iteration dispatches pending events before the stream state and readable
      // size are checked.
      if (pa_mainloop_iterate(loop_, 0, nullptr) < 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        return fail("Failed to query audio packet size: " + context_error());
      }
      const std::size_t readable = pa_stream_readable_size(stream_);
      // PulseAudio signals an error here with (size_t)-1.
      if (readable == static_cast<std::size_t>(-1)) return fail("Failed to query audio packet size: " + context_error());
      if (readable == 0) {
        while (!finished.empty()) {
          // A refused send means the session closed the channel, so the worker ends quietly.
          if (!events.send(std::move(finished.front()))) return {};
          finished.pop_front();
        }
        real_media_clock().sleep_for(kAudioPollInterval);
        continue;
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail("Failed to pull audio packet: " + context_error());
      // Every block finished from this packet carries this time.
      const SteadyTime at = real_media_clock().now();
      mono.clear();
      // A hole in the stream (no data, a size) is silence of that length.
      mix_to_mono({static_cast<const std::uint8_t*>(data), bytes}, format_, data == nullptr, mono);
      // A zero-byte peek leaves nothing to drop.
      if (bytes > 0 && pa_stream_drop(stream_) < 0) return fail("Failed to release audio packet: " + context_error());
      resampler.push(mono);
      while (auto block = resampler.next_block()) finished.push_back({at, *block});
    }
  }

 private:
  std::string context_error() const { return pa_strerror(pa_context_errno(context_)); }

  // Blocking iterations until `done` holds; false if the loop reports an error.
  bool wait(const std::function<bool()>& done) {
    while (!done()) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  LoopbackFormat format_;
};

}  // namespace

void run_audio_worker(ChannelPtr<AudioWorkerEvent> events, std::optional<std::string> server) {
  // Started goes out before opening, so the session sees it even when open fails.
  events->send(audio_event::Started{kLoopbackBackend, kLoopbackStartedDetail});
  PulseLoopback loopback;
  Status outcome = loopback.open(server);
  // Capture runs only if open succeeded. Either failure text then becomes one Failed event.
  if (outcome) outcome = loopback.capture(*events);
  if (!outcome) events->send(audio_event::Failed{outcome.error()});
}

std::thread start_audio_worker(ChannelPtr<AudioWorkerEvent> events) {
  return std::thread([events = std::move(events)]() mutable {
    // Linux keeps 15 bytes of a thread name: "remote-webrtc-audio" shows cut.
    pthread_setname_np(pthread_self(), std::string("remote-webrtc-audio").substr(0, 15).c_str());
    run_audio_worker(std::move(events));
  });
}

}  // namespace korvanel::media
