#pragma once
// An HTTP answer as plain data: route handlers build these and the loopback
// server turns them into responses, so the rules stay free of the network
// library and can be tested on their own.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel::net {

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

struct HttpAnswer {
  unsigned status = 200;
  // Names in lower case; at most one value per name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection closes after this answer whatever the request asked.
  bool close = false;

  // Sets a header, replacing any value it already has.
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

HttpAnswer empty_answer(unsigned status);
HttpAnswer text_answer(unsigned status, std::string content_type, std::string body);
// `json_text` is already serialised.
HttpAnswer json_answer(unsigned status, std::string json_text);
// 405 naming the methods the path takes ("GET,POST").
HttpAnswer method_not_allowed(std::string_view allow);

}  // namespace korvanel::net
