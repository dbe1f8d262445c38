/*
 * Keeps a percentage and a state for each file of a batch and shows them as the mode asks. Start,
 * Update and Finish change one file's record and then call Draw, which acts only in bar mode and
 * limits how often it repaints. Start has to come first for a file, since it supplies the name the
 * others print. m_bDrawn records whether a bar is on the terminal, so that Clear and Print know
 * whether there is one to erase.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace kel {
namespace tools {

namespace {

// A redraw every 100 ms is smooth enough and costs nothing.
constexpr std::chrono::milliseconds c_tRedrawInterval(100);

std::string Bar(int percent, size_t cells)
{
    // Rounds down, so the bar is full only at 100: 99 % of 30 cells fills 29.
    const size_t full = cells * static_cast<size_t>(std::clamp(percent, 0, 100)) / 100;
    return "[" + std::string(full, '#') + std::string(cells - full, '.') + "]";
}

size_t TerminalWidth(FILE* stream)
{
    struct winsize ws;
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 80;
}

} // namespace

CProgress::CProgress(EMode mode, size_t fileCount, FILE* stream)
    : m_eMode(mode), m_pStream(stream), m_vFiles(fileCount)
{
}

void CProgress::Start(size_t file, const std::string& name)
{
    m_vFiles[file].sName = name;
    m_vFiles[file].bRunning = true;
    Draw(false);
}

void CProgress::Update(size_t file, int percent)
{
    SFile& f = m_vFiles[file];
    const int old = f.nPercent;
    f.nPercent = std::clamp(percent, 0, 100);
    // Prints when a tens boundary is crossed: 38 to 41 gives "40%", 41 to 45 nothing, 19 to 42
    // only "40%". No line appears for 100.
    if (m_eMode == eModeLines && f.nPercent / 10 > old / 10 && f.nPercent < 100) {
        std::fprintf(m_pStream, "%s: %d%%\n", f.sName.c_str(), f.nPercent / 10 * 10);
        std::fflush(m_pStream);
    }
    Draw(false);
}

void CProgress::Finish(size_t file)
{
    m_vFiles[file].bRunning = false;
    m_vFiles[file].bDone = true;
    m_vFiles[file].nPercent = 100;
    Draw(false);
}

void CProgress::Print(FILE* stream, const std::string& line)
{
    Clear();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    Draw(true);
}

void CProgress::Clear()
{
    if (m_bDrawn) {
        std::fputs("\r\033[K", m_pStream);
        std::fflush(m_pStream);
        m_bDrawn = false;
    }
}

std::string CProgress::BarLine(size_t width) const
{
    size_t nDone = 0;
    int nSum = 0;
    std::string sRunning;
    for (const SFile& f : m_vFiles) {
        nDone += f.bDone;
        nSum += f.nPercent;
        // The bar has room for names, not paths.
        if (f.bRunning)
            sRunning += " " + f.sName.substr(f.sName.find_last_of('/') + 1) + " " +
                        std::to_string(f.nPercent) + "%";
    }
    std::string sLine;
    if (m_vFiles.size() == 1) {
        const SFile& f = m_vFiles.front();
        sLine = f.sName + " " + Bar(f.nPercent, 30) + " " + std::to_string(f.nPercent) + "%";
    } else {
        const int overall = m_vFiles.empty() ? 100 : nSum / static_cast<int>(m_vFiles.size());
        std::string sRate;
        if (m_dRate > 0) {
            char rate[32];
            std::snprintf(rate, sizeof rate, " %.1f Mpx/s", m_dRate);
            sRate = rate;
        }
        sLine = Bar(overall, 20) + " " + std::to_string(overall) + "% " + std::to_string(nDone) +
                "/" + std::to_string(m_vFiles.size()) + " files" + sRate +
                (sRunning.empty() ? "" : " |") + sRunning;
    }
    // One column stays free, because a line that wraps could not be erased by the carriage return
    // in Draw.
    if (width > 1 && sLine.size() > width - 1)
        sLine.resize(width - 1);
    return sLine;
}

void CProgress::Draw(bool force)
{
    if (m_eMode != eModeBar)
        return;
    const auto now = std::chrono::steady_clock::now();
    // After Clear the next Draw goes ahead at once, whatever the interval.
    if (!force && m_bDrawn && now - m_tLastDraw < c_tRedrawInterval)
        return;
    m_tLastDraw = now;
    std::fprintf(m_pStream, "\r\033[K%s", BarLine(TerminalWidth(m_pStream)).c_str());
    std::fflush(m_pStream);
    m_bDrawn = true;
}

} // namespace tools
} // namespace kel
