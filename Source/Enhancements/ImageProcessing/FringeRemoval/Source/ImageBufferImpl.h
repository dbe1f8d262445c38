// Operations of CImageFringeRemoval::CImageBuffer, the ring of lines.
#ifndef IMAGE_BUFFER_IMPL_H
#define IMAGE_BUFFER_IMPL_H

#include "ImageFringeRemoval.h"

#include <KelAssert.h>

#include <cstring>
#include <type_traits>

template <class T>
CImageFringeRemoval::CImageBuffer<T>::CImageBuffer()
    : m_nWidth(0), m_nHeight(0), m_nLineCount(0), m_nEmptyCount(0), m_nSlack(0), m_nStride(0), m_nCapacity(0)
{
    // Rows are moved and zeroed with plain byte operations.
    static_assert(std::is_trivially_copyable<T>::value, "pixels are plain bytes");
}

template <class T>
CImageFringeRemoval::CImageBuffer<T>::~CImageBuffer()
{
    release();
}

template <class T>
bool CImageFringeRemoval::CImageBuffer<T>::create(unsigned long nWidth, unsigned long nHeight, unsigned long nSlack,
                                                  unsigned long nAlign)
{
    release();
    KEL_ASSERT(nWidth * nHeight != 0);
    KEL_ASSERT(nAlign != 0 && (nAlign & (nAlign - 1)) == 0 && (nAlign == 1 || nAlign % sizeof(T) == 0));
    const unsigned long nPerAlign = nAlign == 1 ? 1 : nAlign / sizeof(T);
    m_nStride = (nWidth + nPerAlign - 1) / nPerAlign * nPerAlign;
    m_nCapacity = m_nStride * nHeight + 2 * nSlack + nPerAlign - 1;
    T* const pData = m_vPixels.create(m_nCapacity);
    // The heap's blocks are aligned for any scalar, so for T as well.
    const unsigned long nBefore =
        nSlack + (-reinterpret_cast<uintptr_t>(pData + nSlack) & (nAlign - 1)) / sizeof(T);
    std::memset(static_cast<void*>(pData), 0, nBefore * sizeof(T));
    T* const pBlock = pData + nBefore;
    // The room after the rows, and between them.
    std::memset(static_cast<void*>(pBlock + m_nStride * nHeight), 0,
                (m_nCapacity - nBefore - m_nStride * nHeight) * sizeof(T));
    T** pRows = m_vRows.create(nHeight);
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nSlack = nSlack;
    for (unsigned long i = 0; i < nHeight; ++i) {
        pRows[i] = pBlock + i * m_nStride;
        std::memset(static_cast<void*>(pRows[i] + nWidth), 0, (m_nStride - nWidth) * sizeof(T));
    }
    m_nLineCount = 0;
    m_nEmptyCount = 0;
    return isValid();
}

// The counters keep their values: only create resets them.
template <class T>
bool CImageFringeRemoval::CImageBuffer<T>::release()
{
    m_vRows.release();
    m_vPixels.release();
    m_nWidth = 0;
    m_nHeight = 0;
    return true;
}

template <class T>
bool CImageFringeRemoval::CImageBuffer<T>::isValid() const
{
    return m_vPixels.m_pData != nullptr && m_vRows.m_pData != nullptr;
}

// True while every row holds a pushed line that is not stale. In a ring of 3, three lines give 3 -
// 0 == 3; one empty push then gives 3 - 1 = 2, and draining has begun.
template <class T>
bool CImageFringeRemoval::CImageBuffer<T>::bufferFull() const
{
    return m_nLineCount - m_nEmptyCount == m_nHeight;
}

// Suits the centre row of an odd height: in a ring of 5, row 2 is filled by the third push and
// goes stale with the third empty one.
template <class T>
bool CImageFringeRemoval::CImageBuffer<T>::lineEmpty(unsigned long idx) const
{
    return idx >= m_nLineCount || idx < m_nEmptyCount;
}

template <class T>
T* CImageFringeRemoval::CImageBuffer<T>::moveLineToUp()
{
    T** pRows = m_vRows.m_pData;
    T* pOldest = pRows[0];
    // Needs a created ring, since a height of 0 would wrap the byte count.
    std::memmove(pRows, pRows + 1, (m_nHeight - 1) * sizeof(T*));
    pRows[m_nHeight - 1] = pOldest;
    return pOldest;
}

// The returned row becomes the newest but still holds the oldest line's pixels, so the caller must
// fill all of it.
template <class T>
T* CImageFringeRemoval::CImageBuffer<T>::pushRow()
{
    T* pRow = moveLineToUp();
    m_nLineCount = SRC_min(m_nHeight, m_nLineCount + 1);
    return pRow;
}

template <class T>
bool CImageFringeRemoval::CImageBuffer<T>::pushLine(const T* line, unsigned long n)
{
    // The explicit <T> selects the template; a plain call would prefer this overload and recurse
    // forever.
    return pushLine<T>(line, n);
}

// Lines of T itself are copied byte for byte, others converted pixel by
// pixel; a short line leaves the rest of the row zero.
template <class T>
template <class S>
bool CImageFringeRemoval::CImageBuffer<T>::pushLine(const S* line, unsigned long n)
{
    T* pRow = moveLineToUp();
    m_nLineCount = SRC_min(m_nHeight, m_nLineCount + 1);
    if (line == nullptr) {
        // The row keeps its old content and now counts as stale.
        m_nEmptyCount = SRC_min(m_nLineCount, m_nEmptyCount + 1);
        return true;
    }
    // Pixels beyond the row's width are dropped.
    const unsigned long k = SRC_min(n, m_nWidth);
    if constexpr (std::is_same<S, T>::value) {
        if (k != 0)
            std::memcpy(static_cast<void*>(pRow), line, k * sizeof(T));
    } else {
        for (unsigned long x = 0; x < k; ++x)
            pRow[x] = static_cast<T>(line[x]);
    }
    if (k < m_nWidth)
        std::memset(static_cast<void*>(pRow + k), 0, (m_nWidth - k) * sizeof(T));
    return true;
}

// Index 0 is the oldest row and m_nHeight - 1 the newest; each push shifts which row an index
// names.
template <class T>
T* CImageFringeRemoval::CImageBuffer<T>::operator[](unsigned long idx) const
{
    KEL_ASSERT(isValid() && idx < m_nHeight);
    return m_vRows.m_pData[idx];
}

#endif // IMAGE_BUFFER_IMPL_H
