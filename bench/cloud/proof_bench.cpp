// DPoP proofs: how many whole proofs a second (header, claims, jti, ES256
// signature, r‖s, base64url) against a bare EVP_DigestSign loop over the
// same key and an input of the same size, both measured in this run.
// Goal: at least 80 % of the bare loop.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cloud/device_key.hpp"
#include "cloud/dpop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRoundTime = std::chrono::milliseconds(700);
constexpr int kRounds = 5;

template <class F>
double per_second(F&& one) {
  std::uint64_t count = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < kRoundTime) {
    for (int i = 0; i < 32; ++i) one();
    count += 32;
    now = Clock::now();
  }
  return static_cast<double>(count) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
  using namespace korvanel::cloud;
  const auto bundle = generate_device_key_pair().value();
  const std::string url = "https://relay.korvanel.dev/api/instances/instance-1/heartbeat";
  const std::string token(600, 't');
  const auto sample = build_dpop_proof(bundle.key, bundle.jwk, "POST", url, token).value();
  const std::string input = sample.substr(0, sample.rfind('.'));

  auto* pkey = static_cast<EVP_PKEY*>(bundle.key.evp_key());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char der[80];
  volatile std::size_t sink = 0;
  auto bare = [&] {
    std::size_t size = sizeof der;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, der, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sink = sink + size;
  };
  auto proof = [&] { sink = sink + build_dpop_proof(bundle.key, bundle.jwk, "POST", url, token)->size(); };

  double best_bare = 0;
  double best_proof = 0;
  // Alternating rounds, best of each, so that a busy moment on a shared
  // machine hurts neither side alone.
  for (int round = 0; round < kRounds; ++round) {
    best_bare = std::max(best_bare, per_second(bare));
    best_proof = std::max(best_proof, per_second(proof));
  }
  EVP_MD_CTX_free(ctx);
  std::printf("signed input: %zu bytes\n", input.size());
  std::printf("bare EVP_DigestSign:  %10.0f signatures/s\n", best_bare);
  std::printf("build_dpop_proof:     %10.0f proofs/s\n", best_proof);
  std::printf("proofs / bare:        %9.1f %% (goal >= 80 %%)\n", 100.0 * best_proof / best_bare);
  return 0;
}
