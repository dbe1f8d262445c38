/*
 * Carries jobs and messages between the parent and a worker as lines of text. SerializeJob and
 * ReadJob walk the same field list with a writing and a reading visitor, so both sides agree on
 * the keys; an empty line ends a job. WriteWorkerLine sends one message per line and
 * ParseWorkerMessage reads it by its first letter. WriteAll does the sending, and JsonString
 * quotes text for JSON.
 */
#include "DefringeProtocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kel {
namespace tools {

namespace {

// A raw newline would end the line early. The backslash is doubled so that a real newline and a
// backslash followed by "n" stay different after Unescape.
std::string Escape(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Unescape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has no partner and is kept as it is.
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
            out += value[i] == 'n' ? '\n' : value[i];
        } else {
            out += value[i];
        }
    }
    return out;
}

// An empty string still writes "key=", so no field can produce the empty line that ends a job.
struct SWriter {
    std::string* pOut;
    void operator()(const char* key, const std::string& value) const
    {
        *pOut += std::string(key) + "=" + Escape(value) + "\n";
    }
    void operator()(const char* key, int value) const
    {
        *pOut += std::string(key) + "=" + std::to_string(value) + "\n";
    }
};

// Offered every field in turn, it sets the one whose key matches. The results go out through
// pointers because the call operators are const.
struct SReader {
    const std::string* pKey;
    const std::string* pValue;
    bool* pFound;
    bool* pBad;
    void operator()(const char* key, std::string& value) const
    {
        if (*pKey == key) {
            value = Unescape(*pValue);
            *pFound = true;
        }
    }
    void operator()(const char* key, int& value) const
    {
        if (*pKey == key) {
            char* end = nullptr;
            // An empty value or characters after the number, as in "300x", set the bad flag, which
            // later fields cannot clear.
            value = static_cast<int>(std::strtol(pValue->c_str(), &end, 10));
            *pBad = *pBad || end == pValue->c_str() || *end != '\0';
            *pFound = true;
        }
    }
};

} // namespace

std::string SerializeJob(const SDefringeJob& job)
{
    std::string out;
    ForEachJobField(job, SWriter{&out});
    return out + "\n";
}

// Fields that are not sent keep the value *job came with. On failure the fields read so far stay
// set, so the job is of use only after true.
bool ReadJob(int fd, SDefringeJob* job, std::string* error)
{
    // Byte by byte: what follows the job on fd (the verdict) is read later.
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "the job ended early";
            return false;
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.empty())
            return true;
        // Split at the first "=", so a value may contain more of them: "a=b=c" is key "a" with
        // value "b=c".
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) {
            *error = "malformed job line: " + line;
            return false;
        }
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        bool found = false, bad = false;
        ForEachJobField(*job, SReader{&key, &value, &found, &bad});
        // An unknown key is an error and is not skipped, so both sides must be built with the same
        // fields.
        if (!found || bad) {
            *error = "malformed job line: " + line;
            return false;
        }
        line.clear();
    }
}

// An empty line, an unknown letter or numbers that do not parse leave the message's default kind,
// which the caller can tell from a real one.
SWorkerMessage ParseWorkerMessage(const std::string& line)
{
    SWorkerMessage m;
    if (line.empty())
        return m;
    // Drops the letter and the separator after it: "W low contrast" gives "low contrast".
    const std::string rest = line.size() > 2 ? line.substr(2) : std::string();
    std::istringstream in(line.substr(1));
    switch (line[0]) {
    case 'R':
        m.eKind = SWorkerMessage::eReady;
        break;
    case 'K':
        m.eKind = SWorkerMessage::eCommitRequest;
        break;
    case 'C':
        m.eKind = SWorkerMessage::eCancelled;
        break;
    case 'P':
        if (in >> m.nPercent)
            m.eKind = SWorkerMessage::eProgress;
        break;
    case 'I':
        // Reads a single word into sText, and the line counts only if that word is there.
        if (in >> m.nDpi >> m.sText)
            m.eKind = SWorkerMessage::eInfo;
        break;
    case 'W':
        m.eKind = SWorkerMessage::eWarning;
        m.sText = rest;
        break;
    case 'S': {
        const std::string::size_type tab1 = rest.find('\t');
        const std::string::size_type tab2 =
            tab1 == std::string::npos ? tab1 : rest.find('\t', tab1 + 1);
        // Needs two tabs: name, summary and JSON. Further tabs stay in the JSON part.
        if (tab2 != std::string::npos) {
            m.eKind = SWorkerMessage::eStep;
            m.sText = rest.substr(0, tab1);
            m.sSummary = rest.substr(tab1 + 1, tab2 - tab1 - 1);
            m.sJson = rest.substr(tab2 + 1);
        }
        break;
    }
    case 'D':
        if (in >> m.nChanged >> m.nPixels >> m.dSeconds)
            m.eKind = SWorkerMessage::eDone;
        break;
    case 'E':
        m.eKind = SWorkerMessage::eError;
        m.sText = rest.empty() ? std::string("unknown error") : rest;
        break;
    default:
        break;
    }
    return m;
}

void WriteWorkerLine(int fd, std::string line)
{
    // A line break inside the text would be read as the start of another message, so "E a\nb" is
    // sent as "E a b".
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    // A failure means the parent is gone; the work ends anyway.
    WriteAll(fd, line);
}

int WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // write may take only part of the data, hence the loop. A result of 0 sets no errno and
        // could repeat forever, so it is reported as EIO.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

std::string WorkerTemporaryPrefix(pid_t pid)
{
    // Process 412 gives ".defringe-412."; the closing dot keeps process 41 from matching its
    // files.
    return ".defringe-" + std::to_string(pid) + ".";
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, the bytes of UTF-8 letters are negative and would pass the c <
        // 0x20 test. As unsigned they reach the last branch and are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

} // namespace tools
} // namespace kel
