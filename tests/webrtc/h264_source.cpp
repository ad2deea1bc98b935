/*
 * Wraps an OpenH264 encoder for I420 input. The constructor leaves encoder_ null on any failure,
 * which makes ok() false and next() return an empty string. Each call to next() redraws the luma
 * plane, encodes the whole buffer and joins the bytes of every layer into one access unit. It also
 * records whether the encoder produced an IDR frame.
 */
#include "h264_source.hpp"

#include <wels/codec_api.h>

#include <cstring>

namespace korvanel::webrtc::testing {

H264Source::H264Source(int width, int height, int fps, int bitrate)
    : width_(width), height_(height), picture_(std::size_t(width) * height * 3 / 2, char(128)) {
  if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
    encoder_ = nullptr;
    return;
  }
  SEncParamBase param;
  // Zeroing leaves every parameter not set below at 0.
  std::memset(&param, 0, sizeof param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.fMaxFrameRate = float(fps);
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = bitrate;
  if (encoder_->Initialize(&param) != 0) {
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
    return;
  }
  int format = videoFormatI420;
  encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
}

H264Source::~H264Source() {
  if (!encoder_) return;
  encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

void H264Source::force_key_frame() {
  if (encoder_) encoder_->ForceIntraFrame(true);
}

std::string H264Source::next() {
  // A sliding diagonal gradient under a fine texture, like text on a
  // desktop: every frame differs and a key frame has detail to code.
  auto* y = reinterpret_cast<unsigned char*>(picture_.data());
  // Only the Y plane is redrawn. The pattern shifts by 4 per frame, so each frame differs from the
  // last.
  for (int row = 0; row < height_; ++row)
    for (int col = 0; col < width_; ++col)
      y[row * width_ + col] = std::uint8_t(((row + col + frame_ * 4) ^ ((row * 31 + col * 17) & 0x3F)) & 0xFF);
  ++frame_;
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iPicWidth = width_;
  pic.iPicHeight = height_;
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = width_;
  // The chroma planes are half width in each direction, so their stride is width/2.
  pic.iStride[1] = pic.iStride[2] = width_ / 2;
  pic.pData[0] = y;
  pic.pData[1] = y + width_ * height_;
  // V follows U, which is width*height/4 bytes long.
  pic.pData[2] = pic.pData[1] + width_ * height_ / 4;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (!encoder_ || encoder_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip)
    return {};
  key_ = info.eFrameType == videoFrameTypeIDR;
  std::string out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    // A layer's NAL units lie back to back in pBsBuf, so summing their lengths gives the bytes to
    // copy.
    for (int n = 0; n < layer.iNalCount; ++n) size += std::size_t(layer.pNalLengthInByte[n]);
    out.append(reinterpret_cast<const char*>(layer.pBsBuf), size);
  }
  return out;
}

}  // namespace korvanel::webrtc::testing
