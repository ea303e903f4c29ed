// OP_MSG requests as legacy commands and legacy replies as OP_MSG: what a member of wire
// version 5 gets to see, what the client gets back, and what is refused (a command too
// large once folded before anything is folded).
#include "internal/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.hpp"

namespace pellux::internal {
namespace {

// 16 MiB plus 16 KiB, 16,793,600 bytes. Tests that are not about size pass it as the limit so that
// size never decides their outcome.
constexpr size_t kCommandMax = 16 * 1024 * 1024 + 16 * 1024;

// Appends in list order. That order matters, because the tests compare field names as ordered
// lists and a command's name has to be its first field.
Doc D(std::initializer_list<std::pair<const char*, Value>> elems) {
    Doc d;
    for (const auto& [k, v] : elems) d.Append(k, v);
    return d;
}

// The request as it arrives: encoded, then decoded, so documents are views of the bytes.
Message Arrived(Doc body, std::vector<DocSequence> seqs = {}, uint32_t flags = 0) {
    Message m;
    m.Header.RequestID = 77;
    m.Header.OpCode = OpCode{OpCode::Msg};
    m.Op = Msg{.Flags = flags, .Sequences = std::move(seqs), .BodyAt = 0};
    m.Docs.push_back(std::move(body));
    // Runs after the body is in place and before encoding, since the header's length has to match
    // the bytes that toBytes writes. The checks in this helper are EXPECT and not ASSERT because a
    // function that returns a value cannot use gtest's ASSERT macros.
    EXPECT_TRUE(m.resetHeadLen());
    auto b = m.toBytes();
    EXPECT_TRUE(b);
    auto back = ParseMessage(std::make_shared<Bytes>(*b));
    EXPECT_TRUE(back) << back.error().text;
    return *back;
}

// The translated message as the member decodes it.
Message AtMember(const Message& q) {
    auto b = q.toBytes();
    EXPECT_TRUE(b);
    // The length in the header must equal the number of bytes encoded, or a member reading from a
    // socket would stop short or wait for more.
    EXPECT_EQ(static_cast<size_t>(q.Header.MessageLength), b->size());
    // Parsed with OpMsg::Refuse, unlike in Arrived, where an OP_MSG has to get through.
    auto back = ParseMessage(std::make_shared<Bytes>(*b), OpMsg::Refuse);
    EXPECT_TRUE(back) << back.error().text;
    return *back;
}

// Lists the top-level names in order and keeps duplicates, so one comparison against a literal
// list shows a field missing, left over, doubled or out of place.
std::vector<std::string> Keys(const Doc& d) {
    std::vector<std::string> k;
    for (const auto& e : d.Elements()) k.push_back(e.Name);
    return k;
}

// A session id in the form drivers send as lsid: 16 bytes of binary subtype 4, which is BSON's
// UUID.
Doc Session() {
    return D({{"id", Binary{4, std::string(16, '\xab')}}});
}

// Of the body's eleven fields three stay, in their original order: insert, ordered and
// writeConcern. The other eight go, and the sequence is appended after what remains. The database
// name is not lost with $db, as it moves into the query's collection name: "shop" becomes
// "shop.$cmd".
TEST(TranslateRequest, SequencesFoldIntoTheCommandAndHopFieldsGo) {
    std::vector<Doc> docs = {D({{"_id", int32_t{1}}}), D({{"_id", int32_t{2}}, {"x", 1.5}})};
    Message req = Arrived(D({{"insert", std::string("items")},
                             {"ordered", true},
                             {"$db", std::string("shop")},
                             {"lsid", Session()},
                             {"$clusterTime", D({{"clusterTime", Timestamp{1, 2}}})},
                             {"txnNumber", int64_t{3}},
                             {"apiVersion", std::string("1")},
                             {"apiStrict", false},
                             {"apiDeprecationErrors", false},
                             {"$readPreference", D({{"mode", std::string("primary")}})},
                             {"writeConcern", D({{"w", std::string("majority")}})}}),
                          {DocSequence{"documents", docs}});
    auto q = TranslateRequest(req, kCommandMax);
    ASSERT_TRUE(q) << q.error().errmsg;
    Message m = AtMember(*q);
    EXPECT_EQ(m.Header.OpCode.v, OpCode::Query);
    // 77 is the id Arrived gave the request; translation has to carry it over unchanged.
    EXPECT_EQ(m.Header.RequestID, 77);
    const auto& query = std::get<Query>(m.Op);
    EXPECT_EQ(query.FullCollectionName, "shop.$cmd");
    // The flag is set even though the request asked for the primary. The read preference itself
    // does not reach the member, as the key list below shows.
    EXPECT_EQ(query.Flags, kQuerySlaveOk);
    EXPECT_EQ(query.ToSkip, 0);
    // In OP_QUERY a negative count asks for a single batch with no cursor left open, which is what
    // a command with its one reply document needs.
    EXPECT_EQ(query.ToReturn, -1);
    ASSERT_EQ(m.Docs.size(), 1u);
    const Doc& cmd = m.Docs[0];
    EXPECT_EQ(Keys(cmd),
              (std::vector<std::string>{"insert", "ordered", "writeConcern", "documents"}));
    auto folded = cmd.GetValue("documents");
    ASSERT_TRUE(folded && folded->Is<Array>());
    auto items = folded->As<Array>().Items();
    ASSERT_EQ(items.size(), 2u);
    // Compared byte for byte, so a number that changed type on the way, such as 1.5 or the int32
    // ids, would fail even if its value were equal.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(SameBytes(items[i].As<Doc>(), docs[i]));
    EXPECT_EQ(cmd.GetValue("writeConcern")->As<Doc>().GetValue("w")->As<std::string>(), "majority");
}

// The array takes the sequence's own name, whichever command it belongs to. With no flags and no
// write concern in the request nothing else may be added, so the expected list is exactly two
// names.
TEST(TranslateRequest, EveryWriteCommandFoldsItsOwnSequence) {
    struct C {
        const char* command;
        const char* sequence;
    };
    for (const C& c : {C{"insert", "documents"}, C{"update", "updates"}, C{"delete", "deletes"}}) {
        // One delete-shaped document serves all three commands, since translation does not look at
        // whether the documents suit the command.
        std::vector<Doc> docs = {D({{"q", D({{"a", int32_t{1}}})}, {"limit", int32_t{0}}})};
        Message req = Arrived(D({{c.command, std::string("c")}, {"$db", std::string("d")}}),
                              {DocSequence{c.sequence, docs}});
        auto q = TranslateRequest(req, kCommandMax);
        ASSERT_TRUE(q) << c.command << ": " << q.error().errmsg;
        Message m = AtMember(*q);
        EXPECT_EQ(Keys(m.Docs.at(0)), (std::vector<std::string>{c.command, c.sequence}))
            << c.command;
    }
}

// A client that sets moreToCome waits for no reply, and OP_QUERY has no such flag, so the wish has
// to be expressed as a write concern. The client's own writeConcern is taken out of its place and
// a new one is appended last: {w: 1, j: true} between insert and $db becomes {w: 0} after
// documents.
TEST(TranslateRequest, MoreToComeGoesUnacknowledged) {
    Message req = Arrived(D({{"insert", std::string("c")},
                             {"writeConcern", D({{"w", int32_t{1}}, {"j", true}})},
                             {"$db", std::string("d")}}),
                          {DocSequence{"documents", {D({{"_id", int32_t{9}}})}}}, kMsgMoreToCome);
    auto q = TranslateRequest(req, kCommandMax);
    ASSERT_TRUE(q) << q.error().errmsg;
    Message m = AtMember(*q);
    const Doc& cmd = m.Docs.at(0);
    EXPECT_EQ(Keys(cmd), (std::vector<std::string>{"insert", "documents", "writeConcern"}));
    Doc wc = cmd.GetValue("writeConcern")->As<Doc>();
    // The write concern is replaced, not edited: j must go along with the old w.
    EXPECT_EQ(Keys(wc), std::vector<std::string>{"w"});
    EXPECT_EQ(wc.GetValue("w")->As<int32_t>(), 0);
}

// Each case must fail with its own code and a message that names the cause. Requests are built
// through Arrived, so the translator sees decoded bytes as it would from a client.
TEST(TranslateRequest, WhatALegacyMemberCannotServeIsRefused) {
    struct C {
        const char* name;
        Message request;
        size_t limit;
        int32_t code;
        // A fragment that must occur in the error message, not the whole text, so wording around
        // it may change.
        const char* says;
    };
    // Starts from a find command and appends the extras after it, keeping the command name first.
    // It adds no $db by itself, which is what lets the cases below leave it out, mistype it or
    // spoil it.
    auto cmd = [](std::initializer_list<std::pair<const char*, Value>> extra) {
        Doc d = D({{"find", std::string("c")}});
        for (const auto& [k, v] : extra) d.Append(k, v);
        return d;
    };
    const Value db = std::string("d");
    const std::vector<Doc> one = {D({{"_id", int32_t{1}}})};
    // A missing or non-string $db gives 40571, a string that cannot be a database name 73. A name
    // clash gives 40, but a sequence named after a field the translator itself removes or adds
    // gives 2. That rule wins: a writeConcern sequence beside the body's on an unacknowledged
    // write is a clash too, yet must report 2. The zero byte case passes its length, 6, because a
    // string built from the bare literal would end at "adm". In the last case the 200 characters
    // alone fill the limit of 200, so the fields around them exceed it.
    const C cases[] = {
        // A legacy member runs what a $query or query wrapper holds; an OP_MSG server knows
        // no such command.
        {"commitTransaction inside $query",
         Arrived(D({{"$query", D({{"commitTransaction", int32_t{1}}})}, {"$db", db}})), kCommandMax,
         59, "no such command: '$query'"},
        {"logout inside query", Arrived(D({{"query", D({{"logout", int32_t{1}}})}, {"$db", db}})),
         kCommandMax, 59, "no such command: 'query'"},
        {"a read inside $query with its read preference",
         Arrived(D({{"$query", D({{"find", std::string("c")}})},
                    {"$readPreference", D({{"mode", std::string("secondary")}})},
                    {"$db", db}})),
         kCommandMax, 59, "no such command: '$query'"},
        // Pellux puts {w: 0} on an unacknowledged write; a sequence of that name would be
        // a second writeConcern field.
        {"a writeConcern sequence on an unacknowledged write",
         Arrived(D({{"insert", std::string("c")}, {"$db", db}}),
                 {DocSequence{"documents", one}, DocSequence{"writeConcern", one}}, kMsgMoreToCome),
         kCommandMax, 2, "writeConcern"},
        {"a writeConcern sequence beside the body's, unacknowledged",
         Arrived(D({{"insert", std::string("c")},
                    {"writeConcern", D({{"w", int32_t{1}}})},
                    {"$db", db}}),
                 {DocSequence{"writeConcern", one}}, kMsgMoreToCome),
         kCommandMax, 2, "writeConcern"},
        {"a transaction's statement", Arrived(cmd({{"autocommit", false}, {"$db", db}})),
         kCommandMax, 20, "transactions"},
        {"a transaction's start",
         Arrived(cmd({{"startTransaction", true}, {"autocommit", false}, {"$db", db}})),
         kCommandMax, 20, "transactions"},
        {"commitTransaction", Arrived(D({{"commitTransaction", int32_t{1}}, {"$db", db}})),
         kCommandMax, 20, "transactions"},
        {"abortTransaction", Arrived(D({{"abortTransaction", int32_t{1}}, {"$db", db}})),
         kCommandMax, 20, "transactions"},
        {"no $db", Arrived(cmd({})), kCommandMax, 40571, "$db"},
        {"$db not a string", Arrived(cmd({{"$db", int32_t{1}}})), kCommandMax, 40571, "$db"},
        {"empty $db", Arrived(cmd({{"$db", std::string()}})), kCommandMax, 73, "database name"},
        {"$db with a dot", Arrived(cmd({{"$db", std::string("admin.x")}})), kCommandMax, 73,
         "database name"},
        {"$db with a zero byte", Arrived(cmd({{"$db", std::string("adm\0in", 6)}})), kCommandMax,
         73, "database name"},
        {"a sequence named like a body field",
         Arrived(
             D({{"insert", std::string("c")}, {"documents", Value::MakeArray({})}, {"$db", db}}),
             {DocSequence{"documents", one}}),
         kCommandMax, 40, "documents"},
        {"the same sequence twice",
         Arrived(D({{"insert", std::string("c")}, {"$db", db}}),
                 {DocSequence{"documents", one}, DocSequence{"documents", one}}),
         kCommandMax, 40, "documents"},
        {"a sequence standing for a removed field",
         Arrived(D({{"insert", std::string("c")}, {"$db", db}}), {DocSequence{"lsid", one}}),
         kCommandMax, 2, "lsid"},
        {"larger than a legacy member takes",
         Arrived(D({{"insert", std::string("c")}, {"$db", db}}),
                 {DocSequence{"documents", {D({{"s", std::string(200, 'x')}})}}}),
         200, 10334, "larger"},
    };
    for (const C& c : cases) {
        auto q = TranslateRequest(c.request, c.limit);
        // ASSERT, because reading error() from a result that holds a message is undefined; an
        // accepted case ends the test here.
        ASSERT_FALSE(q) << c.name;
        EXPECT_EQ(q.error().code, c.code) << c.name;
        EXPECT_NE(q.error().errmsg.find(c.says), std::string::npos)
            << c.name << ": " << q.error().errmsg;
        Doc reply = q.error().ToDoc();
        // The refusal has to look like a server's failed command. The order of the fields is fixed
        // as well, and ok is a double, 0.0, not an int or a bool.
        EXPECT_EQ(Keys(reply), (std::vector<std::string>{"ok", "errmsg", "code", "codeName"}));
        EXPECT_EQ(reply.GetValue("ok")->As<double>(), 0.0) << c.name;
    }
}

// The limit is inclusive and applies to the command document, not to the whole message with its
// header and collection name. A first translation under a generous limit measures the document,
// then that size must pass and one byte less must fail.
TEST(TranslateRequest, ExactlyTheLimitPasses) {
    Message req = Arrived(D({{"insert", std::string("c")}, {"$db", std::string("d")}}),
                          {DocSequence{"documents", {D({{"s", std::string(100, 'x')}})}}});
    auto q = TranslateRequest(req, kCommandMax);
    ASSERT_TRUE(q);
    size_t docSize = AtMember(*q).Docs.at(0).Raw().size();
    EXPECT_TRUE(TranslateRequest(req, docSize));
    EXPECT_FALSE(TranslateRequest(req, docSize - 1));
}

// The size the folded command is refused at is worked out from the parts: it must be the
// size of the command as written, whatever the number of index digits, sequences and
// fields dropped or added.
TEST(TranslateRequest, TheLimitIsTheFoldedSizeExactly) {
    struct C {
        const char* name;
        // An empty list means the request has no sequence at all, while {0} means one sequence
        // that holds no documents.
        std::vector<size_t> counts;  // documents per sequence
        uint32_t flags;
    };
    // A BSON array names its elements by decimal index, so an element costs a type byte, the
    // digits, a zero byte and the document. {_id: 7} takes 14 bytes, so indexes 0 to 9 cost 17
    // each and index 10 costs 18: ten documents make 170 bytes, eleven 188, before the array's own
    // framing. With two sequences the index starts again at 0 in the second.
    const C cases[] = {
        {"no sequence", {}, 0},
        {"an empty sequence", {0}, 0},
        {"one document", {1}, 0},
        {"ten: indexes of one digit", {10}, 0},
        {"eleven: the first of two digits", {11}, 0},
        {"101: the first of three digits", {101}, 0},
        {"1001, unacknowledged", {1001}, kMsgMoreToCome},
        {"two sequences", {12, 3}, 0},
    };
    const Value db = std::string("d");
    for (const C& c : cases) {
        std::vector<DocSequence> seqs;
        // One name for each sequence, and no case has more than two. They must differ, since a
        // repeated name is refused.
        const char* names[] = {"documents", "updates"};
        for (size_t i = 0; i < c.counts.size(); ++i)
            seqs.push_back(
                DocSequence{names[i], std::vector<Doc>(c.counts[i], D({{"_id", int32_t{7}}}))});
        // lsid and $db are dropped from the command, so a limit worked out from the body as it
        // arrived would come out too high and let the docSize - 1 check below pass.
        Message req = Arrived(D({{"insert", std::string("c")},
                                 {"writeConcern", D({{"w", int32_t{1}}})},
                                 {"lsid", Session()},
                                 {"$db", db}}),
                              std::move(seqs), c.flags);
        auto q = TranslateRequest(req, kCommandMax);
        ASSERT_TRUE(q) << c.name << ": " << q.error().errmsg;
        size_t docSize = AtMember(*q).Docs.at(0).Raw().size();
        EXPECT_TRUE(TranslateRequest(req, docSize)) << c.name;
        auto over = TranslateRequest(req, docSize - 1);
        ASSERT_FALSE(over) << c.name;
        EXPECT_EQ(over.error().code, 10334) << c.name;
    }
}

// 100,000 empty documents (half a megabyte) fold into a command of 1.2 MB: refused before
// a byte of it is built, and built in one buffer of its size when accepted.
TEST(TranslateRequest, FoldingCostsTheCommandsBytesAndNoMore) {
    Message req = Arrived(D({{"insert", std::string("c")}, {"$db", std::string("d")}}),
                          {DocSequence{"documents", std::vector<Doc>(100000, Doc{})}});
    // Declared outside the measured lambdas, so that the result outlives them and can be examined
    // after each count is taken.
    std::optional<std::expected<Message, Untranslatable>> q;
    // 1 << 20 is 1,048,576 bytes, less than the 1,188,890 the array elements alone need, so this
    // call must refuse.
    size_t refusing = test::AllocatedBy([&] { q = TranslateRequest(req, 1 << 20); });
    ASSERT_FALSE(*q);
    EXPECT_EQ(q->error().code, 10334);
    // Leaves room for an error message but not for anything that grows with the 100,000 documents.
    EXPECT_LT(refusing, 4096u);
    size_t folding = test::AllocatedBy([&] { q = TranslateRequest(req, kCommandMax); });
    ASSERT_TRUE(*q) << q->error().errmsg;
    size_t wire = (*q)->rawBuf->size();
    // The indexes have 10 + 180 + 2,700 + 36,000 + 450,000 = 488,890 digits in total. Each element
    // adds 7 bytes, 5 for the empty document, one for the type and one for the zero byte, which
    // makes 700,000 more.
    EXPECT_GT(wire, 1188890u);  // 100,000 times 5 bytes, a type, an index and its zero byte
    // The margin of 4096 bytes covers small allocations but leaves no room for a second copy of
    // the array.
    EXPECT_LT(folding, wire + 4096);
    EXPECT_EQ(AtMember(**q).Docs.at(0).GetValue("documents")->As<Array>().Items().size(), 100000u);
}

// A member's OP_REPLY with id 5000, answering request 77, encoded and decoded again so that its
// documents are views of received bytes as in Arrived.
Message LegacyReply(int32_t flags, std::vector<Doc> docs) {
    Message m;
    m.Header.RequestID = 5000;
    m.Header.ResponseTo = 77;
    m.Header.OpCode = OpCode{OpCode::Reply};
    // NumberReturned is read from docs here, so this has to come before docs is moved into the
    // message below.
    m.Op = Reply{.ResponseFlags = flags,
                 .CursorID = 0,
                 .StartingFrom = 0,
                 .NumberReturned = static_cast<int32_t>(docs.size())};
    m.Docs = std::move(docs);
    EXPECT_TRUE(m.resetHeadLen());
    auto back = ParseMessage(std::make_shared<Bytes>(*m.toBytes()));
    EXPECT_TRUE(back);
    return *back;
}

// A successful reply passes through untouched: the single document becomes the OP_MSG body byte
// for byte, with no flags and no sequences, and the reply keeps its own id, 5000.
TEST(TranslateReply, TheMembersDocumentBecomesTheBody) {
    Doc cursor = D({{"cursor", D({{"id", int64_t{123456789}},
                                  {"ns", std::string("d.c")},
                                  {"firstBatch", Value::MakeArray({D({{"_id", int32_t{1}}})})}})},
                    {"ok", 1.0}});
    auto m = TranslateReply(LegacyReply(0, {cursor}), 77);
    ASSERT_TRUE(m) << m.error().text;
    auto back = ParseMessage(std::make_shared<Bytes>(*m->toBytes()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Header.OpCode.v, OpCode::Msg);
    EXPECT_EQ(back->Header.ResponseTo, 77);
    EXPECT_EQ(back->Header.RequestID, 5000);
    EXPECT_EQ(std::get<Msg>(back->Op).Flags, 0u);
    EXPECT_TRUE(std::get<Msg>(back->Op).Sequences.empty());
    EXPECT_TRUE(SameBytes(back->Docs.at(0), cursor));
    // LegacyReply sets the CursorID of the OP_REPLY to 0, so this id can come from nowhere but the
    // cursor field in the body.
    EXPECT_EQ(back->Docs.at(0).GetCursorID(), (std::pair<int64_t, bool>{123456789, true}));
}

// With the query failure flag set, the document is rebuilt as a failed command: ok is 0.0, errmsg
// takes the text of $err, and code is carried over when there is one. {$err: "bad"} thus gives
// errmsg "bad" and no code, and a document without $err gets the fixed text "query failure".
TEST(TranslateReply, QueryFailureBecomesAFailedCommand) {
    struct C {
        const char* name;
        Doc failure;
        std::string errmsg;
        // nullopt means the body must have no code field at all, not a code of zero.
        std::optional<int32_t> code;
    };
    const C cases[] = {
        {"$err and code", D({{"$err", std::string("no such cmd")}, {"code", int32_t{59}}}),
         "no such cmd", 59},
        {"$err alone", D({{"$err", std::string("bad")}}), "bad", std::nullopt},
        {"neither", D({{"x", int32_t{1}}}), "query failure", std::nullopt},
    };
    for (const C& c : cases) {
        auto m = TranslateReply(LegacyReply(kReplyQueryFailure, {c.failure}), 77);
        ASSERT_TRUE(m) << c.name;
        const Doc& body = m->Docs.at(0);
        EXPECT_EQ(body.GetValue("ok")->As<double>(), 0.0) << c.name;
        EXPECT_EQ(body.GetValue("errmsg")->As<std::string>(), c.errmsg) << c.name;
        auto code = body.GetValue("code");
        EXPECT_EQ(code.has_value(), c.code.has_value()) << c.name;
        // A mismatch in presence is already reported above, and EXPECT carries on after it, so
        // both sides are checked before they are read.
        if (code && c.code) {
            EXPECT_EQ(code->As<int32_t>(), *c.code) << c.name;
        }
        // $err belongs to the legacy form and must not appear beside errmsg.
        EXPECT_FALSE(body.GetValue("$err")) << c.name;
    }
}

// An OP_MSG reply has one body document, so a reply of none or of two has no translation and gives
// an error instead of a guess.
TEST(TranslateReply, OnlyAOneDocumentReplyTranslates) {
    EXPECT_FALSE(TranslateReply(LegacyReply(0, {}), 77));
    EXPECT_FALSE(TranslateReply(LegacyReply(0, {D({{"ok", 1.0}}), D({{"ok", 1.0}})}), 77));
    // This message does hold exactly one document, so it is refused for being an OP_MSG already,
    // not for its count.
    Message msgReply = Arrived(D({{"ok", 1.0}}));
    EXPECT_FALSE(TranslateReply(msgReply, 77));
}

}  // namespace
}  // namespace pellux::internal
