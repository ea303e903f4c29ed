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
    Message m;
    m.Header = {0, 1, 0, OpCode{OpCode::Query}};
    m.Op = internal::Query{0, "db.$cmd", 0, -1};
    m.Docs.push_back(std::move(d));
    EXPECT_TRUE(m.resetHeadLen());
    auto bytes = m.toBytes();
    auto parsed = internal::ParseMessage(std::make_shared<internal::Bytes>(*bytes));
    EXPECT_TRUE(parsed) << parsed.error().text;
    return *parsed;
}

Doc D(std::string key, Value v) {
    Doc d;
    d.Append(std::move(key), std::move(v));
    return d;
}

Message Opcode(int32_t op) {
    Message m;
    m.Header = {16, 1, 0, OpCode{op}};
    return m;
}

const std::string kPrimary = "10.0.0.1:27017";
const std::map<int64_t, std::string> kCursors = {{42, "10.0.0.2:27017"}, {7, kPrimary}};

std::optional<std::string> member(int64_t id) {
    auto it = kCursors.find(id);
    if (it == kCursors.end()) return std::nullopt;
    return it->second;
}

struct Case {
    const char* name;
    Message request;
    bool coin;
    Route want;
};

TEST(Routing, DecideTable) {
    const Route write{};
    const Route read = Route::To(PoolKind::Read);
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
        EXPECT_EQ(got.preferred, c.want.preferred) << c.name;
        EXPECT_EQ(got.otherPoolMayServe, c.want.otherPoolMayServe) << c.name;
    }
}

TEST(Routing, WriteFailureTable) {
    struct W {
        ErrKind kind;
        bool fresh;
        WriteFailure want;
    };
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
}  // namespace pellux::connection
