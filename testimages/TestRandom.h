// The seeded generator of the synthetic test images and benchmark pages.
#ifndef KEL_TEST_RANDOM_H
#define KEL_TEST_RANDOM_H

#include <cstdint>

namespace kel {
namespace test {

// splitmix64: the same numbers on every platform, so every run sees the same bytes.
class CRandom {
public:
    explicit CRandom(uint64_t nSeed) : m_nState(nSeed) {}
    uint64_t next()
    {
        uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n > 0.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<unsigned>(hi - lo + 1))); }
    // Uniform in [0, 1), from the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

private:
    uint64_t m_nState;
};

} // namespace test
} // namespace kel

#endif // KEL_TEST_RANDOM_H
