#pragma once
// A desktop bundle of small files (the running executable is a stand-in
// the code under test is told it runs), an install folder under a private
// ProgramFiles, and the fake systemctl first on PATH.
#include <string>

#include "endpoint/fake_systemctl.hpp"
#include "endpoint/fixture.hpp"

namespace korvanel::endpoint::test {

class BundleTest : public EndpointTest {
 protected:
  BundleTest();

  fs::path desktop() const { return data() / "desktop"; }
  fs::path exe() const { return desktop() / "korvanel"; }
  // /opt/korvanel/agent's stand-in.
  fs::path install_binary() const { return data() / "programs" / "korvanel" / "agent"; }
  fs::path bundle() const { return runtime() / "endpoint-agent-bundle"; }

  FakeSystemctl systemctl_;
};

std::string file_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

}  // namespace korvanel::endpoint::test
