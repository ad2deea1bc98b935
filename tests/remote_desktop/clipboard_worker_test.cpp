// The clipboard worker on a clipboard of the test's: what each job
// answers, the cut of long texts, and the order of answers.
#include "remote_desktop/clipboard_worker.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace korvanel::remote_desktop {
namespace {

using nlohmann::json;

struct FakeClipboard {
  std::mutex mutex;
  Result<std::optional<std::string>> content = std::optional<std::string>();
  std::optional<std::string> write_error;
  std::vector<std::string> writes;

  ClipboardAccess access() {
    return {[this]() -> Result<std::optional<std::string>> {
              std::lock_guard lock(mutex);
              return content;
            },
            [this](std::string_view text) -> Status {
              std::lock_guard lock(mutex);
              if (write_error) return fail(*write_error);
              writes.emplace_back(text);
              content = std::optional<std::string>(text);
              return {};
            }};
  }
};

ClipboardJob job(std::optional<std::string> text, std::uint64_t started = 1000) {
  return {"client-1", json(42), started, 5, std::move(text), json("r-7")};
}

TEST(ClipboardWorker, JobsAnswerWithTheirTexts) {
  FakeClipboard clip;
  struct Case {
    std::string what;
    Result<std::optional<std::string>> content;
    std::optional<std::string> write_error;
    std::optional<std::string> set;
    json result;        // null: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an image only reads as the empty text", std::optional<std::string>(), {}, {}, {{"ok", true}, {"text", ""}}, ""},
      {"a text", std::optional<std::string>("héllo"), {}, {}, {{"ok", true}, {"text", "héllo"}}, ""},
      {"a failed read", fail("The clipboard's owner did not answer"), {}, {}, nullptr,
       "Failed to read clipboard: The clipboard's owner did not answer"},
      {"the empty set", std::optional<std::string>(), {}, std::string(), {{"ok", true}, {"length", 0}}, ""},
      {"characters, not bytes", std::optional<std::string>(), {}, std::string("né €𝄞"), {{"ok", true}, {"length", 5}},
       ""},
      {"a failed set", std::optional<std::string>(), "Could not take over the clipboard", std::string("x"), nullptr,
       "Failed to set clipboard text: Could not take over the clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clip.content = c.content;
    clip.write_error = c.write_error;
    ClipboardReply reply = run_clipboard_job(job(c.set), clip.access());
    EXPECT_EQ(reply.channel_id, 5);
    const json& a = reply.answer;
    EXPECT_EQ(a["commandType"], c.set ? "clipboard_set" : "clipboard_get");
    EXPECT_EQ(a["clientId"], "client-1");
    EXPECT_EQ(a["clientSentAtMs"], 42);
    EXPECT_EQ(a["hostCommandStartedAtMs"], 1000);
    EXPECT_TRUE(a["hostCommandDurationMs"].is_number_float());
    EXPECT_EQ(a["requestId"], "r-7");
    if (c.result.is_null()) {
      EXPECT_EQ(a["type"], "input_error");
      EXPECT_EQ(a["error"], c.error);
    } else {
      EXPECT_EQ(a["type"], "input_ack");
      EXPECT_EQ(a["result"], c.result);
    }
  }
}

TEST(ClipboardWorker, ALongTextIsCutToItsFirstMebiCharacters) {
  FakeClipboard clip;
  // Three bytes per character: the cut is in characters.
  std::string text;
  for (std::size_t i = 0; i < kClipboardTextLimit + 10; ++i) text += "€";
  clip.content = std::optional<std::string>(text);
  auto reply = run_clipboard_job(job(std::nullopt), clip.access());
  EXPECT_EQ(reply.answer["result"]["text"].get<std::string>().size(), kClipboardTextLimit * 3);
  // At the limit in bytes nothing is cut.
  clip.content = std::optional<std::string>(std::string(kClipboardTextLimit, 'a'));
  reply = run_clipboard_job(job(std::nullopt), clip.access());
  EXPECT_EQ(reply.answer["result"]["text"].get<std::string>().size(), kClipboardTextLimit);
}

TEST(ClipboardWorker, AnswersComeInQueuingOrderAndTheWorkerEndsWithItsQueue) {
  FakeClipboard clip;
  auto jobs = media::make_channel<ClipboardJob>();
  auto replies = media::make_channel<ClipboardReply>();
  auto worker = start_clipboard_worker(jobs, replies, clip.access());
  ASSERT_TRUE(worker);
  jobs->send(job(std::string("first"), 1));
  jobs->send(job(std::nullopt, 2));
  jobs->send(job(std::string("second"), 3));
  jobs->close();
  worker->join();  // ends once the queue is closed and drained
  std::vector<std::pair<std::uint64_t, json>> seen;
  while (auto r = replies->try_receive())
    seen.emplace_back(r->answer["hostCommandStartedAtMs"].get<std::uint64_t>(), r->answer["result"]);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 1u);
  EXPECT_EQ(seen[1], (std::pair<std::uint64_t, json>{2, {{"ok", true}, {"text", "first"}}}));
  EXPECT_EQ(seen[2].first, 3u);
  EXPECT_EQ(clip.writes, (std::vector<std::string>{"first", "second"}));

  // A session that stopped taking answers ends the worker too.
  auto more = media::make_channel<ClipboardJob>();
  auto closed = media::make_channel<ClipboardReply>();
  closed->close();
  auto second = start_clipboard_worker(more, closed, clip.access());
  ASSERT_TRUE(second);
  more->send(job(std::nullopt));
  second->join();
}

}  // namespace
}  // namespace korvanel::remote_desktop
