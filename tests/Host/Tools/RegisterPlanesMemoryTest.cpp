// The threaded measurement when memory runs out: whichever allocation fails,
// on whichever thread, the measurement ends in a failure (or, past the last
// allocation, as usual), every thread stops, and the next measurement gives
// the figures of the serial pass. A program of its own, since it replaces
// the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "RegisterPlanes.h"
#include "RegistrationTestPages.h"

namespace {

// Allocations are numbered while counting; the one numbered s_nFail fails.
std::atomic<bool> s_bCounting(false);
std::atomic<long> s_nCount(0);
std::atomic<long> s_nFail(0);

} // namespace

// Not inlined, nor delete: seen through, malloc's block freed by delete
// looks like a mismatch.
__attribute__((noinline)) void* operator new(size_t nBytes)
{
    if (s_bCounting.load() && ++s_nCount == s_nFail.load())
        throw std::bad_alloc();
    void* p = std::malloc(nBytes != 0 ? nBytes : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](size_t nBytes)
{
    return operator new(nBytes);
}

__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, size_t) noexcept
{
    operator delete(p);
}

namespace {

using registrationtest::Constant;
using registrationtest::Render;
using registrationtest::SScanSetup;

std::vector<double> Shifts(const CChannelShift& shift)
{
    std::vector<double> v;
    for (const SRegistrationBand& band : shift.Bands())
        for (const SPlaneShift& p : band.aPlanes)
            v.insert(v.end(), {p.dX, p.dY, p.dConfidence, p.dAppliedX, p.dAppliedY});
    return v;
}

TEST(RegisterPlanesMemoryTest, AnyFailedAllocationEndsTheMeasurementInAFailure)
{
    SScanSetup setup;
    setup.nWidth = 360;
    setup.nHeight = 500;
    setup.red = Constant(0.4, 1.2);
    setup.blue = Constant(-0.3, -0.9);
    const registrationtest::SPage scan = Render(setup);
    BitmapBuffer page(scan.nWidth, scan.nHeight, scan.nStride, eImageFormatRGB24, 300, 300, nullptr, false);
    std::memcpy(page.Data(), scan.vBytes.data(), scan.vBytes.size());
    CChannelShift serial;
    const char* failure = nullptr;
    ASSERT_EQ(kel::tools::eMoveDone,
              kel::tools::MeasureShifts(page, CChannelShift::eModeAuto, 1, nullptr, &serial, &failure));
    const std::vector<double> expected = Shifts(serial);

    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // The allocations of a whole measurement, counted.
        s_nCount = 0;
        s_nFail = 0;
        s_bCounting = true;
        {
            CChannelShift shift;
            kel::tools::MeasureShifts(page, CChannelShift::eModeAuto, threads, nullptr, &shift, &failure);
        }
        s_bCounting = false;
        const long allocations = s_nCount.load();
        ASSERT_GT(allocations, 20);
        // Threads may allocate in another order each run: a little past the
        // count, too.
        int failed = 0;
        for (long n = 1; n <= allocations + 10; ++n) {
            CChannelShift shift;
            failure = nullptr;
            s_nCount = 0;
            s_nFail = n;
            s_bCounting = true;
            const kel::tools::EMoveEnd end =
                kel::tools::MeasureShifts(page, CChannelShift::eModeAuto, threads, nullptr, &shift, &failure);
            s_bCounting = false;
            if (end == kel::tools::eMoveFailed) {
                ++failed;
                EXPECT_STREQ("not enough memory", failure) << "allocation " << n;
            } else {
                ASSERT_EQ(kel::tools::eMoveDone, end) << "allocation " << n;
                // A failed thread's start leaves the others the work.
                EXPECT_EQ(expected, Shifts(shift)) << "allocation " << n;
            }
        }
        EXPECT_GT(failed, allocations / 2);
        CChannelShift after;
        ASSERT_EQ(kel::tools::eMoveDone,
                  kel::tools::MeasureShifts(page, CChannelShift::eModeAuto, threads, nullptr, &after, &failure));
        EXPECT_EQ(expected, Shifts(after));
    }
}

} // namespace
