#pragma once
// A workstation pointed at an in-process cloud double: its own home (so its
// own credential store), the clock held still, the endpoints aimed at the
// double.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "cloud/device_key.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/fake_clock.hpp"
#include "cloud/keyring.hpp"
#include "doubles/cloud/cloud_double.hpp"
#include "support/test_env.hpp"

namespace korvanel::cloud {

class DoubleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_endpoints_build()) KORVANEL_SKIP_OR_FAIL("this build cannot point the cloud endpoints at a double");
    ASSERT_TRUE(cloud.start());
    env.set(kTestRelayUrlEnv, cloud.relay_url());
    env.set(kTestWebUrlEnv, cloud.web_url());
  }

  // A new device key in the store, known to the double unless told not.
  DeviceKeyBundle enrol(bool known = true, bool active = true) {
    auto bundle = generate_device_key_pair().value();
    EXPECT_TRUE(store_instance_private_key(encode_private_key_base64(bundle.key)));
    if (known) cloud.register_device(bundle.thumbprint, doubles::DeviceRecord{"instance-1", active});
    return bundle;
  }

  testing::IsolatedHome home;
  testing::ScopedEnv env;
  FakeClock clock;
  doubles::CloudDouble cloud;
  std::shared_ptr<app::AppState> state = app::new_app_state();
};

}  // namespace korvanel::cloud
