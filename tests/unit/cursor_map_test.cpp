// The cursor map's expiry and the routing helpers that read request bodies.
#include <gtest/gtest.h>

#include <cstring>

#include "connection/proxy.hpp"

using namespace pellux::connection;
using namespace pellux::internal;

namespace {

// Checks the map from cursor ids to addresses, whose entries lapse when unused, and the helpers
// that pick killed cursor ids out of a message and tell which opcodes get no reply. The time is
// passed in with each call, so long idle periods are tested without waiting. Kill requests are
// tried both as raw bytes run through ParseMessage and as a command document filled in by hand.
TEST(CursorMap, PutGetEraseAndIdleExpiry) {
    CursorMap m;
    auto t0 = CursorMap::Clock::now();
    m.Put(42, "127.0.0.1:1", t0);
    m.Put(43, "127.0.0.1:2", t0);
    EXPECT_EQ(m.Get(42, t0 + std::chrono::minutes(9)), "127.0.0.1:1");
    // A lookup counts as use: 42 stays, 43 (untouched for more than 10 minutes) goes.
    EXPECT_EQ(m.Get(42, t0 + std::chrono::minutes(18)), "127.0.0.1:1");
    EXPECT_EQ(m.Get(43, t0 + std::chrono::minutes(11)), std::nullopt);
    m.Erase(42);
    EXPECT_EQ(m.Get(42, t0), std::nullopt);
}

TEST(CursorMap, SweepDropsOnlyIdleEntries) {
    CursorMap m;
    auto t0 = CursorMap::Clock::now();
    for (int64_t id = 1; id <= 100; ++id) m.Put(id, "a", t0);
    // At the sweep this entry has been idle for 11 - 8 = 3 minutes, the other hundred for 11.
    m.Put(500, "b", t0 + std::chrono::minutes(8));
    m.Sweep(t0 + std::chrono::minutes(11));
    EXPECT_EQ(m.Size(), 1u);
    EXPECT_EQ(m.Get(500, t0 + std::chrono::minutes(11)), "b");
}

TEST(CursorMap, NamespaceKeptUntilTheMemberChanges) {
    CursorMap m;
    auto t0 = CursorMap::Clock::now();
    m.Put(7, "a", "db.c", t0);
    // A later reply from the same member that says nothing of the namespace keeps it.
    m.Put(7, "a", t0);
    auto f = m.Find(7, t0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->addr, "a");
    EXPECT_EQ(f->ns, "db.c");
    // The same id from another member is another cursor: nothing is known of its namespace.
    m.Put(7, "b", t0);
    f = m.Find(7, t0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->addr, "b");
    EXPECT_EQ(f->ns, "");
    EXPECT_FALSE(m.Find(8, t0));
    EXPECT_FALSE(m.Find(7, t0 + std::chrono::minutes(11)));
}

Message killCursorsOp(std::vector<int64_t> ids, int32_t count) {
    // The ids start at byte 24, after 16 header bytes, four zero bytes and the count; two ids make
    // 40 bytes.
    Bytes b(16 + 8 + 8 * ids.size());
    auto put32 = [&](size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
    put32(0, static_cast<int32_t>(b.size()));
    put32(12, OpCode::KillCursors);
    // The count is given separately so that it can disagree with the ids that follow.
    put32(20, count);
    for (size_t i = 0; i < ids.size(); ++i) std::memcpy(b.data() + 24 + 8 * i, &ids[i], 8);
    auto m = ParseMessage(std::make_shared<const Bytes>(std::move(b)));
    EXPECT_TRUE(m);
    return *m;
}

TEST(Routing, KilledCursorsFromOpcodeAndCommand) {
    EXPECT_EQ(KilledCursors(killCursorsOp({7, 9}, 2)), (std::vector<int64_t>{7, 9}));
    // A count larger than the ids present reads only what is there.
    EXPECT_EQ(KilledCursors(killCursorsOp({7}, 5)), (std::vector<int64_t>{7}));
    // A negative count yields no ids, although one is present.
    EXPECT_TRUE(KilledCursors(killCursorsOp({7}, -1)).empty());

    Message cmd;
    cmd.Header.OpCode.v = OpCode::Query;
    cmd.Op = Query{4, "db.$cmd", 0, -1};
    Doc d;
    d.Append("killCursors", std::string("c"));
    d.Append("cursors",
             Value::MakeArray({Value(int64_t{11}), Value(int32_t{12}), Value(int64_t{13})}));
    cmd.Docs.push_back(d);
    EXPECT_EQ(KilledCursors(cmd), (std::vector<int64_t>{11, 13}));  // only int64 ids
}

TEST(Routing, NoReplyOpcodes) {
    for (int32_t op : {2001, 2002, 2006, 2007}) EXPECT_TRUE(NoReplyOp(op)) << op;
    for (int32_t op : {1, 2003, 2004, 2005, 2010, 2011}) EXPECT_FALSE(NoReplyOp(op)) << op;
}

}  // namespace
