/*
 * Runs one DTLS 1.2 session over memory BIOs with no socket. DtlsCertificate::generate makes a
 * self-signed P-256 certificate and its SHA-256 fingerprint, held through shared_ptr.
 * DtlsTransport::create builds a context and session around that certificate. The caller feeds
 * datagrams to receive and time to tick, then drains poll_transmit and poll_application_data.
 * drive runs the handshake; on success finish_handshake checks the peer fingerprint again and
 * exports the SRTP keys, and later drive calls read application records. A failure is kept in
 * failure_ and returned again by every later receive or tick.
 */
#include "webrtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace korvanel::webrtc {
namespace {

// Takes only the oldest queued OpenSSL error and clears the rest, so later messages do not pick up
// stale entries; with nothing queued the text is returned alone.
std::string openssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? fmt::format("{}: {}", what, buf) : std::string(what);
}

// Produces upper-case hex pairs joined by colons. It returns an empty string if the digest fails,
// which peer_matches treats as a mismatch.
std::string fingerprint_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

// Only the leaf at depth 0 is checked; anything deeper is accepted. The transport is found through
// the app data that create attached to the session; without it the certificate is refused.
int verify_callback(int /*preverified*/, X509_STORE_CTX* store) {
  // Self-signed certificates are the rule here: trust comes from the
  // fingerprint in the signalled SDP, not from a chain.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  return self && self->peer_matches(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

// SRTP master key length in bytes, the same for both offered profiles.
constexpr std::size_t kMasterKey = 16;

}  // namespace

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::generate() {
  // key_ and x509_ are stored as soon as each exists, so on an early return the destructor frees
  // whatever was already made.
  std::shared_ptr<DtlsCertificate> cert(new DtlsCertificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(openssl_error("Failed to generate the DTLS key"));
  cert->key_ = key;
  X509* x = X509_new();
  if (!x) return fail(openssl_error("Failed to create the DTLS certificate"));
  cert->x509_ = x;
  // Version value 2 denotes an X.509 v3 certificate.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial within 63 bits.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Valid from a day ago, for clocks that disagree a little, for 30 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvanel"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (X509_sign(x, key, EVP_sha256()) == 0) return fail(openssl_error("Failed to sign the DTLS certificate"));
  // Computed once, so fingerprint() is a plain read afterwards.
  cert->fingerprint_ = fingerprint_of(x);
  return cert;
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<DtlsCertificate> certificate,
                                                             bool client, std::string expected_fingerprint) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->certificate_ = std::move(certificate);
  t->client_ = client;
  // Upper-cased in place so it matches fingerprint_of's output byte for byte; the compare in
  // peer_matches is exact, so the colons must be there too.
  std::ranges::transform(expected_fingerprint, expected_fingerprint.begin(),
                         [](unsigned char c) { return char(std::toupper(c)); });
  t->expected_fingerprint_ = std::move(expected_fingerprint);

  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return fail(openssl_error("Failed to create the DTLS context"));
  t->ctx_ = ctx;
  // Minimum and maximum are both pinned to DTLS 1.2.
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, t->certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, t->certificate_->key()) != 1)
    return fail(openssl_error("Failed to load the DTLS certificate"));
  // Requires a peer certificate in both roles and passes each one to verify_callback.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(ctx, "P-256:X25519");
  SSL_CTX_set_read_ahead(ctx, 1);
  // GCM is listed first when available, so it is preferred; AES128_CM_SHA1_80 is always offered.
  const char* profiles = srtp_gcm_available() ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_80";
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, profiles) != 0) return fail(openssl_error("Failed to enable use_srtp"));

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return fail(openssl_error("Failed to create the DTLS session"));
  t->ssl_ = ssl;
  // Lets verify_callback reach this transport; the object sits behind a unique_ptr, so its address
  // stays the same when it is returned.
  SSL_set_app_data(ssl, t.get());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // With -1 as the eof return, an empty BIO reads as "retry" rather than end of stream.
  // SSL_do_handshake and SSL_read then report WANT_READ while waiting for the next datagram.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  t->rbio_ = rbio;
  t->wbio_ = wbio;
  // With no socket to query, record sizing uses the fixed kMtu.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_link_mtu(ssl, kMtu);
  // The role decides which side sends the first flight when drive first runs.
  if (client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return t;
}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

bool DtlsTransport::peer_matches(x509_st* certificate) {
  std::string actual = fingerprint_of(certificate);
  bool ok = !actual.empty() && actual.size() == expected_fingerprint_.size() &&
            CRYPTO_memcmp(actual.data(), expected_fingerprint_.data(), actual.size()) == 0;
  // Remembered so drive can report a fingerprint mismatch instead of OpenSSL's generic handshake
  // error.
  if (!ok) peer_refused_ = true;
  return ok;
}

Status DtlsTransport::start(std::uint64_t now_ms) {
  // The time is recorded before the started check, so next_deadline stays based on the latest call
  // even when start is repeated.
  now_ = now_ms;
  if (started_) return {};
  started_ = true;
  return drive();
}

Status DtlsTransport::receive(std::string_view datagram, std::uint64_t now_ms) {
  now_ = now_ms;
  if (failure_) return fail(*failure_);
  // A server learns that the handshake began from the first ClientHello.
  started_ = true;
  // The whole datagram goes in as one write; drive then advances the handshake or reads records
  // from it.
  BIO_write(rbio_, datagram.data(), int(datagram.size()));
  return drive();
}

Status DtlsTransport::tick(std::uint64_t now_ms) {
  now_ = now_ms;
  if (failure_) return fail(*failure_);
  if (!started_ || connected_) return {};
  // Lets OpenSSL resend its last flight if its retransmit timer has expired; a negative result
  // ends the session as a timeout.
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    failure_ = openssl_error("DTLS handshake timed out");
    return fail(*failure_);
  }
  flush_output();
  return {};
}

Status DtlsTransport::drive() {
  SSL* ssl = ssl_;
  if (!connected_) {
    int r = SSL_do_handshake(ssl);
    // Flushed after each step, so a flight this call produced is ready for poll_transmit even
    // while the handshake still waits.
    flush_output();
    if (r == 1) return finish_handshake();
    int err = SSL_get_error(ssl, r);
    // Waiting for more datagrams is the normal state, not an error.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {};
    failure_ = peer_refused_ ? "DTLS peer certificate does not match the offer's fingerprint"
                             : openssl_error("DTLS handshake failed");
    ERR_clear_error();
    return fail(*failure_);
  }
  char buf[4096];
  // Reads until OpenSSL has nothing left, since one datagram may hold several records; each
  // successful read becomes one entry in app_in_.
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      app_in_.emplace_back(buf, std::size_t(n));
      continue;
    }
    int err = SSL_get_error(ssl, n);
    flush_output();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {};
    // A close from the peer ends the session like an error.
    if (err == SSL_ERROR_ZERO_RETURN) {
      failure_ = "DTLS peer closed the connection";
      return fail(*failure_);
    }
    failure_ = openssl_error("DTLS read failed");
    return fail(*failure_);
  }
}

Status DtlsTransport::finish_handshake() {
  SSL* ssl = ssl_;
  // The callback already refused a wrong certificate; this makes sure a
  // handshake never ends without one.
  X509* peer = SSL_get1_peer_certificate(ssl);
  // Checked again on the certificate OpenSSL kept. The get1 call takes a reference, which is
  // released on the next line.
  bool ok = peer && peer_matches(peer);
  X509_free(peer);
  if (!ok) {
    failure_ = "DTLS peer certificate does not match the offer's fingerprint";
    return fail(*failure_);
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  if (!profile) {
    failure_ = "DTLS peer did not negotiate an SRTP profile";
    return fail(*failure_);
  }
  SrtpKeys keys;
  std::size_t salt = 0;
  // The master salt is 12 bytes for GCM and 14 for the CM profile.
  if (profile->id == SRTP_AEAD_AES_128_GCM) {
    keys.profile = SrtpProfile::AeadAes128Gcm;
    salt = 12;
  } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
    keys.profile = SrtpProfile::Aes128CmSha1_80;
    salt = 14;
  } else {
    failure_ = "DTLS peer chose an SRTP profile we did not offer";
    return fail(*failure_);
  }
  // For CM, 2 * (16 + 14) = 60 bytes: client key at 0..15, server key at 16..31, client salt at
  // 32..45, server salt at 46..59. Each side gets its key followed by its salt, 30 bytes in all.
  std::string material(2 * (kMasterKey + salt), '\0');
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(material.data()), material.size(), kLabel,
                                 sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    failure_ = openssl_error("Failed to export the SRTP keys");
    return fail(*failure_);
  }
  // client key | server key | client salt | server salt
  std::string client_key = material.substr(0, kMasterKey) + material.substr(2 * kMasterKey, salt);
  std::string server_key = material.substr(kMasterKey, kMasterKey) + material.substr(2 * kMasterKey + salt, salt);
  // The client sends with the client key, so the role decides which half is local.
  keys.local = client_ ? client_key : server_key;
  keys.remote = client_ ? server_key : client_key;
  // The raw exporter output is wiped once the halves are copied out.
  OPENSSL_cleanse(material.data(), material.size());
  keys_ = std::move(keys);
  connected_ = true;
  // connected_ is already set, so this drive call takes the read branch.
  return drive();  // application data that came with the last flight
}

void DtlsTransport::flush_output() {
  BIO* wbio = wbio_;
  std::size_t pending = BIO_ctrl_pending(wbio);
  if (pending == 0) return;
  std::string bytes(pending, '\0');
  int n = BIO_read(wbio, bytes.data(), int(pending));
  if (n <= 0) return;
  bytes.resize(std::size_t(n));
  // The memory BIO joins records; datagrams hold whole records up to the MTU.
  std::size_t at = 0;
  std::string datagram;
  // Each DTLS record has a 13-byte header whose last two bytes give the payload length. Records
  // are packed into one datagram until the next one would pass kMtu: records of 113, 1013 and 213
  // bytes give datagrams of 1126 and 213 bytes. A record larger than kMtu goes out alone. min()
  // keeps a cut-off record from reading past the end, and trailing bytes shorter than a header are
  // dropped.
  while (at + 13 <= bytes.size()) {
    std::size_t len = (std::size_t(std::uint8_t(bytes[at + 11])) << 8) | std::uint8_t(bytes[at + 12]);
    std::size_t record = std::min(13 + len, bytes.size() - at);
    if (!datagram.empty() && datagram.size() + record > kMtu) out_.push_back(std::move(datagram)), datagram.clear();
    datagram.append(bytes, at, record);
    at += record;
  }
  if (!datagram.empty()) out_.push_back(std::move(datagram));
}

std::optional<std::string> DtlsTransport::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  std::string d = std::move(out_.front());
  out_.pop_front();
  return d;
}

std::optional<std::uint64_t> DtlsTransport::next_deadline() const {
  // There is no timer before the handshake starts, after it ends, or after a failure.
  if (!started_ || connected_ || failure_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  // OpenSSL gives the time left, which is added to the time of the last call: 0.5 s left at now
  // 1000 gives 1500.
  return now_ + std::uint64_t(tv.tv_sec) * 1000 + std::uint64_t(tv.tv_usec) / 1000;
}

std::optional<std::string> DtlsTransport::poll_application_data() {
  if (app_in_.empty()) return std::nullopt;
  std::string d = std::move(app_in_.front());
  app_in_.pop_front();
  return d;
}

Status DtlsTransport::send_application_data(std::string_view data) {
  // Application data can only be sent after finish_handshake has succeeded.
  if (!connected_) return fail("DTLS is not connected yet");
  int n = SSL_write(ssl_, data.data(), int(data.size()));
  flush_output();
  if (n <= 0) return fail(openssl_error("DTLS write failed"));
  return {};
}

}  // namespace korvanel::webrtc
