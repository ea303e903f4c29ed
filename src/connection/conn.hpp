// One backend connection: a TCP connection to a replica-set member, its read/write
// deadline and the pool it goes back to.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "utils/error.hpp"

namespace pellux::connection {

class pool;
class wrapConn;

// A member connection has one holder at a time. Dropping the holder closes the connection
// for good and takes it out of its pool's count, so no way out of a request can leak the
// count or a half-used connection; giving it back to its pool is explicit.
struct ConnDropper {
    void operator()(wrapConn* c) const noexcept;
};
using ConnPtr = std::unique_ptr<wrapConn, ConnDropper>;

class wrapConn {
  public:
    using Clock = std::chrono::steady_clock;

    wrapConn(asio::ip::tcp::socket sock, std::chrono::nanoseconds idleTimeout, pool* owner);
    ~wrapConn();
    wrapConn(const wrapConn&) = delete;
    wrapConn& operator=(const wrapConn&) = delete;

    // From now on the connection speaks TLS through ssl (set up for this socket; the
    // connection owns it), once the client handshake has finished by the deadline.
    [[nodiscard]] asio::awaitable<Status> StartTls(SSL* ssl);
    // Gives up the TLS session, as the descriptor goes to an event loop (null: plaintext).
    SSL* ReleaseTls() { return std::exchange(ssl_, nullptr); }

    // Reads and writes fail at once with a timeout when they start after the deadline,
    // and are cancelled with a timeout when they run into it.
    [[nodiscard]] asio::awaitable<Result<size_t>> ReadSome(uint8_t* p, size_t n);
    [[nodiscard]] asio::awaitable<Status> WriteAll(std::span<const uint8_t> b);
    // Writes what fits in the socket buffer now, without waiting, and says how much that
    // was; fails like WriteAll (a timeout after the deadline, a broken connection).
    [[nodiscard]] Result<size_t> WriteNow(std::span<const uint8_t> b);

    // Deadline = now + idleTimeout.
    void UpdateTimeout();
    void SetDeadline(Clock::time_point d) { deadline_ = d; }
    Clock::time_point Deadline() const { return deadline_; }

    // needRemove false: back to the pool through its return policy (which may still
    // close it); true: closed for good and uncounted, as dropping it does, but reporting
    // a failure to close. Consumes the connection.
    [[nodiscard]] static Status Close(ConnPtr c, bool needRemove);

    // Numeric "host:port" of the member, as the connection reports it.
    const std::string& RemoteAddr() const { return peer_; }
    pool* Pool() const { return pool_; }
    std::chrono::nanoseconds IdleTimeout() const { return idleTimeout_; }
    asio::ip::tcp::socket& Socket() { return sock_; }

    // True until the connection has been given back to a pool once: a timeout on a fresh
    // connection is not cured by taking another one.
    bool fresh = true;
    // Set when the last message written was one members never answer: the member may
    // have dropped the connection because of it, so it is checked before reuse.
    bool lastNoReply = false;
    // Set once the pool counts the connection among its live ones.
    bool counted = false;
    // The member's maxWireVersion from the connection's handshake: below 6 it does not
    // speak OP_MSG, and OP_MSG requests reach it as legacy commands.
    int64_t maxWireVersion = 0;

    // A non-blocking look at the socket of an idle connection: false when the member
    // closed it, it failed, or bytes nobody asked for are waiting (it is out of step).
    bool StillUsable();

  private:
    // Puts the socket in non-blocking mode for the direct reads and writes.
    [[nodiscard]] Status nonBlocking();
    // Non-blocking writes of b until it is written or the socket buffer is full; how much
    // went out.
    [[nodiscard]] Result<size_t> writeSome(std::span<const uint8_t> b);

    // Runs the socket operation `start` begins (it is given the completion handler,
    // called with an error code and a byte count) until it completes or the deadline
    // passes; then the operation is cancelled and the third value is true.
    template <class StartOp>
    asio::awaitable<std::tuple<std::error_code, size_t, bool>> untilDeadline(StartOp start);
    // Waits by the deadline for the socket to be writable (write) or readable; op names
    // the operation in a timeout's text.
    asio::awaitable<Status> waitSocket(bool write, const char* op);
    asio::awaitable<Result<size_t>> readTls(uint8_t* p, size_t n);
    Result<size_t> writeTls(std::span<const uint8_t> b);

    asio::ip::tcp::socket sock_;
    asio::steady_timer timer_;
    std::chrono::nanoseconds idleTimeout_;
    pool* pool_;
    Clock::time_point deadline_;
    // The last read filled the buffer it was given: more of the reply is likely waiting.
    bool filledLast_ = false;
    std::string peer_;
    SSL* ssl_ = nullptr;
    // The last TLS write stopped for the member's records rather than for room.
    bool tlsWriteWantsRead_ = false;
};

// "127.0.0.1:27017" or "[::1]:27017".
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace pellux::connection
