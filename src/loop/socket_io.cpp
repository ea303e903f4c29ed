// recv/send loops with the drained and would-block rules of an edge-triggered loop.
#include "loop/socket_io.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace pellux::loop {

ReadResult ReadInto(int fd, IoBuf& buf, size_t want) {
    ReadResult r;
    while (buf.Size() < want) {
        auto room = buf.PrepareRead(want);
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n > 0) {
            buf.Commit(static_cast<size_t>(n));
            r.bytes += static_cast<size_t>(n);
            // Less than asked: the receive queue is empty now, and whatever arrives later
            // raises a new edge.
            if (static_cast<size_t>(n) < room.size()) {
                r.drained = true;
                break;
            }
            continue;
        }
        if (n == 0) {
            r.peerClosed = true;
            r.drained = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.wouldBlock = true;
            r.drained = true;
            break;
        }
        r.err = errno;
        break;
    }
    return r;
}

WriteResult WriteFrom(int fd, std::span<const uint8_t> b) {
    WriteResult w;
    // A short write is tried once more rather than taken as a full buffer: a later edge for
    // room is only certain after the kernel has refused a write, and the extra call happens
    // only on the rare way of a reply larger than the socket buffer has room for.
    while (w.bytes < b.size()) {
        const ssize_t n = ::send(fd, b.data() + w.bytes, b.size() - w.bytes, MSG_NOSIGNAL);
        if (n > 0) {
            w.bytes += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            w.wouldBlock = true;
            break;
        }
        w.err = n < 0 ? errno : EIO;
        break;
    }
    return w;
}

}  // namespace pellux::loop
