// DTLS-SRTP between two of our transports, in memory.
#include <gtest/gtest.h>
#include <nss.h>

#include "webrtc/dtls.hpp"
#include "webrtc/srtp.hpp"

namespace korvanel::webrtc {
namespace {

// Each pair holds two fresh certificates. Tests usually replace client and server with transports
// that expect a real or altered peer fingerprint.
struct DtlsPair {
  std::shared_ptr<DtlsCertificate> client_cert = DtlsCertificate::generate().value();
  std::shared_ptr<DtlsCertificate> server_cert = DtlsCertificate::generate().value();
  std::unique_ptr<DtlsTransport> client, server;
  std::string client_error, server_error;

  DtlsPair(std::string client_expects, std::string server_expects) {
    client = DtlsTransport::create(client_cert, true, std::move(client_expects)).value();
    server = DtlsTransport::create(server_cert, false, std::move(server_expects)).value();
  }
  // Moves datagrams both ways until neither side has anything to say.
  void run() {
    // Time stays at 1 for the whole exchange, so the handshake has to finish on the first
    // transmission of each flight.
    EXPECT_TRUE(client->start(1));
    // The loop runs at most 20 rounds and stops early once a round moves no datagram.
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      while (auto d = client->poll_transmit()) {
        moved = true;
        // Only the first error on each side is kept, so a later failure cannot hide the cause.
        if (auto s = server->receive(*d, 1); !s && server_error.empty()) server_error = s.error();
      }
      while (auto d = server->poll_transmit()) {
        moved = true;
        if (auto s = client->receive(*d, 1); !s && client_error.empty()) client_error = s.error();
      }
      if (!moved) break;
    }
  }
};

std::string rtp_packet(std::uint16_t seq, std::size_t payload) {
  // The packet is a 12-byte RTP header followed by `payload` bytes of 'x'. Byte 0 sets version 2,
  // byte 1 is payload type 111 with the marker clear, and bytes 2–3 carry the sequence number
  // big-endian.
  std::string p(12 + payload, 'x');
  p[0] = char(0x80);
  p[1] = 111;
  p[2] = char(seq >> 8);
  p[3] = char(seq);
  p[8] = 0x12;  // ssrc
  return p;
}

TEST(Dtls, CertificateFingerprintIsSha256Hex) {
  auto cert = DtlsCertificate::generate().value();
  // 32 SHA-256 bytes, written as two hex digits each with 31 colons between them, make 64 + 31 =
  // 95 characters.
  EXPECT_EQ(cert->fingerprint().size(), 95u);
  EXPECT_NE(cert->fingerprint(), DtlsCertificate::generate().value()->fingerprint());
}

TEST(Dtls, TwoTransportsHandshakeAndAgreeOnSrtpKeys) {
  DtlsPair p("", "");
  // The client is rebuilt to expect the server's real fingerprint, replacing the empty expectation
  // from DtlsPair.
  p.client = DtlsTransport::create(p.client_cert, true, p.server_cert->fingerprint()).value();
  // The expected fingerprint is compared without regard to case.
  std::string lower = p.client_cert->fingerprint();
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  p.server = DtlsTransport::create(p.server_cert, false, lower).value();
  p.run();
  ASSERT_TRUE(p.client->connected()) << p.client_error;
  ASSERT_TRUE(p.server->connected()) << p.server_error;
  ASSERT_TRUE(p.client->srtp_keys());
  EXPECT_EQ(p.client->srtp_keys()->profile, srtp_gcm_available() ? SrtpProfile::AeadAes128Gcm
                                                                   : SrtpProfile::Aes128CmSha1_80);
  // Each side's local key must equal the other side's remote key, and the two directions must use
  // different keys.
  EXPECT_EQ(p.client->srtp_keys()->local, p.server->srtp_keys()->remote);
  EXPECT_EQ(p.client->srtp_keys()->remote, p.server->srtp_keys()->local);
  EXPECT_NE(p.client->srtp_keys()->local, p.client->srtp_keys()->remote);

  auto maybe_sender = SrtpSession::create(*p.client->srtp_keys());
  ASSERT_TRUE(maybe_sender) << maybe_sender.error();
  auto sender = std::move(*maybe_sender);
  auto receiver = SrtpSession::create(*p.server->srtp_keys()).value();
  std::string packet = rtp_packet(1, 1200);
  std::string original = packet;
  ASSERT_TRUE(sender.protect_rtp(packet));
  EXPECT_GT(packet.size(), original.size());
  // Protection grows the packet by its authentication data and changes the payload after the
  // 12-byte header.
  EXPECT_NE(packet.substr(12), original.substr(12));
  std::string tampered = packet;
  // Flipping one bit inside the protected payload must make authentication fail.
  tampered[20] ^= 1;
  EXPECT_FALSE(receiver.unprotect_rtp(tampered));
  ASSERT_TRUE(receiver.unprotect_rtp(packet));
  EXPECT_EQ(packet, original);
  // A replay of the same packet is refused.
  std::string again = rtp_packet(2, 100);
  ASSERT_TRUE(sender.protect_rtp(again));
  std::string replay = again;
  ASSERT_TRUE(receiver.unprotect_rtp(again));
  // The second unprotect of the identical sequence-2 packet is refused as a replay.
  EXPECT_FALSE(receiver.unprotect_rtp(replay));

  // Application data both ways (the data channels ride on this later).
  ASSERT_TRUE(p.client->send_application_data("hello"));
  while (auto d = p.client->poll_transmit()) ASSERT_TRUE(p.server->receive(*d, 2));
  EXPECT_EQ(p.server->poll_application_data(), "hello");
}

// libsrtp2's ciphers reopen NSS (150 ms and more at the first session, 10 ms
// at each) unless something holds it open: it stays open once a session's
// keys were made and dropped again.
TEST(Srtp, NssStaysOpenAfterASessionsKeysAreDropped) {
  for (SrtpProfile profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
    if (profile == SrtpProfile::AeadAes128Gcm && !srtp_gcm_available()) continue;
    // The lengths are the master key plus salt: 16 + 12 = 28 bytes for AES-128-GCM, and 16 + 14 =
    // 30 bytes for AES-128-CM.
    std::size_t length = profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
    {
      auto session = SrtpSession::create({profile, std::string(length, 'a'), std::string(length, 'b')});
      ASSERT_TRUE(session) << session.error();
    }
    EXPECT_TRUE(NSS_IsInitialized()) << int(profile);
  }
}

TEST(Dtls, MungedFingerprintIsRefusedOnEitherSide) {
  for (bool munge_client_view : {true, false}) {
    DtlsPair p("", "");
    std::string server_fp = p.server_cert->fingerprint();
    std::string client_fp = p.client_cert->fingerprint();
    std::string& munged = munge_client_view ? server_fp : client_fp;
    // Swapping the first character between 'A' and 'B' changes the fingerprint in one place while
    // keeping it hex.
    munged[0] = munged[0] == 'A' ? 'B' : 'A';
    p.client = DtlsTransport::create(p.client_cert, true, server_fp).value();
    p.server = DtlsTransport::create(p.server_cert, false, client_fp).value();
    p.run();
    EXPECT_FALSE(p.client->connected() && p.server->connected());
    const std::string& error = munge_client_view ? p.client_error : p.server_error;
    // Only the side that was given the altered expectation has to report the mismatch.
    EXPECT_EQ(error, "DTLS peer certificate does not match the offer's fingerprint") << munge_client_view;
    EXPECT_FALSE(p.client->srtp_keys() && p.server->srtp_keys());
  }
}

}  // namespace
}  // namespace korvanel::webrtc
