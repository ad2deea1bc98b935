/*
 * Tests the custom workflows file: where it is placed, how unreadable content is handled, how a
 * list is written and read back, and what a failed write reports. The fixture creates a temporary
 * app/bin folder, points the configuration lookup at a program inside it and unsets the workspace
 * variable. Each test therefore starts with no configuration file, and the workflows file sits
 * beside the program. Helpers write raw text to that file and read it back, so the file content
 * can be compared byte for byte.
 */
#include "config/workflows.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/environment.hpp"
#include "support/test_env.hpp"

namespace korvanel::config {
namespace {

namespace fs = std::filesystem;
using json::Json;

class WorkflowsTest : public ::testing::Test {
 protected:
  // ScopedConfigLookupOverride makes the lookup resolve from bin_/korvanel, as if the program had
  // been started there. It is declared last, so it is built after bin_ exists.
  WorkflowsTest() : bin_(tree_.path() / "app/bin"), lookup_(bin_ / "korvanel") {
    fs::create_directories(bin_);
    // A workspace value left in the environment from outside could change which file is used, so
    // it is unset for every test.
    env_.unset(kWorkspaceVariable);
  }
  fs::path file() const { return bin_ / "korvanel-workflows.json"; }
  void write(std::string_view text) {
    std::ofstream out(file(), std::ios::binary);
    out << text;
  }
  // The "<unreadable>" fallback makes a missing file fail the text comparisons with a visible
  // value instead of an empty string.
  std::string text() const { return read_file(file()).value_or("<unreadable>"); }

  testing::IsolatedHome home_;
  testing::TempDir tree_;
  fs::path bin_;
  testing::ScopedEnv env_;
  ScopedConfigLookupOverride lookup_;
};

TEST_F(WorkflowsTest, LivesBesideTheConfigurationFile) {
  EXPECT_EQ(custom_workflows_path(), file());
  // A configuration file found in an ancestor moves the workflows file with it.
  std::ofstream(tree_.path() / "app/korvanel.json") << "{}";
  EXPECT_EQ(custom_workflows_path(), tree_.path() / "app/korvanel-workflows.json");
}

TEST_F(WorkflowsTest, UnreadableFileLoadsEmptyAndIsLeftAlone) {
  // Each case cannot be read as a list: an empty text, an object, a truncated array, two top-level
  // values, a leading byte-order mark, an invalid UTF-8 byte and a duplicate key. Each must load
  // as an empty array, and the read must not rewrite the file.
  const char* cases[] = {"", R"({"id": "w"})", "[1, 2", "[1] [2]", "\xEF\xBB\xBF[]", "[\"\xff\"]",
                         R"([{"id": 1, "id": 2}])"};
  auto none = get_custom_workflows_cmd();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array()) << "no file";
  for (const char* content : cases) {
    write(content);
    auto list = get_custom_workflows_cmd();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, Json::array()) << content;
    EXPECT_EQ(text(), content);
  }
}

TEST_F(WorkflowsTest, ElementsOfAnyShapeRoundTripWithMembersSortedByName) {
  auto list = json::parse_json(R"([{"id": "w1", "name": "Deploy", "description": "d", "Zed": [], "nested": {"b": 1, "a": null}},
                                    3, "text", [true, 1.5], null])");
  ASSERT_TRUE(list);
  // The elements are saved as given, not checked against any workflow shape. The expected text
  // shows members sorted by byte order, so "Zed" comes before "description", with a two-space
  // indent and nested objects sorted as well.
  auto saved = save_custom_workflows_cmd(list->get<std::vector<Json>>());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json(true));
  EXPECT_EQ(text(), R"([
  {
    "Zed": [],
    "description": "d",
    "id": "w1",
    "name": "Deploy",
    "nested": {
      "a": null,
      "b": 1
    }
  },
  3,
  "text",
  [
    true,
    1.5
  ],
  null
])");
  EXPECT_EQ(*get_custom_workflows_cmd(), *list);
}

TEST_F(WorkflowsTest, EmptyListIsWrittenAsBrackets) {
  ASSERT_TRUE(save_custom_workflows({}));
  EXPECT_EQ(text(), "[]");
  EXPECT_EQ(*get_custom_workflows_cmd(), Json::array());
}

TEST_F(WorkflowsTest, WorkspaceInstancesWriteItToo) {
  env_.set(kWorkspaceVariable, "/some/workspace");
  ASSERT_TRUE(save_custom_workflows({Json("w")}));
  EXPECT_EQ(text(), "[\n  \"w\"\n]");
}

TEST_F(WorkflowsTest, UnreadableFileIsSetAsideBeforeASave) {
  write("[{\"id\": \"w1\"}, {\"id\": ");
  // Before the new list is written, the unreadable file is copied aside under a name starting
  // "korvanel-workflows.json.corrupt-". The loop checks that exactly one copy exists and that it
  // holds the old bytes unchanged.
  ASSERT_TRUE(save_custom_workflows({Json("new")}));
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(bin_)) {
    if (entry.path().filename().string().starts_with("korvanel-workflows.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(read_file(entry.path()).value_or(""), "[{\"id\": \"w1\"}, {\"id\": ");
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(load_custom_workflows(), std::vector<Json>{Json("new")});
}

TEST_F(WorkflowsTest, WriteFailureNamesTheSystemReason) {
  // A directory created at the file's own path makes the write fail. The error ends with the
  // system's text, and a later read treats the path as holding no list.
  fs::create_directories(file());
  auto saved = save_custom_workflows_cmd({Json(1)});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to write workflows: Is a directory");
  EXPECT_EQ(*get_custom_workflows_cmd(), Json::array());
}

}  // namespace
}  // namespace korvanel::config
