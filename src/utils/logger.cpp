// Log output selection and the line format.
#include "utils/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace pellux::utils {

namespace {
std::atomic<int> gFd{STDOUT_FILENO};
}

void InitLogger(const std::string& path) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) gFd.store(fd);
}

std::string LogPrefix(long long epochSeconds) {
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tm{};
    localtime_r(&t, &tm);
    char buf[96];  // room for any int the fields could hold
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void Log(std::string_view msg) {
    std::string line = LogPrefix(static_cast<long long>(::time(nullptr)));
    line.append(msg);
    if (line.back() != '\n') line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    int fd = gFd.load(std::memory_order_relaxed);
    // O_APPEND makes one write one line; a short write only happens on a full disk.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Logf(const char* fmt, ...) {
    char stackBuf[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (static_cast<size_t>(n) < sizeof stackBuf) {
        va_end(ap2);
        Log(std::string_view(stackBuf, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    va_end(ap2);
    big.resize(static_cast<size_t>(n));
    Log(big);
}

}  // namespace pellux::utils
