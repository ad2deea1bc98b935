#include "os/gpu_preference.hpp"

#include <gtest/gtest.h>

#include "os/fake_reg.hpp"
#include "support/test_env.hpp"

namespace korvanel::os {
namespace {

using testing::read_lines;
using testing::reg_add_line;
using testing::reg_query_line;

TEST(RegistryPathText, SlashesBecomeBackslashesAndBadBytesAreReplaced) {
  EXPECT_EQ(registry_path_text("/opt/korvanel/korvanel"), "\\opt\\korvanel\\korvanel");
  EXPECT_EQ(registry_path_text("/tmp/a\xff" "b/k"), "\\tmp\\a\xEF\xBF\xBD" "b\\k");
}

class FakeRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_fake_reg(bin_.path());
    env_.set("PATH", bin_.path().string());
    env_.set("FAKE_REG_LOG", log_.string());
  }
  testing::IsolatedHome home_;
  testing::TempDir bin_;
  std::filesystem::path log_ = bin_ / "reg.log";
  testing::ScopedEnv env_;
};

TEST_F(FakeRegTest, QueryCountsAsSetOnlyWhenItSucceedsAndNamesThePreference) {
  struct Case {
    const char* out;
    const char* code;
    bool expected;
  };
  const Case cases[] = {
      {"\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\DirectX\\UserGpuPreferences\r\n"
       "    \\opt\\k    REG_SZ    GpuPreference=2;\r\n",
       "0", true},
      {"    \\opt\\k    REG_SZ    GpuPreference=1;\r\n", "0", false},
      {"    \\opt\\k    REG_SZ    GpuPreference=2;\r\n", "1", false},
      {"", "0", false},
      {"\xff\xfe GpuPreference=2; \xff", "0", true},
  };
  for (const auto& c : cases) {
    env_.set("FAKE_REG_QUERY_OUT", c.out);
    env_.set("FAKE_REG_QUERY_CODE", c.code);
    EXPECT_EQ(gpu_preference_is_set("\\opt\\k"), c.expected) << c.out << " / exit " << c.code;
  }
  const auto lines = read_lines(log_);
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(lines[0], reg_query_line("\\opt\\k"));
}

TEST_F(FakeRegTest, WriteSendsTheHighPerformanceValueAndReportsTheExitCode) {
  EXPECT_TRUE(set_gpu_preference("\\opt\\my dir\\k"));
  env_.set("FAKE_REG_ADD_CODE", "5");
  EXPECT_FALSE(set_gpu_preference("\\opt\\k"));
  EXPECT_EQ(read_lines(log_), (std::vector<std::string>{reg_add_line("\\opt\\my dir\\k"), reg_add_line("\\opt\\k")}));
}

TEST_F(FakeRegTest, MissingToolMeansNotSetAndNotWritten) {
  env_.set("PATH", (bin_ / "empty").string());
  EXPECT_FALSE(gpu_preference_is_set("\\opt\\k"));
  EXPECT_FALSE(set_gpu_preference("\\opt\\k"));
  EXPECT_TRUE(read_lines(log_).empty());
}

}  // namespace
}  // namespace korvanel::os
