/*
 * Provides test doubles for the media code: a clock that moves only when slept or advanced, a
 * scripted Media Foundation platform whose activations build transforms, and a transcoder whose
 * output stream a test fills. Each fake transform and transcoder session holds a shared_ptr to a
 * script struct the test also keeps. Settings go in through it and recorded calls come out, even
 * after the code under test owns the fake. FakePlatform copies each FakeEncoderEntry into a
 * FakeActivation, which logs the activation and builds a FakeTransform on that entry's script.
 * FakeTranscoderPlatform hands each session the script current at creation, so a new script
 * affects only later sessions.
 */
#pragma once
// Doubles for the media tests: a clock whose sleeps advance it, a fake
// Media Foundation (encoders to enumerate, synchronous and asynchronous
// transforms that echo Annex-B) and a fake transcoder stream.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/clock.hpp"
#include "media/media_foundation.hpp"
#include "media/transcoder.hpp"

namespace korvanel::media::testing {

// sleep_for never blocks: it moves now_ forward and adds to slept_, so timeout loops finish at
// once. advance goes through sleep_for, so slept() includes manual advances too. A mutex guards
// both fields, so other threads may read the clock.
class FakeClock final : public MediaClock {
 public:
  SteadyTime now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mutex_);
    now_ += d;
    slept_ += d;
  }
  void advance(std::chrono::nanoseconds d) { sleep_for(d); }
  std::chrono::nanoseconds slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1);
  std::chrono::nanoseconds slept_{0};
};

// Attributes live in plain maps. A setter whose key equals fail_key returns the parameter error
// without storing, and get_guid fails for any key never set. set_uint32 and set_uint64 share the
// ints map, so the transform reads both back as 64-bit values.
class FakeMediaType final : public mf::MediaType {
 public:
  mf::MfStatus set_guid(std::string_view k, std::string_view v) override {
    if (fail_key && *fail_key == k) return mf::mf_fail(0x80070057, "The parameter is incorrect.");
    guids[std::string(k)] = std::string(v);
    return {};
  }
  mf::MfStatus set_uint32(std::string_view k, std::uint32_t v) override {
    if (fail_key && *fail_key == k) return mf::mf_fail(0x80070057, "The parameter is incorrect.");
    ints[std::string(k)] = v;
    return {};
  }
  mf::MfStatus set_uint64(std::string_view k, std::uint64_t v) override {
    if (fail_key && *fail_key == k) return mf::mf_fail(0x80070057, "The parameter is incorrect.");
    ints[std::string(k)] = v;
    return {};
  }
  mf::MfResult<std::string> get_guid(std::string_view k) const override {
    auto it = guids.find(std::string(k));
    if (it == guids.end()) return mf::mf_fail(0xC00D36E6, "The requested attribute was not found.");
    return it->second;
  }
  std::map<std::string, std::string> guids;
  std::map<std::string, std::uint64_t> ints;
  std::optional<std::string> fail_key;
};

// What a fake transform does; shared so a test can look inside after the
// encoder took ownership of the transform.
struct TransformScript {
  bool async = false;
  bool async_unreadable = false;
  bool silent = false;  // an async transform that never has output
  // input_available_type offers these by index and reports no more types past the end.
  std::vector<std::string> input_subtypes = {mf::kSubtypeNV12, mf::kSubtypeARGB32};
  std::optional<std::vector<std::uint8_t>> sequence_header;
  bool not_accepting_once = false;
  bool length_prefixed_output = false;
  std::optional<mf::Error> output_error;  // every ProcessOutput fails
  // Recorded.
  std::vector<mf::CodecProperty> properties;
  std::optional<std::string> input_subtype_set;
  std::map<std::string, std::uint64_t> output_ints;
  std::vector<mf::InputSample> inputs;
  bool unlocked = false;
  int discarded_outputs = 0;
};

class FakeTransform final : public mf::Transform {
 public:
  explicit FakeTransform(std::shared_ptr<TransformScript> s) : s_(std::move(s)) {}
  mf::MfResult<bool> is_async() override {
    if (s_->async_unreadable) return mf::mf_fail(0x80004001, "Not implemented");
    return s_->async;
  }
  mf::MfStatus unlock_async() override {
    s_->unlocked = true;
    return {};
  }
  mf::MfStatus query_event_generator() override { return {}; }
  mf::MfStatus set_output_type(const mf::MediaType& t) override {
    s_->output_ints = static_cast<const FakeMediaType&>(t).ints;
    return {};
  }
  mf::MfResult<std::unique_ptr<mf::MediaType>> input_available_type(std::uint32_t i) override {
    if (i >= s_->input_subtypes.size()) return mf::mf_fail(mf::kNoMoreTypes, "There is no more data.");
    auto t = std::make_unique<FakeMediaType>();
    t->guids[mf::kSubtype] = s_->input_subtypes[i];
    return std::unique_ptr<mf::MediaType>(std::move(t));
  }
  mf::MfStatus set_input_type(const mf::MediaType& t) override {
    s_->input_subtype_set = *t.get_guid(mf::kSubtype);
    return {};
  }
  mf::MfResult<mf::OutputStreamInfo> output_stream_info() override { return mf::OutputStreamInfo{false, 1000}; }
  std::optional<std::vector<std::uint8_t>> sequence_header() override { return s_->sequence_header; }
  void set_codec_property(mf::CodecProperty p, std::uint32_t) override { s_->properties.push_back(p); }
  mf::MfStatus process_message(mf::Message) override { return {}; }
  // A one-time refusal still sets pending_ without recording the sample. The next process_output
  // then takes the discard branch while inputs is empty, which is how discarded_outputs reaches 1
  // and the frame is submitted again. Each accepted sample is recorded, and an async transform
  // also queues a have-output event.
  mf::MfStatus process_input(const mf::InputSample& sample) override {
    if (s_->not_accepting_once) {
      s_->not_accepting_once = false;
      pending_ = true;
      return mf::mf_fail(mf::kNotAccepting, "The transform cannot take more input.");
    }
    s_->inputs.push_back(sample);
    pending_ = true;
    if (s_->async) events_.push_back(mf::kEventHaveOutput);
    return {};
  }
  // output_error wins over everything. With nothing pending the answer is need-more-input. A
  // pending output with no recorded input is counted as discarded and returns a different unit.
  // Otherwise the IDR payload comes after a 4-byte start code, or after a 4-byte length of 3 when
  // length_prefixed_output is set.
  mf::MfResult<std::vector<std::uint8_t>> process_output(std::optional<std::uint32_t>) override {
    if (s_->output_error) return std::unexpected(*s_->output_error);
    if (!pending_) return mf::mf_fail(mf::kNeedMoreInput, "More input is needed.");
    pending_ = false;
    if (s_->inputs.empty()) {
      ++s_->discarded_outputs;
      return std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0x9A};
    }
    // An IDR slice: type 5.
    if (s_->length_prefixed_output) return std::vector<std::uint8_t>{0, 0, 0, 3, 0x65, 0x88, 0x84};
    return std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84};
  }
  // A silent transform never yields an event, so the caller's async wait runs into its timeout.
  // Otherwise queued events come first, and an empty queue answers need-input.
  mf::MfResult<std::optional<int>> poll_event() override {
    if (s_->silent) return std::optional<int>();
    if (events_.empty()) {
      events_.push_back(mf::kEventNeedInput);
    }
    const int e = events_.front();
    events_.pop_front();
    return std::optional<int>(e);
  }

 private:
  std::shared_ptr<TransformScript> s_;
  bool pending_ = false;
  std::deque<int> events_;
};

struct FakeEncoderEntry {
  std::optional<std::string> name;  // none: unreadable
  std::optional<std::string> clsid;
  std::optional<mf::Error> activation_error;
  // Each entry gets its own script by default. Copies of the entry, such as the one inside a
  // FakeActivation, share it, so the test sees what the transform did.
  std::shared_ptr<TransformScript> script = std::make_shared<TransformScript>();
};

class FakeActivation final : public mf::Activation {
 public:
  FakeActivation(FakeEncoderEntry e, std::vector<std::string>* log) : e_(std::move(e)), log_(log) {}
  mf::MfResult<std::string> friendly_name() override {
    if (!e_.name) return mf::mf_fail(0xC00D36E6, "The requested attribute was not found.");
    return *e_.name;
  }
  mf::MfResult<std::string> clsid() override {
    if (!e_.clsid) return mf::mf_fail(0xC00D36E6, "The requested attribute was not found.");
    return *e_.clsid;
  }
  mf::MfResult<std::unique_ptr<mf::Transform>> activate() override {
    // The name is logged before the error check, so activation_log lists failed attempts too, in
    // the order tried. A nameless entry logs "<unknown>".
    log_->push_back(e_.name.value_or("<unknown>"));
    if (e_.activation_error) return std::unexpected(*e_.activation_error);
    return std::unique_ptr<mf::Transform>(std::make_unique<FakeTransform>(e_.script));
  }

 private:
  FakeEncoderEntry e_;
  std::vector<std::string>* log_;
};

class FakePlatform final : public mf::Platform {
 public:
  // Tests keep references to entries while adding more.
  FakePlatform() { encoders.reserve(16); }
  bool present() const override { return true; }
  Status startup() override {
    ++startups;
    return {};
  }
  void shutdown() override { ++shutdowns; }
  // Every call builds fresh activations from copies of the current entries, so a test can change
  // entries between calls. enumerate_error fails the whole enumeration instead.
  mf::MfResult<std::vector<std::unique_ptr<mf::Activation>>> enumerate_h264_encoders() override {
    if (enumerate_error) return std::unexpected(*enumerate_error);
    std::vector<std::unique_ptr<mf::Activation>> out;
    for (const auto& e : encoders) out.push_back(std::make_unique<FakeActivation>(e, &activation_log));
    return out;
  }
  mf::MfResult<std::unique_ptr<mf::MediaType>> create_media_type() override {
    // Each media type takes fail_media_type_key as it stands when the type is created.
    auto t = std::make_unique<FakeMediaType>();
    t->fail_key = fail_media_type_key;
    return std::unique_ptr<mf::MediaType>(std::move(t));
  }
  std::vector<FakeEncoderEntry> encoders;
  std::optional<mf::Error> enumerate_error;
  std::optional<std::string> fail_media_type_key;
  std::vector<std::string> activation_log;
  int startups = 0, shutdowns = 0;
};

// A transcoder whose output stream a test fills.
struct StreamScript {
  // Guards stream and frames. on_frame runs while the lock is held, so it writes stream directly
  // and must not lock again.
  std::mutex mutex;
  std::vector<std::uint8_t> stream;
  // Receives the number of frames queued before this one, starting at 0.
  std::function<void(StreamScript&, int frame)> on_frame;  // writes into the stream
  int frames = 0;
  bool running = true;
  std::string failure;
};

class FakeTranscodeSession final : public transcode::Session {
 public:
  explicit FakeTranscodeSession(std::shared_ptr<StreamScript> s) : s_(std::move(s)) {}
  bool running() override { return s_->running; }
  std::string finish() override { return s_->failure; }
  // The frame bytes and timestamp are ignored. Each call runs on_frame with the count so far, then
  // increments it.
  mf::MfStatus queue_frame(std::span<const std::uint8_t>, std::int64_t) override {
    std::lock_guard lock(s_->mutex);
    if (s_->on_frame) s_->on_frame(*s_, s_->frames);
    ++s_->frames;
    return {};
  }
  mf::MfResult<std::uint64_t> stream_size() override {
    std::lock_guard lock(s_->mutex);
    return s_->stream.size();
  }
  mf::MfResult<Bytes> read_from(std::uint64_t position) override {
    std::lock_guard lock(s_->mutex);
    // Copies from position to the stream's current end, so a reader sees everything written after
    // its last position.
    return Bytes(s_->stream.begin() + static_cast<std::ptrdiff_t>(position), s_->stream.end());
  }

 private:
  std::shared_ptr<StreamScript> s_;
};

class FakeTranscoderPlatform final : public transcode::Platform {
 public:
  Result<std::unique_ptr<transcode::Session>> create(std::string_view profile, std::uint32_t, std::uint32_t,
                                                     std::uint32_t, std::uint32_t) override {
    // The requested profile is recorded before error is checked, so failed creations are listed
    // too. The session shares whatever script is current at this moment.
    created.push_back(std::string(profile));
    if (error) return fail(*error);
    return std::unique_ptr<transcode::Session>(std::make_unique<FakeTranscodeSession>(script));
  }
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  std::optional<std::string> error;
  std::vector<std::string> created;
};

}  // namespace korvanel::media::testing
