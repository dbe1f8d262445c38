// The entry points of ImageIO: reading files whole, picking the codec by
// content (loading) or by option and extension (saving), and turning every
// failure, exceptions included, into a status and one message.
#include "AtomicFile.h"
#include "ImageIOCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kel {
namespace imageio {

namespace {

const SCodec c_aCodecs[] = {
    {eFileTypePNG, "PNG", DetectPng, ReadPng, WritePng},
    {eFileTypeTIFF, "TIFF", DetectTiff, ReadTiff, WriteTiff},
    {eFileTypeJPEG, "JPEG", DetectJpeg, ReadJpeg, WriteJpeg},
    {eFileTypePNM, "PNM", DetectPnm, ReadPnm, WritePnm},
};

const SCodec* CodecOf(EFileType type)
{
    for (const SCodec& codec : c_aCodecs)
        if (codec.eType == type)
            return &codec;
    return nullptr;
}

bool Report(const SFault& fault, const std::string& name, SImageIOError* error)
{
    if (error != nullptr) {
        error->eStatus = fault.eStatus;
        error->sMessage = name + ": " + fault.sText;
    }
    return false;
}

void Clear(SImageIOError* error)
{
    if (error != nullptr) {
        error->eStatus = eImageIOOk;
        error->sMessage.clear();
    }
}

// Runs body, turning any exception into a fault.
template <typename Body>
void Guarded(SFault& fault, Body body)
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        Fail(fault, eImageIOOutOfMemory, "no memory for the image");
    } catch (const std::exception& e) {
        Fail(fault, eImageIOCorrupt, e.what());
    } catch (...) {
        Fail(fault, eImageIOCorrupt, "unexpected failure");
    }
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& content, SFault& fault)
{
    // Non-blocking, so that opening a FIFO without a writer cannot wait;
    // only regular files are read at all (a FIFO, a device or a socket may
    // never end).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Fail(fault, eImageIOOpenFailed, std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(fault, eImageIOReadFailed, std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(fault, eImageIOOpenFailed, S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file");
    }
    // The size is a hint only: the file may change while it is read.
    content.reserve(static_cast<size_t>(st.st_size));
    unsigned char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return Fail(fault, eImageIOReadFailed, std::strerror(error));
        }
        if (got == 0)
            break;
        content.insert(content.end(), block, block + got);
    }
    ::close(fd);
    return true;
}

const SCodec* Detect(const SSource& source, SFault& fault)
{
    if (source.nSize == 0) {
        Fail(fault, eImageIOTruncated, "empty file");
        return nullptr;
    }
    for (const SCodec& codec : c_aCodecs)
        if (codec.detect(source.pData, source.nSize))
            return &codec;
    Fail(fault, eImageIOUnknownType, "not a PNG, TIFF, JPEG or PNM file");
    return nullptr;
}

bool Decode(const SSource& source, const SLoadOptions& options, SImageInfo& info,
            std::unique_ptr<BitmapBuffer>* image, SFault& fault)
{
    const SCodec* codec = Detect(source, fault);
    if (codec == nullptr)
        return false;
    info.eType = codec->eType;
    // Only TIFF files have pages; the TIFF codec checks the page itself.
    if (image != nullptr && options.nPage > 0 && codec->eType != eFileTypeTIFF)
        return Fail(fault, eImageIONoSuchPage,
                    "page " + std::to_string(options.nPage + 1) + " requested, a " + codec->pName +
                        " file has one page");
    SLoad load{source, options, info, image};
    bool done = false;
    Guarded(fault, [&] { done = codec->read(load, fault); });
    if (!done && image != nullptr)
        image->reset();
    return done;
}

bool CheckSaveOptions(const SSaveOptions& options, SFault& fault)
{
    if (options.nJpegQuality < 1 || options.nJpegQuality > 100)
        return Fail(fault, eImageIOBadOption,
                    "JPEG quality " + std::to_string(options.nJpegQuality) + " is not within 1 to 100");
    if (options.nPngCompression < 0 || options.nPngCompression > 9)
        return Fail(fault, eImageIOBadOption,
                    "PNG compression " + std::to_string(options.nPngCompression) + " is not within 0 to 9");
    int compression = 0;
    if (!TiffCompressionFromName(options.sTiffCompression, &compression))
        return Fail(fault, eImageIOBadOption,
                    "TIFF compression \"" + options.sTiffCompression +
                        "\" is none of none, lzw, deflate, packbits");
    return true;
}

} // namespace

bool Fail(SFault& fault, EImageIOStatus status, const std::string& detail)
{
    fault.eStatus = status;
    fault.sText = std::string(StatusText(status)) + " (" + detail + ")";
    return false;
}

void SCodecNote::Note(EImageIOStatus status, const char* text)
{
    if (eStatus == eImageIOOk) {
        eStatus = status;
        std::snprintf(aMessage, sizeof aMessage, "%s", text);
    }
}

bool SCodecNote::Fail(SFault& fault, EImageIOStatus fallback, const char* text) const
{
    return Noted() ? imageio::Fail(fault, eStatus, aMessage) : imageio::Fail(fault, fallback, text);
}

const char* StatusText(EImageIOStatus status)
{
    switch (status) {
    case eImageIOOk: return "no error";
    case eImageIOOpenFailed: return "cannot open file";
    case eImageIOReadFailed: return "cannot read file";
    case eImageIOUnknownType: return "unknown file type";
    case eImageIOTruncated: return "truncated file";
    case eImageIOCorrupt: return "corrupt file";
    case eImageIOTooLarge: return "image too large";
    case eImageIOUnsupported: return "unsupported image";
    case eImageIONoSuchPage: return "no such page";
    case eImageIOBadOption: return "bad option";
    case eImageIOWriteFailed: return "cannot write file";
    case eImageIOOutOfMemory: return "out of memory";
    }
    return "unknown status";
}

EFileType DetectFileType(const unsigned char* head, size_t size)
{
    for (const SCodec& codec : c_aCodecs)
        if (head != nullptr && codec.detect(head, size))
            return codec.eType;
    return eFileTypeUnknown;
}

EFileType FileTypeFromExtension(const std::string& path)
{
    static const struct {
        const char* pExtension;
        EFileType eType;
    } c_aExtensions[] = {{"png", eFileTypePNG},  {"tif", eFileTypeTIFF}, {"tiff", eFileTypeTIFF},
                         {"jpg", eFileTypeJPEG}, {"jpeg", eFileTypeJPEG}, {"ppm", eFileTypePNM},
                         {"pnm", eFileTypePNM},  {"pgm", eFileTypePNM}};
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return eFileTypeUnknown;
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const auto& entry : c_aExtensions)
        if (extension == entry.pExtension)
            return entry.eType;
    return eFileTypeUnknown;
}

const char* FileTypeName(EFileType type)
{
    const SCodec* codec = CodecOf(type);
    return codec != nullptr ? codec->pName : "unknown";
}

std::unique_ptr<BitmapBuffer> LoadImageFromMemory(const unsigned char* data, size_t size,
                                                  const std::string& name,
                                                  const SLoadOptions& options, SImageIOError* error)
{
    Clear(error);
    SFault fault;
    SImageInfo info;
    std::unique_ptr<BitmapBuffer> image;
    if (!Decode(SSource{data, data != nullptr ? size : 0}, options, info, &image, fault))
        Report(fault, name, error);
    return image;
}

std::unique_ptr<BitmapBuffer> LoadImage(const std::string& path, const SLoadOptions& options,
                                        SImageIOError* error)
{
    Clear(error);
    SFault fault;
    std::unique_ptr<BitmapBuffer> image;
    Guarded(fault, [&] {
        std::vector<unsigned char> content;
        SImageInfo info;
        if (ReadWholeFile(path, content, fault))
            Decode(SSource{content.data(), content.size()}, options, info, &image, fault);
    });
    if (image == nullptr)
        Report(fault, path, error);
    return image;
}

bool ReadImageInfo(const std::string& path, SImageInfo* info, SImageIOError* error)
{
    Clear(error);
    SFault fault;
    SImageInfo found;
    bool done = false;
    Guarded(fault, [&] {
        std::vector<unsigned char> content;
        done = ReadWholeFile(path, content, fault) &&
               Decode(SSource{content.data(), content.size()}, SLoadOptions(), found, nullptr, fault);
    });
    if (!done)
        return Report(fault, path, error);
    if (info != nullptr)
        *info = found;
    return true;
}

bool SaveImage(const BitmapBuffer& image, const std::string& path, const SSaveOptions& options,
               SImageIOError* error)
{
    Clear(error);
    SFault fault;
    const EFileType type = options.eType != eFileTypeUnknown ? options.eType : FileTypeFromExtension(path);
    const SCodec* codec = CodecOf(type);
    if (codec == nullptr) {
        Fail(fault, eImageIOBadOption,
             "unknown file type; use .png, .tif, .tiff, .jpg, .jpeg, .ppm, .pnm or .pgm");
        return Report(fault, path, error);
    }
    if (!CheckSaveOptions(options, fault))
        return Report(fault, path, error);
    SPixels pixels;
    if (!SaveLayout(image, eCanGrey16 | eCanRGBA | eCanIndex, &pixels)) {
        Fail(fault, eImageIOUnsupported, "format " + std::to_string(image.Format()) + " has no pixels to save");
        return Report(fault, path, error);
    }
    bool done = false;
    Guarded(fault, [&] {
        CAtomicFile file;
        done = file.Open(path, fault) && codec->write(image, options, file.File(), fault) &&
               file.Commit(fault);
    });
    return done || Report(fault, path, error);
}

} // namespace imageio
} // namespace kel
