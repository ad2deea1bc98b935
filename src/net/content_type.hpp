#pragma once
// How our loopback servers tell that a request body is JSON by its header.
#include <string_view>

namespace korvanel::net {

// application/json or application/<anything>+json, parameters after ";"
// and letter case ignored.
bool is_json_content_type(std::string_view value);

}  // namespace korvanel::net
