// Non-blocking socket reads and writes for the request path, in the terms an
// edge-triggered loop needs: whether the socket is known to be drained (so the next bytes
// come with a new edge) and whether a write found the buffer full. These are the calls a
// completion-based kernel interface would replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "loop/iobuf.hpp"

namespace pellux::loop {

struct ReadResult {
    size_t bytes = 0;         // read by this call
    bool drained = false;     // nothing more to read now: wait for the next EPOLLIN edge
    bool peerClosed = false;  // the peer ended its side (a read returned 0)
    bool wouldBlock = false;  // the last read found nothing (EAGAIN)
    int err = 0;              // errno of a failed read, 0 otherwise
};

// Reads from fd into buf's tail until buf holds `want` bytes, a read comes back short, the
// peer has closed or a read fails; each read takes all the room there is, so bytes beyond
// `want` (the next pipelined message) come along. A short read marks the socket drained
// without a further read that would only find nothing; so does EAGAIN. A short read can
// hide the close that follows the peer's last bytes: a caller that has seen EPOLLRDHUP
// reads on until peerClosed, as no further edge comes for it. buf grows by what arrives
// (PrepareRead). want not above buf.Size(): nothing is read.
[[nodiscard]] ReadResult ReadInto(int fd, IoBuf& buf, size_t want);

struct WriteResult {
    size_t bytes = 0;         // written by this call
    bool wouldBlock = false;  // the socket buffer is full: wait for the next EPOLLOUT edge
    int err = 0;              // errno of a failed write (EPIPE, ECONNRESET, ...), 0 otherwise
};

// Writes as much of b as the socket takes now (MSG_NOSIGNAL: a closed peer is an EPIPE,
// not a signal). Everything written: bytes == b.size() and wouldBlock false.
[[nodiscard]] WriteResult WriteFrom(int fd, std::span<const uint8_t> b);

}  // namespace pellux::loop
