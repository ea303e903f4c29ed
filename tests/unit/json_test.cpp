// Message::ToJSON and the JSON text helpers: every value form, number and date
// formatting, string escaping, and the failure text for non-finite doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "hex.hpp"
#include "internal/json_writer.hpp"
#include "internal/protocol.hpp"
#include "internal/protocol_json.hpp"

namespace pellux::internal {
namespace {

using pellux::test::Hex;

// Renders messages as JSON and compares the text exactly. Small cases put one value into a
// document and expect its text between a fixed lead and a fixed header. The bound tests encode a
// message, write its true length, parse it back and render it once whole and once cut; SplitCut
// then separates the kept text from the counts in the marker. The remaining tests call the json
// helpers directly for strings, character boundaries, doubles, dates and decimals.
Message MessageOf(std::vector<Doc> docs) {
    Message m;
    // A fixed number rather than the real size, so that the expected header can be a constant.
    m.Header.MessageLength = 100;
    m.Header.RequestID = 5;
    m.Header.ResponseTo = 0;
    m.Header.OpCode.v = OpCode::Query;
    m.Op = Query{4, "db.$cmd", 0, -1};
    m.Docs = std::move(docs);
    return m;
}

// Starts with the comma after the body and closes both the header and the outer object; the line
// break belongs to the rendering.
const std::string kHeader =
    ",\"header\":{\"MessageLength\":100,\"RequestID\":5,\"ResponseTo\":0,\"OpCode\":2004}}\n";

// The text of a one-element document {v: value} inside a rendered message.
std::string Render(const Value& v) {
    Doc d;
    d.Append("v", v);
    return MessageOf({d}).ToJSON();
}

// The value text goes in as it stands, so callers write it already escaped. A document is a list
// of Name and Value pairs, which keeps the order of its elements and any repeated names.
std::string Wrapped(const std::string& valueText) {
    return "{\"body\":[[{\"Name\":\"v\",\"Value\":" + valueText + "}]]" + kHeader;
}

ObjectId Oid() {
    ObjectId id;
    // The sum passes 255 at the eleventh byte and wraps in the cast: 0x5f + 10 * 0x11 = 0x109 is
    // stored as 0x09.
    for (size_t i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>(0x5f + i * 0x11);
    return id;
}

// Stores the low half first and each half from its lowest byte up, so the top byte of high, which
// carries the sign, lands in bytes[15].
Decimal128 Dec(uint64_t high, uint64_t low) {
    Decimal128 d;
    for (size_t i = 0; i < 8; ++i) {
        d.bytes[i] = static_cast<uint8_t>(low >> (8 * i));
        d.bytes[i + 8] = static_cast<uint8_t>(high >> (8 * i));
    }
    return d;
}

// The text is that of the value alone; Wrapped adds what surrounds it.
struct ValueCase {
    const char* name;
    Value value;
    std::string text;
};

TEST(ToJSON, EveryValueForm) {
    Doc sub;
    sub.Append("b", Value(int32_t{1}));
    // The second "b" is deliberate: both elements must appear in the output.
    sub.Append("b", Value(std::string("dup")));
    Doc scope;
    scope.Append("x", Value(int32_t{1}));
    const std::string oidHex = "\"5f708192a3b4c5d6e7f8091a\"";

    // An int64 above 2^53 is quoted because a double cannot hold each such integer:
    // 9007199254740992 is bare and 9007199254740993 is a string. Negative values stay bare down to
    // the minimum. In the decimal case the exponent field reads 6175, which less the bias of 6176
    // gives -1, so 15 becomes 1.5.
    const std::vector<ValueCase> cases = {
        {"int32", Value(int32_t{7}), "7"},
        {"int32 min", Value(std::numeric_limits<int32_t>::min()), "-2147483648"},
        {"int64 small", Value(int64_t{7}), "{\"$numberLong\":7}"},
        {"int64 2^53", Value(int64_t{9007199254740992}), "{\"$numberLong\":9007199254740992}"},
        {"int64 2^53+1", Value(int64_t{9007199254740993}),
         "{\"$numberLong\":\"9007199254740993\"}"},
        {"int64 max", Value(std::numeric_limits<int64_t>::max()),
         "{\"$numberLong\":\"9223372036854775807\"}"},
        {"int64 -(2^53+1)", Value(int64_t{-9007199254740993}),
         "{\"$numberLong\":-9007199254740993}"},
        {"int64 min", Value(std::numeric_limits<int64_t>::min()),
         "{\"$numberLong\":-9223372036854775808}"},
        {"double 1e6", Value(1e6), "1e+06"},
        {"double 1e-5", Value(1e-5), "1e-05"},
        {"double 1e-4", Value(1e-4), "0.0001"},
        {"double 1e5", Value(1e5), "100000"},
        {"double 3", Value(3.0), "3"},
        {"double -2.5", Value(-2.5), "-2.5"},
        {"string", Value(std::string("req count max")), "\"req count max\""},
        {"string escaped", Value(std::string("a\"b\\c<d>&\n")),
         "\"a\\\"b\\\\c\\u003cd\\u003e\\u0026\\n\""},
        {"symbol", Value(Symbol{"sym"}), "\"sym\""},
        {"true", Value(true), "true"},
        {"false", Value(false), "false"},
        {"null", Value(Null{}), "null"},
        {"undefined", Value(Undefined{}), "{\"$undefined\":true}"},
        {"min key", Value(MinKey{}), "{\"$minKey\":1}"},
        {"max key", Value(MaxKey{}), "{\"$maxKey\":1}"},
        {"object id", Value(Oid()), "{\"$oid\":" + oidHex + "}"},
        {"date with fraction", Value(DateTime{1496305805250}),
         "{\"$date\":\"2017-06-01T08:30:05.25Z\"}"},
        {"date whole second", Value(DateTime{1496305805000}),
         "{\"$date\":\"2017-06-01T08:30:05Z\"}"},
        {"date before 1970", Value(DateTime{-1}), "{\"$date\":\"1969-12-31T23:59:59.999Z\"}"},
        {"timestamp", Value(Timestamp{1500000000, 4294967295u}),
         "{\"$timestamp\":{\"t\":1500000000,\"i\":4294967295}}"},
        {"regex", Value(Regex{"^a\"b", "im"}), "{\"$regex\":\"^a\\\"b\",\"$options\":\"im\"}"},
        {"binary subtype 0", Value(Binary{0, "hello"}),
         "{\"$binary\":\"aGVsbG8=\",\"$type\":\"0x0\"}"},
        {"binary subtype 0x80", Value(Binary{0x80, std::string("\x01\x02", 2)}),
         "{\"$binary\":\"AQI=\",\"$type\":\"0x80\"}"},
        {"binary subtype 4 empty", Value(Binary{4, ""}), "{\"$binary\":\"\",\"$type\":\"0x4\"}"},
        {"code", Value(Code{"return a<b"}), "{\"$code\":\"return a\\u003cb\"}"},
        {"code with scope", Value(CodeWithScope{"x", scope}),
         "{\"$code\":\"x\",\"$scope\":[{\"Name\":\"x\",\"Value\":1}]}"},
        {"db pointer", Value(DBPointer{"db.c", Oid()}),
         "{\"$dbPointer\":{\"$ref\":\"db.c\",\"$id\":{\"$oid\":" + oidHex + "}}}"},
        {"decimal 1.5", Value(Dec(0x303E000000000000ULL, 15)), "{\"$numberDecimal\":\"1.5\"}"},
        {"sub-document with duplicate keys", Value(sub),
         "[{\"Name\":\"b\",\"Value\":1},{\"Name\":\"b\",\"Value\":\"dup\"}]"},
        {"empty document", Value(Doc{}), "[]"},
        {"array",
         Value::MakeArray(
             {Value(int32_t{1}), Value(std::string("a")), Value::MakeArray({Value(true)})}),
         "[1,\"a\",[true]]"},
        {"empty array", Value::MakeArray({}), "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Render(c.value), Wrapped(c.text)) << c.name;
    }
}

TEST(ToJSON, RejectDocumentAndSortedMembers) {
    Doc d;
    d.Append("ok", Value(false));
    d.Append("errmsg", Value(std::string("req count max")));
    Doc second;
    second.Append("<k>", Value(int32_t{2}));
    EXPECT_EQ(MessageOf({d, second}).ToJSON(),
              "{\"body\":[[{\"Name\":\"ok\",\"Value\":false},{\"Name\":\"errmsg\",\"Value\":"
              "\"req count max\"}],[{\"Name\":\"\\u003ck\\u003e\",\"Value\":2}]]" +
                  kHeader);
}

TEST(ToJSON, NonFiniteDoubleGivesTheFailureText) {
    // The failure text replaces the whole rendering; no body, header or line break is left around
    // it.
    const std::string tag = "protocol.(*Message)ToJSON.e1: json: unsupported value: ";
    EXPECT_EQ(Render(Value(std::nan(""))), tag + "NaN");
    EXPECT_EQ(Render(Value(std::numeric_limits<double>::infinity())), tag + "+Inf");
    EXPECT_EQ(Render(Value(-std::numeric_limits<double>::infinity())), tag + "-Inf");
    // Deep inside an array inside a sub-document, after other elements.
    Doc inner;
    // This element comes before the NaN, so the test also shows that text rendered earlier is
    // dropped.
    inner.Append("ok", Value(int32_t{1}));
    inner.Append("a", Value::MakeArray({Value(1.0), Value(std::nan(""))}));
    EXPECT_EQ(Render(Value(inner)), tag + "NaN");
}

TEST(ToJSON, DecodedQueryFromWireBytes) {
    // OP_QUERY, requestID 1, on "db.$cmd", skip 0, return -1, document {find: "c"}.
    Bytes raw =
        Hex("35000000 01000000 00000000 d4070000"
            "00000000 64622e24636d6400 00000000 ffffffff"
            "11000000 0266696e6400 02000000 6300 00");
    // The header fields are little-endian: 35000000 is 0x35 = 53 bytes and d4070000 is 0x07d4 =
    // 2004, the numbers expected in the output.
    auto msg = ParseMessage(std::make_shared<const Bytes>(raw));
    ASSERT_TRUE(msg.has_value()) << msg.error().text;
    EXPECT_EQ(msg->ToJSON(),
              "{\"body\":[[{\"Name\":\"find\",\"Value\":\"c\"}]],\"header\":{\"MessageLength\":53,"
              "\"RequestID\":1,\"ResponseTo\":0,\"OpCode\":2004}}\n");
}

TEST(ToJSON, InsertRendersBodyNull) {
    // OP_INSERT, requestID 7, flags 0, "db.c", one empty document: body not decoded.
    Bytes raw =
        Hex("1e000000 07000000 00000000 d2070000"
            "00000000 64622e6300 0500000000");
    // The length 0x1e = 30 is made of 16 header bytes, 4 for the flags, 5 for "db.c" with its zero
    // and 5 for the empty document.
    auto msg = ParseMessage(std::make_shared<const Bytes>(raw));
    ASSERT_TRUE(msg.has_value()) << msg.error().text;
    EXPECT_EQ(msg->ToJSON(),
              "{\"body\":null,\"header\":{\"MessageLength\":30,\"RequestID\":7,\"ResponseTo\":0,"
              "\"OpCode\":2002}}\n");
}

TEST(ToJSON, DecodedDocumentRendersLikeTheBuiltOne) {
    Doc sub;
    sub.Append("when", Value(DateTime{1496305805250}));
    sub.Append("big", Value(int64_t{9007199254740993}));
    Doc d;
    d.Append("find", Value(std::string("coll")));
    d.Append("filter", Value(sub));
    d.Append("bin", Value(Binary{3, std::string(16, '\x7f')}));
    // The all-zero Decimal128 and the nested values check that lists survive the trip through
    // bytes with each element's type kept.
    d.Append("list", Value::MakeArray({Value(0.5), Value(Decimal128{}), Value(Null{})}));
    d.Append("scope", Value(CodeWithScope{"f()", sub}));
    Message built = MessageOf({d});
    auto bytes = built.toBytes();
    ASSERT_TRUE(bytes.has_value());
    // Fix the length field so the buffer parses as one whole message.
    Bytes raw = *bytes;
    uint32_t len = static_cast<uint32_t>(raw.size());
    std::memcpy(raw.data(), &len, 4);
    auto decoded = ParseMessage(std::make_shared<const Bytes>(raw));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    // The built message still carries 100 as its length; without this line the two headers would
    // differ.
    built.Header.MessageLength = static_cast<int32_t>(len);
    EXPECT_EQ(decoded->ToJSON(), built.ToJSON());
    // Equality alone would also hold if both renderings lost the precision of this number, so its
    // quoted form is checked by itself.
    EXPECT_NE(decoded->ToJSON().find("{\"$numberLong\":\"9007199254740993\"}"), std::string::npos);
}

// The message a client would have sent with these documents, decoded from its wire bytes
// as the proxy decodes every request.
Message Decoded(std::vector<Doc> docs) {
    auto bytes = MessageOf(std::move(docs)).toBytes();
    EXPECT_TRUE(bytes.has_value());
    Bytes raw = *bytes;
    // The header set by MessageOf says 100, so the real size is written over the first four bytes
    // before parsing.
    uint32_t len = static_cast<uint32_t>(raw.size());
    std::memcpy(raw.data(), &len, 4);
    auto msg = ParseMessage(std::make_shared<const Bytes>(raw));
    EXPECT_TRUE(msg.has_value()) << msg.error().text;
    return std::move(*msg);
}

// Sums the encoded sizes of the documents without the message header, which is how the marker
// counts its total.
size_t DocBytes(const Message& m) {
    size_t n = 0;
    for (const Doc& d : m.Docs) n += d.toBytes()->size();
    return n;
}

Doc OneValue(const std::string& key, Value v) {
    Doc d;
    d.Append(key, std::move(v));
    return d;
}

// Splits a cut rendering into the text before the marker and the marker's two numbers.
struct CutText {
    std::string kept;
    uint64_t notShown = 0, total = 0;
};
std::optional<CutText> SplitCut(const std::string& text) {
    // The pattern is anchored at the end of the text, so similar words inside a value do not count
    // as the marker. Being static, it is compiled once.
    static const std::regex marker(R"(\.\.\.\[cut: (\d+) of (\d+) document bytes not shown\]$)");
    std::smatch m;
    // No value means that the text carries no marker, as with a rendering that was not cut.
    if (!std::regex_search(text, m, marker)) return std::nullopt;
    return CutText{text.substr(0, static_cast<size_t>(m.position(0))), std::stoull(m[1].str()),
                   std::stoull(m[2].str())};
}

// Looks at lead bytes and the continuation bytes that must follow them, which is what a cut inside
// a character would break.
bool WellFormedUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<uint8_t>(s[i]);
        // Zero marks a byte that cannot start a character: a continuation byte, or 0xC0 and 0xC1,
        // which would only begin overlong forms.
        size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        // Catches a character cut off at the end: "\xe2\x82" announces three bytes but only two
        // are there.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(ToJSONBound, LargeRequestsAreCutAtTheBoundWithAMarker) {
    const std::string mb(1 << 20, 'x');
    std::vector<Value> ints;
    for (int32_t i = 0; i < 100000; ++i) ints.push_back(Value(i));
    Doc nested = OneValue("leaf", Value(mb));
    // Each round wraps the document once more, so the long string lies under 50 levels and "n49"
    // is the outermost name.
    for (int k = 0; k < 50; ++k) nested = OneValue("n" + std::to_string(k), Value(nested));
    std::string euros;
    for (int i = 0; i < 300000; ++i) euros += "\xe2\x82\xac";  // U+20AC, three bytes each
    std::string smileys;
    for (int i = 0; i < 300000; ++i) smileys += "\xf0\x9f\x98\x80";  // four bytes each

    struct Case {
        const char* name;
        std::vector<Doc> docs;
    };
    std::vector<Case> cases;
    cases.push_back({"1 MiB string", {OneValue("v", Value(mb))}});
    cases.push_back({"1 MiB key", {OneValue(mb, Value(int32_t{1}))}});
    cases.push_back({"three-byte characters", {OneValue("v", Value(euros))}});
    cases.push_back({"four-byte characters", {OneValue("v", Value(smileys))}});
    cases.push_back(
        {"characters that escape to six bytes", {OneValue("v", Value(std::string(300000, '<')))}});
    cases.push_back({"100000 numbers", {OneValue("documents", Value::MakeArray(ints))}});
    cases.push_back({"1 MiB binary", {OneValue("b", Value(Binary{0, mb}))}});
    cases.push_back({"1 MiB code", {OneValue("c", Value(Code{mb}))}});
    cases.push_back({"regex", {OneValue("r", Value(Regex{mb, "i"}))}});
    cases.push_back({"code with scope",
                     {OneValue("c", Value(CodeWithScope{"f()", OneValue("s", Value(mb))}))}});
    cases.push_back({"nested 50 deep", {nested}});
    // With the bound of 5000 the cut falls inside the first document, so the second one must be
    // counted as wholly not shown.
    cases.push_back({"second document",
                     {OneValue("a", Value(std::string(60000, 'a'))), OneValue("b", Value(mb))}});

    for (size_t bound : {size_t{kMaxJSONText}, size_t{5000}}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
            Message m = Decoded(c.docs);
            // SIZE_MAX switches the bound off in effect and gives the full text to compare with.
            const std::string full = RenderJSON(m, SIZE_MAX);
            // Makes sure that the case really needs cutting; otherwise the checks below would say
            // nothing.
            ASSERT_GT(full.size(), bound);
            const std::string text = RenderJSON(m, bound);
            // The marker counts toward the bound too, so the kept text has to end early enough to
            // leave room for it.
            EXPECT_LE(text.size(), bound);
            auto cut = SplitCut(text);
            ASSERT_TRUE(cut.has_value())
                << text.substr(text.size() - std::min<size_t>(text.size(), 100));
            // What is kept is the beginning of the whole rendering, cut between characters
            // and close to the bound.
            EXPECT_EQ(full.compare(0, cut->kept.size(), cut->kept), 0);
            EXPECT_TRUE(WellFormedUtf8(cut->kept));
            // At most 100 bytes of the bound may stay unused, so a cut that dropped far too much
            // would fail here.
            EXPECT_GE(text.size() + 100, bound);
            EXPECT_EQ(cut->total, DocBytes(m));
            EXPECT_GT(cut->notShown, 0u);
            // Together with the line above, this demands that part of the documents counts as
            // shown and part as not shown.
            EXPECT_LT(cut->notShown, cut->total);
        }
    }
}

TEST(ToJSONBound, MarkerCountsTheBytesOfTheStringNotShown) {
    Message m = Decoded({OneValue("v", Value(std::string(1 << 20, 'x')))});
    auto cut = SplitCut(m.ToJSON());
    ASSERT_TRUE(cut.has_value());
    const std::string lead = "{\"body\":[[{\"Name\":\"v\",\"Value\":\"";
    ASSERT_EQ(cut->kept.compare(0, lead.size(), lead), 0);
    // The string is plain ASCII, so each character in the text stands for one byte in the
    // document.
    size_t shownChars = cut->kept.size() - lead.size();
    // document length, type byte, "v" and its zero, the string's length, its characters
    EXPECT_EQ(cut->notShown, cut->total - (4 + 1 + 2 + 4 + shownChars));
    // The last two ones are the zero that ends the string and the zero that ends the document,
    // giving 1048589 in all. If 1000 characters were shown, 4 + 1 + 2 + 4 + 1000 = 1011 bytes
    // would count as shown and 1047578 as not.
    EXPECT_EQ(cut->total, 4 + 1 + 2 + 4 + (1u << 20) + 1 + 1);
}

TEST(ToJSONBound, EscapesAndBase64GroupsAreNeverSplit) {
    {
        Message m = Decoded({OneValue("v", Value(std::string(300000, '<')))});
        auto cut = SplitCut(RenderJSON(m, 1000));
        ASSERT_TRUE(cut.has_value());
        std::string body =
            cut->kept.substr(std::string("{\"body\":[[{\"Name\":\"v\",\"Value\":\"").size());
        // With the lead removed only escapes remain, so a length that is no multiple of six means
        // that one was split.
        EXPECT_EQ(body.size() % 6, 0u) << body;
        EXPECT_EQ(body.substr(body.size() - 6), "\\u003c");
    }
    {
        Message m = Decoded({OneValue("b", Value(Binary{0, std::string(300000, '\x01')}))});
        auto cut = SplitCut(RenderJSON(m, 1000));
        ASSERT_TRUE(cut.has_value());
        std::string b64 = cut->kept.substr(
            std::string("{\"body\":[[{\"Name\":\"b\",\"Value\":{\"$binary\":\"").size());
        // Base64 turns three bytes into four characters; three bytes of 0x01 give "AQEB". Keeping
        // whole groups lets the shown part be decoded by itself.
        EXPECT_EQ(b64.size() % 4, 0u) << b64;
        EXPECT_NE(b64.find("AQEB"), std::string::npos);
    }
}

TEST(ToJSONBound, ATextThatFitsIsWhole) {
    // Find the size of a rendering, then bound it at exactly that size and one byte less.
    Message m = Decoded({OneValue("find", Value(std::string(3000, 'c')))});
    const std::string full = RenderJSON(m, SIZE_MAX);
    // The default bound of ToJSON must leave a text of this size untouched.
    EXPECT_EQ(m.ToJSON(), full);
    // The bound is inclusive: a text of exactly that many bytes is not cut.
    EXPECT_EQ(RenderJSON(m, full.size()), full);
    // One byte less costs more than one byte of content, since the marker now has to fit as well.
    const std::string shorter = RenderJSON(m, full.size() - 1);
    EXPECT_LE(shorter.size(), full.size() - 1);
    auto cut = SplitCut(shorter);
    ASSERT_TRUE(cut.has_value()) << shorter;
    EXPECT_EQ(full.compare(0, cut->kept.size(), cut->kept), 0);
}

TEST(ToJSONBound, RenderingStopsAtTheBound) {
    // A NaN behind the bound would turn the whole text into the failure text if rendering
    // went on past the bound.
    Doc d;
    // The order matters: the long string uses up the bound before the NaN is reached.
    d.Append("big", Value(std::string(1 << 20, 'x')));
    d.Append("nan", Value(std::nan("")));
    Message m = Decoded({d});
    // Without a bound the renderer does reach the NaN, which shows that the input can trigger the
    // failure.
    EXPECT_EQ(RenderJSON(m, SIZE_MAX),
              "protocol.(*Message)ToJSON.e1: json: unsupported value: NaN");
    std::string text = m.ToJSON();
    EXPECT_LE(text.size(), kMaxJSONText);
    EXPECT_TRUE(SplitCut(text).has_value()) << text.substr(0, 100);
}

TEST(JsonStringPrefix, TakesWholeCharactersWithinTheBound) {
    struct Case {
        std::string in;
        size_t maxOut;     // including the 3 bytes already in out
        std::string want;  // appended
        // Counts bytes of the input, not of the output: for "a<b" with a limit of 11 the call
        // appends eight bytes but takes two.
        size_t taken;
        // True only if the closing quote was written too, so "abc" with a limit of 7 takes all
        // three bytes and is still incomplete.
        bool complete;
    };
    const std::vector<Case> cases = {
        {"abc", 100, "\"abc\"", 3, true},
        {"abc", 8, "\"abc\"", 3, true},
        {"abc", 7, "\"abc", 3, false},  // no room for the closing quote
        {"abc", 5, "\"a", 1, false},
        {"abc", 4, "\"", 0, false},
        {"abc", 3, "", 0, false},
        {"a<b", 9, "\"a", 1, false},  // \u003c needs six bytes
        {"a<b", 10, "\"a", 1, false},
        {"a<b", 11, "\"a\\u003c", 2, false},
        {"\xe2\x82\xac\xe2\x82\xac", 8, "\"\xe2\x82\xac", 3, false},
        {"\xe2\x82\xac\xe2\x82\xac", 9, "\"\xe2\x82\xac", 3, false},
        {"\xe2\x82\xac\xe2\x82\xac", 11, "\"\xe2\x82\xac\xe2\x82\xac\"", 6, true},
    };
    for (const auto& c : cases) {
        std::string out = "xyz";
        // Starts as true, so the incomplete rows pass only if the function itself clears it.
        bool complete = true;
        // The limit applies to all of out, including the "xyz" already there: 3 + 5 bytes for the
        // quoted "abc" fit exactly into 8.
        size_t taken = json::AppendStringPrefix(out, c.in, c.maxOut, &complete);
        EXPECT_EQ(out, "xyz" + c.want) << c.in << " " << c.maxOut;
        EXPECT_EQ(taken, c.taken) << c.in << " " << c.maxOut;
        EXPECT_EQ(complete, c.complete) << c.in << " " << c.maxOut;
        EXPECT_LE(out.size(), std::max<size_t>(c.maxOut, 3));
    }
}

TEST(JsonCharBoundary, NeverInsideACharacter) {
    // The characters start at bytes 0, 1, 3, 6 and 10, and the text is 11 bytes long. A limit of 5
    // falls inside the third character and goes back to 3; a limit of 100 is reduced to 11.
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    const std::vector<std::pair<size_t, size_t>> cases = {
        {0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},   {5, 3},    {6, 6},
        {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 11}, {100, 11},
    };
    for (auto [max, want] : cases) EXPECT_EQ(json::PrefixAtCharBoundary(s, max), want) << max;
    // Not UTF-8: the cut falls where asked.
    EXPECT_EQ(json::PrefixAtCharBoundary(std::string(8, '\x80'), 5), 5u);
}

TEST(JsonDouble, ShortestWithExponentRule) {
    // Plain notation runs from 0.0001 to below 1000000; outside that range an exponent of at least
    // two digits is used, as in 1e-05 and 1e+06. Zero keeps its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {-2.5e-7, "-2.5e-07"},
        {100000.0, "100000"},
        {123456.789, "123456.789"},
        {999999.0, "999999"},
        {1000000.0, "1e+06"},
        {1234567.0, "1.234567e+06"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [v, want] : cases) {
        std::string out;
        ASSERT_TRUE(json::AppendDouble(out, v).has_value());
        EXPECT_EQ(out, want) << want;
    }
    // The text already in out shows that a refused value appends nothing.
    std::string out = "x";
    auto st = json::AppendDouble(out, std::nan(""));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "json: unsupported value: NaN");
    EXPECT_EQ(out, "x");
}

TEST(JsonString, Escaping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "\"plain text\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\x00\x01\x08\x0c\x1f", 5), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "\"a\\u2028b\\u2029\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Invalid UTF-8: one replacement per offending byte.
        {"\xff", "\"\\ufffd\""},
        {"\x80"
         "abc",
         "\"\\ufffdabc\""},
        {"x\xc3", "\"x\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xe0\x9f\xbf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf0\x8f\xbf\xbf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\"\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(json::Quote(in), want) << want;
}

TEST(JsonDate, CalendarEdges) {
    // Times before 1970 round down to the second, so -1 is 23:59:59.999 of the day before and not
    // a negative fraction. Trailing zeros of the fraction are dropped: 100 ms gives ".1" and a
    // whole second gives none. Years have at least four digits, with the sign in front for years
    // before 0000, and grow longer where needed.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {100, "1970-01-01T00:00:00.1Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00Z"},
        {-62135596800000, "0001-01-01T00:00:00Z"},
        {-62162121600000, "0000-02-29T00:00:00Z"},
        {-62162035200000, "0000-03-01T00:00:00Z"},
        {-62167219200001, "-0001-12-31T23:59:59.999Z"},
        {std::numeric_limits<int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
        {std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
    };
    for (const auto& [ms, want] : cases) EXPECT_EQ(json::FormatDate(ms), want) << ms;
}

TEST(JsonDecimal128, ToStringRules) {
    struct C {
        uint64_t high, low;
        const char* text;
    };
    // The exponent form is used when the exponent is above zero or the first digit lies below the
    // sixth decimal place. For 1234 with exponent -10 the leading digit stands at -10 + 3 = -7,
    // giving 1.234E-7; with exponent -9 it stands at -6 and the plain 0.000001234 results.
    // Trailing zeros of the coefficient are kept, as in -1.00E-8.
    const std::vector<C> cases = {
        {0x3040000000000000ULL, 0, "0"},
        {0xB040000000000000ULL, 0, "-0"},
        {0x3040000000000000ULL, 1, "1"},
        {0xB040000000000000ULL, 1, "-1"},
        {0x303E000000000000ULL, 1, "0.1"},
        {0x3046000000000000ULL, 1, "1E+3"},
        {0x302C000000000000ULL, 1234, "1.234E-7"},
        {0x302E000000000000ULL, 1234, "0.000001234"},
        {0x3040000000000000ULL, 0x3039, "12345"},
        {0xB02C000000000000ULL, 100, "-1.00E-8"},
        {0x0000000000000000ULL, 0, "0E-6176"},
        {0x5FFFED09BEAD87C0ULL, 0x378D8E63FFFFFFFFULL, "9.999999999999999999999999999999999E+6144"},
        {0x7800000000000000ULL, 0, "Infinity"},
        {0xF800000000000000ULL, 0, "-Infinity"},
        {0x7C00000000000000ULL, 0, "NaN"},
        {0xFE00000000000000ULL, 0, "NaN"},
        // Coefficient above 10^34 - 1 and the "11" form: not canonical, read as zero.
        {0x3041ED09BEAD87C0ULL, 0x378D8E6400000000ULL, "0"},
        {0x6C10000000000000ULL, 0, "0"},
    };
    for (const auto& c : cases) {
        Decimal128 d = Dec(c.high, c.low);
        EXPECT_EQ(json::FormatDecimal128(d.bytes), c.text) << c.text;
    }
}

}  // namespace
}  // namespace pellux::internal
