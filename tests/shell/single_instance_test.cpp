// One instance per user: a second launch hands its arguments over and is
// told so; a crashed instance's leftovers do not block the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "shell/single_instance.hpp"
#include "support/test_env.hpp"

namespace korvanel::shell {
namespace {

// Two later launches against the same folder must both come back as Forwarded, and the primary's
// callback must see each argument list whole and in launch order; the spaces, quotes, ampersand
// and non-ASCII text show that nothing is split or re-escaped on the way.
TEST(SingleInstance, SecondLaunchForwardsItsArguments) {
  testing::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), {"korvanel"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  auto& primary = std::get<std::unique_ptr<SingleInstance>>(*first);

  // The test waits for the callback's results rather than reading them right after acquire, so
  // `received` is guarded by the mutex and the arrival of each list is signalled through cv.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  primary->start([&](std::vector<std::string> args) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(args));
    cv.notify_all();
  });

  const std::vector<std::string> args = {"korvanel", "korvanel://auth/callback?code=a b&nonce=\"n\"", "--background-host",
                                         "ünïcode"};
  auto second = SingleInstance::acquire(dir.path(), args);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
  auto third = SingleInstance::acquire(dir.path(), {"korvanel"});
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*third));

  std::unique_lock lock(mutex);
  // Waits at most five seconds for both lists; the predicate also covers a notify that came before
  // the wait started.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() == 2; }));
  EXPECT_EQ(received[0], args);
  EXPECT_EQ(received[1], std::vector<std::string>{"korvanel"});

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "instance.sock").c_str(), &st), 0);
  // Any group or other permission bit on the socket fails this check.
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may connect";
}

TEST(SingleInstance, NextStartAfterTheFirstEndedBecomesPrimary) {
  testing::TempDir dir;
  {
    // The inner block destroys the first handle before acquire is called again on the same folder,
    // which must then return a primary handle and not Forwarded.
    auto first = SingleInstance::acquire(dir.path(), {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  }
  // A socket file left behind (as after a crash) is taken over.
  auto again = SingleInstance::acquire(dir.path(), {});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

TEST(SingleInstance, Messages) {
  // The round trip covers an empty string, an embedded quote and a newline; the rejected inputs
  // are an array of numbers, an object, and an array left unterminated.
  const std::vector<std::string> args = {"", "a\"b", "line\nbreak"};
  auto decoded = decode_arguments(encode_arguments(args));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, args);
  EXPECT_FALSE(decode_arguments("[1,2]").has_value());
  EXPECT_FALSE(decode_arguments("{\"a\":1}").has_value());
  EXPECT_FALSE(decode_arguments("[\"a\"").has_value());
}

TEST(SingleInstance, FolderIsPrivate) {
  testing::IsolatedHome home;
  auto folder = instance_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may enter is refused.
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(instance_folder().has_value());
}

}  // namespace
}  // namespace korvanel::shell
