#include "endpoint/bundle_fixture.hpp"

#include <fstream>
#include <sstream>

namespace korvanel::endpoint::test {

BundleTest::BundleTest() : systemctl_(data()) {
  env_.set("ProgramFiles", (data() / "programs").string());
  write_text(exe(), "desktop executable v1");
  // Mode 0755 so staging can carry the execute bit over to the copy.
  fs::permissions(exe(), fs::perms(0755));
  write_text(desktop() / "korvanel-session-helper", "session helper v1");
  write_text(desktop() / "korvanel-maintenance-host", "maintenance host v1");
  write_text(desktop() / "mcp-dist" / "index.js", "console.log(1)");
  write_text(desktop() / "mcp-dist" / "lib" / "server.js", "export {}");
  process_.executable(exe());
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // Creates parent folders and truncates, so tests can write deep paths and overwrite larger
  // files.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace korvanel::endpoint::test
