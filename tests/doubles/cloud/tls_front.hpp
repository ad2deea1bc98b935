#pragma once
// TLS for the double's relay listener, the way the relay service ends TLS in
// front of its sockets: a listener that completes the handshake with the
// certificate it is given and passes the decrypted bytes, both ways, to the
// plain relay listener. The plain listener judges the proofs of a forwarded
// connection against the origin the client addressed ("https://" + the name
// it asked for by SNI + the front's port), so /ws/host works unchanged.
//
// The certificates are made at run time: an authority of the test's own and
// server certificates it signs, P-256 keys, valid for a day.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace korvanel::doubles {

struct TestAuthority {
  std::filesystem::path certificate;  // PEM; what a client trusts
  std::filesystem::path key;
};
struct TestServerCertificate {
  std::filesystem::path chain;  // the server's certificate (PEM)
  std::filesystem::path key;
};

// A new authority named `name`, its files in `folder`.
Result<TestAuthority> make_test_authority(const std::filesystem::path& folder, const std::string& name);
// A server certificate for the DNS name `host`, signed by `authority`.
Result<TestServerCertificate> issue_test_certificate(const TestAuthority& authority,
                                                     const std::filesystem::path& folder, const std::string& host);

class TlsFront {
 public:
  // Told the local port of each connection it opens to the plain listener
  // (before any byte passes) with the origin its client addressed, and
  // again with an empty origin when that connection ends.
  using Forwarded = std::function<void(std::uint16_t upstream_local_port, const std::string& origin)>;

  // Listens on 127.0.0.1 (a port the system picks), forwarding to
  // 127.0.0.1:`upstream_port`.
  static Result<std::unique_ptr<TlsFront>> start(const TestServerCertificate& certificate,
                                                 std::uint16_t upstream_port, Forwarded forwarded);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  // The server names clients asked for, one per completed handshake.
  std::vector<std::string> server_names() const;
  // Handshakes that failed (a client that refused the certificate, say).
  std::uint64_t failed_handshakes() const;
  // While held, nothing more is read from the clients (the relay service
  // stalled): what they send waits in their own buffers and sockets.
  void hold_client_reads(bool held);

  struct Impl;

 private:
  explicit TlsFront(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvanel::doubles
