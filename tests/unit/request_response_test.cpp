// Handshake, isMaster rewriting in both directions and the reject reply, checked byte for
// byte against hand-assembled wire messages.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cmath>
#include <cstring>
#include <string>

#include "build_info.hpp"
#include "hex.hpp"
#include "internal/handshake_io.hpp"
#include "internal/request.hpp"
#include "internal/response.hpp"

namespace pellux::internal {
namespace {

using pellux::test::Hex;
using pellux::test::ToHex;

// Encodes m and returns the bytes as hex for comparison with a fixture. A failed encoding is
// recorded as a non-fatal failure and yields an empty string, so the caller's comparison against a
// non-empty fixture fails too and the test goes on without touching an empty result.
std::string WireHex(const Message& m) {
    auto b = m.toBytes();
    EXPECT_TRUE(b.has_value());
    return b ? ToHex(*b) : std::string();
}

// Serialises a message built in memory and decodes it again, as it would arrive.
Message Arrive(Message m) {
    // The builders in these tests leave the length in the header at 0, so it has to be computed
    // before encoding, since the decoder below gets nothing but the bytes. m is taken by value, so
    // the caller's message keeps its own header.
    EXPECT_TRUE(m.resetHeadLen().has_value());
    auto b = m.toBytes();
    EXPECT_TRUE(b.has_value());
    auto decoded = ParseMessage(std::make_shared<Bytes>(*b));
    EXPECT_TRUE(decoded.has_value()) << decoded.error().text;
    return *decoded;
}

// Runs one coroutine to its end and hands back its result, so a plain test body can call awaitable
// code. The io_context is private to the call, and run() returns once the coroutine has finished
// because FakeConn waits for no outside event. An exception thrown inside the coroutine comes out
// of get().
template <class T>
T RunCoro(asio::awaitable<T> a) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
    // Must come before get(): co_spawn only queues the coroutine, and on this single thread a
    // get() without run() would block forever.
    ctx.run();
    return f.get();
}

// A member connection in memory: what is written is kept, reads come from a script.
struct FakeConn {
    // The whole scripted input. Left empty, the connection reports end of stream on its first
    // read.
    Bytes input;
    // Offset of the next unread input byte, at most input.size(). It is not rewound, so a test
    // that wants the script from the start needs a new FakeConn.
    size_t pos = 0;
    Bytes written;
    // When set, a write fails with this error and nothing is added to written.
    std::optional<Error> writeErr;

    // Serves up to n bytes from the script. A caller asking for more than is left gets a short
    // count first and end of stream on the following call: with 10 bytes left and n = 16 it
    // returns 10, then EOF.
    asio::awaitable<Result<size_t>> ReadSome(uint8_t* p, size_t n) {
        if (pos == input.size()) co_return FailEof();
        size_t k = std::min(n, input.size() - pos);
        std::memcpy(p, input.data() + pos, k);
        pos += k;
        co_return k;
    }
    // Appends, so several writes end up in written as one continuous stream and a test can't tell
    // how the sender split them.
    asio::awaitable<Status> WriteAll(std::span<const uint8_t> b) {
        if (writeErr) co_return std::unexpected(*writeErr);
        written.insert(written.end(), b.begin(), b.end());
        co_return Status{};
    }
};

// The handshake as sent by a gcc 12.2.0 build for amd64 Linux without credentials: 16
// header bytes, 23 query bytes, 205 document bytes.
constexpr std::string_view kHandshakeHex =
    "f40000000100000000000000d40700000400000061646d696e2e24636d640000"
    "00000001000000cd0000000869736d6173746572000103636c69656e7400b500"
    "000002706c6174666f726d001f000000676363205631322e322e302c204c452c"
    "2070656c6c75783a20302e302e3100036472697665720026000000026e616d65"
    "0004000000676363000276657273696f6e0006000000302e302e310000036f73"
    "0051000000026172636869746563747572650006000000616d64363400026e61"
    "6d6500060000006c696e757800027479706500060000006c696e757800027665"
    "7273696f6e000700000031362e352e3000000000";

// The same build logging in as pellux on admin: the document above followed by
// saslSupportedMechs: "admin.pellux" (37 more document bytes).
constexpr std::string_view kLoginHandshakeHex =
    "190100000100000000000000d40700000400000061646d696e2e24636d640000"
    "00000001000000f20000000869736d6173746572000103636c69656e7400b500"
    "000002706c6174666f726d001f000000676363205631322e322e302c204c452c"
    "2070656c6c75783a20302e302e3100036472697665720026000000026e616d65"
    "0004000000676363000276657273696f6e0006000000302e302e310000036f73"
    "0051000000026172636869746563747572650006000000616d64363400026e61"
    "6d6500060000006c696e757800027479706500060000006c696e757800027665"
    "7273696f6e000700000031362e352e30000000027361736c537570706f727465"
    "644d65636873000d00000061646d696e2e70656c6c75780000";

// The handshake document carries the architecture, the operating system and the compiler version,
// so the two hex fixtures above can match only where all of these are the same. On other builds
// the byte comparison is left out.
bool IsFixtureBuild() {
    return std::string(build::kArch) == "amd64" && std::string(build::kOS) == "linux" &&
           __GNUC__ == 12 && __GNUC_MINOR__ == 2 && __GNUC_PATCHLEVEL__ == 0;
}

// Runs on every build, unlike the byte fixtures: the expected values come from the same build
// constants and compiler macros. For gcc 12.2.0 the platform string is "gcc V12.2.0, LE, pellux:
// 0.0.1", 30 characters, stored in the fixture with length 0x1f because BSON counts the trailing
// zero byte.
TEST(Handshake, DocumentNamesThisBuild) {
    Doc d = HandshakeDoc();
    auto client = d.GetValue("client");
    // Fatal assertion, because the following lines dereference the value and read it as a
    // document. The same guard stands before the later nested lookups of platform and os.
    ASSERT_TRUE(client && client->Is<Doc>());
    auto platform = client->As<Doc>().GetValue("platform");
    ASSERT_TRUE(platform && platform->Is<std::string>());
    std::string want = "gcc V" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) +
                       "." + std::to_string(__GNUC_PATCHLEVEL__) + ", LE, pellux: 0.0.1";
    EXPECT_EQ(platform->As<std::string>(), want);
    auto os = client->As<Doc>().GetValue("os");
    ASSERT_TRUE(os && os->Is<Doc>());
    EXPECT_EQ(os->As<Doc>().GetValue("architecture")->As<std::string>(), build::kArch);
    EXPECT_EQ(os->As<Doc>().GetValue("type")->As<std::string>(), build::kOS);
}

// Checks the structure of the request on every build and its exact bytes on the fixture build. An
// empty saslUser must leave saslSupportedMechs out of the document altogether, not send it as an
// empty string.
TEST(Handshake, RequestBytes) {
    struct Case {
        std::string saslUser;
        std::string_view hex;
    } cases[] = {{"", kHandshakeHex}, {"admin.pellux", kLoginHandshakeHex}};
    for (const auto& c : cases) {
        auto m = BuildIsMasterReq(1, HandshakeDoc(c.saslUser));
        ASSERT_TRUE(m.has_value()) << m.error().text;
        auto doc = m->Docs.at(0).toBytes();
        ASSERT_TRUE(doc.has_value());
        // 39 is the 16 byte header plus 23 bytes of query fields: flags 4, "admin.$cmd" with its
        // zero byte 11, skip 4, return count 4. With the fixture documents that gives 39 + 205 =
        // 244 (0xf4) and 39 + 242 = 281 (0x119), the first bytes of the two fixtures.
        EXPECT_EQ(m->Header.MessageLength, static_cast<int32_t>(39 + doc->size()));
        auto mechs = m->Docs.at(0).GetValue("saslSupportedMechs");
        EXPECT_EQ(mechs.has_value(), !c.saslUser.empty()) << c.saslUser;
        if (mechs) {
            EXPECT_EQ(mechs->As<std::string>(), c.saslUser);
        }
        // Placed after the structural checks so that they still run for both users on other
        // builds.
        if (!IsFixtureBuild()) continue;
        EXPECT_EQ(WireHex(*m), c.hex) << c.saslUser;
    }
    // Marks the test as skipped rather than passed when the bytes were not compared. It stands
    // after the loop, so a structural failure found there still counts as a failure.
    if (!IsFixtureBuild()) GTEST_SKIP() << "byte fixtures are for gcc 12.2.0 amd64 linux";
}

// Covers both directions of the exchange: what FirstIsMaster writes must equal the request built
// with id 1, and the scripted reply must come back unchanged, its own request id 99 included.
TEST(Handshake, FirstIsMasterSendsHandshakeAndReturnsReply) {
    Message reply;
    // The header fields are length, request id, responseTo and opcode. responseTo 1 answers the id
    // that FirstIsMaster sends.
    reply.Header = {0, 99, 1, OpCode{OpCode::Reply}};
    reply.Op = Reply{0, 0, 0, 1};
    Doc d;
    d.Append("ismaster", true);
    d.Append("ok", 1.0);
    reply.Docs.push_back(d);
    // Fills in the length that the header leaves at 0. The reply is read from a byte stream here,
    // where the length is what tells the reader how far the message goes.
    ASSERT_TRUE(reply.resetHeadLen().has_value());

    for (std::string saslUser : {"", "admin.pellux"}) {
        // A new connection for each user, since the read position and the recorded writes carry
        // over between calls.
        FakeConn conn;
        conn.input = *reply.toBytes();
        auto got = RunCoro(FirstIsMaster(conn, saslUser));
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(got->Header.RequestID, 99);
        EXPECT_EQ(WireHex(*got), ToHex(conn.input));
        auto want = BuildIsMasterReq(1, HandshakeDoc(saslUser));
        EXPECT_EQ(ToHex(conn.written), WireHex(*want)) << saslUser;
    }
}

// Three ways the exchange can break: the write fails, the member closes without answering, or the
// answer can't be parsed. The first adds a prefix to the text and keeps the error kind; the end of
// stream passes through with its bare text "EOF".
TEST(Handshake, FirstIsMasterErrors) {
    FakeConn broken;
    broken.writeErr = Error{ErrKind::Network, "connection reset by peer"};
    auto w = RunCoro(FirstIsMaster(broken, "admin.pellux"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, "request.FirstIsMaster.e2: connection reset by peer");
    EXPECT_EQ(w.error().kind, ErrKind::Network);

    // No input and no write error, so the request goes out and the first read finds the end of the
    // stream.
    FakeConn silent;
    auto r = RunCoro(FirstIsMaster(silent, ""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "EOF");
    EXPECT_EQ(r.error().kind, ErrKind::Eof);

    FakeConn unknownOp;
    // The length field says 16, just the header, so the parser has the whole message and must
    // reject it for its opcode: dd 07 read in little-endian order is 0x07dd, or 2013.
    unknownOp.input = Hex("100000000100000000000000dd070000");  // OP_MSG header only
    auto u = RunCoro(FirstIsMaster(unknownOp, ""));
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().text, "protocol.(*Message).parse.e1: unknow opCode(2013)");
}

// Builds a driver's OP_QUERY handshake with key as the first element, which makes it the command
// name. The client metadata and the second document, a field selector, are there so that the
// rewrite has something to drop.
Message ClientIsMaster(std::string key) {
    Doc app;
    app.Append("name", std::string("x"));
    Doc driver;
    driver.Append("name", std::string("PyMongo"));
    driver.Append("version", std::string("3.11.0"));
    Doc os;
    os.Append("type", std::string("Linux"));
    Doc client;
    client.Append("application", app);
    client.Append("driver", driver);
    client.Append("os", os);
    Doc q;
    q.Append(std::move(key), true);
    q.Append("client", client);
    Doc selector;
    selector.Append("isMaster", int32_t{1});
    Message m;
    m.Header = {0, 0x1234, 0, OpCode{OpCode::Query}};
    // Flags 0x20 without the slaveOk bit (4), so a test can see that the rewrite adds the bit and
    // keeps the one already set.
    m.Op = Query{0x20, "admin.$cmd", 0, -1};
    m.Docs = {q, selector};
    return Arrive(m);
}

// The command name is matched without regard to case, and the three spellings give identical bytes
// with the name written as isMaster. The request shrinks to 16 + 23 + 19 = 58 bytes, as client
// metadata and field selector are gone. Request id 0x1234 and return count -1 stay, and the flags
// become 0x20 | 4 = 0x24.
TEST(RewriteIsMasterReq, BareIsMasterKeepsClientHeaderAndQueryFlagsWithSlaveOk) {
    constexpr std::string_view want =
        "3a0000003412000000000000d40700002400000061646d696e2e24636d640000"
        "000000ffffffff130000001069734d6173746572000100000000";
    for (const char* key : {"isMaster", "ISMASTER", "ismaster"}) {
        Message req = ClientIsMaster(key);
        ASSERT_TRUE(req.Is("ismaster"));
        auto m = RewriteIsMasterReq(req);
        ASSERT_TRUE(m.has_value()) << m.error().text;
        EXPECT_EQ(m->Header.MessageLength, 58);
        EXPECT_EQ(WireHex(*m), want) << key;
    }
}

// Wraps d in an OP_REPLY from a member: id 77, responseTo 0x1234 (the id used by ClientIsMaster),
// flags 8, cursor 0, one document. The message goes through Arrive, so the rewriters get a decoded
// message with a correct length.
Message MemberReply(Doc d) {
    Message m;
    m.Header = {0, 77, 0x1234, OpCode{OpCode::Reply}};
    m.Op = Reply{8, 0, 0, 1};
    m.Docs = {std::move(d)};
    return Arrive(m);
}

// Milliseconds since the epoch. The odd 123 at the end shows that no precision is lost; in the
// expected bytes it appears as 7b806e8774010000.
constexpr int64_t kTime = 1600000000123;

// The replica set fields (secondary, setName, hosts) must vanish and ismaster must turn true, so
// the client sees one writable server. The header ids and reply flags of the member are kept.
TEST(RewriteProxyIsMasterRes, SecondaryReplyBecomesStandalonePrimary) {
    Doc d;
    d.Append("ismaster", false);
    d.Append("secondary", true);
    d.Append("setName", std::string("rs0"));
    d.Append("hosts",
             Value::MakeArray({std::string("10.0.0.1:27017"), std::string("10.0.0.2:27017")}));
    d.Append("maxBsonObjectSize", int32_t{16777216});
    d.Append("maxMessageSizeBytes", int32_t{48000000});
    d.Append("maxWriteBatchSize", int32_t{100000});
    d.Append("localTime", DateTime{kTime});
    d.Append("maxWireVersion", int32_t{5});
    d.Append("minWireVersion", int32_t{0});
    d.Append("readOnly", false);
    d.Append("ok", 1.0);
    auto m = RewriteProxyIsMasterRes(MemberReply(d));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    // 16 header bytes, 20 reply bytes (flags 4, cursor 8, startingFrom 4, numberReturned 4) and
    // the 169 byte document: 205, or 0xcd on the wire.
    EXPECT_EQ(m->Header.MessageLength, 205);
    EXPECT_EQ(m->Docs.at(0).toBytes()->size(), 169u);
    EXPECT_EQ(WireHex(*m),
              "cd0000004d000000341200000100000008000000000000000000000000000000"
              "01000000a90000000869736d61737465720001106d617842736f6e4f626a6563"
              "7453697a650000000001106d61784d65737361676553697a6542797465730000"
              "6cdc02106d61785772697465426174636853697a6500a0860100096c6f63616c"
              "54696d65007b806e8774010000106d61785769726556657273696f6e00050000"
              "00106d696e5769726556657273696f6e000000000008726561644f6e6c790000"
              "016f6b00000000000000f03f00");
}

// A field absent from the member's reply is filled with a default instead of being left out, so
// the result has the same 205 bytes in the same order as the full reply, differing only in the
// localTime value.
TEST(RewriteProxyIsMasterRes, MissingReadOnlyAndLocalTimeStillGiveNineFields) {
    Doc d;
    d.Append("ismaster", true);
    d.Append("maxBsonObjectSize", int32_t{16777216});
    d.Append("maxMessageSizeBytes", int32_t{48000000});
    d.Append("maxWriteBatchSize", int32_t{100000});
    d.Append("maxWireVersion", int32_t{5});
    d.Append("minWireVersion", int32_t{0});
    d.Append("ok", 1.0);
    auto m = RewriteProxyIsMasterRes(MemberReply(d));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    // localTime is 0001-01-01T00:00:00Z (-62135596800000 ms), readOnly false.
    EXPECT_EQ(WireHex(*m),
              "cd0000004d000000341200000100000008000000000000000000000000000000"
              "01000000a90000000869736d61737465720001106d617842736f6e4f626a6563"
              "7453697a650000000001106d61784d65737361676553697a6542797465730000"
              "6cdc02106d61785772697465426174636853697a6500a0860100096c6f63616c"
              "54696d65000028d3ed7cc7ffff106d61785769726556657273696f6e00050000"
              "00106d696e5769726556657273696f6e000000000008726561644f6e6c790000"
              "016f6b00000000000000f03f00");
}

// Each case puts one element into a member reply and checks the one rewritten element.
struct Conversion {
    // Becomes the suffix of the test's name, so it has to be unique in the list and made of
    // letters, digits or underscores.
    const char* name;
    // The element to set in the member's reply and to look up again in the rewritten one.
    const char* key;
    Value in;
    Value out;
};

class RewriteConversion : public ::testing::TestWithParam<Conversion> {};

// The member's document holds a single element, yet the result must have nine in a fixed order,
// the other eight taking their defaults. That the order holds whichever field is present shows it
// comes from the rewriter and not from the input.
TEST_P(RewriteConversion, ElementTakesItsFixedKind) {
    const Conversion& c = GetParam();
    Doc d;
    d.Append(c.key, c.in);
    auto m = RewriteProxyIsMasterRes(MemberReply(d));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    const Doc& out = m->Docs.at(0);
    auto elems = out.Elements();
    // Fatal, since the loop below indexes nine elements.
    ASSERT_EQ(elems.size(), 9u);
    const char* order[] = {"ismaster",          "maxBsonObjectSize", "maxMessageSizeBytes",
                           "maxWriteBatchSize", "localTime",         "maxWireVersion",
                           "minWireVersion",    "readOnly",          "ok"};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(elems[i].Name, order[i]);
    auto got = out.GetValue(c.key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Type(), c.out.Type());
    // Puts both values under the same key in otherwise empty documents and compares the encodings.
    // This makes the comparison exact down to the bytes without needing an equality operator on
    // Value; the type check before it gives a clearer message when only the kind is wrong.
    Doc a, b;
    a.Append("v", *got);
    b.Append("v", c.out);
    EXPECT_EQ(ToHex(*a.toBytes()), ToHex(*b.toBytes()));
}

// The rules by field: ok becomes a double, with a string giving 0.0. Sizes and wire versions are
// cut toward zero (-3.7 gives -3), stored as int32 if they fit and int64 otherwise (3e9 exceeds
// 2147483647), with NaN and strings giving 0. readOnly is true for a non-zero number and false for
// a string. localTime accepts only a DateTime; an int64 with the same number gives the default
// date. ismaster is true even when the member says false.
INSTANTIATE_TEST_SUITE_P(
    All, RewriteConversion,
    ::testing::Values(
        Conversion{"OkInt32", "ok", int32_t{1}, 1.0}, Conversion{"OkInt64", "ok", int64_t{1}, 1.0},
        Conversion{"OkBool", "ok", true, 1.0}, Conversion{"OkString", "ok", std::string("1"), 0.0},
        Conversion{"IsmasterFalseForced", "ismaster", false, true},
        Conversion{"SizeDoubleCut", "maxBsonObjectSize", 16777216.9, int32_t{16777216}},
        Conversion{"SizeNegativeDoubleCut", "maxWriteBatchSize", -3.7, int32_t{-3}},
        Conversion{"SizeInt64Fits", "maxWriteBatchSize", int64_t{5}, int32_t{5}},
        Conversion{"SizeInt64Large", "maxMessageSizeBytes", int64_t{1} << 40, int64_t{1} << 40},
        Conversion{"SizeDoubleLarge", "maxMessageSizeBytes", 3e9, int64_t{3000000000}},
        Conversion{"SizeDoubleNaN", "maxMessageSizeBytes", std::nan(""), int32_t{0}},
        Conversion{"WireBool", "maxWireVersion", true, int32_t{1}},
        Conversion{"WireString", "minWireVersion", std::string("5"), int32_t{0}},
        Conversion{"ReadOnlyInt", "readOnly", int32_t{2}, true},
        Conversion{"ReadOnlyDoubleZero", "readOnly", 0.0, false},
        Conversion{"ReadOnlyString", "readOnly", std::string("yes"), false},
        Conversion{"LocalTimeKept", "localTime", DateTime{kTime}, DateTime{kTime}},
        Conversion{"LocalTimeWrongKind", "localTime", int64_t{kTime}, DateTime{-62135596800000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Passed in directly without Arrive, so the rewriter itself meets the empty document list. It must
// return an error rather than invent a reply from defaults. Only the prefix of the text is fixed.
TEST(RewriteProxyIsMasterRes, ReplyWithoutDocumentFails) {
    Message m;
    m.Header = {36, 1, 2, OpCode{OpCode::Reply}};
    m.Op = Reply{};
    auto r = RewriteProxyIsMasterRes(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("response.RewriteProxyIsMasterRes.e1: "));
}

// Shared by the query and insert tests, since the reply depends on the request's id and not on its
// kind. Length 96 is 16 + 20 + 60. The document's 60 bytes are 4 for its length, 5 for ok, 26 for
// errmsg, 24 for $err and 1 for the end; each string length is 14, 13 characters plus the zero
// byte.
constexpr std::string_view kReject7 =
    "60000000010000000700000001000000"  // header: length 96, id 1, responseTo 7, OP_REPLY
    "02000000000000000000000000000000"  // flags 2, cursor 0, startingFrom 0
    "01000000"                          // numberReturned 1
    "3c000000086f6b0000"                // document of 60 bytes, ok: false
    "026572726d7367000e000000726571"    // errmsg: "req count max"
    "20636f756e74206d617800"
    "022465727200"  // $err: "req count max"
    "0e00000072657120636f756e74206d61780000";

// What a member of wire version `wire` answers to isMaster, as a secondary of set rs0.
Doc ModernMemberDoc(int32_t wire, bool sessions) {
    Doc d;
    d.Append("ismaster", false);
    d.Append("secondary", true);
    d.Append("setName", std::string("rs0"));
    d.Append("hosts", Value::MakeArray({std::string("10.0.0.1:27017")}));
    d.Append("topologyVersion", Doc());
    d.Append("maxBsonObjectSize", int32_t{16777216});
    d.Append("maxMessageSizeBytes", int32_t{48000000});
    d.Append("maxWriteBatchSize", int32_t{100000});
    d.Append("localTime", DateTime{kTime});
    // Left out entirely when sessions is false, because the rewriter decides by the presence of
    // the field.
    if (sessions) d.Append("logicalSessionTimeoutMinutes", int32_t{30});
    d.Append("connectionId", int32_t{555});  // the member's own connection, never shown
    d.Append("maxWireVersion", wire);
    d.Append("minWireVersion", int32_t{0});
    d.Append("saslSupportedMechs", Value::MakeArray({std::string("SCRAM-SHA-256")}));
    d.Append("readOnly", false);
    d.Append("ok", 1.0);
    return d;
}

// Wraps body in an OP_MSG with request id 31, the value that the tests below expect back as
// responseTo.
Message OpMsgRequest(Doc body) {
    auto m = BuildMsg(31, 0, 0, std::move(body));
    EXPECT_TRUE(m);
    return Arrive(*m);
}

// The request decides the wire form and the name of the primary flag: an OP_MSG is answered with
// an OP_MSG although the member's reply is an OP_REPLY, and hello is answered with
// isWritablePrimary instead of ismaster. The member decides whether the session timeout appears.
TEST(RewriteHandshakeRes, FormAndFieldsFollowTheRequestAndTheMember) {
    // The fields common to every case in their fixed order. The primary flag that goes before them
    // is not in this list, because its name varies; each case gives it as the first entry of
    // wantKeys.
    const std::vector<std::string> nine = {
        "maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "localTime",
        "maxWireVersion",    "minWireVersion",      "readOnly",          "ok"};
    struct C {
        const char* name;
        Message request;
        HandshakeExtras extras;
        int32_t wire;
        bool sessions;
        bool wantMsg;
        // Order matters: the first entry is expected at the front of the document, the rest after
        // the common fields.
        std::vector<std::string> wantKeys;  // besides the nine fields
    };
    Doc hello;
    hello.Append("hello", int32_t{1});
    hello.Append("$db", std::string("admin"));
    Doc isMaster;
    isMaster.Append("isMaster", int32_t{1});
    // The two wire 5 cases mark the border for connectionId: an OP_QUERY isMaster to such a member
    // gets just the old fields, while a hello to the same member does get a connectionId. At wire
    // 9 the OP_QUERY isMaster gets it too.
    const C cases[] = {
        {"OP_MSG hello, wire 13",
         OpMsgRequest(hello),
         {true, false, 9},
         13,
         true,
         true,
         {"isWritablePrimary", "connectionId", "logicalSessionTimeoutMinutes"}},
        {"OP_MSG isMaster with helloOk",
         OpMsgRequest(isMaster),
         {false, true, 9},
         9,
         true,
         true,
         {"ismaster", "helloOk", "connectionId", "logicalSessionTimeoutMinutes"}},
        {"OP_QUERY isMaster, wire 9",
         ClientIsMaster("isMaster"),
         {false, false, 4},
         9,
         true,
         false,
         {"ismaster", "connectionId", "logicalSessionTimeoutMinutes"}},
        {"OP_QUERY isMaster, wire 5: the reply of old",
         ClientIsMaster("isMaster"),
         {false, false, 4},
         5,
         false,
         false,
         {"ismaster"}},
        {"OP_QUERY hello, wire 5",
         ClientIsMaster("hello"),
         {true, false, 4},
         5,
         false,
         false,
         {"isWritablePrimary", "connectionId"}},
    };
    for (const auto& c : cases) {
        auto m = RewriteHandshakeRes(c.request, MemberReply(ModernMemberDoc(c.wire, c.sessions)),
                                     c.extras);
        ASSERT_TRUE(m) << c.name << ": " << m.error().text;
        EXPECT_EQ(m->Header.OpCode.v, c.wantMsg ? OpCode::Msg : OpCode::Reply) << c.name;
        // An OP_MSG answers the client's request id; an OP_REPLY keeps the member reply's
        // header, which answers the same id.
        EXPECT_EQ(m->Header.ResponseTo, c.wantMsg ? 31 : 0x1234) << c.name;
        // Encodes and decodes the result before looking at it, so the checks apply to what a
        // client would read and a wrong length or form shows up here.
        auto back = ParseMessage(std::make_shared<Bytes>(*m->toBytes()));
        ASSERT_TRUE(back) << c.name;
        std::vector<std::string> keys;
        for (const auto& e : back->Docs.at(0).Elements()) keys.push_back(e.Name);
        // Builds the full expected order: primary flag, common fields, extras. The first case
        // gives isWritablePrimary, the eight common names, then connectionId and
        // logicalSessionTimeoutMinutes, 11 keys in all.
        std::vector<std::string> want = {c.wantKeys.front()};
        want.insert(want.end(), nine.begin(), nine.end());
        want.insert(want.end(), c.wantKeys.begin() + 1, c.wantKeys.end());
        EXPECT_EQ(keys, want) << c.name;
        const Doc& d = back->Docs.at(0);
        // The member's document says ismaster false, so true here shows that the flag is forced
        // and not copied.
        EXPECT_TRUE(d.GetValue(c.wantKeys.front())->As<bool>()) << c.name;
        // The value must be the one from the extras and not the member's 555. Its absence is
        // already covered by the key comparison, as one case expects no connectionId.
        if (auto id = d.GetValue("connectionId")) {
            EXPECT_EQ(id->As<int32_t>(), c.extras.connectionId) << c.name;
        }
    }
}

TEST(RewriteHandshakeRes, ClientMaxWireVersionIsAdvertisedAboveAndBelowTheMembers) {
    struct C {
        const char* name;
        int32_t memberWire;
        bool sessions;
        int64_t setting;
        int64_t wantMax, wantMin, wantMaxMessage;
        bool wantSessions;
    };
    const C cases[] = {
        // A 3.4 member: OP_MSG batches must fold into one legacy command.
        {"wire 5 bridged to 8", 5, false, 8, 8, 0, 16777216 + 8192, false},
        {"wire 9 advertised as 13: no sessions", 9, true, 13, 13, 0, 48000000, false},
        {"setting equal to the member's", 9, true, 9, 9, 0, 48000000, true},
        {"setting below the member's", 9, true, 6, 6, 0, 48000000, true},
        // Legacy drivers on a set that refuses the legacy protocol: no sessions at 5.
        {"wire 17 held to 5", 17, true, 5, 5, 0, 48000000, false},
        {"wire 21 held to 8", 21, true, 8, 8, 0, 48000000, true},
        {"negative setting", 9, true, -1, 9, 0, 48000000, true},
    };
    for (const auto& c : cases) {
        Doc member = ModernMemberDoc(c.memberWire, c.sessions);
        HandshakeExtras x;
        x.connectionId = 3;
        x.clientMaxWireVersion = c.setting;
        auto m = RewriteHandshakeRes(ClientIsMaster("isMaster"), MemberReply(member), x);
        ASSERT_TRUE(m) << c.name;
        const Doc& d = m->Docs.at(0);
        EXPECT_EQ(d.GetValue("maxWireVersion")->As<int32_t>(), c.wantMax) << c.name;
        EXPECT_EQ(d.GetValue("minWireVersion")->As<int32_t>(), c.wantMin) << c.name;
        EXPECT_EQ(d.GetValue("maxMessageSizeBytes")->As<int32_t>(), c.wantMaxMessage) << c.name;
        EXPECT_EQ(d.GetValue("logicalSessionTimeoutMinutes").has_value(), c.wantSessions) << c.name;
        EXPECT_TRUE(d.GetValue("ismaster")->As<bool>()) << c.name;
        EXPECT_EQ(d.GetValue("connectionId")->As<int32_t>(), 3) << c.name;
    }
    // Without the setting, a 3.4 member's legacy client gets the reply of old, byte for byte.
    Doc old = ModernMemberDoc(5, false);
    HandshakeExtras none;
    for (int64_t setting : {0, 5}) {
        none.clientMaxWireVersion = setting;
        auto plain = RewriteHandshakeRes(ClientIsMaster("isMaster"), MemberReply(old), none);
        auto legacy = RewriteProxyIsMasterRes(MemberReply(old));
        ASSERT_TRUE(plain && legacy);
        EXPECT_EQ(*plain->toBytes(), *legacy->toBytes()) << setting;
    }
}

// The OP_MSG counterpart of the byte fixture: same error text and a boolean ok: false, but in the
// form the client used. Flags must be 0, so the client expects neither a checksum nor a further
// message.
TEST(BuildRejectResponse, OpMsgRequestGetsAnOpMsg) {
    Doc body;
    body.Append("ping", int32_t{1});
    body.Append("$db", std::string("admin"));
    Message m = BuildRejectResponse(OpMsgRequest(body));
    // Fatal, because std::get<internal::Msg> further down would throw on another form.
    ASSERT_EQ(m.Header.OpCode.v, OpCode::Msg);
    EXPECT_EQ(m.Header.ResponseTo, 31);
    auto back = ParseMessage(std::make_shared<Bytes>(*m.toBytes()));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<internal::Msg>(back->Op).Flags, 0u);
    EXPECT_EQ(back->Docs.at(0).GetValue("errmsg")->As<std::string>(), "req count max");
    EXPECT_FALSE(back->Docs.at(0).GetValue("ok")->As<bool>());
}

// Request id 7 must turn into responseTo 7. The length is read from the returned message with no
// call to resetHeadLen in between, so BuildRejectResponse has to fill it in itself.
TEST(BuildRejectResponse, QueryRequest) {
    Message req;
    req.Header = {0, 7, 0, OpCode{OpCode::Query}};
    req.Op = Query{4, "db.c", 0, 1};
    Doc q;
    q.Append("find", std::string("c"));
    req.Docs = {q};
    Message m = BuildRejectResponse(Arrive(req));
    EXPECT_EQ(m.Header.MessageLength, 96);
    EXPECT_EQ(WireHex(m), kReject7);
}

TEST(BuildRejectResponse, InsertRequestGetsTheSameReply) {
    // OP_INSERT, requestID 7: flags 0, "db.c", one document {a: int32 1}.
    Bytes raw =
        Hex("2a0000000700000000000000d207000000000000"
            "64622e63000c0000001061000100000000");
    // Sets the low byte of the length from the actual size: header 16, flags 4, "db.c" with its
    // zero byte 5, document 12, together 37. The other three length bytes stay zero, which holds
    // as long as the message is under 256 bytes.
    raw[0] = static_cast<uint8_t>(raw.size());
    auto req = ParseMessage(std::make_shared<Bytes>(raw));
    ASSERT_TRUE(req.has_value()) << req.error().text;
    ASSERT_EQ(req->Header.OpCode, OpCode{OpCode::Insert});
    EXPECT_EQ(WireHex(BuildRejectResponse(*req)), kReject7);
}

// The error a client gets when Pellux cannot serve it through no fault of its own: the
// form follows the request (a command's reply, or a legacy query's QueryFailure).
TEST(BuildUnavailableReply, FormAndFieldsFollowTheRequestAndTheReason) {
    // One body serves both command forms, and the requests all carry id 31, so a single responseTo
    // check fits every case.
    Doc body;
    body.Append("insert", std::string("c"));
    body.Append("$db", std::string("test"));
    const Message msg = OpMsgRequest(body);
    Message cmd;
    cmd.Header = {0, 31, 0, OpCode{OpCode::Query}};
    cmd.Op = Query{0, "test.$cmd", 0, -1};
    cmd.Docs = {body};
    cmd = Arrive(cmd);
    Message query = cmd;
    // Changed after decoding, so this request differs from cmd only in its collection name. That
    // name alone must decide the form: "test.$cmd" gets a command reply, "test.c" a QueryFailure.
    std::get<Query>(query.Op).FullCollectionName = "test.c";
    Message getMore;
    // Has a header and nothing else, so the reply has to be built without reading the operation or
    // a document. It gets the legacy form, like the query.
    getMore.Header = {16, 31, 0, OpCode{OpCode::GetMore}};
    struct Case {
        const Message* request;
        Unavailable why;
        int32_t code;
        const char* codeName;  // null: a legacy QueryFailure
        // Null where the wording is not fixed; the test then asks only for a text that is not
        // empty.
        const char* text;
    };
    const Case cases[] = {
        {&msg, Unavailable::NoPrimary, 10107, "NotWritablePrimary",
         "no primary available for writes"},
        {&cmd, Unavailable::NoPrimary, 10107, "NotWritablePrimary",
         "no primary available for writes"},
        {&msg, Unavailable::HostUnreachable, 6, "HostUnreachable", nullptr},
        {&cmd, Unavailable::LoginRefused, 18, "AuthenticationFailed", nullptr},
        {&query, Unavailable::HostUnreachable, 6, nullptr, nullptr},
        {&getMore, Unavailable::HostUnreachable, 6, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.request->Header.OpCode.v));
        Message m = BuildUnavailableReply(*c.request, c.why);
        auto back = ParseMessage(std::make_shared<Bytes>(*m.toBytes()));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(back->Header.ResponseTo, 31);
        const bool isMsg = c.request->Header.OpCode.v == OpCode::Msg;
        // Only an OP_MSG is answered in kind; the query and getMore requests get an OP_REPLY.
        EXPECT_EQ(back->Header.OpCode.v, isMsg ? int32_t{OpCode::Msg} : int32_t{OpCode::Reply});
        ASSERT_EQ(back->Docs.size(), 1u);
        const Doc& d = back->Docs[0];
        EXPECT_EQ(d.GetValue("code")->As<int32_t>(), c.code);
        // Here ok is the double 0.0, unlike the reject reply, where it is the boolean false.
        // Reading it as the wrong kind would not work.
        EXPECT_EQ(d.GetValue("ok")->As<double>(), 0.0);
        std::string text;
        // The legacy form carries its error twice over, as the QueryFailure flag and as $err,
        // whereas a command reply puts the text in errmsg and leaves the reply flags at 0.
        if (c.codeName == nullptr) {
            EXPECT_EQ(std::get<Reply>(back->Op).ResponseFlags, kReplyQueryFailure);
            text = d.GetValue("$err")->As<std::string>();
        } else {
            // An OP_MSG has no response flags, and std::get<Reply> would throw on it.
            if (!isMsg) {
                EXPECT_EQ(std::get<Reply>(back->Op).ResponseFlags, 0);
            }
            EXPECT_EQ(d.GetValue("codeName")->As<std::string>(), c.codeName);
            text = d.GetValue("errmsg")->As<std::string>();
        }
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_FALSE(text.empty());
    }
}

// A negative id must be copied bit for bit: -2 is feffffff. Hex characters 16 to 23 are bytes 8 to
// 11, where responseTo lies, and 192 characters are the usual 96 bytes. The request has no
// operation or document, so the header must suffice.
TEST(BuildRejectResponse, ResponseToCarriesAnyRequestID) {
    Message req;
    req.Header = {16, -2, 0, OpCode{OpCode::GetMore}};
    Message m = BuildRejectResponse(req);
    EXPECT_EQ(WireHex(m).substr(16, 8), "feffffff");
    EXPECT_EQ(WireHex(m).size(), 192u);
}

}  // namespace
}  // namespace pellux::internal

namespace pellux::internal {
namespace {

// Builds a new OP_KILL_CURSORS that keeps the request's id. The length is 16 for the header, 4 for
// the zero field, 4 for the count and 8 for each id: 16 + 8 + 2 * 8 = 40. Cursor ids are signed 64
// bit values, so -2 must survive as feffffffffffffff.
TEST(KillCursors, OpNamesOnlyTheGivenIdsUnderTheRequestsID) {
    Message req;
    req.Header = {40, 0x55, 0, OpCode{OpCode::KillCursors}};
    Message m = KillCursorsOp(req, {1, -2});
    EXPECT_EQ(WireHex(m),
              "28000000"
              "55000000"
              "00000000"
              "d7070000"  // 40 bytes, id 0x55, OP_KILL_CURSORS
              "00000000"
              "02000000"  // zero, two ids
              "0100000000000000"
              "feffffffffffffff");
}

// The cursors array is replaced in place: from {1, 2} only 2 remains, while comment still follows
// it and the command name stays first. The byte comparison would catch a moved field as well as a
// changed value.
TEST(KillCursors, CommandKeepsItsOtherFieldsAndNamesOnlyTheGivenIds) {
    Message req;
    req.Header = {0, 9, 0, OpCode{OpCode::Query}};
    req.Op = Query{4, "db.$cmd", 0, -1};
    Doc d;
    d.Append("killCursors", std::string("c"));
    d.Append("cursors", Value::MakeArray({Value(int64_t{1}), Value(int64_t{2})}));
    d.Append("comment", std::string("x"));
    req.Docs = {d};
    auto m = KillCursorsCommand(Arrive(req), {2});
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->Header.RequestID, 9);
    Doc want;
    want.Append("killCursors", std::string("c"));
    want.Append("cursors", Value::MakeArray({Value(int64_t{2})}));
    want.Append("comment", std::string("x"));
    EXPECT_TRUE(SameBytes(m->Docs[0], want));
    EXPECT_EQ(std::get<Query>(m->Op).FullCollectionName, "db.$cmd");
}

// A member's answer to killCursors, with empty lists for cursorsAlive and cursorsUnknown. Its
// request id 3 serves as a marker: a merged result that still has id 3 is this message passed on,
// not a newly built one. responseTo 9 matches the requests below.
Message KillReply(std::vector<int64_t> killed, std::vector<int64_t> notFound, double ok = 1) {
    auto list = [](const std::vector<int64_t>& ids) {
        std::vector<Value> v;
        for (int64_t id : ids) v.emplace_back(id);
        return Value::MakeArray(v);
    };
    Doc d;
    d.Append("cursorsKilled", list(killed));
    d.Append("cursorsNotFound", list(notFound));
    d.Append("cursorsAlive", list({}));
    d.Append("cursorsUnknown", list({}));
    d.Append("ok", ok);
    Message m;
    m.Header = {0, 3, 9, OpCode{OpCode::Reply}};
    m.Op = Reply{0, 0, 0, 1};
    m.Docs = {d};
    return m;
}

// Each part pairs the ids sent to one member with that member's reply. The lists are joined in the
// order of the parts, so {1} and {2, 3} give {1, 2, 3}, and the new reply answers the client's id
// 9.
TEST(KillCursors, MergedAnswerJoinsTheMembersLists) {
    Message req;
    req.Header = {0, 9, 0, OpCode{OpCode::Query}};
    Message m = MergeKillCursorsReplies(
        req, {{{1, 7}, KillReply({1}, {7})}, {{2, 3}, KillReply({2, 3}, {})}});
    ASSERT_EQ(m.Docs.size(), 1u);
    EXPECT_EQ(m.Header.ResponseTo, 9);
    auto ids = [&](const char* key) {
        std::vector<int64_t> out;
        for (const auto& v : m.Docs[0].GetValue(key)->As<Array>().Items())
            out.push_back(v.As<int64_t>());
        return out;
    };
    EXPECT_EQ(ids("cursorsKilled"), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(ids("cursorsNotFound"), (std::vector<int64_t>{7}));
    EXPECT_EQ(m.Docs[0].GetValue("ok")->As<double>(), 1.0);
    // A member's failure is the answer as it stands.
    Message failed =
        MergeKillCursorsReplies(req, {{{1}, KillReply({1}, {})}, {{4}, KillReply({}, {}, 0)}});
    EXPECT_EQ(failed.Docs[0].GetValue("ok")->As<double>(), 0.0);
    // Id 3 comes from KillReply, so the failing member's message was passed on whole, even though
    // the other member had killed its cursor.
    EXPECT_EQ(failed.Header.RequestID, 3);
}

// What the client gets when a member's part has no usable answer: never a malformed reply,
// and never the loss of what the other members said; the ids of that part are unknown.
TEST(KillCursors, PartsWithoutAUsableAnswerAreReportedUnknown) {
    Message query;
    query.Header = {0, 9, 0, OpCode{OpCode::Query}};
    Message msgReq;
    msgReq.Header = {0, 9, 0, OpCode{OpCode::Msg}};
    msgReq.Op = Msg{};
    // The variants from here on each spoil one thing in a reply that otherwise claims cursor 5 was
    // killed. If a merge trusted such a reply, 5 would turn up in cursorsKilled.
    Message noDoc = KillReply({5}, {});
    noDoc.Docs.clear();
    Message failure = KillReply({5}, {});
    std::get<Reply>(failure.Op).ResponseFlags = kReplyQueryFailure;
    Message notArrays = KillReply({5}, {});
    notArrays.Docs[0] = Doc{};
    notArrays.Docs[0].Append("cursorsKilled", std::string("5"));
    notArrays.Docs[0].Append("ok", 1.0);
    Message asMsg = KillReply({5}, {});
    // Changes the operation and leaves the opcode in the header as it was, so a mismatch has to be
    // recognised by the operation that the message holds.
    asMsg.Op = Msg{};
    struct Case {
        const char* name;
        const Message* request;
        std::optional<Message> second;  // the answer for cursor 5; none: unreachable
    };
    const Case cases[] = {
        {"unreachable member", &query, std::nullopt},
        {"reply without a document", &query, noDoc},
        {"QueryFailure reply", &query, failure},
        {"lists that are not arrays", &query, notArrays},
        {"OP_MSG answer to an OP_QUERY", &query, asMsg},
        {"OP_REPLY answer to an OP_MSG", &msgReq, KillReply({5}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message first = KillReply({1}, {});
        // Gives the usable part the form that fits an OP_MSG request; otherwise it would be
        // counted as unusable as well and cursor 1 would be reported unknown.
        if (c.request == &msgReq) first.Op = Msg{};
        // The bad part is tried beside a good one and by itself. The second matters because a
        // single usable answer is passed on unchanged, and an unusable one must not take that
        // route.
        for (bool alone : {false, true}) {
            std::vector<KillCursorsPart> parts;
            if (!alone) parts.push_back({{1}, first});
            // Two ids, although the replies speak only of 5. Expecting both in cursorsUnknown
            // shows that the list comes from the ids sent to the member and not from its answer.
            parts.push_back({{5, 6}, c.second});
            Message m = MergeKillCursorsReplies(*c.request, parts);
            ASSERT_EQ(m.Docs.size(), 1u);
            EXPECT_EQ(m.Header.ResponseTo, 9);
            // The answer takes the form of the request.
            EXPECT_EQ(m.Header.OpCode.v,
                      c.request == &msgReq ? int32_t{OpCode::Msg} : int32_t{OpCode::Reply});
            auto ids = [&](const char* key) {
                std::vector<int64_t> out;
                for (const auto& v : m.Docs[0].GetValue(key)->As<Array>().Items())
                    out.push_back(v.As<int64_t>());
                return out;
            };
            EXPECT_EQ(ids("cursorsKilled"),
                      alone ? std::vector<int64_t>{} : std::vector<int64_t>{1});
            EXPECT_EQ(ids("cursorsUnknown"), (std::vector<int64_t>{5, 6}));
            // Unknown cursors do not make the command fail, even if the only member asked gave no
            // usable answer.
            EXPECT_EQ(m.Docs[0].GetValue("ok")->As<double>(), 1.0);
        }
    }
}

// One member holding every cursor: its well-formed answer reaches the client as it is.
TEST(KillCursors, OneMembersUsableAnswerIsRelayedAsItIs) {
    Message req;
    req.Header = {0, 9, 0, OpCode{OpCode::Query}};
    Message m = MergeKillCursorsReplies(req, {{{1}, KillReply({1}, {})}});
    // The marker id 3 shows that the member's message was kept. The refusal below, a well-formed
    // reply with ok 0, is passed on in the same way and is not turned into a list of unknown
    // cursors.
    EXPECT_EQ(m.Header.RequestID, 3);
    Message refused = MergeKillCursorsReplies(req, {{{1}, KillReply({}, {}, 0)}});
    EXPECT_EQ(refused.Header.RequestID, 3);
    EXPECT_EQ(refused.Docs[0].GetValue("ok")->As<double>(), 0.0);
}

}  // namespace
}  // namespace pellux::internal
