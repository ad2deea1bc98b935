#pragma once
// DTLS 1.2 on OpenSSL memory BIOs: records in, records out, no socket. A
// per-session P-256 certificate; the peer's certificate must hash to the
// fingerprint its SDP announced, compared in constant time, or the
// handshake fails; use_srtp negotiates the SRTP profile and the keys come
// from the "EXTRACTOR-dtls_srtp" exporter.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_st;
struct evp_pkey_st;

namespace korvanel::webrtc {

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>> generate();
  ~DtlsCertificate();
  // SHA-256 of the DER certificate, upper-case hex pairs joined by ':'.
  const std::string& fingerprint() const { return fingerprint_; }
  x509_st* x509() const { return x509_; }
  evp_pkey_st* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  x509_st* x509_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  std::string fingerprint_;
};

enum class SrtpProfile { AeadAes128Gcm, Aes128CmSha1_80 };

struct SrtpKeys {
  SrtpProfile profile;
  std::string local;   // master key followed by master salt, what we send with
  std::string remote;  // what the peer sends with
};

// Whether libsrtp2 here can do AES-GCM; without it only AES128_CM_SHA1_80 is offered.
bool srtp_gcm_available();

class DtlsTransport {
 public:
  static constexpr std::size_t kMtu = 1200;

  // `expected_fingerprint`: the peer's a=fingerprint (sha-256), any case.
  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<DtlsCertificate> certificate, bool client,
                                                       std::string expected_fingerprint);
  ~DtlsTransport();

  // Starts the handshake (the client sends its first flight).
  Status start(std::uint64_t now_ms);
  bool started() const { return started_; }
  // A DTLS datagram from the peer. An error is fatal for the session.
  Status receive(std::string_view datagram, std::uint64_t now_ms);
  Status tick(std::uint64_t now_ms);
  std::optional<std::string> poll_transmit();
  std::optional<std::uint64_t> next_deadline() const;

  bool connected() const { return connected_; }
  const std::optional<SrtpKeys>& srtp_keys() const { return keys_; }
  // Application data received after the handshake (SCTP comes here later).
  std::optional<std::string> poll_application_data();
  Status send_application_data(std::string_view data);

 private:
  DtlsTransport() = default;
  Status drive();
  void flush_output();
  Status finish_handshake();

  std::shared_ptr<DtlsCertificate> certificate_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bio_st* rbio_ = nullptr;  // owned by ssl_
  bio_st* wbio_ = nullptr;
  bool client_ = true;
  bool started_ = false;
  bool connected_ = false;
  std::string expected_fingerprint_;  // upper case
  std::optional<std::string> failure_;
  bool peer_refused_ = false;  // the certificate check said no
  std::optional<SrtpKeys> keys_;
  std::deque<std::string> out_;
  std::deque<std::string> app_in_;
  std::uint64_t now_ = 0;

 public:
  // Called from the certificate check: constant-time fingerprint compare.
  bool peer_matches(x509_st* certificate);
};

}  // namespace korvanel::webrtc
