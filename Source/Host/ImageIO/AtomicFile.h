// A new file that appears under its name whole or not at all.
//
// Open creates a temporary file beside the target (so that the final rename
// stays on one file system) with the mode a new file would get, or the mode
// of the file it replaces. Commit flushes, syncs and renames it into place.
// A file that is not committed is removed by the destructor.
#ifndef KEL_ATOMIC_FILE_H
#define KEL_ATOMIC_FILE_H

#include "ImageIOCodec.h"

#include <cstdio>
#include <string>

namespace kel {
namespace imageio {

class CAtomicFile {
public:
    CAtomicFile() = default;
    ~CAtomicFile();
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    bool Open(const std::string& target, SFault& fault);
    FILE* File() const { return m_pFile; }
    bool Commit(SFault& fault);

private:
    void Discard();

    std::string m_sTarget;
    std::string m_sTemporary;
    FILE* m_pFile = nullptr;
};

} // namespace imageio
} // namespace kel

#endif // KEL_ATOMIC_FILE_H
