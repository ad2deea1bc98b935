// The encode worker on a real X server: the desktop is captured, encoded
// within the software caps and decodes back to what the screen shows.
#include "media/encode_worker.hpp"
#include "media/h264_decode.hpp"
// Last: Xlib's macros (Status among them) would break the headers above.
#include "capture/x11_desktop.hpp"
#undef Status

namespace korvanel::media {
namespace {

using namespace std::chrono_literals;
using WorkerOnX11 = capture::testing::X11Desktop;

TEST_F(WorkerOnX11, HandsDecodableH264OfTheDesktopWithinTheCaps) {
  START_DESKTOP_OR_SKIP("1280x720x24");
  korvanel::testing::ScopedEnv env;
  env.set(kHardwareEncoderVariable, "off");
  make_window({.x = 200, .y = 100, .width = 400, .height = 300, .colour = {40, 180, 60}, .title = "green"});

  auto commands = make_channel<EncoderCommand>();
  auto events = make_channel<EncoderEvent>();
  std::thread worker = start_encode_worker(
      {VideoTarget::desktop(), {.target_fps = 60, .target_bitrate = 10'000'000, .capture_max_width = 1920}, commands,
       events},
      default_encode_worker_deps());
  std::vector<encoder_event::EncodedFrame> frames;
  std::vector<std::string> statuses;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (frames.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    auto e = events->receive_for(1s);
    if (!e) continue;
    if (auto* f = std::get_if<encoder_event::EncodedFrame>(&*e)) frames.push_back(std::move(*f));
    if (auto* s = std::get_if<encoder_event::Status>(&*e)) statuses.push_back(s->text);
  }
  commands->send(encoder_command::Stop{});
  worker.join();
  EXPECT_TRUE(statuses.empty()) << statuses.front();
  ASSERT_EQ(frames.size(), 6u);

  testing::H264Decoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(f.backend, kBackendSoftware);
    EXPECT_LE(f.width, 1600u);
    auto picture = decoder.decode(f.bytes);
    ASSERT_TRUE(picture) << "frame " << i;
    ASSERT_EQ(picture->width, f.width);
    // Inside the window: green's luma (about 122); outside it the root,
    // which is another shade.
    const int inside = picture->y[250 * picture->width + 400];
    EXPECT_NEAR(inside, 16 + (65.7 * 40 + 129 * 180 + 25 * 60) / 256, 12);
    EXPECT_GT(std::abs(inside - picture->y[600 * picture->width + 1000]), 30);
  }
  EXPECT_TRUE(frames[0].keyframe);
  // The desktop cap of 12 fps after the first frame. The deadlines are
  // fixed, so a late capture shortens the gap after it: the frame the span
  // starts at may itself be late by up to a period, while each later frame
  // waits for a deadline a period after the one before. Uncapped at 60 fps
  // the span would be about 67 ms.
  const auto period = std::chrono::nanoseconds(1s) / 12;
  const auto span = frames.back().captured_at - frames[1].captured_at;
  EXPECT_GE(span, period * static_cast<int>(frames.size() - 3));
}

}  // namespace
}  // namespace korvanel::media
