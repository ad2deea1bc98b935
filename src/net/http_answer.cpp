#include "net/http_answer.hpp"

#include "base/utf8.hpp"

namespace korvanel::net {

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

HttpAnswer json_answer(unsigned status, std::string json_text) {
  return text_answer(status, "application/json", std::move(json_text));
}

HttpAnswer method_not_allowed(std::string_view allow) {
  HttpAnswer answer = empty_answer(405);
  answer.set_header("allow", std::string(allow));
  return answer;
}

}  // namespace korvanel::net
