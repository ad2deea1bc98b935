/*
 * Helpers shared by the authorization tests: an operator configuration, a step-up token placed
 * straight into the state's cache, a search of files for a secret, and a writer of approval
 * records.
 */
#include "endpoint/authorization_fixture.hpp"

#include <fstream>
#include <sstream>

#include "base/clock.hpp"

namespace korvanel::endpoint::test {

void configure_operator(config::Config& c, const std::string& role) {
  c.cloud_instance_id = "instance-1";
  c.cloud_user_email = "user@example.test";
  c.cloud_enabled = true;
  c.cloud_controller_enabled = true;
  c.cloud_controller_device_id = "controller-device-1";
  c.cloud_controller_email = "  Admin@Example.TEST ";
  c.cloud_controller_org_id = "org-1";
  c.cloud_controller_org_name = "Org One";
  c.cloud_controller_org_role = role;
}

// The expiry is now_ms() plus left_ms, computed signed so a negative left_ms gives an expiry in
// the past. E.g. 300'000 gives five minutes.
void give_step_up(app::AppState& state, std::int64_t left_ms) {
  state.step_up_token_cache.set(
      app::TokenCache{kStepUpSecret, static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms()) + left_ms)});
}

std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error during the walk ends it quietly, with the matches found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

fs::path write_record(const fs::path& dir, const std::string& name, const Json& record) {
  const fs::path path = dir / name;
  write_json(path, record);
  return path;
}

}  // namespace korvanel::endpoint::test
