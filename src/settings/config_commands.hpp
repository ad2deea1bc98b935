#pragma once
// The settings command: the page posts the keys it changed and they are
// merged into the stored configuration.
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/config.hpp"

namespace korvanel::settings {

// Applies the known keys of `data` to `config`, each only when present and
// of its type: booleans, texts, lists of texts, the open sessions, and grid
// sizes that fit an unsigned 32-bit number; the cloud and controller ids and
// e-mail addresses are cleared by any value that is not text. Other keys,
// and values of the wrong type, change nothing.
void merge_settings(config::Config& config, const nlohmann::json& data);

// Loads, merges and saves under the configuration lock. Answers true also
// when the save fails: the page has nothing to do about it.
Result<nlohmann::json> save_config_cmd(const nlohmann::json& data);

// The pinned workspaces of the configuration, each in its own copy of the
// program, once per process; false when nothing was done.
Result<nlohmann::json> launch_pinned_workspaces();

// The configuration as every caller reads it (`get_config`): the remote
// password's hash stays inside the program and reads as null; the page
// learns whether one is set from get_remote_auth_info.
config::Config get_config_cmd();

}  // namespace korvanel::settings
