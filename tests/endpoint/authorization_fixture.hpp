#pragma once
// A private runtime folder and configuration for the authorization tests,
// an application state whose token caches the test fills, and the operator
// of an organisation with an attached controller.
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "endpoint/fixture.hpp"

namespace korvanel::endpoint::test {

inline constexpr const char* kStepUpSecret = "step-up-secret-7f3a9c";

// The operator every test starts as.
void configure_operator(config::Config& c, const std::string& role = "admin");

// Sets the step-up token to expire `left_ms` after the current clock.
void give_step_up(app::AppState& state, std::int64_t left_ms);

// Every file under `root` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle);

// An approval record file as another writer left it.
fs::path write_record(const fs::path& dir, const std::string& name, const Json& record);

}  // namespace korvanel::endpoint::test
