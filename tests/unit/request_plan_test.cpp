// What routing reads of a request (Describe) and the plan it makes for it (PlanRequest):
// tables of requests as clients send them, each row written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>

#include "connection/routing.hpp"

namespace pellux::connection {

// Googletest finds this printer by argument-dependent lookup when an EXPECT_EQ on two plans fails,
// so it has to stand in Plan's own namespace, outside the unnamed one below. A field left out here
// would let two unequal plans print alike. A route with no preferred member prints "-" for it.
void PrintTo(const Plan& p, std::ostream* os) {
    *os << "{action " << static_cast<int>(p.action) << ", answer " << static_cast<int>(p.answer)
        << ", route " << (p.route.pool == PoolKind::Read ? "read" : "write") << "/"
        << p.route.preferred.value_or("-") << "/other " << p.route.otherPoolMayServe << ", rewrite "
        << static_cast<int>(p.rewrite) << ", reads " << p.clientReadsReply << ", member answers "
        << p.memberAnswers << ", exhaust " << p.exhaustMayFollow << ", handshake "
        << p.handshakeReply << "/hello " << p.hello << "/helloOk " << p.helloOk << ", cursors "
        << p.updatesCursors << "/getMore " << p.cursor.getMore << "/id " << p.cursor.hasCursorID
        << ":" << p.cursor.cursorID << "}";
}

namespace {

using internal::Doc;
using internal::Message;
using internal::OpCode;
using internal::RequestInfo;
using internal::Value;

// The two ids are nonzero and differ, so a Describe that swapped them or left them unset would
// fail the checks in expectInfo.
constexpr int32_t kRequestID = 7;
constexpr int32_t kResponseTo = 3;

// Builds a document from pairs kept in the order written. A map would sort them, and order matters
// because the first key is what the rows expect as the command: {"find", "isMaster"} gives the
// command "find", whichever keys follow.
Doc D(std::vector<std::pair<std::string, Value>> elems) {
    Doc d;
    for (auto& [k, v] : elems) d.Append(k, std::move(v));
    return d;
}

// Serializes a hand-built message and parses it again, so the tests describe what the decoder
// yields, raw buffer and header length included, and not the fields as the builders set them. The
// checks are EXPECT because googletest's ASSERT macros can only be used in functions that return
// void.
Message parsed(const Message& m) {
    auto bytes = m.toBytes();
    EXPECT_TRUE(bytes) << bytes.error().text;
    auto back = internal::ParseMessage(std::make_shared<internal::Bytes>(*bytes));
    EXPECT_TRUE(back) << back.error().text;
    return *back;
}

// A client's OP_QUERY on ns carrying d, as decoded from its wire bytes.
Message Query(Doc d, std::string ns = "db.$cmd", int32_t flags = 0) {
    Message m;
    m.Header = {0, kRequestID, kResponseTo, OpCode{OpCode::Query}};
    m.Op = internal::Query{flags, std::move(ns), 0, -1};
    m.Docs.push_back(std::move(d));
    // The length can be computed only once the op and the document are in place, since both count
    // towards it. Until here the header holds 0.
    EXPECT_TRUE(m.resetHeadLen());
    return parsed(m);
}

// A client's OP_MSG with body d (and $db) and flagBits, as decoded from its wire bytes.
Message Msg(Doc d, uint32_t flags = 0) {
    // The database name is appended last so that the command stays the first key of the body.
    d.Append("$db", std::string("test"));
    auto m = internal::BuildMsg(kRequestID, kResponseTo, flags, std::move(d));
    EXPECT_TRUE(m) << m.error().text;
    return parsed(*m);
}

// An OP_KILL_CURSORS naming ids, as decoded from its wire bytes.
Message KillOp(std::vector<int64_t> ids) {
    // The size is 16 bytes of header, 4 reserved, 4 for the count and 8 for each id, so two ids
    // make 16 + 8 + 16 = 40 bytes and none makes 24. The reserved word at offset 16 is not written
    // below and keeps the zero it was created with.
    internal::Bytes b(16 + 8 + 8 * ids.size());
    // Copies by memcpy because the offsets need not be aligned for an int32_t. The bytes go out in
    // host order, which is the wire's order on a little-endian machine.
    auto put32 = [&](size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
    put32(0, static_cast<int32_t>(b.size()));
    put32(4, kRequestID);
    put32(8, kResponseTo);
    put32(12, OpCode::KillCursors);
    put32(20, static_cast<int32_t>(ids.size()));
    // Ids start at offset 24, after the header, the reserved word and the count, so the second one
    // lands at 32.
    for (size_t i = 0; i < ids.size(); ++i) std::memcpy(b.data() + 24 + 8 * i, &ids[i], 8);
    auto m = internal::ParseMessage(std::make_shared<const internal::Bytes>(std::move(b)));
    EXPECT_TRUE(m) << m.error().text;
    return *m;
}

// A message of a legacy opcode whose body is not decoded.
Message Legacy(int32_t op) {
    Message m;
    // The header is set by hand because the buffer below is all zeros and is not parsed. Its
    // length of 20 must equal the size of that buffer, as expectInfo compares the two.
    m.Header = {20, kRequestID, kResponseTo, OpCode{op}};
    m.rawBuf = std::make_shared<const internal::Bytes>(20, uint8_t{0});
    return m;
}

Value Ids(std::vector<Value> ids) {
    return Value::MakeArray(std::move(ids));
}
Value ReadPref(const char* mode) {
    return Value(D({{"mode", std::string(mode)}}));
}

// The bits expected in RequestInfo::keys, one for each field name that Describe notes. They
// combine: a document with both find and isMaster gives 2 | 1 = 3. There is no bit for hello, so
// the rows for it expect keys of 0. The numbers are spelled out here, so a change to the bits
// Describe sets has to be repeated.
constexpr uint32_t kIsMaster = 1, kFind = 2, kFindOne = 4, kCount = 8, kGetMore = 16, kKill = 32;
constexpr uint32_t kMoreToCome = internal::kMsgMoreToCome;
constexpr uint32_t kExhaustAllowed = internal::kMsgExhaustAllowed;

// Rows fill want with designated initializers, so a field that a row does not name keeps its
// default and is still compared. Adding a field to RequestInfo calls for a line in expectInfo too,
// or no row will check it.
struct DescribeCase {
    const char* name;
    Message request;
    RequestInfo want;  // the header fields are the request's own, checked for every row
};

// Compares field by field so that a failure names the field that differs, with the row's name
// added by the trace.
void expectInfo(const DescribeCase& c) {
    RequestInfo got = Describe(c.request);
    const RequestInfo& w = c.want;
    SCOPED_TRACE(c.name);
    // The next line dereferences the buffer, so a request without one must stop here. ASSERT
    // returns from this helper alone, and the caller's loop goes on to the remaining rows.
    ASSERT_TRUE(c.request.rawBuf);
    EXPECT_EQ(got.length, static_cast<int32_t>(c.request.rawBuf->size()));
    EXPECT_EQ(got.requestID, kRequestID);
    EXPECT_EQ(got.responseTo, kResponseTo);
    EXPECT_EQ(got.opCode, w.opCode);
    EXPECT_EQ(got.msgFlags, w.msgFlags);
    EXPECT_EQ(got.queryFlags, w.queryFlags);
    EXPECT_EQ(got.onCommandCollection, w.onCommandCollection);
    EXPECT_EQ(got.command, w.command);
    EXPECT_EQ(got.keys, w.keys);
    EXPECT_EQ(got.handshake, w.handshake);
    EXPECT_EQ(got.hello, w.hello);
    EXPECT_EQ(got.helloOk, w.helloOk);
    EXPECT_EQ(got.session, w.session);
    EXPECT_EQ(got.noReply, w.noReply);
    EXPECT_EQ(got.moreToCome, w.moreToCome);
    EXPECT_EQ(got.exhaustQuery, w.exhaustQuery);
    EXPECT_EQ(got.exhaustAllowed, w.exhaustAllowed);
    EXPECT_EQ(got.readsFromSecondaries, w.readsFromSecondaries);
    EXPECT_EQ(got.kill, w.kill);
    EXPECT_EQ(got.hasCursorID, w.hasCursorID);
    EXPECT_EQ(got.cursorID, w.cursorID);
}

TEST(Describe, OpQueryTable) {
    using internal::SessionCmd;
    constexpr int32_t Q = OpCode::Query;
    // The command and helloOk sit one level down, with a read preference beside $query as some
    // clients send it. Describe has to look inside the wrapper for both.
    const Doc helloWrapped = D({{"$query", D({{"hello", Value::Int(1)}, {"helloOk", true}})},
                                {"$readPreference", ReadPref("primary")}});
    // What the rows pin down for OP_QUERY: command names match in any case but keep the client's
    // spelling, and a command is read only on a $cmd collection. Keys are noted on any collection,
    // so a filter on count sets kCount while command stays empty. Cursor ids count only as int64:
    // getMore with an int32 42 keeps its key bit but has no cursor id, and killCursors with an
    // int32 7 is not a kill. The flags 64 | 4 arrive as 68, of which 64 is the exhaust bit.
    const DescribeCase cases[] = {
        {"find",
         Query(D({{"find", std::string("c")}, {"filter", Doc{}}})),
         {.opCode = Q, .onCommandCollection = true, .command = "find", .keys = kFind}},
        {"isMaster with helloOk",
         Query(D({{"isMaster", Value::Int(1)}, {"helloOk", true}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "isMaster",
          .keys = kIsMaster,
          .handshake = true,
          .helloOk = true}},
        {"helloOk that is not true",
         Query(D({{"ISMASTER", Value::Int(1)}, {"helloOk", false}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "ISMASTER",
          .keys = kIsMaster,
          .handshake = true}},
        {"helloOk as a number is not true",
         Query(D({{"isMaster", Value::Int(1)}, {"helloOk", Value::Int(1)}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "isMaster",
          .keys = kIsMaster,
          .handshake = true}},
        {"hello with helloOk inside $query",
         Query(helloWrapped),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "hello",
          .handshake = true,
          .hello = true,
          .helloOk = true}},
        // The command is unwrapped from query as from $query; helloOk only from $query.
        {"hello with helloOk inside query",
         Query(D({{"query", D({{"hello", Value::Int(1)}, {"helloOk", true}})}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "hello",
          .handshake = true,
          .hello = true}},
        {"an isMaster field anywhere in the document",
         Query(D({{"find", std::string("c")}, {"isMaster", Value::Int(1)}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "find",
          .keys = kIsMaster | kFind,
          .handshake = true}},
        {"exhaust query on a collection",
         Query(Doc{}, "db.c", 64 | 4),
         {.opCode = Q, .queryFlags = 68, .command = "", .exhaustQuery = true}},
        {"a field named count on a collection",
         Query(D({{"count", Value::Int(5)}}), "db.c"),
         {.opCode = Q, .command = "", .keys = kCount}},
        {"findOne",
         Query(D({{"findOne", std::string("c")}})),
         {.opCode = Q, .onCommandCollection = true, .command = "findOne", .keys = kFindOne}},
        {"saslStart",
         Query(D({{"saslStart", Value::Int(1)}, {"mechanism", std::string("SCRAM-SHA-1")}}),
               "admin.$cmd"),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "saslStart",
          .session = SessionCmd::Authenticate}},
        {"LogOut inside $query",
         Query(D({{"$query", D({{"LogOut", Value::Int(1)}})}}), "a.$cmd"),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "LogOut",
          .session = SessionCmd::Logout}},
        {"logout on a collection is no command",
         Query(D({{"logout", Value::Int(1)}}), "db.c"),
         {.opCode = Q, .command = ""}},
        {"getMore with an int64 id",
         Query(D({{"getMore", int64_t{42}}, {"collection", std::string("c")}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "getMore",
          .keys = kGetMore,
          .hasCursorID = true,
          .cursorID = 42}},
        {"getMore with an int32 id",
         Query(D({{"getMore", int32_t{42}}, {"collection", std::string("c")}})),
         {.opCode = Q, .onCommandCollection = true, .command = "getMore", .keys = kGetMore}},
        {"killCursors naming cursors",
         Query(D({{"killCursors", std::string("c")},
                  {"cursors", Ids({Value(int64_t{7}), Value(int64_t{9})})}})),
         {.opCode = Q,
          .onCommandCollection = true,
          .command = "killCursors",
          .keys = kKill,
          .kill = true}},
        {"killCursors naming no int64 id",
         Query(D({{"killCursors", std::string("c")}, {"cursors", Ids({Value(int32_t{7})})}})),
         {.opCode = Q, .onCommandCollection = true, .command = "killCursors", .keys = kKill}},
    };
    for (const auto& c : cases) expectInfo(c);
}

TEST(Describe, OpMsgAndLegacyTable) {
    using internal::SessionCmd;
    constexpr int32_t M = OpCode::Msg;
    // Two kinds of silence are kept apart here. An OP_MSG with moreToCome sets both noReply and
    // moreToCome, while a legacy write or OP_KILL_CURSORS sets noReply alone; the request limit
    // later depends on that difference. readsFromSecondaries is expected for find and getMore, and
    // is lost with a primary read preference, inside a transaction or with moreToCome. OP_GET_MORE
    // expects a reply, so its noReply stays false.
    const DescribeCase cases[] = {
        {"find",
         Msg(D({{"find", std::string("c")}})),
         {.opCode = M, .command = "find", .keys = kFind, .readsFromSecondaries = true}},
        {"find asking for the primary",
         Msg(D({{"find", std::string("c")}, {"$readPreference", ReadPref("primary")}})),
         {.opCode = M, .command = "find", .keys = kFind}},
        {"find in a transaction",
         Msg(D({{"find", std::string("c")}, {"autocommit", false}, {"txnNumber", int64_t{1}}})),
         {.opCode = M, .command = "find", .keys = kFind}},
        {"find with exhaustAllowed",
         Msg(D({{"find", std::string("c")}}), kExhaustAllowed),
         {.opCode = M,
          .msgFlags = kExhaustAllowed,
          .command = "find",
          .keys = kFind,
          .exhaustAllowed = true,
          .readsFromSecondaries = true}},
        {"find with moreToCome",
         Msg(D({{"find", std::string("c")}}), kMoreToCome),
         {.opCode = M,
          .msgFlags = kMoreToCome,
          .command = "find",
          .keys = kFind,
          .noReply = true,
          .moreToCome = true}},
        {"insert with moreToCome",
         Msg(D({{"insert", std::string("c")}}), kMoreToCome),
         {.opCode = M,
          .msgFlags = kMoreToCome,
          .command = "insert",
          .noReply = true,
          .moreToCome = true}},
        {"hello with helloOk",
         Msg(D({{"hello", Value::Int(1)}, {"helloOk", true}})),
         {.opCode = M, .command = "hello", .handshake = true, .hello = true, .helloOk = true}},
        {"ISMASTER",
         Msg(D({{"ISMASTER", Value::Int(1)}})),
         {.opCode = M, .command = "ISMASTER", .keys = kIsMaster, .handshake = true}},
        // helloOk matters only for a handshake's reply and is not looked for elsewhere.
        {"ping with helloOk",
         Msg(D({{"ping", Value::Int(1)}, {"helloOk", true}})),
         {.opCode = M, .command = "ping"}},
        {"getMore",
         Msg(D({{"getMore", int64_t{42}}, {"collection", std::string("c")}})),
         {.opCode = M,
          .command = "getMore",
          .keys = kGetMore,
          .readsFromSecondaries = true,
          .hasCursorID = true,
          .cursorID = 42}},
        {"killCursors",
         Msg(D({{"killCursors", std::string("c")}, {"cursors", Ids({Value(int64_t{7})})}})),
         {.opCode = M, .command = "killCursors", .keys = kKill, .kill = true}},
        {"saslContinue",
         Msg(D({{"saslContinue", Value::Int(1)}})),
         {.opCode = M, .command = "saslContinue", .session = SessionCmd::Authenticate}},
        {"OP_KILL_CURSORS",
         KillOp({7, 9}),
         {.opCode = OpCode::KillCursors, .command = "", .noReply = true, .kill = true}},
        {"OP_KILL_CURSORS naming none",
         KillOp({}),
         {.opCode = OpCode::KillCursors, .command = "", .noReply = true}},
        {"OP_INSERT",
         Legacy(OpCode::Insert),
         {.opCode = OpCode::Insert, .command = "", .noReply = true}},
        {"OP_UPDATE",
         Legacy(OpCode::Update),
         {.opCode = OpCode::Update, .command = "", .noReply = true}},
        {"OP_DELETE",
         Legacy(OpCode::Delete),
         {.opCode = OpCode::Delete, .command = "", .noReply = true}},
        {"OP_GET_MORE", Legacy(OpCode::GetMore), {.opCode = OpCode::GetMore, .command = ""}},
    };
    for (const auto& c : cases) expectInfo(c);
}

// expectPlans passes this same address as the primary. A cursor found there therefore routes to
// the write pool, with no preferred member, while one found on kSecondary routes to the read pool
// with that address preferred.
const std::string kPrimary = "10.0.0.1:27017";
const std::string kSecondary = "10.0.0.2:27017";

// The cursor map of the plan tables: 42 on a secondary, 7 on the primary; counts lookups.
struct Cursors {
    std::map<int64_t, std::string> m{{42, kSecondary}, {7, kPrimary}};
    int lookups = 0;
    // Hands out a lambda without captures, which can serve as a plain function pointer, with this
    // object as its context. The result points back here, so the Cursors object must outlive it
    // and stay where it is.
    CursorLookup Lookup() {
        return {[](void* ctx, int64_t id) -> std::optional<std::string> {
                    auto* self = static_cast<Cursors*>(ctx);
                    // Counted before the search, so a lookup that finds nothing, as for id 43,
                    // counts as well.
                    ++self->lookups;
                    auto it = self->m.find(id);
                    if (it == self->m.end()) return std::nullopt;
                    return it->second;
                },
                this};
    }
};

// The defaults keep a row clear of the request limit: 1 in flight against 10. inFlight includes
// the request being planned, so 10 of 10 passes, 11 of 10 is refused, and a limit of 0 refuses
// even a lone request at 1.
struct In {
    uint32_t inFlight = 1;
    uint32_t reqLimit = 10;
    bool coin = false;
};

// An answer made here involves no member, so memberAnswers is false whatever the answer. The
// client reads a reply unless the answer is Nothing, the one given to moreToCome.
Plan Local(Plan::Answer a) {
    Plan p;
    p.action = Plan::Action::AnswerLocally;
    p.answer = a;
    p.clientReadsReply = a != Plan::Answer::Nothing;
    p.memberAnswers = false;
    return p;
}

// Both reply flags follow one argument: the killCursors command is answered, while OP_KILL_CURSORS
// and a command with moreToCome are not. No route is set, as the cursors named may live on
// different members.
Plan Kill(bool answered) {
    Plan p;
    p.action = Plan::Action::FanOutKill;
    p.clientReadsReply = answered;
    p.memberAnswers = answered;
    return p;
}

// Forwarded, its reply read and looked at for cursors.
Plan Fwd(Route r, uint8_t rewrite = 0, CursorUpdate cursor = {}) {
    Plan p;
    p.route = std::move(r);
    p.rewrite = rewrite;
    p.updatesCursors = true;
    p.cursor = cursor;
    return p;
}

// Forwarded to a member that does not answer it; the client reads nothing.
Plan Unanswered(Route r) {
    Plan p;
    p.route = std::move(r);
    p.clientReadsReply = false;
    p.memberAnswers = false;
    return p;
}

// The rewrite is set for OP_QUERY and OP_MSG handshakes alike. hello and helloOk record what the
// client sent, so that its reply can be shaped to match. Unlike Fwd, this leaves updatesCursors
// unset.
Plan Handshake(Route r, bool hello, bool helloOk) {
    Plan p;
    p.route = std::move(r);
    p.rewrite = Plan::kHandshakeAsQuery;
    p.handshakeReply = true;
    p.hello = hello;
    p.helloOk = helloOk;
    return p;
}

// Takes the plan by value and returns the changed copy, so it can wrap Fwd inside a table row.
Plan Exhaust(Plan p) {
    p.exhaustMayFollow = true;
    return p;
}

struct PlanCase {
    const char* name;
    Message request;
    In in;
    Plan want;
};

// Takes a pair of pointers so that tables of different lengths share one function.
void expectPlans(const PlanCase* begin, const PlanCase* end) {
    for (const PlanCase* c = begin; c != end; ++c) {
        // Each row gets a fresh map, and it is declared before the inputs because their lookup
        // keeps a pointer to it.
        Cursors cursors;
        PlanInputs in;
        in.inFlight = c->in.inFlight;
        in.reqLimit = c->in.reqLimit;
        in.primary = kPrimary;
        in.cursorMember = cursors.Lookup();
        in.coin = c->in.coin;
        // The whole plan is compared, so a row also fails when PlanRequest sets something its
        // builder did not mention, such as a stray rewrite bit.
        EXPECT_EQ(PlanRequest(Describe(c->request), in), c->want) << c->name;
    }
}

// A default Route is the write pool with no preferred member. The two kEither routes name the pool
// to try and also let the other one serve, which the tables expect only for handshakes.
const Route kWrite{};
const Route kRead = Route::To(PoolKind::Read);
const Route kEitherRead = Route::To(PoolKind::Read, std::nullopt, true);
const Route kEitherWrite = Route::To(PoolKind::Write, std::nullopt, true);

Message findQuery() {
    return Query(D({{"find", std::string("c")}, {"filter", Doc{}}}));
}
// The id it names, 42, is one the test map knows, yet a kill is expected to be planned without
// asking the map.
Message killCommand() {
    return Query(D({{"killCursors", std::string("c")}, {"cursors", Ids({Value(int64_t{42})})}}));
}

// The checks come in this order: the request limit, the client's login and logout, a
// kill, then forwarding. A client that sent moreToCome is never answered.
TEST(PlanRequest, LocalAnswersAndKills) {
    using A = Plan::Answer;
    // The limit looks at moreToCome and not at noReply. So past the limit an OP_MSG insert with
    // moreToCome gets Nothing, while OP_INSERT, which has noReply alone, gets Reject. The two
    // killCursors requests that name no usable id are not kills for Describe: they fall through to
    // forwarding and go to the write pool, the command with its reply read and the opcode without.
    const PlanCase cases[] = {
        {"beyond the limit", findQuery(), {.inFlight = 11, .reqLimit = 10}, Local(A::Reject)},
        {"at the limit", findQuery(), {.inFlight = 10, .reqLimit = 10}, Fwd(kRead)},
        {"a limit of 0 refuses the session itself",
         findQuery(),
         {.inFlight = 1, .reqLimit = 0},
         Local(A::Reject)},
        {"beyond the limit with moreToCome: nothing",
         Msg(D({{"insert", std::string("c")}}), kMoreToCome),
         {.inFlight = 11},
         Local(A::Nothing)},
        // A legacy write reads no reply, yet is refused with one, as it always was.
        {"beyond the limit, OP_INSERT", Legacy(OpCode::Insert), {.inFlight = 11}, Local(A::Reject)},
        {"the limit before a logout",
         Query(D({{"logout", Value::Int(1)}})),
         {.inFlight = 11},
         Local(A::Reject)},
        {"the limit before a kill", killCommand(), {.inFlight = 11}, Local(A::Reject)},
        {"logout", Query(D({{"logout", Value::Int(1)}}), "admin.$cmd"), {}, Local(A::Logout)},
        {"LogOut inside $query",
         Query(D({{"$query", D({{"LogOut", Value::Int(1)}})}})),
         {},
         Local(A::Logout)},
        {"OP_MSG logout", Msg(D({{"logout", Value::Int(1)}})), {}, Local(A::Logout)},
        {"OP_MSG logout with moreToCome",
         Msg(D({{"logout", Value::Int(1)}}), kMoreToCome),
         {},
         Local(A::Nothing)},
        {"authenticate", Query(D({{"authenticate", Value::Int(1)}})), {}, Local(A::AuthRefused)},
        {"SASLSTART",
         Query(D({{"SASLSTART", Value::Int(1)}}), "admin.$cmd"),
         {},
         Local(A::AuthRefused)},
        {"OP_MSG saslContinue",
         Msg(D({{"saslContinue", Value::Int(1)}})),
         {},
         Local(A::AuthRefused)},
        {"OP_MSG saslStart with moreToCome",
         Msg(D({{"saslStart", Value::Int(1)}}), kMoreToCome),
         {},
         Local(A::Nothing)},
        {"logout on a collection is a query",
         Query(D({{"logout", Value::Int(1)}}), "db.c"),
         {},
         Fwd(kWrite)},
        {"killCursors", killCommand(), {}, Kill(true)},
        {"OP_MSG killCursors",
         Msg(D({{"killCursors", std::string("c")}, {"cursors", Ids({Value(int64_t{7})})}})),
         {},
         Kill(true)},
        {"OP_MSG killCursors with moreToCome",
         Msg(D({{"killCursors", std::string("c")}, {"cursors", Ids({Value(int64_t{7})})}}),
             kMoreToCome),
         {},
         Kill(false)},
        {"OP_KILL_CURSORS", KillOp({7, 42}), {}, Kill(false)},
        {"killCursors naming no int64 id goes to the primary",
         Query(D({{"killCursors", std::string("c")}, {"cursors", Ids({Value(int32_t{7})})}})),
         {},
         Fwd(kWrite)},
        {"OP_KILL_CURSORS naming none goes to the primary", KillOp({}), {}, Unanswered(kWrite)},
    };
    expectPlans(std::begin(cases), std::end(cases));
}

TEST(PlanRequest, HandshakesTable) {
    // Built by hand because Handshake would set handshakeReply and hello, and there is no reply to
    // shape for a client that reads none. The route stays the write default even though the row's
    // coin is true: a handshake without a reply is not split between the pools.
    Plan helloMoreToCome;
    helloMoreToCome.rewrite = Plan::kHandshakeAsQuery;
    helloMoreToCome.clientReadsReply = false;
    helloMoreToCome.memberAnswers = true;  // the OP_QUERY isMaster it goes as is answered
    // A coin of true picks the read pool and false the write pool, with the other allowed to serve
    // in both cases. The rows that leave the coin out get false. The row with hello inside $query
    // sets it to true and still expects the plain write route.
    const PlanCase cases[] = {
        {"OP_QUERY isMaster, coin 1",
         Query(D({{"isMaster", Value::Int(1)}})),
         {.coin = true},
         Handshake(kEitherRead, false, false)},
        {"OP_QUERY isMaster, coin 0",
         Query(D({{"isMaster", Value::Int(1)}})),
         {.coin = false},
         Handshake(kEitherWrite, false, false)},
        {"OP_QUERY ismaster with helloOk",
         Query(D({{"ismaster", Value::Int(1)}, {"helloOk", true}}), "admin.$cmd"),
         {},
         Handshake(kEitherWrite, false, true)},
        // Only an isMaster key of the document itself splits handshakes between the pools.
        {"OP_QUERY hello inside $query",
         Query(D({{"$query", D({{"hello", Value::Int(1)}, {"helloOk", true}})}})),
         {.coin = true},
         Handshake(kWrite, true, true)},
        {"OP_MSG hello with helloOk, coin 1",
         Msg(D({{"hello", Value::Int(1)}, {"helloOk", true}})),
         {.coin = true},
         Handshake(kEitherRead, true, true)},
        {"OP_MSG isMaster, coin 0",
         Msg(D({{"isMaster", Value::Int(1)}})),
         {.coin = false},
         Handshake(kEitherWrite, false, false)},
        {"OP_MSG hello with moreToCome",
         Msg(D({{"hello", Value::Int(1)}}), kMoreToCome),
         {.coin = true},
         helloMoreToCome},
        {"beyond the limit",
         Msg(D({{"hello", Value::Int(1)}})),
         {.inFlight = 11, .coin = true},
         Local(Plan::Answer::Reject)},
    };
    expectPlans(std::begin(cases), std::end(cases));
}

TEST(PlanRequest, ReadsWritesAndCursorsTable) {
    // Rewrites are bits and may be combined: an OP_MSG find with exhaustAllowed needs both of
    // these, whereas an aggregate with that flag goes to the write pool and needs just the second.
    // No OP_QUERY row expects either one.
    const uint8_t ok = Plan::kSecondaryOk;
    const uint8_t noExhaust = Plan::kClearExhaust;
    // A cursor exists on one member, so this route names it and does not let the other pool serve.
    const Route onSecondary = Route::To(PoolKind::Read, kSecondary);
    // The values are, in order: whether the request has a getMore key, whether it carried an int64
    // id, and the id. An int32 id therefore gives {true, false, 0}.
    const CursorUpdate c42{true, true, 42}, c7{true, true, 7}, c43{true, true, 43};
    // For a getMore the map decides: 42 is found on the secondary and prefers it, 7 is found on
    // the primary and takes the write route, and 43 is unknown and falls back to the read pool
    // with no member named. An int32 42 has no usable id and takes that same fallback. Routing of
    // an OP_QUERY goes by its keys even on a plain collection, which is why an exhaust query
    // filtering on count goes to the read pool and one with an empty filter to the write pool.
    const PlanCase cases[] = {
        {"find", findQuery(), {}, Fwd(kRead)},
        {"find, the coin does not matter", findQuery(), {.coin = true}, Fwd(kRead)},
        {"Count", Query(D({{"Count", std::string("c")}})), {}, Fwd(kRead)},
        {"findOne", Query(D({{"findOne", std::string("c")}})), {}, Fwd(kRead)},
        {"aggregate", Query(D({{"aggregate", std::string("c")}})), {}, Fwd(kWrite)},
        {"getMore on a secondary's cursor",
         Query(D({{"getMore", int64_t{42}}})),
         {},
         Fwd(onSecondary, 0, c42)},
        {"getMore on the primary's cursor",
         Query(D({{"getMore", int64_t{7}}})),
         {},
         Fwd(kWrite, 0, c7)},
        {"getMore on an unknown cursor",
         Query(D({{"getMore", int64_t{43}}})),
         {},
         Fwd(kRead, 0, c43)},
        {"getMore with an int32 id",
         Query(D({{"getMore", int32_t{42}}})),
         {},
         Fwd(kRead, 0, CursorUpdate{true, false, 0})},
        {"OP_MSG find", Msg(D({{"find", std::string("c")}})), {}, Fwd(kRead, ok)},
        {"OP_MSG getMore on a secondary's cursor",
         Msg(D({{"getMore", int64_t{42}}})),
         {},
         Fwd(onSecondary, ok, c42)},
        // Only the command getMore continues a cursor on its member.
        {"OP_MSG find with a getMore field",
         Msg(D({{"find", std::string("c")}, {"getMore", int64_t{42}}})),
         {},
         Fwd(kRead, ok, c42)},
        // It keeps its secondary read preference where its cursor lives, on the primary.
        {"OP_MSG getMore on the primary's cursor",
         Msg(D({{"getMore", int64_t{7}}})),
         {},
         Fwd(kWrite, ok, c7)},
        {"OP_MSG find pinned to the primary",
         Msg(D({{"find", std::string("c")}, {"$readPreference", ReadPref("primary")}})),
         {},
         Fwd(kWrite)},
        {"OP_MSG find in a transaction",
         Msg(D({{"find", std::string("c")}, {"startTransaction", true}, {"autocommit", false}})),
         {},
         Fwd(kWrite)},
        {"OP_MSG find with exhaustAllowed",
         Msg(D({{"find", std::string("c")}}), kExhaustAllowed),
         {},
         Fwd(kRead, ok | noExhaust)},
        {"OP_MSG aggregate with exhaustAllowed",
         Msg(D({{"aggregate", std::string("c")}}), kExhaustAllowed),
         {},
         Fwd(kWrite, noExhaust)},
        {"OP_MSG insert with moreToCome",
         Msg(D({{"insert", std::string("c")}}), kMoreToCome),
         {},
         Unanswered(kWrite)},
        {"OP_MSG find with moreToCome",
         Msg(D({{"find", std::string("c")}}), kMoreToCome),
         {},
         Unanswered(kWrite)},
        {"OP_QUERY exhaust on a collection", Query(Doc{}, "db.c", 64), {}, Exhaust(Fwd(kWrite))},
        {"OP_QUERY exhaust filtering on count",
         Query(D({{"count", Value::Int(5)}}), "db.c", 64),
         {},
         Exhaust(Fwd(kRead))},
        {"OP_INSERT", Legacy(OpCode::Insert), {}, Unanswered(kWrite)},
        {"OP_UPDATE", Legacy(OpCode::Update), {}, Unanswered(kWrite)},
        {"OP_DELETE", Legacy(OpCode::Delete), {}, Unanswered(kWrite)},
        {"OP_GET_MORE", Legacy(OpCode::GetMore), {}, Fwd(kWrite)},
        {"OP_COMMAND", Legacy(OpCode::Command), {}, Fwd(kWrite)},
        {"reserved opcode", Legacy(OpCode::Reserved), {}, Fwd(kWrite)},
    };
    expectPlans(std::begin(cases), std::end(cases));
}

// The cursor map is asked once, for a getMore naming a cursor id, and for nothing else.
TEST(PlanRequest, AsksTheCursorMapOnlyForAGetMore) {
    struct Ask {
        const char* name;
        Message request;
        int lookups;
    };
    // The zeros matter as much as the ones. The find with a getMore field does carry id 42, but
    // its command is find, and the getMore past the limit is refused before its cursor is of any
    // interest.
    const Ask cases[] = {
        {"OP_QUERY getMore", Query(D({{"getMore", int64_t{42}}})), 1},
        {"OP_MSG getMore", Msg(D({{"getMore", int64_t{42}}})), 1},
        {"getMore with an int32 id", Query(D({{"getMore", int32_t{42}}})), 0},
        {"OP_MSG find with a getMore field",
         Msg(D({{"find", std::string("c")}, {"getMore", int64_t{42}}})), 0},
        {"find", findQuery(), 0},
        {"handshake", Query(D({{"isMaster", Value::Int(1)}})), 0},
        {"kill", killCommand(), 0},
        {"getMore beyond the limit", Query(D({{"getMore", int64_t{42}}})), 0},
    };
    for (const auto& c : cases) {
        Cursors cursors;
        PlanInputs in;
        // The row is picked out by its name, so the text here and in the table must stay the same.
        // If they parted, the request would run with 1 in flight, the map would be asked once and
        // the expected 0 would fail.
        in.inFlight = std::string(c.name) == "getMore beyond the limit" ? 11 : 1;
        in.reqLimit = 10;
        in.primary = kPrimary;
        in.cursorMember = cursors.Lookup();
        (void)PlanRequest(Describe(c.request), in);
        EXPECT_EQ(cursors.lookups, c.lookups) << c.name;
    }
}

// Whether the answer of a request the client does not read still comes on the connection.
TEST(PlanRequest, MemberAnswers) {
    // A default Plan has memberAnswers set. With the silent plan below, the four checks cover each
    // pairing of that field with the second argument; the result is false only when both are
    // false.
    Plan answered;
    Plan silent;
    silent.memberAnswers = false;
    EXPECT_TRUE(MemberAnswers(answered, false));
    EXPECT_TRUE(MemberAnswers(answered, true));
    EXPECT_FALSE(MemberAnswers(silent, false));
    // A legacy command translated from an OP_MSG with moreToCome is answered all the same.
    EXPECT_TRUE(MemberAnswers(silent, true));
}

// Three kinds of reply come from this: no argument value gives a reply with no document, 0 gives
// one whose cursor is finished or was not opened, and another number gives one with an open
// cursor. The id is stored as an int64, the type cursor ids have on the wire.
Message ReplyWith(std::optional<int64_t> cursorID) {
    Message m;
    m.Header = {0, 9, kRequestID, OpCode{OpCode::Reply}};
    m.Op = internal::Reply{};
    if (cursorID)
        m.Docs.push_back(
            D({{"cursor", D({{"id", *cursorID}, {"ns", std::string("db.c")}})}, {"ok", 1.0}}));
    return m;
}

TEST(UpdateCursor, FromTheRequestsCursorFacts) {
    struct Case {
        const char* name;
        CursorUpdate request;
        Message reply;
        std::map<int64_t, std::string> want;  // after, starting from {42: a, 55: b}
    };
    const std::string a = "10.0.0.2:27017", b = "10.0.0.3:27017", m = "10.0.0.4:27017";
    // A finished getMore is answered with id 0, so the entry to drop has to come from the request:
    // {true, true, 42} with a reply of 0 removes 42. Without an id in the request nothing can be
    // dropped, and without a document in the reply there is no sign that the cursor ended, so both
    // leave the map alone.
    const Case cases[] = {
        {"a getMore that exhausts its cursor drops it", {true, true, 42}, ReplyWith(0), {{55, b}}},
        {"a getMore that does not", {true, true, 42}, ReplyWith(42), {{42, a}, {55, b}}},
        {"a getMore without a cursor id", {true, false, 0}, ReplyWith(0), {{42, a}, {55, b}}},
        {"a getMore answered without a document",
         {true, true, 42},
         ReplyWith(std::nullopt),
         {{42, a}, {55, b}}},
        {"a reply that opens a cursor records its member",
         {},
         ReplyWith(77),
         {{42, a}, {55, b}, {77, m}}},
        {"a reply that opens none", {}, ReplyWith(0), {{42, a}, {55, b}}},
        {"a reply without a document", {}, ReplyWith(std::nullopt), {{42, a}, {55, b}}},
    };
    // One time point serves the Put and Get calls below, so the time the test takes to run does
    // not enter into those lookups.
    const auto t0 = CursorMap::Clock::now();
    for (const auto& c : cases) {
        CursorMap cursors;
        cursors.Put(42, a, t0);
        cursors.Put(55, b, t0);
        // The answering member m differs from both stored addresses. The row where 42 stays open
        // therefore also shows that a getMore leaves the stored member as it was: 42 must still
        // map to a, not to m.
        updateCursor(cursors, m, c.request, c.reply);
        // The loop below looks up only the ids that should be present, so the size is what catches
        // an entry that should have gone. If 42 were kept in the first row, the size would be 2
        // instead of 1.
        EXPECT_EQ(cursors.Size(), c.want.size()) << c.name;
        for (const auto& [id, addr] : c.want) EXPECT_EQ(cursors.Get(id, t0), addr) << c.name;
    }
}

}  // namespace
}  // namespace pellux::connection
