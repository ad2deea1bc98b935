// The controller client's pure parts: which base a path goes to, how ids
// become path segments, and the texts of refused and undecodable answers.
#include "controller/api_client.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "cloud/endpoints.hpp"
#include "controller/commands.hpp"
#include "support/test_env.hpp"

namespace korvanel::controller {
namespace {

// For each path, uses_relay_base chooses the listener, and controller_api_url joins the release
// base for it with the path unchanged. Prefix rules differ: "/api/instancesX" and
// "/api/orgs/default" go to the web base, while "/api/controllersX" and "/api/snippetsX" go to the
// relay. "/api/plan" and "/api/audit" use the relay only when they match exactly.
TEST(ControllerApiUrl, EachPathGoesToTheBaseItsRuleNames) {
  struct Case {
    const char* path;
    bool relay;
  };
  const std::vector<Case> cases = {
      {"/api/instances", true},
      {"/api/instances/abc/media-session", true},
      {"/api/instancesX", false},
      {"/api/discovery/overview", true},
      {"/api/discovery", false},
      {"/api/org", true},
      {"/api/orgs", true},
      {"/api/org/members", true},
      {"/api/org/security-policy", true},
      {"/api/orgs/default", false},
      {"/api/organizations", false},
      {"/api/controllers", true},
      {"/api/controllersX", true},
      {"/api/controllers/ctrl-1", true},
      {"/api/device", false},
      {"/api/device/pending-rotations", true},
      {"/api/plan", true},
      {"/api/plan/x", false},
      {"/api/audit", true},
      {"/api/audit/1", false},
      {"/api/workers", true},
      {"/api/workers/w", true},
      {"/api/task-schedules/s", true},
      {"/api/runbooks", true},
      {"/api/investigations/i", true},
      {"/api/prompts", true},
      {"/api/snippets", true},
      {"/api/snippets/abc", true},
      {"/api/snippetsX", true},
      {"/api/endpoint-operations", false},
      {"/api/endpoint-operations/templates", true},
      {"/api/groups", false},
      {"/api/groups/g", false},
      {"/api/tags/i", false},
      {"/status/i", false},
  };
  // Both test URL overrides are removed, so the expected bases are the release ones. ScopedEnv
  // puts the old values back when the test ends.
  korvanel::testing::ScopedEnv env;
  env.unset(cloud::kTestRelayUrlEnv);
  env.unset(cloud::kTestWebUrlEnv);
  for (const auto& c : cases) {
    EXPECT_EQ(uses_relay_base(c.path), c.relay) << c.path;
    const std::string base(c.relay ? cloud::kReleaseRelayBase : cloud::kReleaseWebBase);
    EXPECT_EQ(controller_api_url(c.path), base + c.path) << c.path;
  }
}

TEST(ControllerPath, IdsBecomeOneEncodedSegmentAndRouteNamesAreRefused) {
  struct Case {
    std::string id;
    std::string path;  // empty: refused
  };
  // The id is percent-encoded into a single segment, so "/", "?", "#", a space and "%" cannot
  // reach another route or add a query. For example, "../org/security-policy" stays under
  // /api/controllers. Only an empty id, "." and ".." are refused; "..." passes.
  const std::vector<Case> cases = {
      {"ctrl-1", "/api/controllers/ctrl-1"},
      {"a/b", "/api/controllers/a%2Fb"},
      {"x?scope=all", "/api/controllers/x%3Fscope%3Dall"},
      {"x#frag", "/api/controllers/x%23frag"},
      {"../org/security-policy", "/api/controllers/..%2Forg%2Fsecurity-policy"},
      {"a b%", "/api/controllers/a%20b%25"},
      {"...", "/api/controllers/..."},
      {"", ""},
      {".", ""},
      {"..", ""},
  };
  for (const auto& c : cases) {
    const auto path = controller_path("/api/controllers/{}", {{"controllerDeviceId", c.id}});
    if (c.path.empty()) {
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error(), "controllerDeviceId is required");
    } else {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(ControllerErrors, RefusedAnswersReadAsTheirFixedTexts) {
  struct Case {
    long status;
    std::string body;
    std::string text;
  };
  // A 401 always reads "Sign in again to continue", whatever its body. Some 403 codes, including
  // both cases of "forbidden", map to fixed texts. Any other string error code is shown as it is,
  // and a non-string error or a non-JSON body is shown raw. The status text comes from the code,
  // and 599 has none.
  const std::vector<Case> cases = {
      {401, R"({"error":"invalid_token"})", "GET /api/org failed (401 Unauthorized): Sign in again to continue"},
      {401, "", "GET /api/org failed (401 Unauthorized): Sign in again to continue"},
      {403, R"({"error":"fresh_auth_required"})",
       "GET /api/org failed (403 Forbidden): Recent reauthentication is required for this action"},
      {403, R"({"error":"trusted_controller_required"})",
       "GET /api/org failed (403 Forbidden): This action requires a trusted controller"},
      {403, R"({"error":"forbidden"})",
       "GET /api/org failed (403 Forbidden): You do not have enough permission in this organization"},
      {403, R"({"error":"Forbidden"})",
       "GET /api/org failed (403 Forbidden): You do not have enough permission in this organization"},
      {403, R"({"error":"org_locked"})", "GET /api/org failed (403 Forbidden): org_locked"},
      {403, R"({"error":7})", R"(GET /api/org failed (403 Forbidden): {"error":7})"},
      {403, "nope", "GET /api/org failed (403 Forbidden): nope"},
      {500, "", "GET /api/org failed (500 Internal Server Error): "},
      {409, R"({"error":"conflict","detail":"x"})", "GET /api/org failed (409 Conflict): conflict"},
      {599, "odd", "GET /api/org failed (599 <unknown status code>): odd"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_controller_response({c.status, c.body}, "GET", "/api/org");
    ASSERT_FALSE(decoded) << c.status << " " << c.body;
    EXPECT_EQ(decoded.error(), c.text);
  }
}

TEST(ControllerErrors, A2xxAnswerMustBeJson) {
  // A 2xx status does not make an empty or non-JSON body acceptable. The error prefix names the
  // method and the path, and a 201 with a JSON object decodes to that object.
  const auto empty = decode_controller_response({200, ""}, "DELETE", "/api/groups/g");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Invalid JSON response for DELETE /api/groups/g: ")) << empty.error();
  const auto text = decode_controller_response({204, "done"}, "POST", "/api/snippets");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Invalid JSON response for POST /api/snippets: ")) << text.error();
  const auto value = decode_controller_response({201, R"({"id":"s-1"})"}, "POST", "/api/snippets");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["id"], "s-1");
}

TEST(DiscoveryScope, OnlyAllInAnyCaseIsAll) {
  // Only "all" in any letter case maps to "all". Surrounding spaces, an empty value or any other
  // word falls back to "assigned".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"all", "all"}, {"ALL", "all"}, {"All", "all"}, {"all ", "assigned"}, {" all", "assigned"},
      {"", "assigned"}, {"assigned", "assigned"}, {"everything", "assigned"},
  };
  for (const auto& [given, sent] : cases) EXPECT_EQ(normalize_discovery_scope(given), sent) << "'" << given << "'";
}

TEST(FormQuery, EncodesWhatParsingReadsBack) {
  // Keys are encoded like values ("x+y" becomes "x%2By"), and a space becomes "+". Reserved
  // characters and the UTF-8 bytes of "é" are percent-encoded, and an empty value is still written
  // as "eventType=". Parsing the result gives back the same pairs in the same order.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"limit", "200"}, {"eventType", ""}, {"siteId", "a b&c=d/é"}, {"x+y", "%"}};
  const std::string encoded = form_encode_query(pairs);
  EXPECT_EQ(encoded, "limit=200&eventType=&siteId=a+b%26c%3Dd%2F%C3%A9&x%2By=%25");
  EXPECT_EQ(parse_form_query(encoded), pairs);
  EXPECT_EQ(form_encode_query({}), "");
}

}  // namespace
}  // namespace korvanel::controller
