// The fringe removal filter fed in random bands, checked byte for byte
// against the plain whole-image oracle of its tests.
//
// The input chooses the variant (plain or protect-colour), the width,
// height, resolution, row alignment (stride),
// the band heights, whether the last band goes with the last stage or a
// flush-only call follows, and the pixels: fuzz bytes as they come, or a
// mosaic of fringed-text colours (so that corrections happen) with fuzz
// bytes written over it. Every writing call must write what its size query
// said; the image then runs once more through the same filter object and
// must come out the same.
#include "FringeOracle.h"
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using fringetest::SImage;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Runs input through filter in the given bands; the output starts as a copy
// of the input, as the oracle's does. Only a fresh filter may take a whole
// image in one last-stage call: after a completed image the first stage has
// to start the next one.
SImage RunInBands(CImageFringeRemoval& filter, const SImage& input, const std::vector<unsigned long>& bands,
                  bool lastCarries, bool fresh)
{
    if (!fresh && bands.size() == 1)
        lastCarries = false;
    SImage output = input;
    uint8_t empty[1] = {0};
    size_t offset = 0;
    unsigned long row = 0;
    auto call = [&](unsigned long lines, const uint8_t* source, FilterStage stage) {
        uint8_t* destination = output.m_vBytes.empty() ? empty : output.m_vBytes.data() + offset;
        const int32_t query = filter.Apply(input.m_nWidth, lines, 24, source, stage, nullptr);
        const int32_t written = filter.Apply(input.m_nWidth, lines, 24, source, stage, destination);
        Check(query == written);
        Check(written >= 0 && size_t(written) % input.m_nRowBytes == 0);
        offset += size_t(written);
        Check(offset <= output.m_vBytes.size());
    };
    for (size_t k = 0; k < bands.size(); ++k) {
        const bool final = k + 1 == bands.size();
        const FilterStage stage = final && lastCarries ? eFilterStageLast : k == 0 ? eFilterStageFirst : eFilterStageNext;
        call(bands[k], input.row(row), stage);
        row += bands[k];
    }
    if (!lastCarries || bands.empty())
        call(0, nullptr, eFilterStageLast);
    Check(offset == output.m_vBytes.size());
    return output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fuzz(data, size);
    const bool protectColour = fuzz.ConsumeBool();
    static const uint32_t c_aResolutions[] = {0, 72, 150, 299, 300, 301, 599, 600, 601, 1200, 0xffffffffu};
    const unsigned long width = fuzz.ConsumeIntegralInRange<unsigned long>(1, 40);
    const unsigned long height = fuzz.ConsumeIntegralInRange<unsigned long>(0, 40);
    const uint32_t resolution = fuzz.ConsumeBool() ? fuzz.PickValueInArray(c_aResolutions) : fuzz.ConsumeIntegral<uint16_t>();
    const uint32_t padding = 1u << fuzz.ConsumeIntegralInRange(0, 5);
    const bool lastCarries = fuzz.ConsumeBool();
    const int mode = fuzz.ConsumeIntegralInRange(0, 2);
    std::vector<unsigned long> bands;
    for (unsigned long done = 0; done < height;) {
        bands.push_back(fuzz.ConsumeIntegralInRange<unsigned long>(1, height - done));
        done += bands.back();
    }

    const uint32_t rowBytes = ImageWidthBytes(width, 24, padding);
    SImage input = mode == 0 ? SImage(width, height, rowBytes)
                             : fringetest::MakeFringeMosaic(width, height, rowBytes, fuzz.ConsumeIntegral<uint32_t>());
    if (mode == 0) {
        const std::vector<uint8_t> bytes = fuzz.ConsumeRemainingBytes<uint8_t>();
        for (size_t i = 0; i < input.m_vBytes.size() && !bytes.empty(); ++i)
            input.m_vBytes[i] = bytes[i % bytes.size()];
    } else {
        while (fuzz.remaining_bytes() >= 3 && !input.m_vBytes.empty()) {
            const size_t at = fuzz.ConsumeIntegralInRange<size_t>(0, input.m_vBytes.size() - 1);
            input.m_vBytes[at] = fuzz.ConsumeIntegral<uint8_t>();
        }
    }

    const SImage expected = fringetest::ReferenceFilter(input, resolution, protectColour);
    CImageFringeRemoval filter;
    filter.SetProtectColour(protectColour);
    filter.Create(resolution, padding);
    Check(RunInBands(filter, input, bands, lastCarries, true).m_vBytes == expected.m_vBytes);
    // The same object, after a completed last stage, starts the next image afresh.
    if (height > 0)
        Check(RunInBands(filter, input, bands, lastCarries, false).m_vBytes == expected.m_vBytes);
    return 0;
}
