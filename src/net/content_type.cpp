#include "net/content_type.hpp"

#include <string>

namespace korvanel::net {

bool is_json_content_type(std::string_view value) {
  std::string type(value.substr(0, value.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (type == "application/json") return true;
  const auto slash = type.find('/');
  return slash != std::string::npos && type.ends_with("+json") && type.substr(0, slash) == "application";
}

}  // namespace korvanel::net
