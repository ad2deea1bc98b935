#pragma once
// Starts an endpoint role of this program as a process of its own that
// outlives the caller: in a new session, with standard streams on
// /dev/null, reparented at once (so it is never the caller's zombie), and
// optionally as another account. Switching accounts needs a fork that
// drops privileges before exec, which the general process module does not
// offer; this is the one place that does it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel::endpoint {

struct SpawnAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
  std::string shell;
};

struct SpawnRequest {
  // argv[0] is the path of the program.
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> env;
  std::optional<SpawnAccount> account;
};

// The account's groups, its primary group and its id, as initgroups would
// set them. Fails with "message (errno N)".
Result<SpawnAccount> account_of(uid_t uid);

// The started process's id, once it has exec'd. A failed step in the child
// (changing groups or user, the working folder, exec) fails the call with
// "<step> failed: <system message> (errno N)".
Result<pid_t> spawn_role_process(const SpawnRequest& request);

}  // namespace korvanel::endpoint
