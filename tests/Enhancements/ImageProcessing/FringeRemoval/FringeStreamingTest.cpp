// Feeding an image in bands: any split gives the bytes of one band.
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fringetest::SImage;

// Output buffers start out filled with this value, so an alignment byte that no longer holds it
// after a run was written by the filter.
const uint8_t c_nSentinel = 0x5A;
// 3 * W is a multiple of 16 only when W is, and none of the widths used below (1 to 13, 37, 65,
// 100) is.
const uint32_t c_nPadding = 16;  // every test width leaves alignment bytes

// Band heights for one run, as the caller would choose them; the last band
// may be cut short by the image's end.
std::vector<unsigned long> Split(unsigned long nHeight, unsigned nPattern, uint64_t nSeed)
{
    std::vector<unsigned long> v;
    // Patterns 0 to 4 pick from this table. Higher ones draw random heights, where the added 1
    // rules out an empty band that would keep the loop from advancing.
    static const unsigned long c_aFixed[] = {1, 2, 3, 5, 7};
    fringetest::CRandom rnd(nSeed);
    for (unsigned long nDone = 0; nDone < nHeight;) {
        const unsigned long nBand =
            nPattern < 5 ? c_aFixed[nPattern] : 1 + rnd.below(static_cast<unsigned>(nHeight));
        // Clamping makes the heights add up to exactly nHeight: 20 rows with pattern 4 give 7, 7,
        // 6. For nHeight 0 the loop never runs and the list stays empty.
        v.push_back(std::min(nBand, nHeight - nDone));
        nDone += v.back();
    }
    return v;
}

// Runs the filter band by band. Each writing call is preceded by its size
// query, and must write exactly what the query said. With bLastCarries the
// final band goes with the last stage, otherwise every band goes with the
// next stage and a flush-only last stage follows.
SImage RunInBands(const SImage& input, uint32_t nResolution, const std::vector<unsigned long>& vBands,
                  bool bLastCarries, bool bFirstStage, std::string* pError)
{
    // A new filter for each run keeps rows and counters of one split out of the next.
    CImageFringeRemoval filter;
    filter.Create(nResolution, c_nPadding);
    SImage output(input.m_nWidth, input.m_nHeight, input.m_nRowBytes, c_nSentinel);
    // A null destination means a size query, and data() of an empty vector may be null. This byte
    // keeps the second call a writing one, and its value is checked at the end.
    uint8_t aEmpty[1] = {c_nSentinel};  // a destination for images without rows
    const size_t nTotal = output.m_vBytes.size();
    size_t nOffset = 0;
    unsigned long nRow = 0;

    // Output is appended at nOffset, which moves by the bytes returned and not by the rows fed, so
    // a call may deliver fewer or more rows than it took in.
    auto call = [&](unsigned long nLines, const uint8_t* pSrc, FilterStage eStage) {
        uint8_t* pDst = nTotal ? output.m_vBytes.data() + nOffset : aEmpty;
        // The query gets the same rows as the writing call after it, so it must leave the filter's
        // state alone. If it consumed them, they would be counted twice and the counter check at
        // the end would fail.
        const int32_t nQuery = filter.Apply(input.m_nWidth, nLines, 24, pSrc, eStage, nullptr);
        const int32_t nWritten = filter.Apply(input.m_nWidth, nLines, 24, pSrc, eStage, pDst);
        if (nQuery != nWritten && pError->empty())
            *pError = "query " + std::to_string(nQuery) + " != written " + std::to_string(nWritten) + " at row " +
                      std::to_string(nRow);
        // The sign is tested first because adding a negative count to the unsigned nOffset would
        // convert it to a huge value. Zero passes, since a call may have no finished row to
        // return.
        if (nWritten < 0 || nWritten % input.m_nRowBytes != 0 || nOffset + nWritten > nTotal) {
            if (pError->empty())
                *pError = "bad byte count " + std::to_string(nWritten) + " at row " + std::to_string(nRow);
            return;
        }
        nOffset += nWritten;
    };

    for (size_t k = 0; k < vBands.size(); ++k) {
        const bool bFinal = k + 1 == vBands.size();
        // Last wins over First: a single band with both flags set goes out as eFilterStageLast,
        // which is how the reference run is made. With bLastCarries off, the same single band goes
        // as First and the flush follows.
        const FilterStage eStage = (bFinal && bLastCarries) ? eFilterStageLast
                                   : (k == 0 && bFirstStage) ? eFilterStageFirst
                                                             : eFilterStageNext;
        call(vBands[k], input.row(nRow), eStage);
        nRow += vBands[k];
    }
    // An image without rows has no band to carry the last stage, so it gets the flush call
    // whatever bLastCarries says.
    if (!bLastCarries || vBands.empty())
        call(0, nullptr, eFilterStageLast);
    if (nOffset != nTotal && pError->empty())
        *pError = "rows written: " + std::to_string(nOffset / input.m_nRowBytes);
    if (aEmpty[0] != c_nSentinel)
        *pError += " wrote without rows";
    // Both counters must end at the image height, whichever stages were used. This and the check
    // before it append to the error text, so they add to an earlier message rather than hide it.
    if (filter.GetInputLines() != input.m_nHeight || filter.GetOutputLines() != input.m_nHeight)
        *pError += " counters " + std::to_string(filter.GetInputLines()) + "/" + std::to_string(filter.GetOutputLines());
    return output;
}

// Checks what holds for every image: borders are copies of the input, and
// no alignment byte was touched.
void CheckBordersAndAlignment(const SImage& input, const SImage& output, unsigned h, const std::string& sWhere)
{
    const unsigned long W = input.m_nWidth, H = input.m_nHeight;
    for (unsigned long y = 0; y < H; ++y) {
        for (unsigned long x = 0; x < W; ++x) {
            // Adding h to the coordinate avoids H - h, which would wrap around when the image is
            // smaller than h; there every pixel counts as border. With H = 5 and h = 2, rows 0, 1,
            // 3 and 4 are border and row 2 is not.
            const bool bBorder = y < h || y + h >= H || x < h || x + h >= W;
            if (bBorder) {
                ASSERT_EQ(std::memcmp(input.pixel(x, y), output.pixel(x, y), 3), 0)
                    << sWhere << " border pixel (" << x << ", " << y << ")";
            }
        }
        for (uint32_t b = 3 * W; b < input.m_nRowBytes; ++b)
            ASSERT_EQ(output.row(y)[b], c_nSentinel) << sWhere << " alignment byte " << b << " of row " << y;
    }
}

// Makes a reference from one band, then compares it with 8 splits in 3 stage modes. A failed
// ASSERT leaves only this function, so callers must test HasFatalFailure() themselves.
void CheckSplits(const SImage& input, const fringetest::SConfig& config, const std::string& sImage)
{
    // Shared by all runs without being cleared: the assertion after each run returns on any text,
    // so the next run starts with an empty string.
    std::string sError;
    // Height 0 gives an empty list, not one band of 0 rows, just as Split does.
    const std::vector<unsigned long> vOne = input.m_nHeight ? std::vector<unsigned long>{input.m_nHeight}
                                                            : std::vector<unsigned long>{};
    const SImage reference = RunInBands(input, config.nResolution, vOne, true, true, &sError);
    ASSERT_EQ(sError, "") << sImage << " in one band";
    // Checking the reference is enough, because every other output must equal it byte for byte.
    CheckBordersAndAlignment(input, reference, config.nHalfSize, sImage);

    for (unsigned nPattern = 0; nPattern < 8; ++nPattern) {
        const std::vector<unsigned long> vBands = Split(input.m_nHeight, nPattern, 1000 + nPattern);
        // Mode 0 sends the last stage with the final band, mode 1 starts with the first stage and
        // ends with a flush, and mode 2 uses only next stages before the flush.
        for (int nMode = 0; nMode < 3; ++nMode) {
            const std::string sWhere =
                sImage + " pattern " + std::to_string(nPattern) + " mode " + std::to_string(nMode);
            const SImage output = RunInBands(input, config.nResolution, vBands, nMode == 0, nMode == 1, &sError);
            ASSERT_EQ(sError, "") << sWhere;
            // Whole buffers are compared, so alignment bytes must match as well as pixels.
            ASSERT_EQ(output.m_vBytes, reference.m_vBytes) << sWhere;
        }
    }
}

class FringeStreamingTest : public ::testing::TestWithParam<fringetest::SConfig> {};

TEST_P(FringeStreamingTest, AnySplitIntoBandsGivesTheBytesOfOneBand)
{
    const fringetest::SConfig config = GetParam();
    unsigned long nCorrected = 0;
    for (unsigned long nHeight = 0; nHeight <= 20; ++nHeight) {
        for (unsigned long nWidth = 1; nWidth <= 12; ++nWidth) {
            // The seed differs for each size, since nHeight stays below 100.
            const SImage input = fringetest::MakeFringeMosaic(nWidth, nHeight, ImageWidthBytes(nWidth, 24, c_nPadding),
                                                              nWidth * 100 + nHeight);
            nCorrected += fringetest::CountChangedPixels(input, fringetest::FilterInOneCall(input, config.nResolution,
                                                                                            c_nPadding));
            CheckSplits(input, config, std::to_string(nWidth) + "x" + std::to_string(nHeight));
            // Stops at the first failing size; otherwise the loops would go on through the
            // remaining ones.
            if (HasFatalFailure())
                return;
        }
    }
    // The small images must contain corrections, or the splits prove little.
    EXPECT_GT(nCorrected, 100u);
}

TEST_P(FringeStreamingTest, LargerPagesSplitIntoAnyBands)
{
    const fringetest::SConfig config = GetParam();
    const unsigned long c_aSizes[][2] = {{37, 45}, {65, 33}, {100, 17}, {13, 64}};
    for (const auto& size : c_aSizes) {
        const SImage input = fringetest::MakeFringedPage(size[0], size[1], ImageWidthBytes(size[0], 24, c_nPadding),
                                                         size[0], 1 + config.nHalfSize, 1 + config.nHalfSize / 4,
                                                         c_nSentinel);
        CheckSplits(input, config, std::to_string(size[0]) + "x" + std::to_string(size[1]));
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, FringeStreamingTest, ::testing::ValuesIn(fringetest::c_aConfigs),
                         [](const ::testing::TestParamInfo<fringetest::SConfig>& info) {
                             // The suffix becomes part of the test name, which GoogleTest requires
                             // to be unique, so no two configurations may share a resolution.
                             return std::to_string(info.param.nResolution) + "dpi";
                         });

} // namespace
