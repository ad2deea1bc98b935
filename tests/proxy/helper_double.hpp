#pragma once
// A session helper stand-in on 127.0.0.1: it records every request and
// answers each route with a status and body the test chooses (200 and
// {"route": <target>} by default).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace korvanel::proxy::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::string authorization;
};

struct CannedAnswer {
  int status = 200;
  std::string body;
};

class HelperDouble {
 public:
  HelperDouble();
  ~HelperDouble();
  HelperDouble(const HelperDouble&) = delete;
  HelperDouble& operator=(const HelperDouble&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  void answer(const std::string& target, CannedAnswer canned);
  std::vector<SeenRequest> requests() const;

  // The status record of a ready helper at this endpoint.
  json::Json ready_status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanel::proxy::testing
