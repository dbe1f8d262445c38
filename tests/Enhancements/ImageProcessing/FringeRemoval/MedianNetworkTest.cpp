// The median networks against every 0/1 input and against a sort.
#include "MedianNetworks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <vector>

namespace {

// Runs a network of n lines on all 2^n inputs of zeros and ones, 64 at a time:
// bit t of word k holds line k of input number (64 * w + t). The median of n
// zeros and ones is 1 exactly when at least n / 2 + 1 of them are 1.
template <unsigned n>
unsigned long CountWrongZeroOneInputs(uint64_t (*pNetwork)(uint64_t*))
{
    static const uint64_t c_aLowLines[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                            0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
    // expected[c]: the inputs t of a word whose own c ones make the median 1.
    std::vector<uint64_t> vExpected(n + 1, 0);
    for (unsigned c = 0; c <= n; ++c)
        for (unsigned t = 0; t < 64; ++t)
            if (std::bitset<6>(t).count() + c >= n / 2 + 1)
                vExpected[c] |= 1ull << t;

    unsigned long nWrong = 0;
    for (uint64_t w = 0; w < (1ull << (n - 6)); ++w) {
        uint64_t aLines[n];
        for (unsigned k = 0; k < n; ++k)
            aLines[k] = k < 6 ? c_aLowLines[k] : ((w >> (k - 6)) & 1 ? ~0ull : 0ull);
        const uint64_t nGot = pNetwork(aLines);
        nWrong += std::bitset<64>(nGot ^ vExpected[std::bitset<64>(w).count()]).count();
    }
    return nWrong;
}

TEST(MedianNetworkTest, NineLinesGiveTheMedianOfEveryZeroOneInput)
{
    EXPECT_EQ(CountWrongZeroOneInputs<9>(fringe_median::Median9<uint64_t>), 0u);
}

TEST(MedianNetworkTest, NineLinesByColumnsGiveTheMedianOfEveryZeroOneInput)
{
    EXPECT_EQ(CountWrongZeroOneInputs<9>(fringe_median::Median3x3<uint64_t>), 0u);
}

TEST(MedianNetworkTest, TwentyFiveLinesGiveTheMedianOfEveryZeroOneInput)
{
    EXPECT_EQ(CountWrongZeroOneInputs<25>(fringe_median::Median25<uint64_t>), 0u);
}

TEST(MedianNetworkTest, DoublesGiveTheMiddleOfTheSortedValues)
{
    uint64_t nState = 12345;
    auto next = [&nState]() {
        nState = nState * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(static_cast<int64_t>(nState >> 40) % 41 - 20) / 4.0;  // many ties
    };
    for (int nRound = 0; nRound < 2000; ++nRound) {
        double a9[9], a25[25];
        for (double& v : a9)
            v = next();
        for (double& v : a25)
            v = next();
        std::vector<double> s9(a9, a9 + 9), s25(a25, a25 + 25);
        std::sort(s9.begin(), s9.end());
        std::sort(s25.begin(), s25.end());
        double b9[9];
        std::copy(a9, a9 + 9, b9);
        ASSERT_EQ(fringe_median::Median9(a9), s9[4]) << nRound;
        ASSERT_EQ(fringe_median::Median3x3(b9), s9[4]) << nRound;
        ASSERT_EQ(fringe_median::Median25(a25), s25[12]) << nRound;
    }
}

} // namespace
