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
#include <optional>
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
    // What the socket holds now, without waiting: 0 when nothing is there yet.
    [[nodiscard]] Result<size_t> ReadNow(uint8_t* p, size_t n) {
        std::error_code ec;
        if (!s_.non_blocking()) s_.non_blocking(true, ec);
        size_t got = ec ? 0 : s_.read_some(asio::buffer(p, n), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
        if (ec && got == 0) return std::unexpected(NetError(ec));
        return got;
    }
    // Writes what fits in the socket buffer now, without waiting; how much that was.
    [[nodiscard]] Result<size_t> WriteNow(std::span<const uint8_t> b) {
        std::error_code ec;
        if (!s_.non_blocking()) s_.non_blocking(true, ec);
        size_t done = ec ? 0 : s_.write_some(asio::buffer(b.data(), b.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            return std::unexpected(NetError(ec));
        return done;
    }
    [[nodiscard]] asio::awaitable<Status> WriteAll(std::span<const uint8_t> b) {
        // A reply usually fits the socket buffer: one non-blocking write, no suspension.
        auto done = WriteNow(b);
        if (!done) co_return std::unexpected(done.error());
        if (*done == b.size()) co_return Status{};
        co_return co_await writeRest(b.subspan(*done));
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

    // Reads what the source holds now into the buffer's free room, without waiting (the
    // source needs ReadNow). A failure is kept for the next read that would wait, so the
    // caller sees it where it would have without this call. Returns the bytes added.
    size_t FillNow() {
        if (pending_) return 0;
        compact();
        if (end_ == kSize) return 0;
        auto r = src_.ReadNow(buf_ + end_, kSize - end_);
        if (!r) {
            pending_ = std::move(r.error());
            return 0;
        }
        end_ += *r;
        return *r;
    }

    // The buffered bytes, and taking n of them (n <= Buffered()).
    std::span<const uint8_t> BufferedBytes() const { return {buf_ + pos_, end_ - pos_}; }
    void Consume(size_t n) { pos_ += n; }

    // Waits until n (<= kSize) bytes are buffered; they stay unconsumed. End of stream
    // before any of them is Eof, inside them ShortRead.
    [[nodiscard]] asio::awaitable<Result<std::span<const uint8_t>>> Peek(size_t n) {
        if (end_ - pos_ < n) compact();
        while (end_ - pos_ < n) {
            Result<size_t> r = 0;
            if (pending_)
                r = takePending();
            else
                r = co_await src_.ReadSome(buf_ + end_, kSize - end_);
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
                Result<size_t> r = 0;
                if (pending_)
                    r = takePending();
                else
                    r = co_await src_.ReadSome(buf_, kSize);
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
                Result<size_t> r = 0;
                if (pending_)
                    r = takePending();
                else
                    r = co_await src_.ReadSome(dst + done, want);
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
    void compact() {
        if (pos_ == 0) return;
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    Result<size_t> takePending() {
        Error e = std::move(*pending_);
        pending_.reset();
        return std::unexpected(std::move(e));
    }

    Source& src_;
    uint8_t buf_[kSize];
    size_t pos_ = 0;
    size_t end_ = 0;
    std::optional<Error> pending_;  // a failure FillNow met, for the next read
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

// The length a message's first four bytes announce, refused when negative or above maxLen.
[[nodiscard]] inline Result<size_t> AnnouncedLength(const uint8_t* head, size_t maxLen) {
    int32_t n = ReadLE32(head);
    if (n < 0) return Fail("protocol.Decode: invalid message length " + std::to_string(n));
    auto len = static_cast<size_t>(n);
    if (len > maxLen)
        return Fail("protocol.Decode: message length " + std::to_string(n) +
                    " exceeds the limit of " + std::to_string(maxLen) + " bytes");
    return len;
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
    auto announced = AnnouncedLength(head->data(), maxLen);
    if (!announced) co_return std::unexpected(announced.error());
    const size_t len = *announced;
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

// Decode without waiting, when the reader already holds the whole message: nullopt when
// it does not (nothing is consumed then). The same checks and answers as Decode.
template <class Source>
[[nodiscard]] std::optional<Result<Message>> DecodeBuffered(BufReader<Source>& r,
                                                            size_t maxLen = SIZE_MAX,
                                                            OpMsg opMsg = OpMsg::Refuse) {
    auto have = r.BufferedBytes();
    if (have.size() < 4) return std::nullopt;
    auto announced = AnnouncedLength(have.data(), maxLen);
    if (!announced) return std::unexpected(announced.error());
    const size_t len = *announced;
    if (len > have.size()) return std::nullopt;
    auto raw = MessageBuffer(len);
    // A zero length has no bytes to copy (and data() may be null).
    if (len > 0) std::memcpy(raw->data(), have.data(), len);
    r.Consume(len);
    return ParseMessage(std::move(raw), opMsg);
}

// A message's wire bytes: a relayed message that nothing changed is the bytes it was read
// into; anything else is encoded into a spare buffer of this thread, which `held` keeps.
struct WireBytes {
    std::shared_ptr<const Bytes> held;
    std::span<const uint8_t> bytes;
};
[[nodiscard]] inline Result<WireBytes> ToWire(const Message& m) {
    if (auto raw = m.UnchangedRaw(); !raw.empty()) return WireBytes{nullptr, raw};
    auto out = MessageBuffer(0);
    if (auto st = m.AppendTo(*out); !st) return std::unexpected(st.error());
    std::span<const uint8_t> bytes(*out);
    return WireBytes{std::move(out), bytes};
}

// Encodes the message and writes it with one write.
template <class Sink>
[[nodiscard]] asio::awaitable<Status> WriteTo(const Message& m, Sink& w) {
    auto wire = ToWire(m);
    if (!wire) co_return std::unexpected(wire.error());
    co_return co_await w.WriteAll(wire->bytes);
}

}  // namespace pellux::internal
