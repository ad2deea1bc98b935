/*
 * Serves a test-controlled update host on the cloud double's update listener, and lets tests steer
 * that host over the control listener. install_update_routes creates one shared UpdateHost and
 * points the manifest, asset and release GET routes at its serve method. It also adds control
 * routes that turn request bodies into calls to the host's setters. The setters, the request log
 * and serve all lock the one mutex, so each call sees and changes the host's state as a whole. A
 * pending byte flip is kept per asset and is used up by the next download of that asset.
 */
#include "doubles/cloud/update_routes.hpp"

#include <fstream>
#include <sstream>

namespace korvanel::doubles {
namespace {

// Only the body and content type are set here; the status and headers keep DoubleReply's defaults.
DoubleReply file_reply(const std::string& body, const char* type) {
  DoubleReply reply;
  reply.body = body;
  reply.content_type = type;
  return reply;
}

DoubleReply not_found() { return DoubleReply::json(404, {{"error", "not_found"}}); }

// Removes a trailing ".sig" and reports whether it was there, e.g. "a.zip.sig" becomes "a.zip" and
// returns true. The size check leaves a bare ".sig" unchanged, so it is looked up as a name of its
// own.
bool strip_sig(std::string& name) {
  if (name.size() > 4 && name.ends_with(".sig")) {
    name.resize(name.size() - 4);
    return true;
  }
  return false;
}

// A file as the control routes describe it: {"body": text} or {"file": a
// path the double reads now}, with "signature" text or null (404).
Result<UpdateHost::File> control_file(const DoubleRequest& request) {
  // An empty body parses as {} and then fails with "body or file is required". A body with
  // duplicate keys fails the parse and is reported as not an object.
  auto value = json::parse_json(request.body.empty() ? "{}" : request.body, json::Duplicates::Reject);
  if (!value || !value->is_object()) return fail("the body is not a JSON object");
  UpdateHost::File file;
  // "file" wins over "body" when both are strings. The file is read during this request, so later
  // changes on disk are not served.
  if (value->contains("file") && (*value)["file"].is_string()) {
    std::ifstream in((*value)["file"].get<std::string>(), std::ios::binary);
    if (!in) return fail("cannot read " + (*value)["file"].get<std::string>());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    file.body = std::move(bytes).str();
  } else if (value->contains("body") && (*value)["body"].is_string()) {
    file.body = (*value)["body"].get<std::string>();
  } else {
    return fail("body or file is required");
  }
  // A missing or non-string signature leaves it unset, and the matching ".sig" address then
  // answers 404.
  if (value->contains("signature") && (*value)["signature"].is_string()) {
    file.signature = (*value)["signature"].get<std::string>();
  }
  return file;
}

DoubleReply done() { return DoubleReply::json(200, json::Json::object()); }

// The update host steered over the control listener, for runs of the
// program cloud-double:
//   PUT    /control/updates/release        a file, or {} for 204
//   PUT    /control/updates/manifest       {"body"}
//   PUT    /control/updates/assets/{name}  a file
//   POST   /control/updates/flip           {"name","at"}
//   GET    /control/updates/requests       [{path, headers}], oldest first
void install_update_control_routes(CloudDouble& cloud, const std::shared_ptr<UpdateHost>& host) {
  // An empty body or {} clears the release, so release addresses answer 204. Any other body must
  // describe a file.
  cloud.add_route(Listener::Control, "PUT", "/control/updates/release",
                  [host](CloudDouble&, const DoubleRequest& request, const ProofVerdict&) {
                    const auto value = json::parse_json(request.body.empty() ? "{}" : request.body);
                    if (value && value->is_object() && value->empty()) {
                      host->set_release(std::nullopt);
                      return done();
                    }
                    auto file = control_file(request);
                    if (!file) return bad(file.error());
                    host->set_release(std::move(*file));
                    return done();
                  });
  cloud.add_route(Listener::Control, "PUT", "/control/updates/manifest",
                  [host](CloudDouble&, const DoubleRequest& request, const ProofVerdict&) {
                    auto file = control_file(request);
                    if (!file) return bad(file.error());
                    host->set_manifest(std::move(file->body));
                    return done();
                  });
  cloud.add_route(Listener::Control, "PUT", "/control/updates/assets/{}",
                  [host](CloudDouble&, const DoubleRequest& request, const ProofVerdict&) {
                    auto file = control_file(request);
                    if (!file) return bad(file.error());
                    // The asset name is the rest of the path after the prefix, e.g.
                    // "/control/updates/assets/app.zip" stores "app.zip".
                    host->set_asset(request.path.substr(std::string_view("/control/updates/assets/").size()),
                                    std::move(*file));
                    return done();
                  });
  cloud.add_route(Listener::Control, "POST", "/control/updates/flip",
                  [host](CloudDouble&, const DoubleRequest& request, const ProofVerdict&) {
                    // "at" must be a non-negative integer. It is not checked against the asset's
                    // size here; serve ignores a position past the end.
                    const auto value = json::parse_json(request.body);
                    if (!value || !value->is_object() || !value->contains("name") || !value->contains("at") ||
                        !value->at("name").is_string() || !value->at("at").is_number_unsigned()) {
                      return bad("name and at are required");
                    }
                    host->flip_asset_byte(value->at("name").get<std::string>(), value->at("at").get<std::size_t>());
                    return done();
                  });
  cloud.add_route(Listener::Control, "GET", "/control/updates/requests",
                  [host](CloudDouble&, const DoubleRequest&, const ProofVerdict&) {
                    json::Json out = json::Json::array();
                    for (const auto& r : host->requests()) out.push_back({{"path", r.path}, {"headers", r.headers}});
                    return DoubleReply::json(200, out);
                  });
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

// Replaces any earlier file of that name; a pending flip for the name stays in place.
void UpdateHost::set_asset(const std::string& name, File file) {
  std::lock_guard lock(mutex_);
  assets_[name] = std::move(file);
}

// Only one position per asset is kept, so a second call before a download replaces the first.
void UpdateHost::flip_asset_byte(const std::string& name, std::size_t at) {
  std::lock_guard lock(mutex_);
  flips_[name] = at;
}

// Returns a copy taken under the lock, so the caller can walk it while more requests arrive.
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
  // Every request is logged before routing, including those that answer 404.
  requests_.push_back(Request{request.path, request.headers});
  if (request.path == "/download/downloads.json") return file_reply(manifest_, "application/json");
  std::string name = request.path;
  if (name.starts_with("/assets/")) {
    // 8 is the length of "/assets/".
    name = name.substr(8);
    const bool signature = strip_sig(name);
    const auto it = assets_.find(name);
    if (it == assets_.end()) return not_found();
    // Signature downloads never touch the pending flip, so it waits for the body download.
    if (signature) {
      if (!it->second.signature) return not_found();
      return file_reply(*it->second.signature, "text/plain");
    }
    std::string body = it->second.body;
    // The flip changes only this reply's copy and is then erased, so exactly one download is
    // corrupted. A position at or past the end is dropped without effect. E.g. at 0 on "PK" turns
    // 'P' (0x50) into 'Q' (0x51).
    if (const auto flip = flips_.find(name); flip != flips_.end()) {
      if (flip->second < body.size()) body[flip->second] = static_cast<char>(body[flip->second] ^ 0x01);
      flips_.erase(flip);
    }
    return file_reply(body, "application/zip");
  }
  // "/<target>/<arch>/<version>" and the same plus ".sig".
  const bool signature = strip_sig(name);
  // Every path matched by "/{}/{}/{}" lands here whatever its parts, so all targets, architectures
  // and versions get the same release. With none set, the record answers 204 with an empty body
  // and its ".sig" answers 404.
  if (!release_) return signature ? not_found() : DoubleReply{204, "", "", {}, std::nullopt};
  if (signature) {
    if (!release_->signature) return not_found();
    return file_reply(*release_->signature, "text/plain");
  }
  return file_reply(release_->body, "application/json");
}

// The returned host is shared with every route lambda, so it lives as long as either the caller or
// the routes hold it.
std::shared_ptr<UpdateHost> install_update_routes(CloudDouble& cloud) {
  auto host = std::make_shared<UpdateHost>();
  auto handler = [host](CloudDouble&, const DoubleRequest& request, const ProofVerdict&) {
    return host->serve(request);
  };
  cloud.add_route(Listener::Update, "GET", "/download/downloads.json", handler);
  cloud.add_route(Listener::Update, "GET", "/assets/{}", handler);
  cloud.add_route(Listener::Update, "GET", "/{}/{}/{}", handler);
  install_update_control_routes(cloud, host);
  return host;
}

}  // namespace korvanel::doubles
