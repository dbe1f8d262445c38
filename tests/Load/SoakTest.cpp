// One Lua state running FringeRemoval thousands of times: the results stay
// the same and resident memory stays flat (everything a run takes it gives
// back: output images through their __gc, the filter's rows, the texts).
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "LoadTestSupport.h"
#include "LuaBitmap.h"
#include "TestSupport.h"

extern "C" int register_in_engine(lua_State* L);

namespace {

constexpr int c_nBatches = 100;
constexpr int c_nRunsPerBatch = 200;
constexpr int c_nWarmUpBatches = 5;
// Resident memory may move by a few pages of allocator bookkeeping; a leak
// of even one output image (9 kB) per run would be 170 MB here.
constexpr long c_nAllowedGrowthKilobytes = 2048;

TEST(SoakTest, OneStateRunsTheCommandThousandsOfTimesInFlatMemory)
{
    kel::test::CLuaState lua;
    ASSERT_TRUE(kel::lua::OpenKelBitmap(lua));
    testing::internal::CaptureStdout();
    register_in_engine(lua);
    testing::internal::GetCapturedStdout();
    // A page of dark strokes with fringes on either side, at 200 dpi (3 x 3
    // window); a few runs of each batch give the collector images to take.
    ASSERT_EQ(lua.run("kelbitmap = require 'kelbitmap'\n"
                      "oks, fails = 0, 0\n"
                      "function CallBack(text)\n"
                      "  if text == 'FringeRemoval:OK' then oks = oks + 1\n"
                      "  elseif not text:find(':%', 1, true) then fails = fails + 1 end\n"
                      "end\n"
                      "input = kelbitmap.new(64, 48, {resolution = 200})\n"
                      "for y = 0, 47 do for x = 0, 63 do\n"
                      "  local ink = (x % 9 == 4 or y % 11 == 5) and 30 or 245\n"
                      "  input:set(x, y, ((x + 1) % 9 == 4) and 40 or ink, ink, ((x - 1) % 9 == 4) and 60 or ink)\n"
                      "end end\n"
                      "first = FringeRemoval(input)\n"
                      "assert(first and first:diff(input) > 0)\n"
                      "function batch(n)\n"
                      "  for i = 1, n do\n"
                      "    local result = FringeRemoval(input)\n"
                      "    if i % 25 == 0 then assert(result:diff(first) == 0, 'result changed') end\n"
                      "  end\n"
                      "end\n"),
              "");
    long nAfterWarmUp = 0, nPeak = 0;
    const long nStart = kel::test::ResidentKilobytes();
    for (int nBatch = 0; nBatch < c_nBatches; ++nBatch) {
        ASSERT_EQ(lua.run("batch(" + std::to_string(c_nRunsPerBatch) + ")"), "") << "batch " << nBatch;
        const long nNow = kel::test::ResidentKilobytes();
        if (nBatch + 1 == c_nWarmUpBatches)
            nAfterWarmUp = nNow;
        if (nBatch + 1 > c_nWarmUpBatches && nNow > nPeak)
            nPeak = nNow;
    }
    ASSERT_EQ(lua.run("collectgarbage() assert(fails == 0, 'fails: ' .. fails)"
                      " assert(oks == " + std::to_string(c_nBatches * c_nRunsPerBatch + 1) + ", 'oks: ' .. oks)"),
              "");
    const long nEnd = kel::test::ResidentKilobytes();
    std::cout << "[ figure ] " << c_nBatches * c_nRunsPerBatch << " runs of FringeRemoval (64 x 48, 200 dpi) in one state:"
              << " resident " << nStart << " kB at the start, " << nAfterWarmUp << " kB after "
              << c_nWarmUpBatches * c_nRunsPerBatch << " runs, at most " << nPeak << " kB after that, " << nEnd
              << " kB at the end" << std::endl;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in quarantine: only its leak check at
    // the end tells here.
#else
    EXPECT_LE(nPeak - nAfterWarmUp, c_nAllowedGrowthKilobytes);
#endif
}

} // namespace
