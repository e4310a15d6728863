// The process's one pseudo-random generator, shared by every task that signs a request.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace client {

class SignRandom {
  public:
    /// Re-seeds the generator with `seed` and draws an integer uniformly from 0 up to but
    /// excluding `bound`. Seed and draw are one step under the lock, so two tasks signing at
    /// once each draw right after their own seed.
    int64_t reseedAndDraw(int64_t seed, int64_t bound) {
        std::lock_guard lk(mu_);
        gen_.seed(static_cast<uint64_t>(seed));
        return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen_);
    }

  private:
    std::mutex mu_;  // guards gen_
    std::mt19937_64 gen_;
};

}  // namespace client
