#include "media/hardware_encoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.hpp"
#include "media/mft_selection.hpp"

namespace korvanel::media {
namespace {

bool marks_unsupported(std::string_view error) {
  return error.find("0xC00D5212") != std::string_view::npos ||
         error.find("No se encontró ninguna transformación adecuada") != std::string_view::npos ||
         error.find("no suitable transformation") != std::string_view::npos;
}

InputKind preferred_input(const std::optional<std::string>& preference) {
  if (!preference) return InputKind::Argb32;
  return lower_ascii(trim_utf8(*preference)) == "nv12" ? InputKind::Nv12 : InputKind::Argb32;
}

Status configure_input_type(mf::Platform& platform, HardwareEncoder& e, std::uint32_t fps,
                            const std::optional<std::string>& preference) {
  std::unique_ptr<mf::MediaType> argb, nv12;
  for (std::uint32_t index = 0;; ++index) {
    auto type = e.transform->input_available_type(index);
    if (!type) {
      if (type.error().code == mf::kNoMoreTypes) break;
      return fail("MFT GetInputAvailableType failed: " + type.error().text());
    }
    auto subtype = (*type)->get_guid(mf::kSubtype);
    if (!subtype) return fail("MFT input type GetGUID(MF_MT_SUBTYPE) failed: " + subtype.error().text());
    const bool is_argb = *subtype == mf::kSubtypeARGB32;
    const bool is_nv12 = *subtype == mf::kSubtypeNV12;
    // The first type of each kind is the one used.
    if (!(is_argb && !argb) && !(is_nv12 && !nv12)) continue;
    for (auto set : {(*type)->set_uint64(mf::kFrameSize, mf::pack_pair(e.width, e.height)),
                     (*type)->set_uint64(mf::kFrameRate, mf::pack_pair(fps, 1)),
                     (*type)->set_uint32(mf::kInterlaceMode, mf::kProgressive)}) {
      if (!set) return fail("Failed to configure enumerated MFT input type: " + set.error().text());
    }
    (is_argb ? argb : nv12) = std::move(*type);
  }
  const InputKind want = preferred_input(preference);
  const InputKind other = want == InputKind::Nv12 ? InputKind::Argb32 : InputKind::Nv12;
  for (InputKind kind : {want, other}) {
    auto& type = kind == InputKind::Nv12 ? nv12 : argb;
    if (type && e.transform->set_input_type(*type)) {
      e.input_kind = kind;
      return {};
    }
  }
  if (!argb && !nv12) {
    auto fallback = platform.create_media_type();
    if (!fallback) return fail("MFCreateMediaType(input) failed: " + fallback.error().text());
    for (auto set : {(*fallback)->set_guid(mf::kMajorType, mf::kVideoMajorType),
                     (*fallback)->set_guid(mf::kSubtype, mf::kSubtypeNV12),
                     (*fallback)->set_uint64(mf::kFrameSize, mf::pack_pair(e.width, e.height)),
                     (*fallback)->set_uint64(mf::kFrameRate, mf::pack_pair(fps, 1)),
                     (*fallback)->set_uint32(mf::kInterlaceMode, mf::kProgressive)}) {
      if (!set) return fail("Failed to configure fallback MFT input media type: " + set.error().text());
    }
    if (e.transform->set_input_type(**fallback)) {
      e.input_kind = InputKind::Nv12;
      return {};
    }
  }
  return fail("MFT did not expose a compatible ARGB32 or NV12 input type.");
}

void refresh_parameter_sets(HardwareEncoder& e) {
  const auto header = e.transform->sequence_header();
  e.parameter_sets = header ? avcc_to_annex_b(*header) : Bytes{};
}

Result<std::unique_ptr<HardwareEncoder>> try_transform(const HardwareBackends& b, const HardwareEncoderRequest& r) {
  auto chosen = select_hardware_encoder(*b.mf, r.selector);
  if (!chosen) return fail(chosen.error());
  auto e = std::make_unique<HardwareEncoder>();
  e->profile = kProfileTransform;
  e->transform = std::move(chosen->transform);
  e->friendly_name = std::move(chosen->friendly_name);
  e->clsid = std::move(chosen->clsid);
  e->width = r.width;
  e->height = r.height;
  e->sample_duration = 10'000'000 / std::max<std::uint32_t>(r.fps, 1);
  e->clock = b.clock;
  if (auto unlocked = unlock_if_async(*e->transform, e->async); !unlocked) return fail(unlocked.error());
  if (e->async) {
    if (auto gen = e->transform->query_event_generator(); !gen) {
      return fail("Failed to query IMFMediaEventGenerator: " + gen.error().text());
    }
  }
  if (auto out = set_h264_output_type(*b.mf, *e->transform, r.width, r.height, r.fps, r.bitrate); !out) {
    return fail(out.error());
  }
  if (auto in = configure_input_type(*b.mf, *e, r.fps, r.input_preference); !in) return fail(in.error());
  auto info = e->transform->output_stream_info();
  if (!info) return fail("MFT GetOutputStreamInfo failed: " + info.error().text());
  e->stream_info = *info;
  e->transform->set_codec_property(mf::CodecProperty::RealTime, 1);
  e->transform->set_codec_property(mf::CodecProperty::LowLatency, 1);
  e->transform->set_codec_property(mf::CodecProperty::RateControlMode, 0);
  e->transform->set_codec_property(mf::CodecProperty::BPictureCount, 0);
  e->transform->set_codec_property(mf::CodecProperty::GopSize, 2 * r.fps);
  if (auto m = e->transform->process_message(mf::Message::BeginStreaming); !m) {
    return fail("MFT begin streaming failed: " + m.error().text());
  }
  if (auto m = e->transform->process_message(mf::Message::StartOfStream); !m) {
    return fail("MFT start of stream failed: " + m.error().text());
  }
  refresh_parameter_sets(*e);
  return e;
}

Status wait_for_event(HardwareEncoder& e, int wanted) {
  const auto start = e.clock->now();
  while (true) {
    auto event = e.transform->poll_event();
    if (!event) return fail("IMFMediaEventGenerator::GetEvent failed: " + event.error().text());
    if (*event && **event == wanted) return {};
    if (e.clock->now() - start >= kAsyncEventTimeout) {
      return fail(fmt::format("Timed out waiting for async MFT event {} after {}", wanted, "250ms"));
    }
    e.clock->sleep_for(kAsyncEventPoll);
  }
}

Result<Bytes> drain_output(HardwareEncoder& e) {
  Bytes out;
  while (true) {
    const std::optional<std::uint32_t> buffer =
        e.stream_info.provides_samples ? std::nullopt
                                       : std::optional<std::uint32_t>(std::max(e.stream_info.buffer_size, kMinOutputBuffer));
    auto sample = e.transform->process_output(buffer);
    if (!sample) {
      if (sample.error().code == mf::kNeedMoreInput) break;
      if (sample.error().code == mf::kStreamChange) {
        auto info = e.transform->output_stream_info();
        if (!info) return fail("MFT GetOutputStreamInfo refresh failed: " + info.error().text());
        e.stream_info = *info;
        refresh_parameter_sets(e);
        continue;
      }
      return fail("MFT ProcessOutput failed: " + sample.error().text());
    }
    const Bytes unit = to_annex_b(*sample);
    out.insert(out.end(), unit.begin(), unit.end());
    if (e.async) break;
  }
  return with_parameter_sets(std::move(out), e.parameter_sets);
}

Result<Bytes> encode_transform(HardwareEncoder& e, std::span<const std::uint8_t> bgra, const I420Frame* i420,
                               bool force_keyframe, std::int64_t sample_time) {
  if (force_keyframe) e.transform->set_codec_property(mf::CodecProperty::ForceKeyFrame, 1);
  mf::InputSample sample{.time = sample_time, .duration = e.sample_duration};
  if (e.input_kind == InputKind::Argb32) {
    sample.bytes.assign(bgra.begin(), bgra.end());
  } else {
    if (!i420) return fail("NV12 Media Foundation path requires a YUV frame but none was provided.");
    sample.bytes = i420->y;
    sample.bytes.reserve(i420->y.size() + i420->u.size() * 2);
    for (std::size_t i = 0; i < i420->u.size(); ++i) {
      sample.bytes.push_back(i420->u[i]);
      sample.bytes.push_back(i420->v[i]);
    }
  }
  if (e.async) {
    if (auto waited = wait_for_event(e, mf::kEventNeedInput); !waited) return fail(waited.error());
    if (auto in = e.transform->process_input(sample); !in) return fail("MFT ProcessInput failed: " + in.error().text());
    if (auto waited = wait_for_event(e, mf::kEventHaveOutput); !waited) return fail(waited.error());
    return drain_output(e);
  }
  auto in = e.transform->process_input(sample);
  if (!in && in.error().code == mf::kNotAccepting) {
    // The transform holds output it wants read first: drop it, submit again.
    if (auto pending = drain_output(e); !pending) return fail(pending.error());
    in = e.transform->process_input(sample);
  }
  if (!in) return fail("MFT ProcessInput failed: " + in.error().text());
  return drain_output(e);
}

}  // namespace

HardwareBackends default_hardware_backends() {
  return {&mf::default_platform(), &transcode::default_platform(), &process_hardware_state(), &real_media_clock()};
}

const char* input_kind_name(InputKind kind) { return kind == InputKind::Nv12 ? "NV12" : "ARGB32"; }

std::vector<std::string> hardware_profile_order(const std::optional<std::string>& preferred, bool pinned,
                                                const std::set<std::string>& unsupported) {
  std::vector<std::string> order;
  if (!preferred || *preferred == kProfileTransform) {
    order = pinned && preferred ? std::vector<std::string>{kProfileTransform}
                                : std::vector<std::string>{kProfileTransform, kProfileMp4, kProfileEsMp4};
  } else if (pinned) {
    order = {*preferred};
  } else {
    order = {*preferred, kProfileTransform, *preferred == kProfileMp4 ? kProfileEsMp4 : kProfileMp4};
  }
  std::erase_if(order, [&](const std::string& p) { return unsupported.contains(p); });
  return order;
}

Result<std::unique_ptr<HardwareEncoder>> create_hardware_h264_encoder(const HardwareBackends& b,
                                                                      const HardwareEncoderRequest& r) {
  const auto now = b.clock->now();
  if (auto remaining = b.state->disabled_remaining_secs(now)) {
    const auto view = b.state->view();
    return fail(fmt::format("Windows hardware H.264 encoder temporarily disabled for this process for {}s: {}", *remaining,
                            view.disable_reason.value_or("previous hardware encoder failures")));
  }
  const auto view = b.state->view();
  const auto order = hardware_profile_order(r.preferred_profile, r.pinned, view.unsupported);
  if (order.empty()) {
    return fail(fmt::format(
        "Failed to initialize Windows hardware H.264 encoder. No supported profiles remain for this process: {}",
        view.disable_reason.value_or("all known hardware profiles are unsupported on this machine")));
  }
  std::vector<std::string> records;
  for (const auto& profile : order) {
    Result<std::unique_ptr<HardwareEncoder>> attempt = fail("");
    if (profile == kProfileTransform) {
      attempt = try_transform(b, r);
    } else {
      auto transcoder = transcode::create_transcoder_encoder(*b.transcoder, *b.clock, profile, r.width, r.height,
                                                             r.bitrate, r.fps);
      if (transcoder) {
        auto e = std::make_unique<HardwareEncoder>();
        e->profile = profile;
        e->clock = b.clock;
        e->width = r.width;
        e->height = r.height;
        e->transcoder = std::move(*transcoder);
        attempt = std::move(e);
      } else {
        attempt = fail(transcoder.error());
      }
    }
    if (attempt) return attempt;
    if (marks_unsupported(attempt.error())) b.state->mark_profile_unsupported(profile, attempt.error());
    records.push_back(fmt::format("{}: {}", profile, attempt.error()));
  }
  return fail(fmt::format("Failed to initialize Windows hardware H.264 encoder. Profiles tried: {}",
                          fmt::join(records, " | ")));
}

Result<Bytes> encode_frame_hardware(HardwareEncoder& encoder, std::span<const std::uint8_t> bgra,
                                    const I420Frame* i420, bool force_keyframe, std::int64_t sample_time) {
  if (encoder.transcoder) return encoder.transcoder->encode(bgra, sample_time);
  if (!encoder.transform) return fail("Hardware encoder has no transform");
  return encode_transform(encoder, bgra, i420, force_keyframe, sample_time);
}

}  // namespace korvanel::media
