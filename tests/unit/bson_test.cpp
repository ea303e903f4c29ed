// BSON value model and codec: byte-exact round trips, lazy views, key tests and the
// rejection of malformed documents.
#include "internal/bson.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "hex.hpp"

namespace pellux::internal {
namespace {

using pellux::test::Hex;
using pellux::test::ToHex;

// One document holding every type of the value model, including binary subtypes 0, 2
// (with its inner length), 4 and 0x80, duplicate keys at top level and in a sub-document.
constexpr std::string_view kAllTypes =
    "3f010000016400000000000000f83f0273000400000068c3a900036f0013000000107800010000001078"
    "0002000000000461001900000002300002000000610012310007000000000000000005623000030000"
    "000078797a056232000600000002020000006162056234000200000004010205623830000100000080"
    "ff067500076964000102030405060708090a0b0c0874000108660000096474007b806e87740100000a"
    "6e000b7265005e612e2a00696d000c70000500000064622e63000102030405060708090a0b0c0d6300"
    "04000000783d31000e79000400000073796d000f77001800000004000000662829000c000000107300"
    "0300000000106900fbffffff117473000900000000f15365126c000000000000ffffff136d00000102"
    "030405060708090a0b0c0d0e0fff6d696e007f6d6178001069000600000000";

// Turns every decoded document inside v into a built one, so encoding runs the element
// encoder everywhere instead of copying bytes.
Value Rebuild(const Value& v);
// Rebuild and RebuildDoc call each other, which is why Rebuild is declared before this point.
// Append keeps duplicate keys and their order, so both "i" elements of kAllTypes survive the
// rebuild; if either were lost, the byte comparison against the original would fail.
Doc RebuildDoc(const Doc& d) {
    Doc out;
    for (const Element& e : d.Elements()) out.Append(e.Name, Rebuild(e.Val));
    return out;
}
// Walks a value recursively and replaces the three kinds that can hold a document: Doc, Array and
// CodeWithScope. The result has equal content, but no container in it still leans on the decoded
// buffer.
Value Rebuild(const Value& v) {
    if (v.Is<Doc>()) return Value(RebuildDoc(v.As<Doc>()));
    // Only the items are carried over, not their keys. MakeArray numbers them afresh, which still
    // gives the original bytes because the array in kAllTypes is keyed "0" and "1" already.
    if (v.Is<Array>())
        return Value::MakeArray([&] {
            std::vector<Value> items;
            for (const Value& x : v.As<Array>().Items()) items.push_back(Rebuild(x));
            return items;
        }());
    // The scope is a document of its own, so it has to be rebuilt as well; otherwise the encoder
    // could copy its raw bytes and the element encoder would go untested there. The code string is
    // plain data and is copied.
    if (v.Is<CodeWithScope>())
        return Value(
            CodeWithScope{v.As<CodeWithScope>().code, RebuildDoc(v.As<CodeWithScope>().scope)});
    // What remains holds no nested document, so there is nothing to rebuild and a copy will do.
    return v;
}

// A decoded document stays raw, and writing it out must give back exactly what came in. The size
// of 26 counts the second top-level "i", because duplicates are separate elements.
TEST(Bson, DecodedDocumentRoundTripsByteForByte) {
    Bytes in = Hex(kAllTypes);
    auto d = Doc::FromBytes(in);
    // The ASSERT ends the test here on failure, so the dereferences below are never reached with
    // an error in d.
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_TRUE(d->IsRaw());
    EXPECT_EQ(d->Size(), 26u);
    auto out = d->toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out), kAllTypes);
}

// The counterpart of the raw round trip: RebuildDoc strips the raw form, IsRaw confirms that, and
// the encoder must then produce the same bytes from the values alone. Lengths, array keys and
// inner documents are therefore computed rather than copied.
TEST(Bson, BuiltDocumentEncodesEveryTypeExactly) {
    auto d = Doc::FromBytes(Hex(kAllTypes));
    ASSERT_TRUE(d);
    Doc built = RebuildDoc(*d);
    EXPECT_FALSE(built.IsRaw());
    auto out = built.toBytes();
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(ToHex(*out), kAllTypes);
    // SameBytes is given one built and one raw document, so it must compare the encoding and not
    // the way the content is held.
    EXPECT_TRUE(SameBytes(built, *d));
}

// OkOf accepts int32, int64, double and boolean and turns them into a double, true becoming 1.0. A
// string is not parsed: "1" gives nullopt, the same answer as a reply without the field.
TEST(Bson, OkIsReadAsANumberOfAnyNumericTypeOrABoolean) {
    struct Case {
        std::optional<Value> ok;  // nullopt: the reply has no "ok"
        // nullopt is the expected answer when "ok" is absent or not readable as a number.
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {Value(1.0), 1.0},
        {Value(int32_t{0}), 0.0},
        {Value(int64_t{1}), 1.0},
        {Value(true), 1.0},
        {Value(false), 0.0},
        {Value(std::string("1")), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Doc reply;
        // Another field goes in first, so "ok" has to be found by its name and not by its
        // position, and the reply without "ok" is still not empty.
        reply.Append("n", Value(int32_t{3}));
        if (cases[i].ok) reply.Append("ok", *cases[i].ok);
        // Both sides are optionals, so one comparison covers the value as well as its absence:
        // nullopt equals nullopt and differs from 0.0.
        EXPECT_EQ(OkOf(reply), cases[i].want) << "case " << i;
    }
}

// Checks the decoded values by position, since the order of elements is part of what decoding must
// keep. The indexes follow kAllTypes, so inserting a type into that constant shifts the ones after
// it here and in the table of kinds below.
TEST(Bson, DecodedValuesHaveTheirKinds) {
    auto d = Doc::FromBytes(Hex(kAllTypes));
    ASSERT_TRUE(d);
    auto els = d->Elements();
    // A wrong count must stop the test, because the fixed indexes up to 25 would otherwise reach
    // past the end of els.
    ASSERT_EQ(els.size(), 26u);
    EXPECT_EQ(els[0].Val.As<double>(), 1.5);
    EXPECT_EQ(els[1].Val.As<std::string>(), "h\xc3\xa9");
    const Doc& sub = els[2].Val.As<Doc>();
    ASSERT_EQ(sub.Size(), 2u);  // duplicate keys inside a sub-document stay separate
    EXPECT_EQ(sub.Elements()[1].Val.As<int32_t>(), 2);
    EXPECT_EQ(sub.GetValue("x")->As<int32_t>(), 1);  // the first one wins
    auto items = els[3].Val.As<Array>().Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].As<std::string>(), "a");
    EXPECT_EQ(items[1].As<int64_t>(), 7);
    EXPECT_EQ(els[4].Val.As<Binary>(), (Binary{0, "xyz"}));
    // The payload of subtype 2 keeps its inner length: the outer length is 6, made of the four
    // bytes 02 00 00 00 and then "ab". The explicit size 6 is needed because a plain literal would
    // end at the first zero byte.
    EXPECT_EQ(els[5].Val.As<Binary>(), (Binary{2, std::string("\x02\0\0\0ab", 6)}));
    EXPECT_EQ(els[7].Val.As<Binary>(), (Binary{0x80, "\xff"}));
    EXPECT_TRUE(els[8].Val.Is<Undefined>());
    // The id bytes run from 1 to 12, so checking the last one shows that the whole field was read
    // from the right offset.
    EXPECT_EQ(els[9].Val.As<ObjectId>().bytes[11], 12);
    EXPECT_EQ(els[10].Val.As<bool>(), true);
    EXPECT_EQ(els[11].Val.As<bool>(), false);
    EXPECT_EQ(els[12].Val.As<DateTime>().ms, 1600000000123);
    EXPECT_TRUE(els[13].Val.Is<Null>());
    EXPECT_EQ(els[14].Val.As<Regex>(), (Regex{"^a.*", "im"}));
    EXPECT_EQ(els[15].Val.As<DBPointer>().ns, "db.c");
    EXPECT_EQ(els[16].Val.As<Code>().code, "x=1");
    EXPECT_EQ(els[17].Val.As<Symbol>().symbol, "sym");
    EXPECT_EQ(els[18].Val.As<CodeWithScope>().code, "f()");
    EXPECT_EQ(els[18].Val.As<CodeWithScope>().scope.GetValue("s")->As<int32_t>(), 3);
    EXPECT_EQ(els[19].Val.As<int32_t>(), -5);
    // On the wire the increment comes first: 09 00 00 00 is 9, then 00 f1 53 65 is 0x6553f100, or
    // 1700000000. The struct takes them the other way round, so a swap in the decoder would show
    // here.
    EXPECT_EQ(els[20].Val.As<Timestamp>(), (Timestamp{1700000000, 9}));
    // The bytes 00 00 00 00 00 ff ff ff read in little-endian order are 0xffffff0000000000, which
    // is minus 2 to the 40th. The value does not fit 32 bits, so a truncated read would give 0.
    EXPECT_EQ(els[21].Val.As<int64_t>(), -(int64_t{1} << 40));
    EXPECT_EQ(els[22].Val.As<Decimal128>().bytes[15], 15);
    EXPECT_TRUE(els[23].Val.Is<MinKey>());
    EXPECT_TRUE(els[24].Val.Is<MaxKey>());
    EXPECT_EQ(els[25].Name, "i");  // a duplicate key at top level
    // The key "i" occurs twice, first with -5 and last with 6. Lookup by name returns the first,
    // while Elements still shows both.
    EXPECT_EQ(d->GetValue("i")->As<int32_t>(), -5);

    // The kinds in element order, one entry for each of the 26 elements. Types repeat where
    // kAllTypes has several values of one type, such as the four binaries and the two booleans.
    const BsonType want[] = {
        BsonType::Double,    BsonType::String,   BsonType::Document,      BsonType::Array,
        BsonType::Binary,    BsonType::Binary,   BsonType::Binary,        BsonType::Binary,
        BsonType::Undefined, BsonType::ObjectId, BsonType::Bool,          BsonType::Bool,
        BsonType::DateTime,  BsonType::Null,     BsonType::Regex,         BsonType::DBPointer,
        BsonType::Code,      BsonType::Symbol,   BsonType::CodeWithScope, BsonType::Int32,
        BsonType::Timestamp, BsonType::Int64,    BsonType::Decimal128,    BsonType::MinKey,
        BsonType::MaxKey,    BsonType::Int32};
    // The loop runs over els, and the ASSERT on 26 above is what keeps the index inside want.
    for (size_t i = 0; i < els.size(); ++i) EXPECT_EQ(els[i].Val.Type(), want[i]) << i;
}

// Proves by pointer comparison that a sub-document is a view into the parent's bytes and not a
// copy. This needs Parse with a shared buffer whose address the test knows.
TEST(Bson, SubDocumentsShareTheParentBuffer) {
    Bytes in = Hex(kAllTypes);
    auto buf = std::make_shared<const Bytes>(in);
    auto d = Doc::Parse(buf, 0, buf->size());
    ASSERT_TRUE(d);
    auto sub = d->GetValue("o");
    ASSERT_TRUE(sub && sub->Is<Doc>());
    auto raw = sub->As<Doc>().Raw();
    // Offset 29 is the 4-byte length, 11 bytes for the double "d", 11 for the string "s", and 3
    // for the type and key of "o". The view starts at the sub-document's own length prefix, which
    // reads 0x13, hence the 19 bytes.
    EXPECT_EQ(raw.data(), buf->data() + 29);
    EXPECT_EQ(raw.size(), 19u);
}

// The 12-byte document sits between two bytes before it and two after, so offsets that ignored the
// starting position would read the filler.
TEST(Bson, ParseReadsADocumentInsideALargerBuffer) {
    Bytes in =
        Hex("ffff"
            "0c0000001061000700000000"
            "eeee");
    auto buf = std::make_shared<const Bytes>(in);
    auto d = Doc::Parse(buf, 2, 12);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->GetValue("a")->As<int32_t>(), 7);
    // The prefix says 12, so a caller's size of 13 is refused even though the 13th byte exists in
    // the buffer.
    EXPECT_FALSE(Doc::Parse(buf, 2, 13));  // the length must be the document's own
    // The buffer has 2 + 12 + 2 = 16 bytes, and 6 + 12 = 18 would run beyond it.
    EXPECT_FALSE(Doc::Parse(buf, 6, 12));  // past the end of the buffer
}

struct BadDoc {
    const char* name;
    const char* hex;
};

// An empty fixture; it only ties the BadDoc rows to the test body below.
class MalformedDoc : public ::testing::TestWithParam<BadDoc> {};

// Besides being refused, a bad document must report the general error kind and a text starting
// with "bson.". Calling rfind with position 0 matches at the start only, so it works as a prefix
// test.
TEST_P(MalformedDoc, IsRejected) {
    auto d = Doc::FromBytes(Hex(GetParam().hex));
    ASSERT_FALSE(d) << GetParam().name;
    EXPECT_EQ(d.error().kind, ErrKind::Other);
    EXPECT_EQ(d.error().text.rfind("bson.", 0), 0u) << d.error().text;
}

// The rows keep the outer length right unless the length itself is the subject, so the named
// defect is what gets refused. For "int32 cut short" the length is 0a, or 10, and only two value
// bytes precede the terminator where four are needed. A code with scope takes at least 4 + 5 + 5 =
// 14 bytes, for its total, an empty string and an empty scope, so a total of 0d, or 13, is too
// small. Adjacent literals join into one string; the splits have no effect on the bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedDoc,
    ::testing::Values(BadDoc{"empty", ""}, BadDoc{"length only", "04000000"},
                      BadDoc{"length 4", "0400000000"}, BadDoc{"negative length", "ffffffff00"},
                      BadDoc{"prefix larger than the bytes", "0600000000"},
                      BadDoc{"prefix smaller than the bytes", "050000000000"},
                      BadDoc{"no closing zero", "0500000001"},
                      BadDoc{"unknown type 0x14", "0800000014610000"},
                      BadDoc{"unknown type 0x80", "0800000080610000"},
                      BadDoc{"zero before the end", "0a000000001061000000"},
                      BadDoc{"key runs into the terminator", "070000000a6100"},
                      BadDoc{"key without zero",
                             "0900000010616161"
                             "00"},
                      BadDoc{"int32 cut short",
                             "0a0000001061000100"
                             "00"},
                      BadDoc{"double cut short",
                             "0f0000000161000000000000f0"
                             "00"},
                      BadDoc{"string length 0", "0d000000026100000000000000"},
                      BadDoc{"string length negative",
                             "0d0000000261"
                             "00ffffffff0000"},
                      BadDoc{"string past the end", "0e00000002610005000000610000"},
                      BadDoc{"string without its zero", "0e00000002610002000000616100"},
                      BadDoc{"string length header cut",
                             "0900000002610001"
                             "00"},
                      BadDoc{"sub-document length 4",
                             "0d0000000361000400000000"
                             "00"},
                      BadDoc{"sub-document past its parent", "0d000000036100060000000000"},
                      BadDoc{"sub-document without closing zero",
                             "0d00000003610005000000"
                             "01"
                             "00"},
                      BadDoc{"array with bad element",
                             "10000000046100080000001430000000"
                             "00"},
                      BadDoc{"binary negative length",
                             "0d0000000561"
                             "00ffffffff0000"},
                      BadDoc{"binary past the end",
                             "0e000000056100050000000061"
                             "00"},
                      BadDoc{"old binary inner length wrong",
                             "130000000561000600000002030000006162"
                             "00"},
                      BadDoc{"old binary shorter than its inner length",
                             "0f0000000561000200000002616200"},
                      BadDoc{"boolean 2",
                             "0900000008610002"
                             "00"},
                      BadDoc{"boolean cut short",
                             "080000000861"
                             "0000"},
                      BadDoc{"regex pattern unterminated",
                             "0a0000000b61006161"
                             "00"},
                      BadDoc{"regex options missing", "0a0000000b6100610000"},
                      BadDoc{"dbpointer id cut short",
                             "150000000c610002000000610001020304050607"
                             "00"},
                      BadDoc{"code with scope total below 14",
                             "170000000f61000d0000000200000061000500000000"
                             "00"},
                      BadDoc{"code with scope total disagrees",
                             "180000000f6100100000000200000061000500000000"
                             "0000"},
                      BadDoc{"code with scope total past the end",
                             "170000000f6100200000000200000061000500000000"
                             "00"},
                      BadDoc{"code with scope bad scope",
                             "170000000f61000f0000000200000061000500000001"
                             "00"},
                      BadDoc{"objectid cut short",
                             "11000000076100010203040506070809"
                             "00"},
                      BadDoc{"decimal cut short",
                             "11000000136100010203040506070809"
                             "00"}),
    [](const ::testing::TestParamInfo<BadDoc>& i) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and needs
        // the names to differ. "string length 0" becomes "string_length_0", so two rows whose
        // names differ only in punctuation would clash.
        std::string n;
        for (const char* p = i.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
        return n;
    });

// A document of `levels` nested sub-documents under key "a", innermost empty; documents
// and arrays alternate since both count as a level.
Bytes Nested(int levels) {
    // The bytes are written from the outside in: the headers of the levels, then the empty
    // document, then the closing zeros. No level is copied into the next, so even 100000 levels
    // stay linear in cost.
    Bytes out;
    for (int i = levels; i >= 1; --i) {
        // A level adds 8 bytes: 4 for its length, 1 for the type, 2 for "a" and its zero, and 1
        // for the terminator. With one level left that is 5 + 8 = 13.
        uint32_t len = 5 + 8 * static_cast<uint32_t>(i);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(len >> (8 * k)));
        // This is the type of the child, so an even i puts an array below. Its elements are still
        // keyed "a", which the decoder lets pass and a raw copy preserves.
        out.push_back(i % 2 ? 0x03 : 0x04);
        out.push_back('a');
        out.push_back(0);
    }
    Bytes empty = Hex("0500000000");
    out.insert(out.end(), empty.begin(), empty.end());
    // One terminator for each level opened above; the innermost document brought its own with it.
    out.insert(out.end(), static_cast<size_t>(levels), 0);
    return out;
}

// Tests both sides of the limit: exactly kMaxDepth levels are read and written back unchanged, one
// more is refused with a text that names the cause.
TEST(Bson, NestingIsBoundedAtOneHundredLevels) {
    auto ok = Doc::FromBytes(Nested(kMaxDepth));
    ASSERT_TRUE(ok) << ok.error().text;
    auto bytes = ok->toBytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, Nested(kMaxDepth));
    auto bad = Doc::FromBytes(Nested(kMaxDepth + 1));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("nested too deeply"), std::string::npos);
    // A very deep input is refused without exhausting the stack.
    EXPECT_FALSE(Doc::FromBytes(Nested(100000)));
}

// Value::Int picks the narrowest integer type that holds the number, while the Value constructor
// keeps the type it is given. That is why 1 becomes an int32 through Int but "l" stays an int64.
TEST(Bson, BuiltDocumentEncodesIntegersAndArrays) {
    Doc d;
    d.Append("isMaster", Value::Int(1));
    d.Append("big", Value::Int(int64_t{1} << 40));
    // The lowest int32 still fits, so the type must be 0x10 with bytes 00 00 00 80; an off-by-one
    // in the range test would widen it.
    d.Append("neg", Value::Int(-2147483648LL));
    d.Append("l", Value(int64_t{1}));
    d.Append("arr", Value::MakeArray({Value(std::string("x")), Value(true)}));
    EXPECT_TRUE(d.GetValue("isMaster")->Is<int32_t>());
    EXPECT_TRUE(d.GetValue("big")->Is<int64_t>());
    EXPECT_TRUE(d.GetValue("neg")->Is<int32_t>());
    auto out = d.toBytes();
    ASSERT_TRUE(out);
    // The total is 4 + 14 + 13 + 9 + 11 + 23 + 1 = 75 bytes, which is the leading 4b. The literals
    // below are split by element, so a mismatch is easy to place.
    EXPECT_EQ(ToHex(*out),
              "4b000000"
              "1069734d61737465720001000000"
              "12626967000000000000010000"
              "106e65670000000080"
              "126c000100000000000000"
              "0461727200120000000230000200000078000831000100"
              "00");
}

// An Array can be made from a document with arbitrary keys. Encoding ignores "p" and "q" and
// writes 30 00 and 31 00, the indexes "0" and "1", as array elements require.
TEST(Bson, ArrayKeysAreWrittenAsIndexes) {
    Doc inner;
    inner.Append("p", Value(int32_t{1}));
    inner.Append("q", Value(int32_t{2}));
    Doc d;
    d.Append("a", Value(Array{inner}));
    auto out = d.toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out),
              "1b000000046100130000001030000100000010310002000000"
              "0000");
}

// Four length bytes and the terminator make the smallest document. An empty document has no key at
// all, so asking for the empty key must also answer no.
TEST(Bson, EmptyDocumentIsFiveBytes) {
    auto out = Doc().toBytes();
    ASSERT_TRUE(out);
    EXPECT_EQ(ToHex(*out), "0500000000");
    EXPECT_TRUE(Doc().Empty());
    EXPECT_FALSE(Doc().HasKey(""));
}

// Keys are zero-terminated on the wire, so "a\0b" would be read back as "a" followed by garbage.
// The encoder has to fail instead.
TEST(Bson, BuiltKeyWithZeroByteFailsToEncode) {
    Doc d;
    d.Append(std::string("a\0b", 3), Value(Null{}));
    // The two bytes stand for output already written by a caller. AppendTo adds to the buffer it
    // is given, so on failure it must restore the length it found.
    Bytes out = {9, 9};
    auto st = d.AppendTo(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(out, (Bytes{9, 9}));  // nothing half-written is left behind
    Doc r;
    // The pattern of a regex is zero-terminated too and falls under the same rule. Here toBytes
    // must pass the failure on.
    r.Append("r", Value(Regex{std::string("a\0", 2), ""}));
    EXPECT_FALSE(r.toBytes());
}

// Appending to a raw document first turns it into a built one. The copy taken before must keep its
// raw bytes and its single element, so the change may not reach it through anything the two share.
TEST(Bson, AppendToDecodedDocumentMaterialisesIt) {
    auto d = Doc::FromBytes(Hex("0c0000001061000700000000"));
    ASSERT_TRUE(d);
    Doc copy = *d;
    d->Append("b", Value(Null{}));
    EXPECT_FALSE(d->IsRaw());
    EXPECT_TRUE(copy.IsRaw());
    // The 12 original bytes grow by 3 for the type, the key and its zero, since a null has no
    // value bytes; hence the length 0f.
    EXPECT_EQ(ToHex(*d->toBytes()),
              "0f00000010610007000000"
              "0a6200"
              "00");
    EXPECT_EQ(ToHex(*copy.toBytes()), "0c0000001061000700000000");
}

// Both copies are changed after the split, in opposite directions, so storage shared by mistake
// would show up whichever side wrote to it.
TEST(Bson, CopiesOfABuiltDocumentAreIndependent) {
    Doc a;
    a.Append("x", Value(int32_t{1}));
    Doc b = a;
    b.Append("y", Value(int32_t{2}));
    a.Append("z", Value(int32_t{3}));
    EXPECT_EQ(a.Size(), 2u);
    EXPECT_EQ(b.Size(), 2u);
    EXPECT_TRUE(a.HasKey("z"));
    EXPECT_FALSE(a.HasKey("y"));
    EXPECT_TRUE(b.HasKey("y"));
    // A document holding a copy of itself stays finite.
    Doc self;
    self.Append("k", Value(int32_t{1}));
    // The argument is built before Append runs, so the copy holds just "k". That is why the inner
    // document has size 1 and not 2.
    self.Append("me", Value(self));
    EXPECT_EQ(self.GetValue("me")->As<Doc>().Size(), 1u);
}

// HasKey folds case, also outside ASCII, while GetValue compares exactly and returns the first
// match. The built and the decoded form are searched in the same way, so both go through the loop.
TEST(Bson, HasKeyIgnoresCaseAndGetValueDoesNot) {
    // {isMaster: 1, "ÄRGER": 2, isMaster: 3}
    Doc built;
    built.Append("isMaster", Value(int32_t{1}));
    built.Append("\xc3\x84RGER", Value(int32_t{2}));
    built.Append("isMaster", Value(int32_t{3}));
    auto raw = Doc::FromBytes(*built.toBytes());
    ASSERT_TRUE(raw);
    for (const Doc* d : {&built, &*raw}) {
        EXPECT_TRUE(d->HasKey("ismaster"));
        EXPECT_TRUE(d->HasKey("ISMASTER"));
        EXPECT_TRUE(d->HasKey("\xc3\xa4rger"));  // "ärger"
        // One letter too few and one too many must both miss, which rules out a comparison that
        // stops at the shorter name.
        EXPECT_FALSE(d->HasKey("ismaste"));
        EXPECT_FALSE(d->HasKey("ismasterx"));
        EXPECT_FALSE(d->GetValue("ismaster"));
        EXPECT_EQ(d->GetValue("isMaster")->As<int32_t>(), 1);
        EXPECT_FALSE(d->GetValue("nothing"));
    }
}

// HasKeys answers for a list of names in one call: bit i of the result belongs to names[i]. The
// test holds it to HasKey name by name, for a built, a decoded and an empty document.
TEST(Bson, HasKeysAnswersAsHasKeyForEachName) {
    Doc built;
    built.Append("isMaster", Value(int32_t{1}));
    built.Append("\xc3\x84RGER", Value(int32_t{2}));
    built.Append("FIND", Value(std::string("c")));
    built.Append("", Value(int32_t{3}));
    auto raw = Doc::FromBytes(*built.toBytes());
    ASSERT_TRUE(raw);
    // Some names share a key in different spellings, so one key has to set several bits. For the
    // filled document bits 0, 1, 3, 4, 7 and 10 are set, which is 1179. The lone "\xc3\x84" is
    // only the beginning of a key and must not match.
    const std::vector<std::string_view> names = {"ismaster", "find",      "findOne", "\xc3\xa4rger",
                                                 "",         "ismasterx", "getMore", "FiNd",
                                                 "\xc3\x84", "count",     "ISMASTER"};
    const Doc empty;
    // The casts give the list one element type; &empty is a pointer to const and the other two are
    // not, so the type could not be deduced without them.
    for (const Doc* d : {static_cast<const Doc*>(&built), static_cast<const Doc*>(&*raw), &empty}) {
        const Doc& doc = *d;
        uint32_t got = doc.HasKeys(names);
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ((got >> i) & 1u, doc.HasKey(names[i]) ? 1u : 0u) << i;
    }
    // A fixed expectation beside the comparison above, which would also hold if both functions
    // always answered no.
    EXPECT_EQ(built.HasKeys(names) & 0b1, 1u);
    EXPECT_EQ(built.HasKeys(std::span<const std::string_view>()), 0u);
}

// FirstKey gives "" both for an empty document and for one whose first key is empty, so a caller
// cannot tell these apart by the result alone.
TEST(Bson, FirstKeyOfBuiltAndDecodedDocuments) {
    Doc empty;
    Doc one;
    one.Append("find", Value(std::string("c")));
    Doc two;
    two.Append("$query", Value(Doc()));
    two.Append("find", Value(int32_t{1}));
    Doc nested;
    nested.Append("", Value(int32_t{1}));  // an empty key is still the first key
    nested.Append("x", Value(int32_t{2}));
    for (auto [doc, want] : {std::pair<const Doc*, std::string_view>{&empty, ""},
                             {&one, "find"},
                             {&two, "$query"},
                             {&nested, ""}}) {
        EXPECT_EQ(doc->FirstKey(), want);
        // Encoding and decoding again makes the same question run on raw bytes, where the key is
        // read from the buffer.
        auto raw = Doc::FromBytes(*doc->toBytes());
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->FirstKey(), want);
    }
}

// The id comes from cursor.id or, without a cursor, from getMore, and only an int64 counts. Names
// are matched in their exact case. The second member of the result says whether an id was found,
// since 0 alone would not tell.
TEST(Bson, GetCursorIDFollowsTheKeyRules) {
    // Builds the value of a "cursor" field with the id type left to the caller, as the type
    // decides whether the id counts.
    auto cursorDoc = [](Value id) {
        Doc c;
        c.Append("id", std::move(id));
        c.Append("firstBatch", Value::MakeArray({}));
        return c;
    };
    struct Case {
        const char* name;
        Doc doc;
        std::pair<int64_t, bool> want;
    };
    std::vector<Case> cases;
    {
        Doc d;
        d.Append("cursor", Value(cursorDoc(Value(int64_t{123}))));
        d.Append("ok", Value(1.0));
        cases.push_back({"int64 id", d, {123, true}});
    }
    {
        Doc d;
        // The same number as an int32 is not accepted and not widened, so the answer is {0, false}
        // and not 123.
        d.Append("cursor", Value(cursorDoc(Value(int32_t{123}))));
        cases.push_back({"int32 id", d, {0, false}});
    }
    {
        Doc d;
        d.Append("getMore", Value(int64_t{9}));
        d.Append("collection", Value(std::string("c")));
        cases.push_back({"getMore int64", d, {9, true}});
    }
    {
        Doc d;
        d.Append("getMore", Value(int32_t{9}));
        cases.push_back({"getMore int32", d, {0, false}});
    }
    {
        Doc d;
        d.Append("Cursor", Value(cursorDoc(Value(int64_t{1}))));
        cases.push_back({"Cursor spelled otherwise", d, {0, false}});
    }
    {
        Doc d;
        d.Append("cursor", Value(std::string("x")));
        // A getMore that would be valid alone is added on purpose: once "cursor" is present, even
        // as a string, there is no falling back, and the 9 must not be returned.
        d.Append("getMore", Value(int64_t{9}));
        cases.push_back({"unusable cursor hides getMore", d, {0, false}});
    }
    {
        Doc d;
        d.Append("GETMORE", Value(int64_t{9}));
        cases.push_back({"getMore spelled otherwise", d, {0, false}});
    }
    {
        Doc d;
        d.Append("find", Value(std::string("c")));
        cases.push_back({"no cursor", d, {0, false}});
    }
    // Each case runs on the built document and on its decoded form, because the two find their
    // fields in different storage but have to follow the same rules.
    for (const Case& c : cases) {
        EXPECT_EQ(c.doc.GetCursorID(), c.want) << c.name;
        auto raw = Doc::FromBytes(*c.doc.toBytes());
        ASSERT_TRUE(raw) << c.name;
        EXPECT_EQ(raw->GetCursorID(), c.want) << c.name << " (decoded)";
    }
}

// The callback gets the key, the type and the value bytes without the type byte and the key. A
// built document has to encode its values for this, a raw one can point at them, and both must
// show the same bytes.
TEST(Bson, ForEachRawYieldsExactValueBytes) {
    Doc built;
    built.Append("a", Value(int32_t{7}));
    built.Append("b", Value(std::string("hi")));
    auto raw = Doc::FromBytes(*built.toBytes());
    ASSERT_TRUE(raw);
    for (const Doc* doc : {&built, &*raw}) {
        std::vector<std::string> seen;
        doc->ForEachRaw([&](std::string_view k, BsonType t, std::span<const uint8_t> v) {
            seen.push_back(std::string(k) + ":" + std::to_string(static_cast<int>(t)) + ":" +
                           ToHex(v));
            return true;
        });
        // Type 16 is 0x10, an int32. The string carries its length of 3, which counts "hi" and the
        // closing zero, so the value span is 7 bytes long.
        EXPECT_EQ(seen, (std::vector<std::string>{"a:16:07000000",
                                                  "b:2:030000006869"
                                                  "00"}));
        // Returning false ends the walk, so the counter stays at 1 although the document has two
        // elements.
        int calls = 0;
        doc->ForEachRaw([&](std::string_view, BsonType, std::span<const uint8_t>) {
            ++calls;
            return false;
        });
        EXPECT_EQ(calls, 1);
    }
}

TEST(Bson, DecodeValueCopiesWhenNoBufferIsGiven) {
    Bytes sub = Hex("0c0000001061000700000000");
    // The null third argument means there is no shared buffer the value could keep alive, so the
    // sub-document has to own its bytes.
    Value v = DecodeValue(BsonType::Document, sub, nullptr);
    sub.assign(sub.size(), 0);  // the value must not depend on the caller's bytes
    ASSERT_TRUE(v.Is<Doc>());
    EXPECT_EQ(v.As<Doc>().GetValue("a")->As<int32_t>(), 7);
}

}  // namespace
}  // namespace pellux::internal
