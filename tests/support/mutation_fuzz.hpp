#pragma once
// A seeded random mutator for the readers of outside input: it starts from
// well-formed seeds and keeps changing them (bytes flipped, inserted,
// removed, repeated, spliced, structural tokens dropped in, nesting piled
// up), calling the reader on every result for a bounded time. Under the
// address sanitizer a crash, an overflow or a leak fails the run; the
// reader's own checks (round trips and the like) fail it through
// GoogleTest.
//
// The seed is printed; KORVANEL_FUZZ_SEED replays one run and
// KORVANEL_FUZZ_SECONDS changes the budget (two seconds by default, so the
// suite stays quick).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::testing {

struct FuzzRun {
  std::uint64_t seed = 0;
  std::uint64_t inputs = 0;
};

inline std::uint64_t fuzz_seed() {
  if (const char* text = std::getenv("KORVANEL_FUZZ_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

inline std::chrono::milliseconds fuzz_budget() {
  if (const char* text = std::getenv("KORVANEL_FUZZ_SECONDS")) {
    return std::chrono::milliseconds(static_cast<long long>(std::strtod(text, nullptr) * 1000));
  }
  return std::chrono::seconds(2);
}

// Runs `reader` on mutations of `seeds` until the budget is spent. The
// tokens are inserted whole, so that mutations reach past the first syntax
// check of a format.
inline FuzzRun run_mutation_fuzz(const std::vector<std::string>& seeds, const std::vector<std::string>& tokens,
                                 const std::function<void(const std::string&)>& reader) {
  FuzzRun run;
  run.seed = fuzz_seed();
  std::mt19937_64 random(run.seed);
  std::cout << "fuzz seed " << run.seed << " (KORVANEL_FUZZ_SEED replays it)\n";
  const auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::vector<std::string> pool = seeds;
  constexpr std::size_t kMaxPool = 512;
  constexpr std::size_t kMaxInput = 16u << 10;
  const auto deadline = std::chrono::steady_clock::now() + fuzz_budget();
  for (const auto& seed : seeds) reader(seed);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 64; ++batch) {
      std::string input = pool[pick(pool.size())];
      const std::size_t rounds = 1 + pick(6);
      for (std::size_t r = 0; r < rounds; ++r) {
        switch (pick(8)) {
          case 0:  // flip a bit
            if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
            break;
          case 1:  // a random byte
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                         static_cast<char>(pick(256)));
            break;
          case 2:  // remove a range
            if (!input.empty()) {
              const std::size_t at = pick(input.size());
              input.erase(at, 1 + pick(std::min<std::size_t>(16, input.size() - at)));
            }
            break;
          case 3:  // repeat a range
            if (!input.empty()) {
              const std::size_t at = pick(input.size());
              const std::string part = input.substr(at, 1 + pick(16));
              input.insert(pick(input.size() + 1), part);
            }
            break;
          case 4:  // a token of the format
            if (!tokens.empty()) input.insert(pick(input.size() + 1), tokens[pick(tokens.size())]);
            break;
          case 5: {  // splice with another input
            const std::string& other = pool[pick(pool.size())];
            input = input.substr(0, pick(input.size() + 1)) + other.substr(pick(other.size() + 1));
            break;
          }
          case 6: {  // pile up nesting
            const std::size_t depth = 1 + pick(pick(2) ? 64 : 2048);
            const std::size_t at = pick(input.size() + 1);
            input.insert(at, std::string(depth, pick(2) ? '[' : '{'));
            break;
          }
          default:  // truncate
            input.resize(pick(input.size() + 1));
            break;
        }
      }
      if (input.size() > kMaxInput) input.resize(kMaxInput);
      reader(input);
      ++run.inputs;
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "failing input (seed " << run.seed << "): " << ::testing::PrintToString(input);
        return run;
      }
      if (pool.size() < kMaxPool) {
        pool.push_back(std::move(input));
      } else {
        pool[pick(pool.size())] = std::move(input);
      }
    }
  }
  return run;
}

}  // namespace korvanel::testing
