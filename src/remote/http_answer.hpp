#pragma once
// The remote host's answers: the loopback server's plain answers, and the
// headers its pages and static files carry.
#include "net/http_answer.hpp"

namespace korvanel::remote {

using net::empty_answer;
using net::HttpAnswer;
using net::text_answer;

// The four headers every page and static file of the host carries.
void add_security_headers(HttpAnswer& answer);

}  // namespace korvanel::remote
