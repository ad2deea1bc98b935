#pragma once
// A private runtime folder (PROGRAMDATA), home and XDG folders for each
// test, the role arguments and executable the code under test sees, and
// the processes a test started, ended with it.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "endpoint/runtime.hpp"
#include "support/test_env.hpp"

namespace korvanel::endpoint::test {

namespace fs = std::filesystem;
using json::Json;

inline const fs::path kKorvanel = KORVANEL_TEST_KORVANEL;
inline const fs::path kHelperStandin = KORVANEL_TEST_HELPER_STANDIN;

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest();
  ~EndpointTest() override;

  fs::path runtime() const { return data_.path() / "korvanel" / "runtime"; }
  const fs::path& data() const { return data_.path(); }
  // Ends this process (by its claim: only while it still runs `binary`).
  void own(pid_t pid, const fs::path& binary);

  testing::IsolatedHome home_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
  ScopedProcessOverride process_;

 private:
  std::vector<std::pair<pid_t, fs::path>> owned_;
};

// Polls every 20 ms until `ready` holds or `timeout` passes.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The real uid a process runs as, or -1.
long process_uid(pid_t pid);

// Whether /proc still shows the process and it is no zombie.
bool process_lives(pid_t pid);

std::string show(const Result<Json>& r);

// Writes a status file as another process would.
void write_json(const fs::path& path, const Json& value);

}  // namespace korvanel::endpoint::test
