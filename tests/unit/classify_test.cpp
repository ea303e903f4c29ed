// The one-pass classifier against the decoder and the routing predicates: tables of
// requests (handshakes, session commands, moreToCome and exhaust, reads with and without a
// pin to the primary, both forms of killCursors, raw opcodes), of replies, of malformed
// messages of every kind, the BSON validator against Doc::Check on every single-byte
// change of a document holding each type, the saved fuzz inputs, and no allocation.
#include "internal/classify.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>

#include "../../fuzz/classify_check.hpp"
#include "alloc_counter.hpp"
#include "hex.hpp"
#include "internal/bson_scan.hpp"
#include "internal/protocol.hpp"
#include "utils/crc32c.hpp"

namespace pellux::internal {
namespace {

using fuzzcheck::classify::Diff;
using fuzzcheck::classify::Expected;
using pellux::test::Hex;

// ---- builders --------------------------------------------------------------------------

Value S(std::string s) {
    return Value(std::move(s));
}
// Naming the alternative fixes the BSON type, whatever the literal's own type is. The tables
// depend on it: an int64 getMore is a cursor id and an int32 one is not.
Value I32(int32_t v) {
    return Value(std::in_place_type<int32_t>, v);
}
Value I64(int64_t v) {
    return Value(std::in_place_type<int64_t>, v);
}
Value B(bool v) {
    return Value(std::in_place_type<bool>, v);
}
// Elements are appended in the order given and duplicates are kept, which the rows about the first
// getMore or the first read preference rely on. The values are copied, since an initializer list
// hands out const elements.
Doc D(std::initializer_list<std::pair<std::string, Value>> elems) {
    Doc d;
    for (const auto& [k, v] : elems) d.Append(k, v);
    return d;
}
// The nested form of D: the same list, wrapped as a value that can stand in an outer list.
Value Sub(std::initializer_list<std::pair<std::string, Value>> elems) {
    return Value(D(elems));
}

Bytes Wire(Message m) {
    // The builders leave the length in the header at 0, so it has to be computed before the
    // message is encoded. The parameter is taken by value because this changes it.
    EXPECT_TRUE(m.resetHeadLen());
    auto b = m.toBytes();
    EXPECT_TRUE(b);
    return *b;
}

void SetLength(Bytes& b) {
    // Writes the size into the first four bytes, lowest byte first; 26 bytes give 1a 00 00 00. The
    // buffer must hold at least four bytes, and this has to run again whenever the size changes.
    for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(b.size() >> (8 * k));
}

// An OP_QUERY with the flags as given (a built Query writes its Flags as they stand).
Bytes Query(std::vector<Doc> docs, std::string coll = "db.$cmd", int32_t flags = 0) {
    Message m;
    // The header holds the length, the request id, the id answered and the opcode. The 5 is the
    // request id that RequestFieldsAsReceived looks for.
    m.Header = {0, 5, 0, OpCode{OpCode::Query}};
    // The qualification is needed because the function Query hides the struct of the same name
    // here. The last two fields are the number to skip and the number to return, 0 and -1.
    m.Op = internal::Query{flags, std::move(coll), 0, -1};
    m.Docs = std::move(docs);
    return Wire(std::move(m));
}
// A shorthand for the common case of one document. Rows with a field selector, or with no document
// at all, use the vector form.
Bytes Query(Doc d, std::string coll = "db.$cmd", int32_t flags = 0) {
    return Query(std::vector<Doc>{std::move(d)}, std::move(coll), flags);
}

// An OP_MSG: flagBits, then the body after `bodyAt` sequences. With checksumPresent the
// CRC-32C of the bytes is appended.
Bytes OpMsg(Doc body, uint32_t flags = 0, std::vector<DocSequence> seqs = {}, size_t bodyAt = 0) {
    Message m;
    m.Header = {0, 6, 0, OpCode{OpCode::Msg}};
    // BodyAt says how many sequences come before the body. With one sequence and bodyAt 1 the body
    // is written last, so a reader that expects the body first would fail.
    m.Op = internal::Msg{.Flags = flags, .Sequences = std::move(seqs), .BodyAt = bodyAt};
    m.Docs.push_back(std::move(body));
    Bytes b = Wire(std::move(m));
    // The checksum is added by hand to the encoded bytes. The flag bit is set again in byte 16,
    // the first one after the 16-byte header, so that it is present whatever the encoder wrote
    // there.
    if (flags & kMsgChecksumPresent) {
        b[16] |= static_cast<uint8_t>(kMsgChecksumPresent);
        b.resize(b.size() + 4);
        // The length must be corrected before the checksum is computed, since the checksum covers
        // the header too. In the other order it would be taken over the old length and the message
        // would be refused.
        SetLength(b);
        // Covers everything but the last four bytes, which are the checksum's own place; it is
        // stored there with the lowest byte first.
        uint32_t c = utils::Crc32c(std::span<const uint8_t>(b).first(b.size() - 4));
        for (int k = 0; k < 4; ++k) b[b.size() - 4 + k] = static_cast<uint8_t>(c >> (8 * k));
    }
    return b;
}

Bytes OpReply(std::vector<Doc> docs, int32_t flags = 0, int64_t cursor = 0) {
    Message m;
    // Request id 8 and response-to 5, two different numbers, so ReplyFieldsAsReceived would notice
    // if they were swapped.
    m.Header = {0, 8, 5, OpCode{OpCode::Reply}};
    // The document count is read here, before the next statement moves the vector away; swapping
    // the two would announce a count taken from a moved-from vector.
    m.Op = internal::Reply{flags, cursor, 0, static_cast<int32_t>(docs.size())};
    m.Docs = std::move(docs);
    return Wire(std::move(m));
}

// A message of an opcode whose body stays raw.
Bytes Raw(int32_t op, const Bytes& body) {
    // Starts from a zeroed 16-byte header, with the request id at offset 4 and the opcode at
    // offset 12. Any number goes through, so unknown and negative opcodes can be built, which the
    // message encoder is not asked to do.
    Bytes b(16);
    b[4] = 9;
    for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<uint8_t>(op >> (8 * k));
    b.insert(b.end(), body.begin(), body.end());
    // Comes last, because the length has to include the body.
    SetLength(b);
    return b;
}

// OP_KILL_CURSORS announcing count ids and carrying those given.
Bytes KillOp(int32_t count, std::vector<int64_t> ids) {
    // The body begins with four zero bytes and then the count. The ids follow as 8 bytes each,
    // lowest byte first. Count and ids are not compared, so a row can announce 3 and carry 1.
    Bytes body(8);
    for (int k = 0; k < 4; ++k) body[4 + k] = static_cast<uint8_t>(count >> (8 * k));
    for (int64_t id : ids)
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<uint8_t>(id >> (8 * k)));
    return Raw(OpCode::KillCursors, body);
}

using Key = Message::Key;
// Turns a key into its bit in RequestInfo::keys, so a row can join several with |, as in
// K(Key::Find) | K(Key::IsMaster).
constexpr uint32_t K(Key k) {
    return uint32_t{1} << static_cast<uint32_t>(k);
}

// ---- requests --------------------------------------------------------------------------

// What a row is there to show; the classifier and the reference must both say it.
struct Want {
    // The defaults describe a request about which nothing is to be noted, so a row lists just what
    // it sets and {} expects no fact whatsoever.
    std::string_view command = "";
    uint32_t keys = 0;
    bool handshake = false;
    bool hello = false;
    bool helloOk = false;
    SessionCmd session = SessionCmd::None;
    bool noReply = false;
    bool moreToCome = false;
    bool exhaustQuery = false;
    bool exhaustAllowed = false;
    bool reads = false;
    bool kill = false;
    // nullopt means that no cursor id is found, which is not the same as finding the id 0.
    std::optional<int64_t> cursor = std::nullopt;
};

// One message and the facts it must yield. The message is built as complete wire bytes, so the
// decoder and the classifier start from the same input.
struct RequestCase {
    const char* name;
    Bytes msg;
    Want want;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name on a
// failure instead of dumping the struct.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

// Renders the routing facts as one line in a fixed order, naming only the flags that are set, so
// two results can be compared as strings and a failure can be read directly. A getMore in an
// OP_MSG ends in "reads cursor=42". Header ids, wire flags and the collection are left out;
// RequestFieldsAsReceived checks those.
std::string Facts(const RequestInfo& r) {
    std::string s = "command=" + std::string(r.command) + " keys=" + std::to_string(r.keys);
    auto flag = [&](const char* n, bool v) {
        if (v) s += std::string(" ") + n;
    };
    flag("handshake", r.handshake);
    flag("hello", r.hello);
    flag("helloOk", r.helloOk);
    flag("logout", r.session == SessionCmd::Logout);
    flag("authenticate", r.session == SessionCmd::Authenticate);
    flag("noReply", r.noReply);
    flag("moreToCome", r.moreToCome);
    flag("exhaustQuery", r.exhaustQuery);
    flag("exhaustAllowed", r.exhaustAllowed);
    flag("reads", r.readsFromSecondaries);
    flag("kill", r.kill);
    if (r.hasCursorID) s += " cursor=" + std::to_string(r.cursorID);
    return s;
}

// Fills a RequestInfo from the row and lets the other overload print it. Both sides of the
// comparison therefore use the same wording, and a new fact has to be added in both functions to
// be tested.
std::string Facts(const Want& w) {
    RequestInfo r;
    r.command = w.command;
    r.keys = w.keys;
    r.handshake = w.handshake;
    r.hello = w.hello;
    r.helloOk = w.helloOk;
    r.session = w.session;
    r.noReply = w.noReply;
    r.moreToCome = w.moreToCome;
    r.exhaustQuery = w.exhaustQuery;
    r.exhaustAllowed = w.exhaustAllowed;
    r.readsFromSecondaries = w.reads;
    r.kill = w.kill;
    // The optional is split into the pair that RequestInfo uses; without an id the number is 0,
    // and the text then leaves it out.
    r.hasCursorID = w.cursor.has_value();
    r.cursorID = w.cursor.value_or(0);
    return Facts(r);
}

// The fixture adds nothing of its own; the rows come from the table further down.
class Requests : public testing::TestWithParam<RequestCase> {};

// Three views of one message have to agree: the reference derived from the decoded message, the
// classifier working on the raw bytes, and the row. Comparing only the first two would let a
// mistake made in both go unnoticed.
TEST_P(Requests, AgreeWithTheDecoderAndTheRoutingPredicates) {
    const RequestCase& c = GetParam();
    // A row has to be a valid message, otherwise there would be no reference; refusals have a
    // table of their own.
    auto m = ParseMessage(std::make_shared<const Bytes>(c.msg));
    ASSERT_TRUE(m) << m.error().text;
    Expected ref(*m);
    auto got = ClassifyRequest(c.msg);
    ASSERT_TRUE(got) << got.error().text;
    // Diff returns the names of the fields that differ, so an empty string means agreement, and
    // the two fact lines show what each side saw.
    EXPECT_EQ(Diff(ref.info, *got), "")
        << "reference: " << Facts(ref.info) << "\nclassifier: " << Facts(*got);
    // The row shows what it is there for.
    EXPECT_EQ(Facts(ref.info), Facts(c.want));
    EXPECT_EQ(got->length, static_cast<int32_t>(c.msg.size()));
}

// The "$db" value used by several OP_MSG rows. Others, such as "msg count", leave the field out,
// so the facts must not depend on it.
const Value kDb = S("admin");

// The rules the rows pin down: an OP_QUERY names a command only on a $cmd collection, and only
// there is "$query" or "query" opened. An isMaster key in any case and position makes an OP_QUERY
// a handshake, but an OP_MSG only if it comes first. The keys mask covers top-level keys, so a
// wrapped isMaster leaves it 0. Reads need an OP_MSG with find, count or getMore in exact case,
// without moreToCome, a transaction field or mode "primary". A kill needs a positive count and an
// id, or an int64 in a cursors array.
INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    testing::Values(
        // Handshakes.
        RequestCase{
            "query isMaster",
            Query(D({{"isMaster", I32(1)}, {"client", Sub({{"a", S("b")}})}}), "admin.$cmd"),
            {.command = "isMaster", .keys = K(Key::IsMaster), .handshake = true}},
        RequestCase{"query ISMASTER",
                    Query(D({{"ISMASTER", I32(1)}})),
                    {.command = "ISMASTER", .keys = K(Key::IsMaster), .handshake = true}},
        RequestCase{"query isMaster key on a plain collection",
                    Query(D({{"a", I32(1)}, {"isMaster", I32(1)}}), "db.c"),
                    {.keys = K(Key::IsMaster), .handshake = true}},
        RequestCase{
            "query find carrying an isMaster key",
            Query(D({{"find", S("c")}, {"ismaster", B(true)}})),
            {.command = "find", .keys = K(Key::Find) | K(Key::IsMaster), .handshake = true}},
        RequestCase{"query hello with helloOk",
                    Query(D({{"hello", I32(1)}, {"helloOk", B(true)}})),
                    {.command = "hello", .handshake = true, .hello = true, .helloOk = true}},
        RequestCase{"query hello, helloOk false",
                    Query(D({{"hello", I32(1)}, {"helloOk", B(false)}})),
                    {.command = "hello", .handshake = true, .hello = true}},
        RequestCase{"query $query-wrapped hello",
                    Query(D({{"$query", Sub({{"hello", I32(1)}, {"helloOk", B(true)}})},
                             {"$readPreference", Sub({{"mode", S("secondaryPreferred")}})}})),
                    {.command = "hello", .handshake = true, .hello = true, .helloOk = true}},
        RequestCase{"query helloOk outside the $query wrapper does not count",
                    Query(D({{"$query", Sub({{"hello", I32(1)}})}, {"helloOk", B(true)}})),
                    {.command = "hello", .handshake = true, .hello = true}},
        RequestCase{"query query-wrapped isMaster",
                    Query(D({{"query", Sub({{"isMaster", I32(1)}})}})),
                    {.command = "isMaster", .handshake = true}},
        RequestCase{
            "query $query wrapping no document names nothing", Query(D({{"$query", I32(1)}})), {}},
        RequestCase{"query hello on a plain collection", Query(D({{"hello", I32(1)}}), "db.c"), {}},
        RequestCase{
            "query HELLO is no handshake", Query(D({{"HELLO", I32(1)}})), {.command = "HELLO"}},
        RequestCase{"query isMaster only in the field selector",
                    Query(std::vector<Doc>{D({{"a", I32(1)}}), D({{"isMaster", I32(1)}})}, "db.c"),
                    {}},
        RequestCase{"msg isMaster",
                    OpMsg(D({{"isMaster", I32(1)}, {"$db", kDb}})),
                    {.command = "isMaster", .keys = K(Key::IsMaster), .handshake = true}},
        RequestCase{"msg IsMaster",
                    OpMsg(D({{"IsMaster", I32(1)}, {"$db", kDb}})),
                    {.command = "IsMaster", .keys = K(Key::IsMaster), .handshake = true}},
        RequestCase{"msg hello with helloOk, checksum and exhaustAllowed",
                    OpMsg(D({{"hello", I32(1)}, {"helloOk", B(true)}, {"$db", kDb}}),
                          kMsgChecksumPresent | kMsgExhaustAllowed),
                    {.command = "hello",
                     .handshake = true,
                     .hello = true,
                     .helloOk = true,
                     .exhaustAllowed = true}},
        RequestCase{"msg helloOk int32 is not true",
                    OpMsg(D({{"hello", I32(1)}, {"helloOk", I32(1)}})),
                    {.command = "hello", .handshake = true, .hello = true}},
        RequestCase{"msg find carrying an isMaster key is a read",
                    OpMsg(D({{"find", S("c")}, {"isMaster", I32(1)}})),
                    {.command = "find", .keys = K(Key::Find) | K(Key::IsMaster), .reads = true}},
        RequestCase{"msg $query is no wrapper",
                    OpMsg(D({{"$query", Sub({{"hello", I32(1)}, {"helloOk", B(true)}})}})),
                    {.command = "$query", .helloOk = true}},
        RequestCase{"msg empty body", OpMsg(D({})), {}},
        // Session commands.
        RequestCase{"query logout",
                    Query(D({{"logout", I32(1)}})),
                    {.command = "logout", .session = SessionCmd::Logout}},
        RequestCase{"query saslStart",
                    Query(D({{"saslStart", I32(1)}})),
                    {.command = "saslStart", .session = SessionCmd::Authenticate}},
        RequestCase{"query SASLCONTINUE",
                    Query(D({{"SASLCONTINUE", I32(1)}})),
                    {.command = "SASLCONTINUE", .session = SessionCmd::Authenticate}},
        RequestCase{"query wrapped authenticate",
                    Query(D({{"$query", Sub({{"authenticate", I32(1)}})}})),
                    {.command = "authenticate", .session = SessionCmd::Authenticate}},
        RequestCase{
            "query logout on a plain collection", Query(D({{"logout", I32(1)}}), "db.c"), {}},
        RequestCase{"msg saslStart",
                    OpMsg(D({{"saslStart", I32(1)}, {"$db", kDb}})),
                    {.command = "saslStart", .session = SessionCmd::Authenticate}},
        RequestCase{"msg logout with moreToCome",
                    OpMsg(D({{"logout", I32(1)}}), kMsgMoreToCome),
                    {.command = "logout",
                     .session = SessionCmd::Logout,
                     .noReply = true,
                     .moreToCome = true}},
        // moreToCome and exhaust.
        RequestCase{"msg insert with moreToCome and a sequence before the body",
                    OpMsg(D({{"insert", S("c")}}), kMsgMoreToCome,
                          {DocSequence("documents", {D({{"_id", I32(1)}})})}, 1),
                    {.command = "insert", .noReply = true, .moreToCome = true}},
        RequestCase{"msg find with moreToCome is no read",
                    OpMsg(D({{"find", S("c")}}), kMsgMoreToCome),
                    {.command = "find", .keys = K(Key::Find), .noReply = true, .moreToCome = true}},
        RequestCase{"msg getMore with exhaustAllowed",
                    OpMsg(D({{"getMore", I64(5)}, {"collection", S("c")}}), kMsgExhaustAllowed),
                    {.command = "getMore",
                     .keys = K(Key::GetMore),
                     .exhaustAllowed = true,
                     .reads = true,
                     .cursor = 5}},
        RequestCase{"query exhaust",
                    Query(D({{"$query", Sub({{"a", I32(1)}})}}), "db.c", kQueryExhaust),
                    {.exhaustQuery = true}},
        // Reads and their pins to the primary.
        RequestCase{"msg find",
                    OpMsg(D({{"find", S("c")}, {"filter", Sub({})}, {"$db", kDb}})),
                    {.command = "find", .keys = K(Key::Find), .reads = true}},
        RequestCase{"msg count",
                    OpMsg(D({{"count", S("c")}})),
                    {.command = "count", .keys = K(Key::Count), .reads = true}},
        RequestCase{"msg getMore",
                    OpMsg(D({{"getMore", I64(42)}, {"collection", S("c")}})),
                    {.command = "getMore", .keys = K(Key::GetMore), .reads = true, .cursor = 42}},
        RequestCase{"msg getMore int32 has no cursor id",
                    OpMsg(D({{"getMore", I32(42)}})),
                    {.command = "getMore", .keys = K(Key::GetMore), .reads = true}},
        RequestCase{"msg find in a transaction (autocommit)",
                    OpMsg(D({{"find", S("c")}, {"autocommit", B(false)}})),
                    {.command = "find", .keys = K(Key::Find)}},
        RequestCase{"msg find starting a transaction",
                    OpMsg(D({{"find", S("c")}, {"startTransaction", B(true)}})),
                    {.command = "find", .keys = K(Key::Find)}},
        RequestCase{
            "msg find asking for the primary",
            OpMsg(D({{"find", S("c")}, {"$readPreference", Sub({{"mode", S("primary")}})}})),
            {.command = "find", .keys = K(Key::Find)}},
        RequestCase{"msg find preferring the primary",
                    OpMsg(D({{"find", S("c")},
                             {"$readPreference", Sub({{"mode", S("primaryPreferred")}})}})),
                    {.command = "find", .keys = K(Key::Find), .reads = true}},
        RequestCase{"msg find, first read preference decides",
                    OpMsg(D({{"find", S("c")},
                             {"$readPreference", Sub({{"mode", S("secondary")}})},
                             {"$readPreference", Sub({{"mode", S("primary")}})}})),
                    {.command = "find", .keys = K(Key::Find), .reads = true}},
        RequestCase{"msg find, read preference mode not a string",
                    OpMsg(D({{"find", S("c")}, {"$readPreference", Sub({{"mode", I32(1)}})}})),
                    {.command = "find", .keys = K(Key::Find), .reads = true}},
        RequestCase{"msg FIND is no read",
                    OpMsg(D({{"FIND", S("c")}})),
                    {.command = "FIND", .keys = K(Key::Find)}},
        RequestCase{"msg aggregate", OpMsg(D({{"aggregate", S("c")}})), {.command = "aggregate"}},
        RequestCase{"query count",
                    Query(D({{"count", S("c")}})),
                    {.command = "count", .keys = K(Key::Count)}},
        RequestCase{"query findOne key",
                    Query(D({{"FindOne", S("c")}}), "db.c"),
                    {.keys = K(Key::FindOne)}},
        RequestCase{"query getMore",
                    Query(D({{"getMore", I64(9)}, {"collection", S("c")}})),
                    {.command = "getMore", .keys = K(Key::GetMore), .cursor = 9}},
        RequestCase{"query getmore in lower case has no cursor id",
                    Query(D({{"getmore", I64(9)}})),
                    {.command = "getmore", .keys = K(Key::GetMore)}},
        RequestCase{"query first getMore decides",
                    Query(D({{"getMore", I32(1)}, {"getMore", I64(7)}})),
                    {.command = "getMore", .keys = K(Key::GetMore)}},
        RequestCase{"query cursor document decides over getMore",
                    Query(D({{"getMore", I64(9)}, {"cursor", Sub({{"id", I64(3)}})}})),
                    {.command = "getMore", .keys = K(Key::GetMore), .cursor = 3}},
        RequestCase{"query Cursor in another case hides getMore",
                    Query(D({{"getMore", I64(9)}, {"Cursor", Sub({{"id", I64(3)}})}})),
                    {.command = "getMore", .keys = K(Key::GetMore)}},
        RequestCase{"query cursor not a document hides getMore",
                    Query(D({{"cursor", S("x")}, {"getMore", I64(9)}})),
                    {.command = "cursor", .keys = K(Key::GetMore)}},
        // killCursors in both forms.
        RequestCase{
            "OP_KILL_CURSORS with two ids", KillOp(2, {11, 12}), {.noReply = true, .kill = true}},
        RequestCase{"OP_KILL_CURSORS announcing more ids than it carries",
                    KillOp(3, {11}),
                    {.noReply = true, .kill = true}},
        RequestCase{"OP_KILL_CURSORS with count 0", KillOp(0, {11}), {.noReply = true}},
        RequestCase{"OP_KILL_CURSORS with a negative count", KillOp(-1, {11}), {.noReply = true}},
        RequestCase{"OP_KILL_CURSORS without id bytes", KillOp(1, {}), {.noReply = true}},
        RequestCase{"OP_KILL_CURSORS cut inside its count",
                    Raw(OpCode::KillCursors, Bytes(6)),
                    {.noReply = true}},
        RequestCase{
            "query killCursors",
            Query(D({{"killCursors", S("c")}, {"cursors", Value::MakeArray({I64(1), I64(2)})}})),
            {.command = "killCursors", .keys = K(Key::KillCursors), .kill = true}},
        RequestCase{"msg killCursors with int32 ids only",
                    OpMsg(D({{"killCursors", S("c")}, {"cursors", Value::MakeArray({I32(1)})}})),
                    {.command = "killCursors", .keys = K(Key::KillCursors)}},
        RequestCase{"msg killCursors with an int64 among others",
                    OpMsg(D({{"killCursors", S("c")},
                             {"cursors", Value::MakeArray({I32(1), S("x"), I64(2)})}})),
                    {.command = "killCursors", .keys = K(Key::KillCursors), .kill = true}},
        RequestCase{"msg KILLCURSORS",
                    OpMsg(D({{"KILLCURSORS", S("c")}, {"cursors", Value::MakeArray({I64(1)})}})),
                    {.command = "KILLCURSORS", .keys = K(Key::KillCursors), .kill = true}},
        RequestCase{"msg killCursors whose cursors is a document",
                    OpMsg(D({{"killCursors", S("c")}, {"cursors", Sub({{"0", I64(1)}})}})),
                    {.command = "killCursors", .keys = K(Key::KillCursors)}},
        RequestCase{"msg find with a cursors array kills nothing",
                    OpMsg(D({{"find", S("c")}, {"cursors", Value::MakeArray({I64(1)})}})),
                    {.command = "find", .keys = K(Key::Find), .reads = true}},
        RequestCase{"msg killCursors with moreToCome",
                    OpMsg(D({{"killCursors", S("c")}, {"cursors", Value::MakeArray({I64(4)})}}),
                          kMsgMoreToCome),
                    {.command = "killCursors",
                     .keys = K(Key::KillCursors),
                     .noReply = true,
                     .moreToCome = true,
                     .kill = true}},
        // Opcodes whose bodies stay raw, and bodies without documents.
        RequestCase{"OP_INSERT",
                    Raw(OpCode::Insert, Hex("00000000 642e6300 0500000000")),
                    {.noReply = true}},
        RequestCase{"OP_UPDATE", Raw(OpCode::Update, Bytes(3)), {.noReply = true}},
        RequestCase{"OP_DELETE", Raw(OpCode::Delete, {}), {.noReply = true}},
        RequestCase{"OP_GET_MORE", Raw(OpCode::GetMore, Bytes(20)), {}},
        RequestCase{"OP_COMMAND", Raw(OpCode::Command, Bytes(7)), {}},
        RequestCase{"query without a document", Query(std::vector<Doc>{}), {}},
        RequestCase{"OP_REPLY sent as a request",
                    OpReply({D({{"ismaster", B(true)}})}),
                    {.keys = K(Key::IsMaster), .handshake = true}}),
    [](const testing::TestParamInfo<RequestCase>& i) {
        // Characters that GoogleTest does not allow in a name become underscores. The cast to
        // uint8_t matters because isalnum is undefined for negative values, which a plain char can
        // have.
        std::string n;
        for (char ch : std::string(i.param.name))
            n += std::isalnum(static_cast<uint8_t>(ch)) ? ch : '_';
        return n;
    });

// The flags and names a request carries besides its routing facts.
TEST(Classify, RequestFieldsAsReceived) {
    // The flags, the collection and the request id must come back exactly as sent. The value 0x22
    // sets two separate bits, so a reader that kept just one flag would fail.
    Bytes q = Query(D({{"find", S("c")}}), "shop.$cmd", 0x22);
    auto r = ClassifyRequest(q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->opCode, OpCode::Query);
    EXPECT_EQ(r->requestID, 5);
    EXPECT_EQ(r->queryFlags, 0x22);
    EXPECT_EQ(r->collection, "shop.$cmd");
    EXPECT_TRUE(r->onCommandCollection);
    // Names are views into the message.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(r->collection.data()), q.data() + 20);

    Bytes m = OpMsg(D({{"ping", I32(1)}}), kMsgChecksumPresent | kMsgExhaustAllowed);
    auto s = ClassifyRequest(m);
    ASSERT_TRUE(s);
    // The checksum bit is reported with the rest and not cleared after the check.
    EXPECT_EQ(s->msgFlags, kMsgChecksumPresent | kMsgExhaustAllowed);
    EXPECT_EQ(s->command, "ping");
    // An OP_MSG has no collection field, so this stays false even though the message does carry a
    // command.
    EXPECT_FALSE(s->onCommandCollection);
}

// ---- replies ---------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    Bytes msg;
    // The cursor id found in the first document; nullopt when there is none that counts.
    std::optional<int64_t> cursor = std::nullopt;
};

// Prints the row's name on a failure, as for the requests.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class Replies : public testing::TestWithParam<ReplyCase> {};

// The reference comes from the decoded message and the result from the raw bytes. Both are held to
// the row as well, since a shared mistake would pass the Diff.
TEST_P(Replies, AgreeWithTheDecoder) {
    const ReplyCase& c = GetParam();
    auto m = ParseMessage(std::make_shared<const Bytes>(c.msg));
    ASSERT_TRUE(m) << m.error().text;
    auto ref = fuzzcheck::classify::ReferenceReply(*m);
    auto got = ClassifyReply(c.msg);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(Diff(ref, *got), "");
    EXPECT_EQ(got->hasCursorID, c.cursor.has_value());
    // Without an id the number must be 0 and not some leftover, because Diff and callers see this
    // field in either case.
    EXPECT_EQ(got->cursorID, c.cursor.value_or(0));
    EXPECT_EQ(ref.hasCursorID, c.cursor.has_value());
}

// A cursor reply with n small documents. The batch comes before the id on purpose: the classifier
// has to step over a nested array of any length to reach the 77.
Doc Batch(int n) {
    std::vector<Value> docs;
    for (int i = 0; i < n; ++i) docs.push_back(Sub({{"_id", I32(i)}, {"x", S("y")}}));
    return D({{"cursor", Sub({{"firstBatch", Value::MakeArray(std::move(docs))},
                              {"id", I64(77)},
                              {"ns", S("db.c")}})},
              {"ok", Value(1.0)}});
}

// The id is looked for in the first document only and must be an int64. The cursor field of
// OP_REPLY is a separate value: the rows pass 99 or 12 there, and the expected id is still 5 or
// none. The last row shows that getMore counts in a reply too, giving 6.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    testing::Values(
        ReplyCase{"msg cursor reply", OpMsg(Batch(3)), 77},
        ReplyCase{"msg cursor id int32",
                  OpMsg(D({{"cursor", Sub({{"id", I32(77)}})}, {"ok", Value(1.0)}})), std::nullopt},
        ReplyCase{"msg moreToCome reply with checksum",
                  OpMsg(Batch(1), kMsgMoreToCome | kMsgChecksumPresent), 77},
        ReplyCase{"legacy reply, cursor in the first document",
                  OpReply({D({{"cursor", Sub({{"id", I64(5)}})}}), D({{"a", I32(1)}})}, 8, 99), 5},
        ReplyCase{"legacy reply, cursor in the second document",
                  OpReply({D({{"a", I32(1)}}), D({{"cursor", Sub({{"id", I64(5)}})}})}, 0, 99),
                  std::nullopt},
        ReplyCase{"legacy reply without documents", OpReply({}, 1, 12), std::nullopt},
        ReplyCase{"getMore-looking reply", OpReply({D({{"getMore", I64(6)}})}), 6}));

// The cursor id in the fixed fields is reported as replyCursorID, apart from the one found in a
// document. The negative value shows that all 8 bytes are read as a signed number.
TEST(Classify, ReplyFieldsAsReceived) {
    Bytes b = OpReply({D({{"a", I32(1)}})}, 8, -3);
    auto r = ClassifyReply(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->opCode, OpCode::Reply);
    EXPECT_EQ(r->requestID, 8);
    EXPECT_EQ(r->responseTo, 5);
    EXPECT_EQ(r->responseFlags, 8);
    EXPECT_EQ(r->replyCursorID, -3);
    EXPECT_EQ(r->length, static_cast<int32_t>(b.size()));
}

// ---- malformed messages ----------------------------------------------------------------

struct BadCase {
    const char* name;
    Bytes msg;
};

// Prints the row's name on a failure, as in the other tables.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class Malformed : public testing::TestWithParam<BadCase> {};

// A message the decoder refuses must be refused by both classifier entry points with the same
// error kind. The texts may differ, but they have to begin with the name of the function that was
// called, which is what the two rfind checks establish.
TEST_P(Malformed, AreRefusedAsTheDecoderRefusesThem) {
    const BadCase& c = GetParam();
    auto m = ParseMessage(std::make_shared<const Bytes>(c.msg));
    // Guards the table itself: a row that the decoder accepts would say nothing about refusals.
    ASSERT_FALSE(m) << "the row is no malformed message";
    auto req = ClassifyRequest(c.msg);
    auto rep = ClassifyReply(c.msg);
    ASSERT_FALSE(req);
    ASSERT_FALSE(rep);
    EXPECT_EQ(req.error().kind, m.error().kind) << m.error().text << " / " << req.error().text;
    EXPECT_EQ(rep.error().kind, m.error().kind);
    EXPECT_EQ(req.error().text.rfind("classify.ClassifyRequest.e", 0), 0u) << req.error().text;
    EXPECT_EQ(rep.error().text.rfind("classify.ClassifyReply.e", 0), 0u) << rep.error().text;
}

// b with n bytes dropped from its end (the length field left as it was).
Bytes Cut(Bytes b, size_t n) {
    // n must not exceed the size, since the unsigned subtraction would wrap round to a huge
    // length. The rows write Cut(b, b.size() - k) to keep exactly the first k bytes.
    b.resize(b.size() - n);
    return b;
}
// b with byte i set to v.
Bytes Set(Bytes b, size_t i, uint8_t v) {
    // b is a copy, so the shared samples below stay untouched and the calls can be nested to
    // change two bytes.
    b[i] = v;
    return b;
}
// Joins two byte strings and leaves any length field inside them as it was; wrapping the result in
// Raw sets the header length.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Offset 36 is 16 for the header, 4 for the flags, 8 for "db.$cmd" with its zero, and 4 each for
// skip and return. The element type is then at 40, the string length at 46 and the string's zero
// at 51. The rows below change these places by number, so this sample must keep its layout.
const Bytes kFind = Query(D({{"find", S("c")}}));  // document at offset 36
// Here flagBits is at offset 16, followed by the kind byte at 20 and the document at 21.
const Bytes kMsgFind = OpMsg(D({{"find", S("c")}}));
// The same message with a checksum; changing its last byte breaks the checksum and nothing else.
const Bytes kMsgSum = OpMsg(D({{"find", S("c")}}), kMsgChecksumPresent);
// The fixed fields take 4 + 8 + 4 + 4 bytes after the header, so the document also starts at 36,
// and the value of its single-letter key at 43.
const Bytes kReply = OpReply({D({{"a", I32(1)}})});  // document at offset 36

// An OP_MSG of the sections given in hex after flagBits 0.
Bytes MsgSections(std::string_view hex) {
    // Raw fills in a correct header length, so what is wrong in these rows is always inside the
    // sections.
    return Raw(OpCode::Msg, Cat(Bytes(4), Hex(hex)));
}

// An element of the given type and key holding the document or array value.
Bytes Wrap(uint8_t type, const Bytes& value) {
    // The first four bytes hold the place of the length, which is known only after the terminator
    // has been added, as it counts that byte too. Each wrapping adds 8 bytes.
    Bytes d{0, 0, 0, 0, type, 'a', 0};
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(0);
    for (int k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(d.size() >> (8 * k));
    return d;
}

// The bytes of {a: {a: ... {} }}, the innermost document depth levels below the top (the
// encoder refuses to build what lies too deep, so these are written by hand).
Bytes Nested(int depth) {
    // Works from the inside out, wrapping the empty document once per level, so the size is 5 + 8
    // * depth; Nested(100) has 805 bytes. The top level is not counted in depth.
    Bytes d = Hex("0500000000");
    for (int i = 0; i < depth; ++i) d = Wrap(0x03, d);
    return d;
}

// An OP_QUERY on "db.$cmd" and an OP_MSG, each with the document bytes given.
Bytes QueryOf(const Bytes& doc) {
    // The fields are flags 0, the name with its zero, skip 0 and return -1, so the document starts
    // at offset 36, as in kFind.
    return Raw(OpCode::Query, Cat(Hex("00000000 64622e24636d6400 00000000 ffffffff"), doc));
}
Bytes MsgOf(const Bytes& doc) {
    // Four bytes of flagBits, then kind 0 for a body, then the document.
    return Raw(OpCode::Msg, Cat(Hex("00000000 00"), doc));
}

// Rows made with Cut keep the first k bytes: kFind.size() - 18 leaves 18, which ends inside the
// flags at 16 to 19. A sequence size counts its own four bytes but not the kind byte, so "x" with
// its zero makes 6, and a size of 07 points past the end. Of two sequences and a body nothing is
// wrong, but a third sequence is refused. The nesting rows use 101 levels, one past the limit, in
// both opcodes.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    testing::Values(
        BadCase{"empty", {}}, BadCase{"header cut", Bytes(10)}, BadCase{"opcode 0", Raw(0, {})},
        BadCase{"opcode 2008", Raw(2008, {})}, BadCase{"opcode -1", Raw(-1, Bytes(4))},
        // OP_QUERY.
        BadCase{"query without flags", Cut(kFind, kFind.size() - 16)},
        BadCase{"query flags cut", Cut(kFind, kFind.size() - 18)},
        BadCase{"query name unterminated", Cut(kFind, kFind.size() - 23)},
        BadCase{"query without skip", Cut(kFind, kFind.size() - 28)},
        BadCase{"query skip cut", Cut(kFind, kFind.size() - 30)},
        BadCase{"query return cut", Cut(kFind, kFind.size() - 34)},
        BadCase{"query with stray bytes", Cat(kFind, Bytes(3))},
        BadCase{"query document length 4", Set(kFind, 36, 4)},
        BadCase{"query document length negative", Set(Set(kFind, 36, 0xff), 39, 0xff)},
        BadCase{"query document past the message", Cut(kFind, 1)},
        BadCase{"query second document past the message", Cat(kFind, Hex("0600000000"))},
        BadCase{"query document not terminated", Set(kFind, kFind.size() - 1, 1)},
        BadCase{"query element type 0x14", Set(kFind, 40, 0x14)},
        BadCase{"query string length 0", Set(kFind, 46, 0)},
        BadCase{"query string unterminated", Set(kFind, 51, 'x')},
        BadCase{"query nested 101 deep", QueryOf(Nested(101))},
        BadCase{"query second document bad", Cat(kFind, Hex("0900000008620002 00"))},
        // OP_REPLY.
        BadCase{"reply without fields", Cut(kReply, kReply.size() - 16)},
        BadCase{"reply cursor id cut", Cut(kReply, kReply.size() - 25)},
        BadCase{"reply fields cut at a field", Cut(kReply, kReply.size() - 20)},
        BadCase{"reply document length cut", Cut(kReply, kReply.size() - 38)},
        BadCase{"reply document too short", Set(kReply, 36, 3)},
        BadCase{"reply boolean 2", Set(OpReply({D({{"a", B(true)}})}), 43, 2)},
        BadCase{"reply second document not BSON", Cat(kReply, Hex("0800000001610000"))},
        // OP_MSG.
        BadCase{"msg without flagBits", Raw(OpCode::Msg, {})},
        BadCase{"msg flagBits cut", Raw(OpCode::Msg, Bytes(2))},
        BadCase{"msg required bit 2", Set(kMsgFind, 16, 4)},
        BadCase{"msg required bit 15", Set(kMsgFind, 17, 0x80)},
        BadCase{"msg checksum cut", Raw(OpCode::Msg, Hex("01000000 0000"))},
        BadCase{"msg checksum wrong", Set(kMsgSum, kMsgSum.size() - 1, kMsgSum.back() ^ 1)},
        BadCase{"msg checksum flagged, none sent", Set(kMsgFind, 16, 1)},
        BadCase{"msg no sections", Raw(OpCode::Msg, Bytes(4))},
        BadCase{"msg sequence only", MsgSections("01 06000000 7800")},
        BadCase{"msg two bodies", MsgSections("00 0500000000 00 0500000000")},
        BadCase{"msg section kind 2", MsgSections("00 0500000000 02 0500000000")},
        BadCase{"msg body length cut", MsgSections("00 0500")},
        BadCase{"msg body length 4", MsgSections("00 04000000")},
        BadCase{"msg body past the message", MsgSections("00 0600000000")},
        BadCase{"msg body not BSON", MsgSections("00 0800000014610000")},
        BadCase{"msg body nested 101 deep", MsgOf(Nested(101))},
        BadCase{"msg three sequences", MsgSections("00 0500000000 01 0600000078 00 01 0600000078 "
                                                   "00 01 0600000078 00")},
        BadCase{"msg sequence size cut", MsgSections("00 0500000000 01 0600")},
        BadCase{"msg sequence size 4", MsgSections("00 0500000000 01 04000000 7800")},
        BadCase{"msg sequence past the message", MsgSections("00 0500000000 01 07000000 7800")},
        BadCase{"msg sequence identifier unterminated",
                MsgSections("00 0500000000 01 07000000 787878")},
        BadCase{"msg sequence document cut by the size",
                MsgSections("00 0500000000 01 0a000000 7800 0500000000")},
        BadCase{"msg sequence document length 4",
                MsgSections("00 0500000000 01 0a000000 7800 04000000")},
        BadCase{"msg sequence document not BSON",
                MsgSections("00 0500000000 01 0e000000 7800 0800000014610000")}));

// One document past what a message may carry in its sequences, each the smallest there is.
TEST(Classify, SequenceDocumentLimitAsTheDecoder) {
    // Builds an OP_MSG with an empty body and one sequence "x" of the given number of empty
    // documents. At 5 bytes a document, the limit is reached with the smallest possible message.
    auto build = [](size_t docs) {
        Bytes seq = Hex("01 00000000 7800");
        for (size_t i = 0; i < docs; ++i) {
            Bytes d = Hex("0500000000");
            seq.insert(seq.end(), d.begin(), d.end());
        }
        // The size field leaves out the kind byte in front of it, hence the minus 1. For n
        // documents it is 4 + 2 + 5n, and it is filled in only now because it depends on them.
        size_t size = seq.size() - 1;
        for (int k = 0; k < 4; ++k) seq[1 + k] = static_cast<uint8_t>(size >> (8 * k));
        return Raw(OpCode::Msg, Cat(Cat(Bytes(4), Hex("00 0500000000")), seq));
    };
    // Tests the last count that is allowed and the first that is not, so a limit shifted by one on
    // either side would show.
    for (size_t n : {kMaxSequenceDocs, kMaxSequenceDocs + 1}) {
        Bytes b = build(n);
        bool decoded = ParseMessage(std::make_shared<const Bytes>(b)).has_value();
        // Pins the decoder to the constant; the two lines below then pin the classifier to the
        // decoder.
        EXPECT_EQ(decoded, n == kMaxSequenceDocs);
        EXPECT_EQ(ClassifyRequest(b).has_value(), decoded) << n;
        EXPECT_EQ(ClassifyReply(b).has_value(), decoded) << n;
    }
}

// ---- the BSON validator ----------------------------------------------------------------

Bytes ReadFile(const std::filesystem::path& p) {
    // Opened in binary mode so that no byte is translated. A file that cannot be opened gives an
    // empty result and no error, which is why the callers check a size or a count.
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// This and ScanAccepts take the whole buffer as one document starting at offset 0 and reduce the
// answer to yes or no, which is the part the two validators must agree on.
bool CheckAccepts(const Bytes& d) {
    return Doc::Check(d, 0, d.size()).has_value();
}
bool ScanAccepts(const Bytes& d) {
    return bsonscan::WellFormed(d.data(), 0, d.size(), d.size());
}

// Every single-byte change of a document holding each BSON type (and of one holding code
// with scope and the old binary subtype at depth), to a few telling values: the validator
// says what Doc::Check says.
TEST(BsonScan, AgreesWithDocCheckOnEverySingleByteChange) {
    const Bytes all =
        ReadFile(std::filesystem::path(PELLUX_SOURCE_DIR) / "fuzz/corpus/doc_alltypes");
    // An unreadable or tiny file would leave the loop below with little or nothing to do, so the
    // test stops here instead of passing.
    ASSERT_GT(all.size(), 100u);
    ASSERT_TRUE(CheckAccepts(all));
    ASSERT_TRUE(ScanAccepts(all));
    int refused = 0, changes = 0;
    // Starts after the 4-byte length of the outer document, so the changes hit types, keys, values
    // and inner lengths.
    for (size_t i = 4; i < all.size(); ++i) {
        // The last two values may leave the byte range: 0xff + 1 is 256 and 0 - 1 is -1. The cast
        // below wraps them to 0x00 and 0xff. A value may also equal the original byte, in which
        // case the document stays valid.
        for (int v :
             {0x00, 0x01, 0x02, 0x04, 0x05, 0x0e, 0x10, 0x7f, 0x80, 0xff, all[i] + 1, all[i] - 1}) {
            Bytes d = Set(all, i, static_cast<uint8_t>(v));
            bool want = CheckAccepts(d);
            EXPECT_EQ(ScanAccepts(d), want) << "byte " << i << " set to " << v;
            // Adds 1 when the document was refused. The totals are needed afterwards to show that
            // both outcomes occurred.
            refused += !want;
            ++changes;
        }
    }
    // Most changes break the document somewhere; the rest exercise acceptance.
    EXPECT_GT(refused, changes / 4);
    EXPECT_LT(refused, changes);
}

// A single document and the verdict that Doc::Check and the scanner must both give.
struct DocCase {
    const char* name;
    Bytes doc;
    bool ok;
};

// Prints the row's name on a failure, as in the other tables.
void PrintTo(const DocCase& c, std::ostream* os) {
    *os << c.name;
}

class Documents : public testing::TestWithParam<DocCase> {};

// Doc::Check is tested first against the row, so a wrong expectation is told apart from a scanner
// that disagrees.
TEST_P(Documents, AreJudgedAsDocCheckJudgesThem) {
    const DocCase& c = GetParam();
    EXPECT_EQ(CheckAccepts(c.doc), c.ok) << "the row is wrong about Doc::Check";
    EXPECT_EQ(ScanAccepts(c.doc), c.ok);
}

// {c: code with scope} with the total, string and scope lengths as given.
Bytes Cws(const std::string& hexAfterTotal, int32_t total) {
    Bytes body = Hex(hexAfterTotal);
    // Places for the outer length, then type 0f and the key "c". The outer length is set last and
    // is right even when the total is wrong, so the total alone is under test.
    Bytes d = Hex("00000000 0f6300");
    // The total is written as given. For "02000000 6600 0500000000" the true one is 4 for itself,
    // 6 for the string and 5 for the scope, 15 in all; 16 would reach into the terminator.
    for (int k = 0; k < 4; ++k) d.push_back(static_cast<uint8_t>(total >> (8 * k)));
    d.insert(d.end(), body.begin(), body.end());
    d.push_back(0);
    for (int k = 0; k < 4; ++k) d[k] = static_cast<uint8_t>(d.size() >> (8 * k));
    return d;
}

// The depth rows show that arrays and scopes count like documents: an array around Nested(99) has
// 100 levels and passes, while one around Nested(100) is one too deep, and so is a scope. That
// scope row needs a total of 4 + 6 + 805 = 815 to be wrong in depth only. In "key reaching the
// terminator" the length is 7 and the key's zero is already the last byte, so nothing is left to
// close the document. The old binary needs an inner length equal to the outer one minus 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Documents,
    testing::Values(
        DocCase{"empty", Hex("0500000000"), true},
        DocCase{"not terminated", Hex("0500000001"), false},
        DocCase{"nested 100 deep", Nested(100), true},
        DocCase{"nested 101 deep", Nested(101), false},
        DocCase{"array holding 100 levels", Wrap(0x04, Nested(99)), true},
        DocCase{"array holding 101 levels", Wrap(0x04, Nested(100)), false},
        DocCase{"code with scope 101 deep",
                Cws("02000000 6600" + test::ToHex(Nested(100)),
                    static_cast<int32_t>(4 + 6 + Nested(100).size())),
                false},
        DocCase{"key reaching the terminator", Hex("070000000161 00"), false},
        DocCase{"zero type before the end", Hex("0800000000610000"), false},
        DocCase{"type 0x14", Hex("0800000014610000"), false},
        DocCase{"min and max key", Hex("0b000000ff61007f620000"), true},
        DocCase{"boolean 1", Hex("0900000008610001 00"), true},
        DocCase{"boolean 2", Hex("0900000008610002 00"), false},
        DocCase{"boolean cut", Hex("0800000008610000"), false},
        DocCase{"int64 cut", Hex("0d000000126100 0102030405 00"), false},
        DocCase{"string empty", Hex("0d00000002610001000000 0000"), true},
        DocCase{"string length 0", Hex("0d00000002610000000000 0000"), false},
        DocCase{"string into the terminator", Hex("0d00000002610002000000 0000"), false},
        DocCase{"string unterminated", Hex("0e00000002610002000000 787800"), false},
        DocCase{"sub-document length 4", Hex("0c000000036100 0400000000"), false},
        DocCase{"sub-document past its parent", Hex("0d000000036100 06000000 00 00"), false},
        DocCase{"binary empty", Hex("0d0000000561000000000000 00"), true},
        DocCase{"binary negative length", Hex("0d000000056100 ffffffff 00 00"), false},
        DocCase{"old binary", Hex("11000000056100 04000000 02 00000000 00"), true},
        DocCase{"old binary inner length wrong", Hex("11000000056100 04000000 02 01000000 00"),
                false},
        DocCase{"old binary too short", Hex("0e000000056100 01000000 02 00 00"), false},
        DocCase{"regex", Hex("0b0000000b6100 6100 00 00"), true},
        DocCase{"regex options reaching the terminator", Hex("0a0000000b6100 6100 00"), false},
        DocCase{"dbpointer", Hex("1a0000000c6100 02000000 6e00 0102030405060708090a0b0c 00"), true},
        DocCase{"dbpointer id cut", Hex("190000000c6100 02000000 6e00 0102030405060708090a0b 00"),
                false},
        DocCase{"code with scope", Cws("02000000 6600 0500000000", 15), true},
        DocCase{"code with scope total below 14", Cws("01000000 00 0500000000", 13), false},
        DocCase{"code with scope total past its parent", Cws("02000000 6600 0500000000", 16),
                false},
        DocCase{"code with scope scope shorter than the rest",
                Cws("02000000 6600 0500000000 00", 16), false},
        DocCase{"code with scope scope past the rest", Cws("02000000 6600 0600000000 00", 15),
                false},
        DocCase{"code with scope string past the total", Cws("09000000 6600 0500000000", 15),
                false},
        DocCase{"code with scope scope not BSON", Cws("02000000 6600 0800000001610000", 18),
                false}));

// ---- saved inputs and cost -------------------------------------------------------------

// The seed messages, the decoder's saved fuzz inputs, the classifier's own seeds and
// regressions keep the agreement the fuzz target checks.
TEST(Classify, SavedFuzzInputsAgree) {
    namespace fs = std::filesystem;
    const fs::path fuzz = fs::path(PELLUX_SOURCE_DIR) / "fuzz";
    int files = 0, accepted = 0;
    // directory_iterator does not descend, so the subdirectory for the classifier is listed
    // separately from its parent.
    for (const fs::path& dir :
         {fuzz / "corpus", fuzz / "regressions", fuzz / "regressions" / "classify",
          fuzz / "seeds" / "json", fuzz / "seeds" / "classify"}) {
        // A directory that is absent is skipped; the counts at the end make sure that enough files
        // were seen all the same.
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            // Leaves out subdirectories and the Markdown notes, which are not inputs.
            if (!e.is_regular_file() || e.path().extension() == ".md") continue;
            Bytes in = ReadFile(e.path());
            EXPECT_EQ(fuzzcheck::classify::CheckInput(in), "") << e.path();
            // CheckInput also succeeds when both sides refuse, so accepted messages are counted to
            // show that the facts were compared too.
            accepted += ClassifyRequest(in).has_value();
            ++files;
        }
    }
    // Lower bounds, so that saved inputs can be added freely, while an empty or missing set of
    // files fails the test.
    EXPECT_GE(files, 30);
    EXPECT_GE(accepted, 25);
}

// Every single-byte change of the seed messages (lengths, opcodes, flags, types, keys and
// values all get hit), and every cut: the classifier keeps agreeing with the decoder.
TEST(Classify, AgreesOnEverySingleByteChangeOfTheSeeds) {
    namespace fs = std::filesystem;
    const fs::path fuzz = fs::path(PELLUX_SOURCE_DIR) / "fuzz";
    int inputs = 0, accepted = 0;
    for (const fs::path& dir : {fuzz / "seeds" / "classify", fuzz / "corpus"}) {
        // Unlike the loop in SavedFuzzInputsAgree there is no check first: if the directory is
        // missing, the constructor throws and the test fails.
        for (const auto& e : fs::directory_iterator(dir)) {
            const Bytes in = ReadFile(e.path());
            for (size_t i = 0; i < in.size(); ++i) {
                // The exclusive or with 0x20 swaps the case of an ASCII letter, turning "find"
                // into "Find", which separates the rules that fold case from those that do not. A
                // byte of 0xff plus 1 wraps to 0 in the cast below.
                for (int v : {0x00, 0x01, 0x02, 0x7f, 0xff, in[i] ^ 0x20, in[i] + 1}) {
                    Bytes changed = Set(in, i, static_cast<uint8_t>(v));
                    // ASSERT stops at the first disagreement, since one fault would otherwise be
                    // reported for thousands of changes.
                    ASSERT_EQ(fuzzcheck::classify::CheckInput(changed), "")
                        << e.path() << " byte " << i << " set to " << v;
                    accepted += ClassifyRequest(changed).has_value();
                    ++inputs;
                }
                // Keeps the first i bytes. As i runs from 0 to the size minus 1, the empty message
                // is covered and the full one is not cut.
                ASSERT_EQ(fuzzcheck::classify::CheckInput(Cut(in, in.size() - i)), "")
                    << e.path() << " cut to " << i << " bytes";
            }
        }
    }
    // Changes that keep a message well formed exercise the facts, the others the refusals.
    EXPECT_GT(accepted, inputs / 10);
    EXPECT_LT(accepted, inputs);
}

// The check the fuzz target runs tells a wrong fact from a right one.
TEST(Classify, FuzzCheckSeesADifference) {
    // Agreement tests are worth only as much as Diff itself, so two facts are falsified here and
    // Diff has to name exactly those.
    Bytes b = OpMsg(D({{"find", S("c")}}));
    auto m = ParseMessage(std::make_shared<const Bytes>(b));
    ASSERT_TRUE(m);
    Expected ref(*m);
    auto got = ClassifyRequest(b);
    ASSERT_TRUE(got);
    // No difference before the change, so what is reported afterwards comes from the two
    // assignments alone.
    EXPECT_EQ(Diff(ref.info, *got), "");
    got->readsFromSecondaries = false;
    got->command = "findx";
    // The names come in Diff's own order and not in the order of the assignments: command was
    // changed last but is listed first.
    EXPECT_EQ(Diff(ref.info, *got), "command, readsFromSecondaries");
}

TEST(Classify, AllocatesNothingForAcceptedMessages) {
    // The messages are built before the measuring starts, since the builders do allocate. This one
    // has a checksum and a read preference, so verifying the CRC and looking into a sub-document
    // are measured too.
    const Bytes req = OpMsg(D({{"find", S("c")},
                               {"filter", Sub({{"a", I32(1)}})},
                               {"$readPreference", Sub({{"mode", S("secondary")}})},
                               {"$db", S("d")}}),
                            kMsgChecksumPresent);
    // A batch of 50 documents, so an allocation per element or per nesting level would show in the
    // byte count.
    const Bytes rep = OpMsg(Batch(50));
    // The legacy form with a wrapper, which makes the classifier look inside "$query" for the
    // command and for helloOk.
    const Bytes legacy = Query(D({{"$query", Sub({{"hello", I32(1)}, {"helloOk", B(true)}})}}));
    // Results are gathered in a plain bool and tested after the measuring, which keeps the test
    // macros out of the measured part. A refusal skips the calls after it, and then the check of
    // ok fails, so a count of 0 cannot pass for success.
    bool ok = true;
    size_t bytes = test::AllocatedBy([&] {
        ok = ok && ClassifyRequest(req).has_value();
        ok = ok && ClassifyRequest(legacy).has_value();
        ok = ok && ClassifyReply(rep).has_value();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, 0u);
}

}  // namespace
}  // namespace pellux::internal
