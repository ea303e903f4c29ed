// Reading a secret from a file: bounded, regular files only, nothing of it in any text.
#include "config/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/logger.hpp"

namespace pellux::config {

// Opens the path first and checks the descriptor afterwards, so the file checked is the file read
// even if the path is replaced in between. An empty file succeeds with an empty string.
Result<std::string> ReadSecretFile(const std::string& path, size_t maxBytes, std::string* warning) {
    const std::string named = utils::Quote(path);
    if (path.empty()) return Fail("no file named");
    // With O_NONBLOCK a FIFO without a writer cannot hold up the open; the type check below then
    // turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Fail("cannot open " + named + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(named + " is not a regular file");
    }
    if (warning != nullptr && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        *warning = named + " may be read by others than its owner (chmod 600)";
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so it is kept for the message.
            const int e = errno;
            ::close(fd);
            return Fail("cannot read " + named + ": " + std::strerror(e));
        }
        if (n == 0) break;
        // Tested before the append, so out never exceeds maxBytes. The trailing newline counts: at
        // maxBytes 8, eight characters plus "\n" are refused.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return Fail(named + " is larger than " + std::to_string(maxBytes) + " bytes");
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // One line end at most goes: "pw\r\n" gives "pw", "pw\n\n" gives "pw\n".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

}  // namespace pellux::config
