// One decoder from memory, through the load that kelbitmap.load uses, with
// the default limits. KEL_FUZZ_FILE_TYPE picks the decoder; other content is
// turned away so that the fuzzer stays on it.
//
// Every load must either give an image whose every row can be read, with no
// error, or fail with a status and a message; it must never crash, leak,
// hang or take memory the file cannot fill (libFuzzer's -rss_limit_mb and
// -malloc_limit_mb watch that).
#include "ImageIO.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kel::imageio;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads every byte of every row, so that rows the decoder left unwritten or
// too short show up under the sanitizers.
unsigned Digest(const BitmapBuffer& image)
{
    const uint64_t rowBytes = BitmapBuffer::RowBytes(image.Width(), image.Format());
    unsigned sum = 0;
    for (unsigned y = 0; y < image.Height(); ++y)
        for (uint64_t i = 0; i < rowBytes; ++i)
            sum = sum * 31 + image.Row(y)[i];
    return sum;
}

void LoadOnce(const uint8_t* data, size_t size, bool keepKind, unsigned page)
{
    SLoadOptions options;
    options.bKeepKind = keepKind;
    options.nPage = page;
    SImageIOError error;
    const std::unique_ptr<BitmapBuffer> image = LoadImageFromMemory(data, size, "fuzz", options, &error);
    if (image == nullptr) {
        Check(error.eStatus != eImageIOOk);
        Check(error.sMessage.rfind("fuzz: ", 0) == 0 && error.sMessage.size() > 6);
        return;
    }
    Check(error.eStatus == eImageIOOk && error.sMessage.empty());
    Check(image->Width() > 0 && image->Height() > 0);
    volatile unsigned sum = Digest(*image);
    (void)sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (DetectFileType(data, size) != KEL_FUZZ_FILE_TYPE)
        return -1;
    LoadOnce(data, size, false, 0);
    LoadOnce(data, size, true, 0);
    if (KEL_FUZZ_FILE_TYPE == eFileTypeTIFF)
        LoadOnce(data, size, true, 1);
    return 0;
}
