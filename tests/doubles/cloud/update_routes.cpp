#include "doubles/cloud/update_routes.hpp"

namespace korvanel::doubles {
namespace {

DoubleReply file_reply(const std::string& body, const char* type) {
  DoubleReply reply;
  reply.body = body;
  reply.content_type = type;
  return reply;
}

DoubleReply not_found() { return DoubleReply::json(404, {{"error", "not_found"}}); }

bool strip_sig(std::string& name) {
  if (name.size() > 4 && name.ends_with(".sig")) {
    name.resize(name.size() - 4);
    return true;
  }
  return false;
}

}  // namespace

void UpdateHost::set_release(std::optional<File> release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

void UpdateHost::set_manifest(std::string body) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(body);
}

void UpdateHost::set_asset(const std::string& name, File file) {
  std::lock_guard lock(mutex_);
  assets_[name] = std::move(file);
}

void UpdateHost::flip_asset_byte(const std::string& name, std::size_t at) {
  std::lock_guard lock(mutex_);
  flips_[name] = at;
}

std::vector<UpdateHost::Request> UpdateHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UpdateHost::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

DoubleReply UpdateHost::serve(const DoubleRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(Request{request.path, request.headers});
  if (request.path == "/download/downloads.json") return file_reply(manifest_, "application/json");
  std::string name = request.path;
  if (name.starts_with("/assets/")) {
    name = name.substr(8);
    const bool signature = strip_sig(name);
    const auto it = assets_.find(name);
    if (it == assets_.end()) return not_found();
    if (signature) {
      if (!it->second.signature) return not_found();
      return file_reply(*it->second.signature, "text/plain");
    }
    std::string body = it->second.body;
    if (const auto flip = flips_.find(name); flip != flips_.end()) {
      if (flip->second < body.size()) body[flip->second] = static_cast<char>(body[flip->second] ^ 0x01);
      flips_.erase(flip);
    }
    return file_reply(body, "application/zip");
  }
  // "/<target>/<arch>/<version>" and the same plus ".sig".
  const bool signature = strip_sig(name);
  if (!release_) return signature ? not_found() : DoubleReply{204, "", "", {}, std::nullopt};
  if (signature) {
    if (!release_->signature) return not_found();
    return file_reply(*release_->signature, "text/plain");
  }
  return file_reply(release_->body, "application/json");
}

std::shared_ptr<UpdateHost> install_update_routes(CloudDouble& cloud) {
  auto host = std::make_shared<UpdateHost>();
  auto handler = [host](CloudDouble&, const DoubleRequest& request, const ProofVerdict&) {
    return host->serve(request);
  };
  cloud.add_route(Listener::Update, "GET", "/download/downloads.json", handler);
  cloud.add_route(Listener::Update, "GET", "/assets/{}", handler);
  cloud.add_route(Listener::Update, "GET", "/{}/{}/{}", handler);
  return host;
}

}  // namespace korvanel::doubles
