// The entry points of ImageIO: reading files whole, picking the codec by
// content (loading) or by option and extension (saving), and turning every
// failure, exceptions included, into a status and one message.
#include "AtomicFile.h"
#include "CodecThreads.h"
#include "ThreadParts.h"
#include "ImageIOCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kel {
namespace imageio {

namespace {

// The order is the order of detection: Detect and DetectFileType take the first entry whose detect
// accepts the bytes. eFileTypeUnknown has no entry, so CodecOf gives null for it, by which the
// writers notice a type they cannot save.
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

// Puts the file's name before the text that Fail built, so an empty a.png reads "a.png: truncated
// file (empty file)". The result is always false, so that callers can report and return in one
// statement; a null error only drops the text.
bool Report(const SFault& fault, const std::string& name, SImageIOError* error)
{
    if (error != nullptr) {
        error->eStatus = fault.eStatus;
        error->sMessage = name + ": " + fault.sText;
    }
    return false;
}

// Run at the start of the loading and saving calls, so that an error object used again after a
// failure does not still show it when the next call succeeds.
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
    // A result flag that body sets must start as false: when body throws, the assignment never
    // happens and the caller sees a failure beside the fault filled in here. bad_alloc has to be
    // caught first, being a std::exception itself, or it would count as a corrupt file.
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

// The descriptor, closed with its last owner: a page decoded from the file
// keeps it, to read its coded bytes again if they are copied.
std::shared_ptr<const int> OwnedFile(int fd)
{
    try {
        return std::shared_ptr<const int>(new int(fd), [](const int* p) {
            ::close(*p);
            delete p;
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// A file's bytes, in a mapping of their own: not zeroed first, as every
// byte is read into it, and its pages are made by the threads that read
// into them.
class CFileBytes {
public:
    CFileBytes() = default;
    ~CFileBytes()
    {
        if (m_pData != nullptr)
            ::munmap(m_pData, m_nCapacity);
    }
    // A copy would unmap the same pages a second time.
    CFileBytes(const CFileBytes&) = delete;
    CFileBytes& operator=(const CFileBytes&) = delete;

    unsigned char* Data() const { return m_pData; }
    size_t Size() const { return m_nSize; }
    size_t Capacity() const { return m_nCapacity; }
    void SetSize(size_t size) { m_nSize = size; }

    // Room for capacity bytes, the bytes so far kept.
    void Reserve(size_t capacity)
    {
        // The mapping never shrinks. Asking for 0 bytes also ends here, so mmap is not called with
        // length 0, which it refuses.
        if (capacity <= m_nCapacity)
            return;
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Thrown before the old mapping is touched: the object still owns its bytes, and the
        // destructor still unmaps them.
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        if (m_pData != nullptr) {
            // Only m_nSize bytes move, so whoever fills the mapping must call SetSize before the
            // next Reserve, or what was read so far is lost.
            std::memcpy(p, m_pData, m_nSize);
            ::munmap(m_pData, m_nCapacity);
        }
        m_pData = static_cast<unsigned char*>(p);
        m_nCapacity = capacity;
    }

private:
    unsigned char* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

// Reads size bytes at offset of fd into data; false on an error or the end
// of the file before them (*error: errno, or 0 for the end).
bool ReadAt(int fd, unsigned char* data, size_t size, uint64_t offset, int* error)
{
    size_t done = 0;
    // pread may give fewer bytes than asked for, hence the loop. It takes the offset as an
    // argument and leaves the descriptor's own position alone, which lets several threads read
    // through one fd.
    while (done < size) {
        const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        // A signal came before a byte was read; the same range is asked for again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *error = got < 0 ? errno : 0;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// Large files are read in parts on the codec threads.
constexpr size_t c_nReadPerThread = size_t(4) << 20;

// Reads the file at path whole into content; *file gets it still open.
bool ReadWholeFile(const std::string& path, CFileBytes& content, std::shared_ptr<const int>* file, SFault& fault)
{
    // Non-blocking, so that opening a FIFO without a writer cannot wait;
    // only regular files are read at all (a FIFO, a device or a socket may
    // never end).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return Fail(fault, eImageIOOpenFailed, std::strerror(errno));
    // From here on every return closes the file, unless *file has taken a share in it.
    const std::shared_ptr<const int> owner = OwnedFile(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return Fail(fault, eImageIOReadFailed, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(fault, eImageIOOpenFailed, S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file");
    // The size is a hint only: the file may change while it is read. The
    // parts are taken only when each came whole and nothing follows them;
    // else the file is read again from its start, in order.
    const size_t expected = static_cast<size_t>(st.st_size);
    // The extra byte gives the last pread of the loop below room to meet the end of the file
    // without growing the mapping, and gives an empty file a mapping of non-zero length.
    content.Reserve(expected + 1);
    // A thread is added only for each full 4 MiB: 10 MiB with CodecThreads() at 8 gives min(8, 10
    // / 4) = 2 threads, and a file below 8 MiB is read by the loop further down alone.
    const unsigned threads =
        static_cast<unsigned>(std::min<size_t>(CodecThreads(), std::max<size_t>(1, expected / c_nReadPerThread)));
    if (threads > 1) {
        // One char for each part and not vector<bool>, whose packed bits several threads cannot
        // write at once.
        std::vector<char> whole(threads, 0);
        auto part = [&](unsigned t) {
            // The end of part t is the same expression as the start of part t + 1, so the parts
            // leave no gap whatever the remainder: 10 bytes on 3 threads are cut at 0, 3, 6 and
            // 10.
            const size_t first = expected * t / threads;
            const size_t end = expected * (t + 1) / threads;
            int error = 0;
            // The part's errno is dropped on purpose: a failed part only sends the file to the
            // loop below, which reports the error if it meets it again.
            whole[t] = ReadAt(fd, content.Data() + first, end - first, first, &error);
        };
        RunParts(threads, part);
        unsigned char more;
        int error = 0;
        // The single byte asked for at expected should not be there: false with error 0 means the
        // end of the file. A byte that does arrive means that the file grew, and the parts are not
        // used.
        if (std::all_of(whole.begin(), whole.end(), [](char w) { return w != 0; }) &&
            !ReadAt(fd, &more, 1, expected, &error) && error == 0) {
            content.SetSize(expected);
            if (file != nullptr)
                *file = owner;
            return true;
        }
    }
    size_t done = 0;
    for (;;) {
        // Grows by half, but by at least 64 KiB: a file that gives its size as 0 starts with room
        // for 1 byte, and the next step makes that 65537.
        if (done == content.Capacity())
            content.Reserve(content.Capacity() + std::max<size_t>(content.Capacity() / 2, 65536));
        const ssize_t got = ::pread(fd, content.Data() + done, content.Capacity() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Fail(fault, eImageIOReadFailed, std::strerror(errno));
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
        content.SetSize(done);
    }
    content.SetSize(done);
    if (file != nullptr)
        *file = owner;
    return true;
}

const SCodec* Detect(const SSource& source, SFault& fault)
{
    // Tested ahead of the detectors, so that no bytes at all are called truncated and not an
    // unknown type. LoadImageFromMemory turns null data into size 0, which ends here too, before a
    // detector could see the null pointer.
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

// With a null image only info is filled, as ReadImageInfo wants, and the requested page is not
// checked here. nPage counts from 0 but the message from 1: nPage 2 on a PNG file gives "page 3
// requested, a PNG file has one page".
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
    // The codec may have set the image before it failed. LoadImage tells success by a non-null
    // image, so a half-read one must not stay.
    if (!done && image != nullptr)
        image->reset();
    return done;
}

// Whether fd is in the upper half of the descriptors the process may have
// open: descriptors are handed out lowest first, so the process then has
// many open, and pages that keep their files open could use up the rest.
bool DescriptorsScarce(int fd)
{
    // A limit that cannot be read counts as scarce, since the bytes are then kept in memory and
    // need no descriptor. With a soft limit of 1024, descriptors from 512 up are scarce; with no
    // limit none is.
    struct rlimit limit;
    return getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
           (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(fd) >= limit.rlim_cur / 2);
}

} // namespace

// Makes the record that CodedBytesAgain reads later. It never points into source.pData, because
// LoadImage unmaps those bytes once the image is decoded: it holds either a copy of them or the
// open file with the places and the hash.
std::shared_ptr<const SCodedBytes> KeepCodedBytes(const SSource& source,
                                                  const std::vector<std::pair<uint64_t, uint64_t>>& parts)
{
    auto coded = std::make_shared<SCodedBytes>();
    for (const auto& part : parts) {
        // Written as a subtraction, so that huge offsets from a damaged file cannot wrap round: in
        // a source of 100 bytes the part (90, 20) fails because 20 > 100 - 90. One bad part gives
        // null for the whole record.
        if (part.first > source.nSize || part.second > source.nSize - part.first)
            return nullptr;
        coded->nSize += part.second;
    }
    // A source without a file, such as one given from memory, has nothing to be read from again,
    // so its bytes are copied. nHash stays 0 on this path, and CodedBytesAgain does not compare it
    // for kept bytes.
    if (!source.pFile || DescriptorsScarce(*source.pFile)) {
        coded->vData.reserve(static_cast<size_t>(coded->nSize));
        for (const auto& part : parts)
            coded->vData.insert(coded->vData.end(), source.pData + part.first, source.pData + part.first + part.second);
        return coded;
    }
    coded->pFile = source.pFile;
    coded->vParts = parts;
    coded->nHash = PartsHash(source.pData, parts);
    return coded;
}

// *data ends up pointing into coded or into buffer, so both must outlive its use and buffer must
// not be resized meanwhile. On false *data is not set, and *why, which must not be null, holds the
// reason.
bool CodedBytesAgain(const SCodedBytes& coded, std::vector<unsigned char>& buffer, const unsigned char** data,
                     std::string* why)
{
    if (!coded.pFile) {
        *data = coded.vData.data();
        return true;
    }
    buffer.resize(static_cast<size_t>(coded.nSize));
    size_t at = 0;
    for (const auto& part : coded.vParts) {
        int error = 0;
        if (!ReadAt(*coded.pFile, buffer.data() + at, static_cast<size_t>(part.second), part.first, &error)) {
            *why = error != 0 ? std::string("cannot read the source file again: ") + std::strerror(error)
                              : "the source file changed since it was read";
            return false;
        }
        at += static_cast<size_t>(part.second);
    }
    // The same parts, now one after another in buffer.
    std::vector<std::pair<uint64_t, uint64_t>> read;
    // vParts holds offsets in the file, while buffer has the parts packed, so the hash needs new
    // offsets with the old sizes: (100, 50) and (400, 30) become (0, 50) and (50, 30).
    read.reserve(coded.vParts.size());
    uint64_t next = 0;
    for (const auto& part : coded.vParts) {
        read.emplace_back(next, part.second);
        next += part.second;
    }
    // The hash is taken over the very bytes handed out, not over another look at the file, so a
    // change after this read does no harm.
    if (PartsHash(buffer.data(), read) != coded.nHash) {
        *why = "the source file changed since it was read";
        return false;
    }
    *data = buffer.data();
    return true;
}

namespace {

// These options are checked whatever type is being saved: a JPEG quality of 0 also refuses a PNG
// file. c_nQualityOfSource is let through before the range test, and an empty TIFF compression
// name passes as no choice made.
bool CheckSaveOptions(const SSaveOptions& options, SFault& fault)
{
    if (options.nJpegQuality != c_nQualityOfSource && (options.nJpegQuality < 1 || options.nJpegQuality > 100))
        return Fail(fault, eImageIOBadOption,
                    "JPEG quality " + std::to_string(options.nJpegQuality) + " is not within 1 to 100");
    if (options.nPngCompression < 0 || options.nPngCompression > 9)
        return Fail(fault, eImageIOBadOption,
                    "PNG compression " + std::to_string(options.nPngCompression) + " is not within 0 to 9");
    const SCompressionEntry* compression = FindCompression(options.sTiffCompression);
    if (!options.sTiffCompression.empty() && (compression == nullptr || compression->eType != eFileTypeTIFF))
        return Fail(fault, eImageIOBadOption,
                    "TIFF compression \"" + options.sTiffCompression + "\" is none of " + CompressionNames());
    return true;
}

// The names must be in lower case, because FileTypeFromName lowers only the text it is given. The
// null pointer ends each list.
const char* const c_aszPngNames[] = {"png", nullptr};
const char* const c_aszTiffNames[] = {"tiff", "tif", nullptr};
const char* const c_aszJpegNames[] = {"jpeg", "jpg", nullptr};
const char* const c_aszPnmNames[] = {"pnm", "ppm", "pgm", "pbm", nullptr};
const char* const c_aszNoNames[] = {nullptr};

// The eFileTypeUnknown entry must stay last: it stops the loops over the table, it is what
// FileTypeEntry returns when nothing matches, and FileTypeNames leaves it out by counting one
// entry less.
const SFileTypeEntry c_aFileTypes[] = {
    {eFileTypePNG, "png", "PNG", c_aszPngNames, ".png", false},
    {eFileTypeTIFF, "tiff", "TIFF", c_aszTiffNames, ".tif", true},
    {eFileTypeJPEG, "jpeg", "JPEG", c_aszJpegNames, ".jpg", false},
    {eFileTypePNM, "pnm", "PNM", c_aszPnmNames, ".ppm", false},
    {eFileTypeUnknown, "unknown", "unknown", c_aszNoNames, "", false},
};

// TIFF's numbers: COMPRESSION_NONE 1, CCITTFAX3 3, CCITTFAX4 4, LZW 5,
// JPEG 7, ADOBE_DEFLATE 8, PACKBITS 32773.
const SCompressionEntry c_aCompressions[] = {
    {"none", eFileTypeTIFF, 1, false},    {"lzw", eFileTypeTIFF, 5, false},
    {"deflate", eFileTypeTIFF, 8, false}, {"packbits", eFileTypeTIFF, 32773, false},
    {"jpeg", eFileTypeTIFF, 7, false},    {"g3", eFileTypeTIFF, 3, true},
    {"g4", eFileTypeTIFF, 4, true},       {nullptr, eFileTypeUnknown, 0, false},
};

// Lowers only A to Z, so the result does not depend on the locale and the bytes of UTF-8 names
// pass unchanged.
std::string Lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// "a, b, c or d"
template <typename Entry, typename Name>
std::string ListNames(const Entry* entries, size_t count, Name name)
{
    // The last name is joined with " or ", the others with a comma, which gives "png, tiff, jpeg
    // or pnm" for the file types. A single name gets no separator.
    std::string list;
    for (size_t i = 0; i < count; ++i)
        list += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::string(name(entries[i]));
    return list;
}

} // namespace

bool Fail(SFault& fault, EImageIOStatus status, const std::string& detail)
{
    // Replaces whatever fault was there; the status text comes first and the detail follows in
    // brackets, as in "bad option (no page to save)".
    fault.eStatus = status;
    fault.sText = std::string(StatusText(status)) + " (" + detail + ")";
    return false;
}

void SCodecNote::Note(EImageIOStatus status, const char* text)
{
    // The first note wins and later ones are dropped. A text longer than aMessage is cut to fit.
    if (eStatus == eImageIOOk) {
        eStatus = status;
        std::snprintf(aMessage, sizeof aMessage, "%s", text);
    }
}

bool SCodecNote::Fail(SFault& fault, EImageIOStatus fallback, const char* text) const
{
    // A noted problem takes precedence over the caller's fallback. The name has to be qualified,
    // as the member Fail hides the free function.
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
    // Reached only with a value outside the enumeration. As the switch has no default label,
    // compilers can warn when a new status is left without a text.
    return "unknown status";
}

// Answers like Detect but without a fault: a null head, or bytes that no codec knows, give
// eFileTypeUnknown.
EFileType DetectFileType(const unsigned char* head, size_t size)
{
    for (const SCodec& codec : c_aCodecs)
        if (head != nullptr && codec.detect(head, size))
            return codec.eType;
    return eFileTypeUnknown;
}

const SFileTypeEntry* FileTypes() { return c_aFileTypes; }

const SFileTypeEntry* FileTypeEntry(EFileType type)
{
    // The walk stops at the closing entry at the latest, so the result is never null and callers
    // read ->bPages from it without a check.
    const SFileTypeEntry* entry = c_aFileTypes;
    while (entry->eType != eFileTypeUnknown && entry->eType != type)
        ++entry;
    return entry;
}

EFileType FileTypeFromName(const std::string& name)
{
    const std::string lowered = Lowered(name);
    for (const SFileTypeEntry* entry = c_aFileTypes; entry->eType != eFileTypeUnknown; ++entry)
        for (const char* const* n = entry->ppNames; *n != nullptr; ++n)
            if (lowered == *n)
                return entry->eType;
    return eFileTypeUnknown;
}

std::string FileTypeNames()
{
    return ListNames(c_aFileTypes, sizeof c_aFileTypes / sizeof c_aFileTypes[0] - 1,
                     [](const SFileTypeEntry& e) { return e.pName; });
}

const SCompressionEntry* Compressions() { return c_aCompressions; }

const SCompressionEntry* FindCompression(const std::string& name)
{
    // An empty name matches no entry and gives null, which CheckSaveOptions has to tell apart from
    // a wrong name.
    const std::string lowered = Lowered(name);
    for (const SCompressionEntry* entry = c_aCompressions; entry->pName != nullptr; ++entry)
        if (lowered == entry->pName)
            return entry;
    return nullptr;
}

// The code is looked up together with the type, since a number means something only within one
// file type: TIFF with 8 gives "deflate".
const SCompressionEntry* FindCompression(EFileType type, unsigned code)
{
    for (const SCompressionEntry* entry = c_aCompressions; entry->pName != nullptr; ++entry)
        if (entry->eType == type && entry->nCode == code)
            return entry;
    return nullptr;
}

std::string CompressionNames()
{
    return ListNames(c_aCompressions, sizeof c_aCompressions / sizeof c_aCompressions[0] - 1,
                     [](const SCompressionEntry& e) { return e.pName; });
}

EFileType FileTypeFromExtension(const std::string& path)
{
    // Only a dot in the last path component counts: "scans.tif/page" is unknown because a slash
    // follows the dot, while "scans/page.TIF" gives TIFF, as case is ignored. A name that ends in
    // its dot is unknown too.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return eFileTypeUnknown;
    return FileTypeFromName(path.substr(dot + 1));
}

const char* FileTypeName(EFileType type)
{
    const SCodec* codec = CodecOf(type);
    return codec != nullptr ? codec->pName : "unknown";
}

void SWrite::Warn(const std::string& text) const
{
    // Only an identical text is dropped, so a codec may warn of the same thing again and again.
    // The method can be const because warnings refers to a list owned by the caller, notes in
    // CImageWriter::Add.
    for (const std::string& known : warnings)
        if (known == text)
            return;
    warnings.push_back(text);
}

const SBitmapMetadata& MetadataOf(const BitmapBuffer& image)
{
    // One empty record serves all images without metadata, so callers need no null check. For
    // other images the reference is to the image's own record and lasts no longer than that.
    static const SBitmapMetadata c_empty;
    return image.Metadata() != nullptr ? *image.Metadata() : c_empty;
}

std::unique_ptr<BitmapBuffer> LoadImageFromMemory(const unsigned char* data, size_t size,
                                                  const std::string& name,
                                                  const SLoadOptions& options, SImageIOError* error)
{
    Clear(error);
    SFault fault;
    SImageInfo info;
    std::unique_ptr<BitmapBuffer> image;
    // No file goes into the source here, so coded bytes that the page keeps are copied and the
    // caller may free data afterwards.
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
    // Guards the reading as well, since Reserve and OwnedFile can throw. content lives until the
    // lambda ends, which is after Decode; file goes into the source so that the page can hold it
    // open beyond that.
    Guarded(fault, [&] {
        CFileBytes content;
        std::shared_ptr<const int> file;
        SImageInfo info;
        if (ReadWholeFile(path, content, &file, fault))
            Decode(SSource{content.Data(), content.Size(), file}, options, info, &image, fault);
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
        CFileBytes content;
        // Neither side gets the file, so it is closed as soon as it has been read. The default
        // options and the null image ask for the facts only.
        done = ReadWholeFile(path, content, nullptr, fault) &&
               Decode(SSource{content.Data(), content.Size()}, SLoadOptions(), found, nullptr, fault);
    });
    if (!done)
        return Report(fault, path, error);
    if (info != nullptr)
        *info = found;
    return true;
}

bool SaveImage(const BitmapBuffer& image, const std::string& path, const SSaveOptions& options,
               SImageIOError* error, std::vector<std::string>* warnings)
{
    return SaveImages({&image}, path, options, error, warnings);
}

// What a writer holds between Open and Commit. Members are destroyed in reverse order, so pTiff
// must stay below file: the TIFF writer works on the FILE that file owns and has to be closed
// before it goes.
struct CImageWriter::SState {
    std::string sPath;
    SSaveOptions options;
    EFileType eType = eFileTypeUnknown;
    const SCodec* pCodec = nullptr;
    CAtomicFile file;
    std::unique_ptr<STiffWriter, void (*)(STiffWriter*)> pTiff{nullptr, CloseTiffWriter};
    unsigned nPages = 0;
    unsigned nExpected = 0;
    bool bBroken = false;  // a failed step: nothing more is written
};

CImageWriter::CImageWriter() = default;
CImageWriter::~CImageWriter() = default;

unsigned CImageWriter::Pages() const { return m_pState ? m_pState->nPages : 0; }

bool CImageWriter::Open(const std::string& path, const SSaveOptions& options, SImageIOError* error, unsigned pages)
{
    Clear(error);
    // Opening again gives up a file that was not committed; its temporary file is removed with the
    // state.
    m_pState.reset();
    SFault fault;
    // A type given in the options beats the extension, so a TIFF may be written under any name.
    const EFileType type = options.eType != eFileTypeUnknown ? options.eType : FileTypeFromExtension(path);
    const SCodec* codec = CodecOf(type);
    if (codec == nullptr) {
        Fail(fault, eImageIOBadOption,
             "unknown file type; use .png, .tif, .tiff, .jpg, .jpeg, .ppm, .pnm or .pgm");
        return Report(fault, path, error);
    }
    if (!CheckSaveOptions(options, fault))
        return Report(fault, path, error);
    bool done = false;
    Guarded(fault, [&] {
        std::unique_ptr<SState> state(new SState());
        state->sPath = path;
        state->options = options;
        state->eType = type;
        state->pCodec = codec;
        state->nExpected = pages;
        if (!state->file.Open(path, fault))
            return;
        if (type == eFileTypeTIFF) {
            state->pTiff.reset(OpenTiffWriter(state->file.File(), fault));
            if (!state->pTiff)
                return;
        }
        // The state becomes the writer's only when every step has worked. On an earlier return or
        // an exception the local state is destroyed, and the temporary file with it.
        m_pState = std::move(state);
        done = true;
    });
    return done || Report(fault, path, error);
}

bool CImageWriter::Add(const BitmapBuffer& page, SImageIOError* error, std::vector<std::string>* warnings)
{
    Clear(error);
    SFault fault;
    if (!m_pState || m_pState->bBroken) {
        Fail(fault, eImageIOBadOption, "the file is not open for pages");
        return Report(fault, m_pState ? m_pState->sPath : std::string("image writer"), error);
    }
    SState& state = *m_pState;
    SPixels pixels;
    // Refusals before the writing starts leave bBroken false, so the writer can still take another
    // page and be committed.
    if (!SaveLayout(page, eCanGrey16 | eCanRGBA | eCanIndex, &pixels)) {
        Fail(fault, eImageIOUnsupported, "format " + std::to_string(page.Format()) + " has no pixels to save");
        return Report(fault, state.sPath, error);
    }
    if (state.nPages > 0 && !FileTypeEntry(state.eType)->bPages) {
        Fail(fault, eImageIOBadOption,
             std::to_string(state.nPages + 1) + " pages given, a " + state.pCodec->pName +
                 " file holds one; save them as TIFF or one file each");
        return Report(fault, state.sPath, error);
    }
    bool done = false;
    std::vector<std::string> notes;
    Guarded(fault, [&] {
        std::vector<const BitmapBuffer*> one{&page};
        const SWrite write{one, state.options, state.eType, state.file.File(), notes};
        // A codec other than TIFF writes its whole file in this one call, which is why a second
        // page was refused above. TIFF pages are added one by one to the writer made in Open.
        done = state.pTiff ? AddTiffPage(state.pTiff.get(), write, state.nExpected, fault) : state.pCodec->write(write, fault);
    });
    if (!done) {
        // The file may now end in the middle of a page, so neither Add nor Commit goes on with it.
        state.bBroken = true;
        return Report(fault, state.sPath, error);
    }
    ++state.nPages;
    // Pages of one file often give the same notes; each text enters the caller's list once. The
    // notes of a failed page are not passed on.
    if (warnings != nullptr)
        for (const std::string& note : notes)
            if (std::find(warnings->begin(), warnings->end(), note) == warnings->end())
                warnings->push_back(note);
    return true;
}

bool CImageWriter::Commit(SImageIOError* error)
{
    Clear(error);
    SFault fault;
    if (!m_pState || m_pState->bBroken || m_pState->nPages == 0) {
        Fail(fault, eImageIOBadOption, m_pState && m_pState->nPages == 0 ? "no page to save" : "the file is not open for pages");
        return Report(fault, m_pState ? m_pState->sPath : std::string("image writer"), error);
    }
    SState& state = *m_pState;
    // An nExpected of 0 means that no number was announced, and then whatever count was added is
    // accepted.
    if (state.nExpected != 0 && state.nPages != state.nExpected) {
        // A file short of its pages is no success: nothing is put in place.
        Fail(fault, eImageIOBadOption,
             std::to_string(state.nExpected) + " pages announced, " + std::to_string(state.nPages) + " added");
        // Copied first, because the reset destroys the state that the reference points to.
        const std::string path = state.sPath;
        m_pState.reset();
        return Report(fault, path, error);
    }
    bool done = false;
    Guarded(fault, [&] {
        // The TIFF writer has to finish before the file is committed, since what it still writes
        // would miss the rename. If finishing fails, the commit is skipped and the target stays as
        // it was.
        done = (!state.pTiff || FinishTiffWriter(state.pTiff.get(), fault)) && state.file.Commit(fault);
    });
    const std::string path = state.sPath;
    // The writer is closed whether or not the commit worked; a further Add or Commit is refused
    // until Open is called again.
    m_pState.reset();
    return done || Report(fault, path, error);
}

bool SaveImages(const std::vector<const BitmapBuffer*>& pages, const std::string& path,
                const SSaveOptions& options, SImageIOError* error, std::vector<std::string>* warnings)
{
    Clear(error);
    SFault fault;
    const EFileType type = options.eType != eFileTypeUnknown ? options.eType : FileTypeFromExtension(path);
    const SCodec* codec = CodecOf(type);
    // An unknown type is left for Open to report, so codec may be null here. The other checks come
    // before Open, so that a wrong list of pages does not create even a temporary file.
    if (codec != nullptr && (pages.empty() || (pages.size() > 1 && !FileTypeEntry(type)->bPages))) {
        Fail(fault, eImageIOBadOption,
             pages.empty() ? std::string("no page to save")
                           : std::to_string(pages.size()) + " pages given, a " + codec->pName +
                                 " file holds one; save them as TIFF or one file each");
        return Report(fault, path, error);
    }
    // All pages are checked before the first is coded; otherwise an unusable fifth page would show
    // only after four had been written.
    for (const BitmapBuffer* page : pages) {
        SPixels pixels;
        if (page == nullptr || !SaveLayout(*page, eCanGrey16 | eCanRGBA | eCanIndex, &pixels)) {
            Fail(fault, eImageIOUnsupported,
                 "format " + std::to_string(page != nullptr ? page->Format() : eImageFormatUnknown) +
                     " has no pixels to save");
            return Report(fault, path, error);
        }
    }
    CImageWriter writer;
    std::vector<std::string> notes;
    if (!writer.Open(path, options, error, static_cast<unsigned>(pages.size())))
        return false;
    // Leaving early destroys writer, which removes the temporary file, and a file already at path
    // stays untouched. Add has filled error by then.
    for (const BitmapBuffer* page : pages)
        if (!writer.Add(*page, error, &notes))
            return false;
    if (!writer.Commit(error))
        return false;
    // Handed over only after the commit, so a failed save adds nothing to the caller's list.
    if (warnings != nullptr)
        warnings->insert(warnings->end(), notes.begin(), notes.end());
    return true;
}

} // namespace imageio
} // namespace kel
