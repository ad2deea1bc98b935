// The bridge socket's messages on their own: reading a browser's frames and
// listen options, the shapes sent back, the numbering of preview frames, and
// one invoke run on the blocking pool.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/remote_messages.hpp"
#include "base/runtime_asio.hpp"
#include "remote/proxy_dispatch.hpp"
#include "remote/proxy_messages.hpp"
#include "support/mutation_fuzz.hpp"

namespace korvanel::remote {
namespace {

using namespace std::chrono_literals;

// Each case is parsed and, when readable, flattened into one summary string so a single comparison
// checks all six fields; an array frame gives its fields by position (id, type, cmd, args, event,
// options), and a seventh element makes it unreadable.
TEST(ProxyMessages, FramesAsObjectsOrArrays) {
  struct Case {
    std::string text;
    bool ok;
    std::string summary;  // id|type|cmd|args|event|options of a readable frame
  };
  // Absent optional fields print as "-", so a null id and a missing id both print "-" (the third
  // case), and present JSON values print through dump().
  const auto summary = [](const ProxyMessage& m) {
    const auto text = [](const std::optional<json::Json>& v) { return v ? v->dump() : std::string("-"); };
    return (m.id ? std::to_string(*m.id) : "-") + "|" + m.type + "|" + m.cmd.value_or("-") + "|" + text(m.args) +
           "|" + m.event.value_or("-") + "|" + text(m.options);
  };
  // The unreadable cases include a missing type, a negative or fractional id, a non-string cmd, a
  // repeated key, a bare string and truncated JSON; an unknown key such as "extra" is simply
  // ignored.
  const Case cases[] = {
      {R"({"id":3,"type":"invoke","cmd":"get_config","args":{"a":1},"extra":true})", true,
       R"(3|invoke|get_config|{"a":1}|-|-)"},
      {R"({"type":"listen","event":"pty-data-term-1","options":{"afterSeq":5}})", true,
       R"(-|listen|-|-|pty-data-term-1|{"afterSeq":5})"},
      {R"({"type":"invoke","id":null,"args":null})", true, "-|invoke|-|-|-|-"},
      {R"([1,"invoke","pty_write",{"termId":"term-1"}])", true, R"(1|invoke|pty_write|{"termId":"term-1"}|-|-)"},
      {R"([null,"listen",null,null,"x",{"k":[]}])", true, R"(-|listen|-|-|x|{"k":[]})"},
      {R"([1,"invoke",null,null,null,null,"seventh"])", false, ""},
      {R"([1])", false, ""},
      {R"({"id":1})", false, ""},
      {R"({"id":-1,"type":"invoke"})", false, ""},
      {R"({"id":1.5,"type":"invoke"})", false, ""},
      {R"({"type":"invoke","cmd":7})", false, ""},
      {R"({"type":"invoke","type":"listen"})", false, ""},
      {R"("invoke")", false, ""},
      {"{", false, ""},
  };
  // ASSERT stops at the first case whose readability differs from the table, and the frame text is
  // streamed into the message so the failing case is named.
  for (const auto& c : cases) {
    auto message = parse_proxy_message(c.text);
    ASSERT_EQ(message.has_value(), c.ok) << c.text;
    if (message) EXPECT_EQ(summary(*message), c.summary) << c.text;
  }
}

// Only non-negative integers fill a field; strings, fractions, negatives and nulls leave it empty,
// unknown keys are ignored, and options that are not an object, or are absent, leave every field
// empty.
TEST(ProxyMessages, ListenOptionsCountOnlyUnsignedIntegers) {
  const auto read = [](const char* text) { return read_listen_options(json::Json::parse(text)); };
  const auto given = read(R"({"afterSeq":0,"maxWidth":800,"quality":70,"intervalMs":10,"other":1})");
  EXPECT_EQ(given.after_seq, 0u);
  EXPECT_EQ(given.max_width, 800u);
  EXPECT_EQ(given.quality, 70u);
  EXPECT_EQ(given.interval_ms, 10u);
  const auto odd = read(R"({"afterSeq":-1,"maxWidth":"800","quality":70.5,"intervalMs":null})");
  EXPECT_FALSE(odd.after_seq || odd.max_width || odd.quality || odd.interval_ms);
  EXPECT_FALSE(read("[5]").after_seq);
  EXPECT_FALSE(read_listen_options(std::nullopt).after_seq);

  struct Interval {
    std::optional<std::uint64_t> asked;
    std::chrono::milliseconds used;
  };
  // Traced: no interval gives 125 ms, 10 is raised to 40, 40 and 300 are kept, and both 5000 and
  // UINT64_MAX are lowered to 1000 ms.
  for (const auto& c : {Interval{std::nullopt, 125ms}, Interval{10, 40ms}, Interval{40, 40ms}, Interval{300, 300ms},
                        Interval{5000, 1000ms}, Interval{UINT64_MAX, 1000ms}}) {
    ListenOptions options;
    options.interval_ms = c.asked;
    EXPECT_EQ(preview_interval(options), c.used) << c.asked.value_or(0);
  }
}

// Result and error messages dump with their keys in alphabetical order (data, id, type), whatever
// order the payload was built in.
TEST(ProxyMessages, AnswersAndEventsHaveSortedKeys) {
  EXPECT_EQ(json::dump_compact(app::proxy_result_message(7, json::Json{{"b", 1}, {"a", 2}})),
            R"({"data":{"a":2,"b":1},"id":7,"type":"result"})");
  EXPECT_EQ(json::dump_compact(app::proxy_error_message(0, "Missing arg: termId")),
            R"({"data":"Missing arg: termId","id":0,"type":"error"})");
  EXPECT_EQ(app::proxy_event_text("pty-exit-term-1", nullptr), R"({"event":"pty-exit-term-1","payload":null,"type":"event"})");
  // A missing seq is written as null rather than left out.
  EXPECT_EQ(json::dump_compact(terminal_data_payload("aGk=", std::nullopt, true)),
            R"({"data":"aGk=","seq":null,"snapshot":true})");
  // The farewell keeps the key order it is known by.
  EXPECT_EQ(app::kKickedMessage, R"({"type":"event","event":"kicked","payload":{}})");
}

// Traced with last starting at 0: a sequence equal to last is not sent; a frame without one gets
// last + 1 and previewCached false; a larger given number such as 9 is kept and becomes last; a
// non-numeric "9" counts as absent and gets 10; a non-object frame goes out unchanged yet still
// moves last to 11.
TEST(ProxyMessages, PreviewFramesAreNumberedOnceAndNeverRepeated) {
  struct Step {
    std::string frame;
    std::string sent;  // empty: not sent
    std::uint64_t last_after;
  };
  // One polling loop's frames in turn.
  const Step steps[] = {
      {R"({"previewSequence":0,"image":"x"})", "", 0},  // the same as the start
      {R"({"image":"a"})", R"({"image":"a","previewCached":false,"previewSequence":1})", 1},
      {R"({"image":"b","previewCached":true})", R"({"image":"b","previewCached":true,"previewSequence":2})", 2},
      {R"({"image":"c","previewSequence":2})", "", 2},
      {R"({"image":"d","previewSequence":9,"previewCached":true})",
       R"({"image":"d","previewCached":true,"previewSequence":9})", 9},
      {R"({"image":"e","previewSequence":"9"})", R"({"image":"e","previewCached":false,"previewSequence":10})", 10},
      {R"([1,2])", "[1,2]", 11},
  };
  // last is carried from step to step, as one polling loop's counter would be.
  std::uint64_t last = 0;
  for (const auto& step : steps) {
    auto sent = number_preview_frame(json::Json::parse(step.frame), last);
    EXPECT_EQ(sent ? sent->dump() : std::string(), step.sent) << step.frame;
    EXPECT_EQ(last, step.last_after) << step.frame;
  }
}

// Each call spawns a coroutine on the runtime that awaits run_proxy_dispatch_blocking and hands
// its Result back through a promise, while the test thread waits up to ten seconds for it.
TEST(ProxyDispatchJob, EveryInvokeGetsAnAnswer) {
  Runtime runtime(1, 2);
  const auto run = [&](ProxyDispatch dispatch, std::string cmd, json::Json args) {
    std::promise<Result<json::Json>> done;
    auto outcome = done.get_future();
    // run always ends in outcome.get(), which blocks until set_value, so the captured references
    // to runtime and done stay valid for as long as the coroutine uses them.
    runtime.spawn("proxy dispatch", [&runtime, &done, dispatch = std::move(dispatch), cmd = std::move(cmd),
                   args = std::move(args)]() -> asio::awaitable<void> {
      done.set_value(co_await run_proxy_dispatch_blocking(runtime, dispatch, cmd, args));
    });
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
    return outcome.get();
  };
  // Set inside the dispatch, so comparing it with the test thread's id shows the command ran on
  // another thread.
  std::thread::id pool_thread;
  auto echoed = run(
      [&](const std::string& cmd, const json::Json& args) -> Result<json::Json> {
        pool_thread = std::this_thread::get_id();
        return json::Json{{"cmd", cmd}, {"args", args}};
      },
      "get_config", json::Json{{"a", 1}});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->dump(), R"({"args":{"a":1},"cmd":"get_config"})");
  EXPECT_NE(pool_thread, std::this_thread::get_id());

  // A failed Result keeps its message; a std::exception is wrapped as "Remote command <cmd>
  // failed: <what>"; a thrown non-exception gives the same text without a reason; a null dispatch
  // answers that commands are not available yet.
  EXPECT_EQ(run([](const std::string&, const json::Json&) -> Result<json::Json> { return fail("Missing arg: termId"); },
                "pty_write", nullptr)
                .error(),
            "Missing arg: termId");
  EXPECT_EQ(run([](const std::string&, const json::Json&) -> Result<json::Json> { throw std::runtime_error("boom"); },
                "get_usage_cmd", nullptr)
                .error(),
            "Remote command get_usage_cmd failed: boom");
  EXPECT_EQ(run([](const std::string&, const json::Json&) -> Result<json::Json> { throw 42; }, "x", nullptr).error(),
            "Remote command x failed");
  EXPECT_EQ(run(nullptr, "get_config", nullptr).error(), "Remote commands are not available yet");
}

// What the bridge socket does with a browser's frame, on mutated frames: a
// message or a reason, never a crash; a message read has its type, and its
// listen options read without fault.
TEST(ProxyMessagesFuzz, MutatedFramesNeverCrashTheReader) {
  // The seeds cover object and array frames, each kind of listen options, and afterSeq at
  // UINT64_MAX.
  const std::vector<std::string> seeds = {
      R"({"id":1,"type":"invoke","cmd":"read_file_cmd","args":{"path":"/tmp/x"}})",
      R"({"type":"listen","event":"pty-data-7","options":{"afterSeq":12}})",
      R"({"type":"listen","event":"desktop-preview-stream","options":{"maxWidth":640,"quality":70,"intervalMs":40}})",
      R"({"type":"unlisten","event":"pty-exit-7"})",
      R"([3,"invoke","get_config",{},null,null])",
      R"([null,"listen",null,null,"pty-data-1",{"afterSeq":18446744073709551615}])",
  };
  // The tokens add one past UINT64_MAX, a negative, a fraction, a huge exponent, an escaped NUL
  // and a lone 0xff byte to the mutations.
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1", "1.5", "1e30",
                                           "18446744073709551616", "\"type\":", "\"invoke\"", "\"id\":",
                                           "\"options\":", "\\u0000", "\xff"};
  // An unreadable text must come with a non-empty reason; a readable one has its options run
  // through read_listen_options and preview_interval, whose result is dropped because only
  // finishing without a crash is checked.
  const auto run = korvanel::testing::run_mutation_fuzz(seeds, tokens, [](const std::string& text) {
    auto message = parse_proxy_message(text);
    if (!message) {
      EXPECT_FALSE(message.error().empty());
      return;
    }
    const auto options = read_listen_options(message->options);
    (void)preview_interval(options);
  });
  // Guards against a fuzz run that passes only because it tried almost nothing.
  EXPECT_GT(run.inputs, 100u);
}

}  // namespace
}  // namespace korvanel::remote
