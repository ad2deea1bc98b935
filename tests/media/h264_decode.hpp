/*
 * Wraps an OpenH264 decoder so tests can turn encoded access units back into I420 frames and score
 * them against the source with y_psnr. The constructor creates and initialises the decoder, and
 * the destructor tears it down. decode copies the picture out of the decoder's own planes, row by
 * row and past the stride padding, so the returned frame owns tightly packed Y, U and V planes.
 */
#pragma once
// Decodes our H.264 back with OpenH264's decoder, so tests check pictures,
// not only bytes.
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/yuv.hpp"

namespace korvanel::media::testing {

class H264Decoder {
 public:
  H264Decoder() {
    WelsCreateDecoder(&decoder_);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder_->Initialize(&param);
  }
  ~H264Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  // The picture this access unit completes, if any.
  std::optional<I420Frame> decode(const std::vector<std::uint8_t>& unit) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info) != dsErrorFree) {
      return std::nullopt;
    }
    // An iBufferStatus of 1 means this call output a picture. Any other value means the unit
    // completed none, which is not an error.
    if (info.iBufferStatus != 1) return std::nullopt;
    I420Frame f;
    f.width = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iWidth);
    f.height = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iHeight);
    const int ys = info.UsrData.sSystemBuffer.iStride[0];
    const int cs = info.UsrData.sSystemBuffer.iStride[1];
    for (std::uint32_t y = 0; y < f.height; ++y) f.y.insert(f.y.end(), planes[0] + y * ys, planes[0] + y * ys + f.width);
    // The chroma planes are half width and half height. U and V share the second stride.
    for (std::uint32_t y = 0; y < f.height / 2; ++y) {
      f.u.insert(f.u.end(), planes[1] + y * cs, planes[1] + y * cs + f.width / 2);
      f.v.insert(f.v.end(), planes[2] + y * cs, planes[2] + y * cs + f.width / 2);
    }
    return f;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

// PSNR over the luma plane only, against a peak of 255. Identical planes give 99 instead of
// infinity. Example: an MSE of 1 gives 10 * log10(65025) ≈ 48.1 dB.
inline double y_psnr(const I420Frame& a, const I420Frame& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.y.size() && i < b.y.size(); ++i) {
    const double d = static_cast<double>(a.y[i]) - b.y[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.y.size());
  if (mse == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace korvanel::media::testing
