#include "endpoint/fixture.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "endpoint/liveness.hpp"

namespace korvanel::endpoint::test {

EndpointTest::EndpointTest() {
  env_.set("PROGRAMDATA", data_.path().string());
  env_.unset("ProgramFiles");
  process_.arguments({"korvanel"});
}

EndpointTest::~EndpointTest() {
  for (const auto& [pid, binary] : owned_) {
    stop_claimed_process(ProcessClaim{static_cast<std::uint32_t>(pid), std::nullopt, binary.string()});
  }
}

void EndpointTest::own(pid_t pid, const fs::path& binary) { owned_.emplace_back(pid, binary); }

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

long process_uid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      fields >> uid;
      return uid;
    }
  }
  return -1;
}

bool process_lives(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::string show(const Result<Json>& r) { return r ? "ok " + json::dump_compact(*r) : "error " + r.error(); }

void write_json(const fs::path& path, const Json& value) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, json::dump_pretty(value)));
}

}  // namespace korvanel::endpoint::test
