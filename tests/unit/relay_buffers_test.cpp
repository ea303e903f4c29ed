// Relaying without copies: UnchangedRaw (when a decoded message can go out as the bytes it
// was read into), the per-thread spare message buffers, the reader's spare storage and
// WriteTo of changed and unchanged messages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "hex.hpp"
#include "internal/wire_io.hpp"

namespace pellux::internal {
namespace {

using pellux::test::Hex;

// OP_REPLY, request id 7, responseTo 5, cursor id 0, two documents {ok: 1} and {n: 2}.
const Bytes kReply =
    Hex("3d000000070000000500000001000000"
        "00000000000000000000000000000000"
        "02000000"
        "0d000000106f6b000100000000"
        "0c000000106e000200000000");

// OP_QUERY on db.$cmd with flags 4 (what a forwarded query carries) and {find: "c"}.
const Bytes kQueryFlags4 =
    Hex("350000000100000000000000d4070000"
        "04000000"
        "64622e24636d6400"
        "00000000ffffffff"
        "110000000266696e640002000000630000");

// Parsing needs a shared buffer, so the bytes are copied into one that the message can keep as
// rawBuf. A parse failure is recorded with its error text and an empty Message comes back, so
// callers that index Docs check its size first.
Message Decoded(const Bytes& b) {
    auto m = ParseMessage(std::make_shared<const Bytes>(b));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
    return m ? std::move(*m) : Message{};
}

TEST(UnchangedRaw, DecodedMessageAsReadAndAfterEachKindOfChange) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
        bool unchanged;
        bool sameEncoding = false;  // changed in memory only: still counted as changed
    };
    // Each change runs on a freshly decoded kReply, so one case cannot affect the next. The list
    // covers header fields, body fields, the document list and single documents, since a change
    // missed in any of them would send out stale bytes.
    const std::vector<Case> cases = {
        {"as decoded", [](Message&) {}, true},
        {"request id", [](Message& m) { m.Header.RequestID = 8; }, false},
        {"length field", [](Message& m) { m.Header.MessageLength += 1; }, false},
        {"cursor id", [](Message& m) { std::get<Reply>(m.Op).CursorID = 9; }, false},
        {"returned count", [](Message& m) { std::get<Reply>(m.Op).NumberReturned = 1; }, false},
        {"document dropped", [](Message& m) { m.Docs.pop_back(); }, false},
        {"documents swapped", [](Message& m) { std::swap(m.Docs[0], m.Docs[1]); }, false},
        {"document copied elsewhere",
         [](Message& m) { m.Docs[1] = *Doc::FromBytes(m.Docs[1].Raw()); }, false, true},
        {"document edited", [](Message& m) { m.Docs[0].Append("x", Value::Int(1)); }, false},
        {"body dropped", [](Message& m) { m.Op = std::monostate{}; }, false},
    };
    for (const auto& c : cases) {
        Message m = Decoded(kReply);
        ASSERT_EQ(m.Docs.size(), 2u);
        c.change(m);
        auto raw = m.UnchangedRaw();
        auto encoded = m.toBytes();
        ASSERT_TRUE(encoded.has_value()) << c.name;
        if (c.unchanged) {
            // Comparing addresses, not only contents, proves the view lies in the buffer the
            // message was read into.
            EXPECT_EQ(raw.data(), m.rawBuf->data()) << c.name;
            EXPECT_EQ(Bytes(raw.begin(), raw.end()), *encoded) << c.name;
        } else {
            EXPECT_TRUE(raw.empty()) << c.name;
            // Only the document copied elsewhere encodes to the original bytes again. It still
            // counts as changed because its bytes no longer lie in the message's own buffer.
            EXPECT_EQ(*encoded == kReply, c.sameEncoding) << c.name;
        }
    }
}

TEST(UnchangedRaw, QueriesAndBuiltMessages) {
    // A decoded query carries flags 4 whatever it was sent with: only a query sent with
    // flags 4 is unchanged.
    Message q = Decoded(kQueryFlags4);
    EXPECT_EQ(Bytes(q.UnchangedRaw().begin(), q.UnchangedRaw().end()), kQueryFlags4);
    Bytes flags0 = kQueryFlags4;
    // Offset 16 is the first byte after the 16-byte header, the low byte of the little-endian
    // flags, so this turns flags 4 into 0. Decoding and encoding then gives flags 4 again, which
    // is why the original bytes cannot be relayed as they are.
    flags0[16] = 0;
    Message q0 = Decoded(flags0);
    EXPECT_TRUE(q0.UnchangedRaw().empty());
    EXPECT_EQ(*q0.toBytes(), kQueryFlags4);
    // The new name is as long as the old one, so the change shows in the content of the name and
    // not in any length.
    std::get<Query>(q.Op).FullCollectionName = "db.$cmx";
    EXPECT_TRUE(q.UnchangedRaw().empty());

    Message built;
    built.Header.OpCode.v = OpCode::Reply;
    built.Op = Reply{};
    EXPECT_TRUE(built.UnchangedRaw().empty());
    // An undecoded body (OP_MSG here) is its raw buffer, as AppendTo writes it.
    Bytes msg = Hex("140000000100000000000000e803000000000000");
    Message opMsg = Decoded(msg);
    EXPECT_EQ(Bytes(opMsg.UnchangedRaw().begin(), opMsg.UnchangedRaw().end()), msg);
}

TEST(MessageBuffer, ReusedOnlyWhenNothingElseHoldsIt) {
    auto a = MessageBuffer(100);
    ASSERT_EQ(a->size(), 100u);
    // Kept only to compare addresses. It is not dereferenced, because the buffer may have gone
    // back to the spares by then.
    const Bytes* first = a.get();
    (*a)[99] = 0x5a;
    SharedBytes held = a;  // a decoded message keeps its buffer
    a.reset();
    auto b = MessageBuffer(100);
    EXPECT_NE(b.get(), first);  // still referenced: never handed out again
    held.reset();
    b.reset();
    // Two buffers were released, the first one and the one b held, and the test does not fix which
    // is handed out first. Taking two covers either order.
    auto c = MessageBuffer(100);
    auto d = MessageBuffer(100);
    EXPECT_TRUE(c.get() == first || d.get() == first);  // released: reused
    auto& reused = c.get() == first ? c : d;
    EXPECT_EQ(reused->size(), 100u);
    // The byte written through a is still there after reuse. Code that takes a buffer must
    // therefore fill all of it before reading from it.
    EXPECT_EQ((*reused)[99], 0x5a);  // not zero-filled
    c.reset();
    d.reset();

    // One byte above kSpareBufferMax is the smallest size that must not be kept as a spare.
    auto big = MessageBuffer(kSpareBufferMax + 1);
    const Bytes* bigAt = big.get();
    big.reset();
    auto again = MessageBuffer(kSpareBufferMax + 1);
    auto small = MessageBuffer(10);
    EXPECT_NE(small.get(), bigAt);  // a large buffer is never a spare
    EXPECT_EQ(again->size(), kSpareBufferMax + 1);
}

// A decoded document tests its keys with shortcuts; a built one compares every key in
// full. Both must answer alike, for ASCII names and names with multi-byte characters.
TEST(HasKey, DecodedAnswersLikeBuilt) {
    // The Kelvin sign key is five bytes long while the name "key" has three, so a shortcut on
    // length or first byte could disagree with a full case-insensitive comparison. Literals such
    // as "\xaa" "ey" are split because e is a hex digit and would otherwise be read as part of the
    // escape.
    const std::vector<std::string> keys = {"isMaster",
                                           "ISMASTER",
                                           "find",
                                           "findOne",
                                           "",
                                           "\xc3\x84rger",  // "Ärger"
                                           "\xe2\x84\xaa"
                                           "ey",  // Kelvin sign + "ey"
                                           "k",
                                           "\xc4\xb0"
                                           "d",
                                           "getmore",
                                           "\xff\xfe",
                                           "cursor_",
                                           "Cursor"};
    // Besides case variants, the names hold near misses one letter shorter or longer, the empty
    // name and bytes that are not valid UTF-8.
    const std::vector<std::string> names = {"ismaster",
                                            "isMaster",
                                            "ismaste",
                                            "ismasterx",
                                            "find",
                                            "findone",
                                            "findOne",
                                            "",
                                            "\xc3\xa4rger",
                                            "\xc3\x84RGER",
                                            "Key",
                                            "key",
                                            "K",
                                            "\xe2\x84\xaa"
                                            "EY",
                                            "id",
                                            "\xc4\xb0"
                                            "D",
                                            "\xc4\xb0"
                                            "d",
                                            "getMore",
                                            "\xff\xfe",
                                            "\xff\xfd",
                                            "cursor",
                                            "CURSOR_"};
    for (const auto& k : keys) {
        Doc built;
        // The tested key comes second, so a lookup has to step over another element before it
        // reaches it.
        built.Append("a", Value::Int(1)).Append(k, Value::Int(2));
        auto decoded = Doc::FromBytes(*built.toBytes());
        ASSERT_TRUE(decoded.has_value());
        // Without this check both sides might answer from built documents, and the comparison
        // would show nothing about the raw lookup.
        ASSERT_TRUE(decoded->IsRaw());
        for (const auto& n : names)
            EXPECT_EQ(decoded->HasKey(n), built.HasKey(n)) << "key " << k << " name " << n;
    }
    // The answers themselves for the routing names.
    auto d = Doc::FromBytes(*Doc().Append("FindOne", Value::Int(1)).toBytes());
    // The key is "FindOne": letter case is ignored, but a mere prefix or a longer name does not
    // match.
    EXPECT_TRUE(d->HasKey("findOne"));
    EXPECT_FALSE(d->HasKey("find"));
    EXPECT_FALSE(d->HasKey("findOnE2"));
}

// Gives BufReader a source to be built on. A read would report end of input at once, and the test
// below does not read.
struct NullSource {
    asio::awaitable<Result<size_t>> ReadSome(uint8_t*, size_t) { co_return FailEof(); }
};

TEST(BufReader, HeapReaderReusesTheStorageFreedLast) {
    NullSource src;
    auto r1 = std::make_unique<BufReader<NullSource>>(src);
    void* at = r1.get();
    r1.reset();
    auto r2 = std::make_unique<BufReader<NullSource>>(src);
    // r2 is still alive here, so r3 has to get storage of its own. Handing the same spare out
    // twice would let two readers overwrite each other.
    auto r3 = std::make_unique<BufReader<NullSource>>(src);
    EXPECT_EQ(static_cast<void*>(r2.get()), at);
    EXPECT_NE(static_cast<void*>(r3.get()), at);
    EXPECT_EQ(r2->Buffered(), 0u);
}

// Each write replaces got, so a comparison with a whole message passes only if the last WriteAll
// carried all of it. The address in from tells a relayed buffer from a freshly encoded one and is
// only compared, since an encoded buffer may be gone after the write.
struct VecSink {
    Bytes got;
    const uint8_t* from = nullptr;
    asio::awaitable<Status> WriteAll(std::span<const uint8_t> b) {
        got.assign(b.begin(), b.end());
        from = b.data();
        co_return Status{};
    }
};

// Runs the coroutine to its end on a context of its own. The lambda may capture by reference
// because io.run() returns only when no work is left, and by then out has been filled.
Status RunWrite(const Message& m, VecSink& sink) {
    asio::io_context io;
    std::optional<Status> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await WriteTo(m, sink); }, asio::detached);
    io.run();
    return *out;
}

TEST(WriteTo, UnchangedFromItsBufferChangedEncoded) {
    Message m = Decoded(kReply);
    VecSink sink;
    ASSERT_TRUE(RunWrite(m, sink).has_value());
    EXPECT_EQ(sink.got, kReply);
    EXPECT_EQ(sink.from, m.rawBuf->data());  // no copy

    std::get<Reply>(m.Op).CursorID = 0x0102;
    ASSERT_TRUE(RunWrite(m, sink).has_value());
    Bytes want = kReply;
    // The cursor id starts at offset 20, after the 16-byte header and 4 bytes of flags. It is
    // little-endian, so 0x0102 puts 02 at offset 20 and 01 at 21.
    want[20] = 0x02;
    want[21] = 0x01;
    EXPECT_EQ(sink.got, want);
    EXPECT_NE(sink.from, m.rawBuf->data());
}

}  // namespace
}  // namespace pellux::internal
