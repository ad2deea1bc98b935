/*
 * Wraps the OpenH264 encoder for screen content and decides how far software encoding is capped.
 * software_caps picks fps, width and bitrate limits from the target kind and the capture method
 * label, and apply_software_caps lowers automatic settings to them. SoftwareH264Encoder::create
 * checks the frame size, then creates and configures the library encoder inside an owner whose
 * destructor uninitializes and destroys it. encode then feeds one I420 frame of exactly that size
 * and joins the NAL bytes of every layer into one access unit.
 */
#include "media/software_encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <thread>

namespace korvanel::media {
namespace {

// The size bound holds in either orientation: one side up to 3840 and the other up to 2160.
constexpr std::uint32_t kMaxEncodeLong = 3840;
constexpr std::uint32_t kMaxEncodeShort = 2160;
// Written into the parameters even though create turns long-term references off.
constexpr std::uint32_t kLongTermMarkPeriod = 30;

}  // namespace

SoftwareCaps software_caps(const VideoTarget& target, std::string_view capture_method) {
  // Non-desktop targets get the highest bitrate cap of the three, 5,600,000 bit/s; all three cases
  // share kMaxSoftwareWidth.
  if (target.kind != VideoTarget::Kind::Desktop) return {18, kMaxSoftwareWidth, 5'600'000};
  // "starts with": the X11 fallback label names the failed WGC attempt
  // later in its text ("monitor_x11_region_monitor_wgc_..."), which is not
  // a WGC capture.
  if (capture_method.starts_with("monitor_wgc")) return {16, kMaxSoftwareWidth, 5'200'000};
  // Every other desktop method lands here, a "monitor_x11_..." label included: 12 fps and
  // 4,200,000 bit/s.
  return {12, kMaxSoftwareWidth, 4'200'000};
}

VideoEncodeSettings apply_software_caps(VideoEncodeSettings settings, const SoftwareCaps& caps) {
  // Manual settings pass through untouched, even when they are above the caps.
  if (settings.manual) return settings;
  // Each field can only go down: 60 fps against a cap of 16 gives 16, while 10 fps stays 10.
  settings.target_fps = std::min(settings.target_fps, caps.max_fps);
  settings.capture_max_width = std::min(settings.capture_max_width, caps.max_width);
  settings.target_bitrate = std::min(settings.target_bitrate, caps.max_bitrate);
  return settings;
}

int openh264_thread_count(unsigned hardware_concurrency) {
  if (hardware_concurrency == 0) return 4;
  // Example: 1 reported core gives 2 threads, 8 gives 8, and 32 gives 12.
  return static_cast<int>(std::clamp(hardware_concurrency, 2u, 12u));
}

Result<std::unique_ptr<SoftwareH264Encoder>> SoftwareH264Encoder::create(const SoftwareEncoderConfig& config) {
  // A 2160x3840 portrait frame passes through portrait_fits; 4000x1000 fails both tests and is
  // rejected.
  const bool landscape_fits = config.width <= kMaxEncodeLong && config.height <= kMaxEncodeShort;
  const bool portrait_fits = config.width <= kMaxEncodeShort && config.height <= kMaxEncodeLong;
  if (config.width == 0 || config.height == 0 || (!landscape_fits && !portrait_fits)) {
    return fail(fmt::format("frame size {}x{} is outside 3840x2160", config.width, config.height));
  }
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) return fail("WelsCreateSVCEncoder failed");
  // The owner is built right after creation, so the InitializeExt failure return below still
  // releases the library encoder through the destructor.
  std::unique_ptr<SoftwareH264Encoder> owner(new SoftwareH264Encoder(encoder, config));
  // Silences the library's logging before any configuration.
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt p;
  encoder->GetDefaultParams(&p);
  // An fps of 0 is treated as 1, so the frame rate and the intra period are never zero.
  const float fps = static_cast<float>(std::max<std::uint32_t>(config.fps, 1));
  // The library field is an int, so bitrates above 0x7fffffff are cut to that value.
  const int bitrate = static_cast<int>(std::min<std::uint32_t>(config.bitrate, 0x7fffffff));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(config.width);
  p.iPicHeight = static_cast<int>(config.height);
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = bitrate;
  p.fMaxFrameRate = fps;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // Sets a keyframe every two seconds' worth of frames: 30 fps gives an intra period of 60.
  p.uiIntraPeriod = 2 * std::max<std::uint32_t>(config.fps, 1);
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  // Rate control may drop frames; encode then sees videoFrameTypeSkip and returns no bytes.
  p.bEnableFrameSkip = true;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableDenoise = false;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = kLongTermMarkPeriod;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iLoopFilterDisableIdc = 0;
  // An explicit positive thread count wins; 0 or a negative value takes the count from the
  // machine.
  p.iMultipleThreadIdc = config.threads > 0 ? config.threads : openh264_thread_count(std::thread::hardware_concurrency());
  // The single spatial layer repeats the picture size and fps, and uses the same bitrate as both
  // its target and its maximum.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = fps;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  if (const int rc = encoder->InitializeExt(&p); rc != 0) {
    return fail(fmt::format("InitializeExt returned {}", rc));
  }
  // The input format is set after InitializeExt and matches the I420 pictures that encode builds.
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return owner;
}

SoftwareH264Encoder::~SoftwareH264Encoder() {
  encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

void SoftwareH264Encoder::force_intra_frame() { encoder_->ForceIntraFrame(true); }

Result<std::vector<std::uint8_t>> SoftwareH264Encoder::encode(const I420Frame& frame, std::int64_t timestamp_ms) {
  // The frame must match the creation size exactly; a new size needs a new encoder.
  if (frame.width != config_.width || frame.height != config_.height) {
    return fail(fmt::format("frame is {}x{}, the encoder was made for {}x{}", frame.width, frame.height,
                            config_.width, config_.height));
  }
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(frame.width);
  pic.iPicHeight = static_cast<int>(frame.height);
  // The strides assume tightly packed planes, as bgra_to_i420 produces them: the luma width, and
  // width / 2 for chroma.
  pic.iStride[0] = static_cast<int>(frame.width);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(frame.width / 2);
  // const_cast is used only because the picture struct's plane pointers are non-const.
  pic.pData[0] = const_cast<unsigned char*>(frame.y.data());
  pic.pData[1] = const_cast<unsigned char*>(frame.u.data());
  pic.pData[2] = const_cast<unsigned char*>(frame.v.data());
  pic.uiTimeStamp = timestamp_ms;
  SFrameBSInfo info{};
  if (const int rc = encoder_->EncodeFrame(&pic, &info); rc != cmResultSuccess) {
    return fail(fmt::format("EncodeFrame returned {}", rc));
  }
  std::vector<std::uint8_t> out;
  // A skipped or invalid frame gives an empty vector as a success, not as an error.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
  // Each layer's NAL units lie back to back from its pBsBuf, so the sum of their lengths is that
  // layer's byte count.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return out;
}

}  // namespace korvanel::media
