#include "JpegHuffman.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kel {
namespace imageio {

namespace {

// Codes of a table by symbol, and a look-up of 16 bits to the code there.
struct SCodes {
    uint16_t anCode[256];
    uint8_t anLength[256];  // 0: the symbol has no code
};

void MakeCodes(const SJpegHuffmanTable& table, SCodes* codes)
{
    std::memset(codes->anLength, 0, sizeof codes->anLength);
    unsigned code = 0, k = 0;
    for (unsigned length = 1; length <= 16; ++length) {
        for (unsigned i = 0; i < table.anBits[length] && k < 256; ++i, ++k) {
            codes->anCode[table.anValues[k]] = static_cast<uint16_t>(code++);
            codes->anLength[table.anValues[k]] = static_cast<uint8_t>(length);
        }
        code <<= 1;
    }
}

// Decoding: a table of the first c_nFastBits bits for the short codes
// (entry: length << 8 | symbol; 0: a longer code or none), and the
// canonical ranges of each length for the others.
const unsigned c_nFastBits = 10;

struct SDecoder {
    uint16_t anFast[1u << c_nFastBits];
    int32_t anMaxCode[18];  // the largest code of each length; -1: none
    int32_t anOffset[18];   // index of a code's symbol in anValues, less the code
    uint8_t anValues[256];
    bool bKnown;

    // The symbol at the head of 16 bits and its length; length 0: no code.
    void Decode(unsigned bits16, unsigned* symbol, unsigned* length) const
    {
        const unsigned entry = anFast[bits16 >> (16 - c_nFastBits)];
        if (entry != 0) {
            *symbol = entry & 0xFF;
            *length = entry >> 8;
            return;
        }
        for (unsigned l = c_nFastBits + 1; l <= 16; ++l) {
            const int32_t code = static_cast<int32_t>(bits16 >> (16 - l));
            if (code <= anMaxCode[l]) {
                *symbol = anValues[(code + anOffset[l]) & 0xFF];
                *length = l;
                return;
            }
        }
        *length = 0;
    }
};

void MakeDecoder(const SJpegHuffmanTable* table, SDecoder* decoder)
{
    std::memset(decoder, 0, sizeof *decoder);
    for (int32_t& m : decoder->anMaxCode)
        m = -1;
    if (table == nullptr)
        return;
    std::memcpy(decoder->anValues, table->anValues, 256);
    unsigned code = 0, k = 0;
    for (unsigned length = 1; length <= 16; ++length) {
        const unsigned count = table->anBits[length];
        if (count != 0) {
            if (code + count > (1u << length) || k + count > 256)
                return;  // more codes than the lengths allow: the rest stay unknown
            decoder->anOffset[length] = static_cast<int32_t>(k) - static_cast<int32_t>(code);
            decoder->anMaxCode[length] = static_cast<int32_t>(code + count - 1);
            if (length <= c_nFastBits)
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned first = (code + i) << (c_nFastBits - length);
                    for (unsigned j = 0; j < (1u << (c_nFastBits - length)); ++j)
                        decoder->anFast[first + j] = static_cast<uint16_t>(length << 8 | table->anValues[k + i]);
                }
            code += count;
            k += count;
        }
        code <<= 1;
    }
}


// Walking the data for counting and recoding: the stuffed zeros are
// taken out first (and put back into recoded data at the end), so that the
// loop over the symbols reads and writes plain bits without a branch. One
// look-up of the first c_nFastBits bits gives all a symbol needs: the
// symbol, its code's length, the bits it takes with its extra bits, and
// the coefficients it passes. Entry 0: a longer code, or none.
struct SFastDecoder {
    uint32_t anEntry[1u << c_nFastBits];
    SDecoder decoder;  // for the longer codes
    bool bDc;
};

const unsigned c_nEndOfBlock = 128;  // passed by an end of block: the block ends

// The entry of a symbol coded in length bits; 0 when it is no symbol of
// the kind of table.
uint32_t SymbolEntry(unsigned symbol, unsigned length, bool dc)
{
    if (length == 0)
        return 0;
    unsigned extra, passed;
    if (dc) {
        if (symbol > 15)
            return 0;
        extra = symbol;
        passed = 0;
    } else {
        const unsigned run = symbol >> 4;
        extra = symbol & 15;
        passed = extra == 0 && run != 15 ? c_nEndOfBlock : extra == 0 ? 16 : run + 1;
    }
    return symbol | length << 8 | (length + extra) << 13 | passed << 19;
}

void MakeFastDecoder(const SJpegHuffmanTable* table, bool dc, SFastDecoder* fast)
{
    MakeDecoder(table, &fast->decoder);
    fast->bDc = dc;
    for (unsigned v = 0; v < (1u << c_nFastBits); ++v) {
        const unsigned entry = fast->decoder.anFast[v];
        fast->anEntry[v] = entry == 0 ? 0 : SymbolEntry(entry & 0xFF, entry >> 8, dc);
    }
}

// The entry at the head of bits (left-aligned); 0: no symbol there.
inline uint32_t FastEntry(const SFastDecoder& fast, uint64_t bits)
{
    const uint32_t entry = fast.anEntry[bits >> (64 - c_nFastBits)];
    if (__builtin_expect(entry != 0, 1))
        return entry;
    unsigned symbol = 0, length = 0;
    fast.decoder.Decode(static_cast<unsigned>(bits >> 48), &symbol, &length);
    return SymbolEntry(symbol, length, fast.bDc);
}

// The bytes with a zero stuffed behind each 0xFF, appended to out.
void Stuff(const unsigned char* data, size_t size, std::vector<unsigned char>* out)
{
    const unsigned char* end = data + size;
    while (data < end) {
        const unsigned char* mark = static_cast<const unsigned char*>(std::memchr(data, 0xFF, end - data));
        const unsigned char* stop = mark != nullptr ? mark + 1 : end;
        out->insert(out->end(), data, stop);
        if (mark != nullptr)
            out->push_back(0);
        data = stop;
    }
}

inline uint64_t LoadBigEndian64(const unsigned char* p)
{
    uint64_t word;
    std::memcpy(&word, p, 8);
    return __builtin_bswap64(word);
}

// The codes of each table by symbol, as code << 5 | length; 0: none.
struct SPackedCodes {
    uint32_t an[c_nJpegHuffmanTables][256];
};

void PackCodes(const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], SPackedCodes* codes)
{
    for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t) {
        SCodes made;
        if (tables[t] != nullptr)
            MakeCodes(*tables[t], &made);
        else
            std::memset(made.anLength, 0, sizeof made.anLength);
        for (unsigned i = 0; i < 256; ++i)
            codes->an[t][i] = made.anLength[i] == 0 ? 0 : uint32_t(made.anCode[i]) << 5 | made.anLength[i];
    }
}

// Plain bits (no stuffing), most significant first, from a buffer that can
// be read 8 bytes past any place a refill reaches. Refill before each read
// of up to 56 bits: a refill is one load, with no branch.
class CPlainBitReader {
public:
    explicit CPlainBitReader(const unsigned char* data) : m_pNext(data) {}
    void Refill()
    {
        m_nBits |= LoadBigEndian64(m_pNext) >> m_nHeld;
        m_pNext += (63 - m_nHeld) >> 3;
        m_nHeld |= 56;
    }
    uint64_t Peek() const { return m_nBits; }  // left-aligned
    unsigned Peek16() const { return static_cast<unsigned>(m_nBits >> 48); }
    void Skip(unsigned count)
    {
        m_nBits <<= count;
        m_nHeld -= count;
    }
    // count bits (0 to 56) behind the first skip bits, both taken.
    uint64_t SkipTake(unsigned skip, unsigned count)
    {
        const uint64_t value = ((m_nBits << skip) >> 1) >> (63 - count);
        Skip(skip + count);
        return value;
    }
    unsigned Held() const { return m_nHeld; }
    const unsigned char* Next() const { return m_pNext; }
    // The bytes not yet loaded were moved: the next one is at next now.
    void MoveTo(const unsigned char* next) { m_pNext = next; }

private:
    const unsigned char* m_pNext;
    uint64_t m_nBits = 0;
    unsigned m_nHeld = 0;
};

// Plain bits, most significant first, into a vector that grows by Room.
class CPlainBitWriter {
public:
    // Going on from size whole bytes and the filled bits of pending.
    explicit CPlainBitWriter(CWorkBytes* out, size_t size = 0, uint64_t pending = 0,
                             unsigned filled = 0)
        : m_pOut(out), m_pAt(out->data() + size), m_pEnd(out->data() + out->size()), m_nPending(pending),
          m_nFilled(filled)
    {
    }
    // Room for bytes more bytes (and the 8 that a put writes at once).
    void Room(size_t bytes)
    {
        if (bytes + 8 > static_cast<size_t>(m_pEnd - m_pAt)) {
            const size_t size = Bytes();
            m_pOut->resize(std::max(m_pOut->size() * 3 / 2, size + bytes + 8) + 4096);
            m_pAt = m_pOut->data() + size;
            m_pEnd = m_pOut->data() + m_pOut->size();
        }
    }
    // value of count bits (0 to 56), within the room made.
    void Put(uint64_t value, unsigned count)
    {
        m_nPending |= (value << 1) << (63 - m_nFilled - count);
        m_nFilled += count;
        const uint64_t big = __builtin_bswap64(m_nPending);
        std::memcpy(m_pAt, &big, 8);
        m_pAt += m_nFilled >> 3;
        m_nPending <<= m_nFilled & ~7u;
        m_nFilled &= 7;
    }
    // Whole bytes written, and the bits behind them (left-aligned).
    size_t Bytes() const { return static_cast<size_t>(m_pAt - m_pOut->data()); }
    uint64_t Pending() const { return m_nPending; }
    unsigned Filled() const { return m_nFilled; }
    // Pads with one bits to a whole byte: the bytes written.
    size_t Finish()
    {
        if (m_nFilled != 0) {
            Room(1);
            Put((1u << (8 - m_nFilled)) - 1, 8 - m_nFilled);
        }
        return Bytes();
    }

private:
    CWorkBytes* m_pOut;
    unsigned char* m_pAt;
    unsigned char* m_pEnd;
    uint64_t m_nPending;
    unsigned m_nFilled;
};

// Bits of byte-stuffed data, most significant first (past its end, one
// bits, which only the padding of the last byte may take), read as plain
// bits from a window of the data with its stuffed zeros taken out: for the
// walks over a whole scan. Places are still given in the stuffed data.
class CWindowReader {
public:
    CWindowReader(const unsigned char* data, size_t size) : m_pSource(data), m_pSourceEnd(data + size) {}
    CWindowReader(const CWindowReader&) = delete;
    CWindowReader& operator=(const CWindowReader&) = delete;

    // The bits and the end of the window. A walk takes a copy in its own
    // locals (Save), which stay in registers where the reader's members
    // would go through memory at every symbol, and puts it back (Restore)
    // before the reader is asked anything else.
    struct SCursor {
        CPlainBitReader bits;
        const unsigned char* pWindowEnd;  // behind the bytes in the window
    };
    SCursor Save() const { return m_at; }
    void Restore(const SCursor& at) { m_at = at; }

    // 56 bits or more in at, this reader's cursor.
    void Fill(SCursor& at)
    {
        if (__builtin_expect(at.bits.Next() + 8 > at.pWindowEnd, 0)) {
            m_at = at;
            Slide();
            at = m_at;
        }
        at.bits.Refill();
    }
    void Fill() { Fill(m_at); }
    int Bits() const { return static_cast<int>(m_at.bits.Held()); }
    unsigned Peek16() const { return m_at.bits.Peek16(); }
    void Skip(unsigned bits) { m_at.bits.Skip(bits); }
    unsigned SkipTake(unsigned skip, unsigned bits) { return static_cast<unsigned>(m_at.bits.SkipTake(skip, bits)); }
    // Up to 56 bits, after a Fill.
    uint64_t TakeLong(unsigned bits) { return m_at.bits.SkipTake(0, bits); }
    // Whether the data was read whole and no further, padding aside.
    bool EndedWell() const
    {
        if (!m_bSourceDone || Loaded64() < m_nLength || BadMarker())
            return false;
        const int64_t unread = int64_t(m_at.bits.Held()) - int64_t(Past()) * 8;
        return unread >= 0 && unread < 8;
    }
    bool Bad() const { return BadMarker() || Past() > 8; }
    // Bytes of the stuffed data put in the accumulator so far.
    size_t Loaded()
    {
        const uint64_t loaded = Loaded64();
        return static_cast<size_t>(StuffedOf(m_bSourceDone ? std::min(loaded, m_nLength) : loaded, &m_nLoadedCursor));
    }
    // The byte of the stuffed data that holds the next bit, and the bits of
    // that byte before it; false when the next bit is past the data.
    bool Place(size_t* byte, unsigned* bit)
    {
        const uint64_t taken = 8 * Loaded64() - m_at.bits.Held(), index = taken / 8;
        if (Past() > 0 && index > m_nLength)
            return false;
        *byte = static_cast<size_t>(StuffedOf(index, &m_nPlaceCursor));
        *bit = static_cast<unsigned>(taken % 8);
        return true;
    }

private:
    static const size_t c_nWindow = 16384;

    uint64_t Loaded64() const { return m_nBase + static_cast<uint64_t>(m_at.bits.Next() - m_aWindow); }
    uint64_t Past() const
    {
        const uint64_t loaded = Loaded64();
        return m_bSourceDone && loaded > m_nLength ? loaded - m_nLength : 0;
    }
    bool BadMarker() const { return m_nBadAt < Loaded64(); }
    // The stuffed offset of unstuffed offset at: one more for each stuffed
    // zero before it. The cursor moves from the last answer.
    uint64_t StuffedOf(uint64_t at, size_t* cursor) const
    {
        size_t i = *cursor;
        while (i > 0 && m_vStuffed[i - 1] >= at)
            --i;
        while (i < m_vStuffed.size() && m_vStuffed[i] < at)
            ++i;
        *cursor = i;
        return at + i;
    }
    // The bytes not yet loaded go to the front, and the window is filled
    // behind them from the data; past its end, with one bits.
    void Slide()
    {
        const size_t from = static_cast<size_t>(m_at.bits.Next() - m_aWindow);
        const size_t kept = static_cast<size_t>(m_at.pWindowEnd - m_at.bits.Next());
        std::memmove(m_aWindow, m_at.bits.Next(), kept);
        m_nBase += from;
        m_at.bits.MoveTo(m_aWindow);
        unsigned char* to = m_aWindow + kept;
        unsigned char* const end = m_aWindow + c_nWindow;
        while (to < end && m_pSource < m_pSourceEnd) {
            const size_t n = std::min(static_cast<size_t>(end - to), static_cast<size_t>(m_pSourceEnd - m_pSource));
            const unsigned char* mark = static_cast<const unsigned char*>(std::memchr(m_pSource, 0xFF, n));
            const size_t run = mark != nullptr ? static_cast<size_t>(mark - m_pSource) + 1 : n;
            std::memcpy(to, m_pSource, run);
            to += run;
            m_pSource += run;
            if (mark != nullptr) {
                const uint64_t at = m_nBase + static_cast<uint64_t>(to - m_aWindow) - 1;
                if (m_pSource < m_pSourceEnd && *m_pSource == 0) {
                    ++m_pSource;
                    m_vStuffed.push_back(at);
                } else {
                    m_nBadAt = std::min(m_nBadAt, at);  // a marker inside the data
                }
            }
        }
        if (m_pSource == m_pSourceEnd && !m_bSourceDone) {
            m_bSourceDone = true;
            m_nLength = m_nBase + static_cast<uint64_t>(to - m_aWindow);
        }
        if (m_bSourceDone) {
            std::memset(to, 0xFF, static_cast<size_t>(end - to));
            to = end;
        }
        m_at.pWindowEnd = to;
    }

    const unsigned char* m_pSource;
    const unsigned char* const m_pSourceEnd;
    unsigned char m_aWindow[c_nWindow];
    uint64_t m_nBase = 0;         // the unstuffed offset of the window's first byte
    SCursor m_at{CPlainBitReader(m_aWindow), m_aWindow};
    bool m_bSourceDone = false;
    uint64_t m_nLength = 0;                // the data's unstuffed bytes, once all are in
    uint64_t m_nBadAt = UINT64_MAX;        // the unstuffed offset of the first 0xFF of a marker
    std::vector<uint64_t> m_vStuffed;      // unstuffed offsets of the 0xFF bytes with a stuffed zero behind
    size_t m_nLoadedCursor = 0, m_nPlaceCursor = 0;
};

// Walks the blocks of the data: counts their symbols, or writes them with
// the codes of to.
template <bool Recode>
bool Walk(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
          const SJpegHuffmanTable* const from[c_nJpegHuffmanTables],
          const SJpegHuffmanTable* const to[c_nJpegHuffmanTables], SJpegSymbolCounts* counts,
          std::vector<unsigned char>* out)
{
    std::unique_ptr<SFastDecoder[]> decoders(new SFastDecoder[c_nJpegHuffmanTables]);
    for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
        MakeFastDecoder(from[t], t % 2 == 0, &decoders[t]);
    SPackedCodes codes;
    if (Recode)
        PackCodes(to, &codes);
    const size_t blocks = layout.vBlockTables.size();
    for (size_t b = 0; b < blocks; ++b)
        if (layout.vBlockTables[b] > 1)
            return false;
    std::unique_ptr<CWindowReader> window(new CWindowReader(data, size));
    CWindowReader::SCursor at = window->Save();
    CPlainBitReader& reader = at.bits;
    CWorkBytes written;
    CPlainBitWriter writer(&written);
    if (Recode)
        writer.Room(size + size / 4);
    // A symbol takes at most 31 bits; after a refill there are 56 or more.
    for (uint64_t m = 0; m < mcus; ++m) {
        window->Restore(at);
        if (window->Bad())
            return false;
        for (size_t b = 0; b < blocks; ++b) {
            if (Recode)
                writer.Room(256);  // a block's codes at most
            const unsigned dc = 2u * layout.vBlockTables[b], ac = dc + 1;
            window->Fill(at);
            uint32_t entry = FastEntry(decoders[dc], reader.Peek());
            if (entry == 0)
                return false;
            unsigned symbol = entry & 0xFF;
            if (Recode) {
                const uint32_t code = codes.an[dc][symbol];
                if (code == 0)
                    return false;
                writer.Put((code >> 5) << symbol | reader.SkipTake((entry >> 8) & 31, symbol), (code & 31) + symbol);
            } else {
                ++counts->anCount[dc][symbol];
                reader.Skip((entry >> 13) & 63);
            }
            for (unsigned k = 1; k < 64;) {
                window->Fill(at);
                entry = FastEntry(decoders[ac], reader.Peek());
                if (entry == 0)
                    return false;
                symbol = entry & 0xFF;
                if (Recode) {
                    const uint32_t code = codes.an[ac][symbol];
                    if (code == 0)
                        return false;
                    const unsigned magnitude = symbol & 15;
                    writer.Put((code >> 5) << magnitude | reader.SkipTake((entry >> 8) & 31, magnitude),
                               (code & 31) + magnitude);
                } else {
                    ++counts->anCount[ac][symbol];
                    reader.Skip((entry >> 13) & 63);
                }
                k += entry >> 19;
                if (k > 64 && k < c_nEndOfBlock)
                    return false;
            }
        }
    }
    window->Restore(at);
    if (!window->EndedWell())
        return false;
    if (Recode)
        Stuff(written.data(), writer.Finish(), out);
    return true;
}


// Runs of whole AC symbols at the head of c_nStepBits bits, for walking
// data fast: one look-up takes as many symbols as fit (the first with its
// extra bits even where they go further). Entry: the bits taken (bits 0-4),
// the coefficients passed before an end of block, one more for the end
// (5-11: the run may be taken at coefficient k where k + this <= 64), and
// whether the run ends a block (12); where the first code is longer or
// none, 127 in bits 5-11.
const unsigned c_nStepBits = 12;

struct SAcSteps {
    uint16_t anStep[1u << c_nStepBits];
};

void MakeSteps(const SDecoder& decoder, SAcSteps* steps)
{
    for (unsigned v = 0; v < (1u << c_nStepBits); ++v) {
        unsigned taken = 0, passed = 0, symbols = 0;
        bool end = false;
        while (taken < c_nStepBits) {
            unsigned symbol = 0, length = 0;
            decoder.Decode((v << (16 - c_nStepBits + taken)) & 0xFFFF, &symbol, &length);
            if (length == 0 || length > c_nStepBits - taken)
                break;  // the code goes on behind the bits known
            const unsigned run = symbol >> 4, bits = symbol & 15;
            const bool ends = bits == 0 && run != 15;
            const unsigned pass = ends ? 0 : bits == 0 ? 16 : run + 1;
            if (symbols != 0 && (taken + length + bits > c_nStepBits || passed + pass > 64))
                break;
            taken += length + bits;
            passed += pass;
            ++symbols;
            if (ends) {
                end = true;
                break;
            }
        }
        steps->anStep[v] = symbols == 0 ? static_cast<uint16_t>(127u << 5)
                                        : static_cast<uint16_t>(taken | (passed + (end ? 1u : 0u)) << 5 |
                                                                (end ? 1u : 0u) << 12);
    }
}

int32_t Extend(unsigned value, unsigned bits)
{
    return bits == 0 || value >= (1u << (bits - 1)) ? static_cast<int32_t>(value)
                                                   : static_cast<int32_t>(value) - static_cast<int32_t>((1u << bits) - 1);
}

// A code of 16 bits for symbol, behind the table's others, so that their
// codes stay; the code of all ones stays free. False when there is no room.
bool AddLongestCode(SJpegHuffmanTable* table, unsigned symbol)
{
    uint32_t used = 0;
    unsigned count = 0;
    for (unsigned l = 1; l <= 16; ++l) {
        used += uint32_t(table->anBits[l]) << (16 - l);
        count += table->anBits[l];
    }
    if (used + 1 >= (1u << 16) || count >= 256 || table->anBits[16] == 255)
        return false;
    table->anValues[count] = static_cast<uint8_t>(symbol);
    ++table->anBits[16];
    return true;
}


bool Cut(const unsigned char* data, size_t size, const SJpegScanLayout& layout, const SDecoder* decoders,
         SCodes* codes, const SJpegScanPoint& from, const SJpegScanPoint& to, SJpegHuffmanTable* own, bool* changed,
         std::vector<unsigned char>* out)
{
    const size_t blocks = layout.vBlockTables.size();
    std::unique_ptr<CWindowReader> window(new CWindowReader(data + from.nByte, size - from.nByte));
    CWindowReader& reader = *window;
    // Written as plain bits, byte-stuffed at the end.
    CWorkBytes written;
    CPlainBitWriter writer(&written);
    writer.Room(4096);  // the first MCU's codes: 10 blocks of 256 bytes at most
    reader.Fill();
    reader.Skip(from.nBit);
    // The bits between the places: whole bytes less the stuffed zeros, one
    // behind each 0xFF.
    if (to.nByte < from.nByte || (to.nByte == from.nByte && to.nBit < from.nBit) || to.nByte > size)
        return false;
    const size_t stuffed = static_cast<size_t>(std::count(data + from.nByte, data + to.nByte, 0xFF));
    uint64_t left = 8 * uint64_t(to.nByte - from.nByte - stuffed) + to.nBit - from.nBit;
    if (left != 0) {
        // The first MCU symbol by symbol, each component's first DC value
        // whole.
        bool first[4] = {true, true, true, true};
        unsigned symbol = 0, length = 0;
        uint64_t taken = 0;
        for (size_t b = 0; b < blocks; ++b) {
            const unsigned dc = 2u * layout.vBlockTables[b], ac = dc + 1, c = layout.vBlockComponents[b];
            if (dc >= c_nJpegHuffmanTables || c > 3)
                return false;
            if (reader.Bits() < 32)
                reader.Fill();
            decoders[dc].Decode(reader.Peek16(), &symbol, &length);
            if (length == 0 || symbol > 15 || codes[dc].anLength[symbol] == 0)
                return false;
            unsigned extra = reader.SkipTake(length, symbol);
            taken += length + symbol;
            if (first[c]) {
                first[c] = false;
                const int64_t value = int64_t(from.anPredictor[c]) + Extend(extra, symbol);
                const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
                symbol = 0;
                while (symbol < 16 && (magnitude >> symbol) != 0)
                    ++symbol;
                if (symbol > 15)
                    return false;
                if (codes[dc].anLength[symbol] == 0) {
                    // Tables made for the data may lack the value's size.
                    if (own == nullptr || !AddLongestCode(&own[dc], symbol))
                        return false;
                    MakeCodes(own[dc], &codes[dc]);
                    changed[dc] = true;
                }
                extra = static_cast<unsigned>(value < 0 ? value - 1 : value) & ((1u << symbol) - 1);
            }
            writer.Put(unsigned(codes[dc].anCode[symbol]) << symbol | extra, codes[dc].anLength[symbol] + symbol);
            for (unsigned k = 1; k < 64;) {
                if (reader.Bits() < 32)
                    reader.Fill();
                decoders[ac].Decode(reader.Peek16(), &symbol, &length);
                if (length == 0 || codes[ac].anLength[symbol] == 0)
                    return false;
                const unsigned run = symbol >> 4, bits = symbol & 15;
                extra = reader.SkipTake(length, bits);
                taken += length + bits;
                writer.Put(unsigned(codes[ac].anCode[symbol]) << bits | extra, codes[ac].anLength[symbol] + bits);
                if (bits == 0 && run != 15)
                    break;
                k += bits == 0 ? 16 : run + 1;
                if (k > 64)
                    return false;
            }
        }
        if (taken > left)
            return false;
        left -= taken;
    }
    // The rest as it was, 56 bits at a time.
    writer.Room(static_cast<size_t>(left / 8) + 16);
    for (; left >= 56; left -= 56) {
        reader.Fill();
        writer.Put(reader.TakeLong(56), 56);
    }
    reader.Fill();
    writer.Put(reader.TakeLong(static_cast<unsigned>(left)), static_cast<unsigned>(left));
    if (reader.Bad())
        return false;
    Stuff(written.data(), writer.Finish(), out);
    return true;
}

// The MCUs of a scan, walked: the decoders and runs of its tables.
class CScanWalker {
public:
    bool Make(const SJpegScanLayout& layout, const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables])
    {
        m_nBlocks = layout.vBlockTables.size();
        if (layout.vBlockComponents.size() != m_nBlocks || m_nBlocks == 0 || m_nBlocks > c_nMaxBlocks)
            return false;
        for (size_t b = 0; b < m_nBlocks; ++b) {
            if (layout.vBlockComponents[b] > 3 || layout.vBlockTables[b] > 1)
                return false;
            m_anTable[b] = layout.vBlockTables[b];
            m_anComponent[b] = layout.vBlockComponents[b];
        }
        for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
            MakeDecoder(tables[t], &m_aDecoders[t]);
        for (unsigned t = 0; t < c_nJpegHuffmanTables / 2; ++t)
            MakeSteps(m_aDecoders[2 * t + 1], &m_aSteps[t]);
        return true;
    }

    // One MCU: the predictors move on, and the least and greatest they
    // were. False on data that is no MCU.
    bool Mcu(CWindowReader& reader, int64_t* predictors, int64_t* least, int64_t* most) const
    {
        CWindowReader::SCursor at = reader.Save();
        const bool done = Blocks(reader, at, predictors, least, most);
        reader.Restore(at);
        return done && !reader.Bad();
    }

private:
    bool Blocks(CWindowReader& reader, CWindowReader::SCursor& at, int64_t* predictors, int64_t* least,
                int64_t* most) const
    {
        unsigned symbol = 0, length = 0;
        for (size_t b = 0; b < m_nBlocks; ++b) {
            const unsigned t = m_anTable[b];
            reader.Fill(at);
            m_aDecoders[2 * t].Decode(at.bits.Peek16(), &symbol, &length);
            if (length == 0 || symbol > 15)
                return false;
            const unsigned c = m_anComponent[b];
            predictors[c] += Extend(static_cast<unsigned>(at.bits.SkipTake(length, symbol)), symbol);
            least[c] = std::min(least[c], predictors[c]);
            most[c] = std::max(most[c], predictors[c]);
            const SAcSteps& step = m_aSteps[t];
            const SDecoder& ac = m_aDecoders[2 * t + 1];
            // Two runs a refill: it leaves 56 bits or more, and a run takes
            // 27 at most (codes within 12 bits, the first one's extra bits).
            // The bits' load then is on the walk's path every other run only.
            unsigned k = 1, runs = 0;
            while (k < 64) {
                if (runs++ % 2 == 0)
                    reader.Fill(at);
                const unsigned entry = step.anStep[at.bits.Peek16() >> (16 - c_nStepBits)];
                // The run is the data's only where the block goes on behind
                // each symbol but its last.
                const unsigned reach = (entry >> 5) & 127;
                if (k + reach <= 64) {
                    at.bits.Skip(entry & 31);
                    k += reach;
                    if (entry & (1u << 12))
                        break;
                    continue;
                }
                reader.Fill(at);  // a code of up to 16 bits and 15 extra
                runs = 0;
                ac.Decode(at.bits.Peek16(), &symbol, &length);
                if (length == 0)
                    return false;
                const unsigned run = symbol >> 4, bits = symbol & 15;
                at.bits.Skip(length + bits);
                if (bits == 0 && run != 15)
                    break;
                k += bits == 0 ? 16 : run + 1;
                if (k > 64)
                    return false;
            }
        }
        return true;
    }

    static const size_t c_nMaxBlocks = 10;  // of an MCU, as the JPEG standard allows
    size_t m_nBlocks = 0;
    uint8_t m_anTable[c_nMaxBlocks] = {};
    uint8_t m_anComponent[c_nMaxBlocks] = {};
    SDecoder m_aDecoders[c_nJpegHuffmanTables];
    SAcSteps m_aSteps[c_nJpegHuffmanTables / 2];
};

// libjpeg refuses a predictor that leaves 32 bits.
bool PredictorsFit(const int64_t* least, const int64_t* most, const int64_t* base)
{
    for (unsigned c = 0; c < 4; ++c)
        if (base[c] + least[c] < INT32_MIN || base[c] + most[c] > INT32_MAX)
            return false;
    return true;
}

bool IndexSerially(const CScanWalker& walker, const unsigned char* data, size_t size, uint64_t mcus,
                   const std::vector<uint64_t>& at, SJpegScanPoint* points, const std::function<void(size_t)>& placed)
{
    int64_t predictors[4] = {}, least[4] = {}, most[4] = {};
    const int64_t none[4] = {};
    CWindowReader reader(data, size);
    size_t next = 0;
    for (uint64_t m = 0;; ++m) {
        if (reader.Bits() < 32)
            reader.Fill();
        if (next < at.size() && at[next] == m) {
            SJpegScanPoint& point = points[next];
            if (!reader.Place(&point.nByte, &point.nBit) || !PredictorsFit(least, most, none))
                return false;
            for (unsigned c = 0; c < 4; ++c)
                point.anPredictor[c] = static_cast<int32_t>(predictors[c]);
            if (placed)
                placed(next);
            ++next;
        }
        if (m == mcus)
            break;
        if (!walker.Mcu(reader, predictors, least, most))
            return false;
    }
    return next == at.size() && reader.EndedWell() && PredictorsFit(least, most, none);
}

// The data in chunks on threads, each walked from its own start as if an
// MCU started there. Huffman codes fall into step soon: a walk that reaches
// the start of an MCU that the next chunk's walk started too is in step
// with it from there, and stops; the MCU counts and predictors of the
// chunks then add up. Data that does not fall into step soon enough is
// walked serially.
const size_t c_nLeastChunk = 1u << 18;
const unsigned c_nEarlyMcus = 4096;  // MCU starts of a chunk's walk that the walk before may meet
const unsigned c_nCheckMcus = 64;    // MCUs between the places a chunk keeps

struct SCheck {
    uint64_t nAt;    // the place, in bits from the start of the data (byte stuffing in)
    uint64_t nMcu;   // MCUs of the chunk's walk before it
    int64_t anPredictor[4];
};

struct SChunk {
    size_t nStart = 0, nEnd = 0;
    std::vector<SCheck> vEarly;   // the first MCU starts of the walk
    std::vector<SCheck> vChecks;  // every c_nCheckMcus MCUs of the walk
    int64_t anLeast[4] = {}, anMost[4] = {};
    // The walk's meeting with the next chunk's: there, its check and the
    // index of the next chunk's early start; for the last chunk, the end.
    SCheck meeting{};
    size_t nMet = 0;
    bool bEndedWell = false;
    std::mutex mutex;
    std::condition_variable ready;
    int nEarlyState = 0;  // 1: vEarly is there; -1: it never will be
};

// The early starts of the chunk are there (1) or never will be (-1); the
// first word holds.
void PublishEarly(SChunk& chunk, int state)
{
    std::lock_guard<std::mutex> lock(chunk.mutex);
    if (chunk.nEarlyState == 0)
        chunk.nEarlyState = state;
    chunk.ready.notify_all();
}

// 1: indexed; 0: the data is not such data; -1: not in step, walk it serially.
int IndexInChunks(const CScanWalker& walker, const unsigned char* data, size_t size, uint64_t mcus,
                  const std::vector<uint64_t>& at, SJpegScanPoint* points, size_t count)
{
    std::vector<std::unique_ptr<SChunk>> chunks;
    for (size_t j = 0; j < count; ++j) {
        chunks.emplace_back(new SChunk);
        size_t start = j * size / count;
        if (start != 0 && data[start - 1] == 0xFF)
            ++start;  // not the stuffed zero
        chunks[j]->nStart = start;
    }
    for (size_t j = 0; j < count; ++j)
        chunks[j]->nEnd = j + 1 < count ? chunks[j + 1]->nStart : size;
    std::atomic<int> verdict{1};  // 0 or -1 once a chunk fails
    auto walk = [&](size_t j) {
        SChunk& chunk = *chunks[j];
        SChunk* next = j + 1 < count ? chunks[j + 1].get() : nullptr;
        // The walk before waits for the early starts: they are there, or
        // never will be, whichever way this ends.
        struct SPublish {
            SChunk* pChunk;
            ~SPublish() { PublishEarly(*pChunk, pChunk->vEarly.empty() ? -1 : 1); }
        } published{&chunk};
        size_t start = chunk.nStart;
        // A walk out of step may meet a code that is none: it starts again
        // behind the last MCU start it passed.
        for (unsigned attempt = 0;; ++attempt) {
            std::unique_ptr<CWindowReader> window(new CWindowReader(data + start, size - start));
            CWindowReader& reader = *window;
            int64_t predictors[4] = {};
            // Where the walk is, after m MCUs, as a check; false when past the data.
            auto here = [&](uint64_t mcu, SCheck* pCheck) {
                size_t byte = 0;
                unsigned bit = 0;
                if (!reader.Place(&byte, &bit))
                    return false;
                pCheck->nAt = 8 * uint64_t(start + byte) + bit;
                pCheck->nMcu = mcu;
                std::copy(predictors, predictors + 4, pCheck->anPredictor);
                return true;
            };
            std::fill(chunk.anLeast, chunk.anLeast + 4, 0);
            std::fill(chunk.anMost, chunk.anMost + 4, 0);
            chunk.vEarly.clear();
            chunk.vChecks.clear();
            chunk.bEndedWell = false;
            size_t early = 0;  // of the next chunk's early starts, the first not passed
            uint64_t lastStart = 8 * uint64_t(start);
            for (uint64_t m = 0;; ++m) {
                if (reader.Bits() < 32)
                    reader.Fill();
                const bool isEarly = j != 0 && m < c_nEarlyMcus;
                const bool meets = next != nullptr && start + reader.Loaded() > chunk.nEnd;
                if (isEarly || meets || m % c_nCheckMcus == 0) {
                    SCheck check;
                    if (!here(m, &check))
                        break;
                    lastStart = check.nAt;
                    if (isEarly)
                        chunk.vEarly.push_back(check);
                    if (m % c_nCheckMcus == 0)
                        chunk.vChecks.push_back(check);
                    if (meets && check.nAt >= 8 * uint64_t(chunk.nEnd)) {
                        {
                            std::unique_lock<std::mutex> lock(next->mutex);
                            next->ready.wait(lock, [&] { return next->nEarlyState != 0; });
                            if (next->nEarlyState < 0) {
                                verdict = -1;
                                return;
                            }
                        }
                        const std::vector<SCheck>& theirs = next->vEarly;
                        while (early < theirs.size() && theirs[early].nAt < check.nAt)
                            ++early;
                        if (early == theirs.size()) {
                            verdict = -1;  // not in step
                            return;
                        }
                        if (theirs[early].nAt == check.nAt) {
                            chunk.meeting = check;
                            chunk.nMet = early;
                            return;
                        }
                    }
                }
                if (j != 0 && m == c_nEarlyMcus)
                    PublishEarly(chunk, 1);
                if (next == nullptr && reader.EndedWell()) {
                    // Perhaps the end: the last MCU may be shorter than a
                    // byte, so the walk goes on while it can.
                    if (!here(m, &chunk.meeting))
                        break;
                    chunk.bEndedWell = true;
                }
                if (verdict != 1)
                    return;
                if (!walker.Mcu(reader, predictors, chunk.anLeast, chunk.anMost))
                    break;
            }
            if (next == nullptr && chunk.bEndedWell)
                return;  // the walk ran past the end
            // Chunk 0 starts in step: its faults are the data's. The others
            // start again while their early starts are not out.
            if (j == 0) {
                verdict = 0;
                return;
            }
            if (chunk.vEarly.size() >= c_nEarlyMcus || attempt >= 64 || reader.Bad()) {
                verdict = -1;
                return;
            }
            start = static_cast<size_t>(lastStart / 8) + 1;
            if (start >= chunk.nEnd) {
                verdict = -1;
                return;
            }
            if (data[start - 1] == 0xFF)
                ++start;
        }
    };
    // No exception leaves a thread: the walk is given up, and its chunk's
    // early starts are published (as none) on the way out.
    auto guarded = [&](size_t j) {
        try {
            walk(j);
        } catch (...) {
            verdict = -1;
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t j = 1; j < count; ++j)
            pool.emplace_back(guarded, j);
    } catch (const std::exception&) {
        verdict = -1;
        for (size_t j = pool.size() + 1; j < count; ++j)
            PublishEarly(*chunks[j], -1);
    }
    if (verdict == 1)
        guarded(0);
    for (std::thread& t : pool)
        t.join();
    if (verdict != 1)
        return verdict;
    // The MCU numbers and predictors of each chunk's walk where it is in
    // step: the chunk before it met it at its early start nMet.
    std::vector<int64_t> offsets(count, 0);           // MCU number less the walk's count
    std::vector<std::array<int64_t, 4>> bases(count);  // predictors less the walk's
    std::vector<uint64_t> from(count, 0), to(count, 0);  // the walk's MCUs in step
    bases[0].fill(0);
    for (size_t j = 0; j < count; ++j) {
        const SChunk& chunk = *chunks[j];
        if (j + 1 < count) {
            const SCheck& theirs = chunks[j + 1]->vEarly[chunk.nMet];
            offsets[j + 1] = offsets[j] + static_cast<int64_t>(chunk.meeting.nMcu) - static_cast<int64_t>(theirs.nMcu);
            for (unsigned c = 0; c < 4; ++c)
                bases[j + 1][c] = bases[j][c] + chunk.meeting.anPredictor[c] - theirs.anPredictor[c];
            from[j + 1] = theirs.nMcu;
        }
        to[j] = chunk.meeting.nMcu;
        if (from[j] > to[j] || !PredictorsFit(chunk.anLeast, chunk.anMost, bases[j].data()))
            return -1;
    }
    const SChunk& last = *chunks[count - 1];
    if (!last.bEndedWell || static_cast<int64_t>(last.meeting.nMcu) + offsets[count - 1] != static_cast<int64_t>(mcus))
        return -1;
    // Each place walked to from the check before it in the chunk in step there.
    size_t j = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        while (j + 1 < count && static_cast<int64_t>(at[i]) >= static_cast<int64_t>(from[j + 1]) + offsets[j + 1])
            ++j;
        const SChunk& chunk = *chunks[j];
        const uint64_t mcu = static_cast<uint64_t>(static_cast<int64_t>(at[i]) - offsets[j]);
        if (mcu < from[j] || mcu > to[j])
            return -1;
        const SCheck* check = j == 0 ? &chunk.vChecks[0] : &chunks[j]->vEarly[chunks[j - 1]->nMet];
        const auto later = std::upper_bound(chunk.vChecks.begin(), chunk.vChecks.end(), mcu,
                                            [](uint64_t m, const SCheck& c) { return m < c.nMcu; });
        if (later != chunk.vChecks.begin() && (later - 1)->nMcu >= check->nMcu)
            check = &*(later - 1);
        if (mcu == to[j] && j + 1 == count)
            check = &chunk.meeting;
        const size_t byte = static_cast<size_t>(check->nAt / 8);
        std::unique_ptr<CWindowReader> window(new CWindowReader(data + byte, size - byte));
        CWindowReader& reader = *window;
        reader.Fill();
        reader.Skip(static_cast<unsigned>(check->nAt % 8));
        int64_t predictors[4], least[4] = {}, most[4] = {};
        std::copy(check->anPredictor, check->anPredictor + 4, predictors);
        for (uint64_t m = check->nMcu; m < mcu; ++m)
            if (!walker.Mcu(reader, predictors, least, most))
                return -1;
        if (reader.Bits() < 32)
            reader.Fill();
        SJpegScanPoint& point = points[i];
        if (!reader.Place(&point.nByte, &point.nBit))
            return -1;
        point.nByte += byte;
        for (unsigned c = 0; c < 4; ++c)
            point.anPredictor[c] = static_cast<int32_t>(predictors[c] + bases[j][c]);
    }
    return 1;
}

} // namespace

bool IndexJpegScan(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                   const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], const std::vector<uint64_t>& at,
                   SJpegScanPoint* points, const std::function<void(size_t)>& placed, unsigned threads)
{
    for (size_t i = 0; i < at.size(); ++i)
        if (at[i] > mcus || (i != 0 && at[i] <= at[i - 1]))
            return false;
    std::unique_ptr<CScanWalker> walker(new CScanWalker);
    if (!walker->Make(layout, tables))
        return false;
    if (threads > 1 && size >= c_nLeastChunk * 2) {
        const int parallel = IndexInChunks(*walker, data, size, mcus, at, points, std::min<size_t>(threads, size / c_nLeastChunk));
        if (parallel == 1) {
            if (placed)
                for (size_t i = 0; i < at.size(); ++i)
                    placed(i);
            return true;
        }
        if (parallel == 0)
            return false;
    }
    return IndexSerially(*walker, data, size, mcus, at, points, placed);
}

bool CutJpegScan(const unsigned char* data, size_t size, const SJpegScanLayout& layout,
                 const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], const SJpegScanPoint& from,
                 const SJpegScanPoint& to, std::vector<unsigned char>* out, SJpegHuffmanTable* own, bool* changed)
{
    const size_t blocks = layout.vBlockTables.size();
    if (from.nByte > size || from.nBit > 7 || to.nBit > 7 || layout.vBlockComponents.size() != blocks)
        return false;
    SDecoder decoders[c_nJpegHuffmanTables];
    SCodes codes[c_nJpegHuffmanTables];
    for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t) {
        MakeDecoder(tables[t], &decoders[t]);
        if (tables[t] != nullptr)
            MakeCodes(*tables[t], &codes[t]);
        else
            std::memset(codes[t].anLength, 0, sizeof codes[t].anLength);
    }
    if (own != nullptr) {
        for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t) {
            changed[t] = false;
            if (tables[t] != nullptr)
                own[t] = *tables[t];
            else
                std::memset(&own[t], 0, sizeof own[t]);
        }
    }
    const size_t before = out->size();
    out->reserve(before + (to.nByte > from.nByte ? to.nByte - from.nByte : 0) * 101 / 100 + 64);
    if (Cut(data, size, layout, decoders, codes, from, to, own, changed, out))
        return true;
    out->resize(before);
    return false;
}

bool CountJpegSymbols(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                      const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], SJpegSymbolCounts& counts)
{
    return Walk<false>(data, size, mcus, layout, tables, nullptr, &counts, nullptr);
}

bool RecodeJpegSymbols(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                       const SJpegHuffmanTable* const from[c_nJpegHuffmanTables],
                       const SJpegHuffmanTable* const to[c_nJpegHuffmanTables], std::vector<unsigned char>* out)
{
    const size_t before = out->size();
    out->reserve(before + size + size / 8 + 64);
    if (Walk<true>(data, size, mcus, layout, from, to, nullptr, out))
        return true;
    out->resize(before);
    return false;
}

namespace {

// Where each coefficient of the natural order comes in the zigzag order,
// and back.
const uint8_t c_anZigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};
const uint8_t c_anNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A mask of the natural order's coefficients 8 i .. 8 i + 7 (byte b of
// it) in the zigzag order: entry [i][b].
struct SZigzagMasks {
    uint64_t an[8][256];
    SZigzagMasks()
    {
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned b = 0; b < 256; ++b) {
                an[i][b] = 0;
                for (unsigned j = 0; j < 8; ++j)
                    if ((b >> j) & 1)
                        an[i][b] |= uint64_t(1) << c_anZigzag[8 * i + j];
            }
    }
};
const SZigzagMasks c_zigzagMasks;

// The bits of the magnitude of value, without a branch on its sign (as
// good as random in coefficients) or on zero.
inline unsigned BitsOf(int32_t value)
{
    const uint32_t sign = static_cast<uint32_t>(value >> 31);
    const uint32_t magnitude = (static_cast<uint32_t>(value) ^ sign) - sign;
    return 63u - static_cast<unsigned>(__builtin_clzll(uint64_t(magnitude) << 1 | 1));
}

// The coefficients that are not zero, bit k for coefficient k of the
// natural order.
inline uint64_t NonZero(const int16_t block[64])
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (unsigned r = 0; r < 64; r += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r + 8));
        const __m128i both = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        zeros |= uint64_t(static_cast<unsigned>(_mm_movemask_epi8(both))) << r;
    }
    return ~zeros;
#else
    uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i)
        mask |= uint64_t(block[i] != 0) << i;
    return mask;
#endif
}

} // namespace

CJpegBlockSymbols::CJpegBlockSymbols()
{
    std::memset(&m_counts, 0, sizeof m_counts);
}

void CJpegBlockSymbols::Reserve(size_t bytes)
{
    // About a symbol for every six bits, two to three of them extra.
    m_vSymbols.resize(std::max(m_vSymbols.size(), bytes * 3 / 2 + 256));
    m_vExtra.resize(std::max(m_vExtra.size(), bytes / 2 + 256));
}

void CJpegBlockSymbols::Grow()
{
    // Room for one more block: 66 symbols.
    if (m_nSymbols + 80 > m_vSymbols.size())
        m_vSymbols.resize(m_vSymbols.size() * 3 / 2 + 4096);
}

bool CJpegBlockSymbols::Add(const int16_t block[64], int32_t* predictor, unsigned dc, unsigned ac)
{
    const int32_t difference = int32_t(block[0]) - *predictor;
    const unsigned dcBits = BitsOf(difference);
    if (dcBits > 15 || dc > 1 || ac > 1)
        return false;
    Grow();
    const uint64_t natural = NonZero(block) & ~uint64_t(1);
    uint64_t zigzag = 0;
    for (unsigned i = 0; i < 8; ++i)
        zigzag |= c_zigzagMasks.an[i][(natural >> (8 * i)) & 0xFF];
    uint8_t* const symbols = m_vSymbols.data() + m_nSymbols;
    CPlainBitWriter extra(&m_vExtra, m_nExtra, m_nPending, m_nFilled);
    extra.Room(128);  // 64 values of 16 bits at most
    // A value's extra bits: its low bits, one less where it is negative.
    auto put = [&](int32_t value, unsigned bits) {
        extra.Put(static_cast<uint32_t>(value - (value < 0 ? 1 : 0)) & ((1u << bits) - 1), bits);
    };
    symbols[0] = static_cast<uint8_t>(dcBits);
    put(difference, dcBits);
    uint64_t* const acCounts = m_counts.anCount[2 * ac + 1];
    unsigned n = 2, last = 0, large = 0;
    for (; zigzag != 0; zigzag &= zigzag - 1) {
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(zigzag));
        unsigned run = k - last - 1;
        last = k;
        const int32_t value = block[c_anNatural[k]];
        const unsigned bits = BitsOf(value);
        large |= bits >> 4;
        for (; __builtin_expect(run > 15, 0); run -= 16) {
            symbols[n++] = 0xF0;  // a run of 16 zeros
            ++acCounts[0xF0];
        }
        const unsigned symbol = run << 4 | (bits & 15);
        symbols[n++] = static_cast<uint8_t>(symbol);
        ++acCounts[symbol];
        put(value, bits & 15);
    }
    if (last != 63) {
        symbols[n++] = 0x00;  // end of block
        ++acCounts[0x00];
    }
    if (large != 0) {
        // Nothing kept: the counts and places stay as they were.
        for (unsigned i = 2; i < n; ++i)
            --acCounts[symbols[i]];
        return false;
    }
    symbols[1] = static_cast<uint8_t>(n - 2);
    ++m_counts.anCount[2 * dc][dcBits];
    m_nSymbols += n;
    m_nExtra = extra.Bytes();
    m_nPending = extra.Pending();
    m_nFilled = extra.Filled();
    ++m_nBlocks;
    *predictor = block[0];
    return true;
}

bool CJpegBlockSymbols::Code(const SJpegScanLayout& layout, const SJpegHuffmanTable* const to[c_nJpegHuffmanTables],
                             std::vector<unsigned char>* out) const
{
    const size_t blocks = layout.vBlockTables.size();
    if (blocks == 0 || m_nBlocks % blocks != 0)
        return false;
    for (size_t b = 0; b < blocks; ++b)
        if (layout.vBlockTables[b] > 1)
            return false;
    SPackedCodes codes;
    PackCodes(to, &codes);
    // Each symbol's code shifted over its extra bits, and the bits of both:
    // code << (bits + 8) | bits; 0: no code.
    std::unique_ptr<uint64_t[]> shifted(new uint64_t[c_nJpegHuffmanTables * 256]);
    for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
        for (unsigned i = 0; i < 256; ++i) {
            const uint32_t code = codes.an[t][i];
            const unsigned extra = t % 2 == 0 ? i : i & 15;
            shifted[t * 256 + i] = code == 0 || extra > 15 ? 0
                                   : uint64_t(code >> 5) << (extra + 8) | ((code & 31) + extra);
        }
    // The extra bits as one stream, one bits behind them to read ahead.
    CWorkBytes extra(m_nExtra + 24, 0xFF);
    std::memcpy(extra.data(), m_vExtra.data(), m_nExtra);
    const uint64_t tail = __builtin_bswap64(m_nPending | (~uint64_t(0) >> m_nFilled));
    std::memcpy(extra.data() + m_nExtra, &tail, 8);
    CPlainBitReader reader(extra.data());
    auto take = [&](unsigned count) {
        reader.Refill();
        return reader.SkipTake(0, count);
    };
    // Coded as plain bits, byte-stuffed at the end.
    CWorkBytes written;
    CPlainBitWriter writer(&written);
    writer.Room(m_nSymbols + m_nExtra);
    const uint8_t* symbol = m_vSymbols.data();
    for (uint64_t block = 0; block < m_nBlocks; ++block) {
        writer.Room(256);  // a block's codes at most: 66 of 31 bits
        const unsigned dc = 2u * layout.vBlockTables[block % blocks];
        const uint64_t* const dcCodes = shifted.get() + dc * 256;
        const uint64_t* const acCodes = dcCodes + 256;
        const unsigned size = symbol[0], count = symbol[1];
        const uint64_t dcCode = dcCodes[size];
        if (dcCode == 0)
            return false;
        writer.Put(dcCode >> 8 | take(size), dcCode & 0xFF);
        for (unsigned i = 0; i < count; ++i) {
            const unsigned s = symbol[2 + i];
            const uint64_t code = acCodes[s];
            if (code == 0)
                return false;
            writer.Put(code >> 8 | take(s & 15), code & 0xFF);
        }
        symbol += 2 + count;
    }
    Stuff(written.data(), writer.Finish(), out);
    return true;
}

void MakeJpegHuffmanTable(const uint64_t counts[256], SJpegHuffmanTable* table)
{
    // Symbol 256 is held back with a count of one, so that no real symbol
    // gets the code of all ones.
    uint64_t frequency[257];
    std::copy(counts, counts + 256, frequency);
    frequency[256] = 1;
    int codeSize[257] = {};
    int others[257];
    std::fill(others, others + 257, -1);
    for (;;) {
        // The two smallest counts; of equal ones, the larger symbol.
        int c1 = -1, c2 = -1;
        uint64_t least = UINT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (frequency[i] != 0 && frequency[i] <= least) {
                least = frequency[i];
                c1 = i;
            }
        least = UINT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (frequency[i] != 0 && frequency[i] <= least && i != c1) {
                least = frequency[i];
                c2 = i;
            }
        if (c2 < 0)
            break;
        frequency[c1] += frequency[c2];
        frequency[c2] = 0;
        ++codeSize[c1];
        while (others[c1] >= 0) {
            c1 = others[c1];
            ++codeSize[c1];
        }
        others[c1] = c2;
        ++codeSize[c2];
        while (others[c2] >= 0) {
            c2 = others[c2];
            ++codeSize[c2];
        }
    }
    // A tree of 257 leaves is at most 256 deep (counts that grow as
    // Fibonacci's numbers make it deeper than 32).
    int bits[258] = {};
    for (int i = 0; i <= 256; ++i)
        if (codeSize[i] != 0)
            ++bits[codeSize[i]];
    // Lengths over 16 bits are folded into shorter ones.
    for (int i = 257; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // The held-back symbol goes, from the longest codes.
    int longest = 16;
    while (longest > 0 && bits[longest] == 0)
        --longest;
    if (longest > 0)
        --bits[longest];
    std::memset(table, 0, sizeof *table);
    for (int i = 1; i <= 16; ++i)
        table->anBits[i] = static_cast<uint8_t>(bits[i]);
    unsigned k = 0;
    for (int length = 1; length <= 257; ++length)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (codeSize[symbol] == length)
                table->anValues[k++] = static_cast<uint8_t>(symbol);
}

} // namespace imageio
} // namespace kel
