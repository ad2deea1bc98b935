#pragma once
// H.264 access units encoded at run time with OpenH264 from a moving test
// pattern, for the harness that streams them to Chromium and for the
// packetising benchmark: real encoder output, never a stored file.
#include <cstdint>
#include <memory>
#include <string>

class ISVCEncoder;

namespace korvanel::webrtc::testing {

class H264Source {
 public:
  H264Source(int width, int height, int fps, int bitrate);
  ~H264Source();
  bool ok() const { return encoder_ != nullptr; }
  // The next access unit in Annex B form; the first one is a key frame.
  std::string next();
  void force_key_frame();
  bool last_was_key_frame() const { return key_; }

 private:
  ISVCEncoder* encoder_ = nullptr;
  int width_, height_;
  std::uint64_t frame_ = 0;
  std::string picture_;
  bool key_ = false;
};

}  // namespace korvanel::webrtc::testing
