// Install health over small bundles on disk, and the role a command line
// names.
#include "endpoint/fixture.hpp"
#include "endpoint/bundle_fixture.hpp"
#include "endpoint/install_health.hpp"

namespace korvanel::endpoint::test {
namespace {

// Builds a fake bundle under data()/bundle and asks install_health_profile about a runtime record
// whose execution.currentExePath points into it, while process_ supplies the command line and the
// executable the health code may read.
class InstallHealthTest : public EndpointTest {
 protected:
  fs::path dir() const { return data() / "bundle"; }
  // Each file holds one character, because the checks below only ask whether a path exists.
  void put(const std::string& name) { write_text(dir() / name, "x"); }
  // The mode, when given, becomes execution.mode, which the agent profile falls back to for its
  // role when the command line names none.
  Json health_of(const std::string& exe_name, const std::optional<std::string>& mode = std::nullopt) {
    Json execution{{"currentExePath", (dir() / exe_name).string()}};
    if (mode) execution["mode"] = *mode;
    return install_health_profile(Json{{"execution", execution}});
  }
};

TEST_F(InstallHealthTest, CompleteDesktopBundleIsHealthy) {
  // Writing mcp-dist/index.js makes the mcp-dist folder exist, so the one recommended entry is
  // present and the status is healthy.
  for (const auto* name : {"korvanel", "korvanel-session-helper", "mcp-dist/index.js"}) put(name);
  const Json h = health_of("korvanel");
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["profile"], "desktop_bundle");
  EXPECT_EQ(h["installKind"], "desktop_workspace_bundle");
  EXPECT_EQ(h["runtimeRole"], "desktop_console");
  EXPECT_EQ(h["canonicalForEndpoint"], false);
  EXPECT_EQ(h["plannedSuccessor"], "endpoint_agent");
  EXPECT_EQ(h["installDir"], dir().string());
  EXPECT_FALSE(h.contains("reason"));
  std::vector<std::string> keys;
  for (const auto& e : h["required"]) keys.push_back(e["key"]);
  // The required entries keep this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"currentExecutable", "mainExecutable", "sessionHelper"}));
  // Index 1 is mainExecutable, expected as korvanel in the folder of the reported executable.
  EXPECT_EQ(h["required"][1]["path"], (dir() / "korvanel").string());
  EXPECT_EQ(h["recommended"], Json::parse(R"([{"key":"mcpDist","path":")" + (dir() / "mcp-dist").string() +
                                          R"(","present":true}])"));
}

// Only a recommended entry missing gives degraded, and any required entry missing gives broken,
// with both lists filled independently.
TEST_F(InstallHealthTest, MissingFilesDegradeOrBreakTheBundle) {
  put("korvanel");
  put("korvanel-session-helper");
  Json h = health_of("korvanel");
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["missingRequired"], Json::array());
  EXPECT_EQ(h["missingRecommended"], Json::array({"mcpDist"}));

  fs::remove(dir() / "korvanel-session-helper");
  h = health_of("korvanel");
  EXPECT_EQ(h["status"], "broken");
  EXPECT_EQ(h["missingRequired"], Json::array({"sessionHelper"}));
  EXPECT_EQ(h["missingRecommended"], Json::array({"mcpDist"}));

  // A path the inventory reported whose file has gone since.
  h = health_of("korvanel-deleted");
  // korvanel-deleted does not exist, so currentExecutable joins sessionHelper as missing, while
  // mainExecutable (korvanel) is still found.
  EXPECT_EQ(h["status"], "broken");
  EXPECT_EQ(h["missingRequired"], Json::array({"currentExecutable", "sessionHelper"}));
}

// "Agent" selects the agent profile although its case differs, but "my-agent" does not.
// "--Service-Host" on the command line overrides the inventory mode "interactive_app" to give the
// service role.
TEST_F(InstallHealthTest, OnlyAWholeAgentNameSelectsTheAgentProfile) {
  for (const auto* name : {"Agent", "my-agent", "korvanel-session-helper", "mcp-dist/x"}) put(name);
  process_.arguments({"/opt/korvanel/agent", "--Service-Host"});
  const Json agent = health_of("Agent", "interactive_app");
  EXPECT_EQ(agent["status"], "healthy");  // never looks for korvanel
  EXPECT_EQ(agent["profile"], "endpoint_agent");
  EXPECT_EQ(agent["installKind"], "endpoint_agent_runtime");
  EXPECT_EQ(agent["runtimeRole"], "service");
  EXPECT_EQ(agent["canonicalForEndpoint"], true);
  EXPECT_TRUE(agent["plannedSuccessor"].is_null());
  EXPECT_EQ(agent["required"].size(), 2u);

  // The name falls back to the desktop profile, which needs korvanel beside it, so mainExecutable
  // is missing.
  const Json other = health_of("my-agent");
  EXPECT_EQ(other["profile"], "desktop_bundle");
  EXPECT_EQ(other["missingRequired"], Json::array({"mainExecutable"}));
}

// With no role option on the command line, the agent role is the inventory mode, or
// interactive_app when none is given.
TEST_F(InstallHealthTest, AgentRoleFallsBackToTheInventoryMode) {
  put("agent");
  process_.arguments({"/opt/korvanel/agent"});
  EXPECT_EQ(health_of("agent", "background_process")["runtimeRole"], "background_process");
  EXPECT_EQ(health_of("agent")["runtimeRole"], "interactive_app");
}

TEST_F(InstallHealthTest, WithoutAReportedPathTheRunningExecutableIsJudged) {
  put("korvanel");
  process_.executable(dir() / "korvanel");
  // A null runtime, a non-string currentExePath and a non-object execution each make the code
  // judge process_'s executable instead. Only korvanel exists, so sessionHelper is missing and
  // each case is broken.
  for (const Json& runtime : {Json(nullptr), Json{{"execution", {{"currentExePath", 7}}}}, Json{{"execution", 1}}}) {
    const Json h = install_health_profile(runtime);
    EXPECT_EQ(h["installDir"], dir().string()) << runtime.dump();
    EXPECT_EQ(h["status"], "broken");
  }
}

// Every argument, the program name included, is matched without regard to case against an ordered
// option table. The earliest table entry found anywhere wins, so --service-host beats
// --background-host in either order. Only a whole argument matches, so "--session-helper=1" and
// "x--service-host" count for nothing. With no match the fallback is used, or interactive_app when
// there is none.
TEST(RuntimeRole, FirstOptionOfTheTableWinsWhereverItStands) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> fallback;
    std::string role;
  };
  const std::vector<Case> cases = {
      {{"korvanel", "--background-host", "--service-host"}, std::nullopt, "service"},
      {{"korvanel", "--service-host", "--background-host"}, std::nullopt, "service"},
      {{"korvanel", "--Session-Helper"}, std::nullopt, "session_helper"},
      {{"korvanel", "--maintenance-host", "--privileged-action-runner"}, std::nullopt, "privileged_runner"},
      {{"korvanel", "--background-host"}, "interactive_app", "background_host"},
      {{"--MAINTENANCE-HOST"}, std::nullopt, "maintenance_host"},  // the program name is scanned too
      {{"korvanel", "--session-helper=1", "x--service-host"}, std::nullopt, "interactive_app"},
      {{"korvanel"}, "background_process", "background_process"},
      {{}, std::nullopt, "interactive_app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_role_from(c.args, c.fallback), c.role) << ::testing::PrintToString(c.args);
  }
}

// complete_runtime replaces execution.mode with the command-line role (background_host over
// interactive_app) and adds installHealth. The health is broken because only korvanel exists.
TEST_F(InstallHealthTest, CompletingARuntimeSetsHealthAndTheRole) {
  put("korvanel");
  process_.arguments({"korvanel", "--background-host"});
  Json runtime{{"execution", {{"currentExePath", (dir() / "korvanel").string()}, {"mode", "interactive_app"}}}};
  complete_runtime(runtime);
  EXPECT_EQ(runtime["execution"]["mode"], "background_host");
  EXPECT_EQ(runtime["installHealth"]["status"], "broken");

  // A non-object runtime is turned into an object carrying both members.
  Json not_object = 5;
  complete_runtime(not_object);
  EXPECT_EQ(not_object["execution"]["mode"], "background_host");
  EXPECT_TRUE(not_object["installHealth"].is_object());
}

}  // namespace
}  // namespace korvanel::endpoint::test
