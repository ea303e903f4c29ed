// Wire message codec: decoding from one buffer, byte-exact re-serialisation, the opcode
// table, the framing length check and the failures of malformed messages.
#include "internal/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../fuzz/decode_check.hpp"
#include "hex.hpp"
#include "utils/logger.hpp"

namespace pellux::internal {
namespace {

using pellux::test::Hex;
using pellux::test::ToHex;

// The buffer is shared because the message holds on to it in rawBuf and its documents point into
// it; they stay readable after this function returns.
Result<Message> Parse(std::string_view hex) {
    return ParseMessage(std::make_shared<const Bytes>(Hex(hex)));
}

// isMaster as pymongo sends it: OP_QUERY on admin.$cmd with flags 0x22, {isMaster: 1}.
constexpr std::string_view kHeaderIsMaster =
    "3a000000"
    "01000000"
    "00000000"
    "d4070000";
// The collection name with its terminating zero (11 bytes), then 0 to skip and -1 to return.
constexpr std::string_view kQueryIsMaster =
    "61646d696e2e24636d6400"
    "00000000"
    "ffffffff";
// A 19-byte document: 4 bytes of length, the int32 type byte, the key with its zero (9), the value
// 1 (4) and the closing zero.
constexpr std::string_view kDocIsMaster =
    "130000001069734d61737465720001000000"
    "00";

// flags must be eight hex digits. The header declares 0x3a = 58 bytes, which is 16 of header, 4 of
// flags, 19 of name and counts, and 19 of document.
std::string IsMasterHex(std::string_view flags) {
    return std::string(kHeaderIsMaster) + std::string(flags) + std::string(kQueryIsMaster) +
           std::string(kDocIsMaster);
}

TEST(Protocol, OpCodeNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {1, "REPLY"},       {1000, "MESSAGE"},    {2001, "UPDATE"},
        {2002, "INSERT"},   {2003, "RESERVED"},   {2004, "QUERY"},
        {2005, "GET_MORE"}, {2006, "DELETE"},     {2007, "KILL_CURSORS"},
        {2010, "COMMAND"},  {2011, "COMMANDREP"}, {2013, "MSG"},
        {2012, "2012"},     {-1, "-1"},           {0, "0"},
        {2008, "2008"},
    };
    // A number without a name prints as plain decimal, sign included, so a log line still shows
    // which opcode arrived.
    for (auto [v, name] : cases) EXPECT_EQ(OpCode{v}.String(), name) << v;
}

TEST(Protocol, OpcodeTests) {
    struct Case {
        int32_t op;
        // valid means the opcode is accepted at all, body that its contents are decoded. An opcode
        // with valid but not body is carried as raw bytes, as UndecodedOpcodesGoOutAsRead shows.
        bool valid, body;
    };
    // The gaps 2008, 2009 and 2012 and the neighbour 2014 are listed because a plain range check
    // from 2001 to 2013 would accept some of them.
    const Case cases[] = {{1, true, true},      {2004, true, true},   {1000, true, false},
                          {2001, true, false},  {2002, true, false},  {2003, true, false},
                          {2005, true, false},  {2006, true, false},  {2007, true, false},
                          {2010, true, false},  {2011, true, false},  {0, false, false},
                          {-1, false, false},   {2008, false, false}, {2009, false, false},
                          {2012, false, false}, {2013, true, true},   {2014, false, false}};
    for (const Case& c : cases) {
        // Nothing but the opcode is set, so both answers have to come from the header alone.
        Message m;
        m.Header.OpCode.v = c.op;
        EXPECT_EQ(m.IsValidOp(), c.valid) << c.op;
        EXPECT_EQ(m.canParseBody(), c.body) << c.op;
    }
}

// Captures what the shared logger writes while the test runs.
class LogCapture {
  public:
    LogCapture() {
        // A writable array, not a pointer to a literal, because mkstemp overwrites the X
        // characters with the name it picked.
        char tmpl[] = "/tmp/pellux_protocol_log_XXXXXX";
        int fd = mkstemp(tmpl);
        // Only the name is needed from here on: the logger is given the path, and mkstemp has
        // already created the file so that the name is taken.
        if (fd >= 0) close(fd);
        path_ = tmpl;
        utils::InitLogger(path_);
    }
    ~LogCapture() { std::remove(path_.c_str()); }
    // Reads the whole file again on each call, so the text accumulates over the test and a later
    // call contains the lines of the earlier ones.
    std::string Text() const {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

  private:
    std::string path_;
};

TEST(Protocol, CheckMsgLenBoundsAndLogLines) {
    LogCapture log;
    auto check = [](std::string_view hex, int32_t max) {
        Bytes b = Hex(hex);
        // The length is taken from exactly four bytes, low byte first: c8000000 is 200 and
        // ffffffff is -1. The cast fixes the span's size at 4, so each hex string here must supply
        // four bytes.
        return CheckMsgLen(std::span<const uint8_t, 4>(b.data(), 4), max);
    };
    // The maximum is inclusive, so 200 passes and 201 below fails. Small values pass as well, even
    // 0, which is less than the 16-byte header; this check doesn't ask for a minimum message size.
    EXPECT_TRUE(check("c8000000", 200));
    EXPECT_TRUE(check("0a000000", 200));
    EXPECT_TRUE(check("00000000", 200));
    // Has to come before the failing calls, since their lines would stay in the file.
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(check("c9000000", 200));
    EXPECT_FALSE(check("ffffffff", 200));
    std::string text = log.Text();
    auto first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    std::string line1 = text.substr(0, first);
    // line2 is everything after the first newline. As it is compared whole further down, with its
    // own newline at the end, a third log line would fail the test.
    std::string line2 = text.substr(first + 1);
    // Each line is the 20-character time prefix and the message.
    EXPECT_EQ(line1.substr(20), "protocol.IsValidMsg.e2: invalid msg len(201)");
    // The time prefix varies from run to run, so it is copied from the line itself and only the
    // rest is really compared.
    EXPECT_EQ(line2, line2.substr(0, 20) + "protocol.IsValidMsg.e2: invalid msg len(-1)\n");
}

TEST(Protocol, QueryKeepsTheClientsFlagsAndAddsSlaveOk) {
    // tailable 2, slaveOk 4, noCursorTimeout 16, awaitData 32, exhaust 64, partial 128
    const std::pair<const char*, int32_t> cases[] = {{"00000000", 4},    {"04000000", 4},
                                                     {"22000000", 0x26}, {"40000000", 0x44},
                                                     {"f6000000", 0xf6}, {"02010000", 0x106}};
    // The wanted value is the input with bit 4 set: 0x22 becomes 0x26, and 0x102 becomes 0x106,
    // which shows that bits above the first byte survive. 0xf6 already has the bit and stays as it
    // is.
    for (const auto& [in, want] : cases) {
        auto m = Parse(IsMasterHex(in));
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(std::get<Query>(m->Op).Flags, want) << in;
        auto out = m->toBytes();
        ASSERT_TRUE(out);
        char hex[9];
        // Writes want as the wire has it, low byte first: 0x106 becomes 06010000. The upper two
        // bytes are fixed at zero, so a new case must stay below 0x10000.
        std::snprintf(hex, sizeof hex, "%02x%02x0000", want & 0xff, (want >> 8) & 0xff);
        // Comparing the whole message shows that adding the flag changes nothing else.
        EXPECT_EQ(ToHex(*out), IsMasterHex(hex)) << in;
    }
}

TEST(Protocol, QueryDecodesIntoItsFields) {
    auto m = Parse(IsMasterHex("22000000"));
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->Header.MessageLength, 58);
    EXPECT_EQ(m->Header.RequestID, 1);
    EXPECT_EQ(m->Header.OpCode.v, OpCode::Query);
    ASSERT_TRUE(std::holds_alternative<Query>(m->Op));
    const Query& q = std::get<Query>(m->Op);
    EXPECT_EQ(q.Flags, 0x26);
    EXPECT_EQ(q.FullCollectionName, "admin.$cmd");
    EXPECT_EQ(q.ToSkip, 0);
    EXPECT_EQ(q.ToReturn, -1);
    ASSERT_EQ(m->Docs.size(), 1u);
    // The document's key is spelled isMaster, so both spellings match only because letter case is
    // ignored.
    EXPECT_TRUE(m->Is("ismaster"));
    EXPECT_TRUE(m->Is("ISMASTER"));
    EXPECT_FALSE(m->Is("find"));
    auto out = m->toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out), IsMasterHex("26000000"));
    // The documents stay views into the message buffer.
    auto raw = m->Docs[0].Raw();
    // The document starts after 16 bytes of header, 4 of flags, 11 of name and 8 of counts, at
    // offset 39. Equal pointers prove that it wasn't copied.
    EXPECT_EQ(raw.data(), m->rawBuf->data() + 16 + 4 + 11 + 8);
}

TEST(Protocol, ResetHeadLenOfABuiltIsMaster) {
    Message m;
    m.Header.RequestID = 7;
    m.Header.OpCode.v = OpCode::Query;
    // No buffer stands behind this message, so its bytes must come from the fields. The flags are
    // given as 4, which already includes slaveOk.
    m.Op = Query{4, "admin.$cmd", 0, -1};
    Doc d;
    d.Append("isMaster", Value::Int(1));
    m.Docs.push_back(d);
    // MessageLength is still unset at this point. Call resetHeadLen after the last change to the
    // body and before toBytes, or the header goes out with an old length.
    ASSERT_TRUE(m.resetHeadLen());
    EXPECT_EQ(m.Header.MessageLength, 58);
    auto out = m.toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out),
              "3a000000"
              "07000000"
              "00000000"
              "d4070000"
              "04000000" +
                  std::string(kQueryIsMaster) + std::string(kDocIsMaster));
    EXPECT_EQ(out->size(), 58u);
}

TEST(Protocol, ResetHeadLenKeepsTheLengthWhenEncodingFails) {
    Message m;
    m.Header.MessageLength = 99;
    m.Header.OpCode.v = OpCode::Query;
    m.Op = Query{4, "a.b", 0, 0};
    Doc d;
    // A BSON key ends at its first zero byte, so a key that contains one can't be encoded. The
    // explicit length 3 is needed because a string built from the bare literal would stop at "x".
    d.Append(std::string("x\0y", 3), Value(Null{}));
    m.Docs.push_back(d);
    EXPECT_FALSE(m.resetHeadLen());
    // 99 matches no real size here, so finding it again shows that a failed call left the header
    // alone.
    EXPECT_EQ(m.Header.MessageLength, 99);
    // The byte already in out makes partial output visible: the header and the query come before
    // the bad document, and none of their bytes may remain after the failure.
    Bytes out = {1};
    EXPECT_FALSE(m.AppendTo(out));
    EXPECT_EQ(out, Bytes{1});
}

TEST(Protocol, ReplyRoundTripsByteForByte) {
    // Two documents: {cursor: {id: int64 5, firstBatch: []}, ok: 1.0} and {a: "b"}.
    const std::string hex =
        "6d000000"
        "2a000000"
        "01000000"
        "01000000"
        "08000000"
        "0500000000000000"
        "00000000"
        "02000000"
        "3b00000003637572736f7200220000001269640005000000000000000466697273744261746368000500"
        "00000000016f6b00000000000000f03f00"
        "0e00000002610002000000620000";
    // The declared length 0x6d is 109: 16 of header, 20 of reply fields, and documents of 59 and
    // 14 bytes.
    auto m = Parse(hex);
    ASSERT_TRUE(m) << m.error().text;
    const Reply& r = std::get<Reply>(m->Op);
    EXPECT_EQ(r.ResponseFlags, 8);
    EXPECT_EQ(r.CursorID, 5);
    EXPECT_EQ(r.StartingFrom, 0);
    EXPECT_EQ(r.NumberReturned, 2);
    EXPECT_EQ(m->Header.ResponseTo, 1);
    ASSERT_EQ(m->Docs.size(), 2u);
    // This id is read from cursor.id inside the document, not from the reply's CursorID field; the
    // second value says that it was found.
    EXPECT_EQ(m->Docs[0].GetCursorID(), (std::pair<int64_t, bool>{5, true}));
    auto out = m->toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out), hex);
    // A replaced document is encoded from its elements; the others keep their bytes.
    Message changed = *m;
    // The new document has the same content as the one it replaces and so the same 14 bytes. That
    // keeps the header's length correct without resetHeadLen.
    Doc d;
    d.Append("a", Value(std::string("b")));
    changed.Docs[1] = d;
    auto out2 = changed.toBytes();
    ASSERT_TRUE(out2);
    EXPECT_EQ(ToHex(*out2), hex);
}

TEST(Protocol, ReplyCountIsNotCheckedAgainstTheDocuments) {
    auto m = Parse(
        "29000000"
        "00000000"
        "00000000"
        "01000000"
        "00000000"
        "0000000000000000"
        "00000000"
        "e8030000"
        "0500000000");
    ASSERT_TRUE(m) << m.error().text;
    // The count field says 1000 (e8030000), but a single empty document of 5 bytes follows.
    // Documents are read up to the end of the buffer, so Docs.size() is the number to rely on.
    EXPECT_EQ(m->Docs.size(), 1u);
    EXPECT_EQ(std::get<Reply>(m->Op).NumberReturned, 1000);
}

TEST(Protocol, IsLooksAtTheFirstDocumentOnly) {
    // Starts at the opcode and ends where the documents begin, 20 bytes on the collection a.b.
    // Each message adds its own length and ids in front.
    const std::string query =
        "d4070000"
        "00000000"
        "612e6200"
        "00000000"
        "00000000";
    // {isMaster: 1, client: {}} then the selector {x: 1}
    auto first = Parse(
        "4c000000"
        "01000000"
        "00000000" +
        query +
        "200000001069734d6173746572000100000003636c69656e74000500000000"
        "00" +
        "0c0000001078000100000000");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->Is("ismaster"));
    // {x: 1} then the selector {isMaster: 1}
    auto second = Parse(
        "3f000000"
        "01000000"
        "00000000" +
        query + "0c0000001078000100000000" + std::string(kDocIsMaster));
    ASSERT_TRUE(second) << second.error().text;
    // Confirms that the second document was decoded, so the false below comes from its position
    // and not from its absence.
    ASSERT_EQ(second->Docs.size(), 2u);
    EXPECT_FALSE(second->Is("ismaster"));
}

TEST(Protocol, HasAnswersAsIsForEveryRoutingKey) {
    // Has() takes an enum value and Is() a string; the pairs tie them together so that the two
    // lookups can't drift apart. A new routing key needs its pair here.
    const std::pair<Message::Key, std::string_view> keys[] = {
        {Message::Key::IsMaster, "ismaster"}, {Message::Key::Find, "find"},
        {Message::Key::FindOne, "findOne"},   {Message::Key::Count, "count"},
        {Message::Key::GetMore, "getMore"},   {Message::Key::KillCursors, "killCursors"},
    };
    // Key sets in other letter cases, with near misses, several routing keys at once, and
    // a message without documents.
    const std::vector<std::vector<std::string>> docs = {
        {},
        {"ISMASTER", "client"},
        {"finds", "fin", "count"},
        {"FindOne", "getmore"},
        {"KILLCURSORS", "cursors"},
        {"x", "y", "z"},
        {"find", "getMore", "killCursors"},
    };
    // Runs one past the end on purpose. The first pass has one empty document, the last has no
    // document at all, and Has() must cope with both.
    for (size_t i = 0; i <= docs.size(); ++i) {
        Message m;
        if (i < docs.size()) {
            Doc d;
            for (const auto& k : docs[i]) d.Append(k, Value(int32_t{1}));
            m.Docs.push_back(std::move(d));
        }
        // The near misses finds and fin catch a prefix match in either direction. Both methods
        // must give the same answer, whatever it is.
        for (const auto& [key, name] : keys) EXPECT_EQ(m.Has(key), m.Is(name)) << i << name;
    }
    // The answer for a routing key present in letter case of its own.
    Message upper;
    // The loop above only compares two answers, which could both be wrong. Here the expected
    // results are written out.
    Doc d;
    d.Append("GETMORE", Value(int64_t{5}));
    upper.Docs.push_back(std::move(d));
    EXPECT_TRUE(upper.Has(Message::Key::GetMore));
    EXPECT_FALSE(upper.Has(Message::Key::Find));
}

TEST(Protocol, QueryWithoutDocument) {
    const std::string hex =
        "20000000"
        "05000000"
        "00000000"
        "d4070000"
        "00000000"
        "612e6200"
        "00000000"
        "01000000";
    // The length 0x20 = 32 covers the header and the query fields exactly, so no document is left
    // to read. That is accepted, not an error.
    auto m = Parse(hex);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_TRUE(m->Docs.empty());
    // With no first document to look in, every key gives false, the empty one included.
    for (const char* k : {"ismaster", "find", "", "a"}) EXPECT_FALSE(m->Is(k)) << k;
    auto out = m->toBytes();
    ASSERT_TRUE(out);
    // Apart from the added slaveOk flag, the message is the one that came in.
    EXPECT_EQ(ToHex(*out),
              "20000000"
              "05000000"
              "00000000"
              "d4070000"
              "04000000"
              "612e6200"
              "00000000"
              "01000000");
}

TEST(Protocol, UndecodedOpcodesGoOutAsRead) {
    // Low byte first, these are 2002, 2003, 2011, 2005 and 1000: accepted opcodes whose bodies
    // aren't decoded.
    for (const char* op : {"d2070000", "d3070000", "db070000", "d5070000", "e8030000"}) {
        const std::string hex =
            "18000000"
            "09000000"
            "00000000" +
            std::string(op) + "0000000001020304";
        auto m = Parse(hex);
        ASSERT_TRUE(m) << op << ": " << m.error().text;
        EXPECT_TRUE(m->Docs.empty());
        // An empty Op marks the message as undecoded; std::get<Query> or std::get<Reply> on it
        // would throw.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(m->Op));
        // Header edits don't reach the output of such a message: toBytes gives the received bytes,
        // with the old length and request id.
        m->Header.MessageLength = 1000;
        m->Header.RequestID = 77;
        auto out = m->toBytes();
        ASSERT_TRUE(out);
        EXPECT_EQ(ToHex(*out), hex) << op;
        // The length comes from the bytes held, 16 of header plus 8 of body, and replaces the 1000
        // set above.
        ASSERT_TRUE(m->resetHeadLen());
        EXPECT_EQ(m->Header.MessageLength, 24);
    }
}

struct BadMsg {
    // Also becomes part of the test's name, with every character other than a letter or digit
    // turned into an underscore, so names must still differ after that.
    const char* name;
    std::string hex;
    // Checked even when text is empty. Eof and ShortRead are distinct results: Eof means that
    // nothing was left where a part should begin, ShortRead that a part was cut short.
    ErrKind kind;
    std::string text;  // exact text; empty: only the prefix "protocol." or "bson." is checked
};

class MalformedMsg : public ::testing::TestWithParam<BadMsg> {};

TEST_P(MalformedMsg, FailsWithoutAPartialMessage) {
    const BadMsg& c = GetParam();
    auto m = Parse(c.hex);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, c.kind) << c.name << ": " << m.error().text;
    if (!c.text.empty()) {
        EXPECT_EQ(m.error().text, c.text) << c.name;
    } else {
        // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
        EXPECT_TRUE(m.error().text.rfind("protocol.", 0) == 0 ||
                    m.error().text.rfind("bson.", 0) == 0)
            << m.error().text;
    }
}

// The declared length is 0, yet the cases built on this get as far as their documents: the parser
// goes by the size of the buffer, not by this field.
const std::string kH = "000000000000000000000000";  // length, ids
const std::string kQ =
    "d4070000"
    "00000000"
    "612e6200"
    "00000000"
    "00000000";  // opcode + query
// The opcode and 20 bytes of reply fields. "reply body cut" takes the first 20 hex digits, which
// is the opcode and only 6 of those bytes.
const std::string kR =
    "01000000"
    "00000000"
    "0000000000000000"
    "00000000"
    "00000000";

// A document needs at least 5 bytes, 4 of length and a closing zero, so 4, 0 and -1 are refused as
// lengths. One to three stray bytes can't even hold a length, and a length of 6 with 5 bytes left
// runs past the end; both are short reads. In the last case the first document is valid and the
// second ends in 01 instead of 00, which fails the whole message.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedMsg,
    ::testing::Values(BadMsg{"empty", "", ErrKind::Eof, "EOF"},
                      BadMsg{"ten bytes", "0a000000000000000000", ErrKind::ShortRead,
                             "unexpected EOF"},
                      BadMsg{"fifteen bytes", "0f000000000000000000000000d407", ErrKind::ShortRead,
                             "unexpected EOF"},
                      BadMsg{"op compressed",
                             "15000000"
                             "01000000"
                             "00000000"
                             "dc070000"
                             "0000000000",
                             ErrKind::Other, "protocol.(*Message).parse.e1: unknow opCode(2012)"},
                      BadMsg{"negative opcode",
                             "10000000"
                             "01000000"
                             "00000000"
                             "ffffffff",
                             ErrKind::Other, "protocol.(*Message).parse.e1: unknow opCode(-1)"},
                      BadMsg{"query header only",
                             "10000000"
                             "00000000"
                             "00000000"
                             "d4070000",
                             ErrKind::Eof, "EOF"},
                      BadMsg{"reply body cut",
                             "16000000"
                             "00000000"
                             "00000000" +
                                 kR.substr(0, 20),
                             ErrKind::ShortRead, "unexpected EOF"},
                      BadMsg{"query name unterminated",
                             "17000000"
                             "00000000"
                             "00000000"
                             "d4070000"
                             "00000000"
                             "612e62",
                             ErrKind::ShortRead, "unexpected EOF"},
                      BadMsg{"query skip cut",
                             "1a000000"
                             "00000000"
                             "00000000"
                             "d4070000"
                             "00000000"
                             "612e6200"
                             "0000",
                             ErrKind::ShortRead, "unexpected EOF"},
                      BadMsg{"one stray byte",
                             kH + kQ +
                                 "0500000000"
                                 "01",
                             ErrKind::ShortRead, "unexpected EOF"},
                      BadMsg{"two stray bytes",
                             kH + kQ +
                                 "0500000000"
                                 "0102",
                             ErrKind::ShortRead, "unexpected EOF"},
                      BadMsg{"three stray bytes",
                             kH + kQ +
                                 "0500000000"
                                 "010203",
                             ErrKind::ShortRead, "unexpected EOF"},
                      BadMsg{"document past the end", kH + kQ + "0600000000", ErrKind::ShortRead,
                             "unexpected EOF"},
                      BadMsg{"document length 4", kH + kQ + "04000000", ErrKind::Other,
                             "protocol.(*Message).readDocument.e1: invalid document length(4)"},
                      BadMsg{"document length negative", kH + kQ + "ffffffff00", ErrKind::Other,
                             "protocol.(*Message).readDocument.e1: invalid document length(-1)"},
                      BadMsg{"document length zero", kH + kR + "00000000", ErrKind::Other,
                             "protocol.(*Message).readDocument.e1: invalid document length(0)"},
                      BadMsg{"bad bson in reply", kH + kR + "0800000014610000", ErrKind::Other, ""},
                      BadMsg{"second document bad",
                             kH + kR +
                                 "0500000000"
                                 "0500000001",
                             ErrKind::Other, ""}),
    [](const ::testing::TestParamInfo<BadMsg>& i) {
        // Test names may hold only letters, digits and underscores, so "ten bytes" becomes
        // ten_bytes.
        std::string n;
        for (const char* p = i.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
        return n;
    });

// A missing buffer gives the same kind of error as an empty one, not a null dereference.
TEST(Protocol, NullBufferIsEndOfData) {
    auto m = ParseMessage(nullptr);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrKind::Eof);
}

TEST(Protocol, BuiltReplyIsHeaderOpAndDocumentsInOrder) {
    Message m;
    m.Header.RequestID = 3;
    m.Header.ResponseTo = 2;
    m.Header.OpCode.v = OpCode::Reply;
    // In wire order: flags 0, cursor id -1, starting from 1, two returned. The cursor id takes
    // eight bytes, hence the sixteen f digits below.
    m.Op = Reply{0, -1, 1, 2};
    Doc a, b;
    a.Append("ok", Value(1.0));
    b.Append("n", Value(int64_t{-2}));
    m.Docs = {a, b};
    // 16 + 20 + 17 + 16 = 69, the 0x45 that opens the expected bytes.
    ASSERT_TRUE(m.resetHeadLen());
    auto out = m.toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out),
              "45000000"
              "03000000"
              "02000000"
              "01000000"
              "00000000"
              "ffffffffffffffff"
              "01000000"
              "02000000"
              "11000000016f6b00000000000000f03f00"
              "10000000126e00feffffffffffffff00");
    // Reading the result back checks that the parser accepts what the encoder builds and that the
    // 64-bit -1 keeps its sign.
    auto back = ParseMessage(std::make_shared<const Bytes>(*out));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Reply>(back->Op).CursorID, -1);
    EXPECT_EQ(back->Docs.size(), 2u);
}

TEST(Protocol, FixedPartsSerialise) {
    // The fields are length, request id, response-to and opcode, each four bytes with the low byte
    // first, so -2 is written as feffffff.
    MessageHeader h{16, -2, 5, OpCode{2004}};
    EXPECT_EQ(ToHex(h.toBytes()),
              "10000000"
              "feffffff"
              "05000000"
              "d4070000");
    Query q{0x22, std::string("a\0b", 3), 1, 2};  // a zero inside the name is not escaped
    EXPECT_EQ(ToHex(q.toBytes()),
              "22000000"
              "61006200"
              "01000000"
              "02000000");
    // Eight different bytes in the cursor id expose any mistake in byte order: they come out
    // exactly reversed.
    Reply r{1, 0x0102030405060708, -1, 9};
    EXPECT_EQ(ToHex(r.toBytes()),
              "01000000"
              "0807060504030201"
              "ffffffff"
              "09000000");
}

// Every saved fuzz input (seeds and inputs that once broke the decoder) keeps the decoder's
// properties: no crash, and whatever decodes re-encodes to the same bytes.
TEST(Protocol, SavedFuzzInputsKeepTheirProperties) {
    namespace fs = std::filesystem;
    // The loop checks nothing if the directories hold no inputs; these counts make the test fail
    // in that case.
    int files = 0, messages = 0, opMsgs = 0;
    for (const char* sub : {"corpus", "regressions"}) {
        fs::path dir = fs::path(PELLUX_SOURCE_DIR) / "fuzz" / sub;
        // Checked first because directory_iterator throws on a path that doesn't exist.
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& e : fs::directory_iterator(dir)) {
            // Markdown files are notes, not inputs, and subdirectories aren't entered.
            if (!e.is_regular_file() || e.path().extension() == ".md") continue;
            std::ifstream f(e.path(), std::ios::binary);
            // The extra parentheses around the first iterator are needed; without them the line
            // would declare a function named in.
            Bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // An empty string means that the properties hold; otherwise the returned text appears
            // in the failure message.
            EXPECT_EQ(fuzzcheck::CheckInput(in), "") << e.path();
            // Parsed again only for counting. An input that doesn't decode is no failure, since
            // malformed inputs belong in the set.
            if (auto m = ParseMessage(std::make_shared<const Bytes>(in))) {
                ++messages;
                if (std::holds_alternative<Msg>(m->Op)) ++opMsgs;
            }
            ++files;
        }
    }
    // Lower bounds, not exact counts, so inputs can be added without touching the test.
    EXPECT_GE(files, 10);
    EXPECT_GE(messages, 8);  // the seed messages decode
    EXPECT_GE(opMsgs, 6);    // with and without sequences and checksum
}

}  // namespace
}  // namespace pellux::internal
