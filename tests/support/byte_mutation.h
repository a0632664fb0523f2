#pragma once

// Seeded damage of binary files for the decoders' bounded fuzz loops: each copy has a few bytes
// replaced or flipped, and now and then is cut short. The same round number always gives the same
// copy, so a failure names an input that can be made again, on any number of threads.

#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> damagedCopy(const std::vector<std::uint8_t>& original, int round) {
  std::mt19937 random(static_cast<std::uint32_t>(round) * 7919u + 17u);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<std::uint8_t> bytes = original;
  const std::size_t changes = 1 + below(4);
  for (std::size_t i = 0; i < changes; ++i) {
    const std::size_t at = below(bytes.size());
    if (below(2) == 0) {
      bytes[at] = static_cast<std::uint8_t>(below(256));
    } else {
      bytes[at] ^= static_cast<std::uint8_t>(1u << below(8));
    }
  }
  if (below(8) == 0) bytes.resize(below(bytes.size()) + 1);
  return bytes;
}

// How many damaged copies a loop makes: `usual`, or TOVARINE_DAMAGE_INPUTS for a long run by hand.
inline int damagedInputs(int usual) {
  const char* asked = std::getenv("TOVARINE_DAMAGE_INPUTS");
  const long inputs = asked ? std::strtol(asked, nullptr, 10) : 0;
  return inputs > 0 && inputs <= 100'000'000 ? static_cast<int>(inputs) : usual;
}

// Runs `check(round)` for rounds 0 … inputs-1, spread over `threads` threads.
template <typename Check>
void forEachRound(int inputs, int threads, const Check& check) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = t; round < inputs; round += threads)
        check(round);
    });
  }
  for (std::thread& worker : workers)
    worker.join();
}

}  // namespace testsupport
