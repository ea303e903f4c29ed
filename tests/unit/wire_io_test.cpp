// Message framing over a byte stream: the buffered reader, IsValidMsg, Decode and WriteTo
// driven by an in-memory source that hands out bytes in small chunks.
#include "internal/wire_io.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "hex.hpp"

namespace pellux::internal {
namespace {

using pellux::test::Hex;

// Hands out at most `chunk` bytes per read, then end of stream.
struct ChunkSource {
    Bytes data;
    // Must be above 0: with 0, a read before the end would report 0 bytes and never advance pos.
    size_t chunk;
    size_t pos = 0;

    asio::awaitable<Result<size_t>> ReadSome(uint8_t* p, size_t n) {
        if (pos >= data.size()) co_return FailEof();
        size_t k = std::min({n, chunk, data.size() - pos});
        std::memcpy(p, data.data() + pos, k);
        pos += k;
        co_return k;
    }
};

// Appends whatever it is given, so got looks the same whether a message arrives whole or in
// pieces; writes is what tells the two apart.
struct VecSink {
    Bytes got;
    int writes = 0;
    asio::awaitable<Status> WriteAll(std::span<const uint8_t> b) {
        got.insert(got.end(), b.begin(), b.end());
        ++writes;
        co_return Status{};
    }
};

// Lets a plain test body call a coroutine: it drives the awaitable on a private io_context until
// it finishes. The sources and sinks here complete without waiting for anything outside, so a
// fresh context per call works even when one reader spans several calls.
template <class T>
T RunCo(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        asio::detached);
    // Returns once the spawned coroutine has finished and no work is left, so the references it
    // captured to aw and out stay valid throughout.
    io.run();
    // Needs the coroutine to have completed with a value, since out is filled only by its
    // co_return.
    return std::move(*out);
}

// A raw message of the given opcode with `body` filler bytes after the header.
Bytes RawMsg(int32_t op, size_t body, uint8_t fill) {
    // The length field counts the 16 header bytes too, so a body of 184 announces 200. The four
    // puts below overwrite the filler in the header.
    Bytes b(16 + body, fill);
    auto put = [&](size_t at, int32_t v) {
        // Stores the value low byte first, as the wire format wants: 200 becomes c8 00 00 00. The
        // cast to unsigned makes the shift work on the plain bit pattern.
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k));
    };
    put(0, static_cast<int32_t>(b.size()));
    put(4, 1);
    put(8, 0);
    put(12, op);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 58 bytes, matching the leading 3a: 16 of header, 4 of flags, 11 of collection name, 4 of skip, 4
// of return count and a 19-byte document {isMaster: 1}.
const Bytes kIsMaster =
    Hex("3a000000"
        "01000000"
        "00000000"
        "d4070000"
        "22000000"
        "61646d696e2e24636d6400"
        "00000000"
        "ffffffff"
        "130000001069734d61737465720001000000"
        "00");

TEST(WireIo, DecodeConsumesExactlyOneMessage) {
    // Chunks of 1 and 3 split even the 4-byte length across reads, while 4096 can deliver the end
    // of one message together with the start of the next.
    for (size_t chunk : {1u, 3u, 7u, 4096u}) {
        Bytes big = RawMsg(OpCode::Insert, 10000, 0xab);  // larger than the reader's buffer
        ChunkSource src{Cat({kIsMaster, big, kIsMaster}), chunk};
        BufReader<ChunkSource> r(src);
        auto a = RunCo(Decode(r));
        ASSERT_TRUE(a) << a.error().text;
        EXPECT_TRUE(a->Is("ismaster"));
        EXPECT_EQ(a->rawBuf->size(), kIsMaster.size());
        auto b = RunCo(Decode(r));
        ASSERT_TRUE(b) << b.error().text;
        EXPECT_EQ(*b->rawBuf, big);
        auto c = RunCo(Decode(r));
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_EQ(*c->rawBuf, kIsMaster);
        // The stream stops exactly between messages, which is reported as Eof and not as
        // ShortRead.
        auto end = RunCo(Decode(r));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ErrKind::Eof);
    }
}

TEST(WireIo, FailedDecodesLeaveTheNextMessageIntact) {
    // length 0, length 10, an OP_MSG, then a good message
    Bytes zero = Hex("00000000");
    Bytes ten =
        Hex("0a000000"
            "010203040506");
    Bytes opMsg = RawMsg(2013, 5, 0);
    ChunkSource src{Cat({ten, opMsg, kIsMaster}), 5};
    BufReader<ChunkSource> r(src);
    // Length 10 is smaller than a header, yet its 10 bytes are consumed; otherwise the next Decode
    // would not start at the OP_MSG.
    auto a = RunCo(Decode(r));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, ErrKind::ShortRead);
    auto b = RunCo(Decode(r));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text, "protocol.(*Message).parse.e1: unknow opCode(2013)");
    auto c = RunCo(Decode(r));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(*c->rawBuf, kIsMaster);

    // A chunk of 64 holds all 62 bytes, so one read is enough to buffer both the zero length and
    // the message behind it.
    ChunkSource zsrc{Cat({zero, kIsMaster}), 64};
    BufReader<ChunkSource> zr(zsrc);
    auto z = RunCo(Decode(zr));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind, ErrKind::Eof);
    EXPECT_EQ(zr.Buffered(), 4 + kIsMaster.size());  // a zero length consumes nothing
}

// The length ffffffff reads as -1 in a signed 32-bit field. All 8 bytes must still be buffered
// after the failure.
TEST(WireIo, NegativeLengthFailsWithoutConsuming) {
    ChunkSource src{Hex("ffffffff00000000"), 64};
    BufReader<ChunkSource> r(src);
    auto m = RunCo(Decode(r));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrKind::Other);
    EXPECT_EQ(r.Buffered(), 8u);
}

// Bytes held by the allocator, mapped blocks included.
size_t HeapInUse() {
    struct mallinfo2 mi = mallinfo2();
    // Large requests may be served by mmap, which uordblks leaves out; without hblkhd a 16 MB
    // allocation could go unseen.
    return mi.uordblks + mi.hblkhd;
}

// Like ChunkSource, and records the most heap in use beyond `base` seen while reading.
struct MeasuringSource {
    Bytes data;
    size_t chunk;
    size_t base;
    size_t pos = 0;
    size_t peak = 0;

    asio::awaitable<Result<size_t>> ReadSome(uint8_t* p, size_t n) {
        size_t now = HeapInUse();
        // The values are unsigned, so a heap that has shrunk below base counts as 0 instead of
        // wrapping to a huge peak. Sampling comes before the end check, so the final read is
        // measured as well.
        peak = std::max(peak, now > base ? now - base : 0);
        if (pos >= data.size()) co_return FailEof();
        size_t k = std::min({n, chunk, data.size() - pos});
        std::memcpy(p, data.data() + pos, k);
        pos += k;
        co_return k;
    }
};

TEST(WireIo, AnnouncedLengthBuysNoMemoryBeforeTheBytesArrive) {
    // A header announcing 16,000,000 bytes followed by 100 KB, then the peer stops.
    Bytes head = RawMsg(OpCode::Insert, 100 * 1024, 0x61);
    head[0] = 0x00, head[1] = 0x24, head[2] = 0xf4, head[3] = 0x00;  // 16,000,000
    MeasuringSource src{head, 8192, 0};
    BufReader<MeasuringSource> r(src);
    // Taken after the source data and the reader exist, so that peak covers only what Decode adds.
    // It has to be set before the first read.
    src.base = HeapInUse();
    auto m = RunCo(Decode(r));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrKind::ShortRead);
    // What arrived plus one chunk, with room for the allocator's rounding.
    EXPECT_LT(src.peak, 1024u * 1024u) << "heap grew by " << src.peak;
}

TEST(WireIo, LargeMessageArrivingInPiecesDecodesExactly) {
    Bytes big = RawMsg(OpCode::Insert, 300 * 1024 + 17, 0);
    // The filler varies by position, repeating every 256 bytes, so a lost or swapped 7000-byte
    // piece shows up in the comparison, which constant filler would hide.
    for (size_t i = 16; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    ChunkSource src{Cat({big, kIsMaster}), 7000};
    BufReader<ChunkSource> r(src);
    auto m = RunCo(Decode(r));
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_TRUE(m->rawBuf);
    EXPECT_EQ(*m->rawBuf, big);
    auto next = RunCo(Decode(r));
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_TRUE(next->Is("ismaster"));
}

// The limit is inclusive: a 200-byte message fails at 199 and passes at 200. The second Decode can
// succeed on the same reader only because the first left the length in place.
TEST(WireIo, LengthAboveTheLimitFailsWithoutConsuming) {
    Bytes msg = RawMsg(OpCode::Insert, 184, 1);
    ChunkSource src{msg, 64};
    BufReader<ChunkSource> r(src);
    auto m = RunCo(Decode(r, 199));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, "protocol.Decode: message length 200 exceeds the limit of 199 bytes");
    // One chunk was read to see the length, and no more was fetched for the refused message.
    EXPECT_EQ(r.Buffered(), 64u);
    auto ok = RunCo(Decode(r, 200));
    EXPECT_TRUE(ok) << ok.error().text;
}

// Covers both places a stream can break off: after 30 of 58 bytes, and after 2 of the 4 length
// bytes, where the message size is not yet known.
TEST(WireIo, StreamEndingInsideAMessageIsAShortRead) {
    Bytes cut(kIsMaster.begin(), kIsMaster.begin() + 30);
    ChunkSource src{cut, 7};
    BufReader<ChunkSource> r(src);
    auto m = RunCo(Decode(r));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrKind::ShortRead);
    ChunkSource two{Hex("3a00"), 7};
    BufReader<ChunkSource> r2(two);
    auto n = RunCo(Decode(r2));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrKind::ShortRead);
}

TEST(WireIo, IsValidMsgPeeksAndLogsAtEndOfStream) {
    char tmpl[] = "/tmp/pellux_wire_io_log_XXXXXX";
    // mkstemp writes the final name into tmpl, which is why it is a writable array. Only the name
    // is needed afterwards, so the descriptor is closed.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    utils::InitLogger(tmpl);

    ChunkSource src{kIsMaster, 2};
    BufReader<ChunkSource> r(src);
    EXPECT_TRUE(RunCo(IsValidMsg(r, 58)));
    EXPECT_TRUE(RunCo(IsValidMsg(r, 58)));  // nothing was consumed
    EXPECT_FALSE(RunCo(IsValidMsg(r, 57)));
    auto m = RunCo(Decode(r));
    ASSERT_TRUE(m);
    // Decode took the only message, so this call meets the end of the stream and logs the second
    // line.
    EXPECT_FALSE(RunCo(IsValidMsg(r, 58)));

    std::ifstream f(tmpl);
    std::stringstream ss;
    ss << f.rdbuf();
    std::remove(tmpl);
    std::string text = ss.str();
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // Each log line starts with a 20-character prefix, which is skipped here and below.
    EXPECT_EQ(text.substr(20, nl - 20), "protocol.IsValidMsg.e2: invalid msg len(58)");
    // Comparing the whole rest of the file also shows that the two successful checks logged
    // nothing.
    EXPECT_EQ(text.substr(nl + 1 + 20), "protocol.IsValidMsg.e1: EOF\n");
}

TEST(WireIo, WriteToSendsTheEncodedMessageOnce) {
    ChunkSource src{kIsMaster, 4096};
    BufReader<ChunkSource> r(src);
    auto m = RunCo(Decode(r));
    ASSERT_TRUE(m);
    VecSink sink;
    auto st = RunCo(WriteTo(*m, sink));
    ASSERT_TRUE(st);
    Bytes want = kIsMaster;
    // Offset 16 is the low byte of the little-endian flags, right after the header: 0x22 | 0x04 =
    // 0x26. Everything else must go out unchanged.
    want[16] = 0x26;  // flags 0x22 go out with SlaveOk added
    EXPECT_EQ(sink.got, want);
    EXPECT_EQ(sink.writes, 1);
}

// The sessions and member connections refuse OP_MSG as an unknown opcode unless they ask
// for it; either way the whole message is consumed.
TEST(WireIo, OpMsgIsDecodedOnlyWhenAskedFor) {
    // An OP_MSG with checksum: body {insert: "c", $db: "d"}, sequence "x" with no document.
    const Bytes opMsg =
        Hex("3e0000000700000000000000dd070000"
            "01000000"
            "001e00000002696e7365727400020000006300022464620002000000640000"
            "01060000007800"
            "6cecfb41");
    // The same bytes appear on both sides of a good message, so the refusal and the acceptance
    // differ only in the arguments to Decode.
    ChunkSource src{Cat({opMsg, kIsMaster, opMsg}), 7};
    BufReader<ChunkSource> r(src);
    auto refused = RunCo(Decode(r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "protocol.(*Message).parse.e1: unknow opCode(2013)");
    auto next = RunCo(Decode(r));
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next->rawBuf, kIsMaster);
    // SIZE_MAX is a limit no length can exceed; it is passed to reach the third parameter.
    auto accepted = RunCo(Decode(r, SIZE_MAX, OpMsg::Accept));
    ASSERT_TRUE(accepted) << accepted.error().text;
    EXPECT_TRUE(accepted->Is("insert"));
    VecSink sink;
    ASSERT_TRUE(RunCo(WriteTo(*accepted, sink)));
    EXPECT_EQ(sink.got, opMsg);  // relayed with its checksum
    EXPECT_EQ(sink.writes, 1);
}

}  // namespace
}  // namespace pellux::internal
