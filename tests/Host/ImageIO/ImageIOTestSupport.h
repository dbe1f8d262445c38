// Helpers of the ImageIO tests: test images, pixel comparison, files of
// bytes, the standard error capture and forked children.
#ifndef KEL_IMAGE_IO_TEST_SUPPORT_H
#define KEL_IMAGE_IO_TEST_SUPPORT_H

#include "ImageIO.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace test {

using Bytes = std::string;

// An image whose every byte follows from its position (no two neighbours
// alike), with an 8-entry palette for format 8 and the given resolution.
std::unique_ptr<BitmapBuffer> PatternImage(unsigned width, unsigned height, ImageFormat format,
                                           unsigned stride = 0, int dpi = 0);
// A smooth RGB image, for lossy files.
std::unique_ptr<BitmapBuffer> GradientImage(unsigned width, unsigned height);

// Whether two images hold the same pixel bytes (padding aside) and geometry.
::testing::AssertionResult SamePixels(const BitmapBuffer& expected, const BitmapBuffer& actual);
double MeanAbsoluteError(const BitmapBuffer& a, const BitmapBuffer& b);

// The bytes of a file saved from image, by type.
Bytes SavedBytes(const BitmapBuffer& image, imageio::EFileType type, const std::string& tiffCompression = "");

std::unique_ptr<BitmapBuffer> Load(const Bytes& bytes, imageio::SImageIOError* error,
                                   const imageio::SLoadOptions& options = imageio::SLoadOptions());

// Runs body with file descriptor 2 redirected; returns what was written.
std::string CaptureStderr(const std::function<void()>& body);

// What a child process did: its exit code (-1: a signal, -2: no child), its
// peak resident memory and its time.
struct SChildRun {
    int nStatus;
    long nPeakKiB;
    double dSeconds;
};

// Runs body in a forked child, so that limits, crashes and hangs (ended by a
// signal after 60 s) stay in the child.
SChildRun RunInChild(const std::function<int()>& body);
// The same, for the exit code alone.
int InChild(const std::function<int()>& body);

// Whether a program is on PATH; Shell runs a command quietly, true on success.
bool HaveProgram(const std::string& name);
bool Shell(const std::string& command);

// Pieces of hand-made files: the CRC-32 of PNG and zlib, integers of the
// given width in either byte order, a PNG chunk with its length and CRC.
uint32_t Crc32(const Bytes& bytes);
Bytes BigEndian(uint32_t v, unsigned bytes = 4);
Bytes LittleEndian(uint32_t v, unsigned bytes);
Bytes PngChunk(const std::string& type, const Bytes& data);

} // namespace test
} // namespace kel

#endif // KEL_IMAGE_IO_TEST_SUPPORT_H
