#pragma once
// The update host of the cloud double: the release address of each
// platform, architecture and version (200 with a record or 204), its ".sig",
// the download manifest and the release files with their signatures. A test
// sets what it serves; the host logs every request with its headers.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "doubles/cloud/cloud_double.hpp"

namespace korvanel::doubles {

class UpdateHost {
 public:
  struct File {
    std::string body;
    std::optional<std::string> signature;  // none: ".sig" answers 404
  };
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;
  };

  // The release served at "/<target>/<arch>/<version>" for any version; none
  // answers 204.
  void set_release(std::optional<File> release);
  void set_manifest(std::string body);
  // Served at "/assets/<name>" (and its ".sig").
  void set_asset(const std::string& name, File file);
  // The next download of the asset has this byte (by position) flipped.
  void flip_asset_byte(const std::string& name, std::size_t at);
  std::vector<Request> requests() const;
  void clear_requests();

  DoubleReply serve(const DoubleRequest& request);

 private:
  mutable std::mutex mutex_;
  std::optional<File> release_;
  std::string manifest_ = R"({"assets":[]})";
  std::map<std::string, File> assets_;
  std::map<std::string, std::size_t> flips_;
  std::vector<Request> requests_;
};

}  // namespace korvanel::doubles
