// Which pool and member a request goes to, and what a failed request write means.
#include "connection/routing.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pellux::connection {
namespace {

using internal::Doc;
using internal::Message;
using internal::OpCode;
using internal::Value;

// A client's OP_QUERY carrying d, as decoded from its wire bytes.
Message Query(Doc d) {
    // The message is built in memory, encoded and decoded again, so the routing functions see
    // documents as the parser leaves them, not as the test assembled them.
    Message m;
    // The length starts at 0 and is filled in by resetHeadLen, which has to run after the document
    // is in place because the length depends on it.
    m.Header = {0, 1, 0, OpCode{OpCode::Query}};
    // The "db.$cmd" namespace is what makes the document a command; a later test swaps it for
    // "db.c" and then expects no command name.
    m.Op = internal::Query{0, "db.$cmd", 0, -1};
    m.Docs.push_back(std::move(d));
    EXPECT_TRUE(m.resetHeadLen());
    auto bytes = m.toBytes();
    auto parsed = internal::ParseMessage(std::make_shared<internal::Bytes>(*bytes));
    EXPECT_TRUE(parsed) << parsed.error().text;
    return *parsed;
}

// Builds a one-field document. Calls nest, as in D("filter", D("find", ...)), and the key given
// here leads the document, which matters because the leading field names the command.
Doc D(std::string key, Value v) {
    Doc d;
    d.Append(std::move(key), std::move(v));
    return d;
}

// For opcodes that are routed by number alone: 16 is the length of a bare wire header, and no body
// or document is attached.
Message Opcode(int32_t op) {
    Message m;
    m.Header = {16, 1, 0, OpCode{op}};
    return m;
}

const std::string kPrimary = "10.0.0.1:27017";
// Cursor 42 lives on a secondary and 7 on the primary; an id missing here, such as 43, stands for
// a cursor with no known member.
const std::map<int64_t, std::string> kCursors = {{42, "10.0.0.2:27017"}, {7, kPrimary}};

std::optional<std::string> member(int64_t id) {
    auto it = kCursors.find(id);
    if (it == kCursors.end()) return std::nullopt;
    return it->second;
}

// One row of the Decide tables. The coin settles the pool for a handshake and is expected to have
// no effect on other requests.
struct Case {
    const char* name;
    Message request;
    bool coin;
    Route want;
};

// OP_QUERY commands are matched without regard to letter case, so FIND and Count are reads. What
// is not recognised as a read or a handshake falls back to write.
TEST(Routing, DecideTable) {
    const Route write{};
    const Route read = Route::To(PoolKind::Read);
    // Assembled by hand because Query() adds a document. Decide has to cope with an empty Docs
    // list and choose write.
    Message noDoc;
    noDoc.Header = {0, 1, 0, OpCode{OpCode::Query}};
    noDoc.Op = internal::Query{0, "db.c", 0, 0};
    Doc nested = D("filter", D("find", Value::Int(1)));
    const Case cases[] = {
        {"OP_INSERT", Opcode(OpCode::Insert), true, write},
        {"OP_UPDATE", Opcode(OpCode::Update), true, write},
        {"OP_DELETE", Opcode(OpCode::Delete), true, write},
        {"OP_GET_MORE", Opcode(OpCode::GetMore), true, write},
        {"OP_KILL_CURSORS", Opcode(OpCode::KillCursors), true, write},
        {"OP_COMMAND", Opcode(OpCode::Command), true, write},
        {"reserved", Opcode(OpCode::Reserved), true, write},
        {"query without a document", noDoc, true, write},
        {"isMaster, coin 1", Query(D("isMaster", Value::Int(1))), true,
         Route::To(PoolKind::Read, std::nullopt, true)},
        {"ISMASTER, coin 0", Query(D("ISMASTER", Value::Int(1))), false,
         Route::To(PoolKind::Write, std::nullopt, true)},
        {"find", Query(D("find", std::string("c"))), false, read},
        {"FIND", Query(D("FIND", std::string("c"))), false, read},
        {"findOne", Query(D("findOne", std::string("c"))), false, read},
        {"Count", Query(D("Count", std::string("c"))), false, read},
        {"a filter field named count", Query(D("count", Value::Int(5))), false, read},
        {"getMore on a secondary's cursor", Query(D("getMore", int64_t{42})), false,
         Route::To(PoolKind::Read, "10.0.0.2:27017")},
        {"getMore on the primary's cursor", Query(D("getMore", int64_t{7})), false, write},
        {"getMore on an unknown cursor", Query(D("getMore", int64_t{43})), false, read},
        {"getMore with an int32 id", Query(D("getMore", int32_t{42})), false, read},
        {"aggregate", Query(D("aggregate", std::string("c"))), true, write},
        {"insert command", Query(D("insert", std::string("c"))), true, write},
        {"nested find is not looked at", Query(nested), true, write},
    };
    for (const auto& c : cases) {
        Route got = Decide(c.request, member, kPrimary, c.coin);
        EXPECT_EQ(got.pool, c.want.pool) << c.name;
        // The pool alone would not tell getMore on cursor 42 from a plain find; both are reads and
        // differ in the preferred member.
        EXPECT_EQ(got.preferred, c.want.preferred) << c.name;
        EXPECT_EQ(got.otherPoolMayServe, c.want.otherPoolMayServe) << c.name;
    }
}

// A client's OP_MSG with body d and flagBits, as decoded from its wire bytes.
Message Msg(Doc d, uint32_t flags = 0) {
    auto m = internal::BuildMsg(1, 0, flags, std::move(d));
    EXPECT_TRUE(m) << m.error().text;
    auto bytes = m->toBytes();
    auto parsed = internal::ParseMessage(std::make_shared<internal::Bytes>(*bytes));
    EXPECT_TRUE(parsed) << parsed.error().text;
    return *parsed;
}

// {<cmd>: v, ...more} with $db.
Doc Cmd(std::string cmd, Value v, std::vector<std::pair<std::string, Value>> more = {}) {
    // The command goes in first and $db last, so extras such as $readPreference cannot take the
    // leading position that names the command.
    Doc d = D(std::move(cmd), std::move(v));
    for (auto& [k, val] : more) d.Append(k, std::move(val));
    d.Append("$db", std::string("test"));
    return d;
}

// Unlike in the OP_QUERY table, letter case matters here: find is a read while Find goes to write.
// A find also goes to write when it asks for the primary, belongs to a transaction or wants no
// reply.
TEST(Routing, DecideOpMsgTable) {
    const Route write{};
    const Route read = Route::To(PoolKind::Read);
    // Yields the {mode: ...} value of $readPreference. A find without that field is expected in
    // the read pool, just as with "secondary".
    auto pref = [](const char* mode) { return Value(D("mode", std::string(mode))); };
    const Case cases[] = {
        {"find", Msg(Cmd("find", std::string("c"))), false, read},
        {"count", Msg(Cmd("count", std::string("c"))), false, read},
        {"find named in another letter case is another command", Msg(Cmd("Find", std::string("c"))),
         false, write},
        {"getMore on a secondary's cursor", Msg(Cmd("getMore", int64_t{42})), false,
         Route::To(PoolKind::Read, "10.0.0.2:27017")},
        {"getMore on the primary's cursor", Msg(Cmd("getMore", int64_t{7})), false, write},
        {"find asking for the primary",
         Msg(Cmd("find", std::string("c"), {{"$readPreference", pref("primary")}})), false, write},
        {"find allowing secondaries",
         Msg(Cmd("find", std::string("c"), {{"$readPreference", pref("secondary")}})), false, read},
        {"find in a transaction",
         Msg(Cmd("find", std::string("c"), {{"autocommit", false}, {"txnNumber", int64_t{1}}})),
         false, write},
        {"find starting a transaction",
         Msg(Cmd("find", std::string("c"), {{"startTransaction", true}, {"autocommit", false}})),
         false, write},
        {"commitTransaction", Msg(Cmd("commitTransaction", Value::Int(1))), false, write},
        {"a filter field named find is not the command",
         Msg(Cmd("aggregate", std::string("c"), {{"find", Value::Int(1)}})), false, write},
        {"insert", Msg(Cmd("insert", std::string("c"))), false, write},
        {"find without a reply (moreToCome)",
         Msg(Cmd("find", std::string("c")), internal::kMsgMoreToCome), false, write},
        {"hello, coin 1", Msg(Cmd("hello", Value::Int(1))), true,
         Route::To(PoolKind::Read, std::nullopt, true)},
        {"isMaster, coin 0", Msg(Cmd("isMaster", Value::Int(1))), false,
         Route::To(PoolKind::Write, std::nullopt, true)},
    };
    for (const auto& c : cases) {
        Route got = Decide(c.request, member, kPrimary, c.coin);
        EXPECT_EQ(got.pool, c.want.pool) << c.name;
        EXPECT_EQ(got.preferred, c.want.preferred) << c.name;
        EXPECT_EQ(got.otherPoolMayServe, c.want.otherPoolMayServe) << c.name;
        // A read keeps its secondary read preference when its cursor lives on the primary.
        const bool onPrimaryCursor = std::string(c.name) == "getMore on the primary's cursor";
        // ReadsFromSecondaries gets the message but not the cursor lookup, so getMore on 7 gives
        // true although Decide picks write. For hello with coin 1 the pool is Read but
        // otherPoolMayServe is true, so false is expected.
        EXPECT_EQ(ReadsFromSecondaries(c.request),
                  onPrimaryCursor || (c.want.pool == PoolKind::Read && !c.want.otherPoolMayServe))
            << c.name;
    }
}

// CommandName returns the name as the client spelled it, ISMASTER included, and an empty string
// when the request names no command.
TEST(Routing, CommandNameHandshakeAndNoReply) {
    // The command sits inside $query; the $readPreference beside it belongs to the wrapper and
    // must not be mistaken for the command.
    Doc wrapped = D("$query", D("hello", Value::Int(1)));
    wrapped.Append("$readPreference", D("mode", std::string("primary")));
    Doc isMasterWrapped = D("$query", D("isMaster", Value::Int(1)));
    isMasterWrapped.Append("$readPreference", D("mode", std::string("primary")));
    Message onCollection = Query(D("hello", Value::Int(1)));
    std::get<internal::Query>(onCollection.Op).FullCollectionName = "db.c";
    struct N {
        const char* name;
        Message m;
        std::string command;
        bool handshake;
        bool noReply;
    };
    // IsHandshake and CommandName can differ: the OP_QUERY with find first and isMaster later is
    // named "find" yet counts as a handshake. Flag value 2 is the moreToCome bit, which makes the
    // insert a request without a reply; OP_INSERT has none either, but OP_GET_MORE does.
    const N cases[] = {
        {"OP_MSG hello", Msg(Cmd("hello", Value::Int(1))), "hello", true, false},
        {"OP_MSG ISMASTER", Msg(Cmd("ISMASTER", Value::Int(1))), "ISMASTER", true, false},
        {"OP_MSG insert, moreToCome", Msg(Cmd("insert", std::string("c")), 2), "insert", false,
         true},
        {"OP_QUERY hello in $query", Query(wrapped), "hello", true, false},
        // Members run what a $query or query wrapper holds.
        {"OP_QUERY isMaster in $query", Query(isMasterWrapped), "isMaster", true, false},
        {"OP_QUERY hello in query", Query(D("query", D("hello", Value::Int(1)))), "hello", true,
         false},
        {"OP_QUERY ping in query", Query(D("query", D("ping", Value::Int(1)))), "ping", false,
         false},
        // OP_MSG has no wrapper: a body led by $query names no command a server knows (the
        // bridge refuses it, a member answers that it has no such command).
        {"OP_MSG with hello in $query", Msg(Cmd("$query", D("hello", Value::Int(1)))), "$query",
         false, false},
        {"OP_QUERY hello on a collection is no command", onCollection, "", false, false},
        {"OP_QUERY with an isMaster field anywhere",
         Query(Cmd("find", std::string("c"), {{"isMaster", Value::Int(1)}})), "find", true, false},
        {"OP_INSERT", Opcode(OpCode::Insert), "", false, true},
        {"OP_GET_MORE", Opcode(OpCode::GetMore), "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandName(c.m), c.command) << c.name;
        EXPECT_EQ(IsHandshake(c.m), c.handshake) << c.name;
        EXPECT_EQ(NoReply(c.m), c.noReply) << c.name;
    }
}

TEST(Routing, WriteFailureTable) {
    struct W {
        ErrKind kind;
        bool fresh;
        WriteFailure want;
    };
    // A timeout changes meaning with fresh: FreshTimeout when true, Retry when false. Other stays
    // NotNetwork both ways, while a short read or end of stream counts as a network failure.
    const W cases[] = {
        {ErrKind::Other, false, WriteFailure::NotNetwork},
        {ErrKind::Other, true, WriteFailure::NotNetwork},
        {ErrKind::Network, false, WriteFailure::Network},
        {ErrKind::Eof, false, WriteFailure::Network},
        {ErrKind::ShortRead, true, WriteFailure::Network},
        {ErrKind::Timeout, true, WriteFailure::FreshTimeout},
        {ErrKind::Timeout, false, WriteFailure::Retry},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyWriteFailure(Error{c.kind, "x"}, c.fresh), c.want)
            << static_cast<int>(c.kind) << " fresh=" << c.fresh;
}

}  // namespace
// A refused login is told apart from a member that cannot be reached: the client is told
// which, so that an operator fixes the credentials rather than the network.
TEST(Routing, UnavailableReasonTable) {
    // Hides the namespace-level Case, which carries a request instead of an error.
    struct Case {
        ErrKind kind;
        const char* text;
        internal::Unavailable want;
    };
    // The kind decides, not the text: two rows fail inside auth.Login with EOF or a timeout and
    // still mean HostUnreachable, since no refusal came back.
    const Case cases[] = {
        {ErrKind::Auth,
         "pool.(*pool)Acquire.e1: pool.newConn.e4: auth.Login.e4: Authentication failed.",
         internal::Unavailable::LoginRefused},
        {ErrKind::Other, "pool.(*pool)Acquire.e1: pool.newConn.e3: [{ok 0}]",
         internal::Unavailable::HostUnreachable},
        {ErrKind::Network, "pool.(*pool)Acquire.e1: pool.newConn.e4: auth.Login.e3: EOF",
         internal::Unavailable::HostUnreachable},
        {ErrKind::Timeout, "pool.(*pool)Acquire.e1: pool.newConn.e4: auth.Login.e4: i/o timeout",
         internal::Unavailable::HostUnreachable},
        {ErrKind::Network,
         "pool.(*pool)Acquire.e1: pool.newConn.e1: dial tcp 127.0.0.1:1: connection refused",
         internal::Unavailable::HostUnreachable},
        {ErrKind::Network, "pool.newConn.e1: no reachable member in the replica-set view",
         internal::Unavailable::HostUnreachable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnavailableReason(Error{c.kind, c.text}), c.want) << c.text;
}

}  // namespace pellux::connection
