// Backend connection I/O under a deadline.
#include "connection/conn.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "connection/pool.hpp"
#include "internal/tls_step.hpp"
#include "internal/wire_io.hpp"
#include "utils/saturate.hpp"

namespace pellux::connection {

namespace {
Error timeoutError(const char* op, const std::string& peer) {
    return Error{ErrKind::Timeout, std::string(op) + " tcp " + peer + ": i/o timeout"};
}
}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string out;
    if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
        out.append("[").append(addr.to_v6().to_string()).append("]");
    } else if (addr.is_v6()) {
        out.append(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string());
    } else {
        out.append(addr.to_string());
    }
    out.append(":").append(std::to_string(ep.port()));
    return out;
}

wrapConn::wrapConn(asio::ip::tcp::socket sock, std::chrono::nanoseconds idleTimeout, pool* owner)
    : sock_(std::move(sock)),
      timer_(sock_.get_executor()),
      idleTimeout_(idleTimeout),
      pool_(owner),
      deadline_(utils::SatAddTime(Clock::now(), idleTimeout)) {
    std::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) peer_ = EndpointText(ep);
}

wrapConn::~wrapConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

asio::awaitable<Status> wrapConn::StartTls(SSL* ssl) {
    ssl_ = ssl;
    if (auto st = nonBlocking(); !st) co_return st;
    for (;;) {
        if (Clock::now() >= deadline_)
            co_return std::unexpected(timeoutError("tls handshake", peer_));
        std::string why;
        const auto step = internal::TlsHandshake(ssl_, why);
        switch (step) {
            case internal::TlsStep::Done:
                co_return Status{};
            case internal::TlsStep::Closed:
                co_return Fail("tls handshake with " + peer_ + ": closed by the member",
                               ErrKind::Eof);
            case internal::TlsStep::Failed:
                co_return Fail("tls handshake with " + peer_ + " failed: " + why, ErrKind::Network);
            case internal::TlsStep::WantRead:
            case internal::TlsStep::WantWrite:
                break;
        }
        auto st = co_await waitSocket(step == internal::TlsStep::WantWrite, "tls handshake");
        if (!st) co_return st;
    }
}

asio::awaitable<Status> wrapConn::waitSocket(bool write, const char* op) {
    auto [ec, unused, timedOut] = co_await untilDeadline([this, write](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        sock_.async_wait(
            write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
            asio::bind_executor(
                ex, [h = std::move(handler)](std::error_code e) mutable { std::move(h)(e, 0); }));
    });
    if (timedOut) co_return std::unexpected(timeoutError(op, peer_));
    if (ec) co_return std::unexpected(internal::NetError(ec));
    co_return Status{};
}

asio::awaitable<Result<size_t>> wrapConn::readTls(uint8_t* p, size_t n) {
    for (;;) {
        if (Clock::now() >= deadline_) co_return std::unexpected(timeoutError("read", peer_));
        size_t got = 0;
        std::string why;
        const auto step = internal::TlsRead(ssl_, p, n, got, why);
        switch (step) {
            case internal::TlsStep::Done:
                co_return got;
            case internal::TlsStep::Closed:
                co_return std::unexpected(internal::NetError(asio::error::eof));
            case internal::TlsStep::Failed:
                co_return Fail("read tcp " + peer_ + ": tls: " + why, ErrKind::Network);
            case internal::TlsStep::WantRead:
            case internal::TlsStep::WantWrite:
                break;
        }
        auto st = co_await waitSocket(step == internal::TlsStep::WantWrite, "read");
        if (!st) co_return std::unexpected(st.error());
    }
}

Result<size_t> wrapConn::writeTls(std::span<const uint8_t> b) {
    size_t n = 0;
    std::string why;
    const auto step = internal::TlsWrite(ssl_, b.data(), b.size(), n, why);
    tlsWriteWantsRead_ = step == internal::TlsStep::WantRead;
    switch (step) {
        case internal::TlsStep::Done:
        case internal::TlsStep::WantRead:
        case internal::TlsStep::WantWrite:
            return n;
        case internal::TlsStep::Closed:
            return std::unexpected(internal::NetError(asio::error::broken_pipe));
        case internal::TlsStep::Failed:
            break;
    }
    return Fail("write tcp " + peer_ + ": tls: " + why, ErrKind::Network);
}

bool wrapConn::StillUsable() {
    // Records the session already holds are bytes no request asked for.
    if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return false;
    uint8_t b;
    ssize_t n = ::recv(sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void wrapConn::UpdateTimeout() {
    deadline_ = utils::SatAddTime(Clock::now(), idleTimeout_);
}

Status wrapConn::nonBlocking() {
    if (sock_.non_blocking()) return {};
    std::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) return std::unexpected(internal::NetError(ec));
    return {};
}

asio::awaitable<Result<size_t>> wrapConn::ReadSome(uint8_t* p, size_t n) {
    if (ssl_ != nullptr) co_return co_await readTls(p, n);
    if (Clock::now() >= deadline_) co_return std::unexpected(timeoutError("read", peer_));
    // After a read that filled its buffer, the rest of a long reply is most likely there
    // already: a plain non-blocking read takes it without arming the deadline.
    if (filledLast_) {
        if (auto st = nonBlocking(); !st) co_return std::unexpected(st.error());
        std::error_code ec;
        size_t got = sock_.read_some(asio::buffer(p, n), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            if (ec && got == 0) co_return std::unexpected(internal::NetError(ec));
            filledLast_ = got == n;
            co_return got;
        }
    }
    // One receive handed to the reactor: it tries the socket once and otherwise waits in
    // the reactor's queue, which leaves the descriptor's epoll registration as it is. A
    // readiness wait followed by a read re-arms the registration, a system call more for
    // every reply.
    auto [ec, got, timedOut] = co_await untilDeadline([this, p, n](auto handler) {
        sock_.async_read_some(asio::buffer(p, n), std::move(handler));
    });
    if (timedOut) co_return std::unexpected(timeoutError("read", peer_));
    if (ec && got == 0) co_return std::unexpected(internal::NetError(ec));
    filledLast_ = got == n;
    co_return got;
}

Result<size_t> wrapConn::writeSome(std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
        std::error_code ec;
        done += sock_.write_some(asio::buffer(b.data() + done, b.size() - done), ec);
        if (!ec) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        return std::unexpected(internal::NetError(ec));
    }
    return done;
}

Result<size_t> wrapConn::WriteNow(std::span<const uint8_t> b) {
    if (Clock::now() >= deadline_) return std::unexpected(timeoutError("write", peer_));
    // The answer to what is written now cannot be there yet.
    filledLast_ = false;
    if (auto st = nonBlocking(); !st) return std::unexpected(st.error());
    return ssl_ != nullptr ? writeTls(b) : writeSome(b);
}

asio::awaitable<Status> wrapConn::WriteAll(std::span<const uint8_t> b) {
    auto first = WriteNow(b);
    if (!first) co_return std::unexpected(first.error());
    size_t done = *first;
    while (done < b.size()) {
        auto ready = co_await waitSocket(ssl_ == nullptr || !tlsWriteWantsRead_, "write");
        if (!ready) co_return ready;
        if (Clock::now() >= deadline_) co_return std::unexpected(timeoutError("write", peer_));
        auto more = ssl_ != nullptr ? writeTls(b.subspan(done)) : writeSome(b.subspan(done));
        if (!more) co_return std::unexpected(more.error());
        done += *more;
    }
    co_return Status{};
}

namespace {

// Shared by the two completions of one raced operation; the caller resumes once both ran.
template <class Handler>
struct RaceState {
    explicit RaceState(Handler h) : handler(std::move(h)) {}
    Handler handler;
    int pending = 2;
    std::error_code ec;
    size_t bytes = 0;
    bool timedOut = false;
    void finish() {
        if (--pending == 0) std::move(handler)(ec, bytes, timedOut);
    }
};

}  // namespace

template <class StartOp>
asio::awaitable<std::tuple<std::error_code, size_t, bool>> wrapConn::untilDeadline(StartOp start) {
    // Both completions run on the waiting coroutine's executor (its strand) and the
    // coroutine resumes only after both, so no handler outlives the operation or touches
    // the connection once another session owns it. This replaces an awaitable-operator
    // race, which spawned two coroutines per operation.
    timer_.expires_at(deadline_);
    auto init = [this, &start](auto handler) {
        using H = decltype(handler);
        auto ex = asio::get_associated_executor(handler, sock_.get_executor());
        auto st = std::make_shared<RaceState<H>>(std::move(handler));
        timer_.async_wait(asio::bind_executor(ex, [this, st](std::error_code ec) {
            if (!ec && st->pending == 2) {
                st->timedOut = true;
                std::error_code ignore;
                sock_.cancel(ignore);
            }
            st->finish();
        }));
        start(asio::bind_executor(ex, [this, st](std::error_code ec, size_t n) {
            st->ec = ec;
            st->bytes = n;
            timer_.cancel();
            st->finish();
        }));
    };
    co_return co_await asio::async_initiate<decltype(internal::kTuple),
                                            void(std::error_code, size_t, bool)>(init,
                                                                                 internal::kTuple);
}

void ConnDropper::operator()(wrapConn* c) const noexcept {
    std::error_code ignore;
    c->Socket().close(ignore);
    if (c->counted && c->Pool() != nullptr)
        c->Pool()->connTotal.fetch_sub(1, std::memory_order_relaxed);
    delete c;
}

Status wrapConn::Close(ConnPtr c, bool needRemove) {
    if (!c) return {};
    pool* p = c->pool_;
    if (!needRemove && p != nullptr) return p->GiveBack(std::move(c));
    std::error_code ec;
    c->sock_.close(ec);
    c.reset();
    if (ec) return Wrap("conn.(*wrapConn)Close.e1: ", internal::NetError(ec));
    return {};
}

}  // namespace pellux::connection
