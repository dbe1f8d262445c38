// The row code's conversion of every 24-bit colour against ToYIQ truncated,
// for each instruction set this CPU has: one wrong lane in one colour would
// change a decision somewhere.
#include "FringeKernels.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct SKernelCase {
    const char* szName;
    const fringe_kernel::SRowKernel* (*pGet)(uint32_t, uint32_t);
    bool bNeedsAVX2;
};

const SKernelCase c_aKernels[] = {
    {"SSE2", fringe_kernel::SSE2Kernel, false},
    {"AVX2", fringe_kernel::AVX2Kernel, true},
};

TEST(FringeKernelTest, EveryColourConvertsAsToYIQTruncated)
{
    // Rows of 4096 colours; the row length is not a multiple of 16 plus one
    // overlapping block, so both ways through a row are taken.
    const unsigned long c_nWidth = 4099;
    std::vector<uint8_t> vRgb(3 * c_nWidth), vCopy(3 * c_nWidth), vPairs(2 * c_nWidth), vExpected(2 * c_nWidth);
    for (const SKernelCase& kernel : c_aKernels) {
        if (kernel.bNeedsAVX2 && !__builtin_cpu_supports("avx2"))
            continue;
        const fringe_kernel::SRowKernel* pKernel = kernel.pGet(3, 1);
        ASSERT_NE(pKernel, nullptr) << kernel.szName;
        unsigned long nWrong = 0;
        for (uint32_t nFirst = 0; nFirst < (1u << 24); nFirst += 4096) {
            for (unsigned long x = 0; x < c_nWidth; ++x) {
                const uint32_t c = (nFirst + x) & 0xFFFFFF;
                uint8_t* p = &vRgb[3 * x];
                p[0] = static_cast<uint8_t>(c >> 16);
                p[1] = static_cast<uint8_t>(c >> 8);
                p[2] = static_cast<uint8_t>(c);
                double y, i, q;
                CImageFringeRemoval::SRGBTripple::ToYIQ(p[0], p[1], p[2], &y, &i, &q);
                vExpected[2 * x] = static_cast<uint8_t>(static_cast<int>(y));
                vExpected[2 * x + 1] = static_cast<uint8_t>(static_cast<int>(std::fabs(i) + std::fabs(q)));
            }
            pKernel->pConvert(vRgb.data(), vCopy.data(), vPairs.data(), c_nWidth);
            ASSERT_EQ(vCopy, vRgb) << kernel.szName << ": the copy";
            for (unsigned long x = 0; x < c_nWidth; ++x)
                if ((vPairs[2 * x] != vExpected[2 * x] || vPairs[2 * x + 1] != vExpected[2 * x + 1]) && ++nWrong <= 20)
                    ADD_FAILURE() << kernel.szName << ": colour " << std::hex << ((nFirst + x) & 0xFFFFFF) << std::dec
                                  << " gives " << int(vPairs[2 * x]) << "/" << int(vPairs[2 * x + 1]) << ", not "
                                  << int(vExpected[2 * x]) << "/" << int(vExpected[2 * x + 1]);
        }
        EXPECT_EQ(nWrong, 0u) << kernel.szName << ": colours converted wrongly";
    }
}

// White paper, grey and runs of both, as the row code skips and looks up.
TEST(FringeKernelTest, WhiteRunsAndGreysConvertExactly)
{
    const unsigned long c_nWidth = 64;
    std::vector<uint8_t> vRgb(3 * c_nWidth, 255), vCopy(3 * c_nWidth), vPairs(2 * c_nWidth);
    for (unsigned long x = 20; x < 40; ++x)
        std::memset(&vRgb[3 * x], static_cast<int>(x * 6), 3);
    for (const SKernelCase& kernel : c_aKernels) {
        if (kernel.bNeedsAVX2 && !__builtin_cpu_supports("avx2"))
            continue;
        kernel.pGet(5, 2)->pConvert(vRgb.data(), vCopy.data(), vPairs.data(), c_nWidth);
        for (unsigned long x = 0; x < c_nWidth; ++x) {
            double y, i, q;
            CImageFringeRemoval::SRGBTripple::ToYIQ(vRgb[3 * x], vRgb[3 * x + 1], vRgb[3 * x + 2], &y, &i, &q);
            EXPECT_EQ(vPairs[2 * x], static_cast<int>(y)) << kernel.szName << " pixel " << x;
            EXPECT_EQ(vPairs[2 * x + 1], 0) << kernel.szName << " pixel " << x;
        }
    }
}

} // namespace
