// Progress of defringe's files on standard error: a bar redrawn in place on a
// terminal, plain "<file>: 40%" lines every 10 % otherwise, nothing when quiet.
#ifndef KEL_TOOLS_PROGRESS_H
#define KEL_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace kel {
namespace tools {

class CProgress {
public:
    enum EMode { eModeQuiet, eModeLines, eModeBar };

    CProgress(EMode mode, size_t fileCount, FILE* stream = stderr);

    void Start(size_t file, const std::string& name);
    void Update(size_t file, int percent);
    // The file is finished, well or not; it leaves the bar.
    void Finish(size_t file);
    // Prints a line (summary or error) on stream without tearing the bar.
    void Print(FILE* stream, const std::string& line);
    // Removes the bar from the terminal.
    void Clear();
    // The batch's rate so far, shown in the bar once it is known.
    void SetRate(double megapixelsPerSecond) { m_dRate = megapixelsPerSecond; }

    // The bar line for the given width; public for the tests.
    std::string BarLine(size_t width) const;

private:
    struct SFile {
        std::string sName;
        int nPercent = 0;
        bool bRunning = false;
        bool bDone = false;
    };
    void Draw(bool force);

    EMode m_eMode;
    FILE* m_pStream;
    std::vector<SFile> m_vFiles;
    std::chrono::steady_clock::time_point m_tLastDraw;
    bool m_bDrawn = false;
    double m_dRate = 0;
};

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_PROGRESS_H
