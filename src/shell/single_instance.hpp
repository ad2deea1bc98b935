#pragma once
// One running desktop instance per user. The first launch takes an flock on
// a file in the user's runtime folder and listens on a Unix socket beside
// it; a later launch finds the lock taken, sends its arguments over the
// socket and exits. Both sides check that the peer runs as the same user.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace korvanel::shell {

// $XDG_RUNTIME_DIR/korvanel, else /tmp/korvanel-<uid>; created 0700 and
// refused when it is not a folder of ours that only we can enter.
Result<std::filesystem::path> instance_folder();

class SingleInstance {
 public:
  using OnArguments = std::function<void(std::vector<std::string> arguments)>;

  // The arguments were handed to the instance already running.
  struct Forwarded {};

  // Becomes the running instance, or forwards `arguments` to it.
  static Result<std::variant<std::unique_ptr<SingleInstance>, Forwarded>> acquire(
      const std::filesystem::path& folder, const std::vector<std::string>& arguments);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts delivering later launches' arguments to `on_arguments`, on a
  // thread of its own.
  void start(OnArguments on_arguments);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  OnArguments on_arguments_;
  std::thread thread_;
};

// The messages of the socket, exposed for tests: a JSON array of strings.
std::string encode_arguments(const std::vector<std::string>& arguments);
Result<std::vector<std::string>> decode_arguments(std::string_view text);

}  // namespace korvanel::shell
