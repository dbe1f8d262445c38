/*
 * Supplies a clock that moves only when told to, and a cancellation set found through the working
 * directory. The constructor enters a fresh folder whose key is free, so raiseRequest and the code
 * under test meet at the same set; the destructor removes the set and goes back. Clock and working
 * directory belong to the whole process, so tests using them cannot run in parallel threads.
 */
#include "ProgressTestSupport.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "CancelSemaphore.h"

namespace kel {
namespace test {

boost::posix_time::ptime g_tNow(boost::gregorian::date(2026, 1, 1));
int g_nClockReads = 0;

boost::posix_time::ptime ProgressClock()
{
    ++g_nClockReads;
    return g_tNow;
}

namespace {

std::string MakeFolder()
{
    std::string sPattern = std::filesystem::temp_directory_path().string() + "/kel-cancel-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern itself becomes the result.
    if (mkdtemp(&sPattern[0]) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return sPattern;
}

} // namespace

CCancelFolder::CCancelFolder() : m_sOldPath(std::filesystem::current_path().string()), m_nKey(-1)
{
    // A leftover set of an earlier run may own the key of a fresh folder (ftok
    // keeps only part of the inode): take another folder then.
    for (int nAttempt = 0; nAttempt < 20 && m_nKey == -1; ++nAttempt) {
        m_sPath = MakeFolder();
        const key_t key = cancel::Key(m_sPath.c_str(), getpid());
        // Only ENOENT proves the key free; another error, such as denied access, can mean that a
        // set exists.
        if (key != -1 && cancel::OpenSet(key) == -1 && errno == ENOENT) {
            m_nKey = key;
        } else {
            std::filesystem::remove(m_sPath);
        }
    }
    if (m_nKey == -1)
        throw std::runtime_error("no free semaphore key for a test folder");
    std::filesystem::current_path(m_sPath);
}

CCancelFolder::~CCancelFolder()
{
    const int nSet = existingSet();
    if (nSet != -1)
        cancel::RemoveSet(nSet);
    // The error_code overloads report failures without throwing, which a destructor must not do.
    // The old directory comes back before the folder is deleted.
    std::error_code ignored;
    std::filesystem::current_path(m_sOldPath, ignored);
    std::filesystem::remove_all(m_sPath, ignored);
}

int CCancelFolder::existingSet() const
{
    return cancel::OpenSet(m_nKey);
}

void CCancelFolder::raiseRequest(int value) const
{
    const int nSet = cancel::OpenOrCreateSet(m_nKey);
    if (nSet == -1)
        throw std::runtime_error(std::string("semget: ") + std::strerror(errno));
    if (!cancel::SetValue(nSet, value))
        throw std::runtime_error(std::string("semctl SETVAL: ") + std::strerror(errno));
}

int CCancelFolder::value() const
{
    const int nSet = existingSet();
    return nSet == -1 ? -1 : cancel::Value(nSet);
}

} // namespace test
} // namespace kel
