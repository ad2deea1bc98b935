// Loopback audio against a real sound server: a private PulseAudio with a
// null sink; a tone played into it comes out of the worker as 48 kHz
// blocks, as Opus and as G.711; a 24-bit sink and a missing server fail.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "base/process.hpp"
#include "media/audio.hpp"
#include "media/tone.hpp"
#include "support/test_env.hpp"

namespace korvanel::media {
namespace {

using namespace std::chrono_literals;

// Turns one G.711 mu-law byte back into linear PCM so the test can measure the tone in the PCMU
// bytes. The byte is inverted. Its low four bits, shifted left by 3 and plus 0x84, are shifted
// again by bits 4 to 6, and bit 7 picks the sign. Example: 0xFF inverts to 0, so t is 0x84 with no
// shift and the result is 0.
std::int16_t ulaw_to_linear(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// A private PulseAudio with one null sink, on a socket of its own.
class PulseServer {
 public:
  // Forks and execs pulseaudio with a null sink in the given sample format and a Unix socket
  // inside dir, then waits until a playback client can connect. Nothing is thrown: every failure
  // is left in problem_, so the test can skip or fail on it.
  PulseServer(const std::filesystem::path& dir, const std::string& sink_format) {
    const auto program = find_program("pulseaudio");
    // Without the binary no child is forked, so pid_ stays -1 and the destructor has nothing to
    // stop.
    if (!program) {
      problem_ = "pulseaudio is not installed (scripts/install-deps installs it)";
      return;
    }
    socket_ = (dir / "native").string();
    const std::string sink = "module-null-sink sink_name=korvanel_null rate=44100 channels=2 format=" + sink_format;
    const std::string native = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
    pid_ = ::fork();
    // In the child, HOME and XDG_RUNTIME_DIR point at dir so the server keeps its files there.
    // _exit(127) runs only if execl returns, which happens only when the exec fails.
    if (pid_ == 0) {
      ::setenv("HOME", dir.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      ::execl(program->c_str(), "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
              "--log-target=stderr", "--log-level=error", "-L", sink.c_str(), "-L", native.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once a client can connect; the server needs a moment to load.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Polls every 20 ms for up to 15 s. Each round first checks whether the child has already
    // exited, which ends the wait at once instead of after the full 15 s.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has already reaped the child, so pid_ is cleared to keep the destructor
        // from signalling or waiting on it again.
        pid_ = -1;
        problem_ = "pulseaudio exited at start-up";
        return;
      }
      // The probe is a throwaway 16-bit stereo playback stream. Only a successful connect matters,
      // so it is freed at once and the constructor returns with problem_ empty.
      pa_sample_spec spec{PA_SAMPLE_S16LE, 44'100, 2};
      if (pa_simple* probe = pa_simple_new(server().c_str(), "probe", PA_STREAM_PLAYBACK, nullptr, "probe", &spec,
                                           nullptr, nullptr, nullptr)) {
        pa_simple_free(probe);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    problem_ = "pulseaudio did not answer within 15 s";
  }
  // SIGTERM is followed by a blocking waitpid, so the server has exited before the TempDir
  // declared ahead of it in each test is destroyed.
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::optional<std::string> problem() const { return problem_; }
  // The address is the socket path after "unix:"; the probe, the worker and the tone player all
  // connect through it.
  std::string server() const { return "unix:" + socket_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
  std::optional<std::string> problem_;
};

TEST(LoopbackPulse, AToneInTheNullSinkComesOutAsBlocksOpusAndG711) {
  korvanel::testing::TempDir dir;
  PulseServer pulse(dir.path(), "float32le");
  if (pulse.problem()) KORVANEL_SKIP_OR_FAIL(*pulse.problem());

  auto events = make_channel<AudioWorkerEvent>();
  // The worker runs on its own thread and reports through the channel. Its first event must be
  // Started, naming the monitor-loopback backend, before any audio arrives.
  std::thread worker([&] { run_audio_worker(events, pulse.server()); });
  auto first = events->receive_for(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<audio_event::Started>(*first));
  EXPECT_EQ(std::get<audio_event::Started>(*first).backend, "pulse_monitor_loopback");

  // Play 1 kHz (stereo float at 44.1 kHz) into the sink while collecting.
  std::atomic<bool> stop_playing{false};
  // Writes up to 1000 chunks of 441 stereo frames into korvanel_null: 10 ms each at 44.1 kHz,
  // about 10 s in all, of a half-scale 1 kHz sine. It stops early once stop_playing is set. If the
  // stream cannot open, the thread just returns and the collecting loop runs on to its deadline.
  std::thread player([&] {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 44'100, 2};
    pa_simple* out = pa_simple_new(pulse.server().c_str(), "tone", PA_STREAM_PLAYBACK, "korvanel_null", "tone", &spec,
                                   nullptr, nullptr, nullptr);
    if (!out) return;
    std::vector<float> chunk(441 * 2);
    for (int c = 0; !stop_playing && c < 1000; ++c) {
      for (int i = 0; i < 441; ++i) {
        // The phase uses the absolute frame index c * 441 + i, so the sine runs on without a jump
        // from chunk to chunk. Both channels get the same value.
        const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * (c * 441 + i) / 44'100.0));
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      pa_simple_write(out, chunk.data(), chunk.size() * sizeof(float), nullptr);
    }
    pa_simple_drain(out, nullptr);
    pa_simple_free(out);
  });

  std::vector<AudioBlock> loud;
  std::optional<std::string> failure;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Gathers 30 blocks whose peak is above 8000 and skips quieter ones. A Failed event ends the
  // wait at once. Empty 1 s receives just loop again until the 20 s deadline.
  while (loud.size() < 30 && std::chrono::steady_clock::now() < deadline) {
    auto e = events->receive_for(1s);
    if (!e) continue;
    if (auto* f = std::get_if<audio_event::Failed>(&*e)) {
      failure = f->error;
      break;
    }
    if (auto* b = std::get_if<audio_event::Block>(&*e)) {
      int peak = 0;
      for (auto s : b->samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
      if (peak > 8000) loud.push_back(b->samples);
    }
  }
  // The order is needed. Stop the player, close the channel, then join both threads before any
  // ASSERT can return. join waits for run_audio_worker to return, and a std::thread still joinable
  // at destruction calls std::terminate.
  stop_playing = true;
  events->close();
  player.join();
  worker.join();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_GE(loud.size(), 30u);

  std::vector<double> pcm48, opus_pcm, ulaw_pcm;
  // One encoder pointer is reused for all blocks, so Opus state carries from packet to packet. It
  // starts null, so encode_block_for_codec must create the encoder on first use.
  std::unique_ptr<OpusBlockEncoder> opus;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48'000, 1, &error);
  for (std::size_t i = 0; i < loud.size(); ++i) {
    pcm48.insert(pcm48.end(), loud[i].begin(), loud[i].end());
    auto packet = encode_block_for_codec("OPUS", loud[i], opus);
    ASSERT_TRUE(packet) << packet.error();
    std::int16_t out[960];
    // Each packet must decode to exactly 960 samples, one 48 kHz block. Only the sixth block
    // onward goes into opus_pcm for the spectrum check.
    ASSERT_EQ(opus_decode(decoder, packet->data(), static_cast<int>(packet->size()), out, 960, 0), 960);
    if (i >= 5) opus_pcm.insert(opus_pcm.end(), out, out + 960);
  }
  opus_decoder_destroy(decoder);
  // Each PCMU block gets a fresh null encoder pointer and must come back as 160 bytes, the
  // 960-sample block at one sixth of the rate (8 kHz).
  for (const auto& block : loud) {
    std::unique_ptr<OpusBlockEncoder> none;
    auto bytes = encode_block_for_codec("PCMU", block, none);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 160u);
    for (auto b : *bytes) ulaw_pcm.push_back(ulaw_to_linear(b));
  }
  // Each path is measured at its own rate. goertzel at 1 kHz must beat goertzel at 2.7 kHz by 100
  // times for the 48 kHz and Opus samples and by 50 times for the mu-law samples.
  EXPECT_GT(goertzel(pcm48, 1000, 48'000), 100 * goertzel(pcm48, 2700, 48'000));
  EXPECT_GT(goertzel(opus_pcm, 1000, 48'000), 100 * goertzel(opus_pcm, 2700, 48'000));
  EXPECT_GT(goertzel(ulaw_pcm, 1000, 8'000), 50 * goertzel(ulaw_pcm, 2700, 8'000));
}

// run_audio_worker is called on this thread and returns by itself, so its events are read
// afterwards with try_receive: Started first, then Failed naming the 24-bit depth.
TEST(LoopbackPulse, A24BitSinkFailsNamingItsDepth) {
  korvanel::testing::TempDir dir;
  PulseServer pulse(dir.path(), "s24le");
  if (pulse.problem()) KORVANEL_SKIP_OR_FAIL(*pulse.problem());
  auto events = make_channel<AudioWorkerEvent>();
  run_audio_worker(events, pulse.server());
  ASSERT_TRUE(std::holds_alternative<audio_event::Started>(*events->try_receive()));
  auto last = events->try_receive();
  ASSERT_TRUE(last);
  ASSERT_TRUE(std::holds_alternative<audio_event::Failed>(*last));
  EXPECT_EQ(std::get<audio_event::Failed>(*last).error, "Unsupported PCM loopback bit depth: 24");
}

// No server is started and the socket path does not exist, so this test runs without pulseaudio.
// The worker still emits Started before the Failed that carries the connect-error prefix.
TEST(LoopbackPulse, NoSoundServerIsAFailedStart) {
  korvanel::testing::TempDir dir;
  auto events = make_channel<AudioWorkerEvent>();
  run_audio_worker(events, "unix:" + (dir.path() / "absent").string());
  ASSERT_TRUE(std::holds_alternative<audio_event::Started>(*events->try_receive()));
  auto last = events->try_receive();
  ASSERT_TRUE(last && std::holds_alternative<audio_event::Failed>(*last));
  EXPECT_TRUE(std::get<audio_event::Failed>(*last).error.starts_with("Failed to connect to PulseAudio for audio loopback: "))
      << std::get<audio_event::Failed>(*last).error;
}

}  // namespace
}  // namespace korvanel::media
