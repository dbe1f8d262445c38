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

class CIfdReader {
public:
    explicit CIfdReader(const std::vector<unsigned char>& block) : m_rBlock(block) {}

    bool Valid() const
    {
        return m_rBlock.size() >= 8 && ((m_rBlock[0] == 'I' && m_rBlock[1] == 'I') ||
                                        (m_rBlock[0] == 'M' && m_rBlock[1] == 'M')) &&
               Get(2, 2) == 42;
    }
    uint32_t Get(uint64_t offset, unsigned bytes) const
    {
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
            const uint64_t entry = uint64_t(ifd) + 2 + 12 * uint64_t(i);
            if (entry + 12 > m_rBlock.size())
                return;
            const uint32_t type = Get(entry + 2, 2);
            const uint32_t n = Get(entry + 4, 4);
            const uint64_t size = type == c_nAsciiType ? n : type == c_nShortType ? 2 * uint64_t(n) : 4;
            visit(Get(entry, 2), type, n, size <= 4 ? entry + 8 : uint64_t(Get(entry + 8, 4)));
        }
    }
    std::string Text(uint64_t offset, uint32_t count) const
    {
        if (offset > m_rBlock.size() || count > m_rBlock.size() - offset)
            return std::string();
        std::string text(m_rBlock.begin() + static_cast<long>(offset),
                         m_rBlock.begin() + static_cast<long>(offset + count));
        const size_t end = text.find('\0');
        return end == std::string::npos ? text : text.substr(0, end);
    }

private:
    const std::vector<unsigned char>& m_rBlock;
};

void Put(std::vector<unsigned char>& out, uint32_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

} // namespace

unsigned ExifOrientation(const std::vector<unsigned char>& exif)
{
    const CIfdReader reader(exif);
    unsigned orientation = 0;
    reader.Entries([&](uint32_t tag, uint32_t type, uint32_t, uint64_t at) {
        if (tag == c_nOrientationTag && type == c_nShortType)
            orientation = reader.Get(at, 2);
    });
    return orientation >= 1 && orientation <= 8 ? orientation : 0;
}

std::vector<SBitmapTiffText> ExifTextTags(const std::vector<unsigned char>& exif)
{
    const CIfdReader reader(exif);
    std::vector<SBitmapTiffText> texts;
    reader.Entries([&](uint32_t tag, uint32_t type, uint32_t count, uint64_t at) {
        if (type == c_nAsciiType && IsTextTag(tag))
            texts.push_back({static_cast<uint16_t>(tag), reader.Text(at, count)});
    });
    return texts;
}

std::vector<unsigned char> MakeExif(const std::vector<SBitmapTiffText>& texts, unsigned orientation)
{
    std::vector<SBitmapTiffText> entries;
    for (const SBitmapTiffText& text : texts)
        if (IsTextTag(text.nTag) && !text.sValue.empty())
            entries.push_back(text);
    if (entries.empty() && orientation == 0)
        return {};
    if (orientation != 0)
        entries.push_back({c_nOrientationTag, std::string()});
    std::sort(entries.begin(), entries.end(),
              [](const SBitmapTiffText& a, const SBitmapTiffText& b) { return a.nTag < b.nTag; });
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Put(out, static_cast<uint32_t>(entries.size()), 2);
    uint32_t data = static_cast<uint32_t>(8 + 2 + 12 * entries.size() + 4);
    std::vector<unsigned char> area;
    for (const SBitmapTiffText& entry : entries) {
        Put(out, entry.nTag, 2);
        if (entry.nTag == c_nOrientationTag) {
            Put(out, c_nShortType, 2);
            Put(out, 1, 4);
            Put(out, orientation, 4);
            continue;
        }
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
            if (area.size() % 2 != 0)
                area.push_back(0);
        }
    }
    Put(out, 0, 4);
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

std::vector<unsigned char> IptcOfPhotoshop(const std::vector<unsigned char>& resources)
{
    // "8BIM", id (2), Pascal name padded to even length, size (4), data padded to even length.
    size_t at = 0;
    const size_t size = resources.size();
    while (at + 12 <= size && std::equal(resources.begin() + long(at), resources.begin() + long(at) + 4, "8BIM")) {
        const unsigned id = ReadUnsigned(&resources[at + 4], 2, false);
        size_t name = resources[at + 6] + 1u;
        name += name % 2;
        if (at + 6 + name + 4 > size)
            break;
        const size_t length = ReadUnsigned(&resources[at + 6 + name], 4, false);
        const size_t data = at + 6 + name + 4;
        if (length > size - data)
            break;
        if (id == 0x0404)
            return std::vector<unsigned char>(resources.begin() + long(data), resources.begin() + long(data + length));
        at = data + length + length % 2;
    }
    return {};
}

std::vector<unsigned char> PhotoshopOfIptc(const std::vector<unsigned char>& iptc)
{
    if (iptc.empty())
        return {};
    std::vector<unsigned char> out = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    const uint32_t n = static_cast<uint32_t>(iptc.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(n >> shift));
    out.insert(out.end(), iptc.begin(), iptc.end());
    if (iptc.size() % 2 != 0)
        out.push_back(0);
    return out;
}

} // namespace imageio
} // namespace kel
