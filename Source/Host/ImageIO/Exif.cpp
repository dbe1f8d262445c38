// The few Exif pieces that move between file types: PNG and JPEG keep the
// orientation and the descriptive texts inside an Exif block, TIFF keeps them
// as tags of the page itself.
#include "ImageIOCodec.h"

#include <algorithm>

namespace kel {
namespace imageio {

namespace {

const uint16_t c_nOrientationTag = 0x0112;
const uint16_t c_nAsciiType = 2;
const uint16_t c_nShortType = 3;

// The text tags a page keeps: ImageDescription, Make, Model, Software,
// DateTime, Artist, HostComputer, DocumentName, PageName, Copyright.
bool IsTextTag(unsigned tag)
{
    static const uint16_t c_aTags[] = {270, 271, 272, 305, 306, 315, 316, 269, 285, 33432};
    return std::find(std::begin(c_aTags), std::end(c_aTags), tag) != std::end(c_aTags);
}

// Walks the first directory of a TIFF-structured block. It holds only a reference, so the block
// must outlive the reader. Reads outside the block give 0 instead of failing, which makes a broken
// offset look like an empty directory.
class CIfdReader {
public:
    explicit CIfdReader(const std::vector<unsigned char>& block) : m_rBlock(block) {}

    bool Valid() const
    {
        // The size is tested first, as the header takes 8 bytes: the byte order mark, the number
        // 42 and the offset of IFD0.
        return m_rBlock.size() >= 8 && ((m_rBlock[0] == 'I' && m_rBlock[1] == 'I') ||
                                        (m_rBlock[0] == 'M' && m_rBlock[1] == 'M')) &&
               Get(2, 2) == 42;
    }
    uint32_t Get(uint64_t offset, unsigned bytes) const
    {
        // The subtraction cannot wrap, whereas offset + bytes could. An empty block also returns
        // here, before its first byte is looked at.
        if (offset > m_rBlock.size() || bytes > m_rBlock.size() - offset)
            return 0;
        return ReadUnsigned(m_rBlock.data() + offset, bytes, m_rBlock[0] == 'I');
    }
    // Calls visit(tag, type, count, value offset) for every entry of IFD0.
    template <typename Visit>
    void Entries(Visit visit) const
    {
        if (!Valid())
            return;
        const uint32_t ifd = Get(4, 4);
        const uint32_t count = Get(ifd, 2);
        for (uint32_t i = 0; i < count; ++i) {
            // The entries follow the 2-byte count, 12 bytes each: tag 2, type 2, count 4, value or
            // offset 4. With IFD0 at 8, entry 1 starts at 22.
            const uint64_t entry = uint64_t(ifd) + 2 + 12 * uint64_t(i);
            if (entry + 12 > m_rBlock.size())
                return;
            const uint32_t type = Get(entry + 2, 2);
            const uint32_t n = Get(entry + 4, 4);
            // A value of up to 4 bytes lies in the entry itself, a longer one where the field
            // points: one SHORT is at entry + 8, a text of 5 bytes elsewhere. Other types count as
            // 4 bytes, so visitors must check the type before they use the offset.
            const uint64_t size = type == c_nAsciiType ? n : type == c_nShortType ? 2 * uint64_t(n) : 4;
            visit(Get(entry, 2), type, n, size <= 4 ? entry + 8 : uint64_t(Get(entry + 8, 4)));
        }
    }
    std::string Text(uint64_t offset, uint32_t count) const
    {
        // A text that reaches past the block reads as empty.
        if (offset > m_rBlock.size() || count > m_rBlock.size() - offset)
            return std::string();
        std::string text(m_rBlock.begin() + static_cast<long>(offset),
                         m_rBlock.begin() + static_cast<long>(offset + count));
        // The stored count normally includes the closing NUL; the text is cut at the first one.
        const size_t end = text.find('\0');
        return end == std::string::npos ? text : text.substr(0, end);
    }

private:
    const std::vector<unsigned char>& m_rBlock;
};

// Appends the low bytes of value, least significant first: 0x0112 in 2 bytes is 12 01.
void Put(std::vector<unsigned char>& out, uint32_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Overwrites 4 bytes that must already exist; it fills in offsets that are known only after the
// entry was written.
void PutAt(std::vector<unsigned char>& out, size_t at, uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Far beyond any real Exif or GPS directory; entries that would take more
// (a broken file's values all pointing at one large block) are left out.
const size_t c_nMaxDirectoryBytes = size_t(16) << 20;

const uint16_t c_nExifIfdTag = 0x8769;
const uint16_t c_nGpsIfdTag = 0x8825;
const uint16_t c_nInteropIfdTag = 0xA005;

// Bytes of one value of a TIFF type (0: a type this code does not know).
unsigned TypeSize(unsigned type)
{
    // Indexed by the TIFF type number: a rational (5, 10) or a double (12) takes 8 bytes.
    static const unsigned c_aSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < sizeof c_aSize / sizeof c_aSize[0] ? c_aSize[type] : 0;
}

// A TIFF structure in memory: a file or an Exif block.
struct SStructure {
    // Borrowed: the bytes must outlive the structure.
    const unsigned char* pData;
    size_t nSize;
    bool bLittle;

    uint32_t Get(uint64_t offset, unsigned bytes) const
    {
        if (offset > nSize || bytes > nSize - offset)
            return 0;
        return ReadUnsigned(pData + offset, bytes, bLittle);
    }
    bool Holds(uint64_t offset, uint64_t bytes) const { return offset <= nSize && bytes <= nSize - offset; }
};

// Appends the IFD at offset in source to out, little-endian, its values and
// its sub-directories (Interop, and Exif and GPS from IFD0) behind it.
// Offsets count from base, where out[0] will stand. Entries of unknown
// types or with values outside the source are left out. Returns where the
// IFD went (relative to base), 0 when there is none.
uint32_t AppendIfd(const SStructure& source, uint64_t offset, uint32_t base, std::vector<unsigned char>& out,
                   int depth)
{
    // The depth limit ends directories that point back at themselves or at a parent.
    if (depth > 2 || offset == 0 || !source.Holds(offset, 2))
        return 0;
    const unsigned count = source.Get(offset, 2);
    // A directory whose table is cut off is refused as a whole, while a single bad entry below is
    // only skipped.
    if (!source.Holds(offset + 2, 12 * uint64_t(count)))
        return 0;
    struct SEntry {
        unsigned nTag, nType;
        uint32_t nCount;
        uint64_t nValue;  // where the value lies in source
    };
    std::vector<SEntry> entries;
    size_t total = out.size();
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t at = offset + 2 + 12 * uint64_t(i);
        const SEntry e{source.Get(at, 2), source.Get(at + 2, 2), source.Get(at + 4, 4), 0};
        // 64 bits wide, as a 32-bit count times 8 would overflow 32.
        const uint64_t bytes = uint64_t(e.nCount) * TypeSize(e.nType);
        if (TypeSize(e.nType) == 0 || e.nCount == 0)
            continue;
        const uint64_t value = bytes <= 4 ? at + 8 : source.Get(at + 8, 4);
        // total starts at what out already holds, so sub-directories share the limit with their
        // parent. The min keeps the subtraction from wrapping once total is past the limit.
        if (!source.Holds(value, bytes) || bytes > c_nMaxDirectoryBytes - std::min(total, c_nMaxDirectoryBytes))
            continue;
        total += static_cast<size_t>(bytes);
        entries.push_back({e.nTag, e.nType, e.nCount, value});
    }
    // TIFF directories start at even offsets; the padding gives that as long as base is even.
    if (out.size() % 2 != 0)
        out.push_back(0);
    const uint32_t ifd = base + static_cast<uint32_t>(out.size());
    // table is the position within out, ifd the same place counted from base.
    const size_t table = out.size();
    Put(out, static_cast<uint32_t>(entries.size()), 2);
    // Zero-filled room for the entries and for the 4-byte link behind them, which stays 0: no
    // further directory follows.
    out.resize(out.size() + 12 * entries.size() + 4, 0);
    std::vector<std::pair<size_t, uint64_t>> subdirectories;  // entry's value field, source IFD
    for (size_t i = 0; i < entries.size(); ++i) {
        const SEntry& e = entries[i];
        const size_t at = table + 2 + 12 * i;
        const unsigned size = TypeSize(e.nType);
        const uint64_t bytes = uint64_t(e.nCount) * size;
        std::vector<unsigned char> value;
        value.reserve(static_cast<size_t>(bytes));
        // Rationals are two LONGs: swap each 4-byte half; doubles as 8.
        const unsigned unit = e.nType == 5 || e.nType == 10 ? 4 : size;
        for (uint64_t k = 0; k < bytes; k += unit) {
            // A double is read as two 32-bit halves. Its high half lies 4 bytes in when the source
            // is little-endian and at the start when it is big-endian; the loop below then writes
            // the low byte first.
            const uint64_t v = unit == 8 ? (uint64_t(source.Get(e.nValue + k + (source.bLittle ? 4 : 0), 4)) << 32) |
                                               source.Get(e.nValue + k + (source.bLittle ? 0 : 4), 4)
                                         : source.Get(e.nValue + k, unit);
            for (unsigned b = 0; b < unit; ++b)
                value.push_back(static_cast<unsigned char>(v >> (8 * b)));
        }
        out[at] = static_cast<unsigned char>(e.nTag);
        out[at + 1] = static_cast<unsigned char>(e.nTag >> 8);
        out[at + 2] = static_cast<unsigned char>(e.nType);
        out[at + 3] = static_cast<unsigned char>(e.nType >> 8);
        PutAt(out, at + 4, e.nCount);
        const bool sub = (e.nTag == c_nInteropIfdTag || (depth == 0 && (e.nTag == c_nExifIfdTag || e.nTag == c_nGpsIfdTag))) &&
                         e.nCount == 1 && size == 4;
        if (sub) {
            // The offset read here counts in the source and means nothing in out. The entry's
            // field stays 0 until the last loop sets the new place.
            subdirectories.push_back({at + 8, source.Get(e.nValue, 4)});
        } else if (bytes <= 4) {
            // Shorter values sit at the front of the field, and the rest stays 0 from the resize.
            std::copy(value.begin(), value.end(), out.begin() + static_cast<long>(at + 8));
        } else {
            if (out.size() % 2 != 0)
                out.push_back(0);
            PutAt(out, at + 8, base + static_cast<uint32_t>(out.size()));
            out.insert(out.end(), value.begin(), value.end());
        }
    }
    // Done after all entries, since each call appends a whole directory to out. out may be
    // reallocated meanwhile, but sub.first is an index and stays good. A directory that cannot be
    // read leaves 0 in the field.
    for (const auto& sub : subdirectories)
        PutAt(out, sub.first, AppendIfd(source, sub.second, base, out, depth + 1));
    return ifd;
}

// The sub-directory that entry tag of IFD0 points at in a TIFF-structured block.
uint64_t SubdirectoryOf(const SStructure& block, unsigned tag)
{
    // Gives the value field of the first entry with this tag, or 0 when there is none. Reads past
    // the block give 0, which matches neither tag asked for here, and the 2-byte count bounds the
    // loop.
    const uint64_t ifd = block.Get(4, 4);
    const unsigned count = block.Get(ifd, 2);
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t at = ifd + 2 + 12 * uint64_t(i);
        if (block.Get(at, 2) == tag)
            return block.Get(at + 8, 4);
    }
    return 0;
}

SStructure StructureOf(const std::vector<unsigned char>& block)
{
    return {block.data(), block.size(), block.size() >= 2 && block[0] == 'I'};
}

bool IsStructure(const std::vector<unsigned char>& block)
{
    return block.size() >= 8 && ((block[0] == 'I' && block[1] == 'I') || (block[0] == 'M' && block[1] == 'M')) &&
           StructureOf(block).Get(2, 2) == 42;
}

} // namespace

bool IccFits(const std::vector<unsigned char>& icc, SPixels pixels, std::string* what)
{
    // Too short to name a colour space, so it counts as fitting; *what is set only when the answer
    // is false.
    if (icc.size() < 20)
        return true;
    // Bytes 16 to 19 of an ICC header name the colour space of the data.
    const std::string space(icc.begin() + 16, icc.begin() + 20);
    const bool grey = pixels.eLayout == eLayoutGrey || pixels.eLayout == eLayoutGreyAlpha;
    if (space == (grey ? "GRAY" : "RGB "))
        return true;
    // The names are padded to four characters, so "Lab " is reported as "Lab".
    std::string name = space;
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    *what = "ICC profile dropped: a " + name + " profile does not fit " + (grey ? "grey" : "RGB") + " pixels";
    return false;
}

bool ExifHasThumbnail(const std::vector<unsigned char>& exif)
{
    if (!IsStructure(exif))
        return false;
    const SStructure block = StructureOf(exif);
    const uint64_t ifd = block.Get(4, 4);
    // The link behind the entries of IFD0 leads to IFD1, where Exif keeps the thumbnail. With IFD0
    // at 8 and 10 entries it is at 8 + 2 + 120 = 130. Only the link is tested, not what it points
    // at.
    return block.Get(ifd + 2 + 12 * uint64_t(block.Get(ifd, 2)), 4) != 0;
}

std::vector<unsigned char> DirectoryBlock(const unsigned char* data, size_t size, uint64_t offset)
{
    if (size < 8 || !(data[0] == 'I' || data[0] == 'M'))
        return {};
    const SStructure source{data, size, data[0] == 'I'};
    // A header of its own, whose offset 8 is where AppendIfd puts the directory, since out holds
    // exactly these 8 bytes and base is 0.
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    return AppendIfd(source, offset, 0, out, 1) != 0 ? out : std::vector<unsigned char>();
}

std::vector<unsigned char> ExifSubdirectory(const std::vector<unsigned char>& exif, bool gps)
{
    if (!IsStructure(exif))
        return {};
    const SStructure block = StructureOf(exif);
    const uint64_t at = SubdirectoryOf(block, gps ? c_nGpsIfdTag : c_nExifIfdTag);
    // The whole block is passed, not a slice from at, because value offsets in the sub-directory
    // count from the block's start.
    return at != 0 ? DirectoryBlock(exif.data(), exif.size(), at) : std::vector<unsigned char>();
}

// Rewrites the first directory of block so that its offsets count from the start of another
// structure. The caller must put the returned bytes exactly at base, which must not be 0, since an
// offset of 0 stands for no directory. Then the result is empty too.
std::vector<unsigned char> PlaceDirectory(const std::vector<unsigned char>& block, uint32_t base, uint32_t* offset)
{
    std::vector<unsigned char> out;
    *offset = IsStructure(block) ? AppendIfd(StructureOf(block), StructureOf(block).Get(4, 4), base, out, 1) : 0;
    return *offset != 0 ? out : std::vector<unsigned char>();
}

unsigned ExifOrientation(const std::vector<unsigned char>& exif)
{
    const CIfdReader reader(exif);
    unsigned orientation = 0;
    reader.Entries([&](uint32_t tag, uint32_t type, uint32_t, uint64_t at) {
        // Should the tag occur twice, the last entry counts.
        if (tag == c_nOrientationTag && type == c_nShortType)
            orientation = reader.Get(at, 2);
    });
    // Values outside 1 to 8 are reported as 0, no orientation.
    return orientation >= 1 && orientation <= 8 ? orientation : 0;
}

std::vector<SBitmapTiffText> ExifTextTags(const std::vector<unsigned char>& exif)
{
    const CIfdReader reader(exif);
    std::vector<SBitmapTiffText> texts;
    reader.Entries([&](uint32_t tag, uint32_t type, uint32_t count, uint64_t at) {
        // Texts come in directory order and may be empty; MakeExif leaves empty ones out.
        if (type == c_nAsciiType && IsTextTag(tag))
            texts.push_back({static_cast<uint16_t>(tag), reader.Text(at, count)});
    });
    return texts;
}

// Builds a little-endian Exif block in this order: header, IFD0 table, the texts too long for
// their entries, then the Exif and GPS directories. Unlisted tags and empty texts are dropped;
// with nothing left to store the result is empty.
std::vector<unsigned char> MakeExif(const std::vector<SBitmapTiffText>& texts, unsigned orientation,
                                    const std::vector<unsigned char>& exifIfd, const std::vector<unsigned char>& gpsIfd)
{
    std::vector<SBitmapTiffText> entries;
    for (const SBitmapTiffText& text : texts)
        if (IsTextTag(text.nTag) && !text.sValue.empty())
            entries.push_back(text);
    if (entries.empty() && orientation == 0 && exifIfd.empty() && gpsIfd.empty())
        return {};
    // This entry and the two below carry only a tag, so that the sort puts them in place; the main
    // loop writes their real values.
    if (orientation != 0)
        entries.push_back({c_nOrientationTag, std::string()});
    if (!exifIfd.empty())
        entries.push_back({c_nExifIfdTag, std::string()});
    if (!gpsIfd.empty())
        entries.push_back({c_nGpsIfdTag, std::string()});
    std::vector<std::pair<size_t, const std::vector<unsigned char>*>> subdirectories;
    // TIFF wants the entries of a directory in ascending order of tag.
    std::sort(entries.begin(), entries.end(),
              [](const SBitmapTiffText& a, const SBitmapTiffText& b) { return a.nTag < b.nTag; });
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Put(out, static_cast<uint32_t>(entries.size()), 2);
    // Where the text area will start: header, count, entries and link. Three entries give 8 + 2 +
    // 36 + 4 = 50.
    uint32_t data = static_cast<uint32_t>(8 + 2 + 12 * entries.size() + 4);
    std::vector<unsigned char> area;
    for (const SBitmapTiffText& entry : entries) {
        Put(out, entry.nTag, 2);
        if (entry.nTag == c_nOrientationTag) {
            Put(out, c_nShortType, 2);
            Put(out, 1, 4);
            // Little-endian, so a SHORT written as 4 bytes has its value in front and zeros
            // behind: 6 is 06 00 00 00.
            Put(out, orientation, 4);
            continue;
        }
        if (entry.nTag == c_nExifIfdTag || entry.nTag == c_nGpsIfdTag) {
            Put(out, 4, 2);  // LONG
            Put(out, 1, 4);
            // Remembers where the value field starts, for the offset that is known only once the
            // texts are in place.
            subdirectories.push_back({out.size(), entry.nTag == c_nExifIfdTag ? &exifIfd : &gpsIfd});
            Put(out, 0, 4);
            continue;
        }
        // The count includes the closing NUL: "Bob" has 4 and fits in the entry, "Anna" has 5 and
        // goes to the area.
        const uint32_t count = static_cast<uint32_t>(entry.sValue.size() + 1);
        Put(out, c_nAsciiType, 2);
        Put(out, count, 4);
        if (count <= 4) {
            std::string value = entry.sValue;
            value.resize(4, '\0');
            out.insert(out.end(), value.begin(), value.end());
        } else {
            Put(out, data + static_cast<uint32_t>(area.size()), 4);
            area.insert(area.end(), entry.sValue.begin(), entry.sValue.end());
            area.push_back(0);
            // Keeps the next text at an even offset: "Anna" takes 6 bytes.
            if (area.size() % 2 != 0)
                area.push_back(0);
        }
    }
    Put(out, 0, 4);
    out.insert(out.end(), area.begin(), area.end());
    for (const auto& sub : subdirectories) {
        // The padding must come before PlaceDirectory, which is given out.size() as base; its
        // bytes are then appended at just that place.
        if (out.size() % 2 != 0)
            out.push_back(0);
        uint32_t at = 0;
        const std::vector<unsigned char> placed =
            PlaceDirectory(*sub.second, static_cast<uint32_t>(out.size()), &at);
        // at is 0 when the block held no readable directory; the entry then points nowhere and
        // nothing is appended.
        PutAt(out, sub.first, at);
        out.insert(out.end(), placed.begin(), placed.end());
    }
    return out;
}

std::vector<unsigned char> IptcOfPhotoshop(const std::vector<unsigned char>& resources)
{
    // "8BIM", id (2), Pascal name padded to even length, size (4), data padded to even length.
    size_t at = 0;
    const size_t size = resources.size();
    // 12 bytes are the smallest block: signature 4, id 2, an empty name with its padding 2, size
    // 4. The walk ends at the first block without the signature.
    while (at + 12 <= size && std::equal(resources.begin() + long(at), resources.begin() + long(at) + 4, "8BIM")) {
        const unsigned id = ReadUnsigned(&resources[at + 4], 2, false);
        // The length byte counts towards the padding: an empty name takes 2 bytes, a name of 3
        // characters takes 4.
        size_t name = resources[at + 6] + 1u;
        name += name % 2;
        if (at + 6 + name + 4 > size)
            break;
        const size_t length = ReadUnsigned(&resources[at + 6 + name], 4, false);
        const size_t data = at + 6 + name + 4;
        if (length > size - data)
            break;
        // 0x0404 is the resource that holds IPTC-NAA records; the first one found is returned,
        // without its padding byte.
        if (id == 0x0404)
            return std::vector<unsigned char>(resources.begin() + long(data), resources.begin() + long(data + length));
        // Data of 5 bytes is stepped over as 6. If the last block lacks its padding, at lands one
        // past the end and the loop test stops.
        at = data + length + length % 2;
    }
    return {};
}

std::vector<unsigned char> PhotoshopOfIptc(const std::vector<unsigned char>& iptc)
{
    if (iptc.empty())
        return {};
    // The counterpart of IptcOfPhotoshop: id 0x0404, then two zero bytes for an empty, padded
    // name.
    std::vector<unsigned char> out = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    const uint32_t n = static_cast<uint32_t>(iptc.size());
    // Photoshop resources are big-endian: a size of 300 is written 00 00 01 2C. The padding byte
    // added below is not counted in it.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(n >> shift));
    out.insert(out.end(), iptc.begin(), iptc.end());
    if (iptc.size() % 2 != 0)
        out.push_back(0);
    return out;
}

} // namespace imageio
} // namespace kel
