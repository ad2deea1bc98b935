// The clipboard against another X program (xclip) on a private X server:
// texts above one request's worth go in pieces, both ways.
#include "os/clipboard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "os/xvfb_display.hpp"
#include "support/test_env.hpp"

namespace korvanel::os {
namespace {

// Bytes that show a lost, doubled or shifted piece: every line is numbered.
std::string numbered_text(std::size_t bytes) {
  std::string text;
  for (std::size_t line = 0; text.size() < bytes; ++line) text += "line " + std::to_string(line) + " é€\n";
  text.resize(bytes);
  // A cut inside a character would make the comparison fail for the wrong reason.
  while (!is_valid_utf8(text)) text.pop_back();
  text.resize(bytes, 'x');
  return text;
}

class ClipboardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    xclip_ = find_program("xclip");
    if (!xclip_) return;
    xvfb_ = std::make_unique<testing::XvfbDisplay>();
    if (xvfb_->started()) env_.set("DISPLAY", xvfb_->name());
  }
  bool ready() const { return xclip_ && xvfb_ && xvfb_->started(); }

  Result<ProcessResult> xclip(std::vector<std::string> args, std::string input = {}) {
    ProcessOptions o;
    o.argv = {xclip_->string(), "-selection", "clipboard"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = std::move(input);
    o.timeout = std::chrono::seconds(20);
    if (args.front() == "-i") o.stdout_mode = o.stderr_mode = OutputMode::Discard;
    return run_process(o);
  }

  // xclip takes the clipboard from a child it forks, a moment after the
  // parent is done: reads wait until the clipboard answers `settled`.
  Result<std::string> read_once_settled(const std::function<bool(const Result<std::string>&)>& settled) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto read = read_clipboard_text(std::chrono::seconds(10));
      if (settled(read) || std::chrono::steady_clock::now() > deadline) return read;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::optional<std::filesystem::path> xclip_;
  std::unique_ptr<testing::XvfbDisplay> xvfb_;
  testing::ScopedEnv env_;
};

#define REQUIRE_XCLIP()                                                   \
  do {                                                                    \
    if (!xclip_) KORVANEL_SKIP_OR_FAIL("xclip is not installed");         \
    if (!ready()) KORVANEL_SKIP_OR_FAIL("Xvfb: " + xvfb_->problem());     \
  } while (0)

TEST_F(ClipboardOnXvfb, LargeTextsRoundTripWithAnotherProgram) {
  REQUIRE_XCLIP();
  for (std::size_t size : {std::size_t(20), std::size_t(1 << 20), std::size_t((1 << 20) + 1)}) {
    const std::string ours = numbered_text(size);
    ASSERT_TRUE(write_clipboard_text(ours));
    auto out = xclip({"-o"});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error());
    EXPECT_EQ(out->stdout_text.size(), ours.size()) << size;
    EXPECT_TRUE(out->stdout_text == ours) << "xclip read a different text of " << size << " bytes";
    EXPECT_TRUE(wait_for_clipboard_fetch(std::chrono::seconds(5)));

    const std::string theirs = numbered_text(size + 7);
    auto in = xclip({"-i"}, theirs);
    ASSERT_TRUE(in && in->success());
    auto read = read_once_settled([&](const Result<std::string>& r) { return r && r->size() == theirs.size(); });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), theirs.size()) << size;
    EXPECT_TRUE(*read == theirs) << "we read a different text of " << theirs.size() << " bytes";
  }
}

TEST_F(ClipboardOnXvfb, AnImageOnlyClipboardHoldsNoText) {
  REQUIRE_XCLIP();
  auto in = xclip({"-t", "image/png", "-i"}, std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_TRUE(in && in->success());
  auto read = read_once_settled([](const Result<std::string>& r) { return !r; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kClipboardNoText);
}

}  // namespace
}  // namespace korvanel::os
