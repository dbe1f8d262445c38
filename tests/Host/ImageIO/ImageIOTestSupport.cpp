/*
 * Makes images whose bytes are computed from their position, compares them byte by byte, and moves
 * them through files and memory. A typical path is an image builder, then SavedBytes, then Load,
 * then SamePixels for exact results or MeanAbsoluteError for lossy ones. Other helpers run a body
 * with descriptor 2 redirected or inside a forked child, and turn what happened into a value the
 * test can check. The byte helpers at the end build on each other, up to a whole PNG chunk.
 */
#include <gtest/gtest.h>

#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kel {
namespace test {

std::unique_ptr<BitmapBuffer> PatternImage(unsigned width, unsigned height, ImageFormat format,
                                           unsigned stride, int dpi)
{
    // Stride 0 asks for the default. With a larger one, the loop below leaves the padding
    // unwritten, since it stops at RowBytes.
    if (stride == 0)
        stride = static_cast<unsigned>(BitmapBuffer::DefaultStride(width, format));
    kel_palette palette{};
    palette.nEntries = 8;
    for (unsigned i = 0; i < 8; ++i)
        palette.aEntries[i] = {static_cast<unsigned char>(i * 30), static_cast<unsigned char>(255 - i * 20),
                               static_cast<unsigned char>(i * i * 3), 255};
    auto image = std::make_unique<BitmapBuffer>(width, height, stride, format, dpi, 0,
                                                format == eImageFormatIndexed8 ? &palette : nullptr, true);
    const uint64_t rowBytes = BitmapBuffer::RowBytes(width, format);
    for (unsigned y = 0; y < height; ++y)
        for (uint64_t i = 0; i < rowBytes; ++i) {
            // Byte 2 of row 3 is 14 + 39 + 6 = 59. An indexed image stores 59 % 8 = 3, so an index
            // never passes the 8 palette entries.
            const unsigned v = static_cast<unsigned>(i * 7 + y * 13 + (i * y) % 11);
            image->Row(y)[i] = static_cast<unsigned char>(format == eImageFormatIndexed8 ? v % 8 : v);
        }
    return image;
}

std::unique_ptr<BitmapBuffer> GradientImage(unsigned width, unsigned height)
{
    auto image = std::make_unique<BitmapBuffer>(width, height, 3 * width, eImageFormatRGB24, 0, 0, nullptr, true);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned char* p = image->Row(y) + 3 * x;
            p[0] = static_cast<unsigned char>(x * 255 / width);
            p[1] = static_cast<unsigned char>(y * 255 / height);
            // The sine term stays within 28 to 228, so the cast to a byte cannot wrap.
            p[2] = static_cast<unsigned char>(128 + 100 * std::sin(x * 0.05));
        }
    return image;
}

::testing::AssertionResult SamePixels(const BitmapBuffer& expected, const BitmapBuffer& actual)
{
    // Geometry comes first because the loop below reads both images with the expected image's row
    // size and height.
    if (expected.Width() != actual.Width() || expected.Height() != actual.Height() ||
        expected.Format() != actual.Format())
        return ::testing::AssertionFailure()
               << "geometry " << actual.Width() << "x" << actual.Height() << " format " << actual.Format()
               << ", expected " << expected.Width() << "x" << expected.Height() << " format " << expected.Format();
    const size_t rowBytes = BitmapBuffer::RowBytes(expected.Width(), expected.Format());
    for (unsigned y = 0; y < expected.Height(); ++y)
        for (size_t i = 0; i < rowBytes; ++i)
            if (expected.Row(y)[i] != actual.Row(y)[i])
                return ::testing::AssertionFailure() << "byte " << i << " of row " << y << " is "
                                                     << int(actual.Row(y)[i]) << ", expected "
                                                     << int(expected.Row(y)[i]);
    return ::testing::AssertionSuccess();
}

// Both images must have the same size and format: b is read with the dimensions of a. The result
// is in byte steps, from 0 to 255.
double MeanAbsoluteError(const BitmapBuffer& a, const BitmapBuffer& b)
{
    const size_t rowBytes = BitmapBuffer::RowBytes(a.Width(), a.Format());
    double sum = 0;
    for (unsigned y = 0; y < a.Height(); ++y)
        for (size_t i = 0; i < rowBytes; ++i)
            sum += std::abs(int(a.Row(y)[i]) - int(b.Row(y)[i]));
    return sum / (double(rowBytes) * a.Height());
}

Bytes SavedBytes(const BitmapBuffer& image, imageio::EFileType type, const std::string& tiffCompression)
{
    CTempDir folder;
    imageio::SSaveOptions options;
    options.eType = type;
    options.sTiffCompression = tiffCompression;
    imageio::SImageIOError error;
    const std::string path = folder.file("image");
    EXPECT_TRUE(imageio::SaveImage(image, path, options, &error)) << error.sMessage;
    return ReadFile(path);
}

std::unique_ptr<BitmapBuffer> Load(const Bytes& bytes, imageio::SImageIOError* error,
                                   const imageio::SLoadOptions& options)
{
    return imageio::LoadImageFromMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                        "test.img", options, error);
}

std::string CaptureStderr(const std::function<void()>& body)
{
    // Text buffered before the capture must reach the real stderr, not the sink.
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    // Redirecting the descriptor rather than the stream also catches writes that bypass stdio. The
    // duplicate is what restores descriptor 2 afterwards.
    const int saved = ::dup(2);
    ::dup2(fileno(sink), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    // The sink shares its file offset with the redirected descriptor, so it stands at the end of
    // the output until rewound.
    std::rewind(sink);
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, sink)) > 0)
        text.append(block, got);
    std::fclose(sink);
    return text;
}

SChildRun RunInChild(const std::function<int()>& body)
{
    // fork copies unflushed buffers, and a flush in the child would print their text a second
    // time.
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream flushing inherited from the parent. Only the low 8
    // bits of the result survive, so a body returning 256 reads as 0.
    if (child == 0) {
        ::alarm(60);  // a hang ends as a signal instead of stalling the suite
        ::_exit(body());
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child)
        return {-2, 0, 0};
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A body returning -1 arrives as 255, so -1 here means a signal ended the child, such as
    // SIGALRM from the alarm.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, seconds};
}

int InChild(const std::function<int()>& body) { return RunInChild(body).nStatus; }

bool HaveProgram(const std::string& name) { return Shell("command -v " + name); }

bool Shell(const std::string& command)
{
    // The parentheses make the redirection cover a whole list: in "a; b" both commands are
    // silenced, not just b.
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

uint32_t Crc32(const Bytes& bytes)
{
    uint32_t crc = 0xffffffffu;
    // The unsigned type matters: a signed 0xFF would be sign-extended and flip all 32 bits of crc.
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return ~crc;
}

Bytes BigEndian(uint32_t v, unsigned bytes)
{
    Bytes out;
    // For v = 0x0102 and 2 bytes the shifts are 8, then 0, giving 01 02. The width must not exceed
    // 4, as a shift by 32 or more is undefined.
    for (unsigned i = 0; i < bytes; ++i)
        out += static_cast<char>(v >> (8 * (bytes - 1 - i)));
    return out;
}

Bytes LittleEndian(uint32_t v, unsigned bytes)
{
    Bytes out;
    for (unsigned i = 0; i < bytes; ++i)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

Bytes PngChunk(const std::string& type, const Bytes& data)
{
    // The length counts the data alone, while the CRC covers type and data. Empty data gives a
    // 12-byte chunk with length 0.
    return BigEndian(static_cast<uint32_t>(data.size())) + type + data + BigEndian(Crc32(type + data));
}

} // namespace test
} // namespace kel
