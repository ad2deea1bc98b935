#pragma once
// The remote-desktop media status command, apart from the session header so
// the command table does not include the media workers.
#include "base/json.hpp"
#include "base/result.hpp"

namespace korvanel::app {
class AppState;
}

namespace korvanel::remote_desktop {

// {"activeSession", "benchmarks", "candidateMode", "hardwareEncoderPreferred",
// "hardwareEncoderProcess", "implementation", "sessions", the three
// gathering flags, "transportMode"}.
Result<json::Json> get_remote_webrtc_status_cmd(app::AppState& state);

}  // namespace korvanel::remote_desktop
