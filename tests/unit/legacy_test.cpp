// Legacy requests (OP_QUERY, OP_GET_MORE, OP_INSERT, OP_UPDATE, OP_DELETE) fed as wire
// bytes and translated into OP_MSG commands, which are decoded back and checked field by
// field; OP_MSG answers translated back into OP_REPLYs and getLastError outcomes.
#include "internal/legacy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellux::internal {
namespace {

// Appends the pairs in the order they are written. Order carries meaning in these tests: the first
// key names a command, so {"ping", "getLastError"} is a ping, and a leading "query" is a wrapper
// while a later one is a plain field.
Doc D(std::initializer_list<std::pair<const char*, Value>> elems) {
    Doc d;
    for (const auto& [k, v] : elems) d.Append(k, v);
    return d;
}

// Wraps the items as an array value. An empty list gives an empty array, which the reply tests use
// for a batch that holds no documents.
Value A(std::vector<Value> items) {
    return Value::MakeArray(std::move(items));
}

// Text for failure messages. The document is put into a throwaway message with zero ids, because
// the JSON rendering used here belongs to messages; one that cannot be encoded gives a fixed note
// instead of ending the test. The top-level names follow in document order, so that two documents
// which differ just in key order can be told apart.
std::string Show(const Doc& d) {
    auto m = BuildMsg(0, 0, 0, d);
    std::string keys;
    for (const auto& e : d.Elements()) keys += e.Name + " ";
    return (m ? m->ToJSON() : std::string("(unencodable)")) + " keys: " + keys;
}

// Little-endian wire bytes, field by field.
struct Wire {
    // What has been written so far. The cases read it straight off a temporary at the end of a
    // chain, as in Wire().i32(0).cstr("db.c").b, which copies the bytes into the table.
    Bytes b;
    // Four bytes, lowest first, whatever the byte order of the host: 42 becomes 2a 00 00 00. Like
    // the other writers it returns the object, so that a body reads as one chain in wire order.
    Wire& i32(int32_t v) {
        // The value goes through uint32_t before the shift, so a negative count comes out as its
        // two's complement: -5 gives fb ff ff ff.
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
        return *this;
    }
    // Eight bytes, lowest first, used for cursor ids: 0x123456789ab becomes ab 89 67 45 23 01 00
    // 00.
    Wire& i64(int64_t v) {
        for (int k = 0; k < 8; ++k)
            b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
        return *this;
    }
    // The text and its terminating zero, so "db.c" takes five bytes. An unterminated namespace has
    // to be written with raw instead.
    Wire& cstr(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    // An encoded document starts with its own length, so several can follow one another with
    // nothing in between; the translator has to find where one ends and the next begins from that
    // length.
    Wire& doc(const Doc& d) {
        auto bytes = d.toBytes();
        EXPECT_TRUE(bytes);
        b.insert(b.end(), bytes->begin(), bytes->end());
        return *this;
    }
    // Bytes taken as they are, with no check. This is how the malformed bodies are made: damaged
    // documents, stray bytes and fields cut short.
    Wire& raw(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

// The id the client gave its request. Frame writes it, AtMember expects it unchanged in the
// translated command, and error replies must name it in ResponseTo.
constexpr int32_t kRequestID = 42;

// A whole message: header (length set) then the body.
Bytes Frame(int32_t opCode, const Bytes& body) {
    // The header is four 32-bit fields: total length, request id, the id answered (0, as this is a
    // request) and opcode. The length counts the header's own 16 bytes: a getMore on "db.c" has a
    // body of 4 + 5 + 4 + 8 = 21 bytes and announces 37.
    Wire w;
    w.i32(static_cast<int32_t>(16 + body.size())).i32(kRequestID).i32(0).i32(opCode).raw(body);
    return w.b;
}

// An OP_QUERY in wire order: flags, namespace, skip, number to return, query, then the optional
// projection. An empty Doc as projection is still written to the wire, unlike nullopt, which
// writes nothing; the "empty projection left out" case depends on that difference.
Bytes QueryBytes(std::string_view ns, const Doc& q, int32_t skip = 0, int32_t ret = 0,
                 int32_t flags = 0, std::optional<Doc> fields = std::nullopt) {
    Wire w;
    w.i32(flags).cstr(ns).i32(skip).i32(ret).doc(q);
    if (fields) w.doc(*fields);
    return Frame(OpCode::Query, w.b);
}

// The message as the proxy has it: decoded by ParseMessage.
std::optional<Message> Arrived(const Bytes& bytes) {
    // The bytes are copied into a shared buffer of their own, so the message does not depend on
    // the caller's vector.
    auto m = ParseMessage(std::make_shared<const Bytes>(bytes));
    // The reason for a failed decode is dropped here; callers check for nullopt before they use
    // the message.
    if (!m) return std::nullopt;
    return std::move(*m);
}

// Decodes and translates in one step. A message that does not decode is reported with code -1,
// which no refusal table here expects, so it cannot pass for a refusal by the translator.
std::expected<LegacyRequest, Untranslatable> Translate(const Bytes& bytes, LegacyOptions opt = {}) {
    auto m = Arrived(bytes);
    if (!m) return std::unexpected(Untranslatable{"did not decode", -1, ""});
    return TranslateLegacyRequest(*m, opt);
}

// The translated OP_MSG as the member decodes it, checked to be well framed.
Message AtMember(const Message& m) {
    // Encodes the command and decodes it again, so that later checks look at what went over the
    // wire rather than at the translator's own objects. It returns a value, which rules out ASSERT
    // macros; after a failed step it records the failure and returns an empty message, on which
    // ExpectBody then fails too.
    auto b = m.toBytes();
    EXPECT_TRUE(b) << b.error().text;
    if (!b) return {};
    // The message is const here, so the translator itself must have filled in the length; a header
    // with a stale length would break the framing for the reader.
    EXPECT_EQ(static_cast<size_t>(m.Header.MessageLength), b->size());
    auto back = ParseMessage(std::make_shared<const Bytes>(*b));
    EXPECT_TRUE(back) << back.error().text;
    if (!back) return {};
    EXPECT_EQ(back->Header.OpCode.v, OpCode::Msg);
    EXPECT_EQ(back->Header.RequestID, kRequestID);
    EXPECT_EQ(back->Header.ResponseTo, 0);
    // No flag bits may be set, not even for a client that asked for exhaust: that wish is kept in
    // LegacyRequest::exhaust and is not passed on in the command.
    EXPECT_EQ(std::get<Msg>(back->Op).Flags, 0u);
    return std::move(*back);
}

// Compares the single body document with the expected one. The count is asserted first because the
// next check indexes Docs[0]; the assertion leaves this helper alone, and the calling test goes
// on.
void ExpectBody(const Message& atMember, const Doc& want) {
    ASSERT_EQ(atMember.Docs.size(), 1u);
    EXPECT_TRUE(SameBytes(atMember.Docs[0], want))
        << "got  " << Show(atMember.Docs[0]) << "\nwant " << Show(want);
}

// The filter {a: 1} shared by the tables. Where it turns up unchanged in an expected command, the
// client's filter was passed through as it was.
Doc Filter() {
    return D({{"a", int32_t{1}}});
}

// One row of the table below. The fields up to secondaryOk describe the request, those from want
// on the expected result. Rows are filled by position, so a field added in the middle shifts the
// values of the existing rows.
struct QueryCase {
    const char* name;
    Doc query;
    int32_t skip, ret, flags;
    // The projection sent after the query. nullopt sends none, an empty Doc sends an empty one;
    // both must lead to a find without "projection".
    std::optional<Doc> fields;
    bool secondaryOk;
    Doc want;
    LegacyKind kind;
    bool exhaust;
    // The batch size the request remembers for later getMores. It is 0 both when the client left
    // the size to the server and when the count became a limit, as with -5.
    int32_t batchSize;
};

// A query turns into a find with "$db" as its last key. The number to return is read in three
// ways: 0 adds nothing, a negative value or 1 becomes a limit with singleBatch (-5 gives limit 5),
// and a larger one becomes batchSize (20 gives batchSize 20).
TEST(TranslateLegacyRequest, QueriesBecomeFinds) {
    const Doc sort = D({{"b", int32_t{-1}}});
    const Doc proj = D({{"a", int32_t{1}}, {"_id", int32_t{0}}});
    const Doc nearest = D({{"mode", std::string("nearest")}});
    // No client sends this in the table. The translator adds it by itself when the command goes to
    // a secondary and the query brought no read preference of its own.
    const Doc secPref = D({{"mode", std::string("secondaryPreferred")}});
    // Points that are easy to miss in the rows: "$maxScan" disappears from the find;
    // "$showDiskLoc" is renamed to "showRecordId"; "query" counts as a wrapper when it is the
    // first key; and for an explain, "$db" and the read preference stand beside the inner find and
    // not within it. Of the cursor flags, 64 has no field in the find and shows up as exhaust.
    const std::vector<QueryCase> cases = {
        {"plain filter, server batch size", Filter(), 0, 0, 0, std::nullopt, false,
         D({{"find", std::string("c")}, {"filter", Filter()}, {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"negative count: limit, one batch, skip", Filter(), 3, -5, 0, std::nullopt, false,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"skip", int32_t{3}},
            {"limit", int32_t{5}},
            {"singleBatch", true},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"one: limit 1 in one batch", Filter(), 0, 1, 0, std::nullopt, false,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"limit", int32_t{1}},
            {"singleBatch", true},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"more than one: batch size, projection", Filter(), 0, 20, 0, proj, false,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"projection", proj},
            {"batchSize", int32_t{20}},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 20},
        {"empty projection left out", Filter(), 0, 0, 0, Doc{}, false,
         D({{"find", std::string("c")}, {"filter", Filter()}, {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"every modifier",
         D({{"$query", Filter()},
            {"$orderby", sort},
            {"$hint", std::string("b_1")},
            {"$comment", std::string("why")},
            {"$maxTimeMS", int32_t{50}},
            {"$max", D({{"b", int32_t{9}}})},
            {"$min", D({{"b", int32_t{1}}})},
            {"$returnKey", true},
            {"$showDiskLoc", true},
            {"$maxScan", int32_t{10}}}),
         0, 0, 0, std::nullopt, false,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"sort", sort},
            {"hint", std::string("b_1")},
            {"comment", std::string("why")},
            {"maxTimeMS", int32_t{50}},
            {"max", D({{"b", int32_t{9}}})},
            {"min", D({{"b", int32_t{1}}})},
            {"returnKey", true},
            {"showRecordId", true},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"leading query wrapper with orderby", D({{"query", Filter()}, {"orderby", sort}}), 0, 0, 0,
         std::nullopt, false,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"sort", sort},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"query key not first is a field", D({{"a", int32_t{1}}, {"query", Filter()}}), 0, 0, 0,
         std::nullopt, false,
         D({{"find", std::string("c")},
            {"filter", D({{"a", int32_t{1}}, {"query", Filter()}})},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"false returnKey and snapshot change nothing",
         D({{"$query", Filter()}, {"$returnKey", false}, {"$snapshot", int32_t{0}}}), 0, 0, 0,
         std::nullopt, false,
         D({{"find", std::string("c")}, {"filter", Filter()}, {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"wrapper read preference kept on a secondary",
         D({{"$query", Filter()}, {"$readPreference", nearest}}), 0, 0, 0, std::nullopt, true,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"$readPreference", nearest},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"secondary without read preference", Filter(), 0, 0, kQuerySlaveOk, std::nullopt, true,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"$readPreference", secPref},
            {"$db", std::string("db")}}),
         LegacyKind::Query, false, 0},
        {"cursor flags and exhaust", Filter(), 0, 10, 2 | 16 | 32 | 64 | 128, std::nullopt, false,
         D({{"find", std::string("c")},
            {"filter", Filter()},
            {"batchSize", int32_t{10}},
            {"tailable", true},
            {"awaitData", true},
            {"noCursorTimeout", true},
            {"allowPartialResults", true},
            {"$db", std::string("db")}}),
         LegacyKind::Query, true, 10},
        {"explain of the find", D({{"$query", Filter()}, {"$explain", true}}), 0, -1, 0,
         std::nullopt, false,
         D({{"explain", D({{"find", std::string("c")},
                           {"filter", Filter()},
                           {"limit", int32_t{1}},
                           {"singleBatch", true}})},
            {"$db", std::string("db")}}),
         LegacyKind::Explain, false, 0},
        {"explain on a secondary", D({{"$query", Filter()}, {"$explain", int32_t{1}}}), 0, 0, 0,
         std::nullopt, true,
         D({{"explain", D({{"find", std::string("c")}, {"filter", Filter()}})},
            {"$readPreference", secPref},
            {"$db", std::string("db")}}),
         LegacyKind::Explain, false, 0},
    };
    // The trace adds the row's name to failure messages, including those raised inside the
    // helpers, which otherwise would point at a shared line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Translate(QueryBytes("db.c", c.query, c.skip, c.ret, c.flags, c.fields),
                           LegacyOptions{.secondaryOk = c.secondaryOk, .writeConcern = {}});
        // The rest of the loop dereferences t, so a refusal must stop the test here.
        ASSERT_TRUE(t) << t.error().errmsg;
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_EQ(t->db, "db");
        // The database ends at the first dot, so "db.c" gives "db" and "c".
        // GetMoreBecomesTheCommand covers a collection with a dot in its name.
        EXPECT_EQ(t->collection, "c");
        EXPECT_EQ(t->requestID, kRequestID);
        EXPECT_EQ(t->exhaust, c.exhaust);
        EXPECT_EQ(t->batchSize, c.batchSize);
        Message m = AtMember(t->msg);
        // A find is complete in its body. Document sequences are expected for inserts, which have
        // their own test.
        EXPECT_TRUE(std::get<Msg>(m.Op).Sequences.empty());
        ExpectBody(m, c.want);
    }
}

// One row for a query on "$cmd". secondaryOk decides whether a read preference is added to a
// command that has none.
struct CommandCase {
    const char* name;
    Doc query;
    bool secondaryOk;
    Doc want;
};

// A query on the "$cmd" collection is itself the command. It is taken out of its "$query" or
// "query" wrapper if it has one; of the wrapper's other keys the read preference and maxTimeMS are
// carried over, the latter unless the command has its own: 5 inside and 99 outside gives 5.
TEST(TranslateLegacyRequest, CommandsAreUnwrapped) {
    // A preference stated by the client. It must come through with its own mode, also when the
    // command goes to a secondary and secondaryPreferred would otherwise be added.
    const Doc secondary = D({{"mode", std::string("secondary")}});
    const Doc primary = D({{"mode", std::string("primary")}});
    const Doc secPref = D({{"mode", std::string("secondaryPreferred")}});
    // The first row guards against unwrapping too much: count has a field called "query" of its
    // own, and treating it as a wrapper would send the filter as the command. The last row shows
    // that a "$db" from the client gives way to the database in the namespace, so the result has
    // one "$db" and not two.
    const std::vector<CommandCase> cases = {
        {"query field of count is no wrapper",
         D({{"count", std::string("c")}, {"query", Filter()}}), false,
         D({{"count", std::string("c")}, {"query", Filter()}, {"$db", std::string("db")}})},
        {"$query wrapper keeps its read preference",
         D({{"$query", D({{"count", std::string("c")}})}, {"$readPreference", secondary}}), true,
         D({{"count", std::string("c")},
            {"$readPreference", secondary},
            {"$db", std::string("db")}})},
        {"$query after other keys",
         D({{"$readPreference", secondary}, {"$query", D({{"dbStats", int32_t{1}}})}}), false,
         D({{"dbStats", int32_t{1}}, {"$readPreference", secondary}, {"$db", std::string("db")}})},
        {"leading query wrapper",
         D({{"query", D({{"distinct", std::string("c")}, {"key", std::string("k")}})},
            {"$readPreference", secondary}}),
         false,
         D({{"distinct", std::string("c")},
            {"key", std::string("k")},
            {"$readPreference", secondary},
            {"$db", std::string("db")}})},
        {"command's own maxTimeMS wins",
         D({{"$query", D({{"find", std::string("c")}, {"maxTimeMS", int32_t{5}}})},
            {"$maxTimeMS", int32_t{99}}}),
         false,
         D({{"find", std::string("c")}, {"maxTimeMS", int32_t{5}}, {"$db", std::string("db")}})},
        {"wrapper maxTimeMS added, other wrapper keys dropped",
         D({{"$query", D({{"find", std::string("c")}})},
            {"$maxTimeMS", int32_t{99}},
            {"$comment", std::string("x")}}),
         false,
         D({{"find", std::string("c")}, {"maxTimeMS", int32_t{99}}, {"$db", std::string("db")}})},
        {"secondary gets secondaryPreferred", D({{"ping", int32_t{1}}}), true,
         D({{"ping", int32_t{1}}, {"$readPreference", secPref}, {"$db", std::string("db")}})},
        {"the command's read preference is its own",
         D({{"ping", int32_t{1}}, {"$readPreference", primary}}), true,
         D({{"ping", int32_t{1}}, {"$readPreference", primary}, {"$db", std::string("db")}})},
        {"the namespace names the database",
         D({{"ping", int32_t{1}}, {"$db", std::string("elsewhere")}}), false,
         D({{"ping", int32_t{1}}, {"$db", std::string("db")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number to return is -1 here, yet no expected command has a limit: the count that
        // shapes a find has no effect on a command.
        auto t = Translate(QueryBytes("db.$cmd", c.query, 0, -1, 0),
                           LegacyOptions{.secondaryOk = c.secondaryOk, .writeConcern = {}});
        ASSERT_TRUE(t) << t.error().errmsg;
        EXPECT_EQ(t->kind, LegacyKind::Command);
        EXPECT_EQ(t->db, "db");
        EXPECT_FALSE(t->exhaust);
        ExpectBody(AtMember(t->msg), c.want);
    }
}

TEST(TranslateLegacyRequest, GetMoreBecomesTheCommand) {
    // An id that needs more than 32 bits, so that a cut to int32 anywhere between the wire and the
    // command would change it.
    const int64_t id = 0x123456789abLL;
    // One count for each sign. 7 is passed on as batchSize 7; 0 and -3 leave the field out and are
    // remembered as 0.
    for (int32_t n : {0, 7, -3}) {
        SCOPED_TRACE(n);
        Wire w;
        // The body in wire order: a reserved zero, the namespace, the count, the cursor id. The
        // collection "c.sub" contains a dot, so splitting at the last dot instead of the first
        // would give the wrong database.
        w.i32(0).cstr("db.c.sub").i32(n).i64(id);
        auto t = Translate(Frame(OpCode::GetMore, w.b));
        ASSERT_TRUE(t) << t.error().errmsg;
        EXPECT_EQ(t->kind, LegacyKind::GetMore);
        EXPECT_EQ(t->collection, "c.sub");
        EXPECT_EQ(t->batchSize, n > 0 ? n : 0);
        // The expected document is built in the order the command must have: the optional
        // batchSize stands between "collection" and "$db".
        Doc want = D({{"getMore", id}, {"collection", std::string("c.sub")}});
        if (n > 0) want.Append("batchSize", n);
        want.Append("$db", std::string("db"));
        ExpectBody(AtMember(t->msg), want);
    }
}

// One row of the write table. body is the part after the header, as Frame adds the header with
// opCode. want is the command's body, while inserted documents are listed apart because they
// travel outside it.
struct WriteCase {
    const char* name;
    int32_t opCode;
    Bytes body;
    // The concern handed to the translator as an option, since these wire requests have no place
    // for one. With nullopt the command must have no "writeConcern" key.
    std::optional<Doc> writeConcern;
    // Does not follow from the opcode alone: an OP_INSERT into "system.indexes" becomes
    // CreateIndexes.
    LegacyKind kind;
    std::string collection;
    Doc want;
    std::vector<Doc> documents;  // the "documents" sequence of an insert
};

// Inserted documents go into a "documents" sequence beside the body, updates and deletes into an
// array within it. The wire flags become named fields: insert flag 1 gives ordered false, update
// flags 3 give upsert and multi, delete flag 1 gives limit 1 and 0 gives limit 0, which removes
// everything that matches.
TEST(TranslateLegacyRequest, WritesBecomeWriteCommands) {
    const Doc d1 = D({{"_id", int32_t{1}}});
    const Doc d2 = D({{"_id", int32_t{2}}, {"x", std::string("y")}});
    const Doc sel = D({{"_id", int32_t{1}}});
    const Doc upd = D({{"$set", D({{"x", int32_t{2}}})}});
    // A concern that differs from a plain acknowledgement in two fields, so that losing either one
    // on the way shows in the comparison.
    const Doc w2 = D({{"w", int32_t{2}}, {"wtimeout", int32_t{100}}});
    const Doc key = D({{"a", int32_t{1}}});
    // In the last row the target collection comes from the "ns" field of the index descriptions
    // and not from the namespace of the insert. "ns" is taken out of each description, first or
    // second key alike, while the remaining fields such as "unique" are kept. That command has no
    // "ordered" field.
    const std::vector<WriteCase> cases = {
        {"insert",
         OpCode::Insert,
         Wire().i32(0).cstr("db.c").doc(d1).doc(d2).b,
         std::nullopt,
         LegacyKind::Insert,
         "c",
         D({{"insert", std::string("c")}, {"ordered", true}, {"$db", std::string("db")}}),
         {d1, d2}},
        {"insert continuing on error, with write concern",
         OpCode::Insert,
         Wire().i32(1).cstr("db.c").doc(d1).b,
         w2,
         LegacyKind::Insert,
         "c",
         D({{"insert", std::string("c")},
            {"ordered", false},
            {"writeConcern", w2},
            {"$db", std::string("db")}}),
         {d1}},
        {"upsert of many",
         OpCode::Update,
         Wire().i32(0).cstr("db.c").i32(3).doc(sel).doc(upd).b,
         std::nullopt,
         LegacyKind::Update,
         "c",
         D({{"update", std::string("c")},
            {"updates", A({D({{"q", sel}, {"u", upd}, {"upsert", true}, {"multi", true}})})},
            {"ordered", true},
            {"$db", std::string("db")}}),
         {}},
        {"plain update, with write concern",
         OpCode::Update,
         Wire().i32(0).cstr("db.c").i32(0).doc(sel).doc(upd).b,
         w2,
         LegacyKind::Update,
         "c",
         D({{"update", std::string("c")},
            {"updates", A({D({{"q", sel}, {"u", upd}, {"upsert", false}, {"multi", false}})})},
            {"ordered", true},
            {"writeConcern", w2},
            {"$db", std::string("db")}}),
         {}},
        {"single remove",
         OpCode::Delete,
         Wire().i32(0).cstr("db.c").i32(1).doc(sel).b,
         std::nullopt,
         LegacyKind::Delete,
         "c",
         D({{"delete", std::string("c")},
            {"deletes", A({D({{"q", sel}, {"limit", int32_t{1}}})})},
            {"ordered", true},
            {"$db", std::string("db")}}),
         {}},
        {"remove all matching",
         OpCode::Delete,
         Wire().i32(0).cstr("db.c").i32(0).doc(sel).b,
         w2,
         LegacyKind::Delete,
         "c",
         D({{"delete", std::string("c")},
            {"deletes", A({D({{"q", sel}, {"limit", int32_t{0}}})})},
            {"ordered", true},
            {"writeConcern", w2},
            {"$db", std::string("db")}}),
         {}},
        {"index descriptions",
         OpCode::Insert,
         Wire()
             .i32(0)
             .cstr("db.system.indexes")
             .doc(D({{"ns", std::string("db.c")}, {"key", key}, {"name", std::string("a_1")}}))
             .doc(D({{"key", D({{"b", int32_t{1}}})},
                     {"ns", std::string("db.c")},
                     {"name", std::string("b_1")},
                     {"unique", true}}))
             .b,
         w2,
         LegacyKind::CreateIndexes,
         "c",
         D({{"createIndexes", std::string("c")},
            {"indexes",
             A({D({{"key", key}, {"name", std::string("a_1")}}), D({{"key", D({{"b", int32_t{1}}})},
                                                                    {"name", std::string("b_1")},
                                                                    {"unique", true}})})},
            {"writeConcern", w2},
            {"$db", std::string("db")}}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Translate(Frame(c.opCode, c.body),
                           LegacyOptions{.secondaryOk = false, .writeConcern = c.writeConcern});
        ASSERT_TRUE(t) << t.error().errmsg;
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_EQ(t->db, "db");
        EXPECT_EQ(t->collection, c.collection);
        Message m = AtMember(t->msg);
        ExpectBody(m, c.want);
        const auto& seqs = std::get<Msg>(m.Op).Sequences;
        // An empty list means that no sequence may be present at all. This holds for updates,
        // deletes and index creation, whose content is already checked as part of the body.
        if (c.documents.empty()) {
            EXPECT_TRUE(seqs.empty());
            continue;
        }
        // Asserted before the sequence is indexed. The identifier matters as much as the content,
        // because it names the command field that the documents stand for.
        ASSERT_EQ(seqs.size(), 1u);
        EXPECT_EQ(seqs[0].Identifier, "documents");
        auto docs = seqs[0].Documents();
        ASSERT_EQ(docs.size(), c.documents.size());
        // Compared by position: the documents must arrive in the client's order, which decides
        // what an ordered insert has written when it stops at an error.
        for (size_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(SameBytes(docs[i], c.documents[i]));
    }
}

// Checks both sides of the limit: kMaxSequenceDocs documents still translate, one more is refused
// as a whole and is not split into two commands.
TEST(TranslateLegacyRequest, InsertBatchLimit) {
    // The smallest documents, as many as a batch may hold, and one more.
    for (size_t n : {kMaxSequenceDocs, kMaxSequenceDocs + 1}) {
        SCOPED_TRACE(n);
        Wire w;
        w.i32(0).cstr("db.c");
        // An empty document in five bytes: the length 5 as four bytes, then the closing zero.
        // Small documents keep the message short, so that the number of documents is what decides
        // and not their size.
        for (size_t i = 0; i < n; ++i) w.raw({5, 0, 0, 0, 0});
        auto t = Translate(Frame(OpCode::Insert, w.b));
        if (n == kMaxSequenceDocs) {
            ASSERT_TRUE(t) << t.error().errmsg;
            Message m = AtMember(t->msg);
            // The count is read back from the decoded message, which shows that a full batch also
            // survives encoding and parsing.
            EXPECT_EQ(std::get<Msg>(m.Op).Sequences.at(0).Size(), n);
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().code, 16);
        }
    }
}

// One refused request. message is complete with its header, unlike the body in WriteCase, so that
// a row can also damage the header.
struct RefusedCase {
    const char* name;
    Bytes message;
    int32_t code;
};

// The expected codes fall into groups: 9 for bytes that do not have the layout of the opcode, 73
// for a namespace that cannot be used, and 2 for a well-formed request whose content cannot be
// translated. A row that changes its code has moved to another group, which the client can see.
TEST(TranslateLegacyRequest, MalformedAndUnsupportedAreRefused) {
    const Doc d1 = D({{"_id", int32_t{1}}});
    Bytes badDoc = Wire().doc(d1).b;
    // Byte 4 is the type of the first element, as the four bytes before it hold the document's
    // length.
    badDoc[4] = 0x77;  // no such element type
    Bytes longDoc = Wire().doc(d1).b;
    // The document {_id: 1} takes 14 bytes: 4 for the length, 1 + 4 + 4 for the element and 1 to
    // close. Announcing 40 makes it reach beyond the message, so the translator must compare the
    // length with what is left before it reads on.
    longDoc[0] = 40;  // announces more than there is
    Bytes lengthLies = Frame(OpCode::Delete, Wire().i32(0).cstr("db.c").i32(0).doc(d1).b);
    // The message has 16 + 4 + 5 + 4 + 14 = 43 bytes and now announces 44. The low byte alone is
    // changed, which is enough because 43 + 1 causes no carry.
    lengthLies[0] = static_cast<uint8_t>(lengthLies[0] + 1);
    // Several rows come in pairs around one rule: bytes missing and bytes left over are both
    // refused, so a body must be used up exactly. Indexes for two collections are refused since
    // createIndexes names one, and an index whose "ns" lies in another database is refused as a
    // namespace error.
    const std::vector<RefusedCase> cases = {
        {"$query not a document", QueryBytes("db.c", D({{"$query", int32_t{1}}})), 2},
        {"$query not a document in a command",
         QueryBytes("db.$cmd", D({{"$query", std::string("x")}})), 2},
        {"$snapshot", QueryBytes("db.c", D({{"$query", Filter()}, {"$snapshot", true}})), 2},
        {"negative skip", QueryBytes("db.c", Filter(), -1), 2},
        {"query namespace without dot", QueryBytes("dbc", Filter()), 73},
        {"query namespace empty database", QueryBytes(".c", Filter()), 73},
        {"command namespace empty collection", QueryBytes("db.", D({{"ping", int32_t{1}}})), 73},
        {"three query documents",
         Frame(OpCode::Query, Wire().i32(0).cstr("db.c").i32(0).i32(0).doc(d1).doc(d1).doc(d1).b),
         9},
        {"empty command", QueryBytes("db.$cmd", Doc{}), 2},
        {"kill cursors", Frame(OpCode::KillCursors, Wire().i32(0).i32(1).i64(5).b), 2},
        {"getMore without cursor id", Frame(OpCode::GetMore, Wire().i32(0).cstr("db.c").i32(0).b),
         9},
        {"getMore with a byte left over",
         Frame(OpCode::GetMore, Wire().i32(0).cstr("db.c").i32(0).i64(1).raw({0}).b), 9},
        {"getMore namespace unterminated",
         Frame(OpCode::GetMore, Wire().i32(0).raw({'d', 'b', '.', 'c'}).b), 9},
        {"getMore namespace without dot",
         Frame(OpCode::GetMore, Wire().i32(0).cstr("dbc").i32(0).i64(1).b), 73},
        {"insert without documents", Frame(OpCode::Insert, Wire().i32(0).cstr("db.c").b), 9},
        {"insert flags cut short", Frame(OpCode::Insert, Wire().raw({0, 0}).b), 9},
        {"insert bad document", Frame(OpCode::Insert, Wire().i32(0).cstr("db.c").raw(badDoc).b), 9},
        {"insert document runs past the end",
         Frame(OpCode::Insert, Wire().i32(0).cstr("db.c").raw(longDoc).b), 9},
        {"insert three stray bytes",
         Frame(OpCode::Insert, Wire().i32(0).cstr("db.c").doc(d1).raw({1, 2, 3}).b), 9},
        {"insert empty collection", Frame(OpCode::Insert, Wire().i32(0).cstr("db.").doc(d1).b), 73},
        {"update without update document",
         Frame(OpCode::Update, Wire().i32(0).cstr("db.c").i32(0).doc(d1).b), 9},
        {"update with a third document",
         Frame(OpCode::Update, Wire().i32(0).cstr("db.c").i32(0).doc(d1).doc(d1).doc(d1).b), 9},
        {"update bad selector",
         Frame(OpCode::Update, Wire().i32(0).cstr("db.c").i32(0).raw(badDoc).doc(d1).b), 9},
        {"update namespace without collection",
         Frame(OpCode::Update, Wire().i32(0).cstr("db").i32(0).doc(d1).doc(d1).b), 73},
        {"delete with bytes left over",
         Frame(OpCode::Delete, Wire().i32(0).cstr("db.c").i32(0).doc(d1).raw({9, 9, 9, 9, 9}).b),
         9},
        {"delete length field disagrees", lengthLies, 9},
        {"indexes of two collections",
         Frame(
             OpCode::Insert, Wire()
                                 .i32(0)
                                 .cstr("db.system.indexes")
                                 .doc(D({{"ns", std::string("db.a")}}))
                                 .doc(D({{"ns", std::string("db.b")}}))
                                 .b),
         2},
        {"index without ns",
         Frame(OpCode::Insert,
               Wire().i32(0).cstr("db.system.indexes").doc(D({{"key", Filter()}})).b),
         2},
        {"index of another database",
         Frame(OpCode::Insert,
               Wire().i32(0).cstr("db.system.indexes").doc(D({{"ns", std::string("other.c")}})).b),
         73},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Arrived(c.message);
        // The message must decode, so that the refusal checked next comes from the translator and
        // not from the parser. Arrived is called directly for this reason, not Translate, which
        // would merge the two failures.
        ASSERT_TRUE(m);
        auto t = TranslateLegacyRequest(*m, {});
        ASSERT_FALSE(t) << "translated";
        EXPECT_EQ(t.error().code, c.code) << t.error().errmsg;
        // Both texts must be filled in, since LegacyErrorReply builds the client's answer from
        // this value.
        EXPECT_FALSE(t.error().errmsg.empty());
        EXPECT_FALSE(t.error().codeName.empty());
    }
}

// Cuts the body at every length short of the full one. This reaches the boundaries between fields
// as well as the middle of each field, where a missing bounds check would read past the end.
TEST(TranslateLegacyRequest, EveryTruncationIsRefused) {
    const Doc d = D({{"_id", int32_t{1}}, {"s", std::string("abc")}});
    const std::vector<std::pair<int32_t, Bytes>> bodies = {
        {OpCode::GetMore, Wire().i32(0).cstr("db.c").i32(2).i64(99).b},
        {OpCode::Insert, Wire().i32(0).cstr("db.c").doc(d).b},
        {OpCode::Update, Wire().i32(0).cstr("db.c").i32(1).doc(d).doc(d).b},
        {OpCode::Delete, Wire().i32(0).cstr("db.c").i32(1).doc(d).b},
    };
    for (const auto& [op, body] : bodies) {
        // The whole body has to translate first; if it were refused anyway, the refusals of its
        // shortened forms would show nothing.
        ASSERT_TRUE(Translate(Frame(op, body))) << op;
        // For the getMore body of 21 bytes this tries the lengths 0 to 20. The full length is left
        // out because it is valid.
        for (size_t len = 0; len < body.size(); ++len) {
            SCOPED_TRACE(std::to_string(op) + " cut at " + std::to_string(len));
            // Frame writes the header anew for the shortened body, so the announced length is
            // right and the missing bytes are the sole reason for a refusal.
            auto m = Arrived(Frame(op, Bytes(body.begin(), body.begin() + len)));
            ASSERT_TRUE(m);  // these bodies are not decoded
            EXPECT_FALSE(TranslateLegacyRequest(*m, {}));
        }
    }
}

// An OP_MSG answer with the given body, as it arrives from the member.
Message Answer(const Doc& body) {
    // The member's own id is 900, and the answer refers to the request it was sent. Neither number
    // may reach the client, which AnswersBecomeReplies checks with ids of its own.
    auto m = BuildMsg(900, kRequestID, 0, body);
    EXPECT_TRUE(m);
    auto b = m->toBytes();
    EXPECT_TRUE(b);
    // Encoded and parsed again so that the translator gets a message in the state the parser
    // leaves it in, not one fresh from the builder.
    auto back = ParseMessage(std::make_shared<const Bytes>(*b));
    EXPECT_TRUE(back);
    return *back;
}

// A request filled in by hand for tests that need its kind but no wire bytes. The fields not set
// here keep their defaults.
LegacyRequest RequestOf(LegacyKind kind) {
    LegacyRequest r;
    r.kind = kind;
    r.db = "db";
    r.collection = "c";
    r.requestID = kRequestID;
    return r;
}

// The body of an answer with a cursor. The name of the batch is a parameter because a find answers
// with "firstBatch" and a getMore with "nextBatch"; the items are plain values so that a test can
// also put in something that is no document.
Doc CursorBody(int64_t id, const char* batch, std::vector<Value> docs) {
    return D({{"cursor", D({{"id", id}, {"ns", std::string("db.c")}, {batch, A(std::move(docs))}})},
              {"ok", 1.0}});
}

// One row of the reply table. flags and cursorID are the values expected in the OP_REPLY, docs the
// documents it must return, in order; their number is also the expected NumberReturned.
struct ReplyCase {
    const char* name;
    LegacyKind kind;
    Doc answer;
    int32_t flags;
    int64_t cursorID;
    std::vector<Doc> docs;
};

// The kind of the request decides the form of the reply. Batches are unpacked into separate
// documents with flags 8, and a failed query or getMore returns one "$err" document with flags 2.
// Commands and explains return the answer whole with flags 0, even when it says ok: 0, as the
// client looks for the failure in the document.
TEST(TranslateLegacyReply, AnswersBecomeReplies) {
    const Doc a = D({{"_id", int32_t{1}}});
    const Doc b = D({{"_id", int32_t{2}}, {"v", std::string("w")}});
    // Used for a query, a getMore and a command. The first two keep the message under "$err" and
    // the code but lose "ok" and "codeName"; the command keeps the document as it is.
    const Doc failed = D({{"ok", 0.0},
                          {"errmsg", std::string("bad query")},
                          {"code", int32_t{2}},
                          {"codeName", std::string("BadValue")}});
    // Code 43 has a form of its own for a getMore: flags 1 and no documents. The same answer to a
    // query is an ordinary failure with an "$err" document, so the code cannot be judged without
    // the kind.
    const Doc notFound =
        D({{"ok", 0.0}, {"errmsg", std::string("cursor id 5 not found")}, {"code", int32_t{43}}});
    const Doc stats = D({{"n", int32_t{3}}, {"ok", 1.0}});
    // In "last batch" the cursor id is 0, which tells the client that there is nothing left to
    // fetch. "empty batch" keeps id 12 with no documents: the cursor is still open and may deliver
    // later.
    const std::vector<ReplyCase> cases = {
        {"first batch", LegacyKind::Query, CursorBody(77, "firstBatch", {a, b}), 8, 77, {a, b}},
        {"last batch", LegacyKind::GetMore, CursorBody(0, "nextBatch", {b}), 8, 0, {b}},
        {"empty batch", LegacyKind::GetMore, CursorBody(12, "nextBatch", {}), 8, 12, {}},
        {"failed query",
         LegacyKind::Query,
         failed,
         2,
         0,
         {D({{"$err", std::string("bad query")}, {"code", int32_t{2}}})}},
        {"failed getMore",
         LegacyKind::GetMore,
         failed,
         2,
         0,
         {D({{"$err", std::string("bad query")}, {"code", int32_t{2}}})}},
        {"lost cursor", LegacyKind::GetMore, notFound, 1, 0, {}},
        {"code 43 on a query is a failure",
         LegacyKind::Query,
         notFound,
         2,
         0,
         {D({{"$err", std::string("cursor id 5 not found")}, {"code", int32_t{43}}})}},
        {"command", LegacyKind::Command, stats, 0, 0, {stats}},
        {"failed command stays a command reply", LegacyKind::Command, failed, 0, 0, {failed}},
        {"explain", LegacyKind::Explain, stats, 0, 0, {stats}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 555 must become the reply's own id and 444 the id it answers. They differ from the 42 in
        // the request and the 900 in the member's answer, so an id taken from the wrong place
        // shows.
        auto r = TranslateLegacyReply(Answer(c.answer), RequestOf(c.kind), 555, 444);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->cursorID, c.cursorID);
        auto bytes = r->reply.toBytes();
        ASSERT_TRUE(bytes);
        // The length in the header is compared with the real encoding, as the client uses it to
        // find the end of the reply.
        EXPECT_EQ(static_cast<size_t>(r->reply.Header.MessageLength), bytes->size());
        auto back = ParseMessage(std::make_shared<const Bytes>(*bytes));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(back->Header.OpCode.v, OpCode::Reply);
        EXPECT_EQ(back->Header.RequestID, 555);
        EXPECT_EQ(back->Header.ResponseTo, 444);
        const auto& rep = std::get<Reply>(back->Op);
        EXPECT_EQ(rep.ResponseFlags, c.flags);
        // The id is given twice, in the result for the proxy and in the reply for the client, and
        // the two have to agree.
        EXPECT_EQ(rep.CursorID, c.cursorID);
        EXPECT_EQ(rep.NumberReturned, static_cast<int32_t>(c.docs.size()));
        ASSERT_EQ(back->Docs.size(), c.docs.size());
        for (size_t i = 0; i < c.docs.size(); ++i)
            EXPECT_TRUE(SameBytes(back->Docs[i], c.docs[i])) << i << ": " << Show(back->Docs[i]);
    }
}

// An answer that cannot be read as a batch must give an error. Turning it into an empty reply
// would look to the client like a query without results.
TEST(TranslateLegacyReply, MalformedAnswersFail) {
    // Built by hand since Answer makes OP_MSG messages. Its document is a good one, so the opcode
    // is the thing that is wrong.
    Message legacyReply;
    legacyReply.Header.OpCode = OpCode{OpCode::Reply};
    legacyReply.Op = Reply{};
    legacyReply.Docs.push_back(D({{"ok", 1.0}}));
    // Most rows take one part out of a valid cursor or give it the wrong type. "next batch for a
    // query" is well formed and would suit a getMore; it fails because the request is a query,
    // which expects "firstBatch".
    const std::vector<std::pair<const char*, Message>> cases = {
        {"no cursor", Answer(D({{"ok", 1.0}}))},
        {"cursor not a document", Answer(D({{"cursor", int32_t{1}}, {"ok", 1.0}}))},
        {"no id", Answer(D({{"cursor", D({{"firstBatch", A({})}})}, {"ok", 1.0}}))},
        {"id a string", Answer(D({{"cursor", D({{"id", std::string("1")}, {"firstBatch", A({})}})},
                                  {"ok", 1.0}}))},
        {"next batch for a query", Answer(CursorBody(1, "nextBatch", {}))},
        {"batch not an array",
         Answer(D({{"cursor", D({{"id", int64_t{0}}, {"firstBatch", Filter()}})}, {"ok", 1.0}}))},
        {"batch item not a document", Answer(CursorBody(0, "firstBatch", {int32_t{3}}))},
        {"an OP_REPLY", legacyReply},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(TranslateLegacyReply(answer, RequestOf(LegacyKind::Query), 1, 2));
    }
    // A write is answered by nothing the client reads.
    EXPECT_FALSE(
        TranslateLegacyReply(Answer(D({{"ok", 1.0}})), RequestOf(LegacyKind::Insert), 1, 2));
}

// A refusal is reported in the form the client expects for its own request: queries and getMores
// get the failure flag and an "$err" document, commands an ordinary command result with flags 0.
TEST(LegacyErrorReply, InTheFormOfTheRequest) {
    const Untranslatable why{"no can do", 2, "BadValue"};
    const Doc failure = D({{"$err", std::string("no can do")}, {"code", int32_t{2}}});
    const std::vector<std::tuple<const char*, Bytes, int32_t, Doc>> cases = {
        {"query", QueryBytes("db.c", Filter()), kReplyQueryFailure, failure},
        {"getMore", Frame(OpCode::GetMore, Wire().i32(0).cstr("db.c").i32(0).i64(1).b),
         kReplyQueryFailure, failure},
        {"command", QueryBytes("db.$cmd", D({{"ping", int32_t{1}}})), 0, why.ToDoc()},
    };
    for (const auto& [name, bytes, flags, want] : cases) {
        SCOPED_TRACE(name);
        auto req = Arrived(bytes);
        ASSERT_TRUE(req);
        // 321 is the proxy's id for the reply. The id it answers is not passed in and has to be
        // taken from the request itself, which is checked below.
        Message m = LegacyErrorReply(*req, why, 321);
        auto b = m.toBytes();
        ASSERT_TRUE(b);
        auto back = ParseMessage(std::make_shared<const Bytes>(*b));
        ASSERT_TRUE(back);
        EXPECT_EQ(static_cast<size_t>(back->Header.MessageLength), b->size());
        EXPECT_EQ(back->Header.RequestID, 321);
        EXPECT_EQ(back->Header.ResponseTo, kRequestID);
        EXPECT_EQ(std::get<Reply>(back->Op).ResponseFlags, flags);
        ASSERT_EQ(back->Docs.size(), 1u);
        EXPECT_TRUE(SameBytes(back->Docs[0], want)) << Show(back->Docs[0]);
    }
}

// The getMore is built from what the translated query remembered, with no further message from the
// client: the database, the collection and the batch size.
TEST(LegacyGetMore, ContinuesTheQuery) {
    // The count 25 is above 1 and so is kept as a batch size and not turned into a limit. The dot
    // in "c.d" again checks the split at the first dot.
    auto t = Translate(QueryBytes("db.c.d", Filter(), 0, 25, kQueryExhaust));
    ASSERT_TRUE(t);
    // The id 2 to the power of 40 does not fit in 32 bits and would become 0 if it were cut, which
    // makes a lost upper half easy to see.
    auto m = LegacyGetMore(kRequestID, *t, int64_t{1} << 40);
    ASSERT_TRUE(m) << m.error().text;
    ExpectBody(AtMember(*m), D({{"getMore", int64_t{1} << 40},
                                {"collection", std::string("c.d")},
                                {"batchSize", int32_t{25}},
                                {"$db", std::string("db")}}));
    // A request that names no collection has nothing to continue.
    EXPECT_FALSE(LegacyGetMore(1, LegacyRequest{}, 5));
}

// An OP_KILL_CURSORS carries ids without a namespace, but the command needs a collection, so the
// caller has to supply the namespace. The whole list goes into one command.
TEST(KillCursorsMsg, NamesTheCollection) {
    // One small and one large id. Both must be encoded as 64-bit values, the small one included.
    const std::vector<int64_t> ids = {1, int64_t{1} << 40};
    auto m = KillCursorsMsg(kRequestID, "db.c.d", ids);
    ASSERT_TRUE(m) << m.error().text;
    ExpectBody(AtMember(*m), D({{"killCursors", std::string("c.d")},
                                {"cursors", A({int64_t{1}, int64_t{1} << 40})},
                                {"$db", std::string("db")}}));
    // No command is built if the database or the collection is empty or the dot is missing, since
    // the command could not say where the cursors belong.
    for (const char* bad : {"dbc", ".c", "db.", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(KillCursorsMsg(kRequestID, bad, ids));
    }
}

// A write translated from its wire bytes, for the outcome of its answer.
LegacyRequest Written(int32_t op, int32_t flags) {
    // Used twice in an insert and as both selector and change in an update; its content plays no
    // part in the outcome tests.
    const Doc d = D({{"_id", int32_t{1}}});
    Wire w;
    // The flags sit in different places. An insert has them in the first field, where updates and
    // deletes have a zero, with their flags after the namespace. Two documents are inserted so
    // that write errors for index 0 and 1 both have something to refer to.
    if (op == OpCode::Insert) w.i32(flags).cstr("db.c").doc(d).doc(d);
    if (op == OpCode::Update) w.i32(0).cstr("db.c").i32(flags).doc(d).doc(d);
    if (op == OpCode::Delete) w.i32(0).cstr("db.c").i32(flags).doc(d);
    auto t = Translate(Frame(op, w.b));
    EXPECT_TRUE(t);
    // With a failed translation the test goes on with an empty request; the failure is already
    // recorded by the line before.
    return t ? *t : LegacyRequest{};
}

// One row: the write as it was translated, the member's answer to it, and the document
// getLastError must then return. prev selects the getPrevError form, which adds "nPrev".
struct OutcomeCase {
    const char* name;
    LegacyRequest request;
    Message answer;
    bool prev;
    Doc want;
};

// The answer to a write is reduced to one outcome, which is then shown as a getLastError document.
// Its "ok" stays 1.0 even if the write failed, because it speaks for getLastError itself; the
// failure of the write is in "err" and "code".
TEST(OutcomeOfWrite, GetLastErrorShapes) {
    const ObjectId oid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    // Two errors with different codes and texts, so that the result shows which of them was
    // picked: the first for an ordered insert, the last for an unordered one.
    const Value dupErrors = A({D({{"index", int32_t{0}},
                                  {"code", int32_t{11000}},
                                  {"errmsg", std::string("E11000 first")}}),
                               D({{"index", int32_t{1}},
                                  {"code", int32_t{11001}},
                                  {"errmsg", std::string("E11000 second")}})});
    // The nested "errInfo" tells a time-out from other write concern errors. It adds "wtimeout" to
    // the result, while the error with code 100, which has no "errInfo", gives just its text and
    // code.
    const Doc wtimeout = D({{"code", int32_t{64}},
                            {"codeName", std::string("WriteConcernFailed")},
                            {"errmsg", std::string("waiting for replication timed out")},
                            {"errInfo", D({{"wtimeout", true}})}});
    // A document that says ok: 1 in a message of the wrong kind. It must count as a failed write,
    // as the body of such a message is not taken for an answer.
    Message opReply;
    opReply.Header.OpCode = OpCode{OpCode::Reply};
    opReply.Op = Reply{};
    opReply.Docs.push_back(D({{"ok", 1.0}}));
    // Requests made once and shared by the rows. The outcome depends on them: ordered or not picks
    // the error, and an update is what adds "updatedExisting".
    const LegacyRequest ordered = Written(OpCode::Insert, 0);
    const LegacyRequest unordered = Written(OpCode::Insert, 1);
    const LegacyRequest update = Written(OpCode::Update, 1);
    const LegacyRequest remove = Written(OpCode::Delete, 0);
    // An insert reports n: 0 although the member counted 2, while updates and deletes pass the
    // member's count on. For an upsert n is 1, yet "updatedExisting" is false because the answer
    // lists an upserted id; the matched update with the same n gives true. "nModified" is not used
    // for this: it does not appear in the result.
    const std::vector<OutcomeCase> cases = {
        {"insert", ordered, Answer(D({{"n", int32_t{2}}, {"ok", 1.0}})), false,
         D({{"n", int32_t{0}}, {"err", Null{}}, {"ok", 1.0}})},
        {"ordered duplicate key: the first error", ordered,
         Answer(D({{"n", int32_t{0}}, {"writeErrors", dupErrors}, {"ok", 1.0}})), false,
         D({{"n", int32_t{0}},
            {"err", std::string("E11000 first")},
            {"code", int32_t{11000}},
            {"ok", 1.0}})},
        {"unordered duplicate key: the last error", unordered,
         Answer(D({{"n", int32_t{0}}, {"writeErrors", dupErrors}, {"ok", 1.0}})), false,
         D({{"n", int32_t{0}},
            {"err", std::string("E11000 second")},
            {"code", int32_t{11001}},
            {"ok", 1.0}})},
        {"upsert", update,
         Answer(D({{"n", int32_t{1}},
                   {"nModified", int32_t{0}},
                   {"upserted", A({D({{"index", int32_t{0}}, {"_id", oid}})})},
                   {"ok", 1.0}})),
         false,
         D({{"n", int32_t{1}},
            {"err", Null{}},
            {"updatedExisting", false},
            {"upserted", oid},
            {"ok", 1.0}})},
        {"update matched", update,
         Answer(D({{"n", int32_t{1}}, {"nModified", int32_t{1}}, {"ok", 1.0}})), false,
         D({{"n", int32_t{1}}, {"err", Null{}}, {"updatedExisting", true}, {"ok", 1.0}})},
        {"update matched nothing", update,
         Answer(D({{"n", int32_t{0}}, {"nModified", int32_t{0}}, {"ok", 1.0}})), false,
         D({{"n", int32_t{0}}, {"err", Null{}}, {"updatedExisting", false}, {"ok", 1.0}})},
        {"delete", remove, Answer(D({{"n", int32_t{3}}, {"ok", 1.0}})), false,
         D({{"n", int32_t{3}}, {"err", Null{}}, {"ok", 1.0}})},
        {"delete, getPrevError", remove, Answer(D({{"n", int32_t{3}}, {"ok", 1.0}})), true,
         D({{"n", int32_t{3}}, {"err", Null{}}, {"nPrev", int32_t{1}}, {"ok", 1.0}})},
        {"write concern timeout", ordered,
         Answer(D({{"n", int32_t{2}}, {"writeConcernError", wtimeout}, {"ok", 1.0}})), false,
         D({{"n", int32_t{0}},
            {"err", std::string("waiting for replication timed out")},
            {"code", int32_t{64}},
            {"wtimeout", true},
            {"ok", 1.0}})},
        {"other write concern error", remove,
         Answer(D({{"n", int32_t{1}},
                   {"writeConcernError",
                    D({{"code", int32_t{100}}, {"errmsg", std::string("unsatisfiable")}})},
                   {"ok", 1.0}})),
         false,
         D({{"n", int32_t{1}},
            {"err", std::string("unsatisfiable")},
            {"code", int32_t{100}},
            {"ok", 1.0}})},
        {"command failed", remove,
         Answer(D({{"ok", 0.0}, {"errmsg", std::string("not primary")}, {"code", int32_t{10107}}})),
         false,
         D({{"n", int32_t{0}},
            {"err", std::string("not primary")},
            {"code", int32_t{10107}},
            {"ok", 1.0}})},
        {"answer not a command reply", remove, opReply, false,
         D({{"n", int32_t{0}},
            {"err",
             std::string(
                 "the member's answer to the write cannot be read: not an OP_MSG with a body")},
            {"code", int32_t{1}},
            {"ok", 1.0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two steps run one after the other, as the outcome of a write is stored between the
        // write and the client's later question about it.
        Doc got = LastErrorDoc(OutcomeOfWrite(c.request, c.answer), c.prev);
        EXPECT_TRUE(SameBytes(got, c.want)) << "got  " << Show(got) << "\nwant " << Show(c.want);
    }
}

// Covers the results that do not come from a member's answer: no write so far, and a write that
// failed before it was sent. A failed update still has "updatedExisting", with the value false; a
// failed insert has no such field.
TEST(LastErrorDoc, NoWriteAndFailures) {
    const std::vector<std::tuple<const char*, std::optional<WriteOutcome>, Doc>> cases = {
        {"no write yet", std::nullopt, D({{"n", int32_t{0}}, {"err", Null{}}, {"ok", 1.0}})},
        {"update never sent", OutcomeOfFailure(LegacyKind::Update, "unreachable", 6),
         D({{"n", int32_t{0}},
            {"err", std::string("unreachable")},
            {"code", int32_t{6}},
            {"updatedExisting", false},
            {"ok", 1.0}})},
        {"insert never sent", OutcomeOfFailure(LegacyKind::Insert, "too big", 10334),
         D({{"n", int32_t{0}},
            {"err", std::string("too big")},
            {"code", int32_t{10334}},
            {"ok", 1.0}})},
    };
    for (const auto& [name, outcome, want] : cases) {
        SCOPED_TRACE(name);
        // Called without the second argument, which must give the plain form without "nPrev".
        Doc got = LastErrorDoc(outcome);
        EXPECT_TRUE(SameBytes(got, want)) << Show(got);
    }
}

// message is the client's next request, still as bytes. nullopt in want means that the write is to
// be sent without a write concern.
struct ConcernCase {
    const char* name;
    Bytes message;
    std::optional<Doc> want;
};

// A legacy write carries no concern; the client states it in the getLastError that follows. The
// next message is therefore looked at before the write is sent, and whatever does not fit exactly
// gives no concern and no error.
TEST(LastErrorWriteConcern, ReadFromTheFollowingCommand) {
    Bytes cut = QueryBytes("db.$cmd", D({{"getLastError", int32_t{1}}, {"w", int32_t{2}}}));
    // The last three bytes are missing while the header still announces the full length, as when
    // the rest of the message has yet to arrive.
    cut.resize(cut.size() - 3);
    // The fields are brought into one form: "fsync" becomes "j", and a "w" sent as the double 1.0
    // becomes the integer 1. A getLastError for another database does not speak for this write,
    // and neither does a query on a collection that happens to have such a field.
    const std::vector<ConcernCase> cases = {
        {"w and wtimeout",
         QueryBytes(
             "db.$cmd",
             D({{"getLastError", int32_t{1}}, {"w", int32_t{2}}, {"wtimeout", int32_t{100}}})),
         D({{"w", int32_t{2}}, {"wtimeout", int32_t{100}}})},
        {"majority and journal, any case",
         QueryBytes("db.$cmd",
                    D({{"getlasterror", true}, {"w", std::string("majority")}, {"j", true}})),
         D({{"w", std::string("majority")}, {"j", true}})},
        {"fsync as j", QueryBytes("db.$cmd", D({{"GetLastError", int32_t{1}}, {"fsync", true}})),
         D({{"j", true}})},
        {"wrapped, w a double",
         QueryBytes("db.$cmd", D({{"$query", D({{"getLastError", int32_t{1}}, {"w", 1.0}})}})),
         D({{"w", int32_t{1}}})},
        {"nothing beyond the default", QueryBytes("db.$cmd", D({{"getLastError", int32_t{1}}})),
         std::nullopt},
        {"another command", QueryBytes("db.$cmd", D({{"ping", int32_t{1}}, {"w", int32_t{2}}})),
         std::nullopt},
        {"another database",
         QueryBytes("other.$cmd", D({{"getLastError", int32_t{1}}, {"w", int32_t{2}}})),
         std::nullopt},
        {"a collection", QueryBytes("db.c", D({{"getLastError", int32_t{1}}, {"w", int32_t{2}}})),
         std::nullopt},
        {"cut short", cut, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "db" stands for the database of the write; the command in the message has to be
        // addressed to the same one.
        auto got = LastErrorWriteConcern(c.message, "db");
        // Asserted before both sides are dereferenced; a row that expects nothing ends after this
        // check.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_TRUE(SameBytes(*got, *c.want)) << Show(*got);
        }
    }
    // An OP_MSG is not the legacy command, whatever it holds.
    auto msg = BuildMsg(
        1, 0, 0, D({{"getLastError", int32_t{1}}, {"w", int32_t{2}}, {"$db", std::string("db")}}));
    ASSERT_TRUE(msg);
    EXPECT_FALSE(LastErrorWriteConcern(*msg->toBytes(), "db"));
}

// Finds the commands that the proxy answers by itself. The name is the first key of the command,
// after any wrapper is removed, and its case does not matter.
TEST(LegacyLocalCommand, NamesIgnoringCase) {
    // The last three rows must stay None: the name as a second key, a query on an ordinary
    // collection, and a "$query" that holds no document and so contains no command to look at.
    const std::vector<std::tuple<std::string, Doc, LegacyLocal>> cases = {
        {"db.$cmd", D({{"getlasterror", int32_t{1}}}), LegacyLocal::GetLastError},
        {"db.$cmd", D({{"GETPREVERROR", int32_t{1}}}), LegacyLocal::GetPrevError},
        {"admin.$cmd", D({{"$query", D({{"resetError", int32_t{1}}})}}), LegacyLocal::ResetError},
        {"db.$cmd", D({{"query", D({{"getNonce", int32_t{1}}})}}), LegacyLocal::GetNonce},
        {"db.$cmd", D({{"ping", int32_t{1}}, {"getLastError", int32_t{1}}}), LegacyLocal::None},
        {"db.c", D({{"getLastError", int32_t{1}}}), LegacyLocal::None},
        {"db.$cmd", D({{"$query", int32_t{1}}}), LegacyLocal::None},
    };
    for (const auto& [ns, q, want] : cases) {
        SCOPED_TRACE(ns + " " + Show(q));
        auto m = Arrived(QueryBytes(ns, q));
        ASSERT_TRUE(m);
        EXPECT_EQ(LegacyLocalCommand(*m), want);
    }
    // The right name in an OP_MSG does not count, since these answers are for the legacy form of
    // the command.
    auto msg = BuildMsg(1, 0, 0, D({{"getLastError", int32_t{1}}, {"$db", std::string("db")}}));
    ASSERT_TRUE(msg);
    EXPECT_EQ(LegacyLocalCommand(*msg), LegacyLocal::None);
}

// Runs twice and keeps both values, because the form of one nonce cannot show whether it is newly
// made or a constant.
TEST(NonceDoc, SixteenHexDigitsEachTime) {
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        Doc d = NonceDoc();
        auto nonce = d.GetValue("nonce");
        // Checked before As is used, so that a missing field or another type ends the test with a
        // plain failure.
        ASSERT_TRUE(nonce && nonce->Is<std::string>());
        const std::string& s = nonce->As<std::string>();
        EXPECT_EQ(s.size(), 16u);
        // npos means that no character outside the set was found, so upper-case digits would fail
        // as well.
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        EXPECT_EQ(OkOf(d), 1.0);
        seen.push_back(s);
    }
    EXPECT_NE(seen[0], seen[1]);
}

// Goes by the opcode alone and therefore gives Insert for every OP_INSERT; that one is meant for
// "system.indexes" is found out later, when the body is translated. Requests that are not writes
// give nullopt, and so does OP_MSG, even though it can carry a write command.
TEST(LegacyWriteKind, OfEachOpcode) {
    const std::vector<std::pair<int32_t, std::optional<LegacyKind>>> cases = {
        {OpCode::Insert, LegacyKind::Insert}, {OpCode::Update, LegacyKind::Update},
        {OpCode::Delete, LegacyKind::Delete}, {OpCode::Query, std::nullopt},
        {OpCode::GetMore, std::nullopt},      {OpCode::KillCursors, std::nullopt},
        {OpCode::Msg, std::nullopt},
    };
    for (const auto& [op, want] : cases) EXPECT_EQ(LegacyWriteKind(op), want) << op;
}

}  // namespace
}  // namespace pellux::internal
