// Log output selection and the line format.
#include "utils/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "utils/utf8.hpp"

namespace pellux::utils {

namespace {
// Atomic because Log reads it from whichever thread is logging.
std::atomic<int> gFd{STDOUT_FILENO};
std::string gPath;  // written once by InitLogger, before other threads start
}  // namespace

// If the file cannot be opened, both globals stay as they were: output goes on to standard output
// and LogPath() stays empty.
void InitLogger(const std::string& path) {
    if (path.empty()) return;
    // O_CLOEXEC closes the descriptor on exec, so a program started from this process does not
    // inherit the log.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        gFd.store(fd);
        gPath = path;
    }
}

const std::string& LogPath() {
    return gPath;
}

// localtime_r fills a local struct, where localtime would share one static buffer between threads
// logging at the same time.
std::string LogPrefix(long long epochSeconds) {
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[96];  // room for any int the fields could hold
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void Log(std::string_view msg) {
    std::string line = LogPrefix(static_cast<long long>(::time(nullptr)));
    // Drops one newline at most: a second one is still in msg and comes out as an escape.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    // One event, one line: control bytes inside a message (a member's error text, say)
    // are written as escapes, so no text from outside can start a line of its own.
    line.reserve(line.size() + msg.size() + 1);
    for (char ch : msg) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
        if (c >= 0x20 && c != 0x7F) {
            line.push_back(ch);
        } else if (c == '\n') {
            line.append("\\n");
        } else if (c == '\r') {
            line.append("\\r");
        } else if (c == '\t') {
            line.push_back('\t');
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            line.append("\\x");
            // One hex digit per half byte: 0x1B gives "1" and then "b".
            line.push_back(kHex[c >> 4]);
            line.push_back(kHex[c & 0xF]);
        }
    }
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    // Relaxed order is enough, as no other data is reached through the descriptor's value.
    int fd = gFd.load(std::memory_order_relaxed);
    // O_APPEND makes one write one line; a short write only happens on a full disk.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal interrupted the call before a byte was written, so the same range is tried
            // again. Other errors drop the rest of the line, as logging has no way to report
            // failure.
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

namespace {

// Characters that a terminal or viewer may show as a line break or use to reorder what
// follows them on the line.
bool invisibleControl(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

// Each turn of the loop consumes one ASCII byte, one malformed byte or one whole UTF-8 sequence.
std::string Quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\a':
                    out.append("\\a");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\v':
                    out.append("\\v");
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out.append("\\x");
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        size_t n = utils::Utf8SeqLen(text, i);
        // Skips one byte, not the length the lead byte promised, so a character right after it
        // survives: 0xC3 before "A" gives \xc3 and then A.
        if (n == 0) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. The
        // bytes E2 80 A8 give 0x2, then 0x80, then 0x2028.
        uint32_t cp = c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (invisibleControl(cp)) {
            out.append("\\u");
            // Four digits suffice because the highest code point invisibleControl accepts is
            // U+FEFF.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

void Logf(const char* fmt, ...) {
    char stackBuf[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass needs its own copy. Each way out must end
    // both lists.
    va_copy(ap2, ap);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    // n leaves out the terminator: 511 characters fit the buffer, 512 do not.
    if (static_cast<size_t>(n) < sizeof stackBuf) {
        va_end(ap2);
        Log(std::string_view(stackBuf, static_cast<size_t>(n)));
        return;
    }
    // One byte more for the terminator vsnprintf writes; the resize below cuts it off again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    va_end(ap2);
    big.resize(static_cast<size_t>(n));
    Log(big);
}

}  // namespace pellux::utils
