#include "remote/http_answer.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace korvanel::remote {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ws: wss:; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

}  // namespace

void HttpAnswer::set_header(std::string_view name, std::string value) {
  const std::string key = lower_ascii(name);
  for (auto& [n, v] : headers) {
    if (n == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(key, std::move(value));
}

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  const std::string key = lower_ascii(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return std::string_view(v);
  }
  return std::nullopt;
}

HttpAnswer empty_answer(unsigned status) {
  HttpAnswer answer;
  answer.status = status;
  return answer;
}

HttpAnswer text_answer(unsigned status, std::string content_type, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.set_header("content-type", std::move(content_type));
  answer.body = std::move(body);
  return answer;
}

void add_security_headers(HttpAnswer& answer) {
  answer.set_header("content-security-policy", std::string(kContentSecurityPolicy));
  answer.set_header("x-content-type-options", "nosniff");
  answer.set_header("referrer-policy", "no-referrer");
  answer.set_header("x-frame-options", "DENY");
}

}  // namespace korvanel::remote
