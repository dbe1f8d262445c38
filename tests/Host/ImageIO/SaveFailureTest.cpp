// Failed saves leave nothing behind: no file under the target name, no
// temporary file, and an existing target unchanged.
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace test {
namespace {

using namespace imageio;

// Makes SaveImage fail in different ways and checks the status, the message and what is left on
// disk. The fixture prepares an image and options whose files exceed 64 KiB, which the size limit
// and the small file system depend on. ExpectFailedSaveLeavesTarget holds the checks these two
// tests share, and needs a folder with no other entries. The remaining tests cover targets that
// can't be written and options that are refused.
const char* const c_apTargets[] = {"out.png", "out.tif", "out.jpg", "out.ppm"};

class CSaveFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Noise compresses badly, so every file type writes well over 64 KiB.
        m_pImage = PatternImage(300, 300, eImageFormatRGB24);
        // A multiplicative hash of column and row; unsigned overflow wraps, which is well defined.
        // Each row has 900 bytes, 300 pixels of 3.
        for (unsigned y = 0; y < 300; ++y)
            for (unsigned i = 0; i < 900; ++i)
                m_pImage->Row(y)[i] = static_cast<unsigned char>((i * 2654435761u + y * 40503u) >> 13);
        // These settings keep the files large: the pixels alone are 270000 bytes, about four times
        // the 65536 allowed. Stronger compression could bring a file under the limit, and the save
        // would then succeed.
        m_options.nPngCompression = 0;
        m_options.sTiffCompression = "none";
        m_options.nJpegQuality = 100;
    }
    // Saves over an existing small file; expects failure with status.
    void ExpectFailedSaveLeavesTarget(const std::string& folder, const std::string& name, EImageIOStatus status)
    {
        const std::string target = folder + "/" + name;
        WriteFile(target, "previous content");
        SImageIOError error;
        // Starts as true so that the check below can't pass unless the save has run and returned
        // false.
        bool saved = true;
        // The captured text must be empty: faults are to be reported through error, not printed by
        // a codec library.
        EXPECT_EQ(CaptureStderr([&] { saved = SaveImage(*m_pImage, target, m_options, &error); }), "");
        EXPECT_FALSE(saved);
        EXPECT_EQ(error.eStatus, status) << error.sMessage;
        // rfind with position 0 matches at the start or not at all, so this asks whether the
        // message begins with the path.
        EXPECT_EQ(error.sMessage.rfind(target + ": ", 0), 0u) << error.sMessage;
        EXPECT_EQ(ReadFile(target), "previous content");
        // The whole listing is compared, so a leftover temporary file under whatever name fails
        // the test.
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{name});
    }

    CTempDir m_folder;
    std::unique_ptr<BitmapBuffer> m_pImage;
    SSaveOptions m_options;
};

TEST_F(CSaveFailure, MissingFolderOrFolderTargetCreatesNothing)
{
    for (const char* name : c_apTargets) {
        SImageIOError error;
        EXPECT_FALSE(SaveImage(*m_pImage, m_folder.file("missing/") + name, m_options, &error));
        EXPECT_EQ(error.eStatus, eImageIOWriteFailed);
        EXPECT_NE(error.sMessage.find("No such file or directory"), std::string::npos) << error.sMessage;

        // Puts a folder where the file should go, so the save fails although the parent folder is
        // writable.
        ASSERT_EQ(::mkdir(m_folder.file(name).c_str(), 0755), 0);
        EXPECT_FALSE(SaveImage(*m_pImage, m_folder.file(name), m_options, &error));
        EXPECT_EQ(error.eStatus, eImageIOWriteFailed);
        EXPECT_EQ(error.sMessage, m_folder.file(name) + ": cannot write file (the target is a folder)");
        EXPECT_TRUE(FolderEntries(m_folder.file(name)).empty());
    }
    // The four folders made above and nothing else: no "missing" folder was created and no
    // temporary file stayed.
    EXPECT_EQ(FolderEntries(m_folder.path()).size(), 4u);
}

TEST_F(CSaveFailure, FileSizeLimitLeavesTheOldFileAndNoTemporary)
{
    for (const char* name : c_apTargets) {
        SCOPED_TRACE(name);
        // Each target gets its own folder, because the helper expects its file to be the sole
        // entry.
        const std::string folder = m_folder.file(std::string("in-") + name);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // The limit holds for the whole process, and an unprivileged process can't raise a lowered
        // hard limit again, so it is set in a child.
        const int status = InChild([&] {
            // By default SIGXFSZ ends the process. Ignored, it lets the write return an error,
            // which is the path under test.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{65536, 65536};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            ExpectFailedSaveLeavesTarget(folder, name, eImageIOWriteFailed);
            // Failures recorded in the child are unknown to the parent, so they travel as the exit
            // status: 1 for a failed check, 100 if the limit couldn't be set.
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadFile(folder + "/" + name), "previous content");
    }
}

TEST_F(CSaveFailure, FullFileSystemLeavesTheOldFileAndNoTemporary)
{
    const std::string mountPoint = m_folder.file("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    // Mounting needs root and may be refused even then, for example in a container, so the test is
    // skipped instead of failed.
    if (::geteuid() != 0 || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // Unmounts on every way out of the test. It refers to mountPoint, which is declared earlier
    // and so outlives it, and it runs before m_folder is destroyed.
    struct SUnmount {
        const std::string& sPath;
        ~SUnmount() { ::umount(sPath.c_str()); }
    } unmount{mountPoint};
    for (const char* name : c_apTargets) {
        SCOPED_TRACE(name);
        // The target is removed afterwards, since all targets share this mount and the next call
        // expects to find its own file alone.
        ExpectFailedSaveLeavesTarget(mountPoint, name, eImageIOWriteFailed);
        ::unlink((mountPoint + "/" + name).c_str());
    }
}

TEST_F(CSaveFailure, BadOptionsAreRefusedBeforeAnyFileIsMade)
{
    // Each case spoils one thing and leaves the rest acceptable, so the message can be tied to
    // that option. pFault is compared as a prefix, which is why the last case can give just the
    // beginning.
    const struct {
        const char* pName;
        const char* pTarget;
        int nQuality, nLevel;
        const char* pTiff;
        const char* pFault;
    } cases[] = {
        {"quality 0", "a.jpg", 0, 6, "", "bad option (JPEG quality 0 is not within 1 to 100)"},
        {"quality 101", "a.jpg", 101, 6, "", "bad option (JPEG quality 101 is not within 1 to 100)"},
        {"level -1", "a.png", 92, -1, "", "bad option (PNG compression -1 is not within 0 to 9)"},
        {"level 10", "a.png", 92, 10, "", "bad option (PNG compression 10 is not within 0 to 9)"},
        {"tiff zip", "a.tif", 92, 6, "zip", "bad option (TIFF compression \"zip\" is none of none, lzw, deflate, packbits, jpeg, g3 or g4)"},
        {"unknown extension", "a.bmp", 92, 6, "",
         "bad option (unknown file type; use .png, .tif, .tiff, .jpg, .jpeg, .ppm, .pnm or .pgm)"},
        {"no extension", "a", 92, 6, "", "bad option (unknown file type"},
    };
    for (const auto& c : cases) {
        SSaveOptions options;
        options.nJpegQuality = c.nQuality;
        options.nPngCompression = c.nLevel;
        options.sTiffCompression = c.pTiff;
        SImageIOError error;
        EXPECT_FALSE(SaveImage(*m_pImage, m_folder.file(c.pTarget), options, &error)) << c.pName;
        EXPECT_EQ(error.eStatus, eImageIOBadOption) << c.pName;
        EXPECT_EQ(error.sMessage.rfind(m_folder.file(c.pTarget) + ": " + c.pFault, 0), 0u) << error.sMessage;
    }
    // Not even a temporary file may appear, so the options have to be checked before a file is
    // opened.
    EXPECT_TRUE(FolderEntries(m_folder.path()).empty());
}

} // namespace
} // namespace test
} // namespace kel
