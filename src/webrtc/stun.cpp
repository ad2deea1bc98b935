/*
 * Builds and reads STUN messages. parse_stun checks the framing, keeps the datagram in raw and
 * records where MESSAGE-INTEGRITY starts, so stun_integrity_ok can recompute the HMAC over the
 * exact received bytes. encode_stun writes the attributes, then patches the length field before
 * computing MESSAGE-INTEGRITY and again before FINGERPRINT, so each covers a header that already
 * counts it. XOR addresses are masked with the magic cookie and the message's transaction id, so
 * the transaction must be set before add_xor_address and must be the same when the address is read
 * back.
 */
#include "webrtc/stun.hpp"

#include "webrtc/wire.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/random.hpp"

namespace korvanel::webrtc {
namespace {

using wire::put_u16;
using wire::put_u32;
using wire::read_u16;
using wire::read_u32;

// Type, length, magic cookie and the 12-byte transaction id.
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

void set16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = char(v >> 8);
  out[at + 1] = char(v & 0xff);
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// The length field holds the unpadded size, and zeros pad the value to 4 bytes: a 5-byte value
// takes 4 + 5 + 3 = 12 bytes. encode_stun keeps values within 0xFFFF.
void append_attribute(std::string& out, std::uint16_t type, std::string_view value) {
  put_u16(out, type);
  put_u16(out, std::uint16_t(value.size()));
  out.append(value);
  while (out.size() % 4 != 0) out.push_back('\0');
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  // The table is built on the first call only; static initialization runs it once even if several
  // threads make that first call together.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string turn_long_term_key(std::string_view username, std::string_view realm, std::string_view credential) {
  std::string input;
  input.reserve(username.size() + realm.size() + credential.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(credential);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::uint16_t stun_message_type(std::uint16_t method, StunClass cls) {
  auto c = static_cast<std::uint16_t>(cls);
  // The class bits go to positions 4 and 8, with the method's bits spread around them: Binding
  // Success gives 0x0101, Binding Error 0x0111 and Allocate Request 0x0003.
  return std::uint16_t((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | ((c & 1) << 4) |
                       ((c & 2) << 7));
}

StunMessage StunMessage::make(std::uint16_t method, StunClass cls) {
  StunMessage m;
  m.method = method;
  m.cls = cls;
  std::string id = random_bytes(m.transaction.size());
  std::memcpy(m.transaction.data(), id.data(), m.transaction.size());
  return m;
}

const std::string* StunMessage::find(std::uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a.value;
  return nullptr;
}

void StunMessage::add(std::uint16_t type, std::string value) { attributes.push_back({type, std::move(value)}); }

void StunMessage::add_u32(std::uint16_t type, std::uint32_t value) {
  std::string v;
  put_u32(v, value);
  add(type, std::move(v));
}

void StunMessage::add_u64(std::uint16_t type, std::uint64_t value) {
  std::string v;
  put_u32(v, std::uint32_t(value >> 32));
  put_u32(v, std::uint32_t(value));
  add(type, std::move(v));
}

void StunMessage::add_xor_address(std::uint16_t type, const Endpoint& e) {
  std::string v;
  // Value layout: a zero byte, family 1 for IPv4 or 2 for IPv6, the port XOR the cookie's upper 16
  // bits, then the address XOR the cookie bytes followed by the transaction id. IPv4 uses only the
  // cookie part of the mask.
  v.push_back('\0');
  v.push_back(e.ip.v6 ? 2 : 1);
  put_u16(v, std::uint16_t(e.port ^ (kStunMagicCookie >> 16)));
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = std::uint8_t(kStunMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transaction.data(), 12);
  std::size_t n = e.ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) v.push_back(char(e.ip.bytes[i] ^ mask[i]));
  add(type, std::move(v));
}

void StunMessage::add_error(int code, std::string_view reason) {
  // Two zero bytes, the hundreds digit in 3 bits, then the rest, then the reason text: 438 becomes
  // 4 and 38.
  std::string v(2, '\0');
  v.push_back(char((code / 100) & 0x7));
  v.push_back(char(code % 100));
  v.append(reason);
  add(stun_attr::kErrorCode, std::move(v));
}

std::optional<std::uint32_t> StunMessage::u32(std::uint16_t type) const {
  const std::string* v = find(type);
  if (!v || v->size() != 4) return std::nullopt;
  return read_u32(*v, 0);
}

namespace {
// Family 1 means 4 address bytes and 2 means 16; any other family, or a value that is not exactly
// 4 + n bytes, is refused. A null mask reads the address as sent.
std::optional<Endpoint> read_address(std::string_view v, const std::uint8_t* mask, std::uint16_t port_mask) {
  if (v.size() < 4) return std::nullopt;
  std::uint8_t family = std::uint8_t(v[1]);
  std::size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (n == 0 || v.size() != 4 + n) return std::nullopt;
  Endpoint e;
  e.ip.v6 = family == 2;
  e.port = std::uint16_t(read_u16(v, 2) ^ port_mask);
  for (std::size_t i = 0; i < n; ++i) e.ip.bytes[i] = std::uint8_t(v[4 + i]) ^ (mask ? mask[i] : 0);
  return e;
}
}  // namespace

std::optional<Endpoint> StunMessage::xor_address(std::uint16_t type) const {
  const std::string* v = find(type);
  if (!v) return std::nullopt;
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = std::uint8_t(kStunMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transaction.data(), 12);
  return read_address(*v, mask, std::uint16_t(kStunMagicCookie >> 16));
}

std::optional<Endpoint> StunMessage::plain_address(std::uint16_t type) const {
  const std::string* v = find(type);
  if (!v) return std::nullopt;
  return read_address(*v, nullptr, 0);
}

std::optional<Endpoint> StunMessage::mapped_address() const {
  if (auto e = xor_address(stun_attr::kXorMappedAddress)) return e;
  return plain_address(stun_attr::kMappedAddress);
}

std::optional<int> StunMessage::error_code() const {
  const std::string* v = find(stun_attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // Only classes 3 to 6 with a number up to 99 count: bytes 4 and 1 give 401, while class 7 or
  // number 120 give nothing.
  int cls = std::uint8_t((*v)[2]) & 0x7;
  int number = std::uint8_t((*v)[3]);
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return cls * 100 + number;
}

bool looks_like_stun(std::string_view d) {
  // Only the first two bits and the cookie at offset 4 are looked at; no length or attribute is
  // checked.
  return d.size() >= kHeaderSize && (std::uint8_t(d[0]) & 0xC0) == 0 && read_u32(d, 4) == kStunMagicCookie;
}

Result<StunMessage> parse_stun(std::string_view d) {
  if (d.size() < kHeaderSize) return fail("STUN message shorter than its header");
  std::uint16_t type = read_u16(d, 0);
  if (type & 0xC000) return fail("not a STUN message (leading bits set)");
  if (read_u32(d, 4) != kStunMagicCookie) return fail("not a STUN message (magic cookie missing)");
  std::size_t length = read_u16(d, 2);
  if (length % 4 != 0) return fail("STUN message length is not a multiple of 4");
  if (kHeaderSize + length != d.size()) return fail("STUN message length does not match the datagram");

  StunMessage m;
  // Unpacks the method and class the way stun_message_type packs them, so 0x0111 reads back as
  // Binding, Error.
  m.method = std::uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction.data(), d.data() + 8, 12);
  m.raw.assign(d);

  std::size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return fail("STUN attribute header runs past the message");
    std::uint16_t atype = read_u16(d, at);
    std::size_t alen = read_u16(d, at + 2);
    // The value is padded to 4 bytes on the wire: alen 5 gives padded 8. The bounds check uses the
    // padded size, while value keeps 5 bytes.
    std::size_t padded = (alen + 3) & ~std::size_t(3);
    if (d.size() - at - 4 < padded) return fail("STUN attribute runs past the message");
    std::string_view value = d.substr(at + 4, alen);
    // Checked before the type, so any attribute after FINGERPRINT, a second FINGERPRINT included,
    // refuses the whole message.
    if (m.has_fingerprint) return fail("STUN attribute after FINGERPRINT");
    if (atype == stun_attr::kFingerprint) {
      if (alen != 4) return fail("STUN FINGERPRINT has a wrong length");
      // The CRC covers the message up to the attribute, with the length
      // field as sent (it already counts the fingerprint).
      if ((crc32(d.substr(0, at)) ^ kFingerprintXor) != read_u32(value, 0)) return fail("STUN FINGERPRINT mismatch");
      m.has_fingerprint = true;
    } else if (m.integrity_offset) {
      // Anything between MESSAGE-INTEGRITY and FINGERPRINT is not covered
      // by the integrity and must not be trusted.
    } else if (atype == stun_attr::kMessageIntegrity) {
      if (alen != 20) return fail("STUN MESSAGE-INTEGRITY has a wrong length");
      // The offset points at the attribute header, which stun_integrity_ok needs to rebuild the
      // covered bytes.
      m.integrity_offset = at;
      m.attributes.push_back({atype, std::string(value)});
    } else {
      m.attributes.push_back({atype, std::string(value)});
    }
    at += 4 + padded;
  }
  return m;
}

bool stun_integrity_ok(const StunMessage& m, std::string_view key) {
  if (!m.integrity_offset) return false;
  std::size_t at = *m.integrity_offset;
  if (m.raw.size() < at + 24) return false;
  std::string covered = m.raw.substr(0, at);
  // The length is rewritten to end right after MESSAGE-INTEGRITY, as it was when the sender
  // computed it, so a FINGERPRINT that follows is left out: integrity at offset 40 gives 40 + 24 -
  // 20 = 44.
  set16(covered, 2, std::uint16_t(at + 24 - kHeaderSize));
  std::string mac = hmac_sha1(key, covered);
  return mac.size() == 20 && CRYPTO_memcmp(mac.data(), m.raw.data() + at + 4, 20) == 0;
}

Result<std::string> encode_stun(const StunMessage& m, const StunEncodeOptions& options) {
  std::string out;
  out.reserve(kHeaderSize + 64);
  put_u16(out, stun_message_type(m.method, m.cls));
  put_u16(out, 0);
  put_u32(out, kStunMagicCookie);
  out.append(reinterpret_cast<const char*>(m.transaction.data()), m.transaction.size());
  for (const auto& a : m.attributes) {
    // Integrity and fingerprint attributes carried in the message are dropped and computed anew
    // from options.
    if (a.type == stun_attr::kMessageIntegrity || a.type == stun_attr::kFingerprint) continue;
    if (a.value.size() > 0xFFFF) return fail("STUN attribute too long");
    append_attribute(out, a.type, a.value);
  }
  // MESSAGE-INTEGRITY takes 24 bytes and FINGERPRINT 8, so the full length is checked against the
  // 16-bit field before anything is computed.
  std::size_t tail = (options.integrity_key ? 24 : 0) + (options.fingerprint ? 8 : 0);
  if (out.size() + tail - kHeaderSize > 0xFFFF) return fail("STUN message too long");
  if (options.integrity_key) {
    // The length already counts MESSAGE-INTEGRITY when the HMAC is taken: with 52 bytes so far it
    // is 52 + 24 - 20 = 56.
    set16(out, 2, std::uint16_t(out.size() + 24 - kHeaderSize));
    std::string mac = hmac_sha1(*options.integrity_key, out);
    append_attribute(out, stun_attr::kMessageIntegrity, mac);
  }
  if (options.fingerprint) {
    // Likewise the CRC is taken with the length counting FINGERPRINT, over everything before it,
    // MESSAGE-INTEGRITY included.
    set16(out, 2, std::uint16_t(out.size() + 8 - kHeaderSize));
    std::uint32_t fp = crc32(out) ^ kFingerprintXor;
    std::string v;
    put_u32(v, fp);
    append_attribute(out, stun_attr::kFingerprint, v);
  }
  // Sets the real length, which matters when neither trailer was added and the field still holds
  // 0.
  set16(out, 2, std::uint16_t(out.size() - kHeaderSize));
  return out;
}

}  // namespace korvanel::webrtc
