// OP_MSG in the codec: decoding into body and sequences, byte-exact relay with or without
// checksum, re-encoding of changed and built messages without checksum, the refusals of
// malformed messages, the limits on sequences and their documents (and that a sequence
// costs nothing per document), clearing exhaustAllowed, and the JSON rendering with its
// bound.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "hex.hpp"
#include "internal/protocol.hpp"
#include "internal/protocol_json.hpp"

namespace pellux::internal {
namespace {

using pellux::test::AllocatedBy;
using pellux::test::Hex;
using pellux::test::ToHex;

// The header of a message of n bytes, requestID 7, responseTo 0, opcode 2013.
std::string HeaderHex(size_t n, int32_t requestID = 7) {
    char b[64];
    // Prints a value as eight hex digits, lowest byte first, which is the wire order: 105 (0x69)
    // becomes "69000000".
    auto le = [](uint32_t v) {
        char s[9];
        std::snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                      v >> 24);
        return std::string(s);
    };
    std::snprintf(b, sizeof b, "%s%s00000000dd070000", le(static_cast<uint32_t>(n)).c_str(),
                  le(static_cast<uint32_t>(requestID)).c_str());
    return b;
}

// A whole OP_MSG: header with the right length, then flagBits and sections as given.
std::string Frame(const std::string& afterHeader, int32_t requestID = 7) {
    // The length covers the 16 header bytes plus the decoded rest, so Frame("0000") announces 18
    // bytes. Truncated cases built this way therefore carry a header length that agrees with their
    // buffer, and the refusal comes from the contents.
    return HeaderHex(16 + Hex(afterHeader).size(), requestID) + afterHeader;
}

// Hands the bytes over in a shared buffer, because the decoded message holds views into it through
// rawBuf.
Result<Message> Parse(std::string_view hex, OpMsg opMsg = OpMsg::Accept) {
    return ParseMessage(std::make_shared<const Bytes>(Hex(hex)), opMsg);
}

// {insert: "c", $db: "d"}
const std::string kInsert = "1e00000002696e7365727400020000006300022464620002000000640000";
// {_id: 1}, {_id: 2}
const std::string kId1 = "0e000000105f6964000100000000";
// 14 bytes (0x0e): 4 for the length, 1 for the int32 type, 4 for "_id" with its zero, 4 for the
// value and 1 terminator. Later offsets and sizes build on this number.
const std::string kId2 = "0e000000105f6964000200000000";
// Sections: the body {insert...}, "documents" with {_id: 1} and {_id: 2}, "x" with none.
const std::string kBody = "00" + kInsert;
// The size field counts itself but not the kind byte before it: 4 + 10 for "documents" with its
// zero + 2 * 14 = 42, which is 0x2a.
const std::string kSeqDocs = "012a000000646f63756d656e747300" + kId1 + kId2;
const std::string kSeqEmpty = "01060000007800";
// 31 + 43 + 7 = 81 bytes. With 16 of header, 4 of flags and 4 of checksum that makes 105, the 0x69
// at the start of the two messages below.
const std::string kSections = kBody + kSeqDocs + kSeqEmpty;

// The three sections above with checksumPresent (flags 1), and with exhaustAllowed too
// (flags 0x10001); the last four bytes are the CRC-32C of everything before them.
const std::string kWithChecksum =
    "690000000700000000000000dd070000"
    "01000000" +
    kSections + "c94dddaa";
const std::string kExhaustWithChecksum =
    "690000000700000000000000dd070000"
    "01000100" +
    kSections + "950d128e";

// One accepted message and what decoding must find in it. bodyAt is the number of sequences that
// stand before the body, which is what lets the encoder put the sections back in their original
// order.
struct Good {
    const char* name;
    std::string hex;
    uint32_t flags;
    size_t bodyAt;
    std::vector<std::pair<std::string, size_t>> sequences;  // identifier, document count
};

TEST(OpMsg, DecodesAndRelaysByteForByte) {
    // Flags are little-endian in the hex: "02000180" reads as 0x80010002, that is moreToCome (2),
    // exhaustAllowed (0x10000) and bit 31. An unknown bit in the upper half is kept and relayed,
    // whereas one in the lower half is refused, as the malformed table shows.
    const Good cases[] = {
        {"body only", Frame("00000000" + kBody), 0, 0, {}},
        {"body and two sequences",
         Frame("00000000" + kSections),
         0,
         0,
         {{"documents", 2}, {"x", 0}}},
        {"sequence before the body",
         Frame("00000000" + kSeqDocs + kBody),
         0,
         1,
         {{"documents", 2}}},
        {"body between sequences",
         Frame("00000000" + kSeqEmpty + kBody + kSeqDocs),
         0,
         1,
         {{"x", 0}, {"documents", 2}}},
        {"checksum", kWithChecksum, kMsgChecksumPresent, 0, {{"documents", 2}, {"x", 0}}},
        {"moreToCome, exhaustAllowed and an optional bit",
         Frame("02000180" + kBody),
         kMsgMoreToCome | kMsgExhaustAllowed | 0x80000000u,
         0,
         {}},
    };
    for (const Good& c : cases) {
        auto m = Parse(c.hex);
        ASSERT_TRUE(m) << c.name << ": " << m.error().text;
        EXPECT_EQ(m->Header.OpCode.v, OpCode::Msg) << c.name;
        EXPECT_EQ(m->Header.MessageLength, static_cast<int32_t>(Hex(c.hex).size())) << c.name;
        const Msg* msg = std::get_if<Msg>(&m->Op);
        ASSERT_NE(msg, nullptr) << c.name;
        EXPECT_EQ(msg->Flags, c.flags) << c.name;
        EXPECT_EQ(msg->BodyAt, c.bodyAt) << c.name;
        ASSERT_EQ(msg->Sequences.size(), c.sequences.size()) << c.name;
        for (size_t i = 0; i < c.sequences.size(); ++i) {
            EXPECT_EQ(msg->Sequences[i].Identifier, c.sequences[i].first) << c.name;
            EXPECT_EQ(msg->Sequences[i].Size(), c.sequences[i].second) << c.name;
        }
        // The body is the first document, so command names are found as for OP_QUERY.
        ASSERT_EQ(m->Docs.size(), 1u) << c.name;
        EXPECT_EQ(m->Docs[0].Raw().size(), 30u) << c.name;
        // The command name matches without regard to case; the wire says "insert".
        EXPECT_TRUE(m->Is("INSERT")) << c.name;
        EXPECT_FALSE(m->Is("_id")) << c.name;  // sequence documents are not the body

        // Equal data pointers prove that an unchanged message is relayed from the buffer it
        // arrived in, not from a re-encoding that happens to be equal.
        auto raw = m->UnchangedRaw();
        EXPECT_EQ(raw.data(), m->rawBuf->data()) << c.name;
        EXPECT_EQ(ToHex(raw), c.hex) << c.name;
        auto out = m->toBytes();
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(ToHex(*out), c.hex) << c.name;
    }
}

TEST(OpMsg, DocumentsStayViewsIntoTheMessage) {
    auto m = Parse(Frame("00000000" + kSections));
    ASSERT_TRUE(m) << m.error().text;
    const uint8_t* base = m->rawBuf->data();
    // 21 bytes in: 16 of header, 4 of flagBits and 1 kind byte.
    EXPECT_EQ(m->Docs[0].Raw().data(), base + 16 + 4 + 1);
    const auto& seq = std::get<Msg>(m->Op).Sequences[0];
    ASSERT_TRUE(seq.IsRaw());
    // The first sequence document starts at byte 66: after header and flags come the 31-byte body
    // section, the kind byte, the 4-byte size and the 10-byte identifier.
    EXPECT_EQ(seq.Raw().data(), base + 16 + 4 + 31 + 1 + 4 + 10);
    EXPECT_EQ(seq.Raw().size(), 28u);
    auto docs = seq.Documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].Raw().data(), base + 16 + 4 + 31 + 1 + 4 + 10);
    // Consecutive documents lie 14 bytes apart, the length of the first, so Documents() gives
    // views into the message and not copies.
    EXPECT_EQ(docs[1].Raw().data(), docs[0].Raw().data() + 14);
    EXPECT_EQ(docs[1].GetValue("_id")->As<int32_t>(), 2);
}

struct BadMsg {
    const char* name;
    std::string hex;
    std::string text;  // exact text; empty: only the prefix "bson." is checked
};

// gtest finds this by argument-dependent lookup and prints the case name when it reports a
// parameter.
void PrintTo(const BadMsg& c, std::ostream* os) {
    *os << c.name;
}

class MalformedOpMsg : public ::testing::TestWithParam<BadMsg> {};

// Runs once for each row of the table below. All refusals share the kind Other, so the text is
// what tells them apart.
TEST_P(MalformedOpMsg, IsRefusedWithItsText) {
    const BadMsg& c = GetParam();
    auto m = Parse(c.hex);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, ErrKind::Other) << c.name;
    if (c.text.empty()) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It fits rows where the BSON decoder refuses the document and its exact wording is
        // left open.
        EXPECT_EQ(m.error().text.rfind("bson.", 0), 0u) << m.error().text;
    } else {
        EXPECT_EQ(m.error().text, c.text) << c.name;
    }
}

// kWithChecksum with one bit of the body document flipped.
std::string FlippedBody() {
    std::string h = kWithChecksum;
    // Two hex digits per byte: byte 26 is the "i", after 16 of header, 4 of flags, 1 kind byte, 4
    // of document length and 1 type byte. Changing its high digit from 6 to 7 flips a single bit.
    h[2 * (16 + 4 + 1 + 5)] = '7';  // "69" of "insert" becomes "79"
    return h;
}

// Numbers in the texts follow from the bytes. With the checksum flagged but absent, the last four
// body bytes 00 64 00 00 are taken for it, hence 0x00006400. In the row that swallows the body,
// size 37 leaves 9 bytes after the identifier and one document; they start at the body's kind
// byte, so 00 1e 00 00 is read as length 7680. Rows with a correct checksum over bad sections show
// that sections may not reach into the checksum.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedOpMsg,
    ::testing::Values(
        BadMsg{"header only", Frame(""),
               "protocol.(*Message).readMsg.e1: flagBits cut short(0 of 4 bytes)"},
        BadMsg{"flagBits cut", Frame("0000"),
               "protocol.(*Message).readMsg.e1: flagBits cut short(2 of 4 bytes)"},
        BadMsg{"required bit 2", Frame("04000000" + kBody),
               "protocol.(*Message).readMsg.e2: unknown required flag bits(0x00000004)"},
        BadMsg{"required bit 15 among known and optional ones", Frame("03800180" + kBody),
               "protocol.(*Message).readMsg.e2: unknown required flag bits(0x00008000)"},
        BadMsg{"checksum cut",
               Frame("01000000"
                     "c94d"),
               "protocol.(*Message).readMsg.e3: checksum cut short(2 of 4 bytes)"},
        BadMsg{"checksum flagged, none sent", Frame("01000000" + kBody),
               "protocol.(*Message).readMsg.e4: checksum mismatch(0x00006400 sent, 0xd9a709b3 "
               "computed)"},
        BadMsg{"checksum wrong", kWithChecksum.substr(0, kWithChecksum.size() - 8) + "c94dddab",
               "protocol.(*Message).readMsg.e4: checksum mismatch(0xabdd4dc9 sent, 0xaadd4dc9 "
               "computed)"},
        BadMsg{"body changed under its checksum", FlippedBody(),
               "protocol.(*Message).readMsg.e4: checksum mismatch(0xaadd4dc9 sent, 0xd4ab6fde "
               "computed)"},
        BadMsg{"no sections", Frame("00000000"), "protocol.(*Message).readMsg.e7: no body section"},
        BadMsg{"sequence only", Frame("00000000" + kSeqDocs),
               "protocol.(*Message).readMsg.e7: no body section"},
        BadMsg{"two bodies", Frame("00000000" + kBody + kSeqEmpty + kBody),
               "protocol.(*Message).readMsg.e6: more than one body section"},
        BadMsg{"section kind 2", Frame("00000000" + kBody + "02" + kId1),
               "protocol.(*Message).readMsg.e5: unknown section kind(2)"},
        BadMsg{"section kind 255 first", Frame("00000000ff" + kInsert),
               "protocol.(*Message).readMsg.e5: unknown section kind(255)"},
        BadMsg{"body length cut", Frame("00000000" + kSeqEmpty + "001e00"),
               "protocol.(*Message).readSection.e1: document length cut short(2 of 4 bytes)"},
        BadMsg{"body kind at the end", Frame("00000000" + kSeqEmpty + "00"),
               "protocol.(*Message).readSection.e1: document length cut short(0 of 4 bytes)"},
        BadMsg{"body past the message", Frame("0000000000" + kInsert.substr(0, 58)),
               "protocol.(*Message).readSection.e2: document length(30) runs past its "
               "section(29 bytes left)"},
        BadMsg{"body into the checksum",
               "330000000700000000000000dd070000"
               "01000000"
               "00" +
                   kInsert.substr(0, 52) + "b309a7d9",
               "protocol.(*Message).readSection.e2: document length(30) runs past its "
               "section(26 bytes left)"},
        BadMsg{"body length 4",
               Frame("00000000"
                     "00"
                     "04000000"),
               "protocol.(*Message).readDocument.e1: invalid document length(4)"},
        BadMsg{"body not BSON",
               Frame("00000000"
                     "00"
                     "0800000014610000"),
               ""},
        BadMsg{"sequence size cut", Frame("00000000" + kBody + "012a00"),
               "protocol.(*Message).readSequence.e1: sequence size cut short(2 of 4 bytes)"},
        BadMsg{"sequence size negative", Frame("00000000" + kBody + "01ffffffff7800"),
               "protocol.(*Message).readSequence.e2: invalid sequence size(-1)"},
        BadMsg{"sequence size 4", Frame("00000000" + kBody + "01040000007800"),
               "protocol.(*Message).readSequence.e2: invalid sequence size(4)"},
        BadMsg{"sequence size past the message", Frame("00000000" + kBody + "01070000007800"),
               "protocol.(*Message).readSequence.e3: sequence size(7) runs past the "
               "sections(6 bytes left)"},
        BadMsg{"sequence size past the checksum",
               "3e0000000700000000000000dd070000"
               "01000000" +
                   kBody + "010a0000007800" + "04c30893",
               "protocol.(*Message).readSequence.e3: sequence size(10) runs past the "
               "sections(6 bytes left)"},
        BadMsg{"identifier unterminated", Frame("00000000" + kBody + "010a000000646f63756d65"),
               "protocol.(*Message).readSequence.e4: sequence identifier unterminated"},
        BadMsg{"identifier cut by the size", Frame("00000000" + kBody + "01050000007800"),
               "protocol.(*Message).readSequence.e4: sequence identifier unterminated"},
        BadMsg{"sequence size cuts a document",
               Frame("00000000" + kBody + "0120000000646f63756d656e747300" + kId1 + kId2),
               "protocol.(*Message).readSection.e2: document length(14) runs past its "
               "section(4 bytes left)"},
        BadMsg{
            "sequence size three bytes beyond its documents",
            Frame("00000000" + kBody + "012d000000646f63756d656e747300" + kId1 + kId2 + "000000"),
            "protocol.(*Message).readSection.e1: document length cut short(3 of 4 bytes)"},
        BadMsg{"sequence size swallows the body",
               Frame("00000000"
                     "0125000000646f63756d656e747300" +
                     kId1 + kBody.substr(0, 18)),
               "protocol.(*Message).readSection.e2: document length(7680) runs past its "
               "section(9 bytes left)"},
        BadMsg{"document length 0 in a sequence",
               Frame("00000000" + kBody +
                     "010a0000007800"
                     "00000000"),
               "protocol.(*Message).readDocument.e1: invalid document length(0)"},
        BadMsg{"sequence document not BSON",
               Frame("00000000" + kBody +
                     "010e0000007800"
                     "0800000014610000"),
               ""}),
    [](const ::testing::TestParamInfo<BadMsg>& i) {
        // gtest accepts only letters, digits and underscores in a parameter name, so "flagBits
        // cut" becomes "flagBits_cut". Names must also stay unique after this replacement, or the
        // suite will not register.
        std::string n;
        for (const char* p = i.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
        return n;
    });

// An OP_MSG whose body {insert: "c", $db: "d"} is followed by one document sequence per
// entry of counts, named "s0", "s1", ..., of that many empty documents.
Bytes EmptyDocuments(std::initializer_list<size_t> counts) {
    // The header starts with length 0 as a placeholder; the last loop writes the real length once
    // all sections are in place.
    Bytes b = Hex(HeaderHex(0) + "00000000" + kBody);
    for (size_t i = 0; const size_t n : counts) {
        const std::string id = "s" + std::to_string(i++);
        // Counts the size field itself, the identifier with its zero and 5 bytes per document, but
        // not the kind byte: "s0" with 100,000 documents gives 4 + 2 + 1 + 500000 = 500007.
        size_t size = 4 + id.size() + 1 + 5 * n;
        b.push_back(1);
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(size >> (8 * k)));
        b.insert(b.end(), id.begin(), id.end());
        b.push_back(0);
        // The smallest BSON document: a length of 5 and the terminator, with no elements between.
        for (size_t d = 0; d < n; ++d) b.insert(b.end(), {5, 0, 0, 0, 0});
    }
    // Patches the total in little-endian order. This has to come last, since the length covers
    // everything appended above.
    for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(b.size() >> (8 * k));
    return b;
}

// The limit applies to the sum over both sequences and is inclusive: 50,000 + 50,000 passes,
// 50,000 + 50,001 does not. An empty sequence after the limit is reached adds nothing and is still
// accepted.
TEST(OpMsg, SequencesCarryAtMostAWriteBatchOfDocuments) {
    struct Case {
        const char* name;
        std::initializer_list<size_t> counts;
        bool accepted;
    };
    const std::string refused =
        "protocol.(*Message).readSequence.e5: more than 100000 documents "
        "in the document sequences";
    const Case cases[] = {
        {"100,000 in one sequence", {100000}, true},
        {"100,001 in one sequence", {100001}, false},
        {"100,000 in two", {50000, 50000}, true},
        {"100,001 in two", {50000, 50001}, false},
        {"the limit reached before an empty second sequence", {100000, 0}, true},
    };
    for (const Case& c : cases) {
        auto m = ParseMessage(std::make_shared<const Bytes>(EmptyDocuments(c.counts)));
        if (!c.accepted) {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error().text, refused) << c.name;
            continue;
        }
        ASSERT_TRUE(m) << c.name << ": " << m.error().text;
        const auto& seqs = std::get<Msg>(m->Op).Sequences;
        ASSERT_EQ(seqs.size(), c.counts.size()) << c.name;
        size_t i = 0;
        for (size_t n : c.counts) EXPECT_EQ(seqs[i++].Size(), n) << c.name;
        EXPECT_EQ(m->UnchangedRaw().size(), m->rawBuf->size()) << c.name;
    }
}

// Sequences are counted even when empty: the third one here holds no document and the message is
// refused all the same.
TEST(OpMsg, AtMostTwoDocumentSequences) {
    EXPECT_TRUE(ParseMessage(std::make_shared<const Bytes>(EmptyDocuments({1, 0}))));
    auto three = ParseMessage(std::make_shared<const Bytes>(EmptyDocuments({1, 0, 0})));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().text, "protocol.(*Message).readMsg.e8: more than 2 document sequences");
}

// A sequence is kept as the bytes it arrived in: decoding, copying and relaying a message
// of 100,000 documents makes no object per document.
TEST(OpMsg, DecodingASequenceMakesNothingPerDocument) {
    // Built outside the measured call, so the roughly 500 KB of the message itself do not count
    // towards decoding.
    auto raw = std::make_shared<const Bytes>(EmptyDocuments({100000}));
    Result<Message> m;
    size_t decoding = AllocatedBy([&] { m = ParseMessage(raw); });
    ASSERT_TRUE(m) << m.error().text;
    // Even a single byte per document would come to 100,000, so staying below 1024 rules out any
    // cost that grows with the sequence.
    EXPECT_LT(decoding, 1024u);
    size_t copying = AllocatedBy([&] {
        // The copy shares the raw sequence bytes instead of duplicating them, or this would cost
        // about 500,000.
        Message copy = *m;
        EXPECT_EQ(std::get<Msg>(copy.Op).Sequences[0].Size(), 100000u);
    });
    EXPECT_LT(copying, 1024u);
    size_t visiting = AllocatedBy([&] {
        size_t n = 0;
        // Visiting builds no list of documents. The sum shows that none was skipped: 100,000
        // documents of 5 bytes make 500,000.
        std::get<Msg>(m->Op).Sequences[0].ForEach([&](const Doc& d) {
            n += d.Raw().size();
            return true;
        });
        EXPECT_EQ(n, 500000u);
    });
    EXPECT_LT(visiting, 1024u);
    EXPECT_EQ(m->UnchangedRaw().data(), raw->data());
    // The slow-log rendering stops at its bound and reads no further document than that.
    std::string json;
    size_t rendering = AllocatedBy([&] { json = m->ToJSON(); });
    // 500,000 bytes in the sequence plus the 30 of the body. The total is known although the
    // rendering stopped long before the end.
    EXPECT_TRUE(json.ends_with(" of 500030 document bytes not shown]")) << json.substr(0, 200);
    EXPECT_LT(rendering, 16 * kMaxJSONText);
}

TEST(OpMsg, EveryFlippedBitUnderTheChecksumIsRefused) {
    Bytes good = Hex(kWithChecksum);
    // The untouched message has to pass first; otherwise the refusals below would prove nothing
    // about the flipped bits.
    ASSERT_TRUE(ParseMessage(std::make_shared<const Bytes>(good)));
    for (size_t i = 0; i < good.size(); ++i) {
        if (i >= 12 && i < 16) continue;  // the opcode: another opcode is another decoder
        for (int bit = 0; bit < 8; ++bit) {
            Bytes b = good;
            b[i] ^= static_cast<uint8_t>(1u << bit);
            auto m = ParseMessage(std::make_shared<const Bytes>(b));
            // Clearing bit 0 of byte 16 switches the checksum off, yet the message is still
            // refused: the four checksum bytes are then read as sections, and 0xc9 is no section
            // kind.
            ASSERT_FALSE(m) << "byte " << i << " bit " << bit;
            // The low flag bytes may instead name an unknown required bit or drop the
            // checksum; everything else fails the comparison.
            if (i == 16 || i == 17) continue;
            // This holds for the header bytes too. A changed messageLength, request id or
            // responseTo ends in the checksum mismatch, because the checksum covers them.
            EXPECT_EQ(m.error().text.rfind("protocol.(*Message).readMsg.e4: ", 0), 0u)
                << "byte " << i << " bit " << bit << ": " << m.error().text;
        }
    }
}

TEST(OpMsg, RefusedAsAnUnknownOpcodeWhenNotAccepted) {
    // The header-only frame would fail on its flagBits if OP_MSG were accepted. Getting the opcode
    // text for it shows that the refusal comes before any of the contents are looked at.
    for (const std::string& hex : {Frame("00000000" + kBody), kWithChecksum, Frame("")}) {
        auto m = Parse(hex, OpMsg::Refuse);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text, "protocol.(*Message).parse.e1: unknow opCode(2013)");
    }
}

// A changed message goes out without checksum; its length follows once reset.
TEST(OpMsg, ChangedMessageIsEncodedWithoutChecksum) {
    auto decoded = Parse(kWithChecksum);
    ASSERT_TRUE(decoded) << decoded.error().text;

    struct Change {
        const char* name;
        void (*apply)(Message&);
        std::string want;
    };
    // Each change makes the message differ from the bytes it was read from, which forces a
    // re-encoding. The encoder clears the checksum flag along with the checksum itself, so even
    // the row that touches just the request id expects flags 0.
    const Change changes[] = {
        {"request id", [](Message& m) { m.Header.RequestID = 9; },
         Frame("00000000" + kSections, 9)},
        {"checksum flag cleared",
         [](Message& m) { std::get<Msg>(m.Op).Flags &= ~kMsgChecksumPresent; },
         Frame("00000000" + kSections)},
        {"sequence document replaced",
         [](Message& m) {
             Doc d;
             d.Append("_id", Value::Int(3));
             d.Append("a", Value(true));
             // Edit() gives the sequence as a list of documents that can be changed. The new
             // document has 18 bytes where the old one had 14, so the sequence size goes from 42
             // to 46 (0x2e).
             std::get<Msg>(m.Op).Sequences[0].Edit()[1] = d;
         },
         Frame("00000000" + kBody + "012e000000646f63756d656e747300" + kId1 +
               "12000000105f696400030000000861000100" + kSeqEmpty)},
        {"sequence dropped, body moved last",
         [](Message& m) {
             auto& msg = std::get<Msg>(m.Op);
             msg.Sequences.pop_back();
             // Just one sequence is left, so 5 lies beyond the end; the encoder then writes the
             // body after the last sequence.
             msg.BodyAt = 5;
         },
         Frame("00000000" + kSeqDocs + kBody)},
        {"sequence added in place of the empty one (two at most)",
         [](Message& m) {
             Doc d;
             d.Append("q", Value(Doc{}));
             // The empty sequence has to go first, because the result is decoded again below and a
             // third sequence would be refused.
             std::get<Msg>(m.Op).Sequences.pop_back();
             std::get<Msg>(m.Op).Sequences.push_back({"updates", {d}});
         },
         Frame("00000000" + kBody + kSeqDocs +
               "0119000000757064617465730"
               "00d000000037100050000000000")},
    };
    for (const Change& c : changes) {
        // Works on a copy so that changes do not add up from one case to the next.
        Message m = *decoded;
        c.apply(m);
        // An empty view says the original bytes no longer represent the message and must not be
        // relayed.
        EXPECT_TRUE(m.UnchangedRaw().empty()) << c.name;
        auto stale = m.toBytes();
        ASSERT_TRUE(stale) << c.name;
        EXPECT_EQ(ReadLE32(stale->data()), 0x69) << c.name;  // as Header.MessageLength stands
        // toBytes() writes Header.MessageLength as it stands, so a changed message needs this call
        // before it is sent. Without the 4 checksum bytes, 105 becomes 101 when nothing else
        // changes size.
        ASSERT_TRUE(m.resetHeadLen()) << c.name;
        auto out = m.toBytes();
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(ToHex(*out), c.want) << c.name;
        auto back = ParseMessage(std::make_shared<const Bytes>(*out));
        ASSERT_TRUE(back) << c.name << ": " << back.error().text;
        EXPECT_EQ(std::get<Msg>(back->Op).Flags & kMsgChecksumPresent, 0u) << c.name;
    }
}

TEST(OpMsg, EncodingFailuresLeaveTheOutputAlone) {
    auto decoded = Parse(Frame("00000000" + kSections));
    ASSERT_TRUE(decoded) << decoded.error().text;
    Doc badKey;
    // The explicit length 3 keeps the zero byte inside the key; built from the literal alone the
    // string would end after "a". BSON keys end at a zero, so such a key cannot be encoded.
    badKey.Append(std::string("a\0b", 3), Value(Null{}));
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the bad
        // document is passed in as an argument.
        void (*apply)(Message&, const Doc&);
        std::string text;
    };
    const Case cases[] = {
        {"no body", [](Message& m, const Doc&) { m.Docs.clear(); },
         "protocol.(*Message)AppendTo.e1: OP_MSG needs exactly one body document(0)"},
        {"two bodies", [](Message& m, const Doc&) { m.Docs.push_back(m.Docs[0]); },
         "protocol.(*Message)AppendTo.e1: OP_MSG needs exactly one body document(2)"},
        {"identifier with a zero byte",
         [](Message& m, const Doc&) {
             std::get<Msg>(m.Op).Sequences[1].Identifier = std::string("x\0y", 3);
         },
         "protocol.(*Message)AppendTo.e2: sequence identifier holds a zero byte"},
        {"sequence document that does not encode",
         [](Message& m, const Doc& bad) { std::get<Msg>(m.Op).Sequences[0].Edit().push_back(bad); },
         "bson.Encode: key contains a zero byte"},
    };
    for (const Case& c : cases) {
        Message m = *decoded;
        c.apply(m, badKey);
        EXPECT_TRUE(m.UnchangedRaw().empty()) << c.name;
        // Starts with two bytes already in the buffer, since AppendTo adds to what is there. After
        // a failure exactly these must remain, even when the bad document comes last in its
        // sequence, behind two that encode well.
        Bytes out = {1, 2};
        auto st = m.AppendTo(out);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().text, c.text) << c.name;
        EXPECT_EQ(out, (Bytes{1, 2})) << c.name;
    }
}

// An OP_QUERY with flags 4 on "a.b" and no document.
const std::string kQuery =
    "20000000"
    "05000000"
    "00000000"
    "d4070000"
    "04000000"
    "612e6200"
    "00000000"
    "01000000";

// A message without the flag must stay exactly as read, checksum included. One with it loses the
// flag and is encoded anew, which drops any checksum too, while moreToCome and optional bits
// survive: "02000180" becomes "02000080".
TEST(OpMsg, ClearExhaustAllowed) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
        // Tells whether UnchangedRaw() still offers the original bytes after the call.
        bool relayedAsRead;
    };
    const Case cases[] = {
        {"exhaust and checksum", kExhaustWithChecksum, Frame("00000000" + kSections), false},
        {"exhaust, moreToCome and an optional bit", Frame("02000180" + kBody),
         Frame("02000080" + kBody), false},
        {"checksum without exhaust", kWithChecksum, kWithChecksum, true},
        {"no flags", Frame("00000000" + kBody), Frame("00000000" + kBody), true},
        {"an OP_QUERY", kQuery, kQuery, true},
    };
    for (const Case& c : cases) {
        auto m = Parse(c.in);
        ASSERT_TRUE(m) << c.name << ": " << m.error().text;
        ASSERT_TRUE(m->ClearExhaustAllowed()) << c.name;
        EXPECT_EQ(!m->UnchangedRaw().empty(), c.relayedAsRead) << c.name;
        // No resetHeadLen() is called here: ClearExhaustAllowed() has to leave the length right by
        // itself, 101 instead of 105 in the first case.
        EXPECT_EQ(m->Header.MessageLength, static_cast<int32_t>(Hex(c.want).size())) << c.name;
        auto out = m->toBytes();
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(ToHex(*out), c.want) << c.name;
    }
}

TEST(OpMsg, BuildMsg) {
    Doc ok;
    ok.Append("ok", Value(1.0));
    // 17 bytes (0x11), so each built message is 16 + 4 + 1 + 17 = 38 bytes long, the 0x26 at the
    // start of the expected hex.
    const std::string okHex = "11000000016f6b00000000000000f03f00";
    struct Case {
        uint32_t flags;
        std::string flagHex;
    };
    // checksumPresent asked for is dropped: nothing here computes one.
    for (const Case& c : {Case{0, "00000000"}, Case{kMsgMoreToCome, "02000000"},
                          Case{kMsgChecksumPresent | kMsgExhaustAllowed, "00000100"},
                          Case{0xfffe0002u, "0200feff"}}) {
        auto m = BuildMsg(1, 42, c.flags, ok);
        ASSERT_TRUE(m) << m.error().text;
        auto out = m->toBytes();
        ASSERT_TRUE(out);
        EXPECT_EQ(ToHex(*out),
                  "2600000001000000"
                  "2a000000"
                  "dd070000" +
                      c.flagHex + "00" + okHex)
            << c.flags;
        auto back = ParseMessage(std::make_shared<const Bytes>(*out));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(back->Is("ok"));
        EXPECT_EQ(back->Header.ResponseTo, 42);
    }
    // Bit 8 lies in the lower half, where unknown bits are refused, so a message that the decoder
    // would reject cannot be built. 0xfffe0002 above passes because its unknown bits are all in
    // the upper half.
    auto badFlag = BuildMsg(1, 2, 0x0100, ok);
    ASSERT_FALSE(badFlag);
    EXPECT_EQ(badFlag.error().text, "protocol.BuildMsg.e1: unknown required flag bits(0x00000100)");
    Doc badKey;
    badKey.Append(std::string("a\0b", 3), Value(Null{}));
    // The body is checked when the message is built, so the error appears here and not at the
    // first toBytes(). The encoder's own text follows the prefix.
    auto badBody = BuildMsg(1, 2, 0, badKey);
    ASSERT_FALSE(badBody);
    EXPECT_EQ(badBody.error().text, "protocol.BuildMsg.e2: bson.Encode: key contains a zero byte");
}

// Documents are rendered as lists of Name and Value pairs, which keeps the order of their fields.
// A sequence without documents still appears, with an empty list, and the header shows the length
// as received: 105 with the checksum.
TEST(OpMsg, ToJSONShowsFlagsBodyAndSequences) {
    auto m = Parse(kWithChecksum);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(
        m->ToJSON(),
        "{\"body\":[[{\"Name\":\"insert\",\"Value\":\"c\"},{\"Name\":\"$db\",\"Value\":\"d\"}]],"
        "\"flagBits\":1,\"sequences\":["
        "{\"identifier\":\"documents\",\"documents\":[[{\"Name\":\"_id\",\"Value\":1}],"
        "[{\"Name\":\"_id\",\"Value\":2}]]},"
        "{\"identifier\":\"x\",\"documents\":[]}],"
        "\"header\":{\"MessageLength\":105,\"RequestID\":7,\"ResponseTo\":0,"
        "\"OpCode\":2013}}\n");
    // Peer text in an identifier is escaped like any other string.
    Message q = *m;
    std::get<Msg>(q.Op).Sequences[1].Identifier = "a\"b";
    EXPECT_NE(q.ToJSON().find("{\"identifier\":\"a\\\"b\",\"documents\":[]}"), std::string::npos)
        << q.ToJSON();
}

TEST(OpMsg, ToJSONIsBoundedAndCountsSequenceBytes) {
    // A body and one sequence of 200 documents of about 1 KiB each.
    Doc big;
    // The document takes 4 + 1 + 2 + 4 + 1001 + 1 = 1013 bytes, so 200 of them come to 202,600.
    big.Append("s", Value(std::string(1000, 'x')));
    Doc body;
    body.Append("insert", Value(std::string("c")));
    auto m = BuildMsg(1, 0, 0, body);
    ASSERT_TRUE(m) << m.error().text;
    auto& msg = std::get<Msg>(m->Op);
    msg.Sequences.push_back({"documents", std::vector<Doc>(200, big)});
    // The sequence was added after BuildMsg had set the length, so it has to be computed again
    // before encoding.
    ASSERT_TRUE(m->resetHeadLen());
    auto wire = m->toBytes();
    ASSERT_TRUE(wire);
    auto decoded = ParseMessage(std::make_shared<const Bytes>(*wire));
    ASSERT_TRUE(decoded) << decoded.error().text;

    // 19 bytes of body plus 202,600 of sequence documents: 202,619 in all.
    uint64_t total = decoded->Docs[0].Raw().size() + 200 * big.toBytes()->size();
    // The built message holds its sequence as document objects and the decoded one as raw bytes.
    // Both have to be cut alike and report the same total.
    for (const Message* x : {&*m, &*decoded}) {
        std::string json = x->ToJSON();
        EXPECT_LE(json.size(), kMaxJSONText);
        std::string tail = " of " + std::to_string(total) + " document bytes not shown]";
        ASSERT_TRUE(json.ends_with(tail))
            << json.substr(json.size() - std::min<size_t>(json.size(), 100));
        EXPECT_EQ(json.rfind("{\"body\":[[{\"Name\":\"insert\",\"Value\":\"c\"}]],\"flagBits\":0,"
                             "\"sequences\":[{\"identifier\":\"documents\",\"documents\":[",
                             0),
                  0u);
        // About 64 KiB of the roughly 200 KiB of documents made it into the text.
        size_t mark = json.rfind("...[cut: ");
        ASSERT_NE(mark, std::string::npos);
        // The mark is 9 characters long, so the count of bytes left out starts right behind it;
        // stoull stops at the space that follows the number.
        uint64_t notShown = std::stoull(json.substr(mark + 9));
        // Together the two bounds say that the document bytes shown come to more than half of
        // kMaxJSONText but less than all of it: the text is cut late enough to be useful and still
        // fits the bound.
        EXPECT_GT(notShown, total - kMaxJSONText);
        EXPECT_LT(notShown, total - kMaxJSONText / 2);
    }
}

}  // namespace
}  // namespace pellux::internal
