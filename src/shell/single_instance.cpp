/*
 * Keeps one running instance per user through an exclusive flock on a file in a private folder,
 * with a Unix socket beside it. acquire either takes the lock and binds a listener, returning a
 * SingleInstance, or finds the lock held and forwards its arguments to the holder through
 * connect_to, write_all and read_all. Each connection carries one JSON array of strings, ended by
 * the client shutting its write side, and the server answers with ok and a newline. After start,
 * serve runs on its own thread until the destructor wakes it through the pipe.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.hpp"
#include "os/paths.hpp"

namespace korvanel::shell {

namespace {

// Upper bound on one message read by read_all, 1 MiB; a longer stream fails with message too
// large.
constexpr std::size_t kMaxMessageBytes = 1u << 20;
constexpr int kPeerTimeoutMs = 5000;
// How long a second launch keeps trying while the first one is still
// between taking the lock and listening.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Compares the peer's user id, taken by SO_PEERCRED when the connection was made, with this
// process's effective user id; a failed query counts as a stranger.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return fail("instance socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of a SIGPIPE that would end the
    // process; short sends just advance the view.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, within the time and size limits.
Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the other instance did not answer in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("poll"));
    }
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("recv"));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after appending a chunk of up to 4096 bytes, so the text may run up to a chunk past
    // the limit before failing.
    if (out.size() > kMaxMessageBytes) return fail("message too large");
  }
}

Result<Fd> connect_to(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fail(errno_text("socket"));
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      Fd out(fd.release());
      return out;
    }
    const int error = errno;
    // ENOENT and ECONNREFUSED cover an instance that holds the lock but has not yet bound or
    // listened, and EAGAIN a full backlog; any other error, or passing the deadline, ends the wait
    // at once.
    if ((error != ENOENT && error != ECONNREFUSED && error != EAGAIN) || std::chrono::steady_clock::now() > deadline) {
      errno = error;
      return fail(errno_text("cannot reach the running instance"));
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
}

Status forward(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments) {
  auto fd = connect_to(socket_path);
  if (!fd) return fail(fd.error());
  if (!same_user(fd->fd)) return fail("the running instance belongs to another user");
  if (!write_all(fd->fd, encode_arguments(arguments))) return fail(errno_text("cannot send to the running instance"));
  ::shutdown(fd->fd, SHUT_WR);
  // The write side was shut just above, which is what ends the server's read_all; without it both
  // sides would wait for the timeout.
  auto answer = read_all(fd->fd);
  if (!answer) return fail(answer.error());
  // The server closes without answering when the message does not decode, which reads as an empty
  // answer and lands here.
  if (*answer != "ok\n") return fail("the running instance refused the launch");
  return {};
}

}  // namespace

std::string encode_arguments(const std::vector<std::string>& arguments) {
  json::Json array = json::Json::array();
  for (const auto& a : arguments) array.push_back(a);
  return array.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

Result<std::vector<std::string>> decode_arguments(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed) return fail(parsed.error());
  return json::read_value<std::vector<std::string>>(*parsed, "arguments");
}

Result<std::filesystem::path> instance_folder() {
  std::filesystem::path folder;
  if (auto runtime = os::xdg_runtime_dir()) {
    folder = *runtime / "korvanel";
  } else {
    folder = std::filesystem::temp_directory_path() / ("korvanel-" + std::to_string(::geteuid()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + folder.string()));
  struct stat st {};
  // lstat does not follow a symlink, so a link planted at the path fails the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("cannot inspect " + folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Forwarded>> SingleInstance::acquire(
    const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  const auto lock_path = folder / "instance.lock";
  const auto socket_path = folder / "instance.sock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return fail(errno_text("cannot open " + lock_path.string()));
  // The lock lasts while this descriptor stays open and ends when it is closed or the process
  // exits; EWOULDBLOCK means another instance holds it.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(errno_text("cannot lock " + lock_path.string()));
    auto sent = forward(socket_path, arguments);
    if (!sent) return fail(sent.error());
    return Forwarded{};
  }

  // We hold the lock, so a socket file left here is a crashed instance's.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return fail(errno_text("socket"));
  // With umask 077 the socket file is created for its owner only; the old mask is restored
  // straight after bind.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old_mask);
  if (bound != 0) return fail(errno_text("cannot bind " + socket_path.string()));
  if (::listen(listener.fd, 16) != 0) return fail(errno_text("cannot listen on " + socket_path.string()));
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release(), socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

SingleInstance::~SingleInstance() {
  // One byte makes the pipe readable, which ends serve's poll so the join below returns.
  if (wake_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  // lock_fd_ is closed last, after the socket is unlinked, so a new instance can only take the
  // lock once this one's socket path is gone, and its fresh socket cannot be removed by this
  // unlink.
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1], lock_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstance::start(OnArguments on_arguments) {
  on_arguments_ = std::move(on_arguments);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.fd < 0) continue;
    // Only our own user may hand us arguments (they can carry deep links).
    if (!same_user(client.fd)) continue;
    // Clients are served one at a time on this thread, so a slow client holds the next one back
    // for up to the 5 s limit.
    auto text = read_all(client.fd);
    if (!text) continue;
    auto arguments = decode_arguments(*text);
    if (!arguments) continue;
    // The answer goes out before the callback, so the launching process can exit without waiting
    // for it; a failed write is ignored. The callback runs on this serving thread.
    write_all(client.fd, "ok\n");
    if (on_arguments_) on_arguments_(std::move(*arguments));
  }
}

}  // namespace korvanel::shell
