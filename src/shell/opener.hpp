#pragma once
// Opens a URL in the user's default program through xdg-open.
#include <string_view>

#include "base/result.hpp"

namespace korvanel::shell {

// Only http, https, mailto and tel: anything else (file:, javascript:, a
// custom scheme of another program) could run or reveal things on this
// machine and is refused with an error.
bool url_may_be_opened(std::string_view url);

// Starts `xdg-open <url>` with the URL as its one argument, not waited for.
Status open_url(std::string_view url);

}  // namespace korvanel::shell
