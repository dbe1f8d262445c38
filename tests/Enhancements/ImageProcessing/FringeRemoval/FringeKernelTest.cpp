// The row code's conversion of every 24-bit colour against ToYIQ truncated,
// for each instruction set this CPU has: one wrong lane in one colour would
// change a decision somewhere.
#include "FringeKernels.h"
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct SKernelCase {
    const char* szName;
    const fringe_kernel::SRowKernel* (*pGet)(uint32_t, uint32_t);
    bool (*pRuns)();  // whether this CPU has the instructions
};

bool Always()
{
    return true;
}

bool HasAVX2()
{
    return __builtin_cpu_supports("avx2");
}

bool HasAVX512()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}

const SKernelCase c_aKernels[] = {
    {"SSE2", fringe_kernel::SSE2Kernel, Always},
    {"AVX2", fringe_kernel::AVX2Kernel, HasAVX2},
    {"AVX512", fringe_kernel::AVX512Kernel, HasAVX512},
};

TEST(FringeKernelTest, EveryColourConvertsAsToYIQTruncated)
{
    // Rows of 4096 colours; the row length is not a multiple of 16 plus one
    // overlapping block, so both ways through a row are taken.
    const unsigned long c_nWidth = 4099;
    // The row comes out as c_nWidth Y bytes, then c_nWidth C bytes.
    std::vector<uint8_t> vRgb(3 * c_nWidth), vCopy(3 * c_nWidth), vPlanes(2 * c_nWidth), vExpected(2 * c_nWidth);
    for (const SKernelCase& kernel : c_aKernels) {
        if (!kernel.pRuns())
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
                vExpected[x] = static_cast<uint8_t>(static_cast<int>(y));
                vExpected[c_nWidth + x] = static_cast<uint8_t>(static_cast<int>(std::fabs(i) + std::fabs(q)));
            }
            pKernel->pConvert(vRgb.data(), vCopy.data(), vPlanes.data(), c_nWidth);
            ASSERT_EQ(vCopy, vRgb) << kernel.szName << ": the copy";
            for (unsigned long x = 0; x < c_nWidth; ++x)
                if ((vPlanes[x] != vExpected[x] || vPlanes[c_nWidth + x] != vExpected[c_nWidth + x]) && ++nWrong <= 20)
                    ADD_FAILURE() << kernel.szName << ": colour " << std::hex << ((nFirst + x) & 0xFFFFFF) << std::dec
                                  << " gives " << int(vPlanes[x]) << "/" << int(vPlanes[c_nWidth + x]) << ", not "
                                  << int(vExpected[x]) << "/" << int(vExpected[c_nWidth + x]);
        }
        EXPECT_EQ(nWrong, 0u) << kernel.szName << ": colours converted wrongly";
    }
}

// White paper, grey and runs of both, as the row code skips and looks up.
TEST(FringeKernelTest, WhiteRunsAndGreysConvertExactly)
{
    const unsigned long c_nWidth = 64;
    std::vector<uint8_t> vRgb(3 * c_nWidth, 255), vCopy(3 * c_nWidth), vPlanes(2 * c_nWidth);
    for (unsigned long x = 20; x < 40; ++x)
        std::memset(&vRgb[3 * x], static_cast<int>(x * 6), 3);
    for (const SKernelCase& kernel : c_aKernels) {
        if (!kernel.pRuns())
            continue;
        kernel.pGet(5, 2)->pConvert(vRgb.data(), vCopy.data(), vPlanes.data(), c_nWidth);
        for (unsigned long x = 0; x < c_nWidth; ++x) {
            double y, i, q;
            CImageFringeRemoval::SRGBTripple::ToYIQ(vRgb[3 * x], vRgb[3 * x + 1], vRgb[3 * x + 2], &y, &i, &q);
            EXPECT_EQ(vPlanes[x], static_cast<int>(y)) << kernel.szName << " pixel " << x;
            EXPECT_EQ(vPlanes[c_nWidth + x], 0) << kernel.szName << " pixel " << x;
        }
    }
}

// Rows of every width around the blocks of the row code, flush against an
// unreadable page on either side, so that a read outside the row faults:
// random colours among greys and colours whose Y or C is a whole number
// (the cases that go by a table or by the doubles), at both ends of a row.
TEST(FringeKernelTest, RowsOfEveryWidthNearTheBlocksReadOnlyTheirPixels)
{
    const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t nMapped = 4 * nPage;
    uint8_t* pMap = static_cast<uint8_t*>(mmap(nullptr, nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pMap, MAP_FAILED);
    ASSERT_EQ(mprotect(pMap, nPage, PROT_NONE), 0);
    ASSERT_EQ(mprotect(pMap + 3 * nPage, nPage, PROT_NONE), 0);
    // Colours whose exact Y, or exact C, is a whole number other than 0.
    std::vector<uint32_t> vWhole;
    for (uint32_t c = 1; c < (1u << 24) && vWhole.size() < 400; c += 97) {
        const int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xFF), b = static_cast<int>(c & 0xFF);
        const int nC = std::abs(596 * (r - g) + 322 * (g - b)) + std::abs(211 * (r - g) - 312 * (g - b));
        if ((299 * r + 587 * g + 114 * b) % 1000 == 0 || (nC != 0 && nC % 1000 == 0))
            vWhole.push_back(c);
    }
    ASSERT_GT(vWhole.size(), 20u);
    fringetest::CRandom rnd(7);
    const unsigned long c_aWidths[] = {32,  33,  34,  35,  47,  63,  64,  65,  66,  67,  95,  96,
                                       97,  98,  99,  127, 128, 129, 130, 131, 191, 192, 193, 194};
    for (const SKernelCase& kernel : c_aKernels) {
        if (!kernel.pRuns())
            continue;
        const fringe_kernel::SRowKernel* pKernel = kernel.pGet(3, 1);
        for (const unsigned long nWidth : c_aWidths) {
            if (nWidth < pKernel->nVectorPixels)
                continue;  // such rows go by the scalar code
            for (const bool bAtEnd : {false, true})
                for (int nRound = 0; nRound < 20; ++nRound) {
                    uint8_t* pRgb = bAtEnd ? pMap + 3 * nPage - 3 * nWidth : pMap + nPage;
                    for (unsigned long x = 0; x < nWidth; ++x) {
                        uint8_t* p = pRgb + 3 * x;
                        const unsigned nKind = rnd.below(4);
                        const uint32_t c = nKind == 0 ? rnd.below(256) * 0x010101u
                                           : nKind == 1 ? vWhole[rnd.below(static_cast<unsigned>(vWhole.size()))]
                                                        : rnd.below(1u << 24);
                        p[0] = static_cast<uint8_t>(c >> 16);
                        p[1] = static_cast<uint8_t>(c >> 8);
                        p[2] = static_cast<uint8_t>(c);
                    }
                    std::vector<uint8_t> vCopy(3 * nWidth), vPlanes(2 * nWidth);
                    pKernel->pConvert(pRgb, vCopy.data(), vPlanes.data(), nWidth);
                    ASSERT_EQ(0, std::memcmp(vCopy.data(), pRgb, 3 * nWidth)) << kernel.szName << " width " << nWidth;
                    for (unsigned long x = 0; x < nWidth; ++x) {
                        const uint8_t* p = pRgb + 3 * x;
                        double y, i, q;
                        CImageFringeRemoval::SRGBTripple::ToYIQ(p[0], p[1], p[2], &y, &i, &q);
                        ASSERT_EQ(vPlanes[x], static_cast<int>(y)) << kernel.szName << " width " << nWidth << " pixel " << x;
                        ASSERT_EQ(vPlanes[nWidth + x], static_cast<int>(std::fabs(i) + std::fabs(q)))
                            << kernel.szName << " width " << nWidth << " pixel " << x;
                    }
                }
        }
    }
    munmap(pMap, nMapped);
}

} // namespace

namespace {

// The median I and Q in doubles, as the definition takes them, of the
// nSide x nSide samples nStep apart whose top left sample is pixel nLeft of
// the RGB rows apRows.
void ReferenceMedians(const uint8_t* const* apRows, unsigned long nLeft, uint32_t nSide, uint32_t nStep, double* pI,
                      double* pQ)
{
    std::vector<double> vI, vQ;
    for (uint32_t r = 0; r < nSide; ++r)
        for (uint32_t c = 0; c < nSide; ++c) {
            const uint8_t* p = apRows[r] + 3 * (nLeft + c * nStep);
            double y, i, q;
            CImageFringeRemoval::SRGBTripple::ToYIQ(p[0], p[1], p[2], &y, &i, &q);
            vI.push_back(i);
            vQ.push_back(q);
        }
    std::sort(vI.begin(), vI.end());
    std::sort(vQ.begin(), vQ.end());
    *pI = vI[vI.size() / 2];
    *pQ = vQ[vQ.size() / 2];
}

// The vector code's medians of corrected pixels' nine samples, at both
// steps, for a pixel paired with itself and with the pixel before it (whose
// samples come from the row's pixel 0): every pattern of two colours over the nine samples (which proves a
// median made of minima and maxima on every 0/1 input, so on every input),
// then random colours with many ties. The rows end right after the last
// sample, so that a read past it would show under the memory checkers.
TEST(FringeKernelTest, NineSampleMediansAreThoseOfTheSortedDoubles)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2";
    fringetest::CRandom rnd(99);
    for (const uint32_t nStep : {1u, 2u}) {
        const fringe_kernel::SRowKernel* pKernel = fringe_kernel::AVX2Kernel(3, nStep);
        ASSERT_NE(pKernel, nullptr);
        ASSERT_NE(pKernel->pMedians, nullptr);
        const unsigned long nLeft = 1;
        const size_t nRowBytes = 3 * (nLeft + 2 * nStep + 1);
        std::vector<std::vector<uint8_t>> vRows(3);
        const auto check = [&](const char* szWhat, uint64_t nCase) {
            const uint8_t* apRows[3];
            std::vector<uint8_t*> vExact;
            for (int r = 0; r < 3; ++r) {
                // Each row copied to a block of its exact length.
                vExact.push_back(new uint8_t[nRowBytes]);
                std::memcpy(vExact.back(), vRows[r].data(), nRowBytes);
                apRows[r] = vExact.back();
            }
            // The same pixel in both places, and with the pixel before it.
            double aIQ[4], aIQBefore[4], dExpectedI, dExpectedQ, dBeforeI, dBeforeQ;
            pKernel->pMedians(apRows, nLeft, nLeft, aIQ);
            pKernel->pMedians(apRows, nLeft - 1, nLeft, aIQBefore);
            ReferenceMedians(apRows, nLeft, 3, nStep, &dExpectedI, &dExpectedQ);
            ReferenceMedians(apRows, nLeft - 1, 3, nStep, &dBeforeI, &dBeforeQ);
            for (uint8_t* p : vExact)
                delete[] p;
            const bool bRight = aIQ[0] == dExpectedI && aIQ[1] == dExpectedQ && aIQ[2] == dExpectedI &&
                                aIQ[3] == dExpectedQ && aIQBefore[0] == dBeforeI && aIQBefore[1] == dBeforeQ &&
                                aIQBefore[2] == dExpectedI && aIQBefore[3] == dExpectedQ;
            EXPECT_TRUE(bRight) << szWhat << " step " << nStep << " case " << nCase;
            return bRight;
        };
        const uint8_t c_aTwo[2][3] = {{20, 20, 20}, {200, 60, 60}};
        for (uint32_t nPattern = 0; nPattern < 512; ++nPattern) {
            for (int r = 0; r < 3; ++r) {
                vRows[r].assign(nRowBytes, 0x77);
                for (int c = 0; c < 3; ++c)
                    std::memcpy(&vRows[r][3 * (nLeft + c * nStep)], c_aTwo[(nPattern >> (3 * r + c)) & 1], 3);
            }
            ASSERT_TRUE(check("two colours", nPattern));
        }
        for (uint64_t nCase = 0; nCase < 20000; ++nCase) {
            for (int r = 0; r < 3; ++r) {
                vRows[r].resize(nRowBytes);
                for (uint8_t& b : vRows[r])
                    b = static_cast<uint8_t>(nCase % 2 ? rnd.below(256) : 100 + 7 * rnd.below(4));
            }
            ASSERT_TRUE(check("random", nCase));
        }
    }
}

} // namespace

namespace {

// Two pixels' medians at once, from the same rows: the network itself is
// proved on every 0/1 input by the median tests; here the samples, their
// lanes and the pairing (overlapping windows, the same pixel twice, far
// apart) on random rows with many ties.
TEST(FringeKernelTest, TwoPixelsOfTwentyFiveSamplesGiveTheirOwnMedians)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2";
    const fringe_kernel::SRowKernel* pKernel = fringe_kernel::AVX2Kernel(5, 2);
    ASSERT_NE(pKernel, nullptr);
    ASSERT_NE(pKernel->pMedians, nullptr);
    fringetest::CRandom rnd(2025);
    const unsigned long c_nWidth = 40;
    std::vector<std::vector<uint8_t>> vRows(5, std::vector<uint8_t>(3 * c_nWidth));
    for (uint64_t nCase = 0; nCase < 20000; ++nCase) {
        for (std::vector<uint8_t>& vRow : vRows)
            for (uint8_t& b : vRow)
                b = static_cast<uint8_t>(nCase % 2 ? rnd.below(256) : 30 + 60 * rnd.below(4));
        const uint8_t* apRows[5];
        for (int r = 0; r < 5; ++r)
            apRows[r] = vRows[r].data();
        const unsigned long nLeftA = rnd.below(c_nWidth - 8);
        const unsigned long nLeftB = nCase % 3 == 0 ? nLeftA : rnd.below(c_nWidth - 8);
        double aIQ[4], dI, dQ;
        pKernel->pMedians(apRows, nLeftA, nLeftB, aIQ);
        ReferenceMedians(apRows, nLeftA, 5, 2, &dI, &dQ);
        ASSERT_EQ(aIQ[0], dI) << "case " << nCase;
        ASSERT_EQ(aIQ[1], dQ) << "case " << nCase;
        ReferenceMedians(apRows, nLeftB, 5, 2, &dI, &dQ);
        ASSERT_EQ(aIQ[2], dI) << "case " << nCase;
        ASSERT_EQ(aIQ[3], dQ) << "case " << nCase;
    }
}

} // namespace

namespace {

// Pixel i of the centre row corrected by definition: its own Y with the
// medians of the sorted I and Q doubles of the nSide x nSide samples nStep
// apart around it in apRows, back through ToRGB, into pOut.
void CorrectByDefinition(const uint8_t* const* apRows, const uint8_t* pCentre, unsigned long i, uint32_t nSide,
                         uint32_t nStep, uint8_t* pOut)
{
    const unsigned long nHalf = (nSide - 1) * nStep / 2;
    double dMedianI, dMedianQ;
    ReferenceMedians(apRows, i - nHalf, nSide, nStep, &dMedianI, &dMedianQ);
    const uint8_t* pC = pCentre + 3 * i;
    double y, dI, dQ;
    CImageFringeRemoval::SRGBTripple::ToYIQ(pC[0], pC[1], pC[2], &y, &dI, &dQ);
    CImageFringeRemoval::SYIQTripple::ToRGB(y, dMedianI, dMedianQ, pOut, pOut + 1, pOut + 2);
}

// The vector code's whole correction of two pixels against ToYIQ, the
// medians of the sorted doubles and ToRGB, at every window: random colours
// clamp below 0 and above 255 on the way back; the bytes around the two
// pixels stay as they were.
TEST(FringeKernelTest, TwoCorrectionsGiveTheBytesOfToRGB)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2";
    struct SGeometry {
        uint32_t nSide, nStep;
    };
    fringetest::CRandom rnd(31);
    for (const SGeometry g : {SGeometry{3, 1}, SGeometry{3, 2}, SGeometry{5, 2}}) {
        const fringe_kernel::SRowKernel* pKernel = fringe_kernel::AVX2Kernel(g.nSide, g.nStep);
        ASSERT_NE(pKernel, nullptr);
        ASSERT_NE(pKernel->pCorrect2, nullptr);
        const unsigned long nHalf = (g.nSide - 1) * g.nStep / 2;
        const unsigned long c_nWidth = 30;
        std::vector<std::vector<uint8_t>> vRows(g.nSide, std::vector<uint8_t>(3 * c_nWidth));
        std::vector<uint8_t> vCentre(3 * c_nWidth);
        for (uint64_t nCase = 0; nCase < 5000; ++nCase) {
            for (std::vector<uint8_t>& vRow : vRows)
                for (uint8_t& b : vRow)
                    b = static_cast<uint8_t>(nCase % 2 ? rnd.below(256) : 20 + 70 * rnd.below(4));
            for (uint8_t& b : vCentre)
                b = static_cast<uint8_t>(rnd.below(256));
            const uint8_t* apRows[5];
            for (uint32_t r = 0; r < g.nSide; ++r)
                apRows[r] = vRows[r].data();
            const unsigned long iA = nHalf + rnd.below(c_nWidth - 2 * nHalf);
            const unsigned long iB = nCase % 5 == 0 ? iA : nHalf + rnd.below(c_nWidth - 2 * nHalf);
            std::vector<uint8_t> vDst(3 * c_nWidth, 0x99), vExpected(3 * c_nWidth, 0x99);
            // A centre of its own colour: a clamped channel now and then.
            for (const unsigned long i : {iA, iB})
                CorrectByDefinition(apRows, vCentre.data(), i, g.nSide, g.nStep, &vExpected[3 * i]);
            pKernel->pCorrect2(apRows, vCentre.data(), iA, iB, vDst.data());
            ASSERT_EQ(vDst, vExpected) << g.nSide << "/" << g.nStep << " case " << nCase;
        }
    }
}

} // namespace

namespace {

// The corrections of many pixels at once against ToYIQ, the medians of the
// sorted doubles and ToRGB, for the kernels that have them: counts on both
// sides of the vector's eight pixels, neighbouring and distant columns, the
// first and last interior ones, marked as decided or not. The destination
// starts as the centre row, as the filter's does; every byte of it is
// compared, and the rows end right after their pixels, for the memory
// checkers.
TEST(FringeKernelTest, ColumnCorrectionsGiveTheBytesOfToRGB)
{
    struct SGeometry {
        uint32_t nSide, nStep;
    };
    const unsigned long c_aCounts[] = {1, 2, 7, 8, 9, 15, 16, 17, 30};
    fringetest::CRandom rnd(4711);
    unsigned nRun = 0;
    for (const SKernelCase& kernel : c_aKernels) {
        if (!kernel.pRuns())
            continue;
        for (const SGeometry g : {SGeometry{3, 1}, SGeometry{3, 2}, SGeometry{5, 2}}) {
            const fringe_kernel::SRowKernel* pKernel = kernel.pGet(g.nSide, g.nStep);
            ASSERT_NE(pKernel, nullptr) << kernel.szName;
            if (pKernel->pCorrectColumns == nullptr)
                continue;
            ++nRun;
            const unsigned long nHalf = (g.nSide - 1) * g.nStep / 2;
            const unsigned long c_nWidth = 45;
            for (const unsigned long nCount : c_aCounts) {
                for (uint64_t nCase = 0; nCase < 300; ++nCase) {
                    std::vector<std::vector<uint8_t>> vRows(g.nSide, std::vector<uint8_t>(3 * c_nWidth));
                    for (std::vector<uint8_t>& vRow : vRows)
                        for (uint8_t& b : vRow)
                            b = static_cast<uint8_t>(nCase % 2 ? rnd.below(256) : 20 + 70 * rnd.below(4));
                    // Distinct interior columns in ascending order, often side by side.
                    std::vector<uint32_t> vColumns;
                    for (unsigned long i = nHalf; i + nHalf < c_nWidth; ++i)
                        vColumns.push_back(static_cast<uint32_t>(i));
                    while (vColumns.size() > nCount) {
                        const size_t n = nCase % 3 == 0 ? rnd.below(static_cast<uint32_t>(vColumns.size()))
                                                        : (vColumns.size() - 1) / 2 + rnd.below(2);
                        vColumns.erase(vColumns.begin() + static_cast<long>(n));
                    }
                    std::vector<uint8_t*> vExact;
                    const uint8_t* apRows[5];
                    for (uint32_t r = 0; r < g.nSide; ++r) {
                        vExact.push_back(new uint8_t[vRows[r].size()]);
                        std::memcpy(vExact.back(), vRows[r].data(), vRows[r].size());
                        apRows[r] = vExact.back();
                    }
                    const std::vector<uint8_t>& vCentre = vRows[g.nSide / 2];
                    std::vector<uint8_t> vExpected = vCentre;
                    for (const uint32_t i : vColumns)
                        CorrectByDefinition(apRows, vCentre.data(), i, g.nSide, g.nStep, &vExpected[3 * i]);
                    uint8_t* pDst = new uint8_t[vCentre.size()];
                    std::memcpy(pDst, vCentre.data(), vCentre.size());
                    // The search's columns carry their mark of a decision, or not.
                    std::vector<uint32_t> vMarked = vColumns;
                    for (size_t n = nCase % 2; n < vMarked.size(); n += 2)
                        vMarked[n] |= fringe_kernel::c_nDecided;
                    pKernel->pCorrectColumns(apRows, vMarked.data(), vMarked.size(), pDst);
                    const bool bSame = std::equal(vExpected.begin(), vExpected.end(), pDst);
                    delete[] pDst;
                    for (uint8_t* p : vExact)
                        delete[] p;
                    ASSERT_TRUE(bSame) << kernel.szName << " " << g.nSide << "/" << g.nStep << " count " << nCount
                                       << " case " << nCase;
                }
            }
        }
    }
    if (HasAVX512()) {
        EXPECT_GE(nRun, 2u) << "the AVX-512 kernels of 3 x 3 samples correct many pixels at once";
    }
}

} // namespace
