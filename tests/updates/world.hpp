/*
 * A gtest fixture whose SetUp makes a signer, starts the cloud double and points the update URL
 * and key variables at it. It also redirects config lookup into a temporary root. publish_release
 * and publish_asset then put JSON records and files on the double's update host. They sign with
 * the same key whose public half is in the environment, so the update code under test can verify
 * them. Tests rely on SetUp having run first, because the helpers dereference signer_.
 */
#pragma once
// A workstation pointed at the cloud double's update host: its own home and
// configuration, a signing key of its own, and helpers that publish signed
// releases and assets.
#include <gtest/gtest.h>

#include <memory>

#include "app/app_handle.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "config/environment.hpp"
#include "doubles/cloud/cloud_double.hpp"
#include "doubles/cloud/update_routes.hpp"
#include "updates/check.hpp"
#include "updates/signer.hpp"

namespace korvanel::testing {

class UpdateWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = Signer::make();
    if (!signer_) KORVANEL_SKIP_OR_FAIL("minisign is missing (scripts/install-deps)");
    ASSERT_TRUE(cloud_.start());
    // Both variables are unset so that values from the shell running the tests do not carry into
    // the code under test.
    env_.unset(config::kWorkspaceVariable);
    env_.unset(config::kE2eVariable);
    env_.set(updates::kTestUpdateUrlEnv, cloud_.update_url());
    // This is the public half of the key that publish_release and publish_asset sign with.
    env_.set(updates::kTestUpdateKeyEnv, signer_->public_key());
    // Config lookup goes to a directory under root_. The override lives in a unique_ptr so it is
    // made only after root_ exists.
    lookup_ = std::make_unique<config::ScopedConfigLookupOverride>(root_.path() / "korvanel");
    app_.state = std::make_shared<app::AppState>();
  }

  doubles::UpdateHost& host() { return cloud_.updates(); }
  const Signer& signer() const { return *signer_; }

  void publish_release(const std::string& version, const std::string& url = "https://example.invalid/x.nsis.zip") {
    const std::string record = json::Json{{"version", version},
                                          {"notes", "Fixes"},
                                          {"pub_date", "2026-03-04T05:06:07Z"},
                                          {"url", url}}
                                   .dump();
    // The signature covers exactly the dumped string, so the host must serve these same bytes as
    // the body.
    host().set_release(doubles::UpdateHost::File{record, signer_->sign(record, "release.json")});
  }

  // An asset on the host, signed, listed in the manifest for Linux.
  std::string publish_asset(const std::string& version, const std::string& body) {
    // For example, version "1.2.3" gives "Korvanel_1.2.3_linux.zip", and that name is signed as
    // the file name.
    const std::string name = "Korvanel_" + version + "_linux.zip";
    host().set_asset(name, doubles::UpdateHost::File{body, signer_->sign(body, name)});
    const std::string url = cloud_.update_url() + "/assets/" + name;
    // The manifest is replaced on each call, so it lists only the most recently published asset.
    host().set_manifest(json::Json{{"assets", json::Json::array({{{"os", "linux"},
                                                                   {"format", "portable-zip"},
                                                                   {"file_name", name},
                                                                   {"url", url}}})}}
                            .dump());
    return url;
  }

  // Declaration order matters here. root_ is built before lookup_ and destroyed after it, so the
  // override never outlives the directory it points into.
  IsolatedHome home_;
  TempDir root_;
  ScopedEnv env_;
  std::unique_ptr<config::ScopedConfigLookupOverride> lookup_;
  std::optional<Signer> signer_;
  doubles::CloudDouble cloud_;
  app::AppHandle app_;
};

}  // namespace korvanel::testing
