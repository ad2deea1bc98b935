#include "doubles/cloud/tls_front.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace korvanel::doubles {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Certificates run a day from issue; make_certificate also starts them an hour in the past, so a
// client whose clock lags slightly still accepts them.
constexpr long kValidSeconds = 24 * 3600;

std::string openssl_failure(const std::string& what) {
  char text[256] = "unknown error";
  // Takes the earliest error OpenSSL queued and clears the rest, so a later failure does not
  // report errors left over from this one.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return "test certificate: " + what + ": " + text;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Status add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Setting issuer and subject lets "hash" compute the subject key identifier and "keyid" copy the
  // issuer's; for a self-signed certificate both are the certificate itself.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return fail(openssl_failure(std::string("extension ") + value));
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext keeps its own copy, so the built extension is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  if (!added) return fail(openssl_failure(std::string("extension ") + value));
  return {};
}

// A certificate of `key` for `common_name`; self-signed when `issuer` is
// null, else signed by the issuer's key.
Result<Cert> make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return fail(openssl_failure("X509_new"));
  std::array<unsigned char, 8> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return fail(openssl_failure("serial"));
  // Clearing the top bit keeps the 64-bit serial below 2^63, a positive number that fits in eight
  // DER bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool numbered = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  if (!numbered) return fail(openssl_failure("serial"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 is X.509 v3, which extensions need; the subject is the single CN, and a
  // self-signed certificate names itself as issuer.
  const bool built =
      X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  if (!built) return fail(openssl_failure("certificate fields"));
  for (const auto& [nid, value] : extensions) {
    if (auto added = add_extension(cert.get(), issuer ? issuer : cert.get(), nid, value.c_str()); !added) {
      return fail(added.error());
    }
  }
  // Signing comes after every field and extension, since the signature covers them; the issuer's
  // key signs when given, the certificate's own key otherwise, with SHA-256.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return fail(openssl_failure("sign"));
  return cert;
}

Status write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return fail("test certificate: cannot write " + path.string());
  // Writes the certificate when one is given, else the key, unencrypted; fclose is checked as
  // well, because buffered bytes can fail to reach the file only there.
  const bool written = cert ? PEM_write_X509(file, cert) == 1
                            : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return fail(openssl_failure("write " + path.string()));
  return {};
}

// One PEM object of a file, read by `read` (PEM_read_X509, PEM_read_PrivateKey).
template <class Owned, class Read>
Result<Owned> read_pem(const std::filesystem::path& path, Read read) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return fail("test certificate: cannot read " + path.string());
  // Owned takes the object, so it is freed on every later return; a null read is a parse failure.
  Owned object(read(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!object) return fail(openssl_failure("read " + path.string()));
  return object;
}

Result<Key> new_key() {
  // An EC key on the P-256 curve, used for the authority and for server certificates alike.
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_failure("key"));
  return key;
}

}  // namespace

Result<TestAuthority> make_test_authority(const std::filesystem::path& folder, const std::string& name) {
  auto key = new_key();
  if (!key) return fail(key.error());
  auto cert = make_certificate(key->get(), name, nullptr, nullptr,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!cert) return fail(cert.error());
  // For name "relay" the files are relay-ca.pem and relay-ca.key in folder; files already there
  // are overwritten.
  TestAuthority out{folder / (name + "-ca.pem"), folder / (name + "-ca.key")};
  if (auto written = write_pem(out.certificate, cert->get(), nullptr); !written) return fail(written.error());
  if (auto written = write_pem(out.key, nullptr, key->get()); !written) return fail(written.error());
  return out;
}

Result<TestServerCertificate> issue_test_certificate(const TestAuthority& authority,
                                                     const std::filesystem::path& folder, const std::string& host) {
  // The authority is read back from its files, so any authority whose PEM files exist can issue.
  auto issuer = read_pem<Cert>(authority.certificate, PEM_read_X509);
  if (!issuer) return fail(issuer.error());
  auto issuer_key = read_pem<Key>(authority.key, PEM_read_PrivateKey);
  if (!issuer_key) return fail(issuer_key.error());
  auto key = new_key();
  if (!key) return fail(key.error());
  // The host goes both into the CN and into a DNS subject alternative name; the authority key
  // identifier repeats the authority's subject key identifier, linking the chain.
  auto cert = make_certificate(key->get(), host, issuer->get(), issuer_key->get(),
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "DNS:" + host},
                                {NID_authority_key_identifier, "keyid"}});
  if (!cert) return fail(cert.error());
  // Files are named after the authority's certificate and the host: relay-ca.pem and host
  // localhost give relay-ca-localhost.pem and relay-ca-localhost.key.
  const std::string stem = authority.certificate.stem().string() + "-" + host;
  TestServerCertificate out{folder / (stem + ".pem"), folder / (stem + ".key")};
  if (auto written = write_pem(out.chain, cert->get(), nullptr); !written) return fail(written.error());
  if (auto written = write_pem(out.key, nullptr, key->get()); !written) return fail(written.error());
  return out;
}

// The context is declared before the io_context: the streams the io_context
// still holds at its end use it. `stopping` keeps the end of those
// connections from calling back into a double that is going away.
struct TlsFront::Impl {
  ssl::context context{ssl::context::tls_server};
  std::atomic<bool> stopping{false};
  // Read by the client-to-upstream copy before each read, and set from the test's thread.
  std::atomic<bool> held{false};
  Forwarded forwarded;
  std::uint16_t upstream = 0;
  // Concurrency hint 1: only the thread that start creates runs it.
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;  // names, failed
  std::vector<std::string> names;
  std::uint64_t failed = 0;
};

namespace {

// One client: its TLS stream and the plain connection it is passed to. The
// first direction to end closes both, which ends the other.
struct Link {
  Link(TlsFront::Impl* impl, tcp::socket client) : impl(impl), tls(std::move(client), impl->context), plain(impl->io) {}
  ~Link() {
    // Runs once both copying coroutines have let go of the Link; the end is reported only for a
    // connection that was announced (local_port set) and only while the front is not being
    // destroyed.
    if (local_port != 0 && !impl->stopping) impl->forwarded(local_port, {});
  }
  void close() {
    boost::system::error_code ignored;
    // Closing the bare TCP sockets, without a TLS shutdown, makes the pending read of the other
    // direction fail, which ends it.
    tls.lowest_layer().close(ignored);
    plain.close(ignored);
  }
  TlsFront::Impl* impl;
  ssl::stream<tcp::socket> tls;
  tcp::socket plain;
  std::uint16_t local_port = 0;
};

constexpr std::chrono::milliseconds kHeldPoll{5};

// `held`, when given, pauses the reads while it is set.
template <class From, class To>
asio::awaitable<void> pass(std::shared_ptr<Link> link, From& from, To& to, const std::atomic<bool>* held) {
  // The 64 KiB buffer lives in the coroutine frame, one per direction.
  std::array<char, 64 * 1024> buffer;
  asio::steady_timer pause(link->impl->io);
  for (;;) {
    // The flag is checked every 5 ms, and only before a read, so a read already waiting when the
    // hold begins still delivers its bytes.
    while (held && *held) {
      pause.expires_after(kHeldPoll);
      co_await pause.async_wait(kTuple);
    }
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    // A read can return bytes together with an error such as end of stream; those bytes are
    // written before the loop ends.
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  link->close();
}

asio::awaitable<void> serve_client(TlsFront::Impl* impl, tcp::socket client) {
  auto link = std::make_shared<Link>(impl, std::move(client));
  auto [hec] = co_await link->tls.async_handshake(ssl::stream_base::server, kTuple);
  // A failed handshake is only counted; local_port is still 0, so no end is reported.
  if (hec) {
    std::lock_guard lock(impl->mutex);
    ++impl->failed;
    co_return;
  }
  const char* asked = SSL_get_servername(link->tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  const std::string name = asked ? asked : "127.0.0.1";
  {
    std::lock_guard lock(impl->mutex);
    impl->names.push_back(name);
  }
  const tcp::endpoint upstream(asio::ip::make_address_v4("127.0.0.1"), impl->upstream);
  auto [cec] = co_await link->plain.async_connect(upstream, kTuple);
  // When the upstream cannot be reached, the client's socket closes with the Link and nothing is
  // reported.
  if (cec) co_return;
  link->plain.set_option(tcp::no_delay(true));
  boost::system::error_code ec;
  // The local port identifies this connection to the plain listener; it is announced with the
  // origin before either copy starts, so it is known before any byte arrives.
  link->local_port = link->plain.local_endpoint(ec).port();
  if (ec) co_return;
  impl->forwarded(link->local_port, "https://" + name + ":" + std::to_string(impl->port));
  // Upstream-to-client runs detached and is never held; client-to-upstream runs here and obeys
  // hold_client_reads. Both coroutines hold the Link.
  asio::co_spawn(impl->io, pass(link, link->plain, link->tls, nullptr), asio::detached);
  co_await pass(link, link->tls, link->plain, &impl->held);
}

asio::awaitable<void> accept_clients(TlsFront::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor->async_accept(kTuple);
    // An aborted accept or a closed acceptor ends the loop; any other error is skipped and
    // accepting goes on.
    if (ec == asio::error::operation_aborted || !impl->acceptor->is_open()) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(impl->io, serve_client(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<TlsFront>> TlsFront::start(const TestServerCertificate& certificate,
                                                  std::uint16_t upstream_port, Forwarded forwarded) {
  auto impl = std::make_shared<Impl>();
  impl->forwarded = std::move(forwarded);
  impl->upstream = upstream_port;
  boost::system::error_code ec;
  impl->context.use_certificate_chain_file(certificate.chain.string(), ec);
  // The key is loaded only after the chain loaded, and either failure returns before anything
  // listens.
  if (!ec) impl->context.use_private_key_file(certificate.key.string(), ssl::context::pem, ec);
  if (ec) return fail("TLS front: " + ec.message());
  tcp::acceptor acceptor(impl->io);
  // Port 0 lets the system pick a free port, which is read back after binding.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("TLS front: cannot listen: " + ec.message());
  impl->port = acceptor.local_endpoint().port();
  impl->acceptor.emplace(std::move(acceptor));
  asio::co_spawn(impl->io, accept_clients(impl.get()), asio::detached);
  // The thread and coroutines use the raw Impl pointer; the destructor joins the thread before
  // impl_ can be released, so the pointer stays valid while they run.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::TlsFront(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsFront::~TlsFront() {
  // stopping is set before the stop, so Links destroyed together with the io_context's pending
  // coroutines do not call forwarded.
  impl_->stopping = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TlsFront::port() const { return impl_->port; }

std::vector<std::string> TlsFront::server_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->names;
}

// Takes effect at each reader's next check, within about 5 ms.
void TlsFront::hold_client_reads(bool held) { impl_->held = held; }

std::uint64_t TlsFront::failed_handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed;
}

}  // namespace korvanel::doubles
