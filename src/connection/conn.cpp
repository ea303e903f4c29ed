// Backend connection I/O under a deadline.
#include "connection/conn.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "connection/pool.hpp"
#include "internal/wire_io.hpp"

namespace pellux::connection {

using namespace asio::experimental::awaitable_operators;

namespace {
Error timeoutError(const char* op, const std::string& peer) {
    return Error{ErrKind::Timeout, std::string(op) + " tcp " + peer + ": i/o timeout"};
}
}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        if (v6.is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
                   std::to_string(ep.port());
        return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
    }
    return addr.to_string() + ":" + std::to_string(ep.port());
}

wrapConn::wrapConn(asio::ip::tcp::socket sock, std::chrono::nanoseconds idleTimeout,
                   pool* owner)
    : sock_(std::move(sock)),
      timer_(sock_.get_executor()),
      idleTimeout_(idleTimeout),
      pool_(owner),
      deadline_(Clock::now() + idleTimeout) {
    std::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) peer_ = EndpointText(ep);
}

void wrapConn::UpdateTimeout() { deadline_ = Clock::now() + idleTimeout_; }

asio::awaitable<Result<size_t>> wrapConn::ReadSome(uint8_t* p, size_t n) {
    if (Clock::now() >= deadline_) co_return std::unexpected(timeoutError("read", peer_));
    timer_.expires_at(deadline_);
    auto res = co_await (
        sock_.async_read_some(asio::buffer(p, n), internal::kTuple) ||
        timer_.async_wait(internal::kTuple));
    if (res.index() == 1) co_return std::unexpected(timeoutError("read", peer_));
    auto [ec, got] = std::get<0>(res);
    if (ec && got == 0) co_return std::unexpected(internal::NetError(ec));
    co_return got;
}

asio::awaitable<Status> wrapConn::WriteAll(std::span<const uint8_t> b) {
    if (Clock::now() >= deadline_) co_return std::unexpected(timeoutError("write", peer_));
    timer_.expires_at(deadline_);
    auto res = co_await (asio::async_write(sock_, asio::buffer(b.data(), b.size()),
                                           internal::kTuple) ||
                         timer_.async_wait(internal::kTuple));
    if (res.index() == 1) co_return std::unexpected(timeoutError("write", peer_));
    auto [ec, n] = std::get<0>(res);
    (void)n;
    if (ec) co_return std::unexpected(internal::NetError(ec));
    co_return Status{};
}

Status wrapConn::Close(ConnPtr c, bool needRemove) {
    if (!c) return {};
    pool* p = c->pool_;
    if (!needRemove && p != nullptr) return p->GiveBack(std::move(c));
    std::error_code ec;
    c->sock_.close(ec);
    if (p != nullptr) p->connTotal.fetch_sub(1, std::memory_order_relaxed);
    if (ec) return Wrap("conn.(*wrapConn)Close.e1: ", internal::NetError(ec));
    return {};
}

}  // namespace pellux::connection
