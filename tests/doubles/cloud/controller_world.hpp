#pragma once
// What the cloud double knows of controllers: their keys, the step-up
// tokens it issued, the organisations and the workstations a controller
// sees, and the security policy. The routes that use it are in
// controller_routes.cpp; a test reads and changes it through with().
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace korvanel::doubles {

struct ControllerRecord {
  std::string controller_device_id;
  std::string display_name;
  std::string platform;
};

struct ControllerWorldData {
  std::map<std::string, ControllerRecord> controllers;  // by key thumbprint
  std::map<std::string, std::uint64_t> step_up_tokens;  // token → expiry in ms
  // Each a full profile organisation (organizationId, organizationName,
  // role, isPersonal, organizationType, billingModel, ...).
  std::vector<json::Json> organizations;
  std::string current_organization_id;
  json::Json instances = json::Json::array();  // GET /api/instances
  json::Json security_policy = json::Json::object();
  std::optional<std::int64_t> step_up_lifetime = 120;
  std::string email = "controller@example.test";
  std::string name = "Test Controller";
};

class ControllerWorld {
 public:
  ControllerWorld();
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(data_);
  }

 private:
  std::mutex mutex_;
  ControllerWorldData data_;
};

}  // namespace korvanel::doubles
