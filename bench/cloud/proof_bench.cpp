// DPoP proofs: how many whole proofs a second (header, claims, jti, ES256
// signature, r‖s, base64url) against a bare EVP_DigestSign loop over the
// same key and an input of the same size, both measured in this run.
// Goal: at least 80 % of the bare loop.
#include <openssl/evp.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/device_key.hpp"
#include "cloud/dpop.hpp"

namespace {

// Thread CPU time, so that being descheduled on a shared machine counts
// against neither side.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr int kBatch = 64;
constexpr int kPairs = 60;

template <class F>
double batch_seconds(F&& one) {
  const double start = cpu_seconds();
  for (int i = 0; i < kBatch; ++i) one();
  return cpu_seconds() - start;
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

  // Short batches of each in turn, so both sides meet the same machine;
  // the totals give the rates and the median of the pairs the ratio.
  double bare_total = 0;
  double proof_total = 0;
  std::vector<double> ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    const double b = batch_seconds(bare);
    const double p = batch_seconds(proof);
    bare_total += b;
    proof_total += p;
    ratios.push_back(b / p);
  }
  std::sort(ratios.begin(), ratios.end());
  const double best_bare = kBatch * kPairs / bare_total;
  const double best_proof = kBatch * kPairs / proof_total;
  const double median = ratios[ratios.size() / 2];
  EVP_MD_CTX_free(ctx);
  std::printf("signed input: %zu bytes\n", input.size());
  std::printf("bare EVP_DigestSign:  %10.0f signatures/s\n", best_bare);
  std::printf("build_dpop_proof:     %10.0f proofs/s\n", best_proof);
  std::printf("proofs / bare:        %9.1f %% (median of %d paired batches; goal >= 80 %%)\n", 100.0 * median,
              kPairs);
  return 0;
}
