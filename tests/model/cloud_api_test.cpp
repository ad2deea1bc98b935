/*
 * Checks the parsers for cloud API answers and the token lifetime helpers built on them. Each
 * parser returns a Result whose error text starts with a prefix for that call, followed by a
 * reason naming the field, the path inside the answer or the expected record. Null optional
 * members read as absent, and unknown members are skipped. token_expiry_ms turns an expiresIn in
 * seconds into an absolute millisecond expiry, and token_reusable and step_up_expires_in decide
 * how long an answer is used.
 */
#include "model/cloud_api.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvanel::model {
namespace {

TEST(CloudAnswers, MalformedAnswersFailWithTheCallsPrefix) {
  // Turns a Result into its error text, or an empty string on success, so a body that was wrongly
  // accepted fails the non-empty check below instead of calling error() on a value.
  const auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  struct Row {
    std::string error;
    const char* prefix;
    const char* reason;
  };
  // Rows cover a fractional expiresIn, a body that is not an object, a repeated key, text after
  // the object (its reason names the line), an integer one past the int64 maximum, missing
  // required members, and wrong types in nested members, whose reasons give the path as "at
  // `member`".
  const Row rows[] = {
      {error_of(parse_device_token_response(R"({"accessToken": "t", "expiresIn": 3600.5})")),
       "Invalid device token response: ", "expiresIn"},
      {error_of(parse_device_token_response("5")), "Invalid device token response: ",
       "expected struct DeviceTokenResponse"},
      {error_of(parse_device_token_response(R"({"accessToken": "t", "accessToken": "u"})")),
       "Invalid device token response: ", "duplicate field `accessToken`"},
      {error_of(parse_device_token_response(R"({"accessToken": "t"} x)")), "Invalid device token response: ",
       "line 1"},
      {error_of(parse_device_token_response(R"({"accessToken": "t", "expiresIn": 9223372036854775808})")),
       "Invalid device token response: ", "expiresIn"},
      {error_of(parse_device_exchange_response(R"({"accessToken": "t"})")), "Invalid device exchange response: ",
       "missing field `instanceId`"},
      {error_of(parse_device_exchange_response(R"({"instanceId": "i", "accessToken": "t", "email": 1})")),
       "Invalid device exchange response: ", "at `email`"},
      {error_of(parse_controller_token_response(R"({"expiresIn": 1})")), "Invalid controller token response: ",
       "missing field `accessToken`"},
      {error_of(parse_controller_step_up_response(R"({"accessToken": null})")),
       "Invalid controller step-up response: ", "accessToken"},
      {error_of(parse_controller_exchange_response(R"({"accessToken": "t"})")),
       "Invalid controller exchange response: ", "missing field `controllerDeviceId`"},
      {error_of(parse_controller_profile_response(R"({"id": "u"})")), "Invalid controller profile response: ",
       "missing field `email`"},
      {error_of(parse_controller_profile_response(R"({"id": "u", "email": "e", "activeOrganization": {
          "organizationId": "o", "organizationName": "n", "role": "r", "isPersonal": false, "organizationType": "t",
          "billingModel": "b", "ownershipModel": "w", "effectivePlan": "p", "effectivePlanSource": "s",
          "enforcedPlan": "e"}})")),
       "Invalid controller profile response: ", "missing field `planModelAligned` at `activeOrganization`"},
      {error_of(parse_controller_profile_response(R"({"id": "u", "email": "e", "controllerDevice": []})")),
       "Invalid controller profile response: ", "expected struct ControllerProfileDevice at `controllerDevice`"},
  };
  for (const auto& row : rows) {
    // Stops at the first body that was accepted, since the prefix and reason checks would only
    // report an empty string.
    ASSERT_FALSE(row.error.empty()) << row.prefix << row.reason;
    EXPECT_TRUE(row.error.starts_with(row.prefix)) << row.error;
    EXPECT_NE(row.error.find(row.reason), std::string::npos) << row.error;
  }
}

TEST(CloudAnswers, OptionalMembersAndExtrasIgnored) {
  // An empty accessToken still counts as present, and the "extra" member is ignored whatever its
  // shape.
  auto exchange = parse_device_exchange_response(
      R"({"instanceId": "i", "accessToken": "", "email": null, "extra": {"any": [1]}, "expiresIn": null})");
  ASSERT_TRUE(exchange) << exchange.error();
  EXPECT_EQ(exchange->instance_id, "i");
  EXPECT_TRUE(exchange->access_token.empty());
  EXPECT_FALSE(exchange->email);
  EXPECT_FALSE(exchange->expires_in);

  auto profile = parse_controller_profile_response(
      R"({"id": "u", "email": "e", "activeOrganization": null, "controllerDevice": {"type": "phone", "x": 1}})");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->active_organization);
  ASSERT_TRUE(profile->controller_device);
  EXPECT_EQ(profile->controller_device->type, "phone");
  // The unknown "x" inside controllerDevice is skipped, and the absent id reads as an empty
  // optional.
  EXPECT_FALSE(profile->controller_device->id);
}

TEST(CloudAnswers, ExpiryArithmeticSaturatesAndDefaults) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t now;
    std::optional<std::int64_t> expires_in;
    std::uint64_t fallback_ms;
    std::uint64_t expected;
  };
  // Worked rows: 1000 ms plus 3600 s gives 3,601,000; a missing or negative expiresIn uses the
  // fallback (1000 + 300,000 = 301,000, or 1000 + 120,000 = 121,000); 0 expires at once; kI64Max
  // seconds times 1000 and kMax - 10 plus 1000 both overflow and saturate at kMax.
  const Case cases[] = {
      {1000, std::nullopt, kDefaultTokenLifetimeMs, 301000},
      {1000, 3600, kDefaultTokenLifetimeMs, 3601000},
      {1000, 0, kDefaultTokenLifetimeMs, 1000},
      {1000, -5, kDefaultTokenLifetimeMs, 301000},
      {1000, std::nullopt, 120000, 121000},
      {1000, kI64Max, kDefaultTokenLifetimeMs, kMax},
      {kMax - 10, 1, kDefaultTokenLifetimeMs, kMax},
      {kMax, std::nullopt, kDefaultTokenLifetimeMs, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_expiry_ms(c.now, c.expires_in, c.fallback_ms), c.expected)
        << c.now << " + " << (c.expires_in ? std::to_string(*c.expires_in) : "none");
  }

  // A token cached at 0 for the default 300 s is reused until 30 s before it ends.
  const auto expiry = token_expiry_ms(0, parse_device_token_response(R"({"accessToken": "t"})")->expires_in);
  EXPECT_EQ(expiry, 300000u);
  // 30,000 ms before the 300,000 expiry is the cut-off: 269,999 still reuses the token, and
  // 270,000 does not.
  EXPECT_TRUE(token_reusable(269999, expiry));
  EXPECT_FALSE(token_reusable(270000, expiry));
  // Even a saturated expiry is not reusable at the saturated clock.
  EXPECT_FALSE(token_reusable(kMax, kMax));
}

// Step-up answers report 120 s when expiresIn is missing, null or negative; a positive value such
// as 45 passes through.
TEST(CloudAnswers, StepUpLifetimeReportedWithItsDefault) {
  struct Case {
    const char* body;
    std::int64_t expires_in;
  };
  const Case cases[] = {
      {R"({"accessToken": "s"})", 120},
      {R"({"accessToken": "s", "expiresIn": null})", 120},
      {R"({"accessToken": "s", "expiresIn": -1})", 120},
      {R"({"accessToken": "s", "expiresIn": 45})", 45},
  };
  for (const auto& c : cases) {
    auto answer = parse_controller_step_up_response(c.body);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(step_up_expires_in(*answer), c.expires_in) << c.body;
  }
}

}  // namespace
}  // namespace korvanel::model
