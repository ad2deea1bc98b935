#pragma once
// An HTTP answer as plain data: the route handlers build these and the
// server turns them into responses, so the rules stay free of the network
// library and can be tested on their own.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel::remote {

struct HttpAnswer {
  unsigned status = 200;
  // Names in lower case; at most one value per name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any value it already has.
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

HttpAnswer empty_answer(unsigned status);
HttpAnswer text_answer(unsigned status, std::string content_type, std::string body);

// The four headers every page and static file of the host carries.
void add_security_headers(HttpAnswer& answer);

}  // namespace korvanel::remote
