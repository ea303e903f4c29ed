// Streams of wire messages over Asio: a 4096-byte buffered reader, the framing check,
// Decode (read exactly one message and parse it) and WriteTo (one write per message).
// Include only from files that run coroutines; Asio is heavy to compile.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "internal/protocol.hpp"
#include "utils/logger.hpp"

namespace pellux::internal {

// Completion token of awaited operations that report their error code instead of throwing.
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Maps an Asio error code to our error kinds; eof counts as end of data.
inline Error NetError(const std::error_code& ec) {
    if (ec == asio::error::eof) return Error{ErrKind::Eof, std::string(kEofText)};
    if (ec == asio::error::timed_out) return Error{ErrKind::Timeout, "i/o timeout"};
    return Error{ErrKind::Network, ec.message()};
}

// A plain TCP socket as a byte source and sink: the client side. Reads wait as long as the
// client likes; a write that makes no progress for the write time-out fails with a
// timeout, so a client that stops reading cannot hold its reply for ever.
class TcpStream {
  public:
    explicit TcpStream(asio::ip::tcp::socket& s) : s_(s) {}

    void SetWriteTimeout(std::chrono::nanoseconds t) { writeTimeout_ = t; }
    // The number the proxy gave this client's connection (its handshake reply shows it).
    void SetConnectionID(int64_t id) { connectionID_ = id; }
    int64_t ConnectionID() const { return connectionID_; }

    [[nodiscard]] asio::awaitable<Result<size_t>> ReadSome(uint8_t* p, size_t n) {
        auto [ec, got] = co_await s_.async_read_some(asio::buffer(p, n), kTuple);
        if (ec && got == 0) co_return std::unexpected(NetError(ec));
        co_return got;
    }
    [[nodiscard]] asio::awaitable<Status> WriteAll(std::span<const uint8_t> b) {
        // A reply usually fits the socket buffer: one non-blocking write, no suspension.
        size_t done = 0;
        std::error_code ec;
        if (!s_.non_blocking()) s_.non_blocking(true, ec);
        if (!ec) done = s_.write_some(asio::buffer(b.data(), b.size()), ec);
        if (!ec && done == b.size()) co_return Status{};
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            co_return std::unexpected(NetError(ec));
        co_return co_await writeRest(b.subspan(done));
    }

  private:
    // The slow path: waits for room in the socket buffer, each wait bounded by the write
    // time-out, and writes what fits.
    [[nodiscard]] asio::awaitable<Status> writeRest(std::span<const uint8_t> b) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(s_.get_executor());
        size_t done = 0;
        while (done < b.size()) {
            timer.expires_after(writeTimeout_);
            auto ready = co_await (s_.async_wait(asio::socket_base::wait_write, kTuple) ||
                                   timer.async_wait(kTuple));
            if (ready.index() == 1) {
                std::error_code ignore;
                auto ep = s_.remote_endpoint(ignore);
                auto addr = ep.address();
                if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
                std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
                co_return std::unexpected(
                    Error{ErrKind::Timeout,
                          "write tcp " + host + ":" + std::to_string(ep.port()) + ": i/o timeout"});
            }
            if (auto [wec] = std::get<0>(ready); wec) co_return std::unexpected(NetError(wec));
            std::error_code ec;
            done += s_.write_some(asio::buffer(b.data() + done, b.size() - done), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
                co_return std::unexpected(NetError(ec));
        }
        co_return Status{};
    }

    asio::ip::tcp::socket& s_;
    std::chrono::nanoseconds writeTimeout_ = std::chrono::seconds(30);
    int64_t connectionID_ = 0;
};

// A reader with a fixed 4096-byte buffer over any source with ReadSome. Bytes read ahead
// stay buffered for the next message.
template <class Source>
class BufReader {
  public:
    static constexpr size_t kSize = 4096;
    explicit BufReader(Source& src) : src_(src) {}

    // A reader on the heap reuses the storage the calling thread freed last, so a
    // session that takes a reader per request and drops it while idle does not go to
    // the allocator each time.
    static void* operator new(size_t n) {
        void*& s = spare();
        if (n == sizeof(BufReader) && s) return std::exchange(s, nullptr);
        return ::operator new(n);
    }
    static void operator delete(void* p, size_t n) noexcept {
        void*& s = spare();
        if (n == sizeof(BufReader) && !s) {
            s = p;
            return;
        }
        ::operator delete(p);
    }

    // Waits until n (<= kSize) bytes are buffered; they stay unconsumed. End of stream
    // before any of them is Eof, inside them ShortRead.
    [[nodiscard]] asio::awaitable<Result<std::span<const uint8_t>>> Peek(size_t n) {
        if (end_ - pos_ < n && pos_ > 0) {
            std::memmove(buf_, buf_ + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        while (end_ - pos_ < n) {
            auto r = co_await src_.ReadSome(buf_ + end_, kSize - end_);
            if (!r) {
                if (r.error().kind == ErrKind::Eof && end_ > pos_) co_return FailShort();
                co_return std::unexpected(r.error());
            }
            end_ += *r;
        }
        co_return std::span<const uint8_t>(buf_ + pos_, n);
    }

    // Reads exactly n bytes into dst: buffered bytes first, then large reads go straight
    // to the destination.
    [[nodiscard]] asio::awaitable<Status> ReadFull(uint8_t* dst, size_t n) {
        size_t have = std::min(n, end_ - pos_);
        // dst may be the null data() of an empty buffer, which memcpy never accepts.
        if (have > 0) std::memcpy(dst, buf_ + pos_, have);
        pos_ += have;
        size_t done = have;
        while (done < n) {
            size_t want = n - done;
            if (want < kSize) {
                // Refill the buffer so the next message's first bytes are read along.
                pos_ = end_ = 0;
                auto r = co_await src_.ReadSome(buf_, kSize);
                if (!r) {
                    if (r.error().kind == ErrKind::Eof) co_return FailShort();
                    co_return std::unexpected(r.error());
                }
                end_ = *r;
                size_t take = std::min(want, end_);
                std::memcpy(dst + done, buf_, take);
                pos_ = take;
                done += take;
            } else {
                auto r = co_await src_.ReadSome(dst + done, want);
                if (!r) {
                    if (r.error().kind == ErrKind::Eof) co_return FailShort();
                    co_return std::unexpected(r.error());
                }
                done += *r;
            }
        }
        co_return Status{};
    }

    size_t Buffered() const { return end_ - pos_; }

  private:
    static void*& spare() {
        thread_local void* s = nullptr;
        return s;
    }

    Source& src_;
    uint8_t buf_[kSize];
    size_t pos_ = 0;
    size_t end_ = 0;
};

// The framing check: waits for the next message's length and tests it against maxSize,
// consuming nothing. Logs the reason when it answers false.
template <class Source>
[[nodiscard]] asio::awaitable<bool> IsValidMsg(BufReader<Source>& r, int32_t maxSize) {
    auto head = co_await r.Peek(4);
    if (!head) {
        utils::Log("protocol.IsValidMsg.e1: " + head.error().text);
        co_return false;
    }
    co_return CheckMsgLen(std::span<const uint8_t, 4>(head->data(), 4), maxSize);
}

// Messages up to this size are read into one buffer at once; larger ones grow chunk by
// chunk with the bytes that arrive, so an announced length never buys memory by itself.
inline constexpr size_t kReadChunk = 64 * 1024;

// Reads exactly one message (its announced length) and decodes it. A negative length, or
// one above maxLen, fails without consuming anything. OP_MSG is taken only when asked for:
// the sessions and member connections speak OP_QUERY and OP_REPLY, and to them an OP_MSG
// is an unknown opcode (the whole message is consumed, as for any other).
template <class Source>
[[nodiscard]] asio::awaitable<Result<Message>> Decode(BufReader<Source>& r,
                                                      size_t maxLen = SIZE_MAX,
                                                      OpMsg opMsg = OpMsg::Refuse) {
    auto head = co_await r.Peek(4);
    if (!head) co_return std::unexpected(head.error());
    int32_t n = ReadLE32(head->data());
    if (n < 0) co_return Fail("protocol.Decode: invalid message length " + std::to_string(n));
    auto len = static_cast<size_t>(n);
    if (len > maxLen)
        co_return Fail("protocol.Decode: message length " + std::to_string(n) +
                       " exceeds the limit of " + std::to_string(maxLen) + " bytes");
    if (len <= kReadChunk) {
        auto raw = MessageBuffer(len);
        if (auto st = co_await r.ReadFull(raw->data(), raw->size()); !st)
            co_return std::unexpected(st.error());
        co_return ParseMessage(std::move(raw), opMsg);
    }
    // Only the chunk being read is zero-filled beyond what has arrived; the capacity grows
    // geometrically so that copying stays linear in the message size.
    auto raw = std::make_shared<Bytes>();
    size_t done = 0;
    while (done < len) {
        size_t target = std::min(len, done + kReadChunk);
        if (raw->capacity() < target) raw->reserve(std::min(len, std::max(target, 2 * done)));
        raw->resize(target);
        if (auto st = co_await r.ReadFull(raw->data() + done, target - done); !st)
            co_return std::unexpected(st.error());
        done = target;
    }
    co_return ParseMessage(std::move(raw), opMsg);
}

// Encodes the message and writes it with one write.
template <class Sink>
[[nodiscard]] asio::awaitable<Status> WriteTo(const Message& m, Sink& w) {
    // A relayed message that nothing changed goes out from the bytes it was read into.
    if (auto raw = m.UnchangedRaw(); !raw.empty()) co_return co_await w.WriteAll(raw);
    auto out = MessageBuffer(0);
    if (auto st = m.AppendTo(*out); !st) co_return std::unexpected(st.error());
    co_return co_await w.WriteAll(std::span<const uint8_t>(*out));
}

}  // namespace pellux::internal
