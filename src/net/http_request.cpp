#include "net/http_request.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace korvanel::net {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  const std::string key = lower_ascii(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  const std::string_view t = target;
  const auto mark = t.find('?');
  return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7f) || b == '\t';
  });
}

bool secrets_equal(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

BearerCheck check_bearer(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization || !visible_ascii(*authorization)) return BearerCheck::Missing;
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) return BearerCheck::NotBearer;
  return secrets_equal(authorization->substr(kScheme.size()), token) ? BearerCheck::Accepted
                                                                      : BearerCheck::WrongToken;
}

std::vector<std::string_view> cookie_values(std::string_view cookie_header, std::string_view name) {
  std::vector<std::string_view> values;
  if (!visible_ascii(cookie_header)) return values;
  std::string_view rest = cookie_header;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view part = trim_ascii(rest.substr(0, semicolon));
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      values.push_back(part.substr(name.size() + 1));
    }
    if (semicolon == std::string_view::npos) return values;
    rest.remove_prefix(semicolon + 1);
  }
}

}  // namespace korvanel::net
