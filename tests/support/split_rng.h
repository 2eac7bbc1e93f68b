// A seeded generator for the randomized tests: splitmix64 gives the same
// numbers with every standard library, unlike <random>'s distributions, so
// a failing seed repeats everywhere.
#pragma once

#include <cstdint>

namespace testrng {

struct SplitMix {
  uint64_t s;
  explicit SplitMix(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // A byte that is 0x00 or 0xFF half the time, the values where blends and
  // masks take their short cuts, and any byte otherwise.
  uint8_t byte() {
    switch (next() % 4) {
      case 0:
        return 0x00;
      case 1:
        return 0xFF;
      default:
        return static_cast<uint8_t>(next());
    }
  }
};

}  // namespace testrng
