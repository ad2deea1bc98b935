/*
 * Tests how the tunnel helper program is fetched and installed. A loopback FileServer stands in
 * for the release host, and DownloadTest points a download spec at it and at a temporary folder.
 * Each case then checks what download_cloudflared_blocking, verify_file_sha256 and
 * extract_cloudflared leave on disk. The server answers on a background thread and counts
 * connections, so a test can prove that nothing was fetched. The fixture's members are built in
 * declaration order, so dir_ exists before target_ and temp_ are derived from it.
 */
#include "tunnel/download.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

namespace korvanel::tunnel {
namespace {

using testing::IsolatedHome;
using testing::TempDir;

// SHA-256 of "abc".
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A loopback HTTP server of one file: GET /asset answers `body`, anything
// else 404. One request per connection.
class FileServer {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back into port_.
  // The serving thread starts only after port_ is set, so url() is usable as soon as the
  // constructor returns.
  explicit FileServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // Either failure throws, so no test runs against a socket that is not listening.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stopping_ first, then shutting down and closing the listening socket, makes the
  // blocked accept4 fail. serve() then returns, so join() does not hang.
  ~FileServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Counts accepted connections, whether or not they carried a complete request.
  int requests() const { return requests_; }

 private:
  // Reads only until the blank line that ends the headers, or until the peer stops sending, and
  // decides on the request line alone. "GET /asset?x HTTP/1.1" gets a 404 because the path must be
  // followed directly by a space.
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Counted before anything is read, so even an empty connection raises requests().
      ++requests_;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const bool found = request.starts_with("GET /asset ");
      const std::string body = found ? body_ : "Not Found";
      // Content-Length plus Connection: close tell the client exactly where the body ends; for the
      // body "abc" the header says 3.
      const std::string answer = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      // send may write only part of the answer, so the loop resumes at offset sent. MSG_NOSIGNAL
      // turns a vanished client into an error return instead of a SIGPIPE that would end the test
      // binary.
      while (sent < answer.size()) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread writes it while the serving thread reads it.
  std::atomic<bool> stopping_{false};
  // Read by the test thread while the serving thread increments it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

using korvanel::testing::read_text;

class DownloadTest : public ::testing::Test {
 protected:
  // Serves "abc" so that kAbcSha256 is the correct digest of every successful download.
  DownloadTest() : server_("abc") {}

  // Starts from the real spec for the pinned version, so file names and version stay as shipped,
  // and replaces only the address and the expected digest.
  CloudflaredDownloadSpec spec(std::string_view path, std::string_view digest) const {
    auto s = cloudflared_download_spec(kCloudflaredVersion);
    s.url = server_.url(path);
    s.expected_sha256 = std::string(digest);
    return s;
  }

  TempDir dir_;
  FileServer server_;
  std::filesystem::path target_ = dir_ / "cloudflared";
  std::filesystem::path temp_ = dir_ / "cloudflared.download";
};

// A digest is either absent or 64 characters, the hex length of a 32-byte SHA-256.
TEST(CloudflaredDownloadSpec, NamesTheLinuxAssetOfThePinnedVersion) {
  const auto spec = cloudflared_download_spec("2025.2.1");
  EXPECT_EQ(spec.version, "2025.2.1");
  EXPECT_TRUE(spec.url.starts_with("https://"));
  EXPECT_TRUE(spec.url.ends_with("/cloudflare/cloudflared/releases/download/2025.2.1/cloudflared-linux-amd64"))
      << spec.url;
  EXPECT_EQ(spec.file_name, "cloudflared");
  EXPECT_EQ(spec.temp_file_name, "cloudflared.download");
  EXPECT_TRUE(spec.expected_sha256.empty() || spec.expected_sha256.size() == 64) << spec.expected_sha256;
}

// Both files are seeded first: success must overwrite the older target and remove the stale
// temporary file. The progress callback's last received count must equal the 3-byte body.
TEST_F(DownloadTest, RightDigestInstallsAnExecutableAndClearsAStaleTemporaryFile) {
  std::ofstream(temp_) << "left over from an earlier, broken download";
  std::ofstream(target_) << "an older copy";
  std::uint64_t last_received = 0;
  auto done = download_cloudflared_blocking(spec("/asset", kAbcSha256), target_, temp_,
                                            [&](std::uint64_t received, std::uint64_t) { last_received = received; });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_text(target_), "abc");
  EXPECT_FALSE(std::filesystem::exists(temp_));
  EXPECT_EQ(::access(target_.c_str(), X_OK), 0);
  EXPECT_EQ(last_received, 3u);
}

// Sixty-four zeros can match nothing. The error lists the expected digest before the computed one,
// and neither the temporary file nor the target survives.
TEST_F(DownloadTest, WrongDigestDeletesTheFileAndNamesBothDigests) {
  const std::string wrong(64, '0');
  auto done = download_cloudflared_blocking(spec("/asset", wrong), target_, temp_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Checksum mismatch: expected " + wrong + ", got " + std::string(kAbcSha256));
  EXPECT_FALSE(std::filesystem::exists(temp_));
  EXPECT_FALSE(std::filesystem::exists(target_));
}

// The server answers 404 for any path but /asset, and that status surfaces as the generic
// kDownloadFailed rather than as the HTTP text.
TEST_F(DownloadTest, HttpErrorIsADownloadFailure) {
  auto done = download_cloudflared_blocking(spec("/missing", kAbcSha256), target_, temp_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), kDownloadFailed);
  EXPECT_FALSE(std::filesystem::exists(temp_));
  EXPECT_FALSE(std::filesystem::exists(target_));
}

// An empty digest is refused before any connection: requests() stays 0, and the message names the
// environment variable and mentions a package.
TEST_F(DownloadTest, WithoutADigestNothingIsFetched) {
  auto done = download_cloudflared_blocking(spec("/asset", ""), target_, temp_);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("KORVANEL_CLOUDFLARED_SHA256"), std::string::npos) << done.error();
  EXPECT_NE(done.error().find("package"), std::string::npos) << done.error();
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(target_));
}

// Runs only when the build carries no digest, because otherwise the command would go to the
// internet. IsolatedHome keeps the install folder under a temporary home.
TEST(DownloadCloudflared, BuildWithoutADigestRefusesBeforeTouchingTheNetwork) {
  if (!cloudflared_download_spec(kCloudflaredVersion).expected_sha256.empty()) {
    GTEST_SKIP() << "this build has a digest; the command would download from the internet";
  }
  IsolatedHome home;
  auto done = download_cloudflared();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("KORVANEL_CLOUDFLARED_SHA256"), std::string::npos) << done.error();
  EXPECT_FALSE(std::filesystem::exists(cloudflared_file_name(cloudflared_install_dir())));
}

// An empty digest passes without checking. A mismatch, here the upper-case form, also deletes the
// file, as the exists check after it shows. A missing file yields the system's error text.
TEST(VerifyFileSha256, ChecksOnlyWhenADigestIsGiven) {
  TempDir dir;
  const auto file = dir / "abc";
  std::ofstream(file) << "abc";
  EXPECT_TRUE(verify_file_sha256(file, kAbcSha256).has_value());
  EXPECT_TRUE(verify_file_sha256(file, "").has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
  // The comparison is exact: the built-in digest is lower case.
  std::string upper(kAbcSha256);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_file_sha256(file, upper).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  auto missing = verify_file_sha256(dir / "none", kAbcSha256);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A missing source is reported with the system error text. Moving a file onto itself succeeds but
// does not mark it executable. A real move leaves an executable target with the same contents.
TEST(ExtractCloudflared, RenamesOnlyARealFile) {
  TempDir dir;
  const auto temp = dir / "cloudflared.download";
  const auto target = dir / "cloudflared";
  auto missing = extract_cloudflared(temp, target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  std::ofstream(temp) << "program";
  EXPECT_TRUE(extract_cloudflared(temp, temp).has_value());
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_NE(::access(temp.c_str(), X_OK), 0) << "the same path installs nothing";
  ASSERT_TRUE(extract_cloudflared(temp, target).has_value());
  EXPECT_EQ(read_text(target), "program");
  EXPECT_EQ(::access(target.c_str(), X_OK), 0);
}

}  // namespace
}  // namespace korvanel::tunnel
