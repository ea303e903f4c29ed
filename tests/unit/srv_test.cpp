// mongodb+srv:// names and the parsers of DNS answers: SRV targets and their domain, TXT
// text, and hostile messages (compression loops, stray pointers, cut messages, lying counts).
#include "config/srv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellux::config {
namespace {

using Bytes = std::vector<uint8_t>;
using utils::HostPort;

// ---- a small builder of DNS messages ----

constexpr uint16_t kQR = 0x8000, kTC = 0x0200, kRD = 0x0100, kRA = 0x0080;
// The decoders quote the question's type number when it is the wrong one, so "type 16" and "type
// 33" in the expected errors below are kTXT and kSRV.
constexpr uint16_t kA = 1, kCNAME = 5, kTXT = 16, kSRV = 33;
// kCH is used for records that must be skipped although their type is the one asked for.
constexpr uint16_t kIN = 1, kCH = 3;
// A DNS header is six 16-bit fields, so the question's name starts at byte 12. A compression
// pointer to 12 therefore stands for the whole question name, as long as the message has a
// question.
constexpr uint16_t kQuestionOffset = 12;

// Joins the parts in order. A braced part such as {0} becomes a Bytes holding that one byte, not a
// vector of that size, so raw bytes and the results of the helpers can be mixed in one call.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// High byte first, as DNS sends its numbers: 0x1234 becomes 0x12, 0x34.
Bytes U16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Labels of a dotted name, without the terminating root label.
Bytes Labels(std::string_view dotted) {
    Bytes out;
    size_t start = 0;
    // The bound is <= so that the piece after the last dot is written too. For "a.b" the passes
    // start at 0 and 2 and give 1 'a' 1 'b'; then start is 4 and the loop ends. An empty name, or
    // a dot at the end, yields a zero length byte, which a reader takes for the root label.
    while (start <= dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        // The length is cut to one byte and not checked. Labels of at most 63 bytes come out as
        // plain labels; with a longer one the top bits of the length byte would mean something
        // else, so such cases are written as raw bytes instead.
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    return out;
}

// The zero byte is the root label that ends a name: "db1" gives 3 'd' 'b' '1' 0. Use Labels
// instead when a pointer is to follow.
Bytes Name(std::string_view dotted) {
    return Cat({Labels(dotted), {0}});
}
// The top two bits set mark a pointer, the other 14 are an offset from the start of the message:
// Ptr(12) is 0xC0 0x0C. Offsets must not exceed 0x3FFF, or they would run into the mark.
Bytes Ptr(uint16_t offset) {
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), uint8_t(offset)};
}

// Where label `index` of the question's name starts, for pointers into it.
uint16_t QuestionLabel(std::string_view dotted, int index) {
    // Each label skipped costs its length plus one length byte. For
    // "_mongodb._tcp.cluster0.example.com", index 2 gives 12 + 9 + 5 = 26 and index 3 gives 26 + 9
    // = 35. The index must be below the number of labels, since stepping over the last one finds
    // no dot.
    uint16_t off = kQuestionOffset;
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        size_t dot = dotted.find('.', start);
        off = static_cast<uint16_t>(off + (dot - start) + 1);
        start = dot + 1;
    }
    return off;
}

// One resource record, without its TTL and rdata length, which Build writes. As the length is
// taken from rdata at that moment, a test that shortens or extends rdata changes the announced
// length with it. The default owner is a pointer to the question's name.
struct Rr {
    Bytes owner = Ptr(kQuestionOffset);
    uint16_t type = kSRV;
    uint16_t cls = kIN;
    Bytes rdata;
};

// The target is taken as raw bytes so that a test can pass pointers, odd labels or the bare root.
// Priority, weight and port take two bytes each, so the target starts 6 bytes into the rdata; the
// patches of looping pointers below count on that. Note that the port comes first in the arguments
// but last on the wire.
Rr SrvRr(Bytes target, uint16_t port, uint16_t priority = 0, uint16_t weight = 0) {
    return Rr{Ptr(kQuestionOffset), kSRV, kIN,
              Cat({U16(priority), U16(weight), U16(port), target})};
}
// The plain case: the target is written out in full, without compression, and the weight is 0.
Rr Srv(std::string_view target, uint16_t port, uint16_t priority = 0) {
    return SrvRr(Name(target), port, priority);
}
// A TXT rdata is a row of strings, each behind one length byte, so a string may have at most 255
// bytes here. An empty list gives an empty rdata, which is not the same as one empty string (a
// single zero byte).
Rr Txt(std::vector<std::string> strings) {
    Rr r{Ptr(kQuestionOffset), kTXT, kIN, {}};
    for (const std::string& s : strings) {
        r.rdata.push_back(static_cast<uint8_t>(s.size()));
        r.rdata.insert(r.rdata.end(), s.begin(), s.end());
    }
    return r;
}
Rr ARecord() {
    return Rr{Ptr(kQuestionOffset), kA, kIN, {127, 0, 0, 1}};
}
Rr Cname(std::string_view target) {
    return Rr{Ptr(kQuestionOffset), kCNAME, kIN, Name(target)};
}

// Tests take a good message from SrvAnswer or TxtAnswer, change one field and call Build, so that
// a refusal can be put down to that change. Build checks nothing and writes what it is given.
struct Msg {
    uint16_t flags = kQR | kRD | kRA;  // a response, rcode NOERROR
    Bytes qname;
    uint16_t qtype = kSRV;
    uint16_t qclass = kIN;
    std::vector<Rr> answers;
    std::vector<Rr> additional;
    std::optional<uint16_t> qdcount, ancount;  // lies, when set

    // The wire bytes; rdataAt gets where each answer's rdata starts.
    Bytes Build(std::vector<size_t>* rdataAt = nullptr) const {
        // The header is the id, the flags and four counts (questions, answers, authority,
        // additional). The question's type and class are written even when qdcount says 0, so a
        // message without a question has to cut them out afterwards.
        Bytes b =
            Cat({U16(0x1234), U16(flags), U16(qdcount.value_or(1)),
                 U16(ancount.value_or(static_cast<uint16_t>(answers.size()))), U16(0),
                 U16(static_cast<uint16_t>(additional.size())), qname, U16(qtype), U16(qclass)});
        // The sections must follow in this order, since a reader tells them apart only by the
        // counts in the header.
        for (const auto* section : {&answers, &additional}) {
            for (const Rr& r : *section) {
                // The four fixed bytes are the TTL, 0x0e10 = 3600 seconds.
                b = Cat({b,
                         r.owner,
                         U16(r.type),
                         U16(r.cls),
                         {0, 0, 0x0e, 0x10},
                         U16(static_cast<uint16_t>(r.rdata.size()))});
                // Taken before the rdata is appended, when the size of b is the offset of its
                // first byte. The sections are compared by address, so records of the additional
                // section add no entry and the n-th entry belongs to the n-th answer.
                if (rdataAt != nullptr && section == &answers) rdataAt->push_back(b.size());
                b = Cat({b, r.rdata});
            }
        }
        return b;
    }
};

constexpr std::string_view kName = "cluster0.example.com";
const std::string kSrvQName = "_mongodb._tcp." + std::string(kName);

// SRV records are asked for under the service prefix, while SrvTargetsOf is given the bare name.
// Passing another name here makes an answer to somebody else's question.
Msg SrvAnswer(std::vector<Rr> answers, std::string_view name = kName) {
    Msg m;
    m.qname = Name("_mongodb._tcp." + std::string(name));
    m.answers = std::move(answers);
    return m;
}
// Unlike the SRV question, the TXT question is for the bare name, without the service prefix.
Msg TxtAnswer(std::vector<Rr> answers) {
    Msg m;
    m.qname = Name(kName);
    m.qtype = kTXT;
    m.answers = std::move(answers);
    return m;
}

std::string Text(const Error& e) {
    return e.text;
}

// Changes ASCII letters only and does not depend on the locale, so bytes outside ASCII stay as
// they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ---- CheckSrvName ----

TEST(SrvName, OneDnsNameWithoutPortOrAddress) {
    // name253 is exactly at the limit: 3 * 63 + 3 dots + 61 = 253. Adding one "b" makes the last
    // label 62 bytes, still allowed, so only the limit on the whole name can refuse it.
    const std::string label63(63, 'a');
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case {
        std::string name;
        bool ok;
        std::string why;  // a part of the error text
    };
    const std::vector<Case> cases = {
        {"cluster0.example.com", true, ""},
        {"Cluster0.Example.COM", true, ""},
        {"a-b.c-d.example", true, ""},
        {"mongo.local", true, ""},  // fewer than three labels are valid names
        {"localhost", true, ""},
        {label63 + ".example.com", true, ""},
        {name253, true, ""},
        {name253 + "b", false, "longer than 253"},
        {std::string(64, 'a') + ".example.com", false, "longer than 63"},
        {"", false, "empty"},
        {"a..example.com", false, "empty label"},
        {".example.com", false, "empty label"},
        {"example.com.", false, "empty label"},
        {"cluster0.example.com:27017", false, "no port"},
        {"a.example.com,b.example.com", false, "not a list"},
        {"[::1]", false, "IP address"},
        {"::1", false, "IP address"},
        {"fe80::1:2", false, "IP address"},
        {"127.0.0.1", false, "IP address"},
        {"10.1", false, "IP address"},
        {"0x7f.0.0.1", false, "IP address"},
        {"0x0a", false, "IP address"},  // inet_aton takes a lone hexadecimal number
        {"host.123", false, "IP address"},
        {"a_b.example.com", false, "character"},
        {"a b.example.com", false, "character"},
        {"a/b.example.com", false, "character"},
        {"a.example.com/db", false, "character"},
        {"h\xc3\xa9.example.com", false, "character"},
        {"a\n.example.com", false, "\\n"},  // quoted in the text, never raw
    };
    for (const auto& c : cases) {
        auto st = CheckSrvName(c.name);
        EXPECT_EQ(st.has_value(), c.ok) << c.name;
        // The second half of the condition matters when a name is accepted against expectation:
        // the check above has then failed without ending the test, and there is no error to read.
        if (!c.ok && !st) {
            EXPECT_NE(Text(st.error()).find(c.why), std::string::npos) << Text(st.error());
            EXPECT_EQ(Text(st.error()).find('\n'), std::string::npos) << Text(st.error());
        }
    }
}

// ---- SrvTargetsOf ----

TEST(SrvAnswer, TargetsWithTheirPortsInAnswerOrder) {
    // Offsets 35 and 26 of the message. A target ending in such a pointer is complete only once
    // the decoder has followed it back out of the rdata, so these rows show that pointers are
    // resolved against the whole message.
    const uint16_t example = QuestionLabel(kSrvQName, 3);  // "example.com" of the question
    const uint16_t cluster = QuestionLabel(kSrvQName, 2);  // "cluster0.example.com"
    struct Case {
        std::string what;
        Msg msg;
        std::vector<HostPort> want;
    };
    // The wanted lists are compared in order: the target with priority 10 stays before the one
    // with priority 0. Duplicates are judged by host and port after lower-casing, so
    // "DB1.example.com" with port 27017 is dropped as a repeat, while db1 with port 27018 is kept.
    const std::vector<Case> cases = {
        {"two records, priorities ignored",
         SrvAnswer({Srv("db1.example.com", 27017, 10), Srv("db2.example.com", 27018, 0)}),
         {{"db1.example.com", 27017}, {"db2.example.com", 27018}}},
        {"upper-case targets are lower-cased",
         SrvAnswer({Srv("DB1.Example.COM", 27017)}),
         {{"db1.example.com", 27017}}},
        {"the name itself is in its domain",
         SrvAnswer({Srv("cluster0.example.com", 27017)}),
         {{"cluster0.example.com", 27017}}},
        {"deeper names are in the domain",
         SrvAnswer({Srv("a.b.c.example.com", 1)}),
         {{"a.b.c.example.com", 1}}},
        {"a repeated target:port is kept once",
         SrvAnswer({Srv("db1.example.com", 27017), Srv("db2.example.com", 27017),
                    Srv("DB1.example.com", 27017), Srv("db1.example.com", 27018)}),
         {{"db1.example.com", 27017}, {"db2.example.com", 27017}, {"db1.example.com", 27018}}},
        {"a target compressed onto the question's domain",
         SrvAnswer({SrvRr(Cat({Labels("db1"), Ptr(example)}), 27017)}),
         {{"db1.example.com", 27017}}},
        {"a target that is a pointer to the question's host name",
         SrvAnswer({SrvRr(Ptr(cluster), 27017)}),
         {{"cluster0.example.com", 27017}}},
        {"owner names written out instead of compressed",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             // Written out and in another letter case than the question, yet the record must still
             // count as an answer.
             m.answers[0].owner = Name("_MONGODB._tcp.cluster0.example.com");
             return m;
         }(),
         {{"db1.example.com", 27017}}},
        {"CNAME, A records and SRV of another class are skipped",
         [] {
             Msg m = SrvAnswer({Cname("other.example.com"), Srv("db1.example.com", 27017),
                                ARecord(), Srv("db2.example.com", 27017)});
             // The target lies outside the domain on purpose. A record that was looked at would
             // fail the whole answer, so success shows that the class was checked before the
             // target. The record in the additional section works the same way.
             Rr chaos = Srv("evil.org", 1);
             chaos.cls = kCH;
             m.answers.push_back(chaos);
             m.additional = {ARecord(), Srv("evil.org", 2)};  // only the answer section counts
             return m;
         }(),
         {{"db1.example.com", 27017}, {"db2.example.com", 27017}}},
    };
    for (const auto& c : cases) {
        auto got = SrvTargetsOf(c.msg.Build(), kName);
        ASSERT_TRUE(got) << c.what << ": " << Text(got.error());
        EXPECT_EQ(*got, c.want) << c.what;
    }
    // The name is matched to the question in any letter case.
    auto upper =
        SrvTargetsOf(SrvAnswer({Srv("db1.example.com", 27017)}).Build(), "CLUSTER0.Example.com");
    ASSERT_TRUE(upper) << Text(upper.error());
    EXPECT_EQ(upper->size(), 1u);
}

// A target must end in a dot followed by the domain, with at least one label before the dot. For
// "localhost" that means ending in ".localhost": "db.localhost" passes, "localhost" itself has
// nothing before it, and "test1.cluster1localhost" ends in the right letters but without the dot.
TEST(SrvAnswer, EveryTargetMustLieInTheParentDomain) {
    struct Case {
        std::string name, target;
        bool ok;
    };
    const std::vector<Case> cases = {
        // Three labels or more: the domain is the name without its first label.
        {"blogs.mongodb.com", "db.mongodb.com", true},
        {"blogs.mongodb.com", "blogs.mongodb.com", true},
        {"blogs.mongodb.com", "mongodb.com", false},
        {"blogs.mongodb.com", "blogs.evil.com", false},
        {"blogs.mongodb.com", "cluster.testmongodb.com", false},
        {"blogs.mongodb.com", "mongodb.com.evil.org", false},
        {"a.b.test.build.example", "x.b.test.build.example", true},
        {"a.b.test.build.example", "x.test.build.example", false},
        // One or two labels: the name is its own domain, and a target needs one more label.
        {"localhost", "db.localhost", true},
        {"localhost", "localhost", false},
        {"localhost", "localhost.mongodb", false},
        {"localhost", "test1.cluster1localhost", false},
        {"mongo.local", "db.mongo.local", true},
        {"mongo.local", "a.b.mongo.local", true},
        {"mongo.local", "mongo.local", false},
        {"mongo.local", "test1.evil.local", false},
        {"mongo.local", "test1.my-hostmongo.local", false},
    };
    for (const auto& c : cases) {
        // The question is built from the same name that is passed in, so a refusal comes from the
        // target and not from a question that does not match.
        auto got = SrvTargetsOf(SrvAnswer({Srv(c.target, 27017)}, c.name).Build(), c.name);
        ASSERT_EQ(got.has_value(), c.ok) << c.name << " -> " << c.target;
        if (!c.ok) {
            EXPECT_NE(Text(got.error()).find("\"" + c.target + "\" is outside the domain"),
                      std::string::npos)
                << Text(got.error());
        }
    }
    // One bad target fails the whole answer, wherever it stands.
    auto mixed = SrvTargetsOf(
        SrvAnswer({Srv("db1.example.com", 1), Srv("db.evil.org", 2), Srv("db2.example.com", 3)})
            .Build(),
        kName);
    // The foreign target stands between two good ones; the good ones must not be returned without
    // it.
    ASSERT_FALSE(mixed);
    EXPECT_NE(Text(mixed.error()).find("db.evil.org"), std::string::npos) << Text(mixed.error());
}

// Each row holds a function instead of the bytes, so a message is built only when its row is run.
// The text looked for ties the refusal to the intended check, since a message refused for some
// other reason would otherwise pass unnoticed.
TEST(SrvAnswer, BadMessagesAndRecordsFailWithTheirReason) {
    struct Case {
        std::string what;
        std::function<Bytes()> bytes;
        std::string why;  // a part of the error text
    };
    // Replaces the whole flags field, kQR included. The low four bits are the rcode and the opcode
    // starts at bit 11, so kQR | 3 is NXDOMAIN and kQR | (2 << 11) is a response to another kind
    // of operation. kRD alone leaves the response bit clear, which makes the message a query.
    const auto withFlags = [](uint16_t flags) {
        Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
        m.flags = flags;
        return m.Build();
    };
    // A pointer to itself can be written only when its own offset is known, and that is so only
    // after Build. The message therefore gets a placeholder pointer first, and patch overwrites
    // it, given the offset of the single answer's rdata.
    const auto patched = [](Rr rr, const std::function<void(Bytes&, size_t rdata)>& patch) {
        std::vector<size_t> at;
        Bytes b = SrvAnswer({std::move(rr)}).Build(&at);
        patch(b, at[0]);
        return b;
    };
    const std::vector<Case> cases = {
        {"no record", [] { return SrvAnswer({}).Build(); }, "no SRV records"},
        {"only other types",
         [] {
             return SrvAnswer({Cname("x.example.com"), ARecord()}).Build();
         },
         "no SRV records"},
        {"NXDOMAIN", [&] { return withFlags(kQR | 3); }, "no SRV records"},
        {"SERVFAIL", [&] { return withFlags(kQR | 2); }, "SERVFAIL"},
        {"REFUSED", [&] { return withFlags(kQR | 5); }, "REFUSED"},
        {"FORMERR", [&] { return withFlags(kQR | 1); }, "FORMERR"},
        {"rcode 9", [&] { return withFlags(kQR | 9); }, "rcode 9"},
        {"a query, not a response", [&] { return withFlags(kRD); }, "query"},
        {"truncated flag", [&] { return withFlags(kQR | kTC); }, "truncated"},
        {"another opcode", [&] { return withFlags(kQR | (2 << 11)); }, "operation"},
        {"no question",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             m.qdcount = 0;
             m.qname.clear();
             // Without a question the answer itself starts at byte 12, so the default owner would
             // be a pointer to itself and the message would be malformed for another reason. The
             // name is written out instead.
             m.answers[0].owner = Name(kSrvQName);
             Bytes b = m.Build();
             b.erase(b.begin() + 12, b.begin() + 16);  // the question's type and class
             return b;
         },
         "0 questions"},
        {"a TXT question",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             m.qtype = kTXT;
             return m.Build();
         },
         "type 16"},
        {"another name's question",
         [] { return SrvAnswer({Srv("db1.example.com", 27017)}, "other.example.com").Build(); },
         "not for"},
        {"more than 64 records",
         [] {
             // All 65 records are the same and would shrink to one target, so the refusal shows
             // that the limit counts records before duplicates are dropped.
             std::vector<Rr> rrs;
             for (int i = 0; i < 65; ++i) rrs.push_back(Srv("db.example.com", 27017));
             return SrvAnswer(rrs).Build();
         },
         "more than 64"},
        {"target outside", [] { return SrvAnswer({Srv("evil.org", 27017)}).Build(); },
         "outside the domain"},
        {"root target", [] { return SrvAnswer({SrvRr({0}, 27017)}).Build(); }, "\".\""},
        {"port 0", [] { return SrvAnswer({Srv("db1.example.com", 0)}).Build(); }, "port 0"},
        {"target with a NUL byte in a label",
         [] {
             // The label is 3 bytes long with a zero in the middle. Its length byte, not the zero,
             // says where it ends, so the name must not be taken as ending after 'd'.
             return SrvAnswer({SrvRr(Cat({{3, 'd', 0, 'b'}, Name("example.com")}), 1)}).Build();
         },
         "not a host name"},
        {"target with a dot inside a label",
         [] {
             // Turned into text this would read "d.b.example.com", a good name inside the domain.
             // It has to be refused because the dot is a byte of one label and not a boundary
             // between two.
             return SrvAnswer({SrvRr(Cat({{3, 'd', '.', 'b'}, Name("example.com")}), 1)}).Build();
         },
         "not a host name"},
        {"target label over 63 (extended label type)",
         [] {
             // The length byte 0x41 has the top bits 01, which is neither a plain length (00) nor
             // a pointer (11).
             return SrvAnswer({SrvRr(Cat({{0x41, 'x'}, Name("example.com")}), 1)}).Build();
         },
         "malformed"},
        {"rdata too short for the fixed fields",
         [] {
             // The fixed fields need 6 bytes, so this rdata ends in the middle of the port.
             return SrvAnswer({Rr{Ptr(kQuestionOffset), kSRV, kIN, {0, 0, 0, 0, 0x69}}}).Build();
         },
         "SRV record of 5 bytes"},
        {"target running past its rdata",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017), ARecord()});
             // The 5 bytes cut off are the label "com" (4) and the root (1). The announced length
             // shrinks too, and the A record behind supplies more bytes, so a reader that watched
             // only the end of the message would run on into the next record.
             m.answers[0].rdata.resize(m.answers[0].rdata.size() - 5);
             return m.Build();
         },
         "malformed"},
        {"target with bytes after it inside the rdata",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             // The name ends one byte before the rdata does. The target must fill the rest of the
             // rdata exactly.
             m.answers[0].rdata.push_back(0);
             return m.Build();
         },
         "malformed"},
        {"target pointing at itself",
         [&] {
             return patched(SrvRr(Ptr(0), 1), [](Bytes& b, size_t rd) {
                 // rd + 6 is where the target starts, so the pointer leads to its own first byte.
                 b[rd + 6] = static_cast<uint8_t>(0xC0 | ((rd + 6) >> 8));
                 b[rd + 7] = static_cast<uint8_t>(rd + 6);
             });
         },
         "malformed"},
        {"target looping through a label",
         [&] {
             return patched(SrvRr(Cat({Labels("a"), Ptr(0)}), 1), [](Bytes& b, size_t rd) {
                 // The label "a" takes the two bytes at rd + 6 and the pointer stands at rd + 8.
                 // Following it back to rd + 6 would read "a.a.a..." without end, although each
                 // round does yield a label.
                 b[rd + 8] = static_cast<uint8_t>(0xC0 | ((rd + 6) >> 8));
                 b[rd + 9] = static_cast<uint8_t>(rd + 6);
             });
         },
         "malformed"},
        {"target pointer out of range", [] { return SrvAnswer({SrvRr(Ptr(0x3FFF), 1)}).Build(); },
         "malformed"},
        {"owner pointer out of range",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             m.answers[0].owner = Ptr(0x3FF0);
             return m.Build();
         },
         "malformed"},
        {"owner pointing at itself",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             Bytes b = m.Build();
             // The first answer starts after the header, the question's name and 4 bytes of type
             // and class: 12 + 36 + 4 = 52.
             const size_t owner = 12 + Name(kSrvQName).size() + 4;
             b[owner] = static_cast<uint8_t>(0xC0 | (owner >> 8));
             b[owner + 1] = static_cast<uint8_t>(owner);
             return b;
         },
         "malformed"},
        {"more answers announced than present",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             // The decoder looks for a second record where the message has already ended.
             m.ancount = 2;
             return m.Build();
         },
         "malformed"},
        {"answer count of 65535",
         [] {
             Msg m = SrvAnswer({Srv("db1.example.com", 27017)});
             // The count is far above 64, yet the reason expected is "malformed": it comes from
             // the records running out, not from the number announced.
             m.ancount = 0xFFFF;
             return m.Build();
         },
         "malformed"},
        {"only a header", [] { return Bytes{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}; },
         "malformed"},
        {"empty", [] { return Bytes{}; }, "malformed"},
        {"larger than a DNS message can be",
         [] {
             Bytes b = SrvAnswer({Srv("db1.example.com", 27017)}).Build();
             // The answer in front is good and only zeros follow it, so the size alone is the
             // reason looked for.
             b.resize(70000);
             return b;
         },
         "more than 65535"},
    };
    for (const auto& c : cases) {
        auto got = SrvTargetsOf(c.bytes(), kName);
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(Text(got.error()).find(c.why), std::string::npos)
            << c.what << ": " << Text(got.error());
    }
    // An invalid name fails before the answer is looked at.
    auto bad = SrvTargetsOf(SrvAnswer({Srv("db1.example.com", 27017)}).Build(), "a:1");
    // The message was asked for kName, so it would not match "a:1" either. Finding "no port" in
    // the text shows which check comes first.
    ASSERT_FALSE(bad);
    EXPECT_NE(Text(bad.error()).find("no port"), std::string::npos) << Text(bad.error());
}

TEST(SrvAnswer, SixtyFourRecordsAreTheLimit) {
    std::vector<Rr> rrs;
    // The names differ so that none is dropped as a repeat and the size can be compared with 64
    // exactly. The last entry being db63 also shows that the order is kept up to the limit.
    for (int i = 0; i < 64; ++i)
        rrs.push_back(Srv("db" + std::to_string(i) + ".example.com", 27017));
    auto got = SrvTargetsOf(SrvAnswer(rrs).Build(), kName);
    ASSERT_TRUE(got) << Text(got.error());
    ASSERT_EQ(got->size(), 64u);
    EXPECT_EQ((*got)[63], (HostPort{"db63.example.com", 27017}));
    rrs.push_back(Srv("db64.example.com", 27017));
    EXPECT_FALSE(SrvTargetsOf(SrvAnswer(rrs).Build(), kName));
}

TEST(SrvAnswer, EveryCutOfAGoodAnswerFails) {
    const Bytes good =
        SrvAnswer({Srv("db1.example.com", 27017), Cname("x.example.com"),
                   SrvRr(Cat({Labels("db2"), Ptr(QuestionLabel(kSrvQName, 3))}), 27018)})
            .Build();
    // Without this the loop below would prove nothing, as an answer that is refused whole is
    // likely refused when cut.
    ASSERT_TRUE(SrvTargetsOf(good, kName));
    // The message ends with the last byte of an announced record, so every shorter length, 0
    // included, lacks bytes that a count or a length promises. A partial list of targets must not
    // be returned.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(SrvTargetsOf(std::span(good.data(), n), kName)) << n << " bytes";
    }
}

// A refusal's text is short and on one line, whatever the answer held.
std::string BrokenError(const Error& e) {
    if (e.text.empty() || e.text.size() > 1024)
        return "error text of " + std::to_string(e.text.size()) + " bytes";
    // The cast is needed where char is signed: a byte from 0x80 up would be negative and count as
    // a control byte.
    for (char c : e.text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control byte in " + e.text;
    return "";
}

// What every accepted answer promises: 1..64 distinct targets, each a lower-case host name
// under the domain, with a port. "" when kept, else what is broken.
std::string Broken(const Result<std::vector<HostPort>>& got, std::string_view suffix) {
    // A refusal is a fine outcome for arbitrary input; only its text is judged then.
    if (!got) return BrokenError(got.error());
    if (got->empty() || got->size() > kSrvMaxRecords)
        return std::to_string(got->size()) + " targets";
    for (size_t i = 0; i < got->size(); ++i) {
        const HostPort& hp = (*got)[i];
        // The suffix must be passed with its leading dot, as in ".example.com". Without it a host
        // such as "evilexample.com" would count as inside.
        if (!hp.host.ends_with(suffix)) return "outside: " + hp.host;
        if (!CheckSrvName(hp.host) || hp.host != lower(hp.host)) return "invalid: " + hp.host;
        if (hp.port == 0) return "port 0: " + hp.host;
        // Compares each target with the ones before it, so every pair is seen once. With at most
        // 64 targets this stays cheap.
        for (size_t j = 0; j < i; ++j)
            if ((*got)[j] == hp) return "repeated: " + hp.String();
    }
    return "";
}

TEST(SrvAnswer, OneByteChangesNeverLetAForeignTargetThrough) {
    const Bytes good =
        SrvAnswer({Srv("db1.example.com", 27017),
                   SrvRr(Cat({Labels("db2"), Ptr(QuestionLabel(kSrvQName, 3))}), 27018)})
            .Build();
    int accepted = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // The values are those that matter to a name parser: 0x00 ends a name, 0xC0 and 0xFF start
        // a pointer, 0x3F is the longest plain label, and flipping the lowest bit makes a near
        // miss of the byte that was there. A value equal to the old byte merely repeats the good
        // answer.
        for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xC0}, uint8_t{0x3F},
                          static_cast<uint8_t>(good[i] ^ 0x01)}) {
            Bytes b = good;
            b[i] = v;
            auto got = SrvTargetsOf(b, kName);
            // Counted because a decoder that refused everything would keep all the promises
            // checked here.
            if (got) ++accepted;
            EXPECT_EQ(Broken(got, ".example.com"), "") << "byte " << i << " = " << int(v);
        }
    }
    // Changes to the id, the port, a priority or a label letter still parse.
    EXPECT_GT(accepted, 0);
}

// The fuzz target's seeds and every input it once broke on, replayed with its promises.
TEST(SrvAnswer, SavedFuzzInputsKeepThePromises) {
    const std::filesystem::path fuzz = std::filesystem::path(PELLUX_SOURCE_DIR) / "fuzz";
    std::map<std::string, Bytes> inputs;
    for (const char* dir : {"seeds", "regressions"}) {
        const auto d = fuzz / dir / "srv";
        // A missing directory is passed over here. For the seeds named below, the check that each
        // one was loaded then fails the test.
        if (!std::filesystem::is_directory(d)) continue;
        for (const auto& e : std::filesystem::directory_iterator(d)) {
            if (!e.is_regular_file() || e.path().extension() == ".md") continue;
            std::ifstream f(e.path(), std::ios::binary);
            // The key is the directory and the file name, such as "seeds/srv_two_targets", which
            // is how the table below refers to it. A map also keeps the replay in a fixed order,
            // whatever order the directory is read in.
            inputs[std::string(dir) + "/" + e.path().filename().string()] =
                Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    // Every input goes through both decoders, and through the SRV one under two names, whatever
    // kind of answer it holds. An answer meant for another name or type must be refused cleanly
    // too.
    for (const auto& [file, in] : inputs) {
        EXPECT_EQ(Broken(SrvTargetsOf(in, kName), ".example.com"), "") << file;
        EXPECT_EQ(Broken(SrvTargetsOf(in, "localhost"), ".localhost"), "") << file;
        auto txt = TxtOf(in);
        EXPECT_TRUE(txt ? txt->size() <= kSrvMaxTxtBytes : BrokenError(txt.error()).empty())
            << file;
    }
    // The seeds are what their names say, so the fuzzer starts from answers that parse.
    struct Seed {
        std::string file;
        size_t hosts;  // 0: refused
        std::optional<std::string> txt;
    };
    const std::vector<Seed> seeds = {
        {"seeds/srv_two_targets", 2, std::nullopt},
        {"seeds/srv_compressed_target", 2, std::nullopt},
        {"seeds/srv_cname_and_a", 1, std::nullopt},
        {"seeds/srv_outside", 0, std::nullopt},
        {"seeds/srv_nxdomain", 0, std::nullopt},
        {"seeds/txt_multi_string", 0, "replicaSet=rs0&authSource=admin"},
        {"seeds/txt_two_records", 0, std::nullopt},
    };
    for (const auto& s : seeds) {
        // Checked before the lookups, since operator[] would add an empty entry for a missing
        // file, and a seed expected to be refused would then seem right.
        ASSERT_TRUE(inputs.count(s.file)) << s.file;
        auto got = SrvTargetsOf(inputs[s.file], kName);
        // 0 can stand for a refusal because an accepted answer has at least one target, which the
        // loop above checks through Broken.
        EXPECT_EQ(got ? got->size() : 0, s.hosts) << s.file;
        auto txt = TxtOf(inputs[s.file]);
        // An accepted but empty text is treated like a refusal here, so nullopt in the table
        // covers both.
        EXPECT_EQ(txt && !txt->empty() ? std::optional(*txt) : std::nullopt, s.txt) << s.file;
    }
    // This seed has no check of its own that it was loaded: a missing file gives empty bytes,
    // which are refused, and the next line fails.
    auto local = SrvTargetsOf(inputs["seeds/srv_localhost"], "localhost");
    ASSERT_TRUE(local) << Text(local.error());
    EXPECT_EQ(*local, (std::vector<HostPort>{{"db.localhost", 27017}}));
}

// ---- TxtOf ----

TEST(TxtAnswer, TextOfTheOneRecord) {
    const std::string s255(255, 'x');
    // Each string costs 256 bytes with its length byte, so the rdata is 250 * 256 = 64000 bytes,
    // which still fits the 16-bit rdata length and leaves room for the rest of the message.
    std::vector<std::string> many(250, s255);  // about 63 KiB, near the largest message
    struct Case {
        std::string what;
        Msg msg;
        std::string want;
    };
    // No record, only other types and NXDOMAIN all give an empty text here, whereas SrvTargetsOf
    // refuses such answers. Strings are joined with nothing between them, so "replicaS", "et=rep"
    // and "l0" become "replicaSet=repl0".
    const std::vector<Case> cases = {
        {"one string", TxtAnswer({Txt({"replicaSet=rs0&authSource=admin"})}),
         "replicaSet=rs0&authSource=admin"},
        {"strings joined in order", TxtAnswer({Txt({"replicaS", "et=rep", "l0"})}),
         "replicaSet=repl0"},
        {"empty strings", TxtAnswer({Txt({"", "a", ""})}), "a"},
        {"a record without strings", TxtAnswer({Txt({})}), ""},
        {"no record", TxtAnswer({}), ""},
        {"other types only", TxtAnswer({Cname("x.example.com"), ARecord()}), ""},
        {"other types and classes beside",
         [] {
             Msg m = TxtAnswer({Cname("x.example.com"), Txt({"a=b"}), ARecord()});
             // If its class were ignored, this would be a second TXT record and the answer would
             // be refused, so the text "a=b" shows that it was left out of the count.
             Rr chaos = Txt({"version.bind"});
             chaos.cls = kCH;
             m.answers.push_back(chaos);
             return m;
         }(),
         "a=b"},
        {"NXDOMAIN",
         [] {
             Msg m = TxtAnswer({});
             m.flags = kQR | 3;
             return m;
         }(),
         ""},
        {"bytes kept as they are", TxtAnswer({Txt({std::string("a\0\n\xff", 4)})}),
         std::string("a\0\n\xff", 4)},
        {"255-byte strings", TxtAnswer({Txt(many)}), std::string(250 * 255, 'x')},
    };
    for (const auto& c : cases) {
        auto got = TxtOf(c.msg.Build());
        ASSERT_TRUE(got) << c.what << ": " << Text(got.error());
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(TxtAnswer, BadAnswersFail) {
    struct Case {
        std::string what;
        Bytes bytes;
        std::string why;
    };
    const auto flagged = [](uint16_t flags) {
        Msg m = TxtAnswer({Txt({"a=b"})});
        m.flags = flags;
        return m.Build();
    };
    Msg overrun = TxtAnswer({Txt({"abc"})});
    // The first byte of the rdata is the length of "abc". At 4 it claims one byte more than the
    // rdata holds.
    overrun.answers[0].rdata[0] = 4;  // a string longer than the rdata
    Msg srvQuestion = TxtAnswer({Txt({"a=b"})});
    // The record is a good TXT record, but the question's type alone is enough for a refusal.
    srvQuestion.qtype = kSRV;
    Msg cut = TxtAnswer({Txt({"a=b"})});
    cut.ancount = 3;
    const std::vector<Case> cases = {
        {"two records", TxtAnswer({Txt({"replicaSet=rs0"}), Txt({"authSource=x"})}).Build(),
         "more than one TXT record"},
        {"SERVFAIL", flagged(kQR | 2), "SERVFAIL"},
        {"REFUSED", flagged(kQR | 5), "REFUSED"},
        {"truncated", flagged(kQR | kTC), "truncated"},
        {"a query", flagged(0), "query"},
        {"string past the rdata", overrun.Build(), "character-string"},
        {"an SRV question", srvQuestion.Build(), "type 33"},
        {"lying count", cut.Build(), "malformed"},
        {"garbage", Bytes{1, 2, 3}, "malformed"},
    };
    for (const auto& c : cases) {
        auto got = TxtOf(c.bytes);
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(Text(got.error()).find(c.why), std::string::npos)
            << c.what << ": " << Text(got.error());
    }
    const Bytes good = TxtAnswer({Txt({"replicaSet=rs0", "&authSource=admin"})}).Build();
    ASSERT_TRUE(TxtOf(good));
    // As with the SRV answer, the message ends with its only record, so no cut may yield a text:
    // even without the last byte, "replicaSet=rs0" would still be there whole and must not be
    // returned as if it were everything.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(TxtOf(std::span(good.data(), n))) << n << " bytes";
    }
}

}  // namespace
}  // namespace pellux::config
