/*
 * Sets four headers on an answer: a content security policy that loads scripts only from the host
 * itself and forbids plugins and framing, plus no type sniffing, no referrer and a frame denial.
 */
#include "remote/http_answer.hpp"

namespace korvanel::remote {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ws: wss:; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

}  // namespace

void add_security_headers(HttpAnswer& answer) {
  answer.set_header("content-security-policy", std::string(kContentSecurityPolicy));
  answer.set_header("x-content-type-options", "nosniff");
  answer.set_header("referrer-policy", "no-referrer");
  answer.set_header("x-frame-options", "DENY");
}

}  // namespace korvanel::remote
